// Signals: the global `onSignal(name, callback)` of trusted tasks, and the
// filter that keeps child tasks out of signals meant for their whole
// process group.
//
// A watched signal has one libuv signal handle per task, unreferenced, so
// watching a signal never keeps the task alive on its own. The handle and
// its callback live in one block, registered with the task so that it is
// closed through the loop at task end and freed in the close callback.
#pragma once

#include <v8.h>

class Signals {
 public:
  // Adds the global `onSignal`.
  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);

  // Child processes: SIGINT, SIGTERM and SIGHUP end the process (by that
  // signal) only when the parent process sent them; from anyone else (a
  // terminal's Ctrl-C, a service manager signalling the process group) they
  // are ignored, so the parent decides when its children stop. parent is
  // the task's parent when that is not the process's parent (0: it is).
  static void filterGroupSignals(pid_t parent = 0);
};
