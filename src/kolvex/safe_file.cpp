// Writing an output through a temporary file renamed over the target once
// it is complete.
#include "safe_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

namespace {

// More hops than this through symbolic links is treated as a loop, as the
// kernel does (ELOOP).
constexpr int kMaxLinkHops = 40;
// Attempts at a fresh temporary name before giving up.
constexpr int kMaxTempAttempts = 100;
// Longest file name (one path component) on the file systems in use.
constexpr size_t kMaxNameLength = NAME_MAX;

// The one piece of process-wide state: the temporary file being written, so
// that SIGINT or SIGTERM can remove it. Only ever changed with both signals
// blocked, and read by the handler, which does nothing but unlink and re-raise.
volatile sig_atomic_t g_temp_active = 0;
const char* volatile g_temp_path = nullptr;
struct sigaction g_old_int;
struct sigaction g_old_term;

void RemoveTempAndReraise(int sig) {
  if (g_temp_active && g_temp_path) unlink(g_temp_path);
  g_temp_active = 0;
  sigaction(sig, sig == SIGINT ? &g_old_int : &g_old_term, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

// Blocks SIGINT and SIGTERM for its lifetime, so the registry and the file
// it names change together.
class SignalGuard {
 public:
  SignalGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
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
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaction(SIGINT, nullptr, &g_old_int);
    sigaction(SIGTERM, nullptr, &g_old_term);
    if (g_old_int.sa_handler != SIG_IGN) sigaction(SIGINT, &sa, nullptr);
    if (g_old_term.sa_handler != SIG_IGN) sigaction(SIGTERM, &sa, nullptr);
  }
  ~CleanupHandler() {
    sigaction(SIGINT, &g_old_int, nullptr);
    sigaction(SIGTERM, &g_old_term, nullptr);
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

// Follows a chain of symbolic links to the file a plain open would write:
// relative links resolve against the directory of the link itself. A
// dangling chain ends at the name that would be created.
bool ResolveTarget(const std::string& path, std::string* target) {
  std::string cur = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      *target = cur;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      *target = cur;
      return true;
    }
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t len = readlink(cur.c_str(), link.data(), link.size());
    if (len <= 0 || static_cast<size_t>(len) >= link.size()) return false;
    link.resize(static_cast<size_t>(len));
    cur = link[0] == '/' ? link : DirName(cur) + "/" + link;
  }
  errno = ELOOP;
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

bool KolvexWriteFileSafely(const std::string& path, const unsigned char* data, size_t size,
                           const KolvexOutputAttributes* attributes) {
  const bool own_mode = attributes && attributes->set_mode;
  std::string target;
  if (!ResolveTarget(path, &target)) return false;
  std::string base = BaseName(target);
  if (base.empty()) return false;

  struct stat st;
  bool replacing = stat(target.c_str(), &st) == 0;
  if (replacing && (!S_ISREG(st.st_mode) || access(target.c_str(), W_OK) != 0)) return false;

  CleanupHandler handler;
  std::string temp;
  int fd = -1;
  {
    SignalGuard guard;
    for (int attempt = 0; attempt < kMaxTempAttempts && fd < 0; ++attempt) {
      // Appended piecewise: chained operator+ trips a false -Wrestrict.
      std::string tag = ".";
      tag += std::to_string(getpid());
      tag += '-';
      tag += std::to_string(attempt);
      tag += ".tmp";
      // A target name near the length limit must not make the temporary
      // name too long, so the part borrowed from it is shortened instead.
      size_t room = kMaxNameLength - 1 - std::min(tag.size(), kMaxNameLength - 1);
      temp = DirName(target) + "/." + base.substr(0, room) + tag;
      // A new file gets 0666 less the umask from the kernel, exactly as a
      // plain create would; a replacement, or a file given its bits, starts
      // private and takes its bits below.
      fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                replacing || own_mode ? 0600 : 0666);
      if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    g_temp_path = temp.c_str();
    g_temp_active = 1;
  }

  bool ok = KolvexWriteAll(fd, data, size);
  if (ok && replacing) {
    // Ownership is kept when the process may keep it; the permission bits
    // always are.
    if (st.st_uid != geteuid() || st.st_gid != getegid()) (void)!fchown(fd, st.st_uid, st.st_gid);
    ok = fchmod(fd, st.st_mode & 0777) == 0;
  } else if (ok && own_mode) {
    ok = fchmod(fd, attributes->mode & 0777) == 0;
  }
  if (ok && attributes && attributes->set_mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, attributes->mtime};
    ok = futimens(fd, times) == 0;
  }
  if (close(fd) != 0) ok = false;

  SignalGuard guard;
  if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  g_temp_active = 0;
  g_temp_path = nullptr;
  return ok;
}
