/*
 * Passes a state string from script to a service manager as a single unix datagram. The script
 * callback converts its argument to UTF-8, calls sendServiceNotification and turns its three
 * results into true, false or a thrown error. Nothing is kept between calls: the environment is
 * read again on each one.
 */
#include "globals/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/Errors.h"
#include "base/Strings.h"

namespace {

void notifyServiceManager(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (!info[0]->IsString()) {
    throwError(isolate, "notifyServiceManager: the state must be a string",
               ErrorKind::kTypeError);
    return;
  }
  std::string state;
  if (!toUtf8(isolate, info[0], &state)) return;
  std::string error;
  int sent = sendServiceNotification(state, &error);
  if (sent < 0) {
    throwError(isolate, "notifyServiceManager: " + error);
    return;
  }
  info.GetReturnValue().Set(sent == 1);
}

}  // namespace

int sendServiceNotification(const std::string& state, std::string* error) {
  const char* name = getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return 0;
  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  size_t length = strlen(name);
  // The length must stay below sizeof(sun_path), so a path keeps a terminating zero from the
  // memset.
  if ((name[0] != '/' && name[0] != '@') ||
      length >= sizeof(address.sun_path)) {
    *error = "NOTIFY_SOCKET is neither a socket path nor an abstract name";
    return -1;
  }
  memcpy(address.sun_path, name, length);
  // An abstract name starts with a zero byte in place of the '@'.
  if (name[0] == '@') address.sun_path[0] = '\0';
  // The size counts just the bytes of the name. In an abstract name zero bytes are significant, so
  // passing sizeof(address) would name another socket.
  socklen_t size =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  // MSG_DONTWAIT makes a full receiver an error instead of blocking the thread.
  ssize_t written =
      sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
             reinterpret_cast<struct sockaddr*>(&address), size);
  // close() may overwrite errno, so it is saved first.
  int saved = errno;
  close(fd);
  if (written < 0) {
    *error = std::string("sendto: ") + strerror(saved);
    return -1;
  }
  return 1;
}

void installServiceNotify(v8::Isolate* isolate,
                          v8::Local<v8::ObjectTemplate> global) {
  global->Set(newKey(isolate, "notifyServiceManager"),
              v8::FunctionTemplate::New(isolate, notifyServiceManager));
}
