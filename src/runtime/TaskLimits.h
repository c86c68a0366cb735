// Bounds on what one task may use, and on what it accepts from a neighbour.
#pragma once

#include <cstddef>
#include <cstdint>

// What decoding one message from a neighbour may make. A message that
// would make more is refused and its sender treated as broken.
struct DecodeBudget {
  // Arrays and objects.
  uint64_t objects = 1000000;
  // Import proxies (functions of the neighbour).
  uint64_t proxies = 100000;
  // String bytes plus 8 bytes for each element or property.
  uint64_t bytes = uint64_t(256) << 20;
};

// Limits of a child task, fixed when its process starts; 0 is no limit.
struct TaskLimits {
  // Engine heap plus array buffers, in bytes. Resident memory is held
  // under this plus kResidentSlack (plus the sanitizer's quarantine in a
  // sanitizer build: TaskWatchdog.cpp).
  uint64_t memoryLimit = 0;
  // Milliseconds of CPU time one callback (or one turn of the loop) may
  // take: time the process spends stopped or waiting does not count.
  uint64_t timeLimit = 0;
};

constexpr uint64_t kResidentSlack = uint64_t(64) << 20;

// Exit statuses of a task that passed a limit.
constexpr int kExitMemoryLimit = 71;
constexpr int kExitTimeLimit = 72;
// A child task that its parent found holding its CPU share too long: the
// parent sends SIGXCPU, which a child task answers by ending with this.
constexpr int kExitCpuShare = 73;
