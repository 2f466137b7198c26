// Writing into an unnamed (or hidden) temporary file, then linking or
// renaming it over the target, with its owner, mode and cleanup on signals.

#include "sys/safe_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

namespace {

// Attempts at a fresh temporary name before giving up.
constexpr int kMaxTempAttempts = 100;
// Longest file name (one path component) on the file systems in use.
constexpr size_t kMaxNameLength = NAME_MAX;

// Signals that end a process by default and come from outside it (a closed
// terminal, a closed pipe, kill, limits). A temporary file with a name is
// removed before any of them takes effect.
constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,   SIGALRM, SIGTERM,
                                   SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
constexpr int kNumCleanupSignals = sizeof(kCleanupSignals) / sizeof(kCleanupSignals[0]);

// The one piece of process-wide state: the named temporary file being
// written, so that a signal can remove it. Only ever changed with the
// signals above blocked, and read by the handler, which does nothing but
// unlink and re-raise.
volatile sig_atomic_t g_temp_active = 0;
volatile sig_atomic_t g_temp_dir = AT_FDCWD;  // the folder g_temp_path is relative to
const char* volatile g_temp_path = nullptr;
struct sigaction g_old_actions[kNumCleanupSignals];

void CleanupSet(sigset_t* set) {
  sigemptyset(set);
  for (int sig : kCleanupSignals) sigaddset(set, sig);
}

void RemoveTempAndReraise(int sig) {
  if (g_temp_active && g_temp_path) unlinkat(g_temp_dir, g_temp_path, 0);
  g_temp_active = 0;
  for (int i = 0; i < kNumCleanupSignals; ++i) {
    if (kCleanupSignals[i] == sig) sigaction(sig, &g_old_actions[i], nullptr);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

// Blocks the cleanup signals for its lifetime, so the registry and the file
// it names change together.
class SignalGuard {
 public:
  SignalGuard() {
    sigset_t set;
    CleanupSet(&set);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalGuard() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  sigset_t old_;
};

// Installs the cleanup handler for the duration of one write, leaving
// signals that were ignored ignored, and restores the previous actions.
class CleanupHandler {
 public:
  CleanupHandler() {
    struct sigaction sa {};
    sa.sa_handler = RemoveTempAndReraise;
    CleanupSet(&sa.sa_mask);
    for (int i = 0; i < kNumCleanupSignals; ++i) {
      sigaction(kCleanupSignals[i], nullptr, &g_old_actions[i]);
      if (g_old_actions[i].sa_handler != SIG_IGN) sigaction(kCleanupSignals[i], &sa, nullptr);
    }
  }
  ~CleanupHandler() {
    for (int i = 0; i < kNumCleanupSignals; ++i) {
      sigaction(kCleanupSignals[i], &g_old_actions[i], nullptr);
    }
  }
  CleanupHandler(const CleanupHandler&) = delete;
  CleanupHandler& operator=(const CleanupHandler&) = delete;
};

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A hidden name beside the target for the given attempt. A target name near
// the length limit must not make it too long, so the part borrowed from the
// target is shortened instead.
std::string TempName(const std::string& target, int attempt) {
  // Appended piecewise: chained operator+ trips a false -Wrestrict.
  std::string tag = ".";
  tag += std::to_string(getpid());
  tag += '-';
  tag += std::to_string(attempt);
  tag += ".tmp";
  const size_t room = kMaxNameLength - 1 - std::min(tag.size(), kMaxNameLength - 1);
  return DirName(target) + "/." + BaseName(target).substr(0, room) + tag;
}

// Calls claim with fresh temporary names until one is free (claim returns 0
// for success, or an errno; EEXIST asks for the next name). With the signals
// blocked, a claimed name is registered for removal at once.
template <typename Claim>
bool ClaimTempName(int dir, const std::string& target, Claim claim, std::string* temp) {
  SignalGuard guard;
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    *temp = TempName(target, attempt);
    const int error = claim(*temp);
    if (error == EEXIST) continue;
    if (error != 0) {
      errno = error;
      return false;
    }
    g_temp_dir = dir;
    g_temp_path = temp->c_str();
    g_temp_active = 1;
    return true;
  }
  errno = EEXIST;
  return false;
}

/*
Gives the new file the replaced one's owner, group and mode where the
process may: anyone can keep their own files, a member can keep a file's
group, root can keep everything. When the owner cannot be kept, the
set-user-ID and set-group-ID bits are dropped, since they would now grant
this process's identity.
*/
bool KeepOwnershipAndMode(int fd, const struct stat& old) {
  mode_t mode = old.st_mode & 07777;
  if (old.st_uid != geteuid() || old.st_gid != getegid()) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
      struct stat now;
      if (fstat(fd, &now) != 0) return false;
      if (now.st_uid != old.st_uid) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
      (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
  }
  return fchmod(fd, mode) == 0;
}

// What the new file is given besides its bytes.
struct Settle {
  bool absent;                               // nothing at the target's name
  bool replacing;                            // old describes the replaced regular file
  struct stat old;
  const KolvexOutputAttributes* attributes;  // may be null
  // Bits the kernel gives the file at creation: a replacement, or a file
  // given its bits, starts private and takes its bits in Fill; a new file
  // gets 0666 less the umask, exactly as a plain create would.
  mode_t CreateMode() const {
    return replacing || (attributes && attributes->set_mode) ? 0600 : 0666;
  }
};

// Writes the data, then gives the file the replaced one's owner and mode
// (or the bits the attributes name) and the modification time asked for.
bool Fill(int fd, const unsigned char* data, size_t size, const Settle& settle) {
  if (!KolvexWriteAll(fd, data, size)) return false;
  const KolvexOutputAttributes* a = settle.attributes;
  if (settle.replacing) {
    if (!KeepOwnershipAndMode(fd, settle.old)) return false;
  } else if (a && a->set_mode && fchmod(fd, a->mode & 0777) != 0) {
    return false;
  }
  if (a && a->set_mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, a->mtime};
    if (futimens(fd, times) != 0) return false;
  }
  return true;
}

// Gives an unnamed file (O_TMPFILE) a name: directly where the process may
// (AT_EMPTY_PATH needs a capability), else through its /proc entry.
int LinkUnnamed(int fd, int dir, const std::string& name) {
  if (linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  char proc[64];
  std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// Outcome of writing into an unnamed file.
enum class Unnamed { kAtTarget, kNamed, kFailed, kUnsupported };

/*
Writes into an unnamed file in the target's directory and only then gives
it a name: the target's own when nothing is there (kAtTarget: done, no
signal could leave anything behind), else a temporary one for the rename
(kNamed: only between that link and the rename could SIGKILL leave it).
kUnsupported means the system offers no such file or no way to name it;
the caller then writes a named temporary file.
*/
Unnamed WriteUnnamed(int dir, const std::string& target, const unsigned char* data, size_t size,
                     const Settle& settle, std::string* temp) {
#ifdef O_TMPFILE
  const int fd = openat(dir, DirName(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                        settle.CreateMode());
  if (fd < 0) {
    // Kernels and file systems without it answer with one of these.
    return errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL ? Unnamed::kUnsupported
                                                                      : Unnamed::kFailed;
  }
  if (!Fill(fd, data, size, settle)) {
    close(fd);
    return Unnamed::kFailed;
  }
  // Linked straight to a free name, the file is complete or absent at any
  // moment; a name taken meanwhile leaves the rename to replace it.
  if (settle.absent) {
    if (LinkUnnamed(fd, dir, target) == 0) {
      if (close(fd) == 0) return Unnamed::kAtTarget;
      unlinkat(dir, target.c_str(), 0);
      return Unnamed::kFailed;
    }
  }
  const bool named = ClaimTempName(
      dir, target, [fd, dir](const std::string& t) { return LinkUnnamed(fd, dir, t); }, temp);
  const int link_error = errno;
  if (close(fd) != 0 && named) {
    unlinkat(dir, temp->c_str(), 0);
    return Unnamed::kFailed;
  }
  if (named) return Unnamed::kNamed;
  return link_error == EEXIST ? Unnamed::kFailed : Unnamed::kUnsupported;
#else
  (void)dir, (void)target, (void)data, (void)size, (void)settle, (void)temp;
  return Unnamed::kUnsupported;
#endif
}

// Writes a named temporary file, removed again on failure or on a signal.
bool WriteNamed(int dir, const std::string& target, const unsigned char* data, size_t size,
                const Settle& settle, std::string* temp) {
  int fd = -1;
  const bool claimed = ClaimTempName(
      dir, target,
      [&](const std::string& t) {
        fd = openat(dir, t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, settle.CreateMode());
        return fd < 0 ? errno : 0;
      },
      temp);
  if (!claimed) return false;
  bool ok = Fill(fd, data, size, settle);
  if (close(fd) != 0) ok = false;
  if (ok) return true;
  SignalGuard guard;
  unlinkat(dir, temp->c_str(), 0);
  g_temp_active = 0;
  g_temp_path = nullptr;
  return false;
}

}  // namespace

bool KolvexWriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

KolvexTarget KolvexExamineTarget(const std::string& path, uint64_t* size) {
  *size = 0;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return KolvexTarget::kAbsent;
  if (S_ISLNK(st.st_mode)) return KolvexTarget::kLink;
  if (!S_ISREG(st.st_mode)) return KolvexTarget::kNotRegular;
  *size = static_cast<uint64_t>(st.st_size);
  return KolvexTarget::kRegular;
}

bool KolvexWriteFileSafely(const std::string& path, const unsigned char* data, size_t size,
                           const KolvexOutputAttributes* attributes) {
  return KolvexWriteFileSafelyAt(AT_FDCWD, path, data, size, attributes);
}

bool KolvexWriteFileSafelyAt(int dir, const std::string& path, const unsigned char* data,
                             size_t size, const KolvexOutputAttributes* attributes) {
  const std::string& target = path;
  if (BaseName(target).empty()) return false;

  // The name itself is examined, never what a symbolic link points to: a
  // link is replaced by the new file, and whatever it points to stays as it
  // is. Any other type is refused before anything opens the target: a FIFO
  // or a device would block or take the data somewhere else.
  Settle settle{};
  settle.attributes = attributes;
  struct stat st;
  if (fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return false;
    settle.absent = true;
  } else if (S_ISREG(st.st_mode)) {
    if (faccessat(dir, target.c_str(), W_OK, 0) != 0) return false;
    settle.replacing = true;
    settle.old = st;
  } else if (!S_ISLNK(st.st_mode)) {
    return false;
  }

  CleanupHandler handler;
  std::string temp;
  const Unnamed unnamed = WriteUnnamed(dir, target, data, size, settle, &temp);
  if (unnamed == Unnamed::kAtTarget) return true;
  if (unnamed == Unnamed::kFailed) return false;
  if (unnamed == Unnamed::kUnsupported && !WriteNamed(dir, target, data, size, settle, &temp)) {
    return false;
  }

  SignalGuard guard;
  const bool ok = renameat(dir, temp.c_str(), dir, target.c_str()) == 0;
  if (!ok) unlinkat(dir, temp.c_str(), 0);
  g_temp_active = 0;
  g_temp_path = nullptr;
  return ok;
}
