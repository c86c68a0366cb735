// RequestGate: back-pressure on a neighbour's requests, and the watch for a
// neighbour that stalls, for one packet channel.
//
// Packets the classifier calls requests wait in a queue of their own while
// more than kOwedBytes are queued for the peer and not yet written (or while
// requests already wait); everything else (answers, releases) is delivered
// as it comes, so two peers that call each other never wait on each other.
// Waiting requests go on in arrival order once the queue is under half the
// bound, at most kServedPerTurn of them per turn. Past kWaitingBytes of
// waiting requests the channel stops reading, and reads again under half of
// that. If, while requests wait, the peer takes nothing for the stall
// timeout (kStallTimeout unless set), the stall callback reports it as
// broken; time the peer's process spends stopped (peerStopped) does not
// count.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

class RequestGate {
 public:
  // What the gate asks of the channel it guards.
  class Channel {
   public:
    virtual size_t unwrittenBytes() const = 0;
    virtual bool isOpen() const = 0;
    virtual void deliver(int32_t type, const char* data, size_t length) = 0;
    // Stops reading until releaseReading (or goes on, in a later turn).
    virtual void holdReading() = 0;
    virtual void releaseReading() = 0;
    // Serves the gate again in the next turn of the loop.
    virtual void resumeNextTurn() = 0;

   protected:
    ~Channel() = default;
  };

  static constexpr size_t kOwedBytes = 8 * 1024 * 1024;
  static constexpr size_t kWaitingBytes = 8 * 1024 * 1024;
  static constexpr uint64_t kStallTimeout = 10000;
  static constexpr size_t kServedPerTurn = 128;

  explicit RequestGate(Channel* channel) : _channel(channel) {}
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // Initialises the stall timer on loop; the channel closes it with its
  // other handles (timer()).
  void init(uv_loop_t* loop);
  uv_handle_t* timer() { return reinterpret_cast<uv_handle_t*>(&_timer); }

  // Which packet types are requests; none without one.
  void setRequestTypes(bool (*isRequest)(int32_t type)) {
    _isRequest = isRequest;
  }
  // Called with userData when the peer stalls.
  void setStallCallback(void (*callback)(void*), void* userData) {
    _stallCallback = callback;
    _stallData = userData;
  }
  void setStallTimeout(uint64_t milliseconds) { _stallTimeout = milliseconds; }
  // The peer's process was stopped (it cannot take anything) or continued.
  void peerStopped(bool stopped);

  // True when a packet of this type must wait instead of being delivered.
  bool mustWait(int32_t type) const {
    return _isRequest != nullptr && _isRequest(type) &&
           (!_waiting.empty() || _channel->unwrittenBytes() > kOwedBytes);
  }
  // Puts a request behind those waiting (and watches the peer from the
  // first on); holds reading past kWaitingBytes.
  void wait(int32_t type, const char* data, size_t length);
  // Delivers the requests that waited, while the peer takes what it is
  // owed.
  void serve();
  bool hasWaiting() const { return !_waiting.empty(); }
  size_t waitingBytes() const { return _waitingBytes; }
  // The channel closes: what waits is dropped.
  void clear();

 private:
  static void onTimer(uv_timer_t* handle);

  Channel* _channel;
  uv_timer_t _timer;
  bool (*_isRequest)(int32_t type) = nullptr;
  void (*_stallCallback)(void*) = nullptr;
  void* _stallData = nullptr;
  std::deque<std::string> _waiting;
  size_t _waitingBytes = 0;
  bool _watching = false;
  uint64_t _watchedSince = 0;
  size_t _watchedOwed = 0;
  uint64_t _stallTimeout = kStallTimeout;
  // uv_now() when the peer was stopped; 0 while it runs.
  uint64_t _peerStoppedAt = 0;
};
