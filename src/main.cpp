// Program entry: chooses parent or child mode, brings the engine up in a
// fixed order, runs the process's one task and tears it down.
#include <libplatform/libplatform.h>
#include <uv.h>
#include <v8.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "TrustedServices.h"
#include "runtime/Program.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"
#include "tasks/TaskPeers.h"

namespace {

// Worker threads of the engine's platform: the engine's own choice (one per
// core) in the main process; a child task, one of many beside it, makes do
// with two, which also shortens its start.
int platformThreads(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--child") == 0) return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  argv = uv_setup_args(argc, argv);
  // A peer that goes away while we write (a reset socket, a parent or child
  // that ended) must fail that write with EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);
  ensureExecutablePath();
  // Print lines reach the terminal or the pipe as they are written, also
  // from a child that is later killed.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  v8::V8::InitializeICUDefaultLocation(argv[0]);
  std::unique_ptr<v8::Platform> platform =
      v8::platform::NewDefaultPlatform(platformThreads(argc, argv));
  enginePlatform = platform.release();
  v8::V8::InitializePlatform(enginePlatform);
  v8::V8::Initialize();
  v8::V8::SetFlagsFromCommandLine(&argc, argv, true);

  const char* scriptPath = "core/core.js";
  bool child = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--child") == 0) {
      child = true;
    } else {
      scriptPath = argv[i];
    }
  }

  Task::setTrustedServices(installTrustedServices);
  {
    Task task;
    if (!child) {
      task.setTrusted(true);
      task.activate();
      {
        v8::Isolate* isolate = task.isolate();
        v8::Isolate::Scope isolateScope(isolate);
        v8::HandleScope handleScope(isolate);
        v8::Context::Scope contextScope(task.context());
        ScriptExceptionScope exceptionScope(&task);
        task.runFile(scriptPath);
      }
      task.runLoop();
    } else {
      TaskPeers::of(&task)->connectToParent(0);
      task.activate();
      task.runLoop();
    }
  }
  v8::V8::Dispose();
  return 0;
}
