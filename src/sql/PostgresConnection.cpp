// The connection of Postgres: the host name resolved on the loop, libpq's
// non-blocking connect driven by a poll handle on its socket (a fresh
// handle whenever libpq may have replaced the socket) and a timeout, then
// pipeline mode: each statement sent with its sync, results read as the
// socket turns readable, output flushed while it is writable. Every loop
// callback pins the object for its length and settles what finished.
#include <arpa/inet.h>
#include <netdb.h>

#include <string>
#include <vector>

#include "runtime/CallbackScope.h"
#include "runtime/Resolver.h"
#include "sql/LibPq.h"
#include "sql/Postgres.h"

namespace {

// libpq's default notice processor prints server notices to stderr; installing this one in
// startLibpq drops them.
void ignoreNotice(void*, const char*) {}

}  // namespace

// ---- connecting -------------------------------------------------------------

void Postgres::startConnect() {
  // Without a host name there is nothing to look up, so libpq starts at once from the stored
  // keywords alone.
  if (_host.empty()) {
    startLibpq(nullptr);
    return;
  }
  // The resolution holds the object until its answer has been used.
  int error = resolveName(
      _task->loop(), _host.c_str(), nullptr,
      [this](int status, const addrinfo* list) { onResolved(status, list); });
  // An immediate error takes neither the request count nor the hold. Both are taken below on
  // success, and onResolved gives both back.
  if (error != 0) {
    breakConnection(
        "could not resolve host name \"" + _host + "\": " + uv_strerror(error),
        "08001");
    return;
  }
  ++_pendingRequests;
  _state = State::kResolving;
  hold();
}

// Gives back the count and the hold taken in startConnect whatever happened meanwhile. If the
// state has moved on from kResolving, for example because the connection was broken, the answer is
// dropped unused.
void Postgres::onResolved(int status, const struct addrinfo* list) {
  --_pendingRequests;
  if (_state == State::kResolving) {
    // The first address the resolver gave.
    char address[INET6_ADDRSTRLEN] = "";
    if (status == 0) {
      const void* where =
          list->ai_family == AF_INET6
              ? static_cast<const void*>(
                    &reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_addr)
              : static_cast<const void*>(
                    &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr);
      inet_ntop(list->ai_family, where, address, sizeof(address));
    }
    // Still empty if the lookup failed or inet_ntop wrote nothing. In the second case status is 0,
    // which names no error, so UV_EAI_NONAME supplies the text.
    if (address[0] == '\0') {
      breakConnection("could not resolve host name \"" + _host + "\": " +
                          uv_strerror(status == 0 ? UV_EAI_NONAME : status),
                      "08001");
    } else {
      startLibpq(address);
    }
    settleFinished();
  }
  updateActivity();
  // Comes last because it gives up the hold that may be keeping the object alive; no member may be
  // touched after it.
  drop();
}

std::string Postgres::libpqError() const {
  return trimmedMessage(libpq->PQerrorMessage(_connection));
}

void Postgres::breakWithLibpqError(const char* code) {
  breakConnection(libpqError(), code);
}

// The two arrays run in parallel, end with a null pointer and only borrow the strings of _keywords
// and _values. Adding hostaddr lets libpq skip its own name lookup, which would block the loop.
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
  // libpq returns null only when it cannot allocate the connection object. Other early failures
  // give an object in CONNECTION_BAD, whose message can still be read before breakConnection frees
  // it.
  if (_connection == nullptr) {
    breakConnection("out of memory", "08001");
    return;
  }
  if (libpq->PQstatus(_connection) == CONNECTION_BAD) {
    breakWithLibpqError("08001");
    return;
  }
  libpq->PQsetNoticeProcessor(_connection, ignoreNotice, nullptr);
  _state = State::kConnecting;
  // A single shot (repeat 0) that covers libpq's connecting but not the name lookup before it.
  // continueConnect stops it on success, finishConnection on failure.
  uv_timer_start(&_timer, onConnectTimeout, _connectTimeout, 0);
  // libpq's rule: act as if PQconnectPoll had asked for writing first.
  watch(UV_WRITABLE, true);
}

void Postgres::onConnectTimeout(uv_timer_t* handle) {
  Postgres* self = static_cast<Postgres*>(handle->data);
  if (self->_state != State::kConnecting) return;
  // Settling may run script and release holds, so the pin keeps the object valid until
  // updateActivity has returned.
  Pin<Postgres> pin(self);
  self->breakConnection("timeout expired while connecting", "08001");
  self->settleFinished();
  self->updateActivity();
}

// One step of the handshake, run from onPoll each time the socket is ready. Both waiting cases ask
// for a fresh handle, since PQconnectPoll may have closed the socket and opened another.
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
      breakWithLibpqError("08001");
      return;
  }
  uv_timer_stop(&_timer);
  // Both modes are set before anything is sent: pipeline mode can only be entered on an idle
  // connection, and non-blocking mode makes PQflush report leftover output instead of waiting.
  if (libpq->PQsetnonblocking(_connection, 1) != 0 ||
      libpq->PQenterPipelineMode(_connection) != 1) {
    breakWithLibpqError("08001");
    return;
  }
  _state = State::kReady;
  // If this watch fails, the connection is broken and the queues are emptied, so the pump that
  // follows finds nothing to send.
  watch(UV_READABLE, true);
  pump();
}

void Postgres::watch(int events, bool fresh) {
  int socket = libpq->PQsocket(_connection);
  if (socket < 0) {
    breakWithLibpqError("08006");
    return;
  }
  // Comparing descriptors is not enough while connecting: a new socket can get the number of the
  // one just closed. Callers pass fresh in that case.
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
  // Starting an active poll handle again replaces its event mask, so the call is skipped when
  // nothing changes.
  if (events != _pollEvents) {
    uv_poll_start(_poll, events, onPoll);
    _pollEvents = events;
  }
}

// Forgets the handle at once although its close completes later; onPoll compares against _poll and
// so ignores a handle given up here.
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
  // A closed object stays closed. From kIdle, pump would connect again for the next statement.
  if (_state != State::kClosed) _state = State::kIdle;
}

// ---- sending and receiving --------------------------------------------------

bool Postgres::send(PgStatement* statement) {
  // The arrays only point into the statement's parameters. That is enough, as libpq copies the
  // data into its own buffer before PQsendQueryParams returns.
  size_t count = statement->_parameters.size();
  std::vector<const char*> values(count);
  std::vector<int> lengths(count);
  std::vector<int> formats(count);
  std::vector<Oid> types(count);
  for (size_t i = 0; i < count; ++i) {
    const PgParameter& parameter = statement->_parameters[i];
    values[i] = parameter._null ? nullptr : parameter._value.c_str();
    lengths[i] = static_cast<int>(parameter._value.size());
    formats[i] = parameter._binary ? 1 : 0;
    types[i] = parameter._type;
  }
  // The final 0 asks for results in text format, which fromResultText parses. The sync after each
  // statement confines an error: if A fails, the server skips ahead to A's sync and still runs B.
  int ok = libpq->PQsendQueryParams(
      _connection, statement->_sql.c_str(), static_cast<int>(count),
      count ? types.data() : nullptr, count ? values.data() : nullptr,
      count ? lengths.data() : nullptr, count ? formats.data() : nullptr, 0);
  if (ok == 1) ok = libpq->PQpipelineSync(_connection);
  if (ok == 1) {
    _sent.push_back(statement);
    return true;
  }
  std::string message = libpqError();
  if (libpq->PQstatus(_connection) == CONNECTION_BAD) {
    // Queued first so that breakConnection fails this statement together with the earlier ones, in
    // sending order.
    _sent.push_back(statement);
    breakConnection(message, "08006");
    return false;
  }
  failAtOnce(statement, message, "08006");
  return false;
}

// PQflush gives 0 when the buffer is empty, 1 when output is left and -1 on failure. Reading stays
// on even while writing, because a server blocked on sending its results would stop taking input.
void Postgres::flush() {
  int result = libpq->PQflush(_connection);
  if (result < 0) {
    breakWithLibpqError("08006");
    return;
  }
  watch(result == 1 ? UV_READABLE | UV_WRITABLE : UV_READABLE, false);
}

void Postgres::onPoll(uv_poll_t* handle, int status, int events) {
  Postgres* self = static_cast<Postgres*>(handle->data);
  if (handle != self->_poll) return;  // a handle being replaced
  Pin<Postgres> pin(self);
  if (self->_state == State::kConnecting) {
    self->continueConnect();
  } else if (self->_state == State::kReady) {
    if (status < 0) {
      self->breakConnection(std::string("poll: ") + uv_strerror(status),
                            "08006");
    } else {
      // Even when reading fails, results that arrived earlier are handed out first, so a server's
      // last error still reaches its statement. readResults may break the connection itself, hence
      // the state check.
      if (libpq->PQconsumeInput(self->_connection) == 0) {
        self->readResults();
        if (self->_state == State::kReady) {
          self->breakWithLibpqError("08006");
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
}

void Postgres::readResults() {
  int empty = 0;
  // PQgetResult would block while libpq is busy, so the loop stops there and resumes on the next
  // readable event.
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
    // The sync closes the front statement. Results carry no identifier, so the order of _sent is
    // what pairs them with statements.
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
    breakWithLibpqError("08006");
  }
}
