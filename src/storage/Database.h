// Database: a persistent key/value store of strings on an LMDB directory.
//
// Transaction per call: every method begins its own transaction, does one
// operation and ends it (commit for writes, abort for reads) before it
// returns, so no transaction outlives a call and every write is on disk when
// the call returns. Arguments are converted to strings before the
// transaction begins: a conversion may run script, and that script may call
// into a store itself.
//
// LMDB allows one environment per directory and process, so environments are
// shared: one per real path, counted by the stores that use it and closed
// when the last of them is destroyed.
#pragma once

#include <lmdb.h>
#include <v8.h>

#include <string>

#include "runtime/ScriptWrapped.h"

struct DatabaseEnvironment;

class Database : public ScriptWrapped<Database> {
 public:
  static constexpr const void* kTag = nullptr;

  // Adds the global constructor `Database`.
  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);

  explicit Database(Task* task);
  ~Database();

  // 0 gives false; any other code throws "<call> failed (<code>): <text>"
  // into the running script and gives true.
  bool checkResult(const char* call, int result);

  MDB_env* _env = nullptr;
  MDB_dbi _dbi = 0;

 private:
  static void construct(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void get(Database* self,
                  const v8::FunctionCallbackInfo<v8::Value>& info);
  static void set(Database* self,
                  const v8::FunctionCallbackInfo<v8::Value>& info);
  static void remove(Database* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info);
  static void getAll(Database* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info);
  static void compareAndSet(Database* self,
                            const v8::FunctionCallbackInfo<v8::Value>& info);

  // One write transaction around operation(txn, dbi), whose result is
  // checked under the name call: committed when it succeeds, aborted when
  // it fails, every failure thrown.
  template <class Operation>
  void writeOne(const char* call, Operation operation);

  // Opens (or joins) the environment of path; false with the error thrown.
  bool open(const std::string& path);

  DatabaseEnvironment* _environment = nullptr;
};
