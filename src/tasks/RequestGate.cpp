#include "tasks/RequestGate.h"

#include <cstring>

void RequestGate::init(uv_loop_t* loop) {
  uv_timer_init(loop, &_timer);
  _timer.data = this;
}

void RequestGate::onTimer(uv_timer_t* handle) {
  RequestGate* gate = static_cast<RequestGate*>(handle->data);
  if (!gate->_channel->isOpen() || !gate->_watching) return;
  uint64_t now = uv_now(handle->loop);
  // Whatever the peer took since the last look (a write completed or
  // went on) starts the wait anew.
  size_t owed = gate->_channel->unwrittenBytes();
  if (owed < gate->_watchedOwed) gate->_watchedSince = now;
  gate->_watchedOwed = owed;
  // The peer may also have taken its answers by writes that needed no
  // completion.
  gate->serve();
  if (!gate->_watching) return;
  if (gate->_peerStoppedAt == 0 &&
      now - gate->_watchedSince >= gate->_stallTimeout) {
    if (gate->_stallCallback != nullptr) gate->_stallCallback(gate->_stallData);
    return;
  }
  uv_timer_start(&gate->_timer, onTimer, 100, 0);
}

void RequestGate::peerStopped(bool stopped) {
  uint64_t now = uv_now(_timer.loop);
  if (stopped) {
    if (_peerStoppedAt == 0) _peerStoppedAt = now;
    return;
  }
  if (_peerStoppedAt == 0) return;
  // The wait goes on from where it was when the peer was stopped (or from
  // now, when it began meanwhile).
  if (_watching) {
    _watchedSince = _watchedSince < _peerStoppedAt
                        ? _watchedSince + (now - _peerStoppedAt)
                        : now;
  }
  _peerStoppedAt = 0;
}

void RequestGate::wait(int32_t type, const char* data, size_t length) {
  std::string waiting(4 + length, '\0');
  memcpy(&waiting[0], &type, 4);
  memcpy(&waiting[4], data, length);
  _waitingBytes += waiting.size();
  if (_waiting.empty() && !_watching) {
    // From now on the peer is watched: if it takes nothing for the stall
    // timeout while its requests wait, it is reported.
    _watching = true;
    _watchedSince = uv_now(_timer.loop);
    _watchedOwed = _channel->unwrittenBytes();
    uv_timer_start(&_timer, onTimer, 100, 0);
  }
  _waiting.push_back(std::move(waiting));
  if (_waitingBytes > kWaitingBytes) _channel->holdReading();
}

void RequestGate::serve() {
  size_t served = 0;
  while (!_waiting.empty() && _channel->isOpen() &&
         _channel->unwrittenBytes() <= kOwedBytes / 2) {
    if (served >= kServedPerTurn) {
      // The rest in a later turn.
      _channel->resumeNextTurn();
      return;
    }
    std::string packet = std::move(_waiting.front());
    _waiting.pop_front();
    _waitingBytes -= packet.size();
    int32_t type;
    memcpy(&type, packet.data(), 4);
    _channel->deliver(type, packet.data() + 4, packet.size() - 4);
    ++served;
  }
  if (_waiting.empty() && _watching) {
    _watching = false;
    uv_timer_stop(&_timer);
  }
  if (_waitingBytes <= kWaitingBytes / 2) _channel->releaseReading();
}

void RequestGate::clear() {
  _waiting.clear();
  _waitingBytes = 0;
}
