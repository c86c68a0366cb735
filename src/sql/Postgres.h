// Postgres: one PostgreSQL connection for trusted scripts, on libpq's
// non-blocking API (see the design comment at the top of Postgres.cpp).
// The class lives in three rooms: Postgres.cpp (the script object, its
// configuration and lifetime), PostgresConnection.cpp (the libpq connection
// and its poll handle: connecting, sending, reading, closing) and
// PostgresQueue.cpp (statements and transactions: queued, sent, settled).
// The value conversions are PostgresValues.
#pragma once

#include <libpq-fe.h>
#include <uv.h>
#include <v8.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "runtime/ScriptWrapped.h"
#include "runtime/Task.h"
#include "sql/PostgresValues.h"

// One statement: its text and parameters in libpq's form, the promise its
// result settles, and the transaction it belongs to (0: none).
struct PgStatement {
  enum Kind { kQuery, kBegin, kCommit, kRollback };
  Kind _kind = kQuery;
  std::string _sql;
  std::vector<PgParameter> _parameters;
  promiseid_t _promise = -1;
  int32_t _transaction = 0;
  PGresult* _result = nullptr;
  // Set when the statement never got its own answer (the connection broke,
  // libpq refused it): the error text and the SQLSTATE it is given.
  std::string _failure;
  std::string _failureCode;
};

// A transaction waiting for its turn or running: the promise of
// transaction(), the script function that fills it, and how it ends.
struct PgTransaction {
  int32_t _id = 0;
  promiseid_t _promise = -1;
  v8::Global<v8::Function> _body;
  v8::Global<v8::Value> _outcome;  // the body's value or its rejection
  bool _bodyDone = false;          // the body's promise has settled
};

// A result that completes its statement (not an error, nor a COPY).
inline bool isTerminal(ExecStatusType status) {
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

class Postgres : public ScriptWrapped<Postgres> {
 public:
  // Tagged: transaction objects carry the connection's script object and
  // find the native behind it again.
  static const char kTagValue;
  static constexpr const void* kTag = &kTagValue;

  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);

  explicit Postgres(Task* task);
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  void onCollected();
  void onTaskEnd();

 private:
  enum class State { kIdle, kResolving, kConnecting, kReady, kClosed };

  static void construct(Task* task,
                        const v8::FunctionCallbackInfo<v8::Value>& info);
  static void query(Postgres* self,
                    const v8::FunctionCallbackInfo<v8::Value>& info);
  static void transaction(Postgres* self,
                          const v8::FunctionCallbackInfo<v8::Value>& info);
  static void transactionQuery(Task* task,
                               const v8::FunctionCallbackInfo<v8::Value>& info);
  static void close(Postgres* self,
                    const v8::FunctionCallbackInfo<v8::Value>& info);

  void onResolved(int status, const struct addrinfo* list);
  static void onPoll(uv_poll_t* handle, int status, int events);
  static void onConnectTimeout(uv_timer_t* handle);
  static void onHandleClosed(uv_handle_t* handle);

  // Parses the connection string; false with the error thrown.
  bool configure(v8::Isolate* isolate, const std::string& conninfo);
  // Makes a statement from script arguments; false with the error thrown.
  bool makeStatement(const v8::FunctionCallbackInfo<v8::Value>& info,
                     PgStatement* statement);
  // Adds a statement of a transaction (0: none) and answers its promise.
  void enqueue(const v8::FunctionCallbackInfo<v8::Value>& info,
               int32_t transaction);

  void startConnect();
  void startLibpq(const char* hostaddr);
  void continueConnect();
  // Sends what may be sent now, connecting first when needed.
  void pump();
  bool send(PgStatement* statement);
  void flush();
  void readResults();
  // Watches the connection's socket for events; fresh: on a new poll handle
  // (while connecting libpq may replace the socket under the same number).
  void watch(int events, bool fresh);
  void closePoll();
  // The connection is gone: every statement and transaction that waits is
  // rejected with error (code: its SQLSTATE), never replayed.
  void breakConnection(const std::string& message, const char* code);
  void finishConnection();
  // libpq's message on the connection, and the break with it.
  std::string libpqError() const;
  void breakWithLibpqError(const char* code);

  // Settles what finished, outside libpq's loops; may run script.
  void settleFinished();
  void finishStatement(PgStatement* statement);
  void startBody(PgTransaction* transaction);
  void bodySettled(int32_t id, bool fulfilled, v8::Local<v8::Value> value);
  // The connection and transaction id bound to a transaction's functions
  // (their data: [connection object, id]); null when there is none.
  static Postgres* fromTransactionData(
      const v8::FunctionCallbackInfo<v8::Value>& info, int32_t* id);
  // The reactions to the body's promise: fulfilled or rejected.
  template <bool kFulfilled>
  static void bodyCallback(Task* task,
                           const v8::FunctionCallbackInfo<v8::Value>& info);

  v8::Local<v8::Value> makeError(const std::string& message, const char* code,
                                 const PGresult* result);
  v8::Local<v8::Value> makeRows(const PGresult* result);

  // Native holds for what is in flight (a name resolution, pending work);
  // a loop callback pins the object for its own length instead.
  void hold() { retain(); }
  void drop() { release(); }
  // Holds the object (and keeps the loop alive) while anything is pending,
  // lets go when nothing is.
  void updateActivity();
  void scheduleSettle();
  // Finishes a statement as failed with message and its SQLSTATE code
  // without sending it; it settles on the next turn.
  void failAtOnce(PgStatement* statement, const std::string& message,
                  const char* code);
  static void onSoon(uv_timer_t* handle);
  static uv_handle_t* handleOf(void* handle) {
    return static_cast<uv_handle_t*>(handle);
  }
  PgTransaction* findTransaction(int32_t id);
  void removeTransaction(PgTransaction* transaction);
  void destroyIfUnused();

  State _state = State::kIdle;
  PGconn* _connection = nullptr;
  std::vector<std::string> _keywords;
  std::vector<std::string> _values;
  std::string _host;  // to resolve on the loop; empty: none
  uint64_t _connectTimeout = 10000;
  uv_poll_t* _poll = nullptr;
  int _pollSocket = -1;
  int _pollEvents = 0;
  uv_timer_t _timer;  // the connect timeout
  uv_timer_t _soon;   // settles what finished outside a loop callback
  int32_t _openHandles = 0;
  int32_t _pendingRequests = 0;
  bool _busy = false;  // holds the object while work is pending
  PgTransaction* _active = nullptr;

  // Statements not yet sent, then those sent and waiting for results, in
  // order. The waiting line holds plain statements (transaction 0) and
  // transaction starts (kBegin); a transaction's own statements wait in
  // its _running line.
  std::deque<PgStatement*> _waiting;
  std::deque<PgStatement*> _running;
  std::deque<PgStatement*> _sent;
  std::vector<PgStatement*> _finished;
  std::deque<PgTransaction*> _transactions;  // front: the running one
  int32_t _nextTransaction = 1;
  bool _settling = false;
};
