// Statistics: the process's counters, each kept by the owner of what it
// counts (sockets and TLS contexts by their classes, exports and imports
// by the task's peers), and the `statistics` object built from them.
#pragma once

#include <v8.h>

#include <cstdint>

enum class Counter {
  kSockets,      // Socket objects alive
  kOpenSockets,  // of those, with a handle not yet closed
  kExports,      // functions of this task that neighbours may call
  kImports,      // proxies for neighbours' functions
  kTlsContexts,  // TlsContext objects alive
  kCount
};

class Statistics {
 public:
  static void add(Counter counter, int64_t delta) {
    _counts[static_cast<int>(counter)] += delta;
  }
  static void set(Counter counter, int64_t value) {
    _counts[static_cast<int>(counter)] = value;
  }
  static int64_t get(Counter counter) {
    return _counts[static_cast<int>(counter)];
  }

  // {sockets, openSockets, promises, exports, imports, tlsContexts, utime,
  // stime, maxrss}: the counters, the task's pending promises and the
  // process's resource use.
  static v8::Local<v8::Object> report(v8::Isolate* isolate, int64_t promises);

 private:
  static int64_t _counts[static_cast<int>(Counter::kCount)];
};
