#include "tasks/CpuShare.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// cpu.max's period, in microseconds.
constexpr uint64_t kCgroupPeriodUs = 100000;

// Reads a small file whole (cgroup and proc files report no size); false
// when it cannot be read.
bool readSmall(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out->append(buffer, static_cast<size_t>(n));
    if (out->size() > (1 << 20)) {
      close(fd);
      return false;
    }
  }
}

// Writes text to a cgroup file in one write, as the kernel wants it.
bool writeSmall(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n == static_cast<ssize_t>(text.size());
}

// Whether a space-separated list (cgroup.controllers) holds word.
bool listHas(const std::string& list, const char* word) {
  size_t length = strlen(word);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(" \n", at);
    if (end == std::string::npos) end = list.size();
    if (end - at == length && list.compare(at, length, word) == 0) return true;
    at = end + 1;
  }
  return false;
}

bool markedDelegated(const std::string& directory) {
  for (const char* name : {"trusted.delegate", "user.delegate"}) {
    char mark[8];
    ssize_t n = getxattr(directory.c_str(), name, mark, sizeof(mark));
    if (n == 1 && mark[0] == '1') return true;
  }
  return false;
}

// The cgroup v2 directory this process was given to manage, ready for
// children with the cpu controller; "" when there is none. The processes
// in it (this one, the spawner) move to its leaf "host" first, since a
// cgroup that hands controllers to its children may hold no process
// itself.
std::string findDelegatedCgroup() {
  struct statfs filesystem;
  if (statfs("/sys/fs/cgroup", &filesystem) != 0 ||
      filesystem.f_type != CGROUP2_SUPER_MAGIC) {
    return "";
  }
  std::string own;
  if (!readSmall("/proc/self/cgroup", &own)) return "";
  // Under cgroup v2 alone the file is one line, "0::/path".
  if (own.compare(0, 3, "0::") != 0) return "";
  size_t end = own.find('\n');
  std::string path = own.substr(3, end == std::string::npos ? end : end - 3);
  if (path.empty() || path == "/" || path.find("/..") != std::string::npos) {
    return "";
  }
  std::string directory = "/sys/fs/cgroup" + path;
  std::string controllers;
  std::string subtree;
  if (!markedDelegated(directory) ||
      !readSmall(directory + "/cgroup.controllers", &controllers) ||
      !listHas(controllers, "cpu") ||
      !readSmall(directory + "/cgroup.subtree_control", &subtree)) {
    return "";
  }
  if (!listHas(subtree, "cpu")) {
    std::string leaf = directory + "/host";
    if (mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return "";
    std::string members;
    if (!readSmall(directory + "/cgroup.procs", &members)) return "";
    size_t at = 0;
    while (at < members.size()) {
      size_t line = members.find('\n', at);
      if (line == std::string::npos) line = members.size();
      // One that ended meanwhile cannot be moved, and need not be.
      if (line > at)
        writeSmall(leaf + "/cgroup.procs", members.substr(at, line - at));
      at = line + 1;
    }
    if (!writeSmall(directory + "/cgroup.subtree_control", "+cpu")) return "";
  }
  return directory;
}

bool cgroupLooked = false;
std::string cgroupRoot;

// The CPU time in nanoseconds of the process whose clock this is; false
// once it cannot be read (the process has ended).
bool processCpuTime(clockid_t clock, uint64_t* nanoseconds) {
  struct timespec now;
  if (clock_gettime(clock, &now) != 0) return false;
  *nanoseconds = static_cast<uint64_t>(now.tv_sec) * 1000000000 +
                 static_cast<uint64_t>(now.tv_nsec);
  return true;
}

}  // namespace

bool CpuShare::usesCgroups() {
  if (!cgroupLooked) {
    cgroupLooked = true;
    cgroupRoot = findDelegatedCgroup();
  }
  return !cgroupRoot.empty();
}

CpuShare* CpuShare::start(uv_loop_t* loop, pid_t pid, double share,
                          uint64_t windowMs, void* owner,
                          SignalCallback signal) {
  clockid_t clock;
  uint64_t first;
  if (clock_getcpuclockid(pid, &clock) != 0 || !processCpuTime(clock, &first))
    return nullptr;
  CpuShare* watch = new CpuShare;
  watch->_clock = clock;
  if (uv_timer_init(loop, &watch->_timer) != 0) {
    delete watch;
    return nullptr;
  }
  watch->_timer.data = watch;
  watch->_pid = pid;
  watch->_share = share;
  watch->_windowMs = windowMs;
  watch->_owner = owner;
  watch->_signal = signal;
  size_t samples = static_cast<size_t>(windowMs / kSampleMs);
  watch->_ring.assign(samples < 2 ? 2 : samples, first);
  if (usesCgroups()) {
    std::string directory = cgroupRoot + "/task-" + std::to_string(pid);
    if ((mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST) &&
        writeSmall(directory + "/cgroup.procs", std::to_string(pid))) {
      watch->_cgroup = directory;
    } else {
      // This child is held by the duty cycle instead.
      rmdir(directory.c_str());
    }
  }
  uv_timer_start(&watch->_timer, onTimer, kSampleMs, kSampleMs);
  // Watching a child never keeps the loop alive; the child does.
  uv_unref(reinterpret_cast<uv_handle_t*>(&watch->_timer));
  return watch;
}

void CpuShare::onTimer(uv_timer_t* handle) {
  static_cast<CpuShare*>(handle->data)->sample();
}

void CpuShare::sample() {
  if (_released) return;
  uint64_t now = uv_now(_timer.loop);
  if (_endingSince != 0) {
    if (now - _endingSince >= kEndGraceMs) {
      _released = true;
      uv_timer_stop(&_timer);
      _signal(_owner, SIGKILL);
    }
    return;
  }
  uint64_t cpu;
  // An ended child reports its end soon.
  if (!processCpuTime(_clock, &cpu)) return;
  uint64_t used = cpu - _ring[_next];
  _ring[_next] = cpu;
  _next = (_next + 1) % _ring.size();
  double allowance = _share * static_cast<double>(_windowMs) * 1e6;
  double use = static_cast<double>(used);
  if (!_throttled && use > allowance) {
    throttle(true);
    if (_heldSince == 0) _heldSince = now;
  } else if (_throttled && use <= allowance) {
    throttle(false);
  }
  if (_heldSince != 0 && use < allowance / 2) _heldSince = 0;
  if (_heldSince != 0 && now - _heldSince >= kHeldWindows * _windowMs) end();
}

void CpuShare::throttle(bool on) {
  _throttled = on;
  if (!_cgroup.empty()) {
    char text[64];
    if (on) {
      uint64_t quota =
          static_cast<uint64_t>(_share * static_cast<double>(kCgroupPeriodUs));
      if (quota < 1000) quota = 1000;
      snprintf(text, sizeof(text), "%llu %llu",
               static_cast<unsigned long long>(quota),
               static_cast<unsigned long long>(kCgroupPeriodUs));
    } else {
      snprintf(text, sizeof(text), "max %llu",
               static_cast<unsigned long long>(kCgroupPeriodUs));
    }
    if (writeSmall(_cgroup + "/cpu.max", text)) return;
    // A cgroup that no longer takes it: the duty cycle from here on.
    _cgroup.clear();
  }
  if (on == _stopped) return;
  _stopped = on;
  _signal(_owner, on ? SIGSTOP : SIGCONT);
}

void CpuShare::end() {
  _endingSince = uv_now(_timer.loop);
  if (_endingSince == 0) _endingSince = 1;
  // Pending while the child is stopped: it arrives once it is continued.
  _signal(_owner, SIGXCPU);
  if (_stopped) {
    _stopped = false;
    _signal(_owner, SIGCONT);
  }
}

void CpuShare::release() {
  if (_released) return;
  _released = true;
  uv_timer_stop(&_timer);
  if (_throttled && !_cgroup.empty()) {
    writeSmall(_cgroup + "/cpu.max", "max");
  }
  _throttled = false;
  if (_stopped) {
    _stopped = false;
    _signal(_owner, SIGCONT);
  }
}

void CpuShare::close() {
  release();
  // Empty once the child has ended; otherwise it stays (the child, killed
  // with its owner, leaves it empty soon, and the delegated cgroup's owner
  // removes it with the rest).
  if (!_cgroup.empty()) rmdir(_cgroup.c_str());
  _signal = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(&_timer), onClosed);
}

void CpuShare::onClosed(uv_handle_t* handle) {
  delete static_cast<CpuShare*>(handle->data);
}
