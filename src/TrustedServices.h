// The services a trusted task gets, above every layer: the one list of
// them, handed to the runtime by the entry point.
#pragma once

#include <v8.h>

// Adds Database, Socket, Task, TlsContext, File, LogFile and onSignal to a
// trusted task's global template, in that order.
void installTrustedServices(v8::Isolate* isolate,
                            v8::Local<v8::ObjectTemplate> global);
