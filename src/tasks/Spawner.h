// Spawner: makes child processes by forking a small process that has the
// engine's library loaded and relocated already, instead of executing the
// program anew for each child.
//
// The main process forks the spawner at start-up, before the engine starts
// any thread and before any script runs. The two talk over a seqpacket
// socket pair. For each new task the parent sends a request (the child's
// settings) with the descriptors of kChildDescriptors below. The spawner
// forks; the new process puts them on 0 to 4, closes every other one,
// resets its signal dispositions and mask, and returns from start() as a
// child task that then starts its own engine platform and isolate. The spawner
// answers with the process id and a pidfd for it (so the parent can signal that
// process and no other, even once its id is reused), reaps its children
// and reports each exit (status and signal) over the same socket.
//
// Every process made this way shares the spawner's layout: its libraries
// sit at the same addresses, and it has the same stack-protector canary and
// pointer guard. Tasks that want their own get the program executed
// (`exec: true` in the Task options), as does every task once the spawner
// is gone, and every task made by a child task.
#pragma once

#include <sys/types.h>
#include <uv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/TaskLimits.h"

// How a child is kept apart (Sandbox.h).
enum class ChildWalls : uint32_t {
  // Trusted: no filter, not dumpable.
  kNone = 0,
  // Untrusted: confined before its engine starts, by a spawner inside the
  // sandbox's namespaces where there is one.
  kConfined = 1,
  // Untrusted with the sandbox switched off for it (a debugger may attach).
  kDumpable = 2,
};

// What a child made by the spawner runs with.
struct SpawnedChild {
  TaskLimits limits;
  bool quiet = false;
  // The task's parent (the spawner is the process's parent).
  pid_t parent = 0;
  ChildWalls walls = ChildWalls::kNone;
  // A confined child's folders to read from (absolute; Sandbox.h).
  std::vector<std::string> roots;
};

// An exit the spawner reported: status and signal as libuv reports them
// (the exit status with signal 0, or status 0 and the signal that ended
// the process).
typedef void (*SpawnedExitCallback)(void* owner, int64_t status, int signal);

namespace Spawner {

// The status reported for a child whose spawner died before it could say
// how the child ended.
constexpr int64_t kUnknownExitStatus = -1;

// The score the kernel's out-of-memory killer adds for a child task
// (oom_score_adj, from -1000 to 1000): under memory pressure it ends a
// child, never the parent that manages the children.
constexpr int kChildOomScore = 800;

// Raises this process's own oom_score_adj to kChildOomScore (never lowers
// it; a process may raise its own without privileges). Child tasks call it
// first thing, before their engine starts: forked ones in the spawner's
// fork, executed ones in main.
void raiseOomScore();

// The most bytes of roots one request carries (each path and its NUL).
constexpr size_t kMostRootBytes = 16384;

// The status a forked child ends with when its walls could not be put up
// (it runs nothing then).
constexpr int kSandboxFailedStatus = 70;

// Forks the spawner. Returns false in the main process (also when the
// spawner could not be made: tasks are then executed), true in a child the
// spawner made, with its settings in *child.
bool start(SpawnedChild* child);

// Notes where the process's command line lives (main's own argv, before
// libuv takes that memory for the process title), so that forked children
// show the parent's command line rather than the spawner's.
void keepCommandLine(int argc, char** argv);

// True while a spawner is there to ask.
bool available();

// The descriptors a child is given, in the order they go on 0 to 4: the
// task pipe end it reads, standard output, standard error, the task pipe
// end it writes and the bulk socket (both the same as the first for a
// socket).
constexpr int kChildDescriptors = 5;

// Asks for a child. fds: as above (the caller keeps and closes its own).
// On success *pid and *pidfd are set, and the exit will be reported to
// callback(owner, ...) from the loop, once. Returns 0 or a negative errno;
// -ENOTCONN when there is no spawner (the caller then executes the program).
int spawn(const SpawnedChild& settings, const int fds[kChildDescriptors],
          void* owner, SpawnedExitCallback callback, pid_t* pid, int* pidfd);

// Sends signal to the one process pidfd names; 0 or -1 with errno.
int signalPidfd(int pidfd, int signal);

// Forgets the child pid (its owner is going away): its exit will not be
// reported.
void forget(pid_t pid);

// Starts reading exit reports on loop (once).
void watch(uv_loop_t* loop);

}  // namespace Spawner
