// Sandbox: the operating system's walls around an untrusted task.
//
// A task the parent does not trust is kept from the rest of the machine by
// the engine, and by these walls should native code ever run in it:
//
//   limits     no new privileges, not dumpable (no ptrace, no core, its
//              /proc files root's), RLIMIT_CORE 0, RLIMIT_NOFILE 64;
//   files      Landlock: reading only beneath the folders it may load from
//              and the few files the engine and libc read; no writing,
//              making or removing anywhere;
//   calls      a seccomp filter that allows what the engine, libuv and the
//              task pipe need and refuses everything that creates or
//              reaches something (sockets, processes, mounts, keys...);
//   network    where the kernel lets an unprivileged user make them, user,
//              network and mount namespaces: no interface but a loopback
//              that is down, mounts private to the sandbox.
//
// Order: Landlock and the filter need a process with one thread, so they
// go on before the engine's platform starts its workers, in the new child
// right after the fork. The filter is built once (Sandbox::prepare, in the
// spawner before it forks) and installed with one call; the child writes
// its own pid into it first, so that it may signal its own threads and no
// other process. The namespaces are entered once, by the sandbox spawner
// that forks every untrusted child (Sandbox::enterNamespaces): making a
// network namespace for each child would cost more than its start.
//
// Every function here returns 0 or a negative errno and prints nothing;
// the caller decides what to report.
#pragma once

#include <string>
#include <vector>

namespace Sandbox {

// What the kernel offers, found by probe() (the release filter's calls do
// not depend on it).
struct Support {
  // The Landlock ABI in use (0: none), after any ceiling.
  int landlock = 0;
  // Unprivileged user, network and mount namespaces can be made.
  bool namespaces = false;
};

// What an untrusted child may read: the folders beneath which it may open
// files and list folders. Absolute paths; at most kMostRoots.
struct Confinement {
  std::vector<std::string> roots;
};

constexpr int kMostRoots = 16;
// Descriptors an untrusted task may hold (its pipe, output, the engine's
// and the loop's own, the files it reads as it loads them).
constexpr int kMostDescriptors = 64;

// Caps the Landlock ABI used (a test build shows an older kernel's
// behaviour on a newer one); 0 for none. Before probe().
void limitLandlock(int abi);

// Finds what the kernel offers; once per process.
const Support& probe();

// Builds the filter for untrusted tasks (once; later calls return 0 at
// once). Before any thread starts, in the process that forks the
// children.
int prepare();

// Makes this process not dumpable (ptrace by other processes of the same
// user fails, no core file) unless the sandbox is off; every process of
// the program calls it early. 0 or a negative errno.
int harden();

// Enters new user, network and mount namespaces (this process must have
// one thread): the user and group stay what they were, the loopback
// interface stays down and every mount turns private; then drops every
// capability the namespace gave. 0 or a negative errno (the caller goes on
// without namespaces).
int enterNamespaces();

// Puts the walls up around this process: limits, Landlock (when the kernel
// has it), the filter. Call with one thread, after prepare(). 0 or a
// negative errno; on a failure the process must not run untrusted code.
int confine(const Confinement& confinement);

// Switches every wall off for this process and the tasks it starts (the
// operator's --no-sandbox, for a debugger or a tracer).
void disable();
bool enabled();

}  // namespace Sandbox
