// The services the layers above the runtime give a task, in one place
// above every layer: the lists the entry point hands to the runtime.
#pragma once

#include <v8.h>

// Adds release and crypto, which every task has, after the runtime's own
// globals.
void installTaskServices(v8::Isolate* isolate,
                         v8::Local<v8::ObjectTemplate> global);

// Adds Database, Socket, HttpServer, Task, TlsContext, File, LogFile,
// onSignal and env to a trusted task's global template, in that order.
void installTrustedServices(v8::Isolate* isolate,
                            v8::Local<v8::ObjectTemplate> global);
