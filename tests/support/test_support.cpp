// Shared test helpers: zlib inflation, running the programs, files and
// deterministic inputs.
#include "test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>

namespace kolvex_test {

// Gives test programs a real inflater, child processes with captured output, scratch folders and
// reproducible inputs. The process runners fork, set up descriptors in the child and turn the wait
// status into a RunResult. Runs on pipes share one poll loop, while the terminal run has its own
// loop and the long-lived process object sends output to files instead. The strace-based runs are
// built on the plain run and on the log and folder helpers. The PNG builders stack in the same
// way, from single chunks to a whole image to an animation spliced into it.
bool Inflate(const Bytes& compressed, Container container, Bytes* out, std::string* error) {
  out->clear();
  // zlib reads the container from the window size: 15 + 16 = 31 expects a gzip header, 15 a zlib
  // header, and -15 raw deflate with no header or checksum.
  int window = container == Container::kGzip ? 15 + 16 : container == Container::kZlib ? 15 : -15;
  z_stream zs{};
  if (inflateInit2(&zs, window) != Z_OK) {
    *error = "inflateInit2 failed";
    return false;
  }
  size_t offset = 0;
  unsigned char buf[65536];
  for (;;) {
    zs.next_in = const_cast<unsigned char*>(compressed.data()) + offset;
    zs.avail_in = static_cast<uInt>(compressed.size() - offset);
    int ret;
    // A full output buffer may leave more output pending, so the loop goes on even with no input
    // left. Input that runs out before the end of the stream leaves ret at something other than
    // Z_STREAM_END, which is reported below; empty input ends the same way.
    do {
      zs.next_out = buf;
      zs.avail_out = sizeof(buf);
      ret = inflate(&zs, Z_NO_FLUSH);
      out->insert(out->end(), buf, buf + (sizeof(buf) - zs.avail_out));
    } while (ret == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
    if (ret != Z_STREAM_END) {
      *error = std::string("inflate: ") + (zs.msg ? zs.msg : "truncated stream");
      inflateEnd(&zs);
      return false;
    }
    // avail_in was set to reach the end of compressed, so what is left of it gives the position:
    // 100 bytes with 40 left means the next member starts at 60.
    offset = compressed.size() - zs.avail_in;
    // gzip files may hold several members back to back.
    if (container == Container::kGzip && offset < compressed.size()) {
      // The reset keeps the window setting, and out is not cleared, so the members' contents are
      // joined in order.
      inflateReset(&zs);
      continue;
    }
    break;
  }
  inflateEnd(&zs);
  // Only zlib and raw streams can get here with bytes left. Leftovers after a gzip member were
  // already tried as another member and failed in the loop.
  if (offset != compressed.size()) {
    *error = "trailing bytes after the stream";
    return false;
  }
  return true;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, Clang through __has_feature. The latter needs
// its own nested #if, because a preprocessor without it cannot parse the call.
#define KOLVEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOLVEX_TEST_ASAN 1
#endif
#endif

// Going through env sets the options for the wrapped program alone. A caller must check for an
// empty result before running it, since the first element is used as the program's path.
std::vector<std::string> WithSmallAllocations(const std::vector<std::string>& argv, int mib) {
#if defined(KOLVEX_TEST_ASAN)
  std::vector<std::string> wrapped = {
      "/usr/bin/env", "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=" +
                          std::to_string(mib)};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
#else
  (void)argv;
  (void)mib;
  return {};
#endif
}

namespace {

// The program starts with the default dispositions whatever the test was
// started with (a shell starts background jobs with SIGINT and SIGQUIT
// ignored).
void DefaultSignals() {
  // Ignored signals stay ignored across fork and exec, so they must be put back in the child. That
  // includes SIGPIPE, which the runners ignore in the test process itself.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) signal(sig, SIG_DFL);
}

// A child's last step once its standard descriptors are in place: into cwd
// (unless empty), in_child (unless empty), then the program.
[[noreturn]] void ExecChild(const std::vector<std::string>& argv, const std::string& cwd,
                            const std::function<void()>& in_child) {
  // A status of 126 means the setup failed, 127 that the program could not be started. _exit skips
  // the exit handlers and stdio buffers copied from the test process, which would otherwise run or
  // be flushed twice.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  if (in_child) in_child();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // execv does not search PATH, so argv[0] must be a path, and a relative one is resolved after
  // the chdir above.
  execv(args[0], args.data());
  _exit(127);
}

// Run's work; standard input is terminal_in instead of a pipe when that is
// not -1.
RunResult RunWithInput(const std::vector<std::string>& argv, const std::string& stdin_data,
                       const std::string& cwd, int terminal_in) {
  // One poll loop serves the three pipes together. Writing all the input first could deadlock: the
  // program would block on a full output pipe while the test blocked on a full input pipe.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe");
  // A program that ends before reading all its input must not take the test
  // down with it; the program itself keeps the default.
  signal(SIGPIPE, SIG_IGN);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    DefaultSignals();
    dup2(terminal_in >= 0 ? terminal_in : in_pipe[0], 0);
    if (terminal_in >= 0) close(terminal_in);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // A copy of in_pipe[1] left open here would keep the program from ever seeing the end of its
    // own input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    ExecChild(argv, cwd, nullptr);
  }
  // The test must drop the child's ends too: while it held a write end of the output pipes, the
  // reads below would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult r;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (stdin_data.empty()) {
    // With nothing to send, closing at once gives the program an immediate end of input. With
    // terminal input the pipe is simply unused.
    close(in_fd);
    in_fd = -1;
  } else {
    // POLLOUT promises room for some bytes, not for the whole rest. A blocking write of a large
    // rest could stall while the program waits for its output to be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  // The loop ends when both outputs reach end of file, not when the program exits, so output still
  // in the pipes at exit is not lost.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    // Closed descriptors are left out, so the positions shift: once standard output has ended,
    // standard error is at 0 and the input at 1. An index of -1 marks one that is not polled.
    if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; out_i = n++; }
    if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; err_i = n++; }
    if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; in_i = n++; }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int fd, std::string* dst, bool* open) {
      // A hang-up must lead to a read as well: it fetches what is still buffered, and the read of
      // 0 bytes that follows is what clears the open flag.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof(buf));
      if (got <= 0) *open = false;
      else dst->append(buf, static_cast<size_t>(got));
    };
    drain(out_i, out_pipe[0], &r.out, &out_open);
    drain(err_i, err_pipe[0], &r.err, &err_open);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // A failed write, such as EPIPE from a program that stopped reading, ends only the feeding;
      // the output is still collected.
      if (put < 0 || written == stdin_data.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // The shell's convention: a program killed by SIGINT (2) gives 130, one killed by SIGKILL (9)
  // gives 137.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::string& stdin_data,
              const std::string& cwd) {
  return RunWithInput(argv, stdin_data, cwd, -1);
}

RunResult RunWithTerminalInput(const std::vector<std::string>& argv, const std::string& typed,
                               const std::string& cwd) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  // Keeps the program from inheriting the controlling side of its own terminal.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  // Typed ahead: the terminal keeps the lines until they are read. The end
  // of input after them keeps a program that reads on from hanging.
  const std::string keys = typed + "\x04";
  // The keys are written before the program exists. The end-of-input byte works as such only at
  // the start of a line, so typed should end in a line feed; after an unfinished line it merely
  // hands that line over.
  if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    throw std::runtime_error("typing on the terminal");
  }
  RunResult r = RunWithInput(argv, "", cwd, slave);
  close(slave);
  close(master);
  return r;
}

RunResult RunOnTerminal(const std::vector<std::string>& argv, const std::string& cwd,
                        const std::string& fifo, const std::string& data,
                        const std::string& out_path, const std::string& wait_for) {
  int master = -1;
  // forkpty makes the new terminal the child's standard input, output and error. Both outputs
  // therefore arrive mixed in r.out and r.err stays empty; with out_path set, r.out has only what
  // still goes to the terminal.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (!out_path.empty()) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(127);
    }
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  const auto begin = std::chrono::steady_clock::now();
  // Opening a FIFO for writing blocks until a reader opens it, so this runs in a thread of its own
  // while the main loop keeps emptying the terminal.
  auto feed = [&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      close(fd);
    }
  };
  std::thread feeder;
  RunResult r;
  char buf[4096];
  for (;;) {
    // A joinable feeder means it was already started, so the data is sent once. The start comes
    // when wait_for has been shown, or after 20 seconds without it; with no wait_for, after 2
    // seconds.
    if (!feeder.joinable()) {
      const auto waited = std::chrono::steady_clock::now() - begin;
      if ((!wait_for.empty() && r.out.find(wait_for) != std::string::npos) ||
          waited > std::chrono::seconds(wait_for.empty() ? 2 : 20)) {
        feeder = std::thread(feed);
      }
    }
    struct pollfd p = {master, POLLIN, 0};
    // The 100 ms limit brings the loop back to the feeder check even while the program prints
    // nothing.
    if (poll(&p, 1, 100) == 0) continue;
    ssize_t n = read(master, buf, sizeof(buf));
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has closed the terminal
    }
  }
  if (feeder.joinable()) feeder.join();
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  close(master);
  EXPECT_TRUE(WIFEXITED(wstatus)) << wstatus;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kolvex-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make everything removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder only on the next increment, so the mode is widened just before
    // its contents are read.
    if (it->is_directory(ec)) chmod(it->path().c_str(), 0700);
  }
  // The error_code form reports a failure without throwing, as a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives empty contents rather than an error, so callers cannot tell a
// missing file from an empty one.
Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& data) {
  WriteFile(path, Bytes(data.begin(), data.end()));
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target does
  // not.
  return lstat(path.c_str(), &st) == 0;
}

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  // The C++ standard fixes the output of mt19937 but not that of the distributions, so taking the
  // low byte keeps the data the same with each standard library.
  for (auto& c : b) c = static_cast<unsigned char>(rng() & 0xff);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes TextLike(size_t n, unsigned seed) {
  static const char* kWords[] = {"the",   "quick", "brown",  "fox",    "jumps", "over",
                                 "lazy",  "dog",   "engine", "block",  "split", "huffman",
                                 "match", "cost",  "window", "stream", "\n",    "of",
                                 "and",   "a",     "to",     "in",     "data",  "bits"};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
    // The result has exactly n bytes, cutting the last word if needed: n = 5 starting with "the"
    // gives "the", a space and the first letter of the next word.
    for (const char* p = w; *p && b.size() < n; ++p) b.push_back(static_cast<unsigned char>(*p));
    if (b.size() < n) b.push_back(' ');
  }
  return b;
}

// The set sorts the names, so callers do not depend on the order readdir gives. A folder that
// cannot be opened yields an empty set.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // Text without a final line feed still yields its last line. "a\n\nb" gives "a", "" and "b",
    // while "a\n" gives just "a".
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

Bytes PngChunk(const std::string& type, const Bytes& data) {
  // Sized up front: growing it piecewise trips false out-of-bounds warnings
  // in some compilers.
  Bytes c(4 + type.size() + data.size() + 4);
  auto put32 = [&c](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) c[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  // The length field counts the data alone, without type or CRC. An IHDR with 13 data bytes makes
  // a 25-byte chunk with 13 here and the CRC at offset 21. The type must have four characters for
  // these offsets to form a valid chunk.
  put32(0, static_cast<uint32_t>(data.size()));
  std::copy(type.begin(), type.end(), c.begin() + 4);
  std::copy(data.begin(), data.end(), c.begin() + 4 + static_cast<long>(type.size()));
  const size_t crc_at = 4 + type.size() + data.size();
  // The CRC covers type and data but not the length, hence the start at 4: 17 bytes for that IHDR.
  put32(crc_at, static_cast<uint32_t>(crc32(0, c.data() + 4, static_cast<uInt>(crc_at - 4))));
  return c;
}

static void Put32(Bytes* out, uint32_t v) {
  // Most significant byte first, as PNG stores its integers: 16 becomes 0, 0, 0, 16.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(v >> shift));
}

Bytes MakePng(unsigned w, unsigned h, unsigned char colortype, unsigned char depth,
              const Bytes& scanlines, int level, const Bytes& extra_before_idat) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  Put32(&ihdr, w);
  Put32(&ihdr, h);
  // The zeros are the compression method, the filter method and no interlacing.
  ihdr.insert(ihdr.end(), {depth, colortype, 0, 0, 0});
  // compressBound gives the worst-case size, so one compress2 call is enough; the resize below
  // then cuts the buffer to the size really used.
  Bytes idat(compressBound(static_cast<uLong>(scanlines.size())));
  uLongf idat_size = idat.size();
  EXPECT_EQ(compress2(idat.data(), &idat_size, scanlines.data(),
                      static_cast<uLong>(scanlines.size()), level),
            Z_OK);
  idat.resize(idat_size);
  // extra_before_idat is copied in as it is, so it must consist of complete chunks such as
  // PngChunk returns.
  for (const Bytes& part : {PngChunk("IHDR", ihdr), extra_before_idat, PngChunk("IDAT", idat),
                            PngChunk("IEND", {})}) {
    png.insert(png.end(), part.begin(), part.end());
  }
  return png;
}

Bytes LoosePng(unsigned char seed, const Bytes& extra_before_idat) {
  Bytes lines;
  for (unsigned y = 0; y < 16; ++y) {
    // Each row starts with filter type 0 (none), which makes 1 + 16 * 3 = 49 bytes per row and 784
    // in all.
    lines.push_back(0);
    for (unsigned x = 0; x < 16; ++x) {
      // The seed shifts only the red channel. The sum wraps at 256: x = 15 with seed 20 gives 260,
      // stored as 4.
      lines.insert(lines.end(), {static_cast<unsigned char>(x * 16 + seed),
                                 static_cast<unsigned char>(y * 16),
                                 static_cast<unsigned char>((x + y) * 8)});
    }
  }
  return MakePng(16, 16, 2, 8, lines, 0, extra_before_idat);
}

Bytes AnimatedPng() { return LoosePng(0, PngChunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0})); }

Bytes TwoFramePng(unsigned char seed, const Bytes& extra_before_idat) {
  // Builds an fcTL chunk for a square frame: sequence number, width, height and the two offsets,
  // then a delay of 1/10 second and zeros for the dispose and blend modes.
  auto control = [](uint32_t seq, uint32_t size, uint32_t offset) {
    Bytes d;
    for (uint32_t v : {seq, size, size, offset, offset}) Put32(&d, v);
    d.insert(d.end(), {0, 1, 0, 10, 0, 0});
    return PngChunk("fcTL", d);
  };
  // An fcTL ahead of IDAT makes the main image the animation's first frame, so it must span the
  // full 16x16 at offset 0.
  Bytes png = LoosePng(seed, Concat({extra_before_idat, PngChunk("acTL", {0, 0, 0, 2, 0, 0, 0, 0}),
                                     control(0, 16, 0)}));
  Bytes rows;
  for (unsigned y = 0; y < 8; ++y) {
    rows.push_back(0);
    // A row of the second frame is 8 pixels of 3 bytes, hence 24.
    for (unsigned x = 0; x < 24; ++x) rows.push_back(static_cast<unsigned char>(x * 9 + y * 3 + seed));
  }
  Bytes data(compressBound(static_cast<uLong>(rows.size())));
  uLongf size = data.size();
  EXPECT_EQ(compress2(data.data(), &size, rows.data(), static_cast<uLong>(rows.size()), 0), Z_OK);
  data.resize(size);
  Bytes fdat;
  // fcTL and fdAT chunks share one run of sequence numbers: 0 and 1 went to the two fcTL chunks,
  // so the frame data takes 2. The number precedes the compressed data inside the chunk.
  Put32(&fdat, 2);
  fdat.insert(fdat.end(), data.begin(), data.end());
  const Bytes frame = Concat({control(1, 8, 4), PngChunk("fdAT", fdat)});
  // IEND has no data, so it takes 4 + 4 + 4 = 12 bytes, and inserting there puts the frame right
  // before it.
  png.insert(png.end() - 12, frame.begin(), frame.end());
  return png;
}

std::string PngSuiteDir() {
  std::error_code ec;
  if (std::filesystem::is_directory(KOLVEX_PNGSUITE_DIR, ec)) return KOLVEX_PNGSUITE_DIR;
  return "";
}

RunResult RunWatchingFifo(const std::vector<std::string>& argv, const std::string& cwd,
                          const std::string& fifo_path, bool* opened) {
  std::atomic<bool> done{false};
  std::atomic<bool> seen{false};
  // Opening the write end without blocking succeeds only while a reader
  // has the FIFO open (or waits in open); closing it again gives that
  // reader an end of file.
  std::thread watcher([&] {
    while (!done) {
      int fd = open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        seen = true;
        close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  RunResult r = Run(argv, "", cwd);
  // The watcher runs until told to stop, so done must be set before the join, and seen is final
  // only after it.
  done = true;
  watcher.join();
  *opened = seen;
  return r;
}

namespace {

// Lines of an strace log for one syscall name, in order.
std::vector<std::string> Calls(const std::string& log, const std::string& name) {
  std::vector<std::string> calls;
  for (const std::string& line : Lines(log)) {
    // The parenthesis is part of the match, so "write" does not pick up writev. Keeping the log's
    // order lets a position in the result serve as strace's call count.
    if (line.compare(0, name.size() + 1, name + "(") == 0) calls.push_back(line);
  }
  return calls;
}

}  // namespace

bool RunSignalledWhileWriting(const std::vector<std::string>& argv, const std::string& cwd,
                              const std::function<void()>& prepare, int sig, TempKind kind,
                              RunResult* result, std::string* why) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) {
    *why = "strace is not installed";
    return false;
  }
  // A first traced run finds the open of the unnamed temporary file and the
  // first write to it; only the main thread is traced.
  TempDir logs;
  const std::string log = logs.File("log");
  // LeakSanitizer cannot stop a traced process's threads: it would end the
  // sanitizer build's run with its own error.
  const std::string no_leaks = "ASAN_OPTIONS=detect_leaks=0";
  std::vector<std::string> traced = {strace, "-E", no_leaks, "-o", log, "-e", "trace=openat,write"};
  traced.insert(traced.end(), argv.begin(), argv.end());
  // prepare runs again before the second run, so both start from the same folder and the call
  // counts found here still hold there.
  prepare();
  RunResult first = Run(traced, "", cwd);
  Bytes text = ReadFile(log);
  const std::string trace(text.begin(), text.end());
  // A failing program still leaves a log and is examined further; a failure with an empty log
  // means that strace itself could not trace.
  if (first.status != 0 && trace.empty()) {
    *why = "strace cannot trace here: " + first.err;
    return false;
  }
  const std::vector<std::string> opens = Calls(trace, "openat");
  size_t open_index = 0;
  int fd = -1;
  for (size_t i = 0; i < opens.size() && fd < 0; ++i) {
    // The return value follows the last "= " of the line: one ending in "= 5" gives descriptor 5.
    // A refused open returns -1, which leaves fd negative and lets the search go on.
    const size_t eq = opens[i].rfind("= ");
    if (opens[i].find("O_TMPFILE") != std::string::npos && eq != std::string::npos) {
      // strace counts calls from 1, so 0 stays free to mean that nothing was found.
      open_index = i + 1;
      fd = std::atoi(opens[i].c_str() + eq + 2);
    }
  }
  if (fd < 0) {
    *result = RunResult{-1, "", "the program opened no unnamed temporary file"};
    return true;
  }
  const std::vector<std::string> writes = Calls(trace, "write");
  size_t write_index = 0;
  for (size_t i = 0; i < writes.size() && write_index == 0; ++i) {
    // The comma keeps descriptor 5 from matching 51. For 5 the text compared is "write(5,", 6 + 1
    // + 1 = 8 characters.
    if (writes[i].compare(0, 6 + std::to_string(fd).size() + 1,
                          "write(" + std::to_string(fd) + ",") == 0) {
      write_index = i + 1;
    }
  }
  if (write_index == 0) {
    *result = RunResult{-1, "", "the program wrote nothing into its temporary file"};
    return true;
  }
  // Refusing the unnamed file shifts no write: the named one takes the same
  // descriptor number and the same first write.
  std::vector<std::string> run = {"/bin/sh", "-c", "ulimit -c 0; exec \"$@\"", "sh", strace,
                                  "-E", no_leaks, "-o", "/dev/null", "-e", "trace=openat,write"};
  if (kind == TempKind::kNamed) {
    run.push_back("-e");
    // Only this one openat fails, so the program's next attempt with a named file goes through.
    run.push_back("inject=openat:error=EOPNOTSUPP:when=" + std::to_string(open_index));
  }
  run.push_back("-e");
  // The count takes in writes to other descriptors too: if the third write of the run is the first
  // into the temporary file, when=3.
  run.push_back("inject=write:signal=" + std::to_string(sig) +
                ":when=" + std::to_string(write_index));
  run.insert(run.end(), argv.begin(), argv.end());
  prepare();
  *result = Run(run, "", cwd);
  return true;
}

bool RunSignalledAtCall(const std::vector<std::string>& argv, const std::string& cwd,
                        const std::string& calls, int sig, RunResult* result, std::string* why) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) {
    *why = "strace is not installed";
    return false;
  }
  // The shell turns off core files, then replaces itself with strace. The extra "sh" fills $0, so
  // that "$@" begins with strace.
  std::vector<std::string> run = {"/bin/sh", "-c", "ulimit -c 0; exec \"$@\"", "sh", strace,
                                  "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", "/dev/null",
                                  "-e", "trace=" + calls, "-e",
                                  "inject=" + calls + ":signal=" + std::to_string(sig) + ":when=1"};
  run.insert(run.end(), argv.begin(), argv.end());
  *result = Run(run, "", cwd);
  // strace names itself in its own error messages, which tells its failure from a program that
  // exits with 1.
  if (result->status == 1 && result->err.find("strace") != std::string::npos) {
    *why = "strace cannot trace here: " + result->err;
    return false;
  }
  return true;
}

Started::Started(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::function<void()>& in_child) {
  int in_pipe[2];
  if (pipe(in_pipe) != 0) throw std::runtime_error("pipe");
  // Files need no reader, so the program can print as much as it likes while the test holds it at
  // its input.
  const std::string out = files_.File("out"), err = files_.File("err");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    DefaultSignals();
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0) _exit(126);
    dup2(in_pipe[0], 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_fd, err_fd}) close(fd);
    ExecChild(argv, cwd, in_child);
  }
  close(in_pipe[0]);
  // As long as this end stays open, a read on the empty pipe blocks instead of reporting end of
  // file.
  in_ = in_pipe[1];
}

Started::~Started() {
  if (in_ >= 0) close(in_);
  // The check matters because kill with -1 would signal every process it may reach. Waiting after
  // the kill reaps the child before files_ removes its folder.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

namespace {

std::string LinkText(const std::string& path) {
  char buf[256];
  // readlink adds no terminating null, so the length has to come from its result.
  const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

bool Started::WaitReadingStdin() {
  const std::string proc = "/proc/" + std::to_string(pid_);
  for (int tries = 0; tries < 6000; ++tries) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped here, so its number must not be used again by Finish or the
      // destructor. Its exit status is gone too: a later Finish returns the output with status -1.
      pid_ = -1;
      return false;
    }
    // A thread waiting in read shows the call's number and the descriptor
    // (hexadecimal); it may be another descriptor of the same pipe
    // (/dev/stdin opened anew).
    const std::string pipe_name = LinkText(proc + "/fd/0");
    for (const std::string& task : Listing(proc + "/task")) {
      std::ifstream in(proc + "/task/" + task + "/syscall");
      long call = -1;
      std::string fd;
      // For a running thread the file holds a word instead of a number, so the extraction fails
      // and the thread is passed over. The check for an empty pipe_name stops two unreadable links
      // from counting as equal.
      if (in >> call >> fd && call == SYS_read && !pipe_name.empty() &&
          LinkText(proc + "/fd/" + std::to_string(std::strtol(fd.c_str(), nullptr, 16))) ==
              pipe_name) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Started::Threads() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The label is 8 characters long, and atoi skips the blank after it. With no such line, as
    // when the process is gone, the result is -1.
    if (line.compare(0, 8, "Threads:") == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

RunResult Started::Finish(const std::string& data) {
  RunResult r;
  if (in_ >= 0) {
    // The program may have ended already; without this the write would kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(in_, data.data(), data.size());
    close(in_);
    in_ = -1;
  }
  int status = 0;
  bool ended = false;
  // 6000 tries of 10 ms make the one-minute limit. On a timeout pid_ is kept, so the destructor
  // does the killing, and the output read below is what had been written so far.
  for (int tries = 0; tries < 6000 && pid_ > 0 && !ended; ++tries) {
    ended = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended) {
    pid_ = -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const Bytes out = ReadFile(files_.File("out")), err = ReadFile(files_.File("err"));
  r.out.assign(out.begin(), out.end());
  r.err.assign(err.begin(), err.end());
  return r;
}

void RunRegressionInputs(const std::string& target, void (*body)(const uint8_t*, size_t)) {
  const std::string dir = std::string(KOLVEX_SOURCE_DIR) + "/tests/fuzz/regress/" + target;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return;
  // The set's sorted order makes the inputs run in the same order each time.
  for (const std::string& name : Listing(dir)) {
    const Bytes input = ReadFile(dir + "/" + name);
    // An empty file is passed on with size 0 and a pointer that may be null, so body must accept
    // that.
    body(input.data(), input.size());  // aborts on a fault
  }
}

}  // namespace kolvex_test
