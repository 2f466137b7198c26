// Helpers shared by the test programs: a real inflater, running the built
// programs, temporary directories and file access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/status.h"

// How gtest shows a status: its code's number and its detail.
inline void PrintTo(const KolvexStatus& status, std::ostream* os) {
  *os << "{code " << static_cast<int>(status.code()) << ", detail " << status.detail() << "}";
}

namespace kolvex_test {

using Bytes = std::vector<unsigned char>;

enum class Container { kGzip, kZlib, kRaw };

// Inflates with zlib. Returns false (and sets *error) when zlib rejects the
// stream or when bytes follow the end of the stream (gzip: after the last
// member).
bool Inflate(const Bytes& compressed, Container container, Bytes* out, std::string* error);

// Expects got.*m == want.*m for each member m given; a failure names what
// and the member's place in the list (0 for the first).
template <typename T, typename... Types>
void ExpectSameMembers(const T& got, const T& want, const std::string& what,
                       Types T::*... members) {
  int place = 0;
  auto expect = [&](auto member) {
    const int at = place++;
    EXPECT_EQ(got.*member, want.*member) << what << ", member " << at;
  };
  (expect(members), ...);
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs program with args (argv[0] = program) in directory cwd (empty: the
// current one), feeding stdin_data on standard input.
RunResult Run(const std::vector<std::string>& argv, const std::string& stdin_data = "",
              const std::string& cwd = "");

// The same with standard input on a pseudo-terminal where typed was typed
// ahead, then the end-of-input key; the output still goes to pipes.
RunResult RunWithTerminalInput(const std::vector<std::string>& argv, const std::string& typed = "",
                               const std::string& cwd = "");

// Runs argv in cwd on a pseudo-terminal (standard output to out_path
// unless that is empty) and returns the status and, in out, what the
// terminal showed. The FIFO gets data only once the terminal shows wait_for
// (or after a pause when that is empty), which makes a long run without any
// CPU time.
RunResult RunOnTerminal(const std::vector<std::string>& argv, const std::string& cwd,
                        const std::string& fifo, const std::string& data,
                        const std::string& out_path, const std::string& wait_for);

// argv wrapped so that every single allocation above mib MiB fails, or empty
// when this build cannot arrange that (only AddressSanitizer builds can).
// Leaks are reported there too: what an interrupted run held is released on
// the way out.
std::vector<std::string> WithSmallAllocations(const std::vector<std::string>& argv, int mib = 8);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);

// Deterministic test inputs.
Bytes RandomBytes(size_t n, unsigned seed);
Bytes TextLike(size_t n, unsigned seed);  // words from a small vocabulary
Bytes Concat(std::initializer_list<Bytes> parts);

// Names in a directory, without "." and "..".
std::set<std::string> Listing(const std::string& dir);

// Text split at line feeds (a final line feed ends the last line).
std::vector<std::string> Lines(const std::string& text);

// A complete PNG chunk: length, type, data and CRC.
Bytes PngChunk(const std::string& type, const Bytes& data);

// Runs argv in cwd while watching the FIFO at fifo_path: *opened tells
// whether the program opened it (it is then released at once, so that a
// program blocked on it cannot hang the test).
RunResult RunWatchingFifo(const std::vector<std::string>& argv, const std::string& cwd,
                          const std::string& fifo_path, bool* opened);

// A program started with its standard input a pipe that the test holds, so
// that it waits at its first read of it for as long as the test wants, and
// its output collected in files. in_child runs in the child just before the
// program starts (after the redirections). The destructor kills a program
// still running.
class Started {
 public:
  Started(const std::vector<std::string>& argv, const std::string& cwd,
          const std::function<void()>& in_child = {});
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  pid_t pid() const { return pid_; }
  // Waits until one of the program's threads waits to read standard input;
  // false when it ended first or nothing was seen within a minute (or the
  // system does not show what a thread waits in).
  bool WaitReadingStdin();
  // The program's threads now, from /proc.
  int Threads() const;
  // Writes data to its standard input, closes it and waits for the end (a
  // program that has not ended after a minute is killed: status -1).
  RunResult Finish(const std::string& data = "");

 private:
  TempDir files_;
  pid_t pid_ = -1;
  int in_ = -1;
};

// How a signal meets the output's temporary file.
enum class TempKind { kUnnamed, kNamed };

// Runs argv in cwd under strace so that signal sig arrives when the
// program first writes its output file. With kNamed the unnamed temporary
// file is refused first (as by a file system without it), so the program
// falls back to a named one. A first run without the signal finds that
// write; prepare sets the folder up before each run. The program must run
// one thread: the sanitizers' own writes on the main thread (a type check
// that misses its cache probes memory through a pipe) depend on which
// thread checked a type first, and would shift the count. Returns false
// with *why when strace cannot be used here. A program that writes no
// unnamed temporary file gets status -1 and the reason in err.
bool RunSignalledWhileWriting(const std::vector<std::string>& argv, const std::string& cwd,
                              const std::function<void()>& prepare, int sig, TempKind kind,
                              RunResult* result, std::string* why);

// Runs argv in cwd under strace so that signal sig arrives as the program
// (its main thread) first enters one of the named system calls
// (comma-separated), before the call takes effect. Returns false with *why
// when strace cannot be used here.
bool RunSignalledAtCall(const std::vector<std::string>& argv, const std::string& cwd,
                        const std::string& calls, int sig, RunResult* result, std::string* why);

// Runs body over every file in tests/fuzz/regress/<target>/ (inputs a
// fuzzer once failed on); a missing folder has nothing to run.
void RunRegressionInputs(const std::string& target, void (*body)(const uint8_t*, size_t));

// A non-interlaced PNG whose image data (filter bytes included) is deflated
// by zlib at the given level. extra_before_idat goes between IHDR and IDAT.
Bytes MakePng(unsigned w, unsigned h, unsigned char colortype, unsigned char depth,
              const Bytes& scanlines, int level, const Bytes& extra_before_idat = {});

// 16x16 RGB gradient stored without compression: any optimizer beats it.
Bytes LoosePng(unsigned char seed = 0, const Bytes& extra_before_idat = {});

// acTL (one frame, endless) before the first IDAT marks an animated PNG;
// without an fcTL for that frame, a malformed one.
Bytes AnimatedPng();

// A sound animation of LoosePng(seed) as its first frame and an 8x8 frame at
// (4, 4); extra_before_idat goes between IHDR and acTL.
Bytes TwoFramePng(unsigned char seed = 0, const Bytes& extra_before_idat = {});

// The PNG test suite folder, or "" when it is not there.
std::string PngSuiteDir();

}  // namespace kolvex_test
