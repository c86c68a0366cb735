/*
 * Turns a host name into addresses without blocking the loop: resolveName queues a heap-allocated
 * request, onResolved unpacks it and hands the outcome to the callback, and preferIpv4 picks one
 * address from a successful list.
 */
#include "runtime/Resolver.h"

#include <cstring>
#include <utility>

namespace {

struct ResolveRequest {
  uv_getaddrinfo_t _request;
  ResolveCallback _callback;
};

void onResolved(uv_getaddrinfo_t* uvRequest, int status,
                struct addrinfo* list) {
  ResolveRequest* request = static_cast<ResolveRequest*>(uvRequest->data);
  // Moved out first, because deleting the request destroys its copy.
  ResolveCallback callback = std::move(request->_callback);
  delete request;
  if (status == 0 && list == nullptr) status = UV_EAI_NONAME;
  callback(status, status == 0 ? list : nullptr);
  uv_freeaddrinfo(list);
}

}  // namespace

int resolveName(uv_loop_t* loop, const char* host, const char* service,
                ResolveCallback callback) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ResolveRequest* request = new ResolveRequest;
  request->_request.data = request;
  request->_callback = std::move(callback);
  int error = uv_getaddrinfo(loop, &request->_request, onResolved, host,
                             service, &hints);
  // When the start fails onResolved never runs, so the request is freed here.
  if (error != 0) delete request;
  return error;
}

const struct sockaddr* preferIpv4(const struct addrinfo* list) {
  for (const struct addrinfo* entry = list; entry != nullptr;
       entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) return entry->ai_addr;
  }
  // Reads the first entry, so the list must not be null or empty.
  return list->ai_addr;
}
