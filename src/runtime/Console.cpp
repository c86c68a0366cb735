#include "runtime/ScriptHelpers.h"
void installConsole(v8::Isolate*, v8::Local<v8::ObjectTemplate>) {}
