// Program entry: chooses parent or child mode, brings the engine up in a
// fixed order, runs the process's one task and tears it down.
#include <alloca.h>
#include <sys/random.h>
#include <unistd.h>
#include <uv.h>
#include <v8.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TrustedServices.h"
#include "base/Errors.h"
#include "base/Strings.h"
#include "globals/Globals.h"
#include "globals/Library.h"
#include "globals/Signals.h"
#include "runtime/CommandLine.h"
#include "runtime/Engine.h"
#include "runtime/Program.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"
#include "runtime/TaskWatchdog.h"
#include "tasks/ChildTask.h"
#include "tasks/Sandbox.h"
#include "tasks/Spawner.h"

#ifdef ISLE_SYSCALL_TEST
void limitLandlockForTests();
#endif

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

// An executed child's walls (ChildTask.cpp puts them on its command line):
// --walls=confined with its --root=PATH folders, or --walls=dumpable. The
// options are taken off argv.
ChildWalls takeChildWalls(int* argc, char* argv[],
                          std::vector<std::string>* roots) {
  ChildWalls walls = ChildWalls::kNone;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (strcmp(argv[i], "--walls=confined") == 0) {
      walls = ChildWalls::kConfined;
    } else if (strcmp(argv[i], "--walls=dumpable") == 0) {
      walls = ChildWalls::kDumpable;
    } else if (strncmp(argv[i], "--root=", 7) == 0) {
      roots->push_back(argv[i] + 7);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argv[kept] = nullptr;
  *argc = kept;
  return walls;
}

// Puts up the walls of an executed untrusted child, which has one thread
// still: the namespaces a forked child finds its sandbox spawner in, then
// the limits, Landlock and the filter. 0 or a negative errno.
int confineExecutedChild(const std::vector<std::string>& roots) {
  int status = Sandbox::prepare();
  if (status != 0) return status;
  // Without them it is the filter and Landlock alone, as reported by the
  // main process at its start.
  if (Sandbox::probe().namespaces) Sandbox::enterNamespaces();
  Sandbox::Confinement confinement;
  confinement.roots = roots;
  return Sandbox::confine(confinement);
}

// Said once, by the main process, when a wall is weaker than it could be.
void reportSandbox() {
  if (!Sandbox::enabled()) {
    fprintf(stderr,
            "isle: warning: --no-sandbox: untrusted tasks run without the "
            "system's walls and every process can be traced\n");
    return;
  }
  const Sandbox::Support& support = Sandbox::probe();
  if (support.landlock == 0) {
    fprintf(stderr,
            "isle: sandbox: this kernel has no Landlock: untrusted tasks may "
            "read any file this user may (writing stays refused)\n");
  }
  if (!support.namespaces) {
    fprintf(stderr,
            "isle: sandbox: no unprivileged user namespaces here: untrusted "
            "tasks share the host's network namespace (the filter still "
            "refuses sockets)\n");
  }
}

// The main task's global `args`: the arguments after "--", as strings. An
// ordinary (writable, configurable) property, so a script may replace it.
void defineScriptArguments(v8::Isolate* isolate, v8::Local<v8::Context> context,
                           const std::vector<std::string>& arguments) {
  v8::Local<v8::Array> array =
      v8::Array::New(isolate, static_cast<int>(arguments.size()));
  for (size_t i = 0; i < arguments.size(); ++i) {
    v8::Local<v8::String> text;
    if (!newUtf8String(isolate, arguments[i].data(), arguments[i].size())
             .ToLocal(&text)) {
      text = v8::String::Empty(isolate);
    }
    array->CreateDataProperty(context, static_cast<uint32_t>(i), text)
        .FromMaybe(false);
  }
  context->Global()
      ->DefineOwnProperty(context, newKey(isolate, "args"), array, v8::DontEnum)
      .FromMaybe(false);
}

// The application host: core/core.js of the working directory; else,
// installed, the one of PREFIX/share/isle; else the one of the tree the
// executable was built in (build/isle beside core/), so the host starts
// from any directory.
std::string defaultMainScript() {
  const char* local = "core/core.js";
  if (access(local, R_OK) == 0) return local;
  const std::string& share = installedShareDirectory();
  if (!share.empty()) return share + "/" + local;
  std::string tree = executablePath;
  for (int up = 0; up < 2; ++up) {
    size_t slash = tree.rfind('/');
    if (slash == std::string::npos) return local;
    tree.resize(slash);
  }
  std::string beside = tree + "/" + local;
  return access(beside.c_str(), R_OK) == 0 ? beside : local;
}

int refuse(const CommandLine& commandLine) {
  fprintf(stderr, "isle: %s (see isle --help)\n", commandLine.refusal.c_str());
  return kExitBadOption;
}

// 16 bytes to 256 KiB in steps of 16 bytes: 16,384 places.
size_t stackShift() {
  uint16_t random = 0;
  if (getrandom(&random, sizeof(random), GRND_NONBLOCK) != sizeof(random)) {
    random = static_cast<uint16_t>(getpid());
  }
  return 16 * (1 + (random & 0x3fff));
}

// -e and -p: the code runs as the main script, named "[eval]"; -p writes
// its value as console.log writes one.
bool runSource(Task* task, const CommandLine& commandLine) {
  v8::Isolate* isolate = task->isolate();
  v8::Local<v8::String> source;
  if (!newUtf8String(isolate, commandLine.source.data(),
                     commandLine.source.size())
           .ToLocal(&source)) {
    return false;
  }
  v8::Local<v8::Value> result;
  if (!task->runSource("[eval]", source, &result)) return false;
  if (commandLine.printValue && !result.IsEmpty()) logValue(task, result);
  return true;
}

// The script file; when it names no file and an earlier path was given
// too, those were meant as the script's arguments, and the error says
// where they go.
bool runMainFile(Task* task, const std::string& path,
                 const CommandLine& commandLine) {
  bool stray =
      commandLine.scriptPaths.size() > 1 && access(path.c_str(), F_OK) != 0;
  if (!stray) return task->runFile(path.c_str());
  v8::Isolate* isolate = task->isolate();
  v8::Local<v8::Value> error;
  bool ran;
  {
    v8::TryCatch tryCatch(isolate);
    ran = task->runFile(path.c_str());
    if (ran || !tryCatch.HasCaught() || !tryCatch.CanContinue()) {
      if (tryCatch.HasCaught()) tryCatch.ReThrow();
      return ran;
    }
    std::string message;
    v8::Local<v8::Value> text;
    v8::Local<v8::Value> exception = tryCatch.Exception();
    if (!exception->IsObject() ||
        !exception.As<v8::Object>()
             ->Get(task->context(), newKey(isolate, "message"))
             .ToLocal(&text) ||
        !toUtf8(isolate, text, &message)) {
      tryCatch.ReThrow();
      return ran;
    }
    error =
        newError(isolate, message + "; arguments for the script go after --");
  }
  isolate->ThrowException(error);
  return ran;
}

// The task of this process, from its start to the end of its loop. Kept out
// of main (see the caller): the task lives in this function's frame.
__attribute__((noinline)) int runTask(const TaskLimits& limits, bool child,
                                      const char* scriptPath,
                                      const CommandLine& commandLine) {
  int status = 0;
  {
    Task task(limits);
    if (!child) {
      task.setTrusted(true);
      task.activate();
      bool ran;
      {
        v8::Isolate* isolate = task.isolate();
        v8::Isolate::Scope isolateScope(isolate);
        v8::HandleScope handleScope(isolate);
        v8::Context::Scope contextScope(task.context());
        defineScriptArguments(isolate, task.context(),
                              commandLine.scriptArguments);
        {
          ScriptExceptionScope exceptionScope(&task);
          ran = commandLine.evaluate
                    ? runSource(&task, commandLine)
                    : runMainFile(&task, scriptPath, commandLine);
        }
        task.reportUnhandledRejections();
      }
      // A main script that could not be loaded or compiled ends the run
      // after its report.
      if (ran) task.runLoop();
      if (!ran) status = 1;
    } else {
      // Activated first, so the parent's object is made in the task's
      // context rather than one made for it alone.
      task.activate();
      ChildTask::connectToParent(&task);
      task.runLoop();
    }
    if (task.failureReported()) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  Spawner::keepCommandLine(argc, argv);
  argv = uv_setup_args(argc, argv);
  // First of all, so that a child task is out of its group's signals
  // before the engine's slow start.
  if (platformThreads(argc, argv) != 0) {
    Signals::filterGroupSignals();
    Spawner::raiseOomScore();
  }
  // A peer that goes away while we write (a reset socket, a parent or child
  // that ended) must fail that write with EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);
  ensureExecutablePath();
  // Print lines reach the terminal or the pipe as they are written, also
  // from a child that is later killed.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // isle's own options go before the engine parses the rest, which would
  // take --help as its own.
  CommandLine commandLine;
  commandLine.take(&argc, argv);
  switch (commandLine.action) {
    case CommandLine::Action::kRefuse:
      return refuse(commandLine);
    case CommandLine::Action::kHelp:
      fputs(kUsageText, stdout);
      return 0;
    case CommandLine::Action::kVersion:
      printf("isle %s\nV8 %s\n", kIsleVersion, v8::V8::GetVersion());
      return 0;
    case CommandLine::Action::kEngineOptions:
      v8::V8::SetFlagsFromString("--help");
      return 0;
    case CommandLine::Action::kRun:
      break;
  }
  quietProgress = commandLine.quiet;
  if (!commandLine.sandbox) Sandbox::disable();
#ifdef ISLE_SYSCALL_TEST
  limitLandlockForTests();
#endif
  std::vector<std::string> childRoots;
  ChildWalls childWalls = takeChildWalls(&argc, argv, &childRoots);
  bool executedChild = platformThreads(argc, argv) != 0;
  // Not dumpable (no other process of the user may trace it, no core),
  // unless the parent asked for a child a debugger may attach to.
  if (!(executedChild && childWalls == ChildWalls::kDumpable)) {
    Sandbox::harden();
  }
  if (executedChild && childWalls == ChildWalls::kConfined) {
    int status = confineExecutedChild(childRoots);
    if (status != 0) {
      fprintf(stderr,
              "isle: the task's sandbox could not be put up (%s); ending.\n",
              strerror(-status));
      return Spawner::kSandboxFailedStatus;
    }
  }
  if (!executedChild) reportSandbox();

  // The spawner is forked here, before the engine starts any thread and
  // before any script runs; the children it makes come back out of
  // Spawner::start and run as an executed child would, with the settings
  // they were sent in place of a command line (the parent's engine options
  // are not theirs either).
  int threads = platformThreads(argc, argv);
  SpawnedChild forked;
  bool madeBySpawner = threads == 0 && Spawner::start(&forked);
  if (madeBySpawner) {
    Signals::filterGroupSignals(forked.parent);
    // Held since the spawner: what came meanwhile reaches the filter now.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_IGN);
    quietProgress = forked.quiet;
    argc = 1;
    argv[1] = nullptr;
    threads = 2;
  }

  Engine engine(argv[0], threads);
  v8::V8::SetFlagsFromCommandLine(&argc, argv, true);

  if (!commandLine.takeRest(argc, argv)) return refuse(commandLine);
  bool child = madeBySpawner || commandLine.child;
  TaskLimits limits = madeBySpawner ? forked.limits : TaskLimits();
  if (!madeBySpawner && commandLine.child) {
    limits.memoryLimit = commandLine.memoryLimit;
    limits.timeLimit = commandLine.timeLimit;
  }
  std::string scriptPath = commandLine.scriptPaths.empty()
                               ? defaultMainScript()
                               : commandLine.scriptPaths.back();

  // A parent ends a child that holds its CPU share too long with SIGXCPU.
  if (child) TaskWatchdog::endOnCpuSignal();
  Task::setGlobals(installTaskGlobals, installConsole);
  setNamedErrorMaker(newDomException);
  Task::setServices(installTaskServices, installTrustedServices);
  // A forked child's stack lies where the spawner's did, so its task would
  // sit at the same address in every child and each would print the same
  // "Task[address:" prefix: the task starts a random distance further down.
  if (madeBySpawner) {
    volatile char* gap = static_cast<char*>(alloca(stackShift()));
    gap[0] = 0;
  }
  return runTask(limits, child, scriptPath.c_str(), commandLine);
}
