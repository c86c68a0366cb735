// TaskOptions: what `new Task(options)` was given, read and checked.
#pragma once

#include <v8.h>

#include <cstdint>

#include "runtime/TaskLimits.h"
#include "tasks/CpuShare.h"
#include "tasks/RequestGate.h"
#include "tasks/TaskOutput.h"

// Every key of the options object is read here.
struct TaskOptions {
  TaskLimits limits;
  DecodeBudget decodeBudget;
  // Takes the child's standard output and error when set (TaskOutput.h).
  v8::Local<v8::Function> onOutput;
  OutputLimits outputLimits;
  // Milliseconds a child may take nothing it is owed once its requests
  // wait (RequestGate.h).
  uint64_t stallTimeout = RequestGate::kStallTimeout;
  // Executes the program for this task, even with a spawner at hand.
  bool exec = false;
  // The share of one CPU the child may use over cpuWindow milliseconds
  // (CpuShare.h); 0 for no bound.
  double cpuShare = 0;
  uint64_t cpuWindow = CpuShare::kDefaultWindowMs;
};

// Reads the options object (undefined for none). On a bad key it throws a
// TypeError or RangeError and returns false.
bool parseTaskOptions(v8::Local<v8::Context> context,
                      v8::Local<v8::Value> given, TaskOptions* options);
