// A test with a task of its own: made, activated, its isolate entered for
// the test and left after it.
#pragma once

#include <gtest/gtest.h>
#include <v8.h>

#include <memory>
#include <string>

#include "base/Strings.h"
#include "runtime/Task.h"

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    task.reset(new Task);
    task->activate();
    isolate = task->isolate();
    isolate->Enter();
  }
  void TearDown() override {
    isolate->Exit();
    task.reset();
  }

  // Runs source in the task's context (a handle scope must be open).
  v8::Local<v8::Value> run(const std::string& source) {
    v8::Local<v8::Context> context = task->context();
    v8::Local<v8::String> code =
        newUtf8String(isolate, source.data(), source.size()).ToLocalChecked();
    return v8::Script::Compile(context, code)
        .ToLocalChecked()
        ->Run(context)
        .ToLocalChecked();
  }

  std::unique_ptr<Task> task;
  v8::Isolate* isolate = nullptr;
};
