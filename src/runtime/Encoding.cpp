/*
 * Defines an installer that leaves the given template unchanged.
 */
#include "runtime/ScriptHelpers.h"
void installEncoding(v8::Isolate*, v8::Local<v8::ObjectTemplate>) {}
