// The test build's one extra global (build/isle-syscall-test, never
// build/isle): untrusted tasks get syscallTest(name, ...args), which makes
// the named system call from native code, as code injected into the task
// would, and returns 0 or the errno it failed with. Numbers pass as they
// are, strings as pointers to their UTF-8 bytes. syscallTest.pid is the
// task's process id and syscallTest.sanitizer tells a sanitizer build
// (whose filter allows what the leak check needs).
#include <seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <v8.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/ScriptWrapped.h"
#include "runtime/Task.h"
#include "tasks/Sandbox.h"

namespace {

void syscallTest(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  std::string name;
  if (!toUtf8(isolate, info[0], &name)) return;
  int number = seccomp_syscall_resolve_name(name.c_str());
  if (number == __NR_SCMP_ERROR) {
    throwError(isolate, "syscallTest: unknown call " + name,
               ErrorKind::kTypeError);
    return;
  }
  std::string strings[6];
  long args[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 6 && i + 1 < info.Length(); ++i) {
    v8::Local<v8::Value> value = info[i + 1];
    if (value->IsString()) {
      if (!toUtf8(isolate, value, &strings[i])) return;
      args[i] = reinterpret_cast<long>(strings[i].c_str());
    } else {
      double given;
      if (!value->NumberValue(context).To(&given)) return;
      args[i] = static_cast<long>(given);
    }
  }
  long result =
      syscall(number, args[0], args[1], args[2], args[3], args[4], args[5]);
  info.GetReturnValue().Set(result < 0 ? errno : 0);
}

}  // namespace

void limitLandlockForTests() {
  const char* abi = getenv("ISLE_LANDLOCK_ABI");
  if (abi != nullptr) Sandbox::limitLandlock(atoi(abi));
}

void installSyscallTest(v8::Isolate* isolate,
                        v8::Local<v8::ObjectTemplate> global) {
  if (Task::get(isolate)->trusted()) return;
  v8::Local<v8::FunctionTemplate> function =
      v8::FunctionTemplate::New(isolate, syscallTest);
  function->Set(newKey(isolate, "pid"),
                v8::Integer::New(isolate, static_cast<int32_t>(getpid())));
#if defined(ISLE_SANITIZE)
  function->Set(newKey(isolate, "sanitizer"), v8::True(isolate));
#else
  function->Set(newKey(isolate, "sanitizer"), v8::False(isolate));
#endif
  global->Set(newKey(isolate, "syscallTest"), function);
}
