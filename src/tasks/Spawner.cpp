#include "tasks/Spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

namespace {

// Parent to spawner: one per child, with its three descriptors attached.
struct Request {
  uint64_t memoryLimit;
  uint64_t timeLimit;
  uint32_t quiet;
  uint32_t reserved;
};

enum ReportKind : int32_t { kSpawned = 1, kExited = 2 };

// Spawner to parent. kSpawned answers the one request in flight (error 0
// with a pidfd attached, or a positive errno); kExited reports a reaped
// child.
struct Report {
  int32_t kind;
  int32_t error;
  int32_t pid;
  int32_t signal;
  int64_t status;
};

// How long the parent waits for an answer before it gives the spawner up.
constexpr int kAnswerTimeoutMs = 10000;

// Every packet on the spawner's socket is one fixed record with at most
// this many descriptors attached, in either direction.
constexpr int kMostDescriptors = Spawner::kChildDescriptors;

// Sends the record with count descriptors attached; sendmsg's result,
// retried on EINTR.
ssize_t sendRecord(int socket, const void* record, size_t size, const int* fds,
                   int count) {
  char control[CMSG_SPACE(kMostDescriptors * sizeof(int))];
  memset(control, 0, sizeof(control));
  struct iovec part = {const_cast<void*>(record), size};
  struct msghdr message;
  memset(&message, 0, sizeof(message));
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    struct cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  }
  ssize_t sent;
  do {
    sent = sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// Receives one record and the descriptors attached to it (close-on-exec):
// the first `most` into fds (*count of them), the others closed. recvmsg's
// result, not retried; *truncated when the record or its descriptors did
// not fit.
ssize_t receiveRecord(int socket, void* record, size_t size, int flags,
                      int* fds, int most, int* count, bool* truncated) {
  char control[CMSG_SPACE(kMostDescriptors * sizeof(int))];
  struct iovec part = {record, size};
  struct msghdr message;
  memset(&message, 0, sizeof(message));
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  *count = 0;
  ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
  if (got < 0) return got;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (*count < most) {
        fds[(*count)++] = fd;
      } else {
        close(fd);
      }
    }
  }
  *truncated = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  return got;
}

// Parent side.
int spawnerSocket = -1;
pid_t spawnerPid = -1;

struct Waiting {
  void* owner;
  SpawnedExitCallback callback;
  int pidfd;
};
std::unordered_map<pid_t, Waiting> waiting;
std::deque<Report> unreported;
uv_loop_t* watchedLoop = nullptr;
uv_poll_t socketWatch;
uv_timer_t reportLater;

// After the spawner has gone, a child's end is seen on its pidfd; how it
// ended cannot be known.
struct PidfdWatch {
  uv_poll_t poll;
  pid_t pid;
};

void onPidfdWatchClosed(uv_handle_t* handle) {
  delete reinterpret_cast<PidfdWatch*>(handle);
}

// A child not yet reported keeps the loop alive, as its process handle
// does for an executed child.
void holdLoop() {
  if (watchedLoop == nullptr || spawnerSocket < 0) return;
  uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&socketWatch);
  if (waiting.empty()) {
    uv_unref(handle);
  } else {
    uv_ref(handle);
  }
}

void deliverExit(pid_t pid, int64_t status, int signal) {
  auto entry = waiting.find(pid);
  if (entry == waiting.end()) return;
  Waiting found = entry->second;
  waiting.erase(entry);
  holdLoop();
  found.callback(found.owner, status, signal);
}

void onPidfdReadable(uv_poll_t* handle, int, int) {
  PidfdWatch* watch = reinterpret_cast<PidfdWatch*>(handle);
  uv_close(reinterpret_cast<uv_handle_t*>(handle), onPidfdWatchClosed);
  deliverExit(watch->pid, Spawner::kUnknownExitStatus, 0);
}

void watchPidfds() {
  if (watchedLoop == nullptr) return;
  for (auto& entry : waiting) {
    PidfdWatch* watch = new PidfdWatch;
    watch->pid = entry.first;
    if (uv_poll_init(watchedLoop, &watch->poll, entry.second.pidfd) != 0) {
      delete watch;
      continue;
    }
    uv_poll_start(&watch->poll, UV_READABLE, onPidfdReadable);
  }
}

void spawnerGone() {
  if (spawnerSocket < 0) return;
  if (watchedLoop != nullptr) {
    uv_close(reinterpret_cast<uv_handle_t*>(&socketWatch), nullptr);
  }
  close(spawnerSocket);
  spawnerSocket = -1;
  if (spawnerPid > 0) {
    kill(spawnerPid, SIGKILL);
    waitpid(spawnerPid, nullptr, 0);
    spawnerPid = -1;
  }
  // Reports already read still count; for the rest only the pidfd tells.
  watchPidfds();
}

// Reads one report; its pidfd (if any) in *pidfd. 1 read, 0 none waiting
// (non-blocking), -1 the spawner has gone.
int readReport(Report* report, int* pidfd, bool block) {
  if (block) {
    struct pollfd ready = {spawnerSocket, POLLIN, 0};
    int polled;
    do {
      polled = poll(&ready, 1, kAnswerTimeoutMs);
    } while (polled < 0 && errno == EINTR);
    if (polled <= 0) return -1;
  }
  ssize_t got;
  int count;
  bool truncated;
  do {
    got = receiveRecord(spawnerSocket, report, sizeof(*report),
                        block ? 0 : MSG_DONTWAIT, pidfd, 1, &count, &truncated);
  } while (got < 0 && errno == EINTR);
  if (count == 0) *pidfd = -1;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (got != static_cast<ssize_t>(sizeof(*report))) {
    if (*pidfd >= 0) close(*pidfd);
    *pidfd = -1;
    return -1;
  }
  return 1;
}

void deliverUnreported() {
  while (!unreported.empty()) {
    Report report = unreported.front();
    unreported.pop_front();
    deliverExit(report.pid, report.status, report.signal);
  }
}

void onReportLater(uv_timer_t*) { deliverUnreported(); }

void onSocketReadable(uv_poll_t*, int status, int) {
  for (;;) {
    Report report;
    int pidfd;
    int got = status < 0 ? -1 : readReport(&report, &pidfd, false);
    if (got == 0) break;
    if (got < 0) {
      deliverUnreported();
      spawnerGone();
      return;
    }
    if (pidfd >= 0) close(pidfd);
    if (report.kind == kExited) unreported.push_back(report);
  }
  deliverUnreported();
}

// Spawner side. ------------------------------------------------------------

void sendReport(int socket, const Report& report, int pidfd) {
  ssize_t sent =
      sendRecord(socket, &report, sizeof(report), &pidfd, pidfd >= 0 ? 1 : 0);
  // The parent has gone: so has every reason to be here.
  if (sent < 0) _exit(0);
}

void reapChildren(int socket) {
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    Report report = {kExited, 0, pid, 0, 0};
    if (WIFEXITED(status)) {
      report.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      report.signal = WTERMSIG(status);
    } else {
      continue;
    }
    sendReport(socket, report, -1);
  }
}

// The memory process listings read the command line from, and the
// parent's command line as it was there before the spawner wrote its own.
char* commandLineArea = nullptr;
size_t commandLineLength = 0;
std::string parentCommandLine;

// Makes the new process what an executed child would be: its descriptors
// on 0 to 4 and no other, default signal dispositions (and,
// once main has set its filter, an empty signal mask).
void becomeChild(const int fds[Spawner::kChildDescriptors]) {
  constexpr int n = Spawner::kChildDescriptors;
  int moved[n];
  // Above them first, so that no dup2 overwrites a descriptor still needed.
  for (int i = 0; i < n; ++i) moved[i] = fcntl(fds[i], F_DUPFD, 10);
  for (int i = 0; i < n; ++i) {
    if (moved[i] < 0 || dup2(moved[i], i) < 0) _exit(127);
  }
  close_range(n, ~0U, 0);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  // The spawner's mask stays until the child has set its signal filter
  // (main), so that a signal to the group in between waits for the filter
  // instead of ending the child; then it is emptied.
  prctl(PR_SET_PDEATHSIG, 0);
  prctl(PR_SET_NAME, "isle", 0, 0, 0);
  Spawner::raiseOomScore();
  if (parentCommandLine.size() == commandLineLength && commandLineLength != 0) {
    memcpy(commandLineArea, parentCommandLine.data(), commandLineLength);
  }
}

// The spawner's loop. Returns only in a new child (true), with its
// settings; the spawner itself ends with _exit.
bool serve(int socket, SpawnedChild* child) {
  // Nothing of the parent's but the socket: no inherited descriptor may
  // reach the children.
  int kept = fcntl(socket, F_DUPFD_CLOEXEC, 10);
  if (kept < 0) _exit(1);
  int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) {
    if (null >= 0 && null != fd) dup2(null, fd);
  }
  if (dup2(kept, 3) < 0) _exit(1);
  socket = 3;
  close_range(4, ~0U, 0);
  // It goes when the parent goes (its socket ends, or at the latest with
  // the death signal); signals to the parent's process group (a terminal's
  // Ctrl-C, a service manager's stop) are the parent's business.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) _exit(0);
  // Its command line reads "isle --spawner" and its name "isle-spawner";
  // its children take the parent's command line back.
  if (commandLineArea != nullptr)
    parentCommandLine.assign(commandLineArea, commandLineLength);
  uv_set_process_title("isle --spawner");
  prctl(PR_SET_NAME, "isle-spawner", 0, 0, 0);
  // Blocked, not ignored: a child inherits the mask but not what is
  // pending, so a signal its parent sends it before it has set itself up
  // waits for it instead of being lost.
  sigset_t held;
  sigemptyset(&held);
  for (int number :
       {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE}) {
    sigaddset(&held, number);
  }
  sigprocmask(SIG_BLOCK, &held, nullptr);
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  sigprocmask(SIG_BLOCK, &children, nullptr);
  int exits = signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
  if (exits < 0) _exit(1);
  pid_t taskParent = getppid();

  for (;;) {
    struct pollfd ready[2] = {{socket, POLLIN, 0}, {exits, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (ready[1].revents != 0) {
      struct signalfd_siginfo info;
      while (read(exits, &info, sizeof(info)) > 0) {
      }
      reapChildren(socket);
    }
    if (ready[0].revents == 0) continue;

    Request request;
    int fds[Spawner::kChildDescriptors] = {-1, -1, -1, -1, -1};
    int count;
    bool truncated;
    ssize_t got = receiveRecord(socket, &request, sizeof(request), 0, fds,
                                Spawner::kChildDescriptors, &count, &truncated);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) _exit(0);
    Report answer = {kSpawned, 0, 0, 0, 0};
    if (got != static_cast<ssize_t>(sizeof(request)) ||
        count != Spawner::kChildDescriptors || truncated) {
      answer.error = EINVAL;
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
      sendReport(socket, answer, -1);
      continue;
    }
    pid_t pid = fork();
    if (pid == 0) {
      becomeChild(fds);
      child->limits.memoryLimit = request.memoryLimit;
      child->limits.timeLimit = request.timeLimit;
      child->quiet = request.quiet != 0;
      child->parent = taskParent;
      return true;
    }
    for (int fd : fds) close(fd);
    int pidfd = -1;
    if (pid < 0) {
      answer.error = errno;
    } else {
      // Opened before this loop can reap it, so it names this process.
      pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) {
        answer.error = errno;
        kill(pid, SIGKILL);
      }
      answer.pid = pid;
    }
    sendReport(socket, answer, pidfd);
    if (pidfd >= 0) close(pidfd);
  }
}

// Not reaped: the process is ending, and waiting would add the spawner's
// own teardown (its copy of the page tables) to every run's end. Once this
// process is gone, the spawner's new parent reaps it.
void stopAtExit() {
  if (spawnerPid <= 0) return;
  kill(spawnerPid, SIGKILL);
  spawnerPid = -1;
}

}  // namespace

namespace Spawner {

void raiseOomScore() {
  int fd = open("/proc/self/oom_score_adj", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  char text[16] = {0};
  ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
  if (got > 0 && atoi(text) < kChildOomScore) {
    int length = snprintf(text, sizeof(text), "%d", kChildOomScore);
    // Best effort: where /proc is read-only the score stays.
    ssize_t written = pwrite(fd, text, static_cast<size_t>(length), 0);
    (void)written;
  }
  close(fd);
}

int signalPidfd(int pidfd, int signal) {
  return static_cast<int>(
      syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

bool start(SpawnedChild* child) {
  // Children made by forking are signalled and told apart through pidfds;
  // where the system has none (kernels before 5.3, or a tool that runs the
  // program, such as valgrind), there is no spawner and children are
  // executed.
  int probe = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  if (probe < 0) return false;
  close(probe);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return false;
  }
  // Nothing buffered may be written twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    close(pair[0]);
    close(pair[1]);
    return false;
  }
  if (pid == 0) {
    close(pair[0]);
    return serve(pair[1], child);
  }
  close(pair[1]);
  spawnerSocket = pair[0];
  spawnerPid = pid;
  // At the end of the process the spawner goes too.
  atexit(stopAtExit);
  return false;
}

bool available() { return spawnerSocket >= 0; }

void keepCommandLine(int argc, char** argv) {
  if (argc <= 0 || argv[0] == nullptr) return;
  commandLineArea = argv[0];
  commandLineLength = static_cast<size_t>(argv[argc - 1] +
                                          strlen(argv[argc - 1]) + 1 - argv[0]);
}

void watch(uv_loop_t* loop) {
  if (watchedLoop != nullptr || spawnerSocket < 0) return;
  watchedLoop = loop;
  uv_poll_init(loop, &socketWatch, spawnerSocket);
  uv_poll_start(&socketWatch, UV_READABLE, onSocketReadable);
  // The spawner's socket never keeps the loop alive; the children do.
  uv_unref(reinterpret_cast<uv_handle_t*>(&socketWatch));
  uv_timer_init(loop, &reportLater);
  uv_unref(reinterpret_cast<uv_handle_t*>(&reportLater));
}

int spawn(const SpawnedChild& settings, const int fds[kChildDescriptors],
          void* owner, SpawnedExitCallback callback, pid_t* pid, int* pidfd) {
  if (spawnerSocket < 0) return -ENOTCONN;
  Request request = {settings.limits.memoryLimit, settings.limits.timeLimit,
                     settings.quiet ? 1u : 0u, 0};
  ssize_t sent = sendRecord(spawnerSocket, &request, sizeof(request), fds,
                            kChildDescriptors);
  if (sent != static_cast<ssize_t>(sizeof(request))) {
    spawnerGone();
    return -ENOTCONN;
  }
  for (;;) {
    Report report;
    int received;
    if (readReport(&report, &received, true) != 1) {
      spawnerGone();
      return -ENOTCONN;
    }
    if (report.kind == kExited) {
      // Delivered from the loop, never inside the caller's script.
      unreported.push_back(report);
      if (watchedLoop != nullptr)
        uv_timer_start(&reportLater, onReportLater, 0, 0);
      continue;
    }
    if (report.error != 0 || received < 0) {
      if (received >= 0) close(received);
      return -(report.error != 0 ? report.error : EPROTO);
    }
    *pid = report.pid;
    *pidfd = received;
    waiting[report.pid] = Waiting{owner, callback, received};
    holdLoop();
    return 0;
  }
}

void forget(pid_t pid) {
  waiting.erase(pid);
  holdLoop();
}

}  // namespace Spawner
