// Engine: the engine's process-wide start and end, in the fixed order the
// engine asks for. The entry point (or a test's environment) owns the one
// Engine of the process for the whole run; every Task is made and destroyed
// inside its lifetime.
//
// Start: ICU data, the platform, the engine. End: the engine, then the
// platform, which the Engine owns and frees last.
#pragma once

#include <v8.h>

#include <atomic>
#include <memory>

class Engine {
 public:
  // `executable` locates the ICU data; `threads` is the platform's worker
  // count (0: the engine's own choice, one per core).
  Engine(const char* executable, int threads);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  std::unique_ptr<v8::Platform> _platform;
  // What the engine is given: _platform, with foreground tasks counted.
  std::unique_ptr<v8::Platform> _counting;
};

// How many foreground tasks of isolate wait to be pumped (posted, not yet
// run or dropped); null while no Engine runs.
std::shared_ptr<std::atomic<int>> foregroundTaskCount(v8::Isolate* isolate);
