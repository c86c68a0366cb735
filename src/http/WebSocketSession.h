// Placeholder until the WebSocket session lands.
#pragma once

#include <cstddef>

class WebSocketSession {
 public:
  size_t receive(const char* data, size_t length) { return length; }
  void connectionClosed() {}
};
