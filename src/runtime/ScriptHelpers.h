// Globals every task gets beyond the defined ones, each installed by one
// function into the global template: timers, console, the text encodings,
// base64 and structuredClone (pure computation, so untrusted tasks get them
// too), and the environment view of trusted tasks.
#pragma once

#include <v8.h>

#include <string>

#include "base/Errors.h"

// setTimeout itself keeps its defined place among the first globals.
void setTimeout(const v8::FunctionCallbackInfo<v8::Value>& info);
// clearTimeout, setInterval, clearInterval, queueMicrotask (Timers.cpp).
void installTimers(v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> global);
// console (Console.cpp): set on the global object of a new context, since
// the engine puts a console of its own there.
void installConsole(v8::Local<v8::Context> context);
// TextEncoder, TextDecoder, atob, btoa (Encoding.cpp).
void installEncoding(v8::Isolate* isolate,
                     v8::Local<v8::ObjectTemplate> global);
// structuredClone (Clone.cpp). crypto comes with the TLS library's
// generator from the net layer (net/Crypto.h).
void installStructuredClone(v8::Isolate* isolate,
                            v8::Local<v8::ObjectTemplate> global);
// env, trusted tasks only (Environment.cpp).
void installEnvironment(v8::Isolate* isolate,
                        v8::Local<v8::ObjectTemplate> global);

// Reports the promises that were rejected without a handler and still have
// none (Rejections.cpp); called at the end of every loop turn and when a
// script run ends.
void reportUnhandledRejections(class Task* task);
// The engine's hook that tracks them.
void onPromiseRejected(v8::PromiseRejectMessage message);
