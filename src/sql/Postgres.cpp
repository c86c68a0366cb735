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
//   bool -> boolean; int2, int4, oid, float4, float8 -> number (float8
//   exact, whatever the server's extra_float_digits: the session's own
//   setting makes it write text that reads back as the same value);
//   int8, numeric -> string (exact; BigInt(s) or Number(s) at the caller's
//   choice); bytea -> Uint8Array; json, jsonb -> parsed value;
//   timestamptz -> Date (UTC instant, milliseconds: microseconds dropped);
//   timestamp -> Date read as UTC; NULL -> null; every other type -> its
//   text. A row is a plain object keyed by column name (a later column of
//   the same name wins); a result is an array of rows with rowCount, the
//   count of the command tag, when the server gives one.
// Parameters: null/undefined -> NULL; boolean, number, bigint -> their
//   text (-0 as "-0", which float8 keeps); string -> text (no U+0000, which
//   PostgreSQL text cannot hold); Uint8Array, ArrayBuffer and other views ->
//   bytea; Date -> ISO timestamp with time zone; any other object -> its JSON
//   text.
// Errors are Error objects with the server's message and, as `code`, its
// SQLSTATE (plus detail and hint when given). Failures without a server
// answer get the standard connection codes: 08001 could not connect,
// 08006 connection lost, 08003 the connection was closed; 25000 for a
// transaction's statement after the transaction ended.
//
// The class is split by job: this file makes the script object and keeps
// its lifetime; PostgresConnection.cpp holds the libpq connection and its
// poll handle; PostgresQueue.cpp the statements and transactions, from the
// script's call to the settled promise; PostgresValues the conversions.
//
// Lifetime: while anything is pending the object holds itself (a native
// hold) and its poll handle keeps the loop alive; an idle connection keeps
// neither. Collection or the end of the task finishes the connection; the
// native object is deleted once its handles' close callbacks have run, so
// no libuv callback meets a freed connection.
#include "sql/Postgres.h"

#include <cstdlib>
#include <cstring>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/CallbackScope.h"
#include "sql/LibPq.h"

const char Postgres::kTagValue = 0;

void Postgres::install(v8::Isolate* isolate,
                       v8::Local<v8::ObjectTemplate> global) {
  installFunction(isolate, global, "Postgres", taskFunction<construct>);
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

void Postgres::failAtOnce(PgStatement* statement, const std::string& message,
                          const char* code) {
  statement->_failure = message;
  statement->_failureCode = code;
  _finished.push_back(statement);
  scheduleSettle();
}

void Postgres::onSoon(uv_timer_t* handle) {
  Postgres* self = static_cast<Postgres*>(handle->data);
  Pin<Postgres> pin(self);
  self->settleFinished();
  self->updateActivity();
}

// ---- construction and configuration -------------------------------------

void Postgres::construct(Task* task,
                         const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  std::string conninfo;
  if (!toUtf8(isolate, info[0], &conninfo)) return;
  std::string error;
  if (loadLibPq(&error) == nullptr) {
    throwError(isolate,
               "Postgres: the client library could not be loaded: " + error);
    return;
  }
  Postgres* connection = new Postgres(task);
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
    std::string text =
        error != nullptr ? trimmedMessage(error) : "out of memory";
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
  _values.push_back(userOptions.empty()
                        ? kPgSessionOptions
                        : userOptions + " " + kPgSessionOptions);
  return true;
}

void Postgres::close(Postgres* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (self->_state == State::kClosed) return;
  self->breakConnection("the connection is closed", "08003");
  self->_state = State::kClosed;
  self->updateActivity();
}
