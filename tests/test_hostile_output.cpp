// kolvex against hostile places to write: targets that are not regular
// files, termination signals in the middle of the write, and replaced files
// owned by someone else.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "test_support.h"

using kolvex_test::Bytes;
using kolvex_test::Listing;
using kolvex_test::ReadFile;
using kolvex_test::RunResult;
using kolvex_test::TempDir;
using kolvex_test::TempKind;
using kolvex_test::WriteFile;

namespace {

const std::string kBin = KOLVEX_BIN;
const std::string kWriteError = "Error: Cannot write to output file, terminating.\n";

std::string Text(const std::string& path) {
  Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

// A FIFO would block the open and a device would swallow the data: both
// are refused with the write error before anything opens them.
TEST(HostileOutput, TargetsThatAreNotRegularFilesAreNeverOpened) {
  TempDir dir;
  WriteFile(dir.File("a.txt"), kolvex_test::TextLike(2000, 3));
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0644), 0);
  const struct {
    const char* what;
    void (*make)(const TempDir&);
  } cases[] = {
      {"FIFO", [](const TempDir& d) { ASSERT_EQ(mkfifo(d.File("a.txt.gz").c_str(), 0644), 0); }},
      {"link to a FIFO",
       [](const TempDir& d) { ASSERT_EQ(symlink("fifo", d.File("a.txt.gz").c_str()), 0); }},
      {"link to a device",
       [](const TempDir& d) { ASSERT_EQ(symlink("/dev/null", d.File("a.txt.gz").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    unlink(dir.File("a.txt.gz").c_str());
    c.make(dir);
    struct stat st;
    ASSERT_EQ(stat(dir.File("a.txt.gz").c_str(), &st), 0);
    const std::string watched = S_ISFIFO(st.st_mode) ? dir.File("a.txt.gz") : dir.File("fifo");
    bool opened = false;
    RunResult r =
        kolvex_test::RunWatchingFifo({kBin, "--i1", "a.txt"}, dir.path(), watched, &opened);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, kWriteError) << c.what;
    EXPECT_FALSE(opened) << c.what;
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"a.txt", "a.txt.gz", "fifo"})) << c.what;
  }
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A termination signal that arrives while the output is being written
// ends the run with that signal and leaves the folder as it was: no
// temporary file, the old result whole. With an unnamed temporary file this
// holds even for SIGKILL.
TEST(HostileOutput, SignalDuringTheWriteLeavesNothingBehind) {
  const struct {
    int sig;
    TempKind kind;
  } cases[] = {
      {SIGHUP, TempKind::kNamed},    {SIGINT, TempKind::kNamed},  {SIGQUIT, TempKind::kNamed},
      {SIGPIPE, TempKind::kNamed},   {SIGTERM, TempKind::kNamed}, {SIGXFSZ, TempKind::kNamed},
      {SIGHUP, TempKind::kUnnamed},  {SIGTERM, TempKind::kUnnamed},
      {SIGKILL, TempKind::kUnnamed},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(strsignal(c.sig)) +
                             (c.kind == TempKind::kNamed ? ", named" : ", unnamed");
    TempDir dir;
    WriteFile(dir.File("a.txt"), kolvex_test::TextLike(5000, 4));
    auto prepare = [&] { WriteFile(dir.File("a.txt.gz"), "old"); };
    RunResult r;
    std::string why;
    // One thread: only the main thread is traced, and with more the write
    // may fall to a worker, so that the signal never comes.
    if (!kolvex_test::RunSignalledWhileWriting({kBin, "--i1", "--threads=1", "a.txt"}, dir.path(), prepare,
                                               c.sig, c.kind, &r, &why)) {
      GTEST_SKIP() << "NOTE: " << why;
    }
    EXPECT_EQ(r.status, 128 + c.sig) << what << ": " << r.err;
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"a.txt", "a.txt.gz"})) << what;
    EXPECT_TRUE(Text(dir.File("a.txt.gz")) == "old") << what;
  }
}

// Run as root, a replaced file keeps its owner, group and special bits; it
// is a new file, so a hard link to the old one keeps the old bytes.
TEST(HostileOutput, ReplacedFileKeepsOwnerGroupAndSpecialBits) {
  if (geteuid() != 0) GTEST_SKIP() << "NOTE: needs root to give a file to another user";
  TempDir dir;
  WriteFile(dir.File("a.txt"), kolvex_test::TextLike(2000, 5));
  WriteFile(dir.File("a.txt.gz"), "old");
  ASSERT_EQ(chown(dir.File("a.txt.gz").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(dir.File("a.txt.gz").c_str(), 06751), 0);
  ASSERT_EQ(link(dir.File("a.txt.gz").c_str(), dir.File("other").c_str()), 0);
  RunResult r = kolvex_test::Run({kBin, "--i1", "a.txt"}, "", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(dir.File("a.txt.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 06751u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_TRUE(Text(dir.File("a.txt.gz")) != "old");
  EXPECT_TRUE(Text(dir.File("other")) == "old");
}

}  // namespace
