// The kolvex program: options, outputs beside the inputs or on standard
// output, report lines and exit statuses.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kolvex/kolvex_version.h"
#include "test_support.h"

using kolvex_test::Bytes;
using kolvex_test::Container;
using kolvex_test::ReadFile;
using kolvex_test::Listing;
using kolvex_test::RunResult;
using kolvex_test::TempDir;
using kolvex_test::WriteFile;

namespace {

const std::string kBin = KOLVEX_BIN;
const std::string kUsage = "Please provide filename\nFor help, type: " + kBin + " -h\n";
// The help text as it always was, then one line per added option.
const std::string kHelp =
    "Usage: kolvex [OPTION]... FILE...\n"
    "  -h    gives this help\n"
    "  -c    write the result on standard output, instead of disk filename + '.gz'\n"
    "  -v    verbose mode\n"
    "  --i#  perform # iterations (default 15). More gives more compression but is slower. "
    "Examples: --i10, --i50, --i1000\n"
    "  --gzip        output to gzip format (default)\n"
    "  --zlib        output to zlib format instead of gzip\n"
    "  --deflate     output to deflate format instead of gzip\n"
    "  --splitlast   ignored, left for backwards compatibility\n"
    "  --threads=N   use N threads (default: every core this process may use); the output is "
    "the same for any N\n"
    "  --help        gives this help, as -h does\n"
    "  --version     print the program name and version\n"
    "  -r            compress every regular file below each named directory\n"
    "  -             as a FILE: compress standard input onto standard output\n"
    "  --            end of options: every later argument is a FILE\n"
    "  --best        smallest output, several times slower; never larger than without it\n"
    "  --stdout      the same as -c\n"
    "  --to-stdout   the same as -c\n"
    "  --threads N   the same as --threads=N\n"
    "  -k, --keep    accepted; the inputs are always kept\n"
    "  -n, --no-name accepted; the header never holds a name or time\n"
    "  -d, -t, -l    refused (also --decompress, --uncompress, --test, --list): kolvex "
    "only compresses\n"
    "Single letters may be grouped: -cv is -c -v.\n"
    "With no FILE and standard input not a terminal, standard input is compressed as "
    "for -.\n";
const std::string kVersion = std::string("kolvex ") + KOLVEX_VERSION_STRING + "\n";
const std::string kThreadsError = "Error: --threads needs a number of 1 or more\n";
const std::string kIterError = "Error: must have 1 or more iterations\n";
const std::string kWriteError = "Error: Cannot write to output file, terminating.\n";
const std::string kTooLarge = "Files larger than 2GB are not supported.\n";

const Bytes kEmptyGzip = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kEmptyZlib = {0x78, 0xda, 3, 0, 0, 0, 0, 1};
const Bytes kEmptyRaw = {3, 0};

// A work folder with two small text files a.txt and b.txt and an empty file e.
struct Fixture {
  TempDir dir;
  Bytes a = kolvex_test::TextLike(3000, 1);
  Bytes b = kolvex_test::TextLike(500, 2);
  Fixture() {
    WriteFile(dir.File("a.txt"), a);
    WriteFile(dir.File("b.txt"), b);
    WriteFile(dir.File("e"), Bytes{});
  }
  RunResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), kBin);
    return kolvex_test::Run(args, "", dir.path());
  }
  // With standard input on a terminal, where nothing is typed.
  RunResult RunOnTerminalInput(std::vector<std::string> args) const {
    args.insert(args.begin(), kBin);
    return kolvex_test::RunWithTerminalInput(args, "", dir.path());
  }
  // Files that the run added.
  std::set<std::string> Created() const {
    std::set<std::string> names = Listing(dir.path());
    for (const char* n : {"a.txt", "b.txt", "e"}) names.erase(n);
    return names;
  }
};

std::string Warnings(const std::vector<std::string>& options) {
  std::string text;
  for (const auto& o : options) {
    text += "Warning: ignoring unknown option ";
    text += o;
    text += '\n';
  }
  return text;
}

Bytes MustInflate(const Bytes& data, Container c) {
  Bytes back;
  std::string error;
  EXPECT_TRUE(kolvex_test::Inflate(data, c, &back, &error)) << error;
  return back;
}

// The reason gzip would give after the line of an unusable input.
std::string Invalid(const std::string& name, const std::string& why) {
  return "Invalid filename: " + name + "\nkolvex: " + name + ": " + why + "\n";
}

// Messages, exit statuses and which files appear, for option handling and
// file naming. "--i1" keeps compression cheap wherever it is not the point.
// Without a file name, standard input is a terminal (see Cli.GzipHabits for
// a pipe).
TEST(Cli, ArgumentsMessagesAndOutputNames) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::set<std::string> created;
  } cases[] = {
      {{}, 0, kUsage, {}},
      {{"-v"}, 0, kUsage, {}},
      // Options match only exactly; unknown ones and names starting with
      // "-" are skipped with a warning each, so this is still "no file name".
      {{"-vv", "-V", "--gzip2", "-C", "--i", "--ix"},
       0,
       Warnings({"-V", "--gzip2", "-C", "--i", "--ix"}) + kUsage,
       {}},
      // gzip habits change nothing, but not silently.
      {{"-f", "-k", "a.txt", "-9", "--i1"}, 0, Warnings({"-f", "-9"}), {"a.txt.gz"}},
      {{"a.txt", "-h"}, 0, kHelp, {}},
      {{"-h", "a.txt", "--i0"}, 0, kHelp, {}},
      {{"--i0", "-h"}, 0, kHelp, {}},
      {{"a.txt", "--help", "--version"}, 0, kHelp, {}},
      {{"--i0", "a.txt"}, 1, kIterError, {}},
      // Digits stop at the first non-digit; the last "--i#" wins.
      {{"--i0x", "a.txt"}, 1, kIterError, {}},
      {{"--i5x", "--i0", "a.txt"}, 1, kIterError, {}},
      {{"--i0", "--i1x", "a.txt"}, 0, "", {"a.txt.gz"}},
      // A minus sign is no digit: ignored, iterations stay at 15 (empty
      // input keeps that cheap).
      {{"--i-5", "e"}, 0, Warnings({"--i-5"}), {"e.gz"}},
      // Beyond the 32-bit range the count clamps instead of wrapping to 0
      // or below (no file, so nothing runs that many iterations).
      {{"--i4294967296"}, 0, kUsage, {}},
      {{"--i2147483648"}, 0, kUsage, {}},
      // The last format wins, and options after file names count.
      {{"a.txt", "--zlib", "--deflate", "--i1"}, 0, "", {"a.txt.deflate"}},
      {{"--deflate", "a.txt", "--gzip", "--splitlast", "--i1"}, 0, "", {"a.txt.gz"}},
      {{"--zlib", "--i1", "a.txt"}, 0, "", {"a.txt.zlib"}},
      // An input that cannot be read fails the run, after the others.
      {{"missing", "a.txt", "--i1"}, 1, Invalid("missing", "No such file or directory"),
       {"a.txt.gz"}},
      {{"", "--i1"}, 1, Invalid("", "No such file or directory"), {}},
      {{"sub", "--i1"}, 1, Invalid("sub", "Is a directory"), {}},
      // After "--" a name may begin with "-", and options are names.
      {{"--i1", "--", "-v"}, 1, Invalid("-v", "No such file or directory"), {}},
      {{"-c", "a.txt", "b.txt", "--i1"}, 0, "", {}},
      // The thread count is checked where it stands; it changes no output.
      {{"--threads=0", "a.txt"}, 1, kThreadsError, {}},
      {{"--threads=", "a.txt"}, 1, kThreadsError, {}},
      {{"--threads=2x", "-h"}, 1, kThreadsError, {}},
      {{"-h", "--threads=-1"}, 0, kHelp, {}},
      {{"--threads=99999999999", "--i1", "a.txt"}, 0, "", {"a.txt.gz"}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "] ";
    Fixture f;
    ASSERT_EQ(mkdir(f.dir.File("sub").c_str(), 0755), 0);
    RunResult r = f.RunOnTerminalInput(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.err, c.err) << label;
    std::set<std::string> created = f.Created();
    created.erase("sub");
    EXPECT_EQ(created, c.created) << label;
    for (const auto& name : created) {
      Container kind = name.ends_with(".gz")     ? Container::kGzip
                       : name.ends_with(".zlib") ? Container::kZlib
                                                 : Container::kRaw;
      Bytes want = name.starts_with("a.txt") ? f.a : Bytes{};
      EXPECT_EQ(MustInflate(ReadFile(f.dir.File(name)), kind), want) << label << name;
    }
    bool to_stdout = std::find(c.args.begin(), c.args.end(), "-c") != c.args.end();
    if (to_stdout) {
      // Two complete gzip members back to back.
      Bytes both = f.a;
      both.insert(both.end(), f.b.begin(), f.b.end());
      EXPECT_EQ(MustInflate(Bytes(r.out.begin(), r.out.end()), Container::kGzip), both) << label;
    } else {
      EXPECT_EQ(r.out, "") << label;
    }
  }
}

// gzip's habits: standard input without a file name, the flags of gzip's
// other modes refused before anything is read or written, grouped letters,
// and gzip's other flags. terminal: standard input is a terminal, else a pipe
// holding input; out: what standard output inflates to (nothing: empty).
TEST(Cli, GzipHabits) {
  const std::string piped = "piped text, piped text";
  const Bytes a = kolvex_test::TextLike(3000, 1);  // the fixture's a.txt
  const std::string refuse_d = "Error: kolvex only compresses; to decompress, use gzip -d\n";
  const std::string refuse_t = "Error: kolvex only compresses; to test, use gzip -t\n";
  const std::string refuse_l = "Error: kolvex only compresses; to list, use gzip -l\n";
  const struct {
    std::vector<std::string> args;
    bool terminal;
    int status;
    std::optional<Bytes> out;
    std::string err;
    std::set<std::string> created;
  } cases[] = {
      {{"--i1"}, false, 0, Bytes(piped.begin(), piped.end()), "", {}},
      {{}, false, 0, Bytes(piped.begin(), piped.end()), "", {}},
      {{"--i1", "-k"}, true, 0, {}, kUsage, {}},
      // Each refused flag, also grouped, after a file name, or among gzip's
      // letters: one line, and no other.
      {{"-d", "a.txt"}, false, 1, {}, refuse_d, {}},
      {{"--decompress"}, false, 1, {}, refuse_d, {}},
      {{"--uncompress", "a.txt"}, false, 1, {}, refuse_d, {}},
      {{"a.txt", "-cd"}, false, 1, {}, refuse_d, {}},
      {{"-9dc", "-V", "a.txt"}, false, 1, {}, refuse_d, {}},
      {{"-t", "a.txt"}, false, 1, {}, refuse_t, {}},
      {{"--test", "a.txt"}, false, 1, {}, refuse_t, {}},
      {{"-vt"}, true, 1, {}, refuse_t, {}},
      {{"-l", "a.txt"}, false, 1, {}, refuse_l, {}},
      {{"--list"}, true, 1, {}, refuse_l, {}},
      // After "--" it is a name; "-h" before it ends the run first.
      {{"--i1", "--", "-d"}, false, 1, {}, Invalid("-d", "No such file or directory"), {}},
      {{"-h", "-d"}, false, 0, {}, kHelp, {}},
      // Letters group; gzip's among them warn one by one, in argument order.
      {{"-c9f", "a.txt", "--i1"}, false, 0, a, Warnings({"-9", "-f"}), {}},
      {{"-9", "-N", "a.txt", "--i1", "-fqc"}, false, 0, a, Warnings({"-9", "-N", "-f", "-q"}), {}},
      {{"--to-stdout", "a.txt", "--i1"}, false, 0, a, "", {}},
      {{"--stdout", "a.txt", "--i1"}, false, 0, a, "", {}},
      // Inputs stay and no name is stored anyway: accepted silently.
      {{"-kn", "--keep", "--no-name", "a.txt", "--i1"}, false, 0, {}, "", {"a.txt.gz"}},
      {{"-S", "--rsyncable", "a.txt", "--i1"}, false, 0, {}, Warnings({"-S", "--rsyncable"}),
       {"a.txt.gz"}},
      // A letter outside both sets makes the argument one unknown option.
      {{"-cx", "a.txt", "--i1"}, false, 0, {}, Warnings({"-cx"}), {"a.txt.gz"}},
      // The space form of --threads takes the next argument as its number.
      {{"--threads", "2", "a.txt", "--i1"}, false, 0, {}, "", {"a.txt.gz"}},
      {{"--threads", "0", "a.txt"}, false, 1, {}, kThreadsError, {}},
      {{"a.txt", "--threads"}, false, 1, {}, kThreadsError, {}},
      {{"--threads", "-c", "a.txt"}, false, 1, {}, kThreadsError, {}},
  };
  for (const auto& c : cases) {
    const std::string label = testing::PrintToString(c.args);
    Fixture f;
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), kBin);
    RunResult r = c.terminal ? kolvex_test::RunWithTerminalInput(argv, "", f.dir.path())
                             : kolvex_test::Run(argv, piped, f.dir.path());
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.err, c.err) << label;
    if (c.out) {
      EXPECT_EQ(MustInflate(Bytes(r.out.begin(), r.out.end()), Container::kGzip), *c.out) << label;
    } else {
      EXPECT_EQ(r.out, "") << label;
    }
    EXPECT_EQ(f.Created(), c.created) << label;
    for (const auto& name : f.Created()) {
      EXPECT_EQ(MustInflate(ReadFile(f.dir.File(name)), Container::kGzip), a) << label;
    }
  }
}

// The other spellings of a run give the very same run: bytes, report,
// status and files.
TEST(Cli, SpellingsOfTheSameRun) {
  const Bytes text = kolvex_test::TextLike(2000, 5);
  const std::string piped(text.begin(), text.end());
  const std::vector<std::string> pairs[][2] = {
      // No file name and standard input a pipe: as "-".
      {{"-v", "--i1"}, {"-v", "--i1", "-"}},
      {{"--zlib", "--i1", "-c"}, {"--zlib", "--i1", "-"}},
      {{"-cv", "a.txt", "--i1"}, {"-c", "-v", "a.txt", "--i1"}},
      {{"-vc", "a.txt", "b.txt", "--i1"}, {"-c", "a.txt", "-v", "b.txt", "--i1"}},
      {{"-rvk", "sub", "--i1"}, {"-r", "sub", "-v", "--i1"}},
      {{"--threads", "3", "-v", "a.txt", "--i1"}, {"-v", "--threads=3", "a.txt", "--i1"}},
  };
  for (const auto& pair : pairs) {
    RunResult r[2];
    std::map<std::string, Bytes> files[2];
    for (int k = 0; k < 2; ++k) {
      Fixture f;
      ASSERT_EQ(mkdir(f.dir.File("sub").c_str(), 0755), 0);
      WriteFile(f.dir.File("sub/s"), "in a folder");
      std::vector<std::string> argv = pair[k];
      argv.insert(argv.begin(), kBin);
      r[k] = kolvex_test::Run(argv, piped, f.dir.path());
      for (const std::string& name : Listing(f.dir.path())) {
        if (name != "sub") files[k][name] = ReadFile(f.dir.File(name));
      }
      for (const std::string& name : Listing(f.dir.File("sub"))) {
        files[k]["sub/" + name] = ReadFile(f.dir.File("sub/" + name));
      }
    }
    const std::string label = testing::PrintToString(pair[0]);
    EXPECT_EQ(r[0].status, 0) << label << r[0].err;
    EXPECT_EQ(r[0].status, r[1].status) << label;
    EXPECT_EQ(r[0].err, r[1].err) << label;
    EXPECT_TRUE(r[0].out == r[1].out) << label;
    EXPECT_TRUE(files[0] == files[1]) << label;
  }
}

// "--version" ends the run where the scan meets it, as "-h" does: the name
// and version on standard output and no file touched.
TEST(Cli, VersionEndsTheRun) {
  const std::vector<std::string> cases[] = {
      {"--version"}, {"a.txt", "--version"}, {"--i0", "--version", "-h", "b.txt"}};
  for (const auto& args : cases) {
    Fixture f;
    RunResult r = f.Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(f.Created().empty());
  }
}

// Running out of memory inside the engine keeps the program's message and
// status, names the size that failed (more than the limit on any single
// allocation) whichever array it was, leaves no output behind and releases
// what the run held (the sanitizer's leak check would change the status).
TEST(Cli, OutOfMemoryEndsWithTheReport) {
  struct Case {
    const char* what;  // the allocation that fails first
    Bytes data;
    bool from_stdin;
    int mib;
    const char* threads = "--threads=1";
  };
  const Case cases[] = {
      {"the match cache", kolvex_test::TextLike(1000000, 3), false, 8},
      {"the symbol store", kolvex_test::RandomBytes(1500000, 3), false, 2},
      {"the block splitter's prices", kolvex_test::RandomBytes(1500000, 3), false, 12},
      {"the standard input's window", kolvex_test::TextLike(1000, 3), true, 1},
      // A byte beyond the first part: that part is compressed ahead of its turn.
      {"the match cache of a part read ahead", kolvex_test::TextLike(1000001, 3), true, 8,
       "--threads=2"},
  };
  for (const Case& c : cases) {
    Fixture f;
    WriteFile(f.dir.File("big"), c.data);
    const auto argv = kolvex_test::WithSmallAllocations(
        {kBin, "--i1", c.threads, c.from_stdin ? "-" : "big"}, c.mib);
    if (argv.empty()) GTEST_SKIP() << "limiting allocations needs an AddressSanitizer build";
    RunResult r = kolvex_test::Run(argv, c.from_stdin ? std::string(c.data.begin(), c.data.end()) : "",
                                   f.dir.path());
    EXPECT_EQ(r.status, 1) << c.what;
    // The sanitizer's own warning lines start with "==".
    std::string message;
    for (const std::string& line : kolvex_test::Lines(r.err)) {
      if (!line.starts_with("==")) message += line + "\n";
    }
    const std::string head = "Error: Out of memory. Tried allocating ";
    const std::string tail = " bytes of memory.\n";
    ASSERT_TRUE(message.starts_with(head) && message.ends_with(tail)) << c.what << "\n" << r.err;
    const std::string bytes =
        message.substr(head.size(), message.size() - head.size() - tail.size());
    EXPECT_GT(std::stoull(bytes), static_cast<unsigned long long>(c.mib) << 20) << c.what;
    EXPECT_EQ(f.Created(), std::set<std::string>{"big"}) << c.what;
  }
}

TEST(Cli, EmptyInputGivesMinimalContainers) {
  Fixture f;
  RunResult r = f.Run({"e"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(f.dir.File("e.gz")), kEmptyGzip);
  r = f.Run({"--zlib", "e"});
  EXPECT_EQ(ReadFile(f.dir.File("e.zlib")), kEmptyZlib);
  r = f.Run({"--deflate", "e"});
  EXPECT_EQ(ReadFile(f.dir.File("e.deflate")), kEmptyRaw);
  r = f.Run({"-c", "e", "--zlib"});
  EXPECT_EQ(r.out, std::string(kEmptyZlib.begin(), kEmptyZlib.end()));

  // The verbose report of an empty input prints 0% rather than NaN.
  r = f.Run({"-v", "e"});
  EXPECT_TRUE(r.err.starts_with("Saving to: e.gz\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nOriginal Size: 0, Deflate: 2, Compression: 0.000000% Removed\n"
                              "Original Size: 0, Gzip: 20, Compression: 0.000000% Removed\n"))
      << r.err;
}

TEST(Cli, VerboseReportOrder) {
  Fixture f;
  RunResult r = f.Run({"--zlib", "a.txt", "-v", "--i1"});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.err.starts_with("Saving to: a.txt.zlib\n")) << r.err;
  size_t zsize = ReadFile(f.dir.File("a.txt.zlib")).size();
  // The engine's own lines may come in between; the container lines end it.
  auto line = [](const char* kind, size_t in, size_t out) {
    char buf[200];
    std::snprintf(buf, sizeof(buf), "Original Size: %zu, %s: %zu, Compression: %f%% Removed\n",
                  in, kind, out, (double(in) - double(out)) * 100.0 / double(in));
    return std::string(buf);
  };
  EXPECT_TRUE(r.err.ends_with(line("Deflate", 3000, zsize - 6) + line("Zlib", 3000, zsize)))
      << r.err;
}

// Write failures are fatal, leave no temporary file, keep files written
// before them, and never replace an existing result with a partial one.
TEST(Cli, WriteFailures) {
  {
    Fixture f;
    // An existing folder where the output should go.
    ASSERT_EQ(mkdir(f.dir.File("a.txt.gz").c_str(), 0755), 0);
    RunResult r = f.Run({"b.txt", "a.txt", "e", "--i1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kWriteError);
    EXPECT_EQ(f.Created(), (std::set<std::string>{"a.txt.gz", "b.txt.gz"}));
    EXPECT_EQ(MustInflate(ReadFile(f.dir.File("b.txt.gz")), Container::kGzip), f.b);
  }
  {
    // An output in a place where no file can be created.
    Fixture f;
    RunResult r = f.Run({"/proc/version", "--i1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kWriteError);
    EXPECT_TRUE(f.Created().empty());
  }
  {
    // A full device as standard output.
    Fixture f;
    RunResult r = kolvex_test::Run({"/bin/sh", "-c", "exec \"$0\" -c a.txt --i1 > /dev/full", kBin},
                                   "", f.dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kWriteError);
  }
  {
    // A reader that goes away ends the run by SIGPIPE (status 141 in the
    // shell); when the parent ignored the signal it stays ignored, and the
    // failed write is reported. The output is larger than a pipe holds, so
    // the write cannot complete first.
    Fixture f;
    WriteFile(f.dir.File("r"), kolvex_test::RandomBytes(100000, 9));
    const struct {
      const char* trap;
      std::string err;
    } cases[] = {{"", "status 141\n"}, {"trap '' PIPE; ", kWriteError + "status 1\n"}};
    for (const auto& c : cases) {
      RunResult r = kolvex_test::Run(
          {"/bin/sh", "-c",
           std::string(c.trap) + "{ \"$0\" -c r --i1; echo \"status $?\" >&2; } | true", kBin},
          "", f.dir.path());
      EXPECT_EQ(r.err, c.err) << c.trap;
    }
  }
}

// Root may read and write anywhere, so a root test run runs the program as
// an ordinary user behind *prefix; false when it cannot.
bool AsOrdinaryUser(std::vector<std::string>* prefix) {
  if (geteuid() != 0) return true;
  if (access("/usr/bin/setpriv", X_OK) != 0) return false;
  *prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  return true;
}

// In a folder the user may not write to, the output cannot be created.
TEST(Cli, UnwritableFolder) {
  TempDir dir;
  std::vector<std::string> prefix;
  if (!AsOrdinaryUser(&prefix)) GTEST_SKIP() << "needs setpriv when run as root";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string locked = dir.File("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  WriteFile(locked + "/a.txt", "some text");
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  std::vector<std::string> args = prefix;
  for (const char* a : {KOLVEX_BIN, "a.txt", "--i1"}) args.push_back(a);
  RunResult r = kolvex_test::Run(args, "", locked);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kWriteError);
  EXPECT_EQ(Listing(locked), std::set<std::string>{"a.txt"});
}

// A file or folder the user may not read gets gzip's reason; the run goes
// on.
TEST(Cli, UnreadableInputsSayWhy) {
  TempDir dir;
  std::vector<std::string> args;
  if (!AsOrdinaryUser(&args)) GTEST_SKIP() << "needs setpriv when run as root";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string work = dir.File("work");
  ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
  ASSERT_EQ(chmod(work.c_str(), 0777), 0);
  WriteFile(work + "/secret", "private");
  WriteFile(work + "/ok", "readable");
  ASSERT_EQ(chmod((work + "/secret").c_str(), 0), 0);
  ASSERT_EQ(mkdir((work + "/closed").c_str(), 0), 0);
  for (const char* a : {KOLVEX_BIN, "--i1", "-r", "secret", "closed", "ok"}) args.push_back(a);
  RunResult r = kolvex_test::Run(args, "", work);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, Invalid("secret", "Permission denied") + Invalid("closed", "Permission denied"));
  EXPECT_EQ(MustInflate(ReadFile(work + "/ok.gz"), Container::kGzip), Bytes({'r', 'e', 'a', 'd', 'a', 'b', 'l', 'e'}));
}

// Sizes of 2^31 bytes and more are refused before anything is read, also
// sizes a 32-bit count would wrap into small positive ones. Sparse files
// keep this cheap.
TEST(Cli, FilesOf2GiBAndMoreAreRefused) {
  for (off_t size : {off_t{1} << 31, (off_t{1} << 32) + 100}) {
    Fixture f;
    std::string big = f.dir.File("big");
    WriteFile(big, Bytes{});
    ASSERT_EQ(truncate(big.c_str(), size), 0);
    RunResult r = f.Run({"big", "a.txt", "--i1"});
    EXPECT_EQ(r.status, 1) << size;
    EXPECT_EQ(r.err, kTooLarge) << size;
    EXPECT_EQ(f.Created(), std::set<std::string>{"big"}) << size;
  }
}

// Every format inflates back to the input, through zlib and through gzip
// itself, including an input of two master blocks (over 1,000,000 bytes):
// mostly zeros, which keeps it cheap, with a text segment repeated within the
// window on both sides of the seam at 1,000,000 so matches reach across it.
TEST(Cli, RoundTripEveryFormat) {
  TempDir dir;
  const Bytes segment = kolvex_test::TextLike(2000, 3);
  Bytes big(1000100);
  for (size_t at : {size_t{0}, size_t{500000}, size_t{990000}, size_t{999000}}) {
    for (size_t i = 0; i < segment.size() && at + i < big.size(); ++i) big[at + i] = segment[i];
  }
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"one", Bytes{'x'}},
      {"text", kolvex_test::TextLike(8000, 4)},
      {"random", kolvex_test::RandomBytes(70000, 5)},
      {"big", big},
  };
  std::vector<std::string> names;
  for (const auto& [name, data] : inputs) {
    WriteFile(dir.File(name), data);
    names.push_back(name);
  }
  const bool have_gzip = access("/bin/gzip", X_OK) == 0;
  for (auto [option, suffix, kind] : {std::tuple{"--gzip", ".gz", Container::kGzip},
                                      std::tuple{"--zlib", ".zlib", Container::kZlib},
                                      std::tuple{"--deflate", ".deflate", Container::kRaw}}) {
    std::vector<std::string> args = {kBin, option, "--i1"};
    args.insert(args.end(), names.begin(), names.end());
    RunResult r = kolvex_test::Run(args, "", dir.path());
    ASSERT_EQ(r.status, 0) << option << r.err;
    for (const auto& [name, data] : inputs) {
      Bytes packed = ReadFile(dir.File(name + suffix));
      EXPECT_EQ(MustInflate(packed, kind), data) << name << suffix;
      if (kind == Container::kGzip && have_gzip) {
        RunResult g = kolvex_test::Run({"/bin/gzip", "-dc", name + suffix}, "", dir.path());
        EXPECT_EQ(g.status, 0) << name << g.err;
        EXPECT_TRUE(g.out == std::string(data.begin(), data.end())) << name;
      }
    }
  }
}

// A new output is as private as its input and carries its modification time,
// as with gzip; a replaced output keeps its own permission bits.
TEST(Cli, OutputsTakeTheInputsModeAndTime) {
  Fixture f;
  const std::string a = f.dir.File("a.txt");
  ASSERT_EQ(chmod(a.c_str(), 0640), 0);
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  WriteFile(f.dir.File("b.txt.gz"), "old");
  ASSERT_EQ(chmod(f.dir.File("b.txt.gz").c_str(), 0604), 0);
  ASSERT_EQ(f.Run({"a.txt", "b.txt", "--i1"}).status, 0);
  struct stat st;
  ASSERT_EQ(stat(f.dir.File("a.txt.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  ASSERT_EQ(stat(f.dir.File("b.txt.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(MustInflate(ReadFile(f.dir.File("b.txt.gz")), Container::kGzip), f.b);
}

// Pipes and pseudo-files report no useful size; they are read to the end.
TEST(Cli, PipesAndPseudoFilesAreReadToTheEnd) {
  Fixture f;
  const Bytes version = ReadFile("/proc/version");
  ASSERT_FALSE(version.empty());
  RunResult r = f.Run({"-c", "--i1", "/proc/version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(MustInflate(Bytes(r.out.begin(), r.out.end()), Container::kGzip), version);

  const std::string piped(f.a.begin(), f.a.end());
  r = kolvex_test::Run({kBin, "-c", "--i1", "/dev/stdin"}, piped, f.dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(MustInflate(Bytes(r.out.begin(), r.out.end()), Container::kGzip), f.a);
}

// A mostly-zero input of n bytes with text on both sides of every part seam,
// so matches reach across them; cheap to compress.
Bytes MultiPart(size_t n) {
  const Bytes segment = kolvex_test::TextLike(2000, 7);
  Bytes data(n);
  for (size_t seam = 0; seam < n; seam += 1000000) {
    for (size_t at : {seam + 990000, seam + 999000}) {
      for (size_t i = 0; i < segment.size() && at + i < n; ++i) data[at + i] = segment[i];
    }
  }
  return data;
}

// "-" compresses standard input onto standard output part by part, giving
// the very bytes and report of the same content as a named file.
TEST(Cli, StandardInputGivesTheNamedFilesBytes) {
  const struct {
    std::string label;
    Bytes data;
    std::vector<const char*> formats;
  } inputs[] = {
      {"empty", Bytes{}, {"--gzip", "--zlib", "--deflate"}},
      {"small", kolvex_test::TextLike(5000, 8), {"--gzip", "--zlib", "--deflate"}},
      {"exactly one part", MultiPart(1000000), {"--gzip"}},
      {"three parts", MultiPart(2000100), {"--gzip", "--zlib"}},
  };
  for (const auto& [label, data, formats] : inputs) {
    TempDir dir;
    WriteFile(dir.File("in"), data);
    const std::string stdin_data(data.begin(), data.end());
    for (const char* format : formats) {
      RunResult named = kolvex_test::Run({kBin, "-v", "-c", "--i1", format, "in"}, "", dir.path());
      ASSERT_EQ(named.status, 0) << label << format << named.err;
      RunResult piped = kolvex_test::Run({kBin, "-v", "--i1", format, "-"}, stdin_data, dir.path());
      EXPECT_EQ(piped.status, 0) << label << format << piped.err;
      EXPECT_TRUE(piped.out == named.out) << label << format;
      EXPECT_EQ(piped.err, named.err) << label << format;
    }
  }

  // Among other files, with -c, each member comes in argument order.
  Fixture f;
  RunResult a = f.Run({"-c", "--i1", "a.txt"});
  RunResult b = f.Run({"-c", "--i1", "b.txt"});
  RunResult all = kolvex_test::Run({kBin, "-c", "--i1", "a.txt", "-", "b.txt"},
                                   std::string(f.b.begin(), f.b.end()), f.dir.path());
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(all.out == a.out + b.out + b.out);
}

// -r compresses every regular file below each directory in sorted order,
// beside its input, leaving out symbolic links and earlier outputs.
TEST(Cli, RecursiveDirectories) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.File("d/sub").c_str(), 0755), 0);
  const Bytes text = kolvex_test::TextLike(700, 9);
  for (const char* name : {"d/b", "d/a", "d/sub/c", "d/z", "top"}) WriteFile(dir.File(name), text);
  WriteFile(dir.File("d/old.gz"), "not compressed again");
  ASSERT_EQ(symlink("a", dir.File("d/link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.File("d/fifo").c_str(), 0644), 0);

  RunResult r = kolvex_test::Run({kBin, "-v", "--i1", "-r", "d", "top"}, "", dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> saving;
  for (const std::string& line : kolvex_test::Lines(r.err)) {
    if (line.starts_with("Saving to: ")) saving.push_back(line.substr(11));
  }
  const std::vector<std::string> want = {"d/a.gz", "d/b.gz", "d/sub/c.gz", "d/z.gz", "top.gz"};
  EXPECT_EQ(saving, want);
  for (const std::string& name : want) {
    EXPECT_EQ(MustInflate(ReadFile(dir.File(name)), Container::kGzip), text) << name;
  }
  EXPECT_EQ(Listing(dir.File("d")),
            (std::set<std::string>{"a", "a.gz", "b", "b.gz", "fifo", "link", "old.gz", "sub", "z",
                                   "z.gz"}));

  // Without -r a directory is no file; with -c everything goes to standard
  // output in the same order.
  r = kolvex_test::Run({kBin, "--i1", "d"}, "", dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, Invalid("d", "Is a directory"));
  r = kolvex_test::Run({kBin, "-c", "-r", "--i1", "d/sub"}, "", dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(MustInflate(Bytes(r.out.begin(), r.out.end()), Container::kGzip), text);
}

// Several files compress side by side, yet messages, members on standard
// output, files and the exit status are those of one thread, also when a
// later input is an earlier output, and when the run ends early.
TEST(Cli, FilesInParallelKeepArgumentOrder) {
  struct Outcome {
    RunResult run;
    std::map<std::string, Bytes> files;
  };
  auto run_with = [](const std::string& threads, const std::vector<std::string>& args,
                     const std::string& stdin_data, bool big) {
    Fixture f;
    for (int i = 0; i < 6; ++i) {
      WriteFile(f.dir.File(std::string("t") += std::to_string(i)),
                kolvex_test::TextLike(2000 + 900 * i, i));
    }
    if (big) {
      WriteFile(f.dir.File("big"), Bytes{});
      EXPECT_EQ(truncate(f.dir.File("big").c_str(), off_t{1} << 31), 0);
    }
    std::vector<std::string> argv = {kBin, std::string("--threads=") += threads, "--i1"};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o;
    o.run = kolvex_test::Run(argv, stdin_data, f.dir.path());
    for (const std::string& name : Listing(f.dir.path())) {
      if (name != "big") o.files[name] = ReadFile(f.dir.File(name));
    }
    return o;
  };
  const struct {
    std::vector<std::string> args;
    bool big;
  } cases[] = {
      {{"-c", "t0", "-k", "missing", "t1", "-", "t2", "t3", "t4", "t5", "t0"}, false},
      {{"t0", "t1", "t0.gz", "t2", "t3", "t4", "t5"}, false},
      {{"t0", "t1", "t2", "big", "t3", "t4", "t5"}, true},
      {{"-v", "t0", "t1", "missing", "t2", "t3"}, false},
  };
  for (const auto& c : cases) {
    const std::string label = testing::PrintToString(c.args);
    Outcome one = run_with("1", c.args, "piped text", c.big);
    Outcome many = run_with("4", c.args, "piped text", c.big);
    EXPECT_EQ(many.run.status, one.run.status) << label;
    EXPECT_EQ(many.run.err, one.run.err) << label;
    EXPECT_TRUE(many.run.out == one.run.out) << label;
    EXPECT_TRUE(many.files == one.files) << label;
  }
}

// On a terminal a long run shows one line for the file waited for,
// rewritten in place and erased before the next message; with -v, or when
// standard error is no terminal (every other test), there is none.
TEST(Cli, ProgressLineOnlyOnATerminal) {
  Fixture f;
  ASSERT_EQ(mkfifo(f.dir.File("fifo").c_str(), 0644), 0);
  const std::string text(f.b.begin(), f.b.end());
  std::string shown = kolvex_test::RunOnTerminal({kBin, "-c", "--i1", "fifo", "missing"},
                                                 f.dir.path(), f.dir.File("fifo"), text,
                                                 f.dir.File("out"), " elapsed")
                          .out;
  EXPECT_TRUE(shown.starts_with("\rfifo: 0 KiB done, 0:0")) << shown;
  EXPECT_NE(shown.find(" elapsed\033[K"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\r\033[KInvalid filename: missing\r\n"
                              "kolvex: missing: No such file or directory\r\n"))
      << shown;
  EXPECT_EQ(MustInflate(ReadFile(f.dir.File("out")), Container::kGzip), f.b);

  ASSERT_EQ(mkfifo(f.dir.File("fifo2").c_str(), 0644), 0);
  shown = kolvex_test::RunOnTerminal({kBin, "-c", "-v", "--i1", "fifo2"}, f.dir.path(),
                                     f.dir.File("fifo2"), text, f.dir.File("out"), "")
              .out;
  EXPECT_EQ(shown.find('\033'), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("Removed\r\n")) << shown;
}

}  // namespace
