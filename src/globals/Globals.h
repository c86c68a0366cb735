// The globals layer: what script sees of a task beyond the services of the
// layers beside it. The entry point hands installGlobals and installConsole
// to the runtime (Task::setGlobals); env and onSignal are trusted services
// (TrustedServices.cpp).
#pragma once

#include <v8.h>

// Adds the fixed globals to a global template, in their defined order:
// print, setTimeout, require, exit, utf8Length, version, statistics, then
// the timers, the text encodings, structuredClone, performance,
// setImmediate and clearImmediate, and the web platform's classes of the
// libraries (DOMException, Event, CustomEvent, EventTarget,
// AbortController, AbortSignal, URL, URLSearchParams), which run on first
// use. (parent, exports and imports are the tasks layer's:
// tasks/PeerGlobals.h.)
void installGlobals(v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> global);

// console (Console.cpp): set on the global object of a new context, since
// the engine puts a console of its own there.
void installConsole(v8::Local<v8::Context> context);

// Writes one value to standard output as console.log(value) does (the
// command line's -p).
class Task;
void logValue(Task* task, v8::Local<v8::Value> value);

// env, trusted tasks only (Environment.cpp).
void installEnvironment(v8::Isolate* isolate,
                        v8::Local<v8::ObjectTemplate> global);

// onRuntimeReport, trusted tasks only (RuntimeReports.cpp): the task's
// runtime reports go to a script callback in place of standard error.
void installRuntimeReports(v8::Isolate* isolate,
                           v8::Local<v8::ObjectTemplate> global);

// The pieces installGlobals puts in their places.
// setTimeout itself keeps its defined place among the first globals.
void setTimeout(const v8::FunctionCallbackInfo<v8::Value>& info);
// clearTimeout, setInterval, clearInterval, queueMicrotask (Timers.cpp).
void installTimers(v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> global);
// TextEncoder, TextDecoder, atob, btoa (Encoding.cpp).
void installEncoding(v8::Isolate* isolate,
                     v8::Local<v8::ObjectTemplate> global);
// structuredClone (Clone.cpp). crypto comes with the TLS library's
// generator from the net layer (net/Crypto.h).
void installStructuredClone(v8::Isolate* isolate,
                            v8::Local<v8::ObjectTemplate> global);
// performance (Performance.cpp), and its clock for the other pieces.
void installPerformance(v8::Isolate* isolate,
                        v8::Local<v8::ObjectTemplate> global);
double performanceNow();
// setImmediate, clearImmediate (Immediates.cpp).
void installImmediates(v8::Isolate* isolate,
                       v8::Local<v8::ObjectTemplate> global);
// The classes of the libraries installed beside the program (Library.cpp).
void installLibraryGlobals(v8::Isolate* isolate,
                           v8::Local<v8::ObjectTemplate> global);
// A one-shot timer that does not keep the task alive, for the libraries'
// deadlines (Timers.cpp).
void setBackgroundTimeout(const v8::FunctionCallbackInfo<v8::Value>& info);
