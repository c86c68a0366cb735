#include "storage/Database.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "base/Errors.h"
#include "base/Strings.h"

// One open LMDB environment and the stores that use it.
struct DatabaseEnvironment {
  std::string _path;  // real path; empty when the environment is not shared
  MDB_env* _env = nullptr;
  MDB_dbi _dbi = 0;
  int32_t _users = 0;
};

namespace {

// Reserves address space only: the data file grows as data is written.
constexpr size_t kMapSize = size_t(1) << 30;

// Open environments by real path. Never freed, so environments left open by
// an early exit stay reachable.
std::map<std::string, DatabaseEnvironment*>& environments() {
  static auto* table = new std::map<std::string, DatabaseEnvironment*>();
  return *table;
}

bool toString(v8::Isolate* isolate, v8::Local<v8::Value> value,
              v8::Local<v8::String>* out) {
  if (value->IsString()) {
    *out = value.As<v8::String>();
    return true;
  }
  return value->ToString(isolate->GetCurrentContext()).ToLocal(out);
}

// The UTF-8 bytes of a string, in an inline buffer when they fit (keys are
// short), so the common call allocates nothing. Writing runs no script.
// Lone surrogates are written as U+FFFD, as the task codec writes them, so
// every key a listing returns names the record it came from.
class Utf8Buffer {
 public:
  Utf8Buffer() = default;

  // Converts value to a string and keeps its bytes; false, with the
  // exception pending, when the conversion throws.
  bool take(v8::Isolate* isolate, v8::Local<v8::Value> value) {
    v8::Local<v8::String> string;
    if (!toString(isolate, value, &string)) return false;
    write(isolate, string);
    return true;
  }

  void write(v8::Isolate* isolate, v8::Local<v8::String> string) {
    // A UTF-16 unit never takes more than three bytes.
    int length = string->Length();
    if (length <= kInlineSize / 3) {
      _size = writeUtf8(isolate, string, _inline, kInlineSize);
      _data = _inline;
    } else {
      _heap.resize(string->Utf8Length(isolate));
      _size = writeUtf8(isolate, string, &_heap[0], _heap.size());
      _data = _heap.data();
    }
  }

  Utf8Buffer(const Utf8Buffer&) = delete;
  Utf8Buffer& operator=(const Utf8Buffer&) = delete;

  MDB_val value() const {
    MDB_val value;
    value.mv_size = _size;
    value.mv_data = const_cast<char*>(_data);
    return value;
  }

 private:
  static constexpr int kInlineSize = 1536;
  char _inline[kInlineSize];
  std::string _heap;
  const char* _data = nullptr;
  size_t _size = 0;
};

// One transaction for the length of a call: aborted when the guard goes
// out of scope, unless commit() ended it first.
class Transaction {
 public:
  Transaction() = default;
  ~Transaction() {
    if (_txn != nullptr) mdb_txn_abort(_txn);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  int begin(MDB_env* env, unsigned int flags) {
    return mdb_txn_begin(env, nullptr, flags, &_txn);
  }
  MDB_txn* get() const { return _txn; }
  // Ends the transaction whether the commit succeeds or not.
  int commit() {
    MDB_txn* txn = _txn;
    _txn = nullptr;
    return mdb_txn_commit(txn);
  }

 private:
  MDB_txn* _txn = nullptr;
};

}  // namespace

void Database::install(v8::Isolate* isolate,
                       v8::Local<v8::ObjectTemplate> global) {
  installFunction(isolate, global, "Database", construct);
}

Database::Database(Task* task) : ScriptWrapped<Database>(task) {
  static const ScriptMethod kMethods[] = {
      {"get", method<get>},
      {"set", method<set>},
      {"remove", method<remove>},
      {"getAll", method<getAll>},
      {"compareAndSet", method<compareAndSet>},
  };
  wrap(kMethods);
}

Database::~Database() {
  if (_environment == nullptr) return;
  if (--_environment->_users > 0) return;
  if (!_environment->_path.empty()) environments().erase(_environment->_path);
  mdb_env_close(_environment->_env);
  delete _environment;
}

bool Database::checkResult(const char* call, int result) {
  if (result == 0) return false;
  v8::Isolate* isolate = _task->isolate();
  std::string message = call;
  message += " failed (";
  message += std::to_string(result);
  message += "): ";
  message += mdb_strerror(result);
  throwError(isolate, message);
  return true;
}

bool Database::open(const std::string& path) {
  // A path the system would cut short at a NUL names another directory.
  if (path.find('\0') != std::string::npos) {
    checkResult("mdb_env_open", EINVAL);
    return false;
  }
  // A path that does not resolve cannot be opened either; LMDB then reports
  // the failure in its own words.
  std::string realPath;
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    realPath = resolved;
    free(resolved);
    auto found = environments().find(realPath);
    if (found != environments().end()) {
      _environment = found->second;
      ++_environment->_users;
      _env = _environment->_env;
      _dbi = _environment->_dbi;
      return true;
    }
  }

  MDB_env* env = nullptr;
  if (checkResult("mdb_env_create", mdb_env_create(&env))) return false;
  checkResult("mdb_env_set_maxdbs", mdb_env_set_maxdbs(env, 10));
  // Only fails for an environment that is already open.
  mdb_env_set_mapsize(env, kMapSize);
  MDB_dbi dbi = 0;
  bool failed =
      checkResult("mdb_env_open", mdb_env_open(env, path.c_str(), 0, 0644));
  if (!failed) {
    Transaction txn;
    failed = checkResult("mdb_txn_begin", txn.begin(env, 0)) ||
             checkResult("mdb_dbi_open",
                         mdb_dbi_open(txn.get(), nullptr, MDB_CREATE, &dbi)) ||
             checkResult("mdb_txn_commit", txn.commit());
  }
  if (failed) {
    mdb_env_close(env);
    return false;
  }

  // LMDB leaves its data file open across exec; child tasks must not
  // inherit a writable descriptor on the store.
  mdb_filehandle_t fd;
  if (mdb_env_get_fd(env, &fd) == 0)
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);

  if (realPath.empty()) {
    // The directory appeared between the two looks; name it now if we can.
    if (char* resolved = realpath(path.c_str(), nullptr)) {
      realPath = resolved;
      free(resolved);
    }
  }
  _environment = new DatabaseEnvironment;
  _environment->_env = env;
  _environment->_dbi = dbi;
  _environment->_users = 1;
  if (!realPath.empty() && environments().count(realPath) == 0) {
    _environment->_path = realPath;
    environments()[realPath] = _environment;
  }
  _env = env;
  _dbi = dbi;
  return true;
}

void Database::construct(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string path;
  if (!toUtf8(isolate, info[0], &path)) return;
  Database* database = new Database(Task::get(isolate));
  v8::Local<v8::Object> object = database->_object.Get(isolate);
  if (database->open(path)) info.GetReturnValue().Set(object);
  // From here the script object alone keeps the store alive.
  database->release();
}

void Database::get(Database* self,
                   const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (self->_env == nullptr) return;
  v8::Isolate* isolate = info.GetIsolate();
  Utf8Buffer keyBytes;
  if (!keyBytes.take(isolate, info[0])) return;
  Transaction txn;
  if (self->checkResult("mdb_txn_begin", txn.begin(self->_env, MDB_RDONLY))) {
    return;
  }
  MDB_val key = keyBytes.value();
  MDB_val data;
  if (mdb_get(txn.get(), self->_dbi, &key, &data) == 0) {
    // Copied out of the map before the transaction ends.
    v8::Local<v8::String> value;
    if (newUtf8String(isolate, static_cast<const char*>(data.mv_data),
                      data.mv_size)
            .ToLocal(&value)) {
      info.GetReturnValue().Set(value);
    }
  }
}

template <class Operation>
void Database::writeOne(const char* call, Operation operation) {
  Transaction txn;
  if (checkResult("mdb_txn_begin", txn.begin(_env, 0))) return;
  // On a failure nothing is written (the guard aborts); the script sees
  // the operation's error alone.
  if (checkResult(call, operation(txn.get(), _dbi))) return;
  checkResult("mdb_txn_commit", txn.commit());
}

void Database::set(Database* self,
                   const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (self->_env == nullptr) return;
  v8::Isolate* isolate = info.GetIsolate();
  Utf8Buffer keyBytes;
  Utf8Buffer valueBytes;
  if (!keyBytes.take(isolate, info[0]) || !valueBytes.take(isolate, info[1])) {
    return;
  }
  MDB_val key = keyBytes.value();
  MDB_val data = valueBytes.value();
  self->writeOne("mdb_put", [&](MDB_txn* txn, MDB_dbi dbi) {
    return mdb_put(txn, dbi, &key, &data, 0);
  });
}

void Database::remove(Database* self,
                      const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (self->_env == nullptr) return;
  Utf8Buffer keyBytes;
  if (!keyBytes.take(info.GetIsolate(), info[0])) return;
  MDB_val key = keyBytes.value();
  self->writeOne("mdb_del", [&](MDB_txn* txn, MDB_dbi dbi) {
    return mdb_del(txn, dbi, &key, nullptr);
  });
}

void Database::getAll(Database* self,
                      const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (self->_env == nullptr) return;
  v8::Isolate* isolate = info.GetIsolate();
  // With a prefix, the cursor starts at it and stops at the first key
  // without it: a listing costs what it returns, not the whole store.
  bool ranged = info.Length() > 0 && !info[0]->IsUndefined();
  Utf8Buffer prefix;
  if (ranged && !prefix.take(isolate, info[0])) return;
  MDB_val start = prefix.value();

  Transaction txn;
  if (self->checkResult("mdb_txn_begin", txn.begin(self->_env, MDB_RDONLY))) {
    return;
  }
  MDB_cursor* cursor = nullptr;
  if (self->checkResult("mdb_cursor_open",
                        mdb_cursor_open(txn.get(), self->_dbi, &cursor))) {
    return;
  }
  // The keys are gathered first and the array made at the end, so building
  // the result never runs script (setters on Array.prototype) mid-walk.
  std::vector<v8::Local<v8::Value>> keys;
  MDB_stat stat;
  if (!ranged && mdb_stat(txn.get(), self->_dbi, &stat) == 0) {
    keys.reserve(stat.ms_entries);
  }
  MDB_val key = start;
  MDB_val data;
  int result;
  MDB_cursor_op op = ranged && start.mv_size != 0 ? MDB_SET_RANGE : MDB_NEXT;
  while ((result = mdb_cursor_get(cursor, &key, &data, op)) == 0) {
    op = MDB_NEXT;
    if (ranged && (key.mv_size < start.mv_size ||
                   memcmp(key.mv_data, start.mv_data, start.mv_size) != 0)) {
      result = MDB_NOTFOUND;
      break;
    }
    v8::Local<v8::String> name;
    if (!newUtf8String(isolate, static_cast<const char*>(key.mv_data),
                       key.mv_size)
             .ToLocal(&name)) {
      name = v8::String::Empty(isolate);
    }
    keys.push_back(name);
  }
  mdb_cursor_close(cursor);
  if (result != MDB_NOTFOUND) {
    self->checkResult("mdb_cursor_get", result);
    return;
  }
  info.GetReturnValue().Set(v8::Array::New(isolate, keys.data(), keys.size()));
}

// compareAndSet(key, expected, value): in one write transaction, stores
// value (or removes the key when value is undefined) only if the stored
// value is expected (undefined: not stored). True when it wrote.
void Database::compareAndSet(Database* self,
                             const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (self->_env == nullptr) return;
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::String> keyString;
  v8::Local<v8::String> expectedString;
  v8::Local<v8::String> valueString;
  bool expectAbsent = info[1]->IsUndefined();
  bool removing = info[2]->IsUndefined();
  if (!toString(isolate, info[0], &keyString)) return;
  if (!expectAbsent && !toString(isolate, info[1], &expectedString)) return;
  if (!removing && !toString(isolate, info[2], &valueString)) return;
  Utf8Buffer keyBytes;
  Utf8Buffer expectedBytes;
  Utf8Buffer valueBytes;
  keyBytes.write(isolate, keyString);
  expectedBytes.write(
      isolate, expectAbsent ? v8::String::Empty(isolate) : expectedString);
  valueBytes.write(isolate,
                   removing ? v8::String::Empty(isolate) : valueString);

  MDB_val key = keyBytes.value();
  MDB_val expected = expectedBytes.value();
  MDB_val data = valueBytes.value();
  bool swapped = false;
  self->writeOne(removing ? "mdb_del" : "mdb_put", [&](MDB_txn* txn,
                                                       MDB_dbi dbi) {
    MDB_val current;
    int found = mdb_get(txn, dbi, &key, &current);
    if (found != 0 && found != MDB_NOTFOUND) return found;
    bool matches = found == MDB_NOTFOUND
                       ? expectAbsent
                       : !expectAbsent && current.mv_size == expected.mv_size &&
                             memcmp(current.mv_data, expected.mv_data,
                                    expected.mv_size) == 0;
    // A mismatch commits an empty transaction: nothing is written.
    if (!matches) return 0;
    swapped = true;
    if (removing)
      return found == MDB_NOTFOUND ? 0 : mdb_del(txn, dbi, &key, nullptr);
    return mdb_put(txn, dbi, &key, &data, 0);
  });
  // After a failure the thrown error is what the script sees.
  info.GetReturnValue().Set(swapped);
}
