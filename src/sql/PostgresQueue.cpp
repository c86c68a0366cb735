// The statements and transactions of Postgres, from the script's call to
// the settled promise. A statement waits in _waiting (plain ones and
// transaction starts) or in _running (the running transaction's own), is
// sent by pump when the connection is ready and nothing ahead of it has to
// finish first, waits in _sent for its results, and moves to _finished;
// settleFinished settles those outside libpq's loops (it may run script,
// which may queue more). A transaction's body runs once its BEGIN
// succeeded; its promise's outcome sends COMMIT or ROLLBACK.
#include <cstring>
#include <string>
#include <vector>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/CallbackScope.h"
#include "sql/LibPq.h"
#include "sql/Postgres.h"

namespace {

// The protocol's limit on parameters of one statement.
constexpr uint32_t kMaxParameters = 65535;

// A recorded _failure outweighs a result, and a statement that finished without a result does not
// count as a success.
bool succeeded(const PgStatement* statement) {
  return statement->_failure.empty() && statement->_result != nullptr &&
         isTerminal(libpq->PQresultStatus(statement->_result));
}

}  // namespace

// ---- statements from scripts -----------------------------------------------

bool Postgres::makeStatement(const v8::FunctionCallbackInfo<v8::Value>& info,
                             PgStatement* statement) {
  // Fills the statement from the script's arguments. When it returns false an exception is pending
  // in the script and the caller still owns the statement.
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  auto fail = [&](const char* text) {
    throwError(isolate, text, ErrorKind::kTypeError);
    return false;
  };
  if (!info[0]->IsString())
    return fail("query(): the SQL text must be a string");
  if (!toUtf8(isolate, info[0], &statement->_sql)) return false;
  // send passes the text as a C string, which would end at the first zero character and run a
  // shortened statement.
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
  statement->_parameters.resize(count);
  // The length was read once above. Get can run a getter, which may throw or shorten the array; an
  // element gone by then reads as undefined and is sent as null.
  for (uint32_t i = 0; i < count; ++i) {
    v8::Local<v8::Value> value;
    if (!parameters->Get(context, i).ToLocal(&value) ||
        !toParameter(context, value, &statement->_parameters[i])) {
      return false;
    }
  }
  return true;
}

void Postgres::enqueue(const v8::FunctionCallbackInfo<v8::Value>& info,
                       int32_t transaction) {
  // Malformed arguments throw to the caller at once, while later failures reject the returned
  // promise. A transaction id of 0 marks a plain query.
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
    failAtOnce(statement, "the connection is closed", "08003");
  } else if (transaction == 0) {
    _waiting.push_back(statement);
  } else if (_active == nullptr || _active->_id != transaction ||
             _active->_bodyDone) {
    failAtOnce(statement, "the transaction has ended", "25000");
  } else {
    _running.push_back(statement);
  }
  (void)isolate;
  // On an idle object this is what starts the connection; otherwise it sends at once if nothing
  // ahead has to finish first.
  pump();
  updateActivity();
}

void Postgres::query(Postgres* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  self->enqueue(info, 0);
}

// Unpacks the pair that startBody attaches to tx.query and to the body's callbacks: the wrapped
// object at 0, the transaction id at 1. Callers must check for a null return.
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
    Task*, const v8::FunctionCallbackInfo<v8::Value>& info) {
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
  // The script's promise belongs to the transaction, not to its BEGIN. It is settled when COMMIT
  // or ROLLBACK is answered, or earlier if BEGIN fails or the connection breaks.
  PgTransaction* transaction = new PgTransaction;
  transaction->_id = self->_nextTransaction++;
  // 0 stands for a plain query and -1 for an id that could not be read, so neither may be handed
  // out as a transaction's id.
  if (self->_nextTransaction <= 0) self->_nextTransaction = 1;
  transaction->_promise = task->newPromise();
  transaction->_body.Reset(isolate, info[0].As<v8::Function>());
  info.GetReturnValue().Set(task->getPromise(transaction->_promise));
  PgStatement* begin = new PgStatement;
  begin->_kind = PgStatement::kBegin;
  begin->_sql = "BEGIN";
  begin->_transaction = transaction->_id;
  if (self->_state == State::kClosed) {
    // The transaction is never registered here, so BEGIN takes over its promise; finishStatement
    // finds no transaction and rejects through the statement.
    begin->_promise = transaction->_promise;
    delete transaction;
    self->failAtOnce(begin, "the connection is closed", "08003");
  } else {
    self->_transactions.push_back(transaction);
    // BEGIN queues among the plain statements, so those queued before it go first and those queued
    // after it wait for the transaction's end.
    self->_waiting.push_back(begin);
  }
  self->pump();
  self->updateActivity();
}

// Moves queued statements to the server as far as the state allows. While resolving or connecting
// it does nothing; continueConnect calls it again once the connection is ready.
void Postgres::pump() {
  if (_state == State::kIdle) {
    if (!_waiting.empty() || !_running.empty()) startConnect();
    return;
  }
  if (_state != State::kReady) return;
  bool sentAny = false;
  while (_state == State::kReady && !_running.empty()) {
    PgStatement* statement = _running.front();
    // Taken off the queue before send: if send breaks the connection, breakConnection finishes
    // whatever is still queued, and a statement found in two queues would be finished and deleted
    // twice.
    _running.pop_front();
    sentAny |= send(statement);
  }
  // Stops as soon as a BEGIN makes a transaction active. With q1, BEGIN, q2 waiting, q1 and BEGIN
  // go out together, and q2 stays until removeTransaction clears _active.
  while (_state == State::kReady && _active == nullptr && !_waiting.empty()) {
    PgStatement* statement = _waiting.front();
    _waiting.pop_front();
    if (statement->_kind == PgStatement::kBegin) {
      _active = findTransaction(statement->_transaction);
    }
    sentAny |= send(statement);
  }
  // One flush covers the whole batch. It is skipped if a send broke the connection, since
  // _connection is then null.
  if (sentAny && _state == State::kReady) flush();
}

// Sends one statement and its sync; false (with the statement finished as
// failed, or the connection broken) when libpq refused it.
void Postgres::breakConnection(const std::string& message, const char* code) {
  // Moves each unfinished statement to _finished, ends the transactions and tears the connection
  // down. No promise is settled here, because callers may be in the middle of reading results or
  // sending.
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
    // A result does not depend on its connection, so a kept answer can still be read after
    // PQfinish.
    _finished.push_back(statement);
  };
  // This order, sent before queued, lets the promises be rejected in the order the statements
  // would have run, with a transaction's own queries ahead of the transaction itself.
  for (PgStatement* statement : _sent) fail(statement);
  for (PgStatement* statement : _running) fail(statement);
  for (PgStatement* statement : _waiting) fail(statement);
  _sent.clear();
  _running.clear();
  _waiting.clear();
  // Transactions end here and now: a later tx.query of theirs must not
  // start a new connection outside its transaction.
  for (PgTransaction* transaction : _transactions) {
    // Carries the transaction's promise to settleFinished. The BEGIN or COMMIT failed above no
    // longer finds its transaction when it is finished.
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
  // Settling is left for later because it runs script, which may queue statements while the caller
  // is still using the queues.
  scheduleSettle();
}

// ---- settling ---------------------------------------------------------------

PgTransaction* Postgres::findTransaction(int32_t id) {
  // Statements and script callbacks refer to a transaction by id, not by pointer, as they can
  // outlive it. Null means that it has ended.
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
  // Clearing _active is what lets pump go on to _waiting. Callers must have copied the promise and
  // the outcome before, since the transaction is deleted here.
  if (_active == transaction) _active = nullptr;
  delete transaction;
}

void Postgres::settleFinished() {
  // Script run by finishStatement can lead back here. The inner call returns, and the outer loop
  // picks up what was added to _finished.
  if (_settling) return;
  _settling = true;
  CallbackScope scope(_task, CallbackScope::kCallerCatches);
  while (!_finished.empty()) {
    std::vector<PgStatement*> finished;
    // The batch is swapped out because finishing a statement may append to _finished, which would
    // invalidate an iteration over it.
    finished.swap(_finished);
    for (PgStatement* statement : finished) {
      finishStatement(statement);
      // Cleared only after finishStatement has built its script values from the result.
      libpq->PQclear(statement->_result);
      delete statement;
    }
  }
  _settling = false;
  // Statements held back by a transaction that has just ended can go out now. The flag is cleared
  // first so that later calls can settle again.
  pump();
}

void Postgres::finishStatement(PgStatement* statement) {
  v8::Isolate* isolate = _task->isolate();
  v8::HandleScope handleScope(isolate);
  bool ok = succeeded(statement);
  // A recorded failure supplies its own text and code; otherwise the error is built from the
  // server's answer.
  auto error = [&]() {
    if (!statement->_failure.empty()) {
      return makeError(statement->_failure, statement->_failureCode.c_str(),
                       nullptr);
    }
    return makeError("", nullptr, statement->_result);
  };
  if (statement->_kind == PgStatement::kQuery) {
    // -1 means that no promise is attached, so there is nothing to settle.
    if (statement->_promise == -1) return;
    if (ok) {
      _task->resolvePromise(statement->_promise, makeRows(statement->_result));
    } else {
      _task->rejectPromise(statement->_promise, error());
    }
    return;
  }
  // Looked up anew, because an earlier statement of the same batch may have run script that ended
  // the transaction.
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
      // The body starts only now, so no query of the transaction is sent before the server has
      // accepted BEGIN.
      startBody(transaction);
    } else {
      // Removed before the promise is rejected, so the queue behind the failed BEGIN is free
      // again.
      removeTransaction(transaction);
      _task->rejectPromise(promise, error());
    }
    return;
  }
  // A local handle keeps the outcome alive after removeTransaction has deleted the transaction
  // holding it.
  v8::Local<v8::Value> outcome = transaction->_outcome.Get(isolate);
  if (statement->_kind == PgStatement::kCommit) {
    // PostgreSQL answers COMMIT in a failed transaction with the command tag ROLLBACK and no
    // error. This happens when a body catches a failed tx.query and then returns normally, so
    // without the check lost work would be reported as committed.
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
  // What remains is ROLLBACK. Whatever its own result, the script gets the reason the body failed
  // with.
  removeTransaction(transaction);
  _task->rejectPromise(promise, outcome);
}

void Postgres::startBody(PgTransaction* transaction) {
  v8::Isolate* isolate = _task->isolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = _task->context();
  int32_t id = transaction->_id;
  // Shared by tx.query and both promise callbacks. It references the script object, which
  // therefore stays reachable as long as script holds one of these functions.
  v8::Local<v8::Array> data = v8::Array::New(isolate, 2);
  data->Set(context, 0, _object.Get(isolate)).FromJust();
  data->Set(context, 1, v8::Integer::New(isolate, id)).FromJust();
  v8::Local<v8::Object> tx = v8::Object::New(isolate);
  v8::Local<v8::Function> query;
  if (v8::Function::New(context, taskFunction<transactionQuery>, data)
          .ToLocal(&query)) {
    setField(context, tx, newKey(isolate, "query"), query);
  }
  v8::Local<v8::Value> argument = tx;
  v8::Local<v8::Function> body = transaction->_body.Get(isolate);
  // The body is called once; the local handle is enough for the call, and the stored one need not
  // hold the closure any longer.
  transaction->_body.Reset();
  v8::Local<v8::Value> result;
  v8::TryCatch tryCatch(isolate);
  if (!body->Call(context, v8::Undefined(isolate), 1, &argument)
           .ToLocal(&result)) {
    // A body that throws before returning a promise leads to ROLLBACK, with the thrown value as
    // the transaction's rejection.
    v8::Local<v8::Value> exception = tryCatch.Exception();
    if (exception.IsEmpty()) exception = v8::Undefined(isolate);
    bodySettled(id, false, exception);
    return;
  }
  // A plain return value commits straight away. Queries the body issued without waiting are
  // already ahead of the COMMIT, so they still belong to the transaction.
  if (!result->IsPromise()) {
    bodySettled(id, true, result);
    return;
  }
  v8::Local<v8::Function> fulfilled;
  v8::Local<v8::Function> rejected;
  if (!v8::Function::New(context, taskFunction<bodyCallback<true>>, data)
           .ToLocal(&fulfilled) ||
      !v8::Function::New(context, taskFunction<bodyCallback<false>>, data)
           .ToLocal(&rejected) ||
      result.As<v8::Promise>()->Then(context, fulfilled, rejected).IsEmpty()) {
    // If the callbacks cannot be attached, nothing would ever end the transaction and _waiting
    // would be stuck behind it, so it is rolled back here.
    bodySettled(id, false, v8::Undefined(isolate));
  }
}

template <bool kFulfilled>
void Postgres::bodyCallback(Task*,
                            const v8::FunctionCallbackInfo<v8::Value>& info) {
  // Runs when the body's promise settles: info[0] is the fulfilment value or the rejection reason,
  // and the template argument tells which.
  int32_t id = -1;
  Postgres* self = fromTransactionData(info, &id);
  if (self == nullptr) return;
  self->bodySettled(id, kFulfilled, info[0]);
  self->updateActivity();
}

void Postgres::bodySettled(int32_t id, bool fulfilled,
                           v8::Local<v8::Value> value) {
  PgTransaction* transaction = findTransaction(id);
  // The transaction may have ended with a broken connection while its body was still running; the
  // late outcome is then ignored.
  if (transaction == nullptr || transaction->_bodyDone) return;
  // Set before the end statement is queued, so that enqueue refuses further queries of this
  // transaction.
  transaction->_bodyDone = true;
  transaction->_outcome.Reset(_task->isolate(), value);
  PgStatement* end = new PgStatement;
  end->_kind = fulfilled ? PgStatement::kCommit : PgStatement::kRollback;
  end->_sql = fulfilled ? "COMMIT" : "ROLLBACK";
  end->_transaction = id;
  // Goes behind the queries the body has queued, so COMMIT or ROLLBACK is the last statement sent
  // for the transaction.
  _running.push_back(end);
  pump();
}

// ---- results ----------------------------------------------------------------

v8::Local<v8::Value> Postgres::makeError(const std::string& message,
                                         const char* code,
                                         const PGresult* result) {
  // Builds the script's Error with its code, detail and hint. Given a result, the server's fields
  // take precedence over message and code.
  v8::Isolate* isolate = _task->isolate();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> context = _task->context();
  std::string text = message;
  std::string sqlstate = code != nullptr ? code : "";
  const char* detail = nullptr;
  const char* hint = nullptr;
  if (result != nullptr) {
    // Errors that libpq makes itself lack the separate fields, so the complete message is the
    // fallback.
    const char* primary =
        libpq->PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    text = primary != nullptr
               ? primary
               : trimmedMessage(libpq->PQresultErrorMessage(result));
    const char* state = libpq->PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (state != nullptr) sqlstate = state;
    detail = libpq->PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL);
    hint = libpq->PQresultErrorField(result, PG_DIAG_MESSAGE_HINT);
  }
  if (text.empty()) text = "the statement failed";
  if (sqlstate.empty()) sqlstate = "XX000";
  v8::Local<v8::Object> error =
      v8::Exception::Error(utf8String(isolate, text.data(), text.size()))
          .As<v8::Object>();
  setField(context, error, newKey(isolate, "code"),
           utf8String(isolate, sqlstate.data(), sqlstate.size()));
  // Set only if the server sent them, so script sees a missing property rather than an empty one.
  if (detail != nullptr) {
    setField(context, error, newKey(isolate, "detail"),
             utf8String(isolate, detail, strlen(detail)));
  }
  if (hint != nullptr) {
    setField(context, error, newKey(isolate, "hint"),
             utf8String(isolate, hint, strlen(hint)));
  }
  return scope.Escape(error);
}

v8::Local<v8::Value> Postgres::makeRows(const PGresult* result) {
  // Builds an array with one object per row, keyed by column name. A command that returns no rows
  // gives an empty array, which can still carry rowCount.
  v8::Isolate* isolate = _task->isolate();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> context = _task->context();
  int rows = libpq->PQntuples(result);
  int columns = libpq->PQnfields(result);
  // Names and types are read once per column and reused for each row.
  std::vector<v8::Local<v8::Value>> names(columns);
  std::vector<Oid> types(columns);
  for (int c = 0; c < columns; ++c) {
    const char* name = libpq->PQfname(result, c);
    names[c] = utf8String(isolate, name, strlen(name));
    types[c] = libpq->PQftype(result, c);
  }
  std::vector<v8::Local<v8::Value>> elements(rows);
  for (int r = 0; r < rows; ++r) {
    v8::Local<v8::Object> row = v8::Object::New(isolate);
    for (int c = 0; c < columns; ++c) {
      v8::Local<v8::Value> value;
      // Has to be asked separately, since PQgetvalue returns an empty string for null as well as
      // for empty text.
      if (libpq->PQgetisnull(result, r, c)) {
        value = v8::Null(isolate);
      } else {
        const char* text = libpq->PQgetvalue(result, r, c);
        size_t length = static_cast<size_t>(libpq->PQgetlength(result, r, c));
        value = fromResultText(context, types[c], text, length);
      }
      setField(context, row, names[c].As<v8::Name>(), value);
    }
    elements[r] = row;
  }
  v8::Local<v8::Array> array =
      v8::Array::New(isolate, elements.data(), elements.size());
  const char* tuples = libpq->PQcmdTuples(const_cast<PGresult*>(result));
  // libpq returns an empty string for commands without a count, such as CREATE TABLE, and rowCount
  // is then left out. The tag "INSERT 0 3" yields "3", so rowCount is 3.
  if (tuples != nullptr && tuples[0] != '\0') {
    setField(context, array, newKey(isolate, "rowCount"),
             v8::Number::New(isolate, strtod(tuples, nullptr)));
  }
  return scope.Escape(array);
}
