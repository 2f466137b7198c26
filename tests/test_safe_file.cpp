// Output written through a temporary file: permissions, links and failures.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "sys/safe_file.h"
#include "test_support.h"

using kolvex_test::Bytes;
using kolvex_test::Listing;
using kolvex_test::ReadFile;
using kolvex_test::TempDir;
using kolvex_test::WriteFile;

namespace {

const std::string kNew = "new contents\n";

bool Write(const std::string& path, const std::string& text = kNew) {
  return KolvexWriteFileSafely(path, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
}

std::string Text(const std::string& path) {
  Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs fn in a child process (so process-wide limits and identities stay
// there) and returns its wait status; fn's result is the exit status 0 or 1.
// With unprivileged set, a root test run first drops to an ordinary user so
// that permission bits are enforced.
int InChild(const std::function<bool()>& fn, bool unprivileged = false) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(SafeFile, NewFileGetsUmaskedModeAndNoTempRemains) {
  TempDir dir;
  mode_t old = umask(027);
  bool ok = Write(dir.File("out.gz"));
  umask(old);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Text(dir.File("out.gz")), kNew);
  EXPECT_EQ(Mode(dir.File("out.gz")), 0640u);
  EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"out.gz"});

  // A name at the length limit still fits its temporary file.
  const std::string longest(255, 'n');
  ASSERT_TRUE(Write(dir.File(longest)));
  EXPECT_EQ(Text(dir.File(longest)), kNew);
  ASSERT_EQ(unlink(dir.File(longest).c_str()), 0);
  EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"out.gz"});

  // Empty data gives an empty file, not a failure.
  ASSERT_TRUE(Write(dir.File("empty"), ""));
  EXPECT_TRUE(ReadFile(dir.File("empty")).empty());
}

TEST(SafeFile, ReplacedFileKeepsItsModeAndLosesOldContents) {
  TempDir dir;
  WriteFile(dir.File("out.gz"), std::string(10000, 'x'));
  ASSERT_EQ(chmod(dir.File("out.gz").c_str(), 0604), 0);
  ASSERT_TRUE(Write(dir.File("out.gz")));
  EXPECT_EQ(Text(dir.File("out.gz")), kNew);
  EXPECT_EQ(Mode(dir.File("out.gz")), 0604u);
  EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"out.gz"});
}

// A process that may not keep the owner of a file it replaces becomes its
// owner, so the set-user-ID and set-group-ID bits go; the group stays when
// the process is a member of it.
TEST(SafeFile, OwnerThatCannotBeKeptTakesTheSpecialBits) {
  if (geteuid() != 0) GTEST_SKIP() << "NOTE: needs root to give a file to another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  WriteFile(dir.File("out.gz"), "old");
  ASSERT_EQ(chown(dir.File("out.gz").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(dir.File("out.gz").c_str(), 06777), 0);
  int status = InChild(
      [&] {
        if (!Write(dir.File("out.gz"))) return false;
        struct stat st;
        if (stat(dir.File("out.gz").c_str(), &st) != 0) return false;
        gid_t groups[256];
        int n = getgroups(256, groups);
        bool member = false;
        for (int i = 0; i < n; ++i) member = member || groups[i] == 0;
        return st.st_uid == geteuid() && st.st_gid == (member ? 0 : getegid()) &&
               (st.st_mode & 07777) == 0777;
      },
      true);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Text(dir.File("out.gz")), kNew);
}

// A symbolic link at the target is never followed, whatever it points to:
// the link itself becomes the new file (with the mode of a new file), and
// what it pointed to stays as it was; a dangling link creates nothing where
// it points.
TEST(SafeFile, SymbolicLinksAreReplacedNeverFollowed) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
  WriteFile(dir.File("real"), "old");
  ASSERT_EQ(chmod(dir.File("real").c_str(), 0640), 0);
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0644), 0);
  // first (absolute) -> sub/second (relative to sub/) -> ../real
  ASSERT_EQ(symlink("../real", dir.File("sub/second").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("sub/second").c_str(), dir.File("first").c_str()), 0);
  ASSERT_EQ(symlink("sub/made", dir.File("dangling").c_str()), 0);
  ASSERT_EQ(symlink("folder", dir.File("tofolder").c_str()), 0);
  ASSERT_EQ(symlink("fifo", dir.File("tofifo").c_str()), 0);
  ASSERT_EQ(symlink("loop2", dir.File("loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", dir.File("loop2").c_str()), 0);
  const mode_t umask_bits = umask(022);
  umask(umask_bits);
  for (const char* name : {"first", "dangling", "tofolder", "tofifo", "loop1"}) {
    ASSERT_TRUE(Write(dir.File(name))) << name;
    struct stat st;
    ASSERT_EQ(lstat(dir.File(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~umask_bits) << name;
    EXPECT_EQ(Text(dir.File(name)), kNew) << name;
  }
  EXPECT_EQ(Text(dir.File("real")), "old");
  EXPECT_EQ(Mode(dir.File("real")), 0640u);
  struct stat st;
  ASSERT_EQ(lstat(dir.File("sub/second").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat(dir.File("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Listing(dir.path()),
            (std::set<std::string>{"dangling", "fifo", "first", "folder", "loop1", "loop2", "real",
                                   "sub", "tofifo", "tofolder"}));
  EXPECT_EQ(Listing(dir.File("sub")), std::set<std::string>{"second"});
  EXPECT_TRUE(Listing(dir.File("folder")).empty());
}

TEST(SafeFile, FailuresLeaveEverythingAsItWas) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.File("locked").c_str(), 0555), 0);
  WriteFile(dir.File("readonly"), "keep");
  ASSERT_EQ(chmod(dir.File("readonly").c_str(), 0444), 0);
  WriteFile(dir.File("plain"), "keep");
  ASSERT_EQ(symlink("plain", dir.File("toplain").c_str()), 0);
  const std::set<std::string> before = Listing(dir.path());

  const struct {
    const char* what;
    std::string path;
    bool unprivileged;
  } cases[] = {
      {"target is a directory", dir.File("folder"), false},
      {"missing parent directory", dir.File("nowhere/out.gz"), false},
      {"parent is a file", dir.File("plain/out.gz"), false},
      {"parent is a link to a file", dir.File("toplain/out.gz"), false},
      {"place nobody may create files", "/proc/kolvex-test-out.gz", false},
      {"unwritable directory", dir.File("locked/out.gz"), true},
      {"unwritable existing file", dir.File("readonly"), true},
  };
  for (const auto& c : cases) {
    int status = InChild([&] { return Write(c.path); }, c.unprivileged);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.what;
  }
  EXPECT_EQ(Listing(dir.path()), before);
  EXPECT_TRUE(Listing(dir.File("locked")).empty());
  EXPECT_TRUE(Listing(dir.File("folder")).empty());
  EXPECT_EQ(Text(dir.File("readonly")), "keep");
  EXPECT_EQ(Text(dir.File("plain")), "keep");

  int full = open("/dev/full", O_WRONLY);
  if (full >= 0) {
    const unsigned char byte = 1;
    EXPECT_FALSE(KolvexWriteAll(full, &byte, 1));
    close(full);
  }
}

// A write that fails half way (here: beyond the file size limit) and one
// interrupted by SIGTERM both leave the old file whole and no temporary file.
TEST(SafeFile, FailedOrInterruptedWriteKeepsOldFile) {
  TempDir dir;
  WriteFile(dir.File("out.gz"), "old");
  const std::string big(100000, 'y');
  auto write_limited = [&](void (*on_limit)(int)) {
    return InChild([&] {
      struct rlimit lim = {1000, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &lim);
      signal(SIGXFSZ, on_limit);
      return Write(dir.File("out.gz"), big);
    });
  };

  int status = write_limited(SIG_IGN);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(Text(dir.File("out.gz")), "old");
  EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"out.gz"});

  // Crossing the limit raises SIGTERM from inside the write.
  status = write_limited([](int) { raise(SIGTERM); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(Text(dir.File("out.gz")), "old");
  EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"out.gz"});
}

}  // namespace
