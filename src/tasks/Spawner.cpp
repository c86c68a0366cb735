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
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "tasks/Sandbox.h"

namespace {

// Parent to spawner: one per child, with its descriptors attached. Only
// the head and the roots' rootsLength bytes cross (NUL-terminated paths).
struct Request {
  uint64_t memoryLimit;
  uint64_t timeLimit;
  uint32_t quiet;
  uint32_t walls;
  uint32_t rootsLength;
  uint32_t reserved;
  char roots[Spawner::kMostRootBytes];
};
constexpr size_t kRequestHead = offsetof(Request, roots);

enum ReportKind : int32_t { kSpawned = 1, kExited = 2 };

// Spawner to parent. kSpawned answers the one request in flight (error 0
// with a pidfd attached, or a positive errno; flags say how the child was
// made); kExited reports a reaped child.
struct Report {
  int32_t kind;
  int32_t error;
  int32_t pid;
  int32_t signal;
  int64_t status;
  int32_t flags;
  int32_t reserved;
};
// A confined child made inside the sandbox's namespaces.
constexpr int32_t kInNamespaces = 1;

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
bool warnedOutsideNamespaces = false;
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
    Report report = {kExited, 0, pid, 0, 0, 0, 0};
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

// In the main spawner: its link to the sandbox spawner, which forks the
// confined children inside the sandbox's namespaces (-1: none, or gone).
// In the sandbox spawner: true.
int sandboxLink = -1;
bool inSandboxSpawner = false;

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

// The request's roots as paths; false when they are not well formed.
bool readRoots(const Request& request, std::vector<std::string>* roots) {
  size_t at = 0;
  while (at < request.rootsLength) {
    const char* path = request.roots + at;
    size_t length = strnlen(path, request.rootsLength - at);
    if (at + length == request.rootsLength || length == 0 || path[0] != '/')
      return false;
    roots->emplace_back(path, length);
    at += length + 1;
  }
  return roots->size() <= static_cast<size_t>(Sandbox::kMostRoots);
}

// In a new child: takes its settings from the request and puts up its
// walls. A child whose walls cannot go up ends before it runs anything.
void settleChild(const Request& request, pid_t taskParent,
                 SpawnedChild* child) {
  child->limits.memoryLimit = request.memoryLimit;
  child->limits.timeLimit = request.timeLimit;
  child->quiet = request.quiet != 0;
  child->parent = taskParent;
  child->walls = static_cast<ChildWalls>(request.walls);
  if (child->walls == ChildWalls::kDumpable) {
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    return;
  }
  if (child->walls != ChildWalls::kConfined) return;
  Sandbox::Confinement confinement;
  int status = readRoots(request, &confinement.roots) ? 0 : -EINVAL;
  if (status == 0) status = Sandbox::confine(confinement);
  if (status != 0) {
    dprintf(2, "isle: the task's sandbox could not be put up (%s); ending.\n",
            strerror(-status));
    _exit(Spawner::kSandboxFailedStatus);
  }
  child->roots = std::move(confinement.roots);
}

// Main spawner: hands a confined child's request to the sandbox spawner
// and passes its answer on to the parent, with the exits it reports
// meanwhile. False when the sandbox spawner has gone (the caller then
// forks the child itself).
bool relayToSandbox(int socket, const Request& request, size_t size,
                    const int fds[Spawner::kChildDescriptors]) {
  if (sandboxLink < 0) return false;
  ssize_t sent =
      sendRecord(sandboxLink, &request, size, fds, Spawner::kChildDescriptors);
  for (bool answered = false; sent == static_cast<ssize_t>(size);) {
    Report report;
    int pidfd = -1;
    int count;
    bool truncated;
    ssize_t got = receiveRecord(sandboxLink, &report, sizeof(report), 0, &pidfd,
                                1, &count, &truncated);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof(report))) {
      if (count > 0) close(pidfd);
      break;
    }
    sendReport(socket, report, count > 0 ? pidfd : -1);
    if (count > 0) close(pidfd);
    answered = report.kind == kSpawned;
    if (answered) return true;
  }
  close(sandboxLink);
  sandboxLink = -1;
  return false;
}

// Main spawner: passes on the exits the sandbox spawner reports.
void relayExits(int socket) {
  for (;;) {
    Report report;
    int pidfd = -1;
    int count;
    bool truncated;
    ssize_t got = receiveRecord(sandboxLink, &report, sizeof(report),
                                MSG_DONTWAIT, &pidfd, 1, &count, &truncated);
    if (count > 0) close(pidfd);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return;
    if (got != static_cast<ssize_t>(sizeof(report))) {
      close(sandboxLink);
      sandboxLink = -1;
      return;
    }
    if (report.kind == kExited) sendReport(socket, report, -1);
  }
}

// Serves requests on socket until it ends. Returns only in a new child
// (true), with its settings.
bool serveRequests(int socket, pid_t taskParent, SpawnedChild* child) {
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  sigprocmask(SIG_BLOCK, &children, nullptr);
  int exits = signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
  if (exits < 0) _exit(1);
  Request request;

  for (;;) {
    struct pollfd ready[3] = {
        {socket, POLLIN, 0}, {exits, POLLIN, 0}, {sandboxLink, POLLIN, 0}};
    if (poll(ready, sandboxLink >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (ready[1].revents != 0) {
      struct signalfd_siginfo info;
      while (read(exits, &info, sizeof(info)) > 0) {
      }
      reapChildren(socket);
    }
    if (sandboxLink >= 0 && ready[2].revents != 0) relayExits(socket);
    if (ready[0].revents == 0) continue;

    int fds[Spawner::kChildDescriptors] = {-1, -1, -1, -1, -1};
    int count;
    bool truncated;
    ssize_t got = receiveRecord(socket, &request, sizeof(request), 0, fds,
                                Spawner::kChildDescriptors, &count, &truncated);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) _exit(0);
    Report answer = {kSpawned, 0, 0, 0, 0, 0, 0};
    if (got < static_cast<ssize_t>(kRequestHead) ||
        request.rootsLength > sizeof(request.roots) ||
        static_cast<size_t>(got) != kRequestHead + request.rootsLength ||
        count != Spawner::kChildDescriptors || truncated) {
      answer.error = EINVAL;
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
      sendReport(socket, answer, -1);
      continue;
    }
    bool confined =
        request.walls == static_cast<uint32_t>(ChildWalls::kConfined);
    if (confined && !inSandboxSpawner &&
        relayToSandbox(socket, request, static_cast<size_t>(got), fds)) {
      for (int fd : fds) close(fd);
      continue;
    }
    pid_t pid = fork();
    if (pid == 0) {
      becomeChild(fds);
      settleChild(request, taskParent, child);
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
      if (inSandboxSpawner) answer.flags = kInNamespaces;
    }
    sendReport(socket, answer, pidfd);
    if (pidfd >= 0) close(pidfd);
  }
}

// Main spawner: forks the sandbox spawner, which enters the sandbox's
// namespaces once and forks every confined child inside them. Without
// namespaces (or when it cannot be made) the main spawner forks them.
// Returns true only in a child the sandbox spawner made.
bool startSandboxSpawner(int socket, pid_t taskParent, SpawnedChild* child) {
  if (!Sandbox::enabled() || !Sandbox::probe().namespaces) return false;
  int link[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0)
    return false;
  pid_t self = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(link[0]);
    close(link[1]);
    return false;
  }
  if (pid > 0) {
    close(link[1]);
    sandboxLink = link[0];
    // Its children come to this spawner if it dies before them, and are
    // reaped and reported here.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    return false;
  }
  close(link[0]);
  close(socket);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != self) _exit(0);
  prctl(PR_SET_NAME, "isle-sandbox", 0, 0, 0);
  // Without its namespaces it ends; the main spawner sees the link close
  // and forks the confined children itself.
  if (Sandbox::enterNamespaces() != 0) _exit(0);
  inSandboxSpawner = true;
  int kept = fcntl(link[1], F_DUPFD_CLOEXEC, 10);
  if (kept < 0 || dup2(kept, 3) < 0) _exit(1);
  close_range(4, ~0U, 0);
  if (serveRequests(3, taskParent, child)) return true;
  _exit(0);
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
  pid_t taskParent = getppid();
  // The filter is built once, here, and every child installs its copy.
  // A spawner that cannot build it makes no confined child (they fail to
  // start: confine() refuses without a filter).
  Sandbox::prepare();
  Sandbox::harden();
  if (startSandboxSpawner(socket, taskParent, child)) return true;
  return serveRequests(socket, taskParent, child);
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
  Request request;
  request.memoryLimit = settings.limits.memoryLimit;
  request.timeLimit = settings.limits.timeLimit;
  request.quiet = settings.quiet ? 1u : 0u;
  request.walls = static_cast<uint32_t>(settings.walls);
  request.rootsLength = 0;
  request.reserved = 0;
  if (settings.roots.size() > static_cast<size_t>(Sandbox::kMostRoots))
    return -E2BIG;
  for (const std::string& root : settings.roots) {
    if (root.size() + 1 > sizeof(request.roots) - request.rootsLength)
      return -ENAMETOOLONG;
    memcpy(request.roots + request.rootsLength, root.c_str(), root.size() + 1);
    request.rootsLength += static_cast<uint32_t>(root.size() + 1);
  }
  size_t size = kRequestHead + request.rootsLength;
  ssize_t sent =
      sendRecord(spawnerSocket, &request, size, fds, kChildDescriptors);
  if (sent != static_cast<ssize_t>(size)) {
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
    if (settings.walls == ChildWalls::kConfined &&
        (report.flags & kInNamespaces) == 0 && Sandbox::probe().namespaces &&
        !warnedOutsideNamespaces) {
      warnedOutsideNamespaces = true;
      fflush(stdout);
      fprintf(stderr,
              "isle: sandbox: untrusted tasks start outside the sandbox's "
              "namespaces (they could not be entered); the filter and "
              "Landlock still hold\n");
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
