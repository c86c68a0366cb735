/*
 * Fills a task's global object template by passing it, with the isolate, to the install function
 * of each service. The work is split into three lists that keep no state of their own and run
 * their calls in the order written. A build with ISLE_SYSCALL_TEST adds one more call at the end
 * of the second list.
 */
#include "TrustedServices.h"

#include "globals/Globals.h"
#include "globals/ServiceNotify.h"
#include "globals/Signals.h"
#include "http/HttpServer.h"
#include "net/Crypto.h"
#include "net/Socket.h"
#include "net/TlsContextWrapper.h"
#include "sql/Postgres.h"
#include "storage/Database.h"
#include "storage/File.h"
#include "storage/LogFile.h"
#include "tasks/ChildTask.h"
#include "tasks/PeerGlobals.h"
#include "tasks/PeerImports.h"

void installTaskGlobals(v8::Isolate* isolate,
                        v8::Local<v8::ObjectTemplate> global) {
  PeerGlobals::install(isolate, global);
  installGlobals(isolate, global);
}

#ifdef ISLE_SYSCALL_TEST
// The test build's syscallTest, for untrusted tasks (SyscallTest.cpp).
void installSyscallTest(v8::Isolate* isolate,
                        v8::Local<v8::ObjectTemplate> global);
#endif

void installTaskServices(v8::Isolate* isolate,
                         v8::Local<v8::ObjectTemplate> global) {
  PeerImports::install(isolate, global);
  Crypto::install(isolate, global);
#ifdef ISLE_SYSCALL_TEST
  // The installer itself returns early for a trusted task. It asks Task::get(isolate), so the
  // isolate must have its task by now.
  installSyscallTest(isolate, global);
#endif
}

// Nothing here tests for trust, so the caller must choose this list for trusted tasks only.
void installTrustedServices(v8::Isolate* isolate,
                            v8::Local<v8::ObjectTemplate> global) {
  Database::install(isolate, global);
  Socket::install(isolate, global);
  HttpServer::install(isolate, global);
  ChildTask::install(isolate, global);
  TlsContextWrapper::install(isolate, global);
  File::install(isolate, global);
  LogFile::install(isolate, global);
  Signals::install(isolate, global);
  Postgres::install(isolate, global);
  installEnvironment(isolate, global);
  installRuntimeReports(isolate, global);
  installServiceNotify(isolate, global);
}
