#include "tasks/ChildProcess.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/Program.h"
#include "tasks/PacketChannel.h"
#include "tasks/Sandbox.h"
#include "tasks/TaskOptions.h"
#include "tasks/TaskOutput.h"

namespace {

// A pipe with less room than this was cut down by the system (the user's
// allowance of pipe memory is used up); a large packet would cross it in
// many small steps.
constexpr int kLeastPipeRoom = 64 * 1024;
// The room asked for in each direction (the most an unprivileged process
// may ask for by default): large packets cross in few writes, and a
// flooding peer's requests reach the reader, whose back-pressure then
// applies, rather than piling up unseen in the pipe. The pages are taken
// only while bytes are in the pipe.
constexpr int kPipeRoom = 1024 * 1024;

// The ends of a task pipe for each side: {read, write, bulk}. Two one-way
// pipes (cheaper per round trip) and a socket pair for large payloads
// (which a socket moves faster), or one socket where pipes would be cut
// down (then each side's three ends are the same descriptor). 0 or a libuv
// error.
int makeTaskPipe(int parentEnds[3], int childEnds[3]) {
  int down[2];
  int up[2];
  if (pipe2(down, O_CLOEXEC) != 0) return uv_translate_sys_error(errno);
  if (pipe2(up, O_CLOEXEC) != 0) {
    int error = errno;
    close(down[0]);
    close(down[1]);
    return uv_translate_sys_error(error);
  }
  int bulk[2];
  if (fcntl(down[0], F_GETPIPE_SZ) >= kLeastPipeRoom &&
      fcntl(up[0], F_GETPIPE_SZ) >= kLeastPipeRoom &&
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bulk) == 0) {
    // Best effort: past the user's allowance the pipes keep their size.
    fcntl(down[0], F_SETPIPE_SZ, kPipeRoom);
    fcntl(up[0], F_SETPIPE_SZ, kPipeRoom);
    parentEnds[0] = up[0];
    parentEnds[1] = down[1];
    parentEnds[2] = bulk[0];
    childEnds[0] = down[0];
    childEnds[1] = up[1];
    childEnds[2] = bulk[1];
    return 0;
  }
  for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return uv_translate_sys_error(errno);
  }
  parentEnds[0] = parentEnds[1] = parentEnds[2] = pair[0];
  childEnds[0] = childEnds[1] = childEnds[2] = pair[1];
  return 0;
}

}  // namespace

ChildProcess::ChildProcess() { memset(&_process, 0, sizeof(_process)); }

int ChildProcess::open(const TaskOptions& options, PacketChannel* channel,
                       TaskOutput* output, ExitCallback exited, void* owner) {
  _exitCallback = exited;
  _owner = owner;
  _limits = options.limits;
  _exec = options.exec;
  _sandbox = options.sandbox;
  _roots = options.roots;
  _cpuShare = options.cpuShare;
  _cpuWindow = options.cpuWindow;
  _channel = channel;
  // The child's ends: its task pipe, its standard output and error (the
  // parent's own, or pipes the parent reads).
  int parentEnds[3] = {-1, -1, -1};
  int childEnds[3] = {-1, -1, -1};
  int status = makeTaskPipe(parentEnds, childEnds);
  if (status != 0) return status;
  status = channel->open(parentEnds[0], parentEnds[1],
                         parentEnds[2] != parentEnds[0] ? parentEnds[2] : -1);
  int fds[Spawner::kChildDescriptors] = {childEnds[0], 1, 2, childEnds[1],
                                         childEnds[2]};
  if (status == 0 && output != nullptr) {
    status = output->openPipes(fds + 1);
    if (status != 0) {
      // It closed what it had made.
      fds[1] = 1;
      fds[2] = 2;
    }
  }
  memcpy(_childFds, fds, sizeof(fds));
  if (status != 0) closeChildEnds();
  return status;
}

int ChildProcess::start(uv_loop_t* loop, Trust trust) {
  SpawnedChild settings;
  settings.limits = _limits;
  settings.quiet = quietProgress;
  if (trust == Trust::kUntrusted) {
    // Trusted tasks have services the filter would refuse; an untrusted
    // one is walled in unless the sandbox is off for it.
    bool walled = _sandbox && Sandbox::enabled();
    settings.walls = walled ? ChildWalls::kConfined : ChildWalls::kDumpable;
    if (walled) settings.roots = _roots;
  }
  int status = -ENOTCONN;
  if (!_exec && Spawner::available()) {
    Spawner::watch(loop);
    // Output still buffered here must not be written twice.
    fflush(stdout);
    status = Spawner::spawn(settings, _childFds, this, onSpawnedExit, &_pid,
                            &_pidfd);
    if (status == 0) _forked = true;
  }
  // Without a spawner (or when asked) the program is executed.
  if (status == -ENOTCONN) status = execute(loop, settings, _childFds);
  closeChildEnds();
  _started = status == 0;
  if (_started && _cpuShare > 0) {
    _cpuWatch = CpuShare::start(loop, _forked ? _pid : _process.pid, _cpuShare,
                                _cpuWindow, this, onCpuSignal);
  }
  // libuv's error codes are the negated errno values here.
  return status;
}

void ChildProcess::closeChildEnds() {
  int* fds = _childFds;
  if (fds[0] >= 0) close(fds[0]);
  if (fds[3] >= 0 && fds[3] != fds[0]) close(fds[3]);
  if (fds[4] >= 0 && fds[4] != fds[0]) close(fds[4]);
  for (int i = 1; i < 3; ++i) {
    if (fds[i] > 2) close(fds[i]);
  }
  for (int i = 0; i < Spawner::kChildDescriptors; ++i) fds[i] = -1;
}

int ChildProcess::execute(uv_loop_t* loop, const SpawnedChild& settings,
                          const int fds[Spawner::kChildDescriptors]) {
  // The child makes its isolate with the limits, and puts up its walls
  // before that, so they go on its command line.
  std::vector<std::string> words = {
      "--child",
      "--memory-limit=" + std::to_string(settings.limits.memoryLimit),
      "--time-limit=" + std::to_string(settings.limits.timeLimit)};
  if (settings.quiet) words.push_back("--quiet");
  if (!Sandbox::enabled()) words.push_back("--no-sandbox");
  if (settings.walls == ChildWalls::kConfined) {
    words.push_back("--walls=confined");
    for (const std::string& root : settings.roots)
      words.push_back("--root=" + root);
  } else if (settings.walls == ChildWalls::kDumpable) {
    words.push_back("--walls=dumpable");
  }
  std::vector<char*> args = {executablePath};
  for (std::string& word : words) args.push_back(&word[0]);
  args.push_back(nullptr);
  uv_stdio_container_t stdio[Spawner::kChildDescriptors];
  for (int i = 0; i < Spawner::kChildDescriptors; ++i) {
    stdio[i].flags = UV_INHERIT_FD;
    stdio[i].data.fd = fds[i];
  }
  uv_process_options_t options;
  memset(&options, 0, sizeof(options));
  options.file = executablePath;
  options.args = args.data();
  options.exit_cb = onProcessExit;
  options.stdio_count = Spawner::kChildDescriptors;
  options.stdio = stdio;
  _process.data = this;
  // Output still buffered here must not be written twice.
  fflush(stdout);
  return uv_spawn(loop, &_process, &options);
}

void ChildProcess::signal(int signal) {
  // After the exit notification the process id may belong to another
  // process; before it the child is at worst a zombie its parent (this
  // task or the spawner) has not reaped. A pidfd names one process only.
  if (!_started || _exited) return;
  if (_cpuWatch != nullptr && signal != SIGSTOP && signal != SIGCONT &&
      signal != SIGXCPU) {
    _cpuWatch->release();
  }
  if (_forked) {
    if (_pidfd >= 0) Spawner::signalPidfd(_pidfd, signal);
  } else {
    uv_process_kill(&_process, signal);
  }
}

void ChildProcess::onCpuSignal(void* owner, int signal) {
  ChildProcess* process = static_cast<ChildProcess*>(owner);
  // A stopped child takes nothing from its pipe: its stall watch waits.
  if (signal == SIGSTOP) process->_channel->gate().peerStopped(true);
  process->signal(signal);
  if (signal == SIGCONT) process->_channel->gate().peerStopped(false);
}

void ChildProcess::closeCpuShare() {
  if (_cpuWatch == nullptr) return;
  _cpuWatch->close();
  _cpuWatch = nullptr;
}

void ChildProcess::forget() {
  closeCpuShare();
  closeChildEnds();
  if (_pidfd < 0) return;
  if (!_exited) Spawner::forget(_pid);
  close(_pidfd);
  _pidfd = -1;
}

bool ChildProcess::handleOpen() const {
  return _process.loop != nullptr &&
         !uv_is_closing(reinterpret_cast<const uv_handle_t*>(&_process));
}

void ChildProcess::closeHandle(void (*closed)(void* owner)) {
  _closedCallback = closed;
  _process.data = this;
  uv_close(reinterpret_cast<uv_handle_t*>(&_process), onProcessClosed);
}

void ChildProcess::onProcessClosed(uv_handle_t* handle) {
  ChildProcess* process = static_cast<ChildProcess*>(handle->data);
  process->_closedCallback(process->_owner);
}

void ChildProcess::onSpawnedExit(void* process, int64_t status, int signal) {
  static_cast<ChildProcess*>(process)->ended(status, signal);
}

void ChildProcess::onProcessExit(uv_process_t* process, int64_t status,
                                 int signal) {
  static_cast<ChildProcess*>(process->data)->ended(status, signal);
}

void ChildProcess::ended(int64_t status, int signal) {
  _exited = true;
  closeCpuShare();
  if (_exitCallback != nullptr) _exitCallback(_owner, status, signal);
}
