// PeerGlobals: the globals of the tasks layer that every task has, and the
// values behind them: each own property of the imports as a global of its
// own, `parent` (in a child, the object that stands for the parent),
// `exports` (the value this task publishes to its parent) and `imports`
// (the value the parent handed it). (`release` is PeerImports'.) A part of
// the task (Task::part), made on first use.
#pragma once

#include <v8.h>

#include "runtime/Task.h"

class PeerGlobals : public TaskPart {
 public:
  explicit PeerGlobals(Task* task) : TaskPart(task) {}

  // Each own property of the imports as a global whose getter reads that
  // property at the time of the read, then parent, exports and imports.
  // Installed before the globals layer's, where they always stood: where
  // an import and a global share a name the engine settles it as before,
  // and the globals enumerate in the same order.
  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);

  // Empty while the task has none (the globals read undefined).
  v8::Local<v8::Value> imports() const { return get(_imports); }
  void setImports(v8::Local<v8::Value> value) { set(&_imports, value); }
  v8::Local<v8::Value> exports() const { return get(_exports); }
  void setExports(v8::Local<v8::Value> value) { set(&_exports, value); }
  v8::Local<v8::Value> parent() const { return get(_parent); }
  void setParent(v8::Local<v8::Value> value) { set(&_parent, value); }

 private:
  v8::Local<v8::Value> get(const v8::Global<v8::Value>& value) const {
    return value.Get(task()->isolate());
  }
  void set(v8::Global<v8::Value>* slot, v8::Local<v8::Value> value) {
    slot->Reset(task()->isolate(), value);
  }

  v8::Global<v8::Value> _imports;
  v8::Global<v8::Value> _exports;
  v8::Global<v8::Value> _parent;
};
