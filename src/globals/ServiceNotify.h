// notifyServiceManager(state), for trusted tasks: the readiness protocol of
// a service manager that started the process with NOTIFY_SOCKET set (one
// datagram such as "READY=1" or "STOPPING=1" to the unix socket it names).
#pragma once

#include <v8.h>

#include <string>

// Sends `state` as one datagram to the socket named by NOTIFY_SOCKET (a
// path, or "@name" for an abstract one). Returns 1 when it was sent, 0 when
// NOTIFY_SOCKET is unset or empty, and -1 with `error` set when it is not
// usable or the send failed.
int sendServiceNotification(const std::string& state, std::string* error);

// Adds the global function notifyServiceManager(state): true when sent,
// false without a service manager to tell; a failed send throws.
void installServiceNotify(v8::Isolate* isolate,
                          v8::Local<v8::ObjectTemplate> global);
