// Resolver: host names resolved on the task's loop, for every layer that
// connects (net's Socket, sql's Postgres).
//
// uv_getaddrinfo runs the system resolver on libuv's thread pool, so a slow
// name server never blocks the loop. The request is one allocation freed in
// its own completion, before the callback runs; it carries the callback
// and nothing else, so it keeps no engine handle: a caller that needs an
// object back keeps a native pointer (with a hold of its own for as long as
// the resolution is in flight) or an id.
#pragma once

#include <netdb.h>
#include <uv.h>

#include <functional>

// The answer: status 0 with a list of at least one address, or a libuv
// error (UV_EAI_NONAME when the resolver answered with an empty list) and
// no list. The list is freed when the callback returns.
typedef std::function<void(int status, const struct addrinfo* list)>
    ResolveCallback;

// Starts resolving host (and service: a port number or a service name, or
// null) to TCP stream addresses of either family. Returns 0, or the libuv
// error with which it could not start (the callback is then never called).
int resolveName(uv_loop_t* loop, const char* host, const char* service,
                ResolveCallback callback);

// The address of a list to use: the first IPv4 one when there is one, so
// that a name such as localhost means what it meant when only IPv4 was
// resolved; otherwise the first (an IPv6 literal, or an IPv6-only name).
const struct sockaddr* preferIpv4(const struct addrinfo* list);
