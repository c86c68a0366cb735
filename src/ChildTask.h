// ChildTask: a task's handle on one neighbour process.
#pragma once

#include <uv.h>
#include <v8.h>

class Task;

class ChildTask {
 public:
  v8::Global<v8::Object> _object;
  Task* _task = nullptr;
  uv_pipe_t _pipe;
  int32_t _id = -1;
};
