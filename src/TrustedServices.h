// The services the layers above the runtime give a task, in one place
// above every layer: the lists the entry point hands to the runtime.
#pragma once

#include <v8.h>

// The globals every task has: the tasks layer's first (the imports' own
// properties, parent, exports, imports), then the globals layer's.
void installTaskGlobals(v8::Isolate* isolate,
                        v8::Local<v8::ObjectTemplate> global);

// Adds release and crypto, which every task has, after those globals.
void installTaskServices(v8::Isolate* isolate,
                         v8::Local<v8::ObjectTemplate> global);

// Adds Database, Socket, Task, TlsContext, File, LogFile, onSignal, env and
// notifyServiceManager to a trusted task's global template, in that order.
void installTrustedServices(v8::Isolate* isolate,
                            v8::Local<v8::ObjectTemplate> global);
