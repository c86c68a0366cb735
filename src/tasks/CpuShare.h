// CpuShare: holds a child task to a share of one CPU over a sliding window.
//
// The parent reads the child's process CPU clock every kSampleMs and keeps
// the window's readings in a ring; the child's use is its CPU time over the
// last window. Past its allowance (share × window) the child is throttled
// until its use is back under it:
//  - where this process was given a delegated cgroup v2 with the cpu
//    controller (a cgroup of its own, marked as delegated the way systemd's
//    Delegate=yes marks it), each child gets a cgroup of its own under it,
//    and throttling writes the share into its cpu.max (released: "max");
//  - elsewhere, a duty cycle: the child is stopped (SIGSTOP) while it is
//    over its allowance and continued (SIGCONT) once the window has slid
//    back under it, so a child that spins runs about share of the time.
// A child that stays near its allowance for kHeldWindows windows on end is
// ended: SIGXCPU (which a child task answers with a report and
// kExitCpuShare), and SIGKILL kEndGraceMs later if it is still there.
//
// States: sampling -> (over) throttled -> (under) sampling ...; held since
// the first throttle until the use falls under half the allowance; ending
// once held too long. close() stops everything (continuing a stopped
// child) and frees the object once its timer has closed; the owner's
// callbacks are never called after close().
#pragma once

#include <sys/types.h>
#include <time.h>
#include <uv.h>

#include <cstdint>
#include <string>
#include <vector>

class CpuShare {
 public:
  // Sends a signal to the child (the owner's one way to signal it).
  typedef void (*SignalCallback)(void* owner, int signal);

  static constexpr uint64_t kSampleMs = 100;
  static constexpr uint64_t kDefaultWindowMs = 10000;
  static constexpr uint64_t kHeldWindows = 3;
  static constexpr uint64_t kEndGraceMs = 1000;

  // Starts watching the child pid: share of one CPU (above 0) over
  // windowMs (at least 2 × kSampleMs). nullptr when its CPU clock cannot
  // be read (it has ended already) or the timer cannot be made; the child
  // then runs unwatched.
  static CpuShare* start(uv_loop_t* loop, pid_t pid, double share,
                         uint64_t windowMs, void* owner, SignalCallback signal);

  // The child is ending on its own (it was killed, or it ended): no more
  // throttling, and a stopped child is continued.
  void release();
  // The child has ended, or its owner goes: see above.
  void close();

  // Stopped by the duty cycle now.
  bool stopped() const { return _stopped; }
  // Whether children get cgroups of their own here (see above); looked
  // for once, at the first call.
  static bool usesCgroups();

 private:
  CpuShare() = default;
  static void onTimer(uv_timer_t* handle);
  static void onClosed(uv_handle_t* handle);
  void sample();
  void throttle(bool on);
  void end();

  uv_timer_t _timer;
  pid_t _pid = 0;
  // The child's process CPU clock.
  clockid_t _clock;
  double _share = 0;
  uint64_t _windowMs = 0;
  void* _owner = nullptr;
  SignalCallback _signal = nullptr;
  // CPU nanoseconds at each of the last window's samples, oldest at _next.
  std::vector<uint64_t> _ring;
  size_t _next = 0;
  bool _filled = false;
  bool _throttled = false;
  bool _stopped = false;
  bool _released = false;
  // uv_now() when the child was first throttled in this stretch; 0 when
  // it is not held.
  uint64_t _heldSince = 0;
  // uv_now() when SIGXCPU was sent; 0 before.
  uint64_t _endingSince = 0;
  // The child's cgroup directory, when it has one.
  std::string _cgroup;
};
