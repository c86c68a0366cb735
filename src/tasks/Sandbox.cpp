#include "tasks/Sandbox.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/Program.h"

namespace {

// Landlock's interface, as the kernel defines it; the system's headers may
// be older than the kernel.
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
// Every file system right of each ABI: what the ruleset refuses unless a
// rule grants it.
uint64_t handledFileRights(int abi) {
  uint64_t rights = (1ULL << 13) - 1;  // ABI 1: execute ... make symlink
  if (abi >= 2) rights |= 1ULL << 13;  // refer (link and rename across)
  if (abi >= 3) rights |= 1ULL << 14;  // truncate
  if (abi >= 5) rights |= 1ULL << 15;  // ioctl on devices
  return rights;
}
constexpr uint64_t kNetBindTcp = 1ULL << 0;
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;
struct RulesetAttributes {
  uint64_t handledFiles;
  uint64_t handledNet;  // ABI 4
  uint64_t scoped;      // ABI 6
};
struct PathBeneath {
  uint64_t allowed;
  int32_t parent;
} __attribute__((packed));
constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

// The highest ABI this code knows the rights of.
constexpr int kNewestLandlock = 6;

int landlockCeiling = 0;
bool probed = false;
Sandbox::Support support;
bool switchedOff = false;

// The filter, as built once by prepare(), and where it compares a pid
// with the placeholder that each child replaces with its own.
std::vector<sock_filter> program;
std::vector<size_t> pidSlots;
// No pid comes near it (the kernel's limit is 2^22).
constexpr uint32_t kPidPlaceholder = 0x7ffff1d0;

// The calls a task makes, by what they serve. Any call not named is
// refused with EPERM; those below kKilled end the process.
const char* const kAllowed[] = {
    // Memory: the engine's heaps and code (executable pages included),
    // its protection keys where the processor has them.
    "mmap",
    "munmap",
    "mprotect",
    "madvise",
    "mremap",
    "brk",
    "msync",
    "mincore",
    "pkey_alloc",
    "pkey_free",
    "pkey_mprotect",
    // Threads (clone is allowed with thread flags only, below), futexes,
    // the thread's own registrations.
    "futex",
    "set_robust_list",
    "get_robust_list",
    "rseq",
    "set_tid_address",
    "sched_yield",
    "sched_getaffinity",
    "sched_getparam",
    "sched_getscheduler",
    "gettid",
    "exit",
    "exit_group",
    "restart_syscall",
    // Descriptors it holds: the task pipe and the bulk socket, its output,
    // the loop's own pipes, eventfd and epoll.
    "read",
    "readv",
    "pread64",
    "preadv",
    "write",
    "writev",
    "close",
    "close_range",
    "dup",
    "dup2",
    "dup3",
    "lseek",
    "pipe",
    "pipe2",
    "eventfd2",
    "epoll_create",
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "epoll_pwait",
    "epoll_pwait2",
    "poll",
    "ppoll",
    "select",
    "pselect6",
    "sendmsg",
    "recvmsg",
    "sendto",
    "recvfrom",
    "setsockopt",
    "getsockopt",
    "shutdown",
    "getsockname",
    "getpeername",
    "fdatasync",
    "fsync",
    // Reading files (opening only for reading, below; Landlock says where):
    // scripts and modules, the time zone, the engine's own look at its maps.
    "fstat",
    "newfstatat",
    "stat",
    "lstat",
    "statx",
    "access",
    "faccessat",
    "faccessat2",
    "readlink",
    "readlinkat",
    "getdents64",
    "getcwd",
    "statfs",
    "fstatfs",
    // Clocks, timers, sleep, resource use.
    "clock_gettime",
    "clock_getres",
    "clock_nanosleep",
    "gettimeofday",
    "time",
    "nanosleep",
    "getrusage",
    "times",
    "sysinfo",
    "uname",
    "getrandom",
    "getcpu",
    "getrlimit",
    "setrlimit",
    // Signals: its own handlers and masks (sending only to itself, below).
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "rt_sigpending",
    "rt_sigtimedwait",
    "rt_sigsuspend",
    "sigaltstack",
    // Who it is.
    "getpid",
    "getppid",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "getresuid",
    "getresgid",
    "getgroups",
};

// Calls no code of the task makes (not the engine, libuv nor the C
// library as the task uses them): only injected code would, so the
// process ends at once (SIGSYS) rather than let it probe further.
const char* const kKilled[] = {
    "ptrace",
    "process_vm_readv",
    "process_vm_writev",
    "execve",
    "execveat",
    "bpf",
    "perf_event_open",
    "userfaultfd",
    "keyctl",
    "add_key",
    "request_key",
    "io_uring_setup",
    "io_uring_enter",
    "io_uring_register",
    "unshare",
    "setns",
    "mount",
    "umount2",
    "pivot_root",
    "chroot",
    "open_tree",
    "move_mount",
    "fsopen",
    "fsconfig",
    "fsmount",
    "fspick",
    "mount_setattr",
    "kexec_load",
    "kexec_file_load",
    "init_module",
    "finit_module",
    "delete_module",
    "open_by_handle_at",
    "pidfd_getfd",
    "iopl",
    "ioperm",
    "swapon",
    "swapoff",
    "reboot",
    "quotactl",
    "lookup_dcookie",
    "name_to_handle_at",
};

// The sanitizer build (CMake's ISLE_SANITIZE) checks for leaks at the exit
// of every task, untrusted ones too. The check stops the world: the task
// clones a helper process (CLONE_VM | CLONE_FS | CLONE_FILES |
// CLONE_UNTRACED), names it its tracer (PR_SET_PTRACER) and waits for it
// (wait4 on its pid); the helper lists /proc/<pid>/task (getdents, the old
// call, on x86-64), attaches to each thread with ptrace and waits for each
// stop (wait4 on the thread's id). Attaching needs a dumpable task. That
// build alone keeps tasks dumpable and allows those calls; a release
// build's filter has none of them.
#if defined(ISLE_SANITIZE)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

int addRule(scmp_filter_ctx filter, uint32_t action, const char* name,
            unsigned count = 0, const scmp_arg_cmp* compare = nullptr) {
  int number = seccomp_syscall_resolve_name(name);
  // A call this system's table does not know cannot be made either.
  if (number == __NR_SCMP_ERROR) return 0;
  return seccomp_rule_add_array(filter, action, number, count, compare);
}

int addOneOf(scmp_filter_ctx filter, const char* name, unsigned argument,
             const std::vector<uint64_t>& values) {
  for (uint64_t value : values) {
    scmp_arg_cmp compare = SCMP_CMP(argument, SCMP_CMP_EQ, value);
    int status = addRule(filter, SCMP_ACT_ALLOW, name, 1, &compare);
    if (status != 0) return status;
  }
  return 0;
}

int buildRules(scmp_filter_ctx filter) {
  int status = 0;
  for (const char* name : kAllowed) {
    if ((status = addRule(filter, SCMP_ACT_ALLOW, name)) != 0) return status;
  }
  for (const char* name : kKilled) {
    if (kSanitizer && strcmp(name, "ptrace") == 0) continue;
    if ((status = addRule(filter, SCMP_ACT_KILL_PROCESS, name)) != 0)
      return status;
  }
  // New threads only: shared memory, files, handlers and thread group, and
  // no namespace flag. Processes are not made (fork, vfork and clone for a
  // process are refused).
  const uint64_t threadFlags = CLONE_VM | CLONE_THREAD | CLONE_SIGHAND;
  const uint64_t checkedFlags = threadFlags | CLONE_NEWNS | CLONE_NEWCGROUP |
                                CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                CLONE_NEWPID | CLONE_NEWNET | CLONE_PTRACE;
  scmp_arg_cmp thread =
      SCMP_CMP(0, SCMP_CMP_MASKED_EQ, checkedFlags, threadFlags);
  if ((status = addRule(filter, SCMP_ACT_ALLOW, "clone", 1, &thread)) != 0)
    return status;
  if (kSanitizer) {
    // The leak check's helper (see kSanitizer): a process sharing memory
    // and files, its listing of the threads, the tracing of each, and
    // waits on a given process or thread (a negative pid, as -1 for any
    // child, is refused; the filter compares all 64 bits of the argument).
    scmp_arg_cmp helper =
        SCMP_CMP(0, SCMP_CMP_MASKED_EQ, checkedFlags, CLONE_VM);
    scmp_arg_cmp onePid = SCMP_CMP(0, SCMP_CMP_LT, 0x80000000);
    if ((status = addRule(filter, SCMP_ACT_ALLOW, "clone", 1, &helper)) != 0 ||
        (status = addRule(filter, SCMP_ACT_ALLOW, "getdents")) != 0 ||
        (status = addRule(filter, SCMP_ACT_ALLOW, "wait4", 1, &onePid)) != 0 ||
        (status = addRule(filter, SCMP_ACT_ALLOW, "ptrace")) != 0 ||
        (status = addOneOf(filter, "prctl", 0,
                           {PR_SET_PTRACER, PR_GET_DUMPABLE})) != 0) {
      return status;
    }
  }
  // Its arguments sit in a struct the filter cannot read: refused as
  // unknown, the C library falls back to clone and open.
  for (const char* name : {"clone3", "openat2"}) {
    if ((status = addRule(filter, SCMP_ACT_ERRNO(ENOSYS), name)) != 0)
      return status;
  }
  // Opening for reading only (no write access, no creating, truncating or
  // appending).
  const uint64_t writing = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
  scmp_arg_cmp openFlags = SCMP_CMP(1, SCMP_CMP_MASKED_EQ, writing, 0);
  scmp_arg_cmp openatFlags = SCMP_CMP(2, SCMP_CMP_MASKED_EQ, writing, 0);
  if ((status = addRule(filter, SCMP_ACT_ALLOW, "open", 1, &openFlags)) != 0 ||
      (status = addRule(filter, SCMP_ACT_ALLOW, "openat", 1, &openatFlags)) !=
          0) {
    return status;
  }
  // Signals to its own threads only: the pid is the child's, written in
  // after the fork.
  scmp_arg_cmp self = SCMP_CMP(0, SCMP_CMP_EQ, kPidPlaceholder);
  if ((status = addRule(filter, SCMP_ACT_ALLOW, "tgkill", 1, &self)) != 0 ||
      (status = addRule(filter, SCMP_ACT_ALLOW, "kill", 1, &self)) != 0) {
    return status;
  }
  // Limits of its own process only (prlimit on another process of the
  // same user would move that one's).
  scmp_arg_cmp own = SCMP_CMP(0, SCMP_CMP_EQ, 0);
  if ((status = addRule(filter, SCMP_ACT_ALLOW, "prlimit64", 1, &own)) != 0)
    return status;
  // Thread names and the names of anonymous mappings; never dumpable
  // again, no other process's parent-death or tracer settings.
  if ((status = addOneOf(filter, "prctl", 0,
                         {PR_SET_NAME, PR_GET_NAME, 0x53564d41 /* SET_VMA */,
                          PR_GET_NO_NEW_PRIVS, PR_CAPBSET_READ})) != 0) {
    return status;
  }
  // Descriptor flags and pipe sizes, never an owner for signals (F_SETOWN
  // would let I/O signal another process).
  if ((status = addOneOf(filter, "fcntl", 1,
                         {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL,
                          F_SETFL, F_GETPIPE_SZ, F_SETPIPE_SZ})) != 0) {
    return status;
  }
  // Blocking mode, close-on-exec and whether a descriptor is a terminal;
  // nothing that writes to a terminal (TIOCSTI) or reaches a device.
  return addOneOf(filter, "ioctl", 1,
                  {FIONBIO, FIOCLEX, FIONCLEX, TCGETS, TIOCGWINSZ, FIONREAD});
}

// The filter's instructions, exported through an anonymous file.
int exportProgram(scmp_filter_ctx filter) {
  int file = static_cast<int>(syscall(SYS_memfd_create, "filter", MFD_CLOEXEC));
  if (file < 0) return -errno;
  int status = seccomp_export_bpf(filter, file);
  off_t size = status == 0 ? lseek(file, 0, SEEK_END) : -1;
  if (status == 0 && (size <= 0 || size % sizeof(sock_filter) != 0))
    status = -EINVAL;
  if (status == 0) {
    program.resize(size / sizeof(sock_filter));
    if (pread(file, program.data(), size, 0) != size) status = -EIO;
  }
  close(file);
  if (status != 0) {
    program.clear();
    return status;
  }
  for (size_t i = 0; i < program.size(); ++i) {
    const sock_filter& step = program[i];
    if (step.code == (BPF_JMP | BPF_JEQ | BPF_K) && step.k == kPidPlaceholder)
      pidSlots.push_back(i);
  }
  // The rules of kill and tgkill compare it (the tree may share one
  // comparison between them).
  if (pidSlots.empty()) {
    program.clear();
    return -EINVAL;
  }
  return 0;
}

int openPath(const char* path, bool* directory) {
  int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat about;
  if (fstat(fd, &about) != 0) {
    int error = errno;
    close(fd);
    return -error;
  }
  *directory = S_ISDIR(about.st_mode);
  return fd;
}

int addReadRule(int ruleset, const char* path) {
  bool directory = false;
  int fd = openPath(path, &directory);
  // What is not there cannot be read either.
  if (fd == -ENOENT || fd == -ENOTDIR) return 0;
  if (fd < 0) return fd;
  PathBeneath rule = {directory ? kReadFile | kReadDir : kReadFile, fd};
  long added =
      syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0);
  int error = errno;
  close(fd);
  return added == 0 ? 0 : -error;
}

// What the engine and the C library read besides the task's own folders:
// the time zone, OpenSSL's configuration (random values), the random and
// null devices, and the process's own /proc entries (its maps, its
// memory use).
const char* const kSystemReads[] = {
    "/etc/localtime",
    "/usr/share/zoneinfo",
    "/usr/share/zoneinfo-icu",
    "/etc/ssl/openssl.cnf",
    "/usr/lib/ssl/openssl.cnf",
    "/usr/lib/ssl/openssl-groups.cnf",
    "/dev/urandom",
    "/dev/null",
    "/proc/self",
};

// The file LSAN_OPTIONS names as suppressions=, or "".
std::string leakSuppressions() {
  const char* options = getenv("LSAN_OPTIONS");
  if (options == nullptr) return std::string();
  std::string text = options;
  const std::string key = "suppressions=";
  size_t at = text.find(key);
  if (at == std::string::npos || (at > 0 && text[at - 1] != ':'))
    return std::string();
  size_t start = at + key.size();
  return text.substr(start, text.find(':', start) - start);
}

int restrictFiles(const Sandbox::Confinement& confinement, int abi) {
  RulesetAttributes attributes = {handledFileRights(abi), 0, 0};
  size_t size = sizeof(uint64_t);
  if (abi >= 4) {
    attributes.handledNet = kNetBindTcp | kNetConnectTcp;
    size = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    attributes.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof(attributes);
  }
  int ruleset = static_cast<int>(
      syscall(SYS_landlock_create_ruleset, &attributes, size, 0));
  if (ruleset < 0) return -errno;
  int status = 0;
  for (const std::string& root : confinement.roots) {
    if ((status = addReadRule(ruleset, root.c_str())) != 0) break;
  }
  for (const char* path : kSystemReads) {
    if (status != 0) break;
    status = addReadRule(ruleset, path);
  }
  // The script libraries beside the program (URL, events), which every
  // task loads on first use.
  if (status == 0)
    status = addReadRule(ruleset, programFilePath("lib").c_str());
  // The leak check reads its suppressions when it runs, at the task's exit.
  std::string suppressions = kSanitizer ? leakSuppressions() : std::string();
  if (status == 0 && !suppressions.empty())
    status = addReadRule(ruleset, suppressions.c_str());
  if (status == 0 && syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
    status = -errno;
  close(ruleset);
  return status;
}

int installFilter() {
  if (program.empty()) return -EINVAL;
  // The copy is this process's own after the fork; the spawner's stays
  // with the placeholder.
  uint32_t pid = static_cast<uint32_t>(getpid());
  for (size_t slot : pidSlots) program[slot].k = pid;
  sock_fprog filter = {static_cast<unsigned short>(program.size()),
                       program.data()};
  long installed = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                           SECCOMP_FILTER_FLAG_TSYNC, &filter);
  return installed == 0 ? 0 : -errno;
}

int writeFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  ssize_t wrote = write(fd, text.data(), text.size());
  int error = errno;
  close(fd);
  return wrote == static_cast<ssize_t>(text.size()) ? 0 : -error;
}

int readNumber(const char* path, long* value) {
  FILE* file = fopen(path, "re");
  if (file == nullptr) return -errno;
  int got = fscanf(file, "%ld", value);
  fclose(file);
  return got == 1 ? 0 : -EINVAL;
}

}  // namespace

namespace Sandbox {

void limitLandlock(int abi) { landlockCeiling = abi; }

const Support& probe() {
  if (probed) return support;
  probed = true;
  long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  if (abi > kNewestLandlock) abi = kNewestLandlock;
  if (landlockCeiling > 0 && abi > landlockCeiling) abi = landlockCeiling;
  support.landlock = abi > 0 ? static_cast<int>(abi) : 0;
  // Debian's switch, the kernel's count, and Ubuntu's AppArmor switch.
  long value = 0;
  bool allowed = true;
  if (readNumber("/proc/sys/kernel/unprivileged_userns_clone", &value) == 0 &&
      value == 0 && geteuid() != 0) {
    allowed = false;
  }
  if (readNumber("/proc/sys/user/max_user_namespaces", &value) == 0 &&
      value == 0) {
    allowed = false;
  }
  if (readNumber("/proc/sys/kernel/apparmor_restrict_unprivileged_userns",
                 &value) == 0 &&
      value != 0 && geteuid() != 0) {
    allowed = false;
  }
  support.namespaces = allowed;
  return support;
}

int prepare() {
  if (!program.empty()) return 0;
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return -ENOMEM;
  // A binary tree of calls: a few comparisons per call, not one per rule.
  seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  int status = buildRules(filter);
  if (status == 0) status = exportProgram(filter);
  seccomp_release(filter);
  return status;
}

int harden() {
  if (switchedOff || kSanitizer) return 0;
  return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : -errno;
}

int enterNamespaces() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  // The maps are written through /proc/self, which is root's while the
  // process is not dumpable.
  if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return -errno;
  int status = 0;
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) status = -errno;
  if (status == 0) status = writeFile("/proc/self/setgroups", "deny");
  if (status == 0) {
    status = writeFile("/proc/self/uid_map",
                       std::to_string(uid) + " " + std::to_string(uid) + " 1");
  }
  if (status == 0) {
    status = writeFile("/proc/self/gid_map",
                       std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  if (status == 0 &&
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    status = -errno;
  }
  // The namespace's capabilities are of no use to a task: every one goes.
  if (status == 0) {
    for (int cap = 0; cap <= 63; ++cap) {
      if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
        status = -errno;
        break;
      }
    }
  }
  if (status == 0) {
    struct {
      uint32_t version;
      int pid;
    } header = {0x20080522 /* _LINUX_CAPABILITY_VERSION_3 */, 0};
    uint32_t none[6] = {0, 0, 0, 0, 0, 0};
    if (syscall(SYS_capset, &header, none) != 0) status = -errno;
  }
  harden();
  return status;
}

int confine(const Confinement& confinement) {
  if (switchedOff) return 0;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
  if (!kSanitizer && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return -errno;
  struct rlimit none = {0, 0};
  struct rlimit descriptors = {kMostDescriptors, kMostDescriptors};
  if (setrlimit(RLIMIT_CORE, &none) != 0 ||
      setrlimit(RLIMIT_NOFILE, &descriptors) != 0) {
    return -errno;
  }
  int abi = probe().landlock;
  if (abi > 0) {
    int status = restrictFiles(confinement, abi);
    if (status != 0) return status;
  }
  return installFilter();
}

void disable() { switchedOff = true; }

bool enabled() { return !switchedOff; }

}  // namespace Sandbox
