// TaskOptions: what `new Task(options)` was given, read and checked.
#pragma once

#include <v8.h>

#include <cstdint>
#include <string>
#include <vector>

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
  // False: an untrusted child runs without the system's walls (Sandbox.h)
  // and a debugger may attach to it.
  bool sandbox = true;
  // The folders an untrusted child may read from, as real absolute paths;
  // empty for the default (see addDefaultRoot).
  std::vector<std::string> roots;
};

// Reads the options object (undefined for none). On a bad key it throws a
// TypeError or RangeError and returns false.
bool parseTaskOptions(v8::Local<v8::Context> context,
                      v8::Local<v8::Value> given, TaskOptions* options);

// Where an untrusted child reads when no `root` was given: the folder of
// mainScript (the parent's main script). False (with a RangeError thrown)
// when that is no folder.
bool addDefaultRoot(v8::Isolate* isolate, const std::string& mainScript,
                    TaskOptions* options);
