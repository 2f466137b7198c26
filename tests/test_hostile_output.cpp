// kolvex against hostile places to write: targets that are not regular
// files, termination signals in the middle of the write, and replaced files
// owned by someone else.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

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

// A FIFO would block the open and a device would swallow the data: a FIFO
// at the output's name is refused with the write error before anything
// opens it, and a symbolic link to either is replaced by the output, the
// FIFO or device never opened.
TEST(HostileOutput, TargetsThatAreNotRegularFilesAreNeverOpened) {
  TempDir dir;
  WriteFile(dir.File("a.txt"), kolvex_test::TextLike(2000, 3));
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0644), 0);
  const struct {
    const char* what;
    void (*make)(const TempDir&);
    bool replaced;
  } cases[] = {
      {"FIFO", [](const TempDir& d) { ASSERT_EQ(mkfifo(d.File("a.txt.gz").c_str(), 0644), 0); },
       false},
      {"link to a FIFO",
       [](const TempDir& d) { ASSERT_EQ(symlink("fifo", d.File("a.txt.gz").c_str()), 0); }, true},
      {"link to a device",
       [](const TempDir& d) { ASSERT_EQ(symlink("/dev/null", d.File("a.txt.gz").c_str()), 0); },
       true},
  };
  for (const auto& c : cases) {
    unlink(dir.File("a.txt.gz").c_str());
    c.make(dir);
    struct stat st;
    ASSERT_EQ(lstat(dir.File("a.txt.gz").c_str(), &st), 0);
    const std::string watched = S_ISFIFO(st.st_mode) ? dir.File("a.txt.gz") : dir.File("fifo");
    bool opened = false;
    RunResult r =
        kolvex_test::RunWatchingFifo({kBin, "--i1", "a.txt"}, dir.path(), watched, &opened);
    EXPECT_EQ(r.status, c.replaced ? 0 : 1) << c.what;
    EXPECT_EQ(r.err, c.replaced ? "" : kWriteError) << c.what;
    EXPECT_FALSE(opened) << c.what;
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"a.txt", "a.txt.gz", "fifo"})) << c.what;
    ASSERT_EQ(lstat(dir.File("a.txt.gz").c_str(), &st), 0);
    EXPECT_EQ(S_ISREG(st.st_mode), c.replaced) << c.what;
  }
  struct stat st;
  ASSERT_EQ(lstat(dir.File("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Someone else plants symbolic links at the output names in a shared sticky
// folder: to a file of the one who runs the programs, and to a name where
// nothing is yet. Every output is a regular file at the name given, the
// link itself replaced, and nothing is written where the links point; also
// for a file optimized in place through a link.
TEST(HostileOutput, PlantedLinksAreReplacedNeverFollowed) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.File("shared").c_str(), 01777), 0);
  ASSERT_EQ(mkdir(dir.File("mine").c_str(), 0755), 0);
  WriteFile(dir.File("mine/important"), "keep");
  const Bytes text = kolvex_test::TextLike(3000, 6);
  WriteFile(dir.File("shared/note.txt"), text);
  WriteFile(dir.File("shared/other.txt"), text);
  auto plant = [&](const std::string& target, const std::string& name, bool foreign = true) {
    const std::string link = dir.File("shared/" + name);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Planted by another user where the test may give the link away.
    if (foreign && geteuid() == 0) {
      ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    }
  };
  plant(dir.File("mine/important"), "note.txt.gz");
  plant(dir.File("mine/created"), "other.txt.gz");
  std::vector<std::vector<std::string>> runs = {{kBin, "--i1", "note.txt", "other.txt"}};
  std::set<std::string> expected = {"note.txt", "note.txt.gz", "other.txt", "other.txt.gz"};
#ifdef KOLVEXPNG_BIN
  const Bytes png = kolvex_test::LoosePng(2);
  WriteFile(dir.File("shared/in.png"), png);
  WriteFile(dir.File("mine/picture.png"), png);
  plant(dir.File("mine/important"), "out.png");
  plant(dir.File("mine/picture.png"), "inplace.png", false);  // read through, so one's own
  runs.push_back({KOLVEXPNG_BIN, "-q", "-y", "in.png", "out.png"});
  runs.push_back({KOLVEXPNG_BIN, "-q", "--in-place", "inplace.png"});
  expected.insert({"in.png", "out.png", "inplace.png"});
#endif
  for (const auto& argv : runs) {
    RunResult r = kolvex_test::Run(argv, "", dir.File("shared"));
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
  }
  EXPECT_EQ(Listing(dir.File("shared")), expected);
  for (const std::string& name : expected) {
    struct stat st;
    ASSERT_EQ(lstat(dir.File("shared/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }
  for (const char* name : {"note.txt.gz", "other.txt.gz"}) {
    Bytes plain;
    std::string error;
    EXPECT_TRUE(kolvex_test::Inflate(ReadFile(dir.File("shared/") + name),
                                     kolvex_test::Container::kGzip, &plain, &error))
        << name << ": " << error;
    EXPECT_EQ(plain, text) << name;
  }
  EXPECT_EQ(Text(dir.File("mine/important")), "keep");
#ifdef KOLVEXPNG_BIN
  EXPECT_EQ(Listing(dir.File("mine")), (std::set<std::string>{"important", "picture.png"}));
  EXPECT_EQ(ReadFile(dir.File("mine/picture.png")), png);
  EXPECT_LT(ReadFile(dir.File("shared/inplace.png")).size(), png.size());
#else
  EXPECT_EQ(Listing(dir.File("mine")), std::set<std::string>{"important"});
#endif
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
    // One thread: only the main thread is traced, and the sanitizers' own
    // writes there (a type check that misses its cache probes memory
    // through a pipe) depend on which thread first checks a type.
    if (!kolvex_test::RunSignalledWhileWriting({kBin, "--i1", "--threads=1", "a.txt"},
                                               dir.path(), prepare, c.sig, c.kind, &r, &why)) {
      GTEST_SKIP() << "NOTE: " << why;
    }
    EXPECT_EQ(r.status, 128 + c.sig) << what << ": " << r.err;
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"a.txt", "a.txt.gz"})) << what;
    EXPECT_TRUE(Text(dir.File("a.txt.gz")) == "old") << what;
  }
}

// The only moment SIGKILL can leave anything behind is between naming the
// complete temporary file and renaming it over an output that exists: a new
// output is linked straight to its name, so a run with no rename to stop is
// whole. Killed at the rename, the old output is whole and the one file left
// beside it is the complete hidden result.
TEST(HostileOutput, KillAtTheRenameLeavesTheOldOutputWhole) {
  const std::string renames = "rename,renameat,renameat2";
  const Bytes text = kolvex_test::TextLike(5000, 8);
  for (const bool replacing : {false, true}) {
    TempDir dir;
    WriteFile(dir.File("a.txt"), text);
    if (replacing) WriteFile(dir.File("a.txt.gz"), "old");
    RunResult r;
    std::string why;
    if (!kolvex_test::RunSignalledAtCall({kBin, "--i1", "a.txt"}, dir.path(), renames, SIGKILL,
                                         &r, &why)) {
      GTEST_SKIP() << "NOTE: " << why;
    }
    std::set<std::string> left = Listing(dir.path());
    left.erase("a.txt");
    left.erase("a.txt.gz");
    Bytes plain;
    std::string error;
    if (!replacing) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(left.empty());
      EXPECT_TRUE(kolvex_test::Inflate(ReadFile(dir.File("a.txt.gz")),
                                       kolvex_test::Container::kGzip, &plain, &error))
          << error;
      EXPECT_EQ(plain, text);
      continue;
    }
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    EXPECT_EQ(Text(dir.File("a.txt.gz")), "old");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.begin()->starts_with(".a.txt.gz.")) << *left.begin();
    EXPECT_TRUE(kolvex_test::Inflate(ReadFile(dir.File(*left.begin())),
                                     kolvex_test::Container::kGzip, &plain, &error))
        << error;
    EXPECT_EQ(plain, text);
  }
}

// The cores this process may use, the first `most` of them.
cpu_set_t FirstCores(int most) {
  cpu_set_t all, some;
  CPU_ZERO(&all);
  CPU_ZERO(&some);
  if (sched_getaffinity(0, sizeof(all), &all) != 0) return all;
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < most; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      ++n;
    }
  }
  return some;
}

// A request for far more threads than there are cores starts no more threads
// than the cores the program may use (here at most two), under a low limit
// on the user's processes, and the output is the same as with one thread.
TEST(HostileOutput, ThreadsNeverOutnumberTheCores) {
  const cpu_set_t cores = FirstCores(2);
  const int allowed = CPU_COUNT(&cores);
  std::vector<std::vector<std::string>> programs = {{kBin, "-c", "--i1", "-"}};
#ifdef KOLVEXPNG_BIN
  programs.push_back({KOLVEXPNG_BIN, "-q", "-y", "/dev/stdin", "out.png"});
#endif
  TempDir dir;
  const Bytes text = kolvex_test::TextLike(200000, 10);
  for (auto argv : programs) {
    const bool png = argv[0] != kBin;
    const Bytes input = png ? kolvex_test::LoosePng(1) : text;
    argv.insert(argv.begin() + 1, "--threads=1024");
    kolvex_test::Started run(argv, dir.path(), [&cores] {
      sched_setaffinity(0, sizeof(cores), &cores);
      const struct rlimit few = {256, 256};
      setrlimit(RLIMIT_NPROC, &few);
    });
    ASSERT_TRUE(run.WaitReadingStdin()) << argv[0];
    EXPECT_LE(run.Threads(), allowed) << argv[0];
    RunResult r = run.Finish(std::string(input.begin(), input.end()));
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
    std::vector<std::string> one = argv;
    one[1] = "--threads=1";
    RunResult alone = kolvex_test::Run(one, std::string(input.begin(), input.end()), dir.path());
    EXPECT_EQ(r.out, alone.out) << argv[0];
  }
}

// kolvex -r decides on what it opens, not on what the walk saw: a file
// swapped for a FIFO after the walk does not block the run, and one swapped
// for a symbolic link is not followed; both are invalid names.
TEST(HostileOutput, FilesSwappedAfterTheWalkAreNotRead) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("d").c_str(), 0755), 0);
  WriteFile(dir.File("secret"), "secret");
  for (const char* name : {"a", "b", "c"}) WriteFile(dir.File("d/") + name, "plain text");
  // One thread: standard input first, read in its turn, after the walk.
  kolvex_test::Started run({kBin, "--threads=1", "--i1", "-r", "-", "d"}, dir.path());
  ASSERT_TRUE(run.WaitReadingStdin());
  ASSERT_EQ(unlink(dir.File("d/a").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.File("d/a").c_str(), 0644), 0);
  ASSERT_EQ(unlink(dir.File("d/b").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("secret").c_str(), dir.File("d/b").c_str()), 0);
  RunResult r = run.Finish("input");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, std::string("Invalid filename: d/a\nkolvex: d/a: ") + std::strerror(EINVAL) +
                       "\nInvalid filename: d/b\nkolvex: d/b: " + std::strerror(ELOOP) + "\n");
  EXPECT_EQ(Listing(dir.File("d")), (std::set<std::string>{"a", "b", "c", "c.gz"}));
}

// The same for a folder below the one named: swapped after the walk for a
// link out of the tree, its files are refused as a link is, and nothing is
// read or written through it, however deep the swap.
TEST(HostileOutput, FoldersSwappedAfterTheWalkAreNotEntered) {
  TempDir dir;
  for (const char* folder : {"d", "d/s", "d/s/t", "out", "out/t"}) {
    ASSERT_EQ(mkdir(dir.File(folder).c_str(), 0755), 0);
  }
  for (const char* file : {"d/c", "d/s/x", "d/s/t/y", "out/x", "out/t/y"}) {
    WriteFile(dir.File(file), "plain text");
  }
  kolvex_test::Started run({kBin, "--threads=1", "--i1", "-r", "-", "d"}, dir.path());
  ASSERT_TRUE(run.WaitReadingStdin());
  ASSERT_EQ(rename(dir.File("d/s").c_str(), dir.File("moved").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("out").c_str(), dir.File("d/s").c_str()), 0);
  RunResult r = run.Finish("input");
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string loop = std::strerror(ELOOP);
  EXPECT_EQ(r.err, "Invalid filename: d/s/t/y\nkolvex: d/s/t/y: " + loop +
                       "\nInvalid filename: d/s/x\nkolvex: d/s/x: " + loop + "\n");
  EXPECT_EQ(Listing(dir.File("d")), (std::set<std::string>{"c", "c.gz", "s"}));
  EXPECT_EQ(Listing(dir.File("out")), (std::set<std::string>{"t", "x"}));
  EXPECT_EQ(Listing(dir.File("out/t")), std::set<std::string>{"y"});
  EXPECT_EQ(Listing(dir.File("moved")), (std::set<std::string>{"t", "x"}));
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
