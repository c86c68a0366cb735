// Postgres: one PostgreSQL connection for trusted scripts.
//
//   const db = new Postgres('host=db.example port=5432 dbname=app user=app');
//   const rows = await db.query('SELECT id, name FROM t WHERE id = $1', [7]);
//   const value = await db.transaction(async (tx) => { await tx.query(...); });
//   db.close();
//
// Everything runs on the task's event loop through libpq's non-blocking
// API: PQconnectStartParams/PQconnectPoll to connect, pipeline mode with a
// sync after every statement to send, and the socket watched by a uv_poll
// handle. Statements are sent as soon as the connection is ready, so many
// may be on the wire at once; each is its own implicit transaction unless
// it runs inside transaction(). Values are always parameters
// (PQsendQueryParams): nothing a script passes is ever part of the SQL text.
//
// Connecting is lazy: the first statement connects, and so does the first
// one after the connection was lost. A host name is resolved on the loop
// (uv_getaddrinfo) and handed to libpq as hostaddr, so libpq never resolves
// names itself, which it would do blocking the loop. When the connection
// breaks (the server restarted, the backend was terminated) everything that
// waits, sent or not, is rejected and never sent again: a statement that
// may or may not have run is the script's to retry.
//
// Transactions: transaction(body) waits until the connection runs no other
// transaction, sends BEGIN and, once that succeeded, calls body(tx). Only
// tx.query belongs to the transaction; plain query() calls made meanwhile
// wait behind it. When body's promise fulfils the transaction is committed
// and transaction() fulfils with body's value; when it rejects (or body
// throws) it is rolled back and transaction() rejects with the same reason.
// A COMMIT that the server answered with a rollback (a statement of the
// transaction had failed) rejects with code 25P02.
//
// Results (text format, converted by column type):
//   bool -> boolean; int2, int4, oid, float4, float8 -> number;
//   int8, numeric -> string (exact; BigInt(s) or Number(s) at the caller's
//   choice); bytea -> Uint8Array; json, jsonb -> parsed value;
//   timestamptz -> Date (UTC instant, milliseconds: microseconds dropped);
//   timestamp -> Date read as UTC; NULL -> null; every other type -> its
//   text. A row is a plain object keyed by column name (a later column of
//   the same name wins); a result is an array of rows with rowCount, the
//   count of the command tag, when the server gives one.
// Parameters: null/undefined -> NULL; boolean, number, bigint -> their
//   text; string -> text (no U+0000, which PostgreSQL text cannot hold);
//   Uint8Array, ArrayBuffer and other views -> bytea; Date -> ISO
//   timestamp with time zone; any other object -> its JSON text.
// Errors are Error objects with the server's message and, as `code`, its
// SQLSTATE (plus detail and hint when given). Failures without a server
// answer get the standard connection codes: 08001 could not connect,
// 08006 connection lost, 08003 the connection was closed; 25000 for a
// transaction's statement after the transaction ended.
//
// Lifetime: while anything is pending the object holds itself (a native
// hold) and its poll handle keeps the loop alive; an idle connection keeps
// neither. Collection or the end of the task finishes the connection; the
// native object is deleted once its handles' close callbacks have run, so
// no libuv callback meets a freed connection.
#include "sql/Postgres.h"
#include "base/CivilTime.h"
#include "base/Errors.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/Strings.h"
#include "runtime/ScriptExceptionScope.h"
#include "sql/LibPq.h"

const char Postgres::kTagValue = 0;

namespace {

constexpr Oid kBool = 16;
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kOid = 26;
constexpr Oid kJson = 114;
constexpr Oid kFloat4 = 700;
constexpr Oid kFloat8 = 701;
constexpr Oid kTimestamp = 1114;
constexpr Oid kTimestampTz = 1184;
constexpr Oid kJsonb = 3802;

// The protocol's limit on parameters of one statement.
constexpr uint32_t kMaxParameters = 65535;

// Session settings the result conversion relies on.
constexpr const char* kSessionOptions =
    "-c DateStyle=ISO,YMD -c bytea_output=hex -c IntervalStyle=postgres";

struct ResolveRequest {
  uv_getaddrinfo_t _request;
  class Postgres* _connection;
};

void ignoreNotice(void*, const char*) {}

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

v8::Local<v8::String> utf8(v8::Isolate* isolate, const char* data,
                           size_t length) {
  v8::Local<v8::String> string;
  if (!newUtf8String(isolate, data, length).ToLocal(&string)) {
    return v8::String::Empty(isolate);
  }
  return string;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads digits at *p into *value; false when there are none.
bool readNumber(const char** p, int64_t* value) {
  const char* s = *p;
  int64_t n = 0;
  int count = 0;
  while (*s >= '0' && *s <= '9' && count < 12) {
    n = n * 10 + (*s - '0');
    ++s;
    ++count;
  }
  if (count == 0) return false;
  *value = n;
  *p = s;
  return true;
}

// A timestamp in the ISO style ("2024-05-06 07:08:09.123456+02:30", with
// " BC" for years before 1), as milliseconds since the epoch. Without an
// offset the time is read as UTC. NaN when the text has another form.
double parseTimestamp(const char* text) {
  if (strcmp(text, "infinity") == 0) return 8.64e15;
  if (strcmp(text, "-infinity") == 0) return -8.64e15;
  const char* p = text;
  int64_t year, month, day, hour, minute, second;
  if (!readNumber(&p, &year) || *p++ != '-' || !readNumber(&p, &month) ||
      *p++ != '-' || !readNumber(&p, &day) || *p++ != ' ' ||
      !readNumber(&p, &hour) || *p++ != ':' || !readNumber(&p, &minute) ||
      *p++ != ':' || !readNumber(&p, &second)) {
    return NAN;
  }
  double fraction = 0;
  if (*p == '.') {
    ++p;
    double scale = 0.1;
    while (*p >= '0' && *p <= '9') {
      fraction += (*p - '0') * scale;
      scale /= 10;
      ++p;
    }
  }
  int64_t offset = 0;
  if (*p == '+' || *p == '-') {
    int sign = *p == '-' ? -1 : 1;
    ++p;
    int64_t oh = 0, om = 0, os = 0;
    if (!readNumber(&p, &oh)) return NAN;
    if (*p == ':') {
      ++p;
      if (!readNumber(&p, &om)) return NAN;
      if (*p == ':') {
        ++p;
        if (!readNumber(&p, &os)) return NAN;
      }
    }
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  if (strcmp(p, " BC") == 0) {
    year = 1 - year;
  } else if (*p != '\0') {
    return NAN;
  }
  int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 +
                    minute * 60 + second - offset;
  // Whole milliseconds, like every Date.
  return static_cast<double>(seconds) * 1000 + std::floor(fraction * 1000);
}

// "YYYY-MM-DD HH:MM:SS.mmm+00" (with " BC" before year 1) for a Date.
std::string formatTimestamp(double ms) {
  CivilTime civil = civilFromMilliseconds(static_cast<int64_t>(std::floor(ms)));
  bool bc = civil.year <= 0;
  if (bc) civil.year = 1 - civil.year;
  char text[80];
  snprintf(text, sizeof(text), "%04lld-%02d-%02d %02d:%02d:%02d.%03d+00%s",
           static_cast<long long>(civil.year), civil.month, civil.day,
           civil.hour, civil.minute, civil.second, civil.millisecond,
           bc ? " BC" : "");
  return text;
}

bool isTerminal(ExecStatusType status) {
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

bool succeeded(const PgStatement* statement) {
  return statement->_failure.empty() && statement->_result != nullptr &&
         isTerminal(libpq->PQresultStatus(statement->_result));
}

uv_handle_t* handleOf(void* handle) {
  return static_cast<uv_handle_t*>(handle);
}

}  // namespace

void Postgres::install(v8::Isolate* isolate,
                       v8::Local<v8::ObjectTemplate> global) {
  installFunction(isolate, global, "Postgres", construct);
}

Postgres::Postgres(Task* task) : ScriptWrapped<Postgres>(task) {
  static const ScriptMethod kMethods[] = {
      {"query", method<query>},
      {"transaction", method<transaction>},
      {"close", method<close>},
  };
  wrap(kMethods);
  uv_timer_init(task->loop(), &_timer);
  uv_timer_init(task->loop(), &_soon);
  _timer.data = this;
  _soon.data = this;
  _openHandles = 2;
}

Postgres::~Postgres() {
  for (PgStatement* list : _finished) {
    libpq->PQclear(list->_result);
    delete list;
  }
}

// ---- lifetime ---------------------------------------------------------------

void Postgres::onCollected() {
  // Nothing was pending (pending work holds the object), so nothing waits.
  finishConnection();
  _state = State::kClosed;
  if (!uv_is_closing(handleOf(&_timer))) {
    uv_close(handleOf(&_timer), onHandleClosed);
    uv_close(handleOf(&_soon), onHandleClosed);
  }
  destroyIfUnused();
}

void Postgres::onTaskEnd() {
  // The engine is going away: what waits can no longer be answered.
  auto drain = [](std::deque<PgStatement*>* line) {
    for (PgStatement* statement : *line) {
      libpq->PQclear(statement->_result);
      delete statement;
    }
    line->clear();
  };
  drain(&_waiting);
  drain(&_running);
  drain(&_sent);
  for (PgStatement* statement : _finished) {
    libpq->PQclear(statement->_result);
    delete statement;
  }
  _finished.clear();
  for (PgTransaction* transaction : _transactions) delete transaction;
  _transactions.clear();
  _active = nullptr;
  // A busy object holds itself; at the end of the task that hold goes too.
  if (_busy) {
    _busy = false;
    --_refCount;
  }
  onCollected();
}

void Postgres::destroyIfUnused() {
  if (_openHandles == 0 && _pendingRequests == 0 && _object.IsEmpty() &&
      _refCount == 0) {
    delete this;
  }
}

void Postgres::onHandleClosed(uv_handle_t* handle) {
  Postgres* self = static_cast<Postgres*>(handle->data);
  if (handle->type == UV_POLL) delete reinterpret_cast<uv_poll_t*>(handle);
  --self->_openHandles;
  self->destroyIfUnused();
}

void Postgres::updateActivity() {
  if (_state == State::kClosed && _object.IsEmpty()) return;
  bool busy = !_waiting.empty() || !_running.empty() || !_sent.empty() ||
              !_finished.empty() || !_transactions.empty() ||
              _state == State::kResolving || _state == State::kConnecting;
  if (_poll != nullptr) {
    if (busy) {
      uv_ref(handleOf(_poll));
    } else {
      uv_unref(handleOf(_poll));
    }
  }
  if (busy == _busy) return;
  _busy = busy;
  if (busy) {
    hold();
  } else {
    drop();
  }
}

void Postgres::scheduleSettle() {
  if (_state == State::kClosed && uv_is_closing(handleOf(&_soon))) return;
  uv_timer_start(&_soon, onSoon, 0, 0);
}

void Postgres::onSoon(uv_timer_t* handle) {
  Postgres* self = static_cast<Postgres*>(handle->data);
  self->hold();
  self->settleFinished();
  self->updateActivity();
  self->drop();
}

// ---- construction and configuration -------------------------------------

void Postgres::construct(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string conninfo;
  if (!toUtf8(isolate, info[0], &conninfo)) return;
  std::string error;
  if (loadLibPq(&error) == nullptr) {
    throwError(isolate,
               "Postgres: the client library could not be loaded: " + error);
    return;
  }
  Postgres* connection = new Postgres(Task::get(isolate));
  v8::Local<v8::Object> object = connection->_object.Get(isolate);
  if (connection->configure(isolate, conninfo)) {
    info.GetReturnValue().Set(object);
  }
  connection->release();
}

bool Postgres::configure(v8::Isolate* isolate, const std::string& conninfo) {
  auto fail = [&](const std::string& text) {
    throwError(isolate, "Postgres: " + text, ErrorKind::kTypeError);
    return false;
  };
  if (conninfo.find('\0') != std::string::npos) {
    return fail("the connection string holds U+0000");
  }
  char* error = nullptr;
  PQconninfoOption* options = libpq->PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    std::string text = error != nullptr ? trimmed(error) : "out of memory";
    libpq->PQfreemem(error);
    return fail(text);
  }
  std::string host;
  std::string userOptions;
  bool haveHostaddr = false;
  bool haveEncoding = false;
  for (PQconninfoOption* option = options; option->keyword != nullptr;
       ++option) {
    if (option->val == nullptr) continue;
    std::string keyword = option->keyword;
    if (keyword == "host") host = option->val;
    if (keyword == "hostaddr" && option->val[0] != '\0') haveHostaddr = true;
    if (keyword == "client_encoding") haveEncoding = true;
    if (keyword == "options") {
      userOptions = option->val;
      continue;
    }
    if (keyword == "connect_timeout") {
      long seconds = strtol(option->val, nullptr, 10);
      if (seconds > 0) _connectTimeout = static_cast<uint64_t>(seconds) * 1000;
    }
    if ((keyword == "host" || keyword == "hostaddr" || keyword == "port") &&
        strchr(option->val, ',') != nullptr) {
      libpq->PQconninfoFree(options);
      return fail("a connection string with several hosts is not supported");
    }
    _keywords.push_back(keyword);
    _values.push_back(option->val);
  }
  libpq->PQconninfoFree(options);
  // libpq would take the host from the environment and resolve it itself.
  if (host.empty() && !haveHostaddr) {
    const char* fromEnvironment = getenv("PGHOST");
    if (fromEnvironment != nullptr && getenv("PGHOSTADDR") == nullptr) {
      host = fromEnvironment;
      if (host.find(',') != std::string::npos) {
        return fail("a PGHOST with several hosts is not supported");
      }
      _keywords.push_back("host");
      _values.push_back(host);
    }
  }
  if (!haveHostaddr && !host.empty() && host[0] != '/' && host[0] != '@') {
    _host = host;
  }
  if (!haveEncoding) {
    _keywords.push_back("client_encoding");
    _values.push_back("UTF8");
  }
  // The conversion relies on these; the script's own options come after
  // ours, but they cannot change what the results are read as.
  _keywords.push_back("options");
  _values.push_back(userOptions.empty() ? kSessionOptions
                                        : userOptions + " " + kSessionOptions);
  return true;
}

// ---- statements from scripts -----------------------------------------------

bool Postgres::makeStatement(const v8::FunctionCallbackInfo<v8::Value>& info,
                             PgStatement* statement) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  auto fail = [&](const char* text) {
    throwError(isolate, text, ErrorKind::kTypeError);
    return false;
  };
  if (!info[0]->IsString())
    return fail("query(): the SQL text must be a string");
  if (!toUtf8(isolate, info[0], &statement->_sql)) return false;
  if (statement->_sql.find('\0') != std::string::npos) {
    return fail("query(): the SQL text holds U+0000");
  }
  if (info[1]->IsNullOrUndefined()) return true;
  if (!info[1]->IsArray())
    return fail("query(): the parameters must be an array");
  v8::Local<v8::Array> parameters = info[1].As<v8::Array>();
  uint32_t count = parameters->Length();
  if (count > kMaxParameters)
    return fail("query(): more than 65535 parameters");
  statement->_values.resize(count);
  statement->_lengths.assign(count, 0);
  statement->_formats.assign(count, 0);
  statement->_types.assign(count, 0);
  statement->_null.assign(count, false);
  for (uint32_t i = 0; i < count; ++i) {
    v8::Local<v8::Value> value;
    if (!parameters->Get(context, i).ToLocal(&value)) return false;
    std::string& out = statement->_values[i];
    if (value->IsNullOrUndefined()) {
      statement->_null[i] = true;
    } else if (value->IsBoolean()) {
      out = value->IsTrue() ? "true" : "false";
    } else if (value->IsArrayBufferView() || value->IsArrayBuffer()) {
      const char* data;
      size_t length;
      std::shared_ptr<v8::BackingStore> store;
      if (value->IsArrayBuffer()) {
        store = value.As<v8::ArrayBuffer>()->GetBackingStore();
        data = static_cast<const char*>(store->Data());
        length = store->ByteLength();
      } else {
        v8::Local<v8::ArrayBufferView> view = value.As<v8::ArrayBufferView>();
        store = view->Buffer()->GetBackingStore();
        data = static_cast<const char*>(store->Data()) + view->ByteOffset();
        length = view->ByteLength();
      }
      if (length > INT32_MAX)
        return fail("query(): a byte parameter is too long");
      out.assign(data != nullptr ? data : "", length);
      statement->_formats[i] = 1;
      statement->_types[i] = kBytea;
      statement->_lengths[i] = static_cast<int>(length);
    } else if (value->IsDate()) {
      double ms = value.As<v8::Date>()->ValueOf();
      if (!std::isfinite(ms)) return fail("query(): an invalid Date parameter");
      out = formatTimestamp(ms);
    } else if (value->IsString() || value->IsNumber() || value->IsBigInt()) {
      if (!toUtf8(isolate, value, &out)) return false;
      if (out.find('\0') != std::string::npos) {
        return fail(
            "query(): a text parameter cannot hold U+0000 (pass bytes for "
            "bytea)");
      }
    } else if (value->IsSymbol()) {
      return fail("query(): a symbol cannot be a parameter");
    } else {
      v8::Local<v8::String> json;
      if (!v8::JSON::Stringify(context, value).ToLocal(&json)) return false;
      if (!toUtf8(isolate, json, &out)) return false;
      if (out.find('\0') != std::string::npos) {
        return fail("query(): a JSON parameter cannot hold U+0000");
      }
    }
  }
  return true;
}

void Postgres::enqueue(const v8::FunctionCallbackInfo<v8::Value>& info,
                       int32_t transaction) {
  v8::Isolate* isolate = info.GetIsolate();
  PgStatement* statement = new PgStatement;
  if (!makeStatement(info, statement)) {
    delete statement;
    return;
  }
  statement->_promise = _task->newPromise();
  statement->_transaction = transaction;
  info.GetReturnValue().Set(_task->getPromise(statement->_promise));
  if (_state == State::kClosed) {
    statement->_failure = "the connection is closed";
    statement->_failureCode = "08003";
    _finished.push_back(statement);
    scheduleSettle();
  } else if (transaction == 0) {
    _waiting.push_back(statement);
  } else if (_active == nullptr || _active->_id != transaction ||
             _active->_bodyDone) {
    statement->_failure = "the transaction has ended";
    statement->_failureCode = "25000";
    _finished.push_back(statement);
    scheduleSettle();
  } else {
    _running.push_back(statement);
  }
  (void)isolate;
  pump();
  updateActivity();
}

void Postgres::query(Postgres* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  self->enqueue(info, 0);
}

Postgres* Postgres::fromTransactionData(
    const v8::FunctionCallbackInfo<v8::Value>& info, int32_t* id) {
  v8::Isolate* isolate = info.GetIsolate();
  if (!info.Data()->IsArray()) return nullptr;
  v8::Local<v8::Array> data = info.Data().As<v8::Array>();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Value> object;
  v8::Local<v8::Value> number;
  if (!data->Get(context, 0).ToLocal(&object) ||
      !data->Get(context, 1).ToLocal(&number)) {
    return nullptr;
  }
  *id = number->Int32Value(context).FromMaybe(-1);
  return static_cast<Postgres*>(unwrapObject(object, kTag));
}

void Postgres::transactionQuery(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::HandleScope handleScope(info.GetIsolate());
  int32_t id = -1;
  Postgres* self = fromTransactionData(info, &id);
  if (self != nullptr) self->enqueue(info, id);
}

void Postgres::transaction(Postgres* self,
                           const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (!info[0]->IsFunction()) {
    throwError(isolate, "transaction(): the body must be a function",
               ErrorKind::kTypeError);
    return;
  }
  Task* task = self->_task;
  PgTransaction* transaction = new PgTransaction;
  transaction->_id = self->_nextTransaction++;
  if (self->_nextTransaction <= 0) self->_nextTransaction = 1;
  transaction->_promise = task->newPromise();
  transaction->_body.Reset(isolate, info[0].As<v8::Function>());
  info.GetReturnValue().Set(task->getPromise(transaction->_promise));
  PgStatement* begin = new PgStatement;
  begin->_kind = PgStatement::kBegin;
  begin->_sql = "BEGIN";
  begin->_transaction = transaction->_id;
  if (self->_state == State::kClosed) {
    begin->_failure = "the connection is closed";
    begin->_failureCode = "08003";
    begin->_promise = transaction->_promise;
    delete transaction;
    self->_finished.push_back(begin);
    self->scheduleSettle();
  } else {
    self->_transactions.push_back(transaction);
    self->_waiting.push_back(begin);
  }
  self->pump();
  self->updateActivity();
}

void Postgres::close(Postgres* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (self->_state == State::kClosed) return;
  self->breakConnection("the connection is closed", "08003");
  self->_state = State::kClosed;
  self->updateActivity();
}

// ---- connecting -------------------------------------------------------------

void Postgres::startConnect() {
  if (_host.empty()) {
    startLibpq(nullptr);
    return;
  }
  ResolveRequest* request = new ResolveRequest;
  request->_request.data = request;
  request->_connection = this;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  int error = uv_getaddrinfo(_task->loop(), &request->_request, onResolved,
                             _host.c_str(), nullptr, &hints);
  if (error != 0) {
    delete request;
    breakConnection(
        "could not resolve host name \"" + _host + "\": " + uv_strerror(error),
        "08001");
    return;
  }
  ++_pendingRequests;
  _state = State::kResolving;
  hold();
}

void Postgres::onResolved(uv_getaddrinfo_t* request, int status,
                          struct addrinfo* result) {
  ResolveRequest* record = static_cast<ResolveRequest*>(request->data);
  Postgres* self = record->_connection;
  delete record;
  --self->_pendingRequests;
  if (self->_state == State::kResolving) {
    char address[INET6_ADDRSTRLEN] = "";
    if (status == 0 && result != nullptr) {
      const void* where =
          result->ai_family == AF_INET6
              ? static_cast<const void*>(
                    &reinterpret_cast<sockaddr_in6*>(result->ai_addr)
                         ->sin6_addr)
              : static_cast<const void*>(
                    &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr);
      inet_ntop(result->ai_family, where, address, sizeof(address));
    }
    if (address[0] == '\0') {
      self->breakConnection(
          "could not resolve host name \"" + self->_host +
              "\": " + uv_strerror(status == 0 ? UV_EAI_NONAME : status),
          "08001");
    } else {
      self->startLibpq(address);
    }
    self->settleFinished();
  }
  uv_freeaddrinfo(result);
  self->updateActivity();
  self->drop();
}

void Postgres::startLibpq(const char* hostaddr) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (size_t i = 0; i < _keywords.size(); ++i) {
    keywords.push_back(_keywords[i].c_str());
    values.push_back(_values[i].c_str());
  }
  if (hostaddr != nullptr) {
    keywords.push_back("hostaddr");
    values.push_back(hostaddr);
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  _connection = libpq->PQconnectStartParams(keywords.data(), values.data(), 0);
  if (_connection == nullptr) {
    breakConnection("out of memory", "08001");
    return;
  }
  if (libpq->PQstatus(_connection) == CONNECTION_BAD) {
    breakConnection(trimmed(libpq->PQerrorMessage(_connection)), "08001");
    return;
  }
  libpq->PQsetNoticeProcessor(_connection, ignoreNotice, nullptr);
  _state = State::kConnecting;
  uv_timer_start(&_timer, onConnectTimeout, _connectTimeout, 0);
  // libpq's rule: act as if PQconnectPoll had asked for writing first.
  watch(UV_WRITABLE, true);
}

void Postgres::onConnectTimeout(uv_timer_t* handle) {
  Postgres* self = static_cast<Postgres*>(handle->data);
  if (self->_state != State::kConnecting) return;
  self->hold();
  self->breakConnection("timeout expired while connecting", "08001");
  self->settleFinished();
  self->updateActivity();
  self->drop();
}

void Postgres::continueConnect() {
  switch (libpq->PQconnectPoll(_connection)) {
    case PGRES_POLLING_READING:
      watch(UV_READABLE, true);
      return;
    case PGRES_POLLING_WRITING:
      watch(UV_WRITABLE, true);
      return;
    case PGRES_POLLING_OK:
      break;
    default:
      breakConnection(trimmed(libpq->PQerrorMessage(_connection)), "08001");
      return;
  }
  uv_timer_stop(&_timer);
  if (libpq->PQsetnonblocking(_connection, 1) != 0 ||
      libpq->PQenterPipelineMode(_connection) != 1) {
    breakConnection(trimmed(libpq->PQerrorMessage(_connection)), "08001");
    return;
  }
  _state = State::kReady;
  watch(UV_READABLE, true);
  pump();
}

void Postgres::watch(int events, bool fresh) {
  int socket = libpq->PQsocket(_connection);
  if (socket < 0) {
    breakConnection(trimmed(libpq->PQerrorMessage(_connection)), "08006");
    return;
  }
  if (fresh || socket != _pollSocket) closePoll();
  if (_poll == nullptr) {
    _poll = new uv_poll_t;
    if (uv_poll_init(_task->loop(), _poll, socket) != 0) {
      delete _poll;
      _poll = nullptr;
      breakConnection("cannot watch the connection's socket", "08006");
      return;
    }
    _poll->data = this;
    ++_openHandles;
    _pollSocket = socket;
    _pollEvents = 0;
  }
  if (events != _pollEvents) {
    uv_poll_start(_poll, events, onPoll);
    _pollEvents = events;
  }
}

void Postgres::closePoll() {
  if (_poll == nullptr) return;
  // Closing stops the watch at once, before libpq may close the socket.
  uv_close(handleOf(_poll), onHandleClosed);
  _poll = nullptr;
  _pollSocket = -1;
  _pollEvents = 0;
}

void Postgres::finishConnection() {
  closePoll();
  uv_timer_stop(&_timer);
  if (_connection != nullptr) {
    libpq->PQfinish(_connection);
    _connection = nullptr;
  }
  if (_state != State::kClosed) _state = State::kIdle;
}

// ---- sending and receiving --------------------------------------------------

void Postgres::pump() {
  if (_state == State::kIdle) {
    if (!_waiting.empty() || !_running.empty()) startConnect();
    return;
  }
  if (_state != State::kReady) return;
  bool sentAny = false;
  while (_state == State::kReady && !_running.empty()) {
    PgStatement* statement = _running.front();
    _running.pop_front();
    sentAny |= send(statement);
  }
  while (_state == State::kReady && _active == nullptr && !_waiting.empty()) {
    PgStatement* statement = _waiting.front();
    _waiting.pop_front();
    if (statement->_kind == PgStatement::kBegin) {
      _active = findTransaction(statement->_transaction);
    }
    sentAny |= send(statement);
  }
  if (sentAny && _state == State::kReady) flush();
}

// Sends one statement and its sync; false (with the statement finished as
// failed, or the connection broken) when libpq refused it.
bool Postgres::send(PgStatement* statement) {
  size_t count = statement->_values.size();
  std::vector<const char*> values(count);
  for (size_t i = 0; i < count; ++i) {
    values[i] = statement->_null[i] ? nullptr : statement->_values[i].c_str();
  }
  int ok = libpq->PQsendQueryParams(
      _connection, statement->_sql.c_str(), static_cast<int>(count),
      count ? statement->_types.data() : nullptr,
      count ? values.data() : nullptr,
      count ? statement->_lengths.data() : nullptr,
      count ? statement->_formats.data() : nullptr, 0);
  if (ok == 1) ok = libpq->PQpipelineSync(_connection);
  if (ok == 1) {
    _sent.push_back(statement);
    return true;
  }
  std::string message = trimmed(libpq->PQerrorMessage(_connection));
  if (libpq->PQstatus(_connection) == CONNECTION_BAD) {
    _sent.push_back(statement);
    breakConnection(message, "08006");
    return false;
  }
  statement->_failure = message;
  statement->_failureCode = "08006";
  _finished.push_back(statement);
  scheduleSettle();
  return false;
}

void Postgres::flush() {
  int result = libpq->PQflush(_connection);
  if (result < 0) {
    breakConnection(trimmed(libpq->PQerrorMessage(_connection)), "08006");
    return;
  }
  watch(result == 1 ? UV_READABLE | UV_WRITABLE : UV_READABLE, false);
}

void Postgres::onPoll(uv_poll_t* handle, int status, int events) {
  Postgres* self = static_cast<Postgres*>(handle->data);
  if (handle != self->_poll) return;  // a handle being replaced
  self->hold();
  if (self->_state == State::kConnecting) {
    self->continueConnect();
  } else if (self->_state == State::kReady) {
    if (status < 0) {
      self->breakConnection(std::string("poll: ") + uv_strerror(status),
                            "08006");
    } else {
      if (libpq->PQconsumeInput(self->_connection) == 0) {
        self->readResults();
        if (self->_state == State::kReady) {
          self->breakConnection(
              trimmed(libpq->PQerrorMessage(self->_connection)), "08006");
        }
      } else {
        self->readResults();
        if (self->_state == State::kReady &&
            (self->_pollEvents & UV_WRITABLE)) {
          self->flush();
        }
      }
    }
  }
  self->settleFinished();
  self->updateActivity();
  self->drop();
}

void Postgres::readResults() {
  int empty = 0;
  while (!_sent.empty() && libpq->PQisBusy(_connection) == 0) {
    PGresult* result = libpq->PQgetResult(_connection);
    if (result == nullptr) {
      // One empty answer ends each statement's results; two in a row mean
      // nothing more has arrived.
      if (++empty > 1) break;
      continue;
    }
    empty = 0;
    ExecStatusType status = libpq->PQresultStatus(result);
    if (status == PGRES_PIPELINE_SYNC) {
      libpq->PQclear(result);
      PgStatement* statement = _sent.front();
      _sent.pop_front();
      _finished.push_back(statement);
      continue;
    }
    PgStatement* statement = _sent.front();
    if (statement->_result == nullptr) {
      statement->_result = result;
    } else if (status == PGRES_FATAL_ERROR &&
               isTerminal(libpq->PQresultStatus(statement->_result))) {
      libpq->PQclear(statement->_result);
      statement->_result = result;
    } else {
      libpq->PQclear(result);
    }
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT ||
        status == PGRES_COPY_BOTH) {
      breakConnection("COPY is not supported", "0A000");
      return;
    }
  }
  if (_connection != nullptr &&
      libpq->PQstatus(_connection) == CONNECTION_BAD) {
    breakConnection(trimmed(libpq->PQerrorMessage(_connection)), "08006");
  }
}

void Postgres::breakConnection(const std::string& message, const char* code) {
  auto fail = [&](PgStatement* statement) {
    // A statement the server answered with its own error (57P01 when the
    // backend was terminated) keeps that answer.
    bool answered =
        statement->_result != nullptr &&
        libpq->PQresultStatus(statement->_result) == PGRES_FATAL_ERROR;
    if (!answered) {
      libpq->PQclear(statement->_result);
      statement->_result = nullptr;
      statement->_failure =
          message.empty() ? "the connection was lost" : message;
      statement->_failureCode = code;
    }
    _finished.push_back(statement);
  };
  for (PgStatement* statement : _sent) fail(statement);
  for (PgStatement* statement : _running) fail(statement);
  for (PgStatement* statement : _waiting) fail(statement);
  _sent.clear();
  _running.clear();
  _waiting.clear();
  // Transactions end here and now: a later tx.query of theirs must not
  // start a new connection outside its transaction.
  for (PgTransaction* transaction : _transactions) {
    PgStatement* lost = new PgStatement;
    lost->_promise = transaction->_promise;
    lost->_failure = message.empty() ? "the connection was lost" : message;
    lost->_failureCode = code;
    _finished.push_back(lost);
    delete transaction;
  }
  _transactions.clear();
  _active = nullptr;
  // A resolution in flight keeps its own hold; its callback finds the
  // state changed.
  finishConnection();
  scheduleSettle();
}

// ---- settling ---------------------------------------------------------------

PgTransaction* Postgres::findTransaction(int32_t id) {
  for (PgTransaction* transaction : _transactions) {
    if (transaction->_id == id) return transaction;
  }
  return nullptr;
}

void Postgres::removeTransaction(PgTransaction* transaction) {
  for (auto it = _transactions.begin(); it != _transactions.end(); ++it) {
    if (*it == transaction) {
      _transactions.erase(it);
      break;
    }
  }
  if (_active == transaction) _active = nullptr;
  delete transaction;
}

void Postgres::settleFinished() {
  if (_settling) return;
  _settling = true;
  v8::Isolate* isolate = _task->isolate();
  v8::HandleScope handleScope(isolate);
  v8::Context::Scope contextScope(_task->context());
  while (!_finished.empty()) {
    std::vector<PgStatement*> finished;
    finished.swap(_finished);
    for (PgStatement* statement : finished) {
      finishStatement(statement);
      libpq->PQclear(statement->_result);
      delete statement;
    }
  }
  _settling = false;
  pump();
}

void Postgres::finishStatement(PgStatement* statement) {
  v8::Isolate* isolate = _task->isolate();
  v8::HandleScope handleScope(isolate);
  bool ok = succeeded(statement);
  auto error = [&]() {
    if (!statement->_failure.empty()) {
      return makeError(statement->_failure, statement->_failureCode.c_str(),
                       nullptr);
    }
    return makeError("", nullptr, statement->_result);
  };
  if (statement->_kind == PgStatement::kQuery) {
    if (statement->_promise == -1) return;
    if (ok) {
      _task->resolvePromise(statement->_promise, makeRows(statement->_result));
    } else {
      _task->rejectPromise(statement->_promise, error());
    }
    return;
  }
  PgTransaction* transaction = findTransaction(statement->_transaction);
  if (transaction == nullptr) {
    // Ended already (the connection broke); a BEGIN made for a closed
    // connection carries the transaction's promise itself.
    if (statement->_promise != -1)
      _task->rejectPromise(statement->_promise, error());
    return;
  }
  promiseid_t promise = transaction->_promise;
  if (statement->_kind == PgStatement::kBegin) {
    if (ok) {
      startBody(transaction);
    } else {
      removeTransaction(transaction);
      _task->rejectPromise(promise, error());
    }
    return;
  }
  v8::Local<v8::Value> outcome = transaction->_outcome.Get(isolate);
  if (statement->_kind == PgStatement::kCommit) {
    bool rolledBack =
        ok && strcmp(libpq->PQcmdStatus(statement->_result), "ROLLBACK") == 0;
    removeTransaction(transaction);
    if (ok && !rolledBack) {
      _task->resolvePromise(promise, outcome);
    } else if (rolledBack) {
      _task->rejectPromise(
          promise, makeError("the transaction was rolled back after an error",
                             "25P02", nullptr));
    } else {
      _task->rejectPromise(promise, error());
    }
    return;
  }
  removeTransaction(transaction);
  _task->rejectPromise(promise, outcome);
}

void Postgres::startBody(PgTransaction* transaction) {
  v8::Isolate* isolate = _task->isolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = _task->context();
  int32_t id = transaction->_id;
  v8::Local<v8::Array> data = v8::Array::New(isolate, 2);
  data->Set(context, 0, _object.Get(isolate)).FromJust();
  data->Set(context, 1, v8::Integer::New(isolate, id)).FromJust();
  v8::Local<v8::Object> tx = v8::Object::New(isolate);
  v8::Local<v8::Function> query;
  if (v8::Function::New(context, transactionQuery, data).ToLocal(&query)) {
    setField(context, tx, newKey(isolate, "query"), query);
  }
  v8::Local<v8::Value> argument = tx;
  v8::Local<v8::Function> body = transaction->_body.Get(isolate);
  transaction->_body.Reset();
  v8::Local<v8::Value> result;
  v8::TryCatch tryCatch(isolate);
  if (!body->Call(context, v8::Undefined(isolate), 1, &argument)
           .ToLocal(&result)) {
    v8::Local<v8::Value> exception = tryCatch.Exception();
    if (exception.IsEmpty()) exception = v8::Undefined(isolate);
    bodySettled(id, false, exception);
    return;
  }
  if (!result->IsPromise()) {
    bodySettled(id, true, result);
    return;
  }
  v8::Local<v8::Function> fulfilled;
  v8::Local<v8::Function> rejected;
  if (!v8::Function::New(context, bodyFulfilled, data).ToLocal(&fulfilled) ||
      !v8::Function::New(context, bodyRejected, data).ToLocal(&rejected) ||
      result.As<v8::Promise>()->Then(context, fulfilled, rejected).IsEmpty()) {
    bodySettled(id, false, v8::Undefined(isolate));
  }
}

void Postgres::bodyCallback(const v8::FunctionCallbackInfo<v8::Value>& info,
                            bool fulfilled) {
  v8::HandleScope handleScope(info.GetIsolate());
  int32_t id = -1;
  Postgres* self = fromTransactionData(info, &id);
  if (self == nullptr) return;
  self->bodySettled(id, fulfilled, info[0]);
  self->updateActivity();
}

void Postgres::bodyFulfilled(const v8::FunctionCallbackInfo<v8::Value>& info) {
  bodyCallback(info, true);
}

void Postgres::bodyRejected(const v8::FunctionCallbackInfo<v8::Value>& info) {
  bodyCallback(info, false);
}

void Postgres::bodySettled(int32_t id, bool fulfilled,
                           v8::Local<v8::Value> value) {
  PgTransaction* transaction = findTransaction(id);
  if (transaction == nullptr || transaction->_bodyDone) return;
  transaction->_bodyDone = true;
  transaction->_outcome.Reset(_task->isolate(), value);
  PgStatement* end = new PgStatement;
  end->_kind = fulfilled ? PgStatement::kCommit : PgStatement::kRollback;
  end->_sql = fulfilled ? "COMMIT" : "ROLLBACK";
  end->_transaction = id;
  _running.push_back(end);
  pump();
}

// ---- results ----------------------------------------------------------------

v8::Local<v8::Value> Postgres::makeError(const std::string& message,
                                         const char* code,
                                         const PGresult* result) {
  v8::Isolate* isolate = _task->isolate();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> context = _task->context();
  std::string text = message;
  std::string sqlstate = code != nullptr ? code : "";
  const char* detail = nullptr;
  const char* hint = nullptr;
  if (result != nullptr) {
    const char* primary =
        libpq->PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    text = primary != nullptr ? primary
                              : trimmed(libpq->PQresultErrorMessage(result));
    const char* state = libpq->PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (state != nullptr) sqlstate = state;
    detail = libpq->PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL);
    hint = libpq->PQresultErrorField(result, PG_DIAG_MESSAGE_HINT);
  }
  if (text.empty()) text = "the statement failed";
  if (sqlstate.empty()) sqlstate = "XX000";
  v8::Local<v8::Object> error =
      v8::Exception::Error(utf8(isolate, text.data(), text.size()))
          .As<v8::Object>();
  setField(context, error, newKey(isolate, "code"),
           utf8(isolate, sqlstate.data(), sqlstate.size()));
  if (detail != nullptr) {
    setField(context, error, newKey(isolate, "detail"),
             utf8(isolate, detail, strlen(detail)));
  }
  if (hint != nullptr) {
    setField(context, error, newKey(isolate, "hint"),
             utf8(isolate, hint, strlen(hint)));
  }
  return scope.Escape(error);
}

v8::Local<v8::Value> Postgres::makeRows(const PGresult* result) {
  v8::Isolate* isolate = _task->isolate();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> context = _task->context();
  int rows = libpq->PQntuples(result);
  int columns = libpq->PQnfields(result);
  std::vector<v8::Local<v8::Value>> names(columns);
  std::vector<Oid> types(columns);
  for (int c = 0; c < columns; ++c) {
    const char* name = libpq->PQfname(result, c);
    names[c] = utf8(isolate, name, strlen(name));
    types[c] = libpq->PQftype(result, c);
  }
  std::vector<v8::Local<v8::Value>> elements(rows);
  for (int r = 0; r < rows; ++r) {
    v8::Local<v8::Object> row = v8::Object::New(isolate);
    for (int c = 0; c < columns; ++c) {
      v8::Local<v8::Value> value;
      if (libpq->PQgetisnull(result, r, c)) {
        value = v8::Null(isolate);
      } else {
        const char* text = libpq->PQgetvalue(result, r, c);
        size_t length = static_cast<size_t>(libpq->PQgetlength(result, r, c));
        switch (types[c]) {
          case kBool:
            value = v8::Boolean::New(isolate, text[0] == 't');
            break;
          case kInt2:
          case kInt4:
          case kOid:
          case kFloat4:
          case kFloat8:
            value = v8::Number::New(isolate, strtod(text, nullptr));
            break;
          case kBytea: {
            // Hex output ("\x" then two digits a byte), set for the session.
            size_t count = length >= 2 ? (length - 2) / 2 : 0;
            v8::Local<v8::ArrayBuffer> buffer =
                v8::ArrayBuffer::New(isolate, count);
            uint8_t* bytes =
                static_cast<uint8_t*>(buffer->GetBackingStore()->Data());
            for (size_t i = 0; i < count; ++i) {
              int high = hexDigit(text[2 + 2 * i]);
              int low = hexDigit(text[3 + 2 * i]);
              bytes[i] = static_cast<uint8_t>((high < 0 ? 0 : high) * 16 +
                                              (low < 0 ? 0 : low));
            }
            value = v8::Uint8Array::New(buffer, 0, count);
            break;
          }
          case kJson:
          case kJsonb: {
            v8::Local<v8::Value> parsed;
            if (v8::JSON::Parse(context, utf8(isolate, text, length))
                    .ToLocal(&parsed)) {
              value = parsed;
            } else {
              value = utf8(isolate, text, length);
            }
            break;
          }
          case kTimestamp:
          case kTimestampTz: {
            v8::Local<v8::Value> date;
            if (v8::Date::New(context, parseTimestamp(text)).ToLocal(&date)) {
              value = date;
            } else {
              value = utf8(isolate, text, length);
            }
            break;
          }
          default:
            // int8 and numeric stay exact as text, like every other type.
            value = utf8(isolate, text, length);
        }
      }
      setField(context, row, names[c].As<v8::Name>(), value);
    }
    elements[r] = row;
  }
  v8::Local<v8::Array> array =
      v8::Array::New(isolate, elements.data(), elements.size());
  const char* tuples = libpq->PQcmdTuples(const_cast<PGresult*>(result));
  if (tuples != nullptr && tuples[0] != '\0') {
    setField(context, array, newKey(isolate, "rowCount"),
             v8::Number::New(isolate, strtod(tuples, nullptr)));
  }
  return scope.Escape(array);
}
