// The public C entries: they give the programs' bytes, refuse bad arguments
// with a status, and report running out of memory as a status instead of
// ending the process.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolvex/kolvex.h"
#include "test_support.h"
#ifdef KOLVEXPNG_BIN
#include "kolvex/kolvexpng.h"
#endif

namespace {

using kolvex_test::Bytes;
using kolvex_test::TempDir;

// What an entry returned: the status and the buffer's bytes (freed here).
struct Result {
  kolvex_status status;
  Bytes bytes;
  bool cleared;  // on failure: *out null and *outsize 0
};

// Takes over the buffer an entry handed out: copies its bytes, then releases it through the
// library's own kolvex_free, so callers never hold a raw pointer. It is reached with a null out as
// well, after a failure, and then leaves bytes empty.
Result Take(kolvex_status status, unsigned char* out, size_t outsize) {
  // Judged before the buffer is freed and from both values, so a null pointer with a leftover size
  // does not count as cleared.
  Result r{status, {}, out == nullptr && outsize == 0};
  if (out) r.bytes.assign(out, out + outsize);
  kolvex_free(out);
  return r;
}

// A stream's sink that appends to the Bytes it is handed.
void AppendTo(void* user, const unsigned char* bytes, size_t n) {
  static_cast<Bytes*>(user)->insert(static_cast<Bytes*>(user)->end(), bytes, bytes + n);
}

// Starts from a pointer and size that are neither null nor 0, so that an
// entry that forgets to clear them on failure is caught.
Result Compress(const kolvex_settings* s, kolvex_format format, const Bytes& in) {
  // Only the address of this byte matters: it is a non-null marker that no allocation can return.
  unsigned char dummy;
  unsigned char* out = &dummy;
  size_t outsize = 7;
  kolvex_status status = kolvex_compress(s, format, in.data(), in.size(), &out, &outsize);
  // A failed call that left the marker in place must not pass a stack address to kolvex_free. The
  // pointer becomes null, and the size becomes 1 so that Take still reports cleared as false.
  if (status != KOLVEX_OK && out == &dummy) out = nullptr, outsize = 1;
  return Take(status, out, outsize);
}

// Runs the real program on the same input, as the reference for the library's bytes. With an empty
// outname the result is what the program printed to standard output; otherwise it is read back
// from that file in dir.
Bytes Program(const std::vector<std::string>& args, const Bytes& input, const TempDir& dir,
              const std::string& outname) {
  kolvex_test::WriteFile(dir.File("in"), input);
  std::vector<std::string> argv = args;
  argv.push_back("in");
  if (!outname.empty()) argv.push_back(outname);
  kolvex_test::RunResult r = kolvex_test::Run(argv, "", dir.path());
  // EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  return outname.empty() ? Bytes(r.out.begin(), r.out.end()) : kolvex_test::ReadFile(dir.File(outname));
}

// Fills in the library's defaults first, so a test differs from them only in the two values given
// here and in what it changes afterwards.
kolvex_settings Settings(int iterations, int threads) {
  kolvex_settings s;
  kolvex_default_settings(&s);
  s.iterations = iterations;
  s.threads = threads;
  return s;
}

// Compares the string the linked library returns with the macro this test was compiled against,
// which catches a header and library from different builds.
TEST(Api, VersionMatchesTheHeader) {
  EXPECT_STREQ(kolvex_version(), KOLVEX_VERSION_STRING);
}

// The library with the command line's settings writes the program's bytes.
TEST(Api, CompressGivesTheProgramsBytes) {
  TempDir dir;
  // Input long enough to give the compressor real work; the loop below pairs it with an empty
  // input, where the stream has no data at all.
  const Bytes mixed = kolvex_test::TextLike(4000, 5);
  // The thread count goes to the library only, while the program is run without a thread option.
  // Equal bytes therefore also show that 0, 1 and 3 threads give the same stream.
  const struct {
    kolvex_format format;
    const char* option;
    int threads;
  } formats[] = {
      {KOLVEX_GZIP, "--gzip", 0}, {KOLVEX_ZLIB, "--zlib", 1}, {KOLVEX_DEFLATE, "--deflate", 3}};
  for (const auto& f : formats) {
    for (const Bytes& input : {Bytes{}, mixed}) {
      const kolvex_settings s = Settings(2, f.threads);
      Result r = Compress(&s, f.format, input);
      ASSERT_EQ(r.status, KOLVEX_OK);
      EXPECT_EQ(r.bytes, Program({KOLVEX_BIN, "-c", "--i2", f.option}, input, dir, ""))
          << f.option << " size " << input.size();
    }
  }
  kolvex_settings best = Settings(2, 0);
  best.best = 1;
  EXPECT_EQ(Compress(&best, KOLVEX_ZLIB, mixed).bytes,
            Program({KOLVEX_BIN, "-c", "--i2", "--best", "--zlib"}, mixed, dir, ""));
  // Null settings are the defaults.
  EXPECT_EQ(Compress(nullptr, KOLVEX_GZIP, mixed).bytes,
            Program({KOLVEX_BIN, "-c"}, mixed, dir, ""));
}

// Block settings the command line does not reach: one block either way, and
// still a stream zlib reads.
TEST(Api, BlockSettingsReachTheEngine) {
  // Text followed by random bytes: two parts with very different symbol statistics, so that
  // splitting into blocks changes the output. With uniform input the split and whole streams could
  // be equal and the test would prove nothing.
  Bytes input = kolvex_test::TextLike(20000, 7);
  Bytes noise = kolvex_test::RandomBytes(8000, 8);
  input.insert(input.end(), noise.begin(), noise.end());
  kolvex_settings s = Settings(2, 1);
  const Bytes split = Compress(&s, KOLVEX_DEFLATE, input).bytes;
  // Turned off here and on again below, so that the third run is held to one block by max_blocks
  // alone.
  s.block_splitting = 0;
  const Bytes whole = Compress(&s, KOLVEX_DEFLATE, input).bytes;
  s.block_splitting = 1;
  s.max_blocks = 1;
  const Bytes one_block = Compress(&s, KOLVEX_DEFLATE, input).bytes;
  EXPECT_NE(whole, split);
  EXPECT_EQ(one_block, whole);
  Bytes back;
  std::string error;
  // Fatal, because back holds nothing worth comparing when the stream does not inflate.
  ASSERT_TRUE(kolvex_test::Inflate(whole, kolvex_test::Container::kRaw, &back, &error)) << error;
  EXPECT_EQ(back, input);
}

TEST(Api, CompressRefusesBadArguments) {
  const Bytes in = {1, 2, 3};
  unsigned char* out;
  size_t outsize;
  const std::vector<std::function<kolvex_settings(kolvex_settings)>> bad_settings = {
      [](kolvex_settings s) { return s.iterations = 0, s; },
      [](kolvex_settings s) { return s.max_blocks = -1, s; },
      [](kolvex_settings s) { return s.threads = -1, s; },
  };
  for (const auto& change : bad_settings) {
    const kolvex_settings s = change(Settings(15, 0));
    Result r = Compress(&s, KOLVEX_GZIP, in);
    EXPECT_EQ(r.status, KOLVEX_INVALID_ARGUMENT);
    EXPECT_TRUE(r.cleared);
  }
  EXPECT_EQ(Compress(nullptr, static_cast<kolvex_format>(3), in).status, KOLVEX_INVALID_ARGUMENT);
  EXPECT_EQ(kolvex_compress(nullptr, KOLVEX_GZIP, nullptr, 1, &out, &outsize),
            KOLVEX_INVALID_ARGUMENT);
  EXPECT_EQ(kolvex_compress(nullptr, KOLVEX_GZIP, in.data(), in.size(), nullptr, &outsize),
            KOLVEX_INVALID_ARGUMENT);
  EXPECT_EQ(kolvex_compress(nullptr, KOLVEX_GZIP, in.data(), in.size(), &out, nullptr),
            KOLVEX_INVALID_ARGUMENT);
}

// Arguments that cannot describe a buffer, and formats out of range (checked
// before they are taken as the enum), are refused by every entry.
TEST(Api, EveryEntryRefusesImpossibleSizesAndFormats) {
  const Bytes in = {1, 2, 3};
  unsigned char* out = nullptr;
  size_t outsize = 0;
  unsigned char room[64];
  kolvex_format bad_format;
  const unsigned all_ones = 0xFFFFFFFFu;
  std::memcpy(&bad_format, &all_ones, sizeof(bad_format));
  const size_t huge[] = {SIZE_MAX, size_t{1} << 40, KOLVEX_MAX_INSIZE + 1};
  kolvex_compressor* compressor = kolvex_compressor_new(nullptr);
  ASSERT_NE(compressor, nullptr);
  for (size_t n : huge) {
    EXPECT_EQ(kolvex_compress(nullptr, KOLVEX_GZIP, in.data(), n, &out, &outsize),
              KOLVEX_INVALID_ARGUMENT) << n;
    EXPECT_EQ(kolvex_compress_into(nullptr, KOLVEX_ZLIB, in.data(), n, room, sizeof(room),
                                   &outsize),
              KOLVEX_INVALID_ARGUMENT) << n;
    EXPECT_EQ(kolvex_compressor_compress(compressor, KOLVEX_DEFLATE, in.data(), n, &out,
                                         &outsize),
              KOLVEX_INVALID_ARGUMENT) << n;
    EXPECT_EQ(kolvex_compress_bound(KOLVEX_GZIP, n), 0u) << n;
  }
  EXPECT_EQ(kolvex_compress(nullptr, bad_format, in.data(), in.size(), &out, &outsize),
            KOLVEX_INVALID_ARGUMENT);
  EXPECT_EQ(kolvex_compress_into(nullptr, bad_format, in.data(), in.size(), room, sizeof(room),
                                 &outsize),
            KOLVEX_INVALID_ARGUMENT);
  EXPECT_EQ(kolvex_compressor_compress(compressor, bad_format, in.data(), in.size(), &out,
                                       &outsize),
            KOLVEX_INVALID_ARGUMENT);
  EXPECT_EQ(kolvex_compress_bound(bad_format, 10), 0u);
  EXPECT_EQ(kolvex_stream_new(nullptr, bad_format), nullptr);
  EXPECT_STREQ(kolvex_status_text(static_cast<kolvex_status>(KOLVEX_CANCELLED)), "cancelled");
  kolvex_status bad_status;
  std::memcpy(&bad_status, &all_ones, sizeof(bad_status));
  EXPECT_STREQ(kolvex_status_text(bad_status), "unknown status");
  kolvex_compressor_free(compressor);

  // A settings struct_size of 0 is a struct that no one filled.
  kolvex_settings unset = Settings(15, 1);
  unset.struct_size = 0;
  EXPECT_EQ(Compress(&unset, KOLVEX_GZIP, in).status, KOLVEX_INVALID_ARGUMENT);
  EXPECT_EQ(kolvex_compressor_new(&unset), nullptr);
  EXPECT_EQ(kolvex_stream_new(&unset, KOLVEX_GZIP), nullptr);
}

// The settings as a program built against the first header with a
// struct_size laid them out: the fields after best take their defaults.
struct ShorterSettings {
  size_t struct_size;
  int iterations, block_splitting, max_blocks, threads, verbose, best;
};

TEST(Api, CallerWithAShorterSettingsStructStillWorks) {
  const Bytes in = kolvex_test::TextLike(30000, 3);
  // Garbage where the current struct has its callbacks: never read.
  struct {
    ShorterSettings s;
    unsigned char beyond[64];
  } old;
  std::memset(&old, 0xA5, sizeof(old));
  old.s = {sizeof(ShorterSettings), 3, 1, 15, 2, 1, 0};
  const Result got =
      Compress(reinterpret_cast<const kolvex_settings*>(&old.s), KOLVEX_ZLIB, in);
  ASSERT_EQ(got.status, KOLVEX_OK);
  const kolvex_settings now = Settings(3, 2);
  EXPECT_EQ(got.bytes, Compress(&now, KOLVEX_ZLIB, in).bytes);
  // A newer caller's longer struct gives the fields known here.
  struct {
    kolvex_settings s;
    int later_field;
  } newer;
  newer.s = now;
  newer.s.struct_size = sizeof(newer);
  EXPECT_EQ(Compress(&newer.s, KOLVEX_ZLIB, in).bytes, got.bytes);
}

Bytes Inflated(const Bytes& compressed, kolvex_format format) {
  const kolvex_test::Container c = format == KOLVEX_GZIP   ? kolvex_test::Container::kGzip
                                   : format == KOLVEX_ZLIB ? kolvex_test::Container::kZlib
                                                           : kolvex_test::Container::kRaw;
  Bytes back;
  std::string error;
  EXPECT_TRUE(kolvex_test::Inflate(compressed, c, &back, &error)) << error;
  return back;
}

// A compressor, the caller's buffer and a stream all give the bytes of
// kolvex_compress, for each format and for inputs that span parts.
TEST(Api, EveryEntryGivesTheBytesOfOneCall) {
  const kolvex_settings s = Settings(1, 2);
  const Bytes inputs[] = {Bytes{}, kolvex_test::TextLike(5000, 1),
                          // Text across the parts' seam, noise (quick to parse) before.
                          kolvex_test::Concat({kolvex_test::RandomBytes(960000, 3),
                                               kolvex_test::TextLike(90000, 2)})};
  const kolvex_format formats[] = {KOLVEX_GZIP, KOLVEX_ZLIB, KOLVEX_DEFLATE};
  kolvex_compressor* compressor = kolvex_compressor_new(&s);
  ASSERT_NE(compressor, nullptr);
  std::mt19937 rng(5);
  for (size_t k = 0; k < 3; ++k) {
    const Bytes& in = inputs[k];
    const kolvex_format format = formats[k];
    const Result want = Compress(&s, format, in);
    ASSERT_EQ(want.status, KOLVEX_OK);
    EXPECT_EQ(Inflated(want.bytes, format), in);

    unsigned char* out = nullptr;
    size_t outsize = 0;
    ASSERT_EQ(kolvex_compressor_compress(compressor, format, in.data(), in.size(), &out,
                                         &outsize),
              KOLVEX_OK);
    EXPECT_EQ(Take(KOLVEX_OK, out, outsize).bytes, want.bytes) << "compressor, input " << k;

    // The bound fits; one byte fewer than the result does not, and nothing
    // is written then.
    const size_t bound = kolvex_compress_bound(format, in.size());
    ASSERT_GE(bound, want.bytes.size());
    Bytes buffer(bound + 1, 0xEE);
    size_t written = 1;
    ASSERT_EQ(kolvex_compress_into(&s, format, in.data(), in.size(), buffer.data(), bound,
                                   &written),
              KOLVEX_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(written)), want.bytes);
    EXPECT_EQ(buffer[bound], 0xEE);
    Bytes tight(want.bytes.size(), 0xEE);
    EXPECT_EQ(kolvex_compress_into(&s, format, in.data(), in.size(), tight.data(),
                                   tight.size() - 1, &written),
              KOLVEX_BUFFER_TOO_SMALL);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(tight, Bytes(want.bytes.size(), 0xEE));

    // Writes of one byte, of 4096 bytes and of random sizes.
    for (int cut = 0; cut < 3; ++cut) {
      if (cut == 0 && in.size() > 100000) continue;  // one call per byte: the small ones
      kolvex_stream* stream = kolvex_stream_new(&s, format);
      ASSERT_NE(stream, nullptr);
      Bytes got;
      for (size_t pos = 0; pos < in.size();) {
        size_t n = cut == 0 ? 1 : cut == 1 ? 4096 : rng() % 300000;
        n = std::min(n, in.size() - pos);
        ASSERT_EQ(kolvex_stream_write(stream, in.data() + pos, n, AppendTo, &got), KOLVEX_OK);
        pos += n;
      }
      ASSERT_EQ(kolvex_stream_finish(stream, AppendTo, &got), KOLVEX_OK);
      EXPECT_EQ(kolvex_stream_write(stream, in.data(), in.empty() ? 0 : 1, AppendTo, &got),
                KOLVEX_INVALID_ARGUMENT);
      kolvex_stream_free(stream);
      EXPECT_EQ(got, want.bytes) << "stream, input " << k << ", cut " << cut;
    }
  }
  kolvex_compressor_free(compressor);

  // Incompressible input: the engine's stored blocks stay within the bound.
  const Bytes noise = kolvex_test::RandomBytes(300000, 9);
  for (kolvex_format format : formats) {
    EXPECT_LE(Compress(&s, format, noise).bytes.size(),
              kolvex_compress_bound(format, noise.size()));
  }
}

// Lines as a log receives them.
void Collect(void* user, const char* line) {
  static_cast<std::vector<std::string>*>(user)->push_back(line);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// log receives what the program's -v prints, line by line; without a log
// nothing is printed at all.
TEST(Api, LogReceivesTheVerboseLines) {
  TempDir dir;
  const Bytes in = kolvex_test::TextLike(70000, 4);
  kolvex_test::WriteFile(dir.File("in"), in);
  const kolvex_test::RunResult program =
      kolvex_test::Run({KOLVEX_BIN, "-v", "--i2", "--zlib", "-c", "in"}, "", dir.path());
  ASSERT_EQ(program.status, 0) << program.err;
  ASSERT_GT(Lines(program.err).size(), 3u);

  kolvex_settings s = Settings(2, 3);
  s.verbose = 1;
  std::vector<std::string> lines;
  s.log = Collect;
  s.user = &lines;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Result one_call = Compress(&s, KOLVEX_ZLIB, in);
  std::vector<std::string> from_stream;
  s.user = &from_stream;
  kolvex_stream* stream = kolvex_stream_new(&s, KOLVEX_ZLIB);
  auto ignore = [](void*, const unsigned char*, size_t) {};
  kolvex_stream_write(stream, in.data(), in.size(), ignore, nullptr);
  kolvex_stream_finish(stream, ignore, nullptr);
  kolvex_stream_free(stream);
  s.log = nullptr;
  Compress(&s, KOLVEX_ZLIB, in);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(one_call.bytes, Bytes(program.out.begin(), program.out.end()));
  EXPECT_EQ(lines, Lines(program.err));
  EXPECT_EQ(from_stream, Lines(program.err));
}

// A progress callback that cancels halfway: the call returns
// KOLVEX_CANCELLED with nothing returned (AddressSanitizer checks that
// nothing leaks), is not called again after asking, and the compressor or
// stream it came from then behaves as its state says.
struct Canceller {
  uint64_t at_done;        // cancel once done reaches this; UINT64_MAX: never
  int calls = 0;
  int calls_after = 0;     // calls after the one that cancelled
  bool asked = false;
  uint64_t last_total = 0;
  static int Progress(void* user, uint64_t done, uint64_t total) {
    auto* c = static_cast<Canceller*>(user);
    if (c->asked) ++c->calls_after;
    ++c->calls;
    c->last_total = total;
    EXPECT_LE(done, total);
    if (done >= c->at_done) c->asked = true;
    return c->asked ? 1 : 0;
  }
};

TEST(Api, ProgressCanCancel) {
  const Bytes in = kolvex_test::TextLike(200000, 6);
  kolvex_settings s = Settings(2, 2);
  s.progress = Canceller::Progress;
  Canceller halfway{in.size() / 2};
  s.user = &halfway;
  const Result cancelled = Compress(&s, KOLVEX_GZIP, in);
  EXPECT_EQ(cancelled.status, KOLVEX_CANCELLED);
  EXPECT_TRUE(cancelled.cleared);
  EXPECT_TRUE(halfway.asked);
  EXPECT_EQ(halfway.calls_after, 0);
  EXPECT_EQ(halfway.last_total, in.size());

  // The last call sees the whole input done, whatever the threads did, so a
  // caller that stops only there is heard too.
  Canceller at_end{in.size()};
  s.user = &at_end;
  EXPECT_EQ(Compress(&s, KOLVEX_GZIP, in).status, KOLVEX_CANCELLED);
  EXPECT_EQ(at_end.calls_after, 0);

  // A compressor goes on after a cancelled call.
  Canceller never{UINT64_MAX};
  s.user = &never;
  kolvex_compressor* compressor = kolvex_compressor_new(&s);
  unsigned char* out = nullptr;
  size_t outsize = 0;
  never.at_done = 1;
  EXPECT_EQ(kolvex_compressor_compress(compressor, KOLVEX_GZIP, in.data(), in.size(), &out,
                                       &outsize),
            KOLVEX_CANCELLED);
  EXPECT_EQ(out, nullptr);
  never.at_done = UINT64_MAX;
  never.asked = false;
  EXPECT_EQ(kolvex_compressor_compress(compressor, KOLVEX_GZIP, in.data(), in.size(), &out,
                                       &outsize),
            KOLVEX_OK);
  s.progress = nullptr;
  EXPECT_EQ(Take(KOLVEX_OK, out, outsize).bytes, Compress(&s, KOLVEX_GZIP, in).bytes);
  EXPECT_GT(never.calls, 0);
  kolvex_compressor_free(compressor);

  // A stream keeps its cancelled status.
  s.progress = Canceller::Progress;
  Canceller first{0};
  s.user = &first;
  kolvex_stream* stream = kolvex_stream_new(&s, KOLVEX_DEFLATE);
  auto ignore = [](void*, const unsigned char*, size_t) {};
  const Bytes big = kolvex_test::TextLike(1200000, 7);
  EXPECT_EQ(kolvex_stream_write(stream, big.data(), big.size(), ignore, nullptr),
            KOLVEX_CANCELLED);
  EXPECT_EQ(kolvex_stream_finish(stream, ignore, nullptr), KOLVEX_CANCELLED);
  kolvex_stream_free(stream);

  // Cancelled while parts read ahead are in progress (two parts start in
  // the write, and the first block parsed asks to stop, in the write or
  // at the latest in the finish): the parts' failure is not lost.
  Canceller ahead{1};
  s.user = &ahead;
  s.iterations = 1;
  s.block_splitting = 0;
  stream = kolvex_stream_new(&s, KOLVEX_DEFLATE);
  const Bytes two_parts = kolvex_test::TextLike(2000001, 8);
  const kolvex_status written =
      kolvex_stream_write(stream, two_parts.data(), two_parts.size(), ignore, nullptr);
  EXPECT_TRUE(written == KOLVEX_OK || written == KOLVEX_CANCELLED) << written;
  EXPECT_EQ(kolvex_stream_finish(stream, ignore, nullptr), KOLVEX_CANCELLED);
  kolvex_stream_free(stream);
  EXPECT_TRUE(ahead.asked);
  EXPECT_EQ(ahead.calls_after, 0);
}

// A compressor or stream called again from its own callback, while its call
// is under way, refuses: the inner call would work in the outer one's memory
// and output (a stream's write from the sink of its finish was taken,
// reported as success and never compressed). The outer call's bytes stay
// those of one call.
struct Reentry {
  kolvex_compressor* compressor = nullptr;
  kolvex_stream* stream = nullptr;
  Bytes in;
  Bytes got;
  bool entered = false;  // once per object
  std::vector<kolvex_status> inner;
  static int Progress(void* user, uint64_t, uint64_t) {
    auto* r = static_cast<Reentry*>(user);
    if (r->compressor == nullptr || r->entered) return 0;
    r->entered = true;
    unsigned char* out = nullptr;
    size_t outsize = 0;
    r->inner.push_back(kolvex_compressor_compress(r->compressor, KOLVEX_GZIP, r->in.data(),
                                                  r->in.size(), &out, &outsize));
    kolvex_free(out);
    return 0;
  }
  static void Sink(void* user, const unsigned char* bytes, size_t n) {
    auto* r = static_cast<Reentry*>(user);
    if (!r->entered) {
      r->entered = true;
      r->inner.push_back(kolvex_stream_write(r->stream, r->in.data(), r->in.size(), Sink, r));
      r->inner.push_back(kolvex_stream_finish(r->stream, Sink, r));
    }
    r->got.insert(r->got.end(), bytes, bytes + n);
  }
};

TEST(Api, ObjectsCalledFromTheirOwnCallbacksRefuse) {
  Reentry r;
  r.in = kolvex_test::TextLike(20000, 4);
  kolvex_settings s = Settings(1, 1);
  const Result want = Compress(&s, KOLVEX_GZIP, r.in);
  ASSERT_EQ(want.status, KOLVEX_OK);
  s.progress = Reentry::Progress;
  s.user = &r;
  r.compressor = kolvex_compressor_new(&s);
  ASSERT_NE(r.compressor, nullptr);
  unsigned char* out = nullptr;
  size_t outsize = 0;
  ASSERT_EQ(kolvex_compressor_compress(r.compressor, KOLVEX_GZIP, r.in.data(), r.in.size(), &out,
                                       &outsize),
            KOLVEX_OK);
  EXPECT_EQ(Take(KOLVEX_OK, out, outsize).bytes, want.bytes);
  EXPECT_EQ(r.inner, std::vector<kolvex_status>{KOLVEX_INVALID_ARGUMENT});
  kolvex_compressor_free(r.compressor);
  r.compressor = nullptr;

  // The sink of a stream's finish writes and finishes again.
  r.entered = false;
  r.inner.clear();
  r.stream = kolvex_stream_new(&s, KOLVEX_GZIP);
  ASSERT_NE(r.stream, nullptr);
  ASSERT_EQ(kolvex_stream_write(r.stream, r.in.data(), r.in.size(), Reentry::Sink, &r), KOLVEX_OK);
  EXPECT_EQ(kolvex_stream_finish(r.stream, Reentry::Sink, &r), KOLVEX_OK);
  kolvex_stream_free(r.stream);
  EXPECT_EQ(r.inner, std::vector<kolvex_status>(2, KOLVEX_INVALID_ARGUMENT));
  EXPECT_EQ(r.got, want.bytes);
}

// Compressors used by several threads at once, one each, give the bytes
// of one call on one thread (run under ThreadSanitizer as well).
TEST(ApiThreads, CompressorsOnThreadsAtOnce) {
  const kolvex_settings s = Settings(2, 2);
  std::vector<Bytes> inputs;
  std::vector<Bytes> want;
  for (unsigned i = 0; i < 3; ++i) {
    inputs.push_back(kolvex_test::TextLike(20000 + 5000 * i, 20 + i));
    want.push_back(Compress(&s, KOLVEX_GZIP, inputs.back()).bytes);
  }
  std::vector<std::vector<Bytes>> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      kolvex_compressor* compressor = kolvex_compressor_new(&s);
      for (size_t k = 0; k < inputs.size(); ++k) {
        const Bytes& in = inputs[(k + t) % inputs.size()];
        unsigned char* out = nullptr;
        size_t outsize = 0;
        kolvex_status status = kolvex_compressor_compress(compressor, KOLVEX_GZIP, in.data(),
                                                          in.size(), &out, &outsize);
        got[t].push_back(Take(status, out, outsize).bytes);
      }
      kolvex_compressor_free(compressor);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t t = 0; t < got.size(); ++t) {
    for (size_t k = 0; k < inputs.size(); ++k) {
      EXPECT_EQ(got[t][k], want[(k + t) % inputs.size()]) << "thread " << t << ", input " << k;
    }
  }
}

// The threads of this process now, by id.
std::set<long> Tasks() {
  std::set<long> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(std::stol(entry.path().filename().string()));
  }
  return ids;
}

// Runs on the first `most` cores the calling thread may use while it lives;
// the threads it starts inherit them.
class OnFewCores {
 public:
  explicit OnFewCores(int most) {
    CPU_ZERO(&all_);
    sched_getaffinity(0, sizeof(all_), &all_);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < most; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &some);
        ++n;
      }
    }
    cores_ = CPU_COUNT(&some);
    sched_setaffinity(0, sizeof(some), &some);
  }
  ~OnFewCores() { sched_setaffinity(0, sizeof(all_), &all_); }
  int cores() const { return cores_; }

 private:
  cpu_set_t all_;
  int cores_;
};

// A stream's parts read ahead go on compressing between its calls, but its
// progress callback runs only while one of the caller's calls works, so that
// the caller may touch what the callback touches in between.
TEST(ApiThreads, StreamCallsBackOnlyWithinItsCalls) {
  struct Watcher {
    std::atomic<bool> in_call{false};
    std::atomic<int> calls{0};
    std::atomic<int> calls_outside{0};
    static int Progress(void* user, uint64_t, uint64_t) {
      auto* w = static_cast<Watcher*>(user);
      ++w->calls;
      if (!w->in_call) ++w->calls_outside;
      return 0;
    }
  } watcher;
  // One byte beyond a part: the write leaves the part compressing.
  const Bytes in = kolvex_test::TextLike(1000001, 9);
  kolvex_settings s = Settings(1, 2);
  s.block_splitting = 0;
  s.progress = Watcher::Progress;
  s.user = &watcher;
  kolvex_stream* stream = kolvex_stream_new(&s, KOLVEX_ZLIB);
  ASSERT_NE(stream, nullptr);
  Bytes streamed;
  watcher.in_call = true;
  EXPECT_EQ(kolvex_stream_write(stream, in.data(), in.size(), AppendTo, &streamed), KOLVEX_OK);
  watcher.in_call = false;
  // Meanwhile, on this thread, the bytes to expect.
  kolvex_settings one = s;
  one.threads = 1;
  one.progress = nullptr;
  const Bytes want = Compress(&one, KOLVEX_ZLIB, in).bytes;
  watcher.in_call = true;
  EXPECT_EQ(kolvex_stream_finish(stream, AppendTo, &streamed), KOLVEX_OK);
  watcher.in_call = false;
  kolvex_stream_free(stream);
  EXPECT_EQ(streamed, want);
  EXPECT_GT(watcher.calls, 0);
  EXPECT_EQ(watcher.calls_outside, 0);
}

// The threads other than `idle` that a call ran, seen from its progress
// callback (the pool's threads live for the whole call).
struct ThreadsSeen {
  std::set<long> idle = Tasks();
  std::set<long> started;
  int calls = 0;
  static int Progress(void* user, uint64_t, uint64_t) {
    auto* seen = static_cast<ThreadsSeen*>(user);
    ++seen->calls;
    for (long id : Tasks()) {
      if (!seen->idle.count(id)) seen->started.insert(id);
    }
    return 0;
  }
};

// A request for a hundred thousand threads runs no more threads than the
// cores the caller may use (here at most two: the caller and one more), for
// every entry, with the bytes of one thread; a compressor runs the same
// threads for every call.
TEST(ApiThreads, ThreadsNeverOutnumberTheCores) {
  // ThreadSanitizer starts a thread of its own with the first one created.
  std::thread([] {}).join();
  const OnFewCores two(2);
  const Bytes in = kolvex_test::TextLike(150000, 8);
  const kolvex_settings one = Settings(1, 1);
  const Bytes want = Compress(&one, KOLVEX_ZLIB, in).bytes;
  kolvex_settings s = Settings(1, 100000);
  s.progress = ThreadsSeen::Progress;

  ThreadsSeen by_call;
  s.user = &by_call;
  EXPECT_EQ(Compress(&s, KOLVEX_ZLIB, in).bytes, want);
  EXPECT_GT(by_call.calls, 0);
  EXPECT_LE(by_call.started.size(), size_t(two.cores() - 1));

  ThreadsSeen by_compressor;
  s.user = &by_compressor;
  kolvex_compressor* compressor = kolvex_compressor_new(&s);
  ASSERT_NE(compressor, nullptr);
  for (int call = 0; call < 3; ++call) {
    unsigned char* out = nullptr;
    size_t outsize = 0;
    const kolvex_status status =
        kolvex_compressor_compress(compressor, KOLVEX_ZLIB, in.data(), in.size(), &out, &outsize);
    EXPECT_EQ(Take(status, out, outsize).bytes, want) << "call " << call;
  }
  kolvex_compressor_free(compressor);
  EXPECT_GT(by_compressor.calls, 0);
  EXPECT_LE(by_compressor.started.size(), size_t(two.cores() - 1));

  ThreadsSeen by_stream;
  s.user = &by_stream;
  kolvex_stream* stream = kolvex_stream_new(&s, KOLVEX_ZLIB);
  ASSERT_NE(stream, nullptr);
  Bytes streamed;
  EXPECT_EQ(kolvex_stream_write(stream, in.data(), in.size(), AppendTo, &streamed), KOLVEX_OK);
  EXPECT_EQ(kolvex_stream_finish(stream, AppendTo, &streamed), KOLVEX_OK);
  kolvex_stream_free(stream);
  EXPECT_EQ(streamed, want);
  EXPECT_GT(by_stream.calls, 0);
  EXPECT_LE(by_stream.started.size(), size_t(two.cores() - 1));

#ifdef KOLVEXPNG_BIN
  kolvexpng_settings p;
  kolvexpng_default_settings(&p);
  p.iterations_small = 1;
  p.threads = 1;
  unsigned char* out = nullptr;
  size_t outsize = 0;
  const Bytes png = kolvex_test::LoosePng(6);
  kolvex_status status = kolvexpng_optimize(&p, png.data(), png.size(), &out, &outsize);
  const Bytes want_png = Take(status, out, outsize).bytes;
  ThreadsSeen by_png;
  p.threads = 100000;
  p.progress = ThreadsSeen::Progress;
  p.user = &by_png;
  status = kolvexpng_optimize(&p, png.data(), png.size(), &out, &outsize);
  EXPECT_EQ(Take(status, out, outsize).bytes, want_png);
  EXPECT_GT(by_png.calls, 0);
  EXPECT_LE(by_png.started.size(), size_t(two.cores() - 1));
#endif
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's (its header does not come with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));

// Bytes allocated on any thread while counting is on.
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocated{0};
void OnMalloc(const volatile void*, size_t size) {
  if (counting) allocated += size;
}
void OnFree(const volatile void*) {}
#endif

// A compressor keeps its working memory from one call to the next: after
// its first call, calls on inputs of the same size allocate little more
// than their parse and their output (on one thread, so that the first call
// is sure to have made every workspace). Api.ProgressCanCancel reuses one
// after a cancelled call.
TEST(Api, CompressorKeepsItsWorkingMemory) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "counting allocations needs an AddressSanitizer build";
#else
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  const kolvex_settings s = Settings(1, 1);
  kolvex_compressor* compressor = kolvex_compressor_new(&s);
  ASSERT_NE(compressor, nullptr);
  std::vector<uint64_t> by_call;
  for (unsigned call = 0; call < 3; ++call) {
    const Bytes in = kolvex_test::TextLike(3000, call);
    unsigned char* out = nullptr;
    size_t outsize = 0;
    allocated = 0;
    counting = true;
    const kolvex_status status =
        kolvex_compressor_compress(compressor, KOLVEX_GZIP, in.data(), in.size(), &out, &outsize);
    counting = false;
    by_call.push_back(allocated);
    EXPECT_EQ(Take(status, out, outsize).bytes, Compress(&s, KOLVEX_GZIP, in).bytes);
  }
  EXPECT_LT(by_call[1], by_call[0] / 4);
  EXPECT_LT(by_call[2], by_call[0] / 4);
  kolvex_compressor_free(compressor);
#endif
}

#ifdef KOLVEXPNG_BIN
Result Optimize(const kolvexpng_settings* s, const Bytes& png) {
  unsigned char dummy;
  unsigned char* out = &dummy;
  size_t outsize = 7;
  kolvex_status status = kolvexpng_optimize(s, png.data(), png.size(), &out, &outsize);
  if (status != KOLVEX_OK && out == &dummy) out = nullptr, outsize = 1;
  return Take(status, out, outsize);
}

// The library with a setting gives the file the program writes with the
// matching option (each fixture is improvable, so the program writes the
// optimizer's result).
TEST(PngApi, OptimizeGivesTheProgramsFile) {
  TempDir dir;
  const Bytes text = kolvex_test::PngChunk("tEXt", {'k', 0, 'v'});
  const struct {
    std::function<void(kolvexpng_settings*)> change;
    std::vector<std::string> options;
    Bytes input;
  } cases[] = {
      {[](kolvexpng_settings*) {}, {}, kolvex_test::LoosePng(1)},
      {[](kolvexpng_settings* s) { s->quick = 1; }, {"-q"}, kolvex_test::LoosePng(2)},
      {[](kolvexpng_settings* s) { s->filters = "0me"; }, {"--filters=0me"},
       kolvex_test::LoosePng(3)},
      {[](kolvexpng_settings* s) { s->iterations_small = s->iterations_large = 2; },
       {"--iterations=2"}, kolvex_test::LoosePng(4)},
      {[](kolvexpng_settings* s) { s->keepchunks = "tEXt"; }, {"--keepchunks=tEXt"},
       kolvex_test::LoosePng(5, text)},
      {[](kolvexpng_settings* s) { s->threads = 3; }, {"--threads=3"}, kolvex_test::LoosePng(6)},
      {[](kolvexpng_settings* s) { s->best = 1; }, {"--best"}, kolvex_test::LoosePng(7)},
      {[](kolvexpng_settings* s) { s->keepcolor = 1; }, {"--keepcolor"},
       kolvex_test::LoosePng(8, kolvex_test::PngChunk("gAMA", {0, 0, 0xb1, 0x8f}))},
      {[](kolvexpng_settings* s) { s->quick = 1; }, {"-q"}, kolvex_test::TwoFramePng(9)},
  };
  for (const auto& c : cases) {
    kolvexpng_settings s;
    kolvexpng_default_settings(&s);
    c.change(&s);
    Result r = Optimize(&s, c.input);
    ASSERT_EQ(r.status, KOLVEX_OK) << testing::PrintToString(c.options);
    std::vector<std::string> args = {KOLVEXPNG_BIN, "-y"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(r.bytes, Program(args, c.input, dir, "out.png")) << testing::PrintToString(c.options);
  }
}

TEST(PngApi, FailuresAreStatuses) {
  Bytes truncated = kolvex_test::LoosePng();
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(Optimize(nullptr, kolvex_test::AnimatedPng()).status, KOLVEX_PNG_DECODE_ERROR);
  // A 16-bit colour key in an animation cannot become 8 bits frame by frame.
  Bytes wide;
  for (unsigned y = 0; y < 4; ++y) {
    wide.push_back(0);
    for (unsigned x = 0; x < 24; ++x) wide.push_back(static_cast<unsigned char>(x * 11 + y));
  }
  Bytes fctl = {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 4};
  fctl.resize(26);
  const Bytes keyed = kolvex_test::MakePng(
      4, 4, 2, 16, wide, 9,
      kolvex_test::Concat({kolvex_test::PngChunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0}),
                           kolvex_test::PngChunk("tRNS", {0, 1, 0, 2, 0, 3}),
                           kolvex_test::PngChunk("fcTL", fctl)}));
  kolvexpng_settings lossy;
  kolvexpng_default_settings(&lossy);
  lossy.quick = 1;
  EXPECT_EQ(Optimize(&lossy, keyed).status, KOLVEX_OK);
  lossy.lossy_8bit = 1;
  EXPECT_EQ(Optimize(&lossy, keyed).status, KOLVEX_PNG_UNSUPPORTED);
  EXPECT_EQ(Optimize(nullptr, truncated).status, KOLVEX_PNG_DECODE_ERROR);
  EXPECT_EQ(Optimize(nullptr, Bytes{}).status, KOLVEX_PNG_DECODE_ERROR);

  const std::vector<std::function<void(kolvexpng_settings*)>> bad_settings = {
      [](kolvexpng_settings* s) { s->iterations_small = 0; },
      [](kolvexpng_settings* s) { s->iterations_large = -1; },
      [](kolvexpng_settings* s) { s->threads = -1; },
      [](kolvexpng_settings* s) { s->filters = "0z"; },
      [](kolvexpng_settings* s) { s->keepchunks = "gAMA;cHRM"; },
  };
  for (const auto& change : bad_settings) {
    kolvexpng_settings s;
    kolvexpng_default_settings(&s);
    change(&s);
    Result r = Optimize(&s, kolvex_test::LoosePng());
    EXPECT_EQ(r.status, KOLVEX_INVALID_ARGUMENT);
    EXPECT_TRUE(r.cleared);
  }
}

// max_memory refuses what the program's --max_memory refuses; codec_error
// tells why a file did not decode; the log gets the --verbose lines with
// nothing printed; a shorter struct still works; progress can cancel.
TEST(PngApi, MemoryLimitCodecErrorLogAndProgress) {
  // 4000x4000 grey pixels of one bit: a small file, over 100 MiB decoded.
  Bytes lines;
  lines.resize(4000 * 501);
  const Bytes wide = kolvex_test::MakePng(4000, 4000, 0, 1, lines, 9);
  ASSERT_LT(wide.size(), 100000u);
  kolvexpng_settings s;
  kolvexpng_default_settings(&s);
  EXPECT_GT(s.max_memory, 0u);
  s.max_memory = 100;
  EXPECT_EQ(Optimize(&s, wide).status, KOLVEX_OUT_OF_MEMORY);

  int codec_error = -1;
  kolvexpng_default_settings(&s);
  s.codec_error = &codec_error;
  Bytes badcrc = kolvex_test::LoosePng();
  badcrc[30] ^= 1;  // inside IHDR: its CRC no longer matches
  EXPECT_EQ(Optimize(&s, badcrc).status, KOLVEX_PNG_DECODE_ERROR);
  EXPECT_EQ(codec_error, 57);
  TempDir dir;
  kolvex_test::WriteFile(dir.File("bad.png"), badcrc);
  const kolvex_test::RunResult refused =
      kolvex_test::Run({KOLVEXPNG_BIN, "-y", "bad.png", "out.png"}, "", dir.path());
  EXPECT_NE(refused.out.find("Decoding error 57: " +
                             std::string(kolvexpng_codec_error_text(codec_error)) + "\n"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(Optimize(&s, kolvex_test::LoosePng()).status, KOLVEX_OK);
  EXPECT_EQ(codec_error, 0);

  std::vector<std::string> log;
  kolvexpng_default_settings(&s);
  s.verbose = 1;
  s.iterations_small = 2;
  s.log = Collect;
  s.user = &log;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Result logged = Optimize(&s, kolvex_test::LoosePng(3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(logged.status, KOLVEX_OK);
  kolvex_test::WriteFile(dir.File("in.png"), kolvex_test::LoosePng(3));
  const kolvex_test::RunResult program = kolvex_test::Run(
      {KOLVEXPNG_BIN, "-y", "--verbose", "--iterations=2", "in.png", "out.png"}, "", dir.path());
  ASSERT_EQ(program.status, 0);
  // Every line the flow made, in the program's order among its own.
  const std::vector<std::string> out = Lines(program.out), err = Lines(program.err);
  size_t o = 0, e = 0;
  for (const std::string& line : log) {
    auto in_out = std::find(out.begin() + static_cast<long>(o), out.end(), line);
    if (in_out != out.end()) {
      o = static_cast<size_t>(in_out - out.begin()) + 1;
      continue;
    }
    auto in_err = std::find(err.begin() + static_cast<long>(e), err.end(), line);
    ASSERT_NE(in_err, err.end()) << line;
    e = static_cast<size_t>(in_err - err.begin()) + 1;
  }
  auto has = [&log](const std::string& start) {
    return std::any_of(log.begin(), log.end(),
                       [&start](const std::string& line) { return line.starts_with(start); });
  };
  EXPECT_TRUE(has("Filter strategy ") && has("Original Size: ")) << testing::PrintToString(log);

  // Cancelled at the first check: after a still image's first quick trial,
  // and inside the engine, under the codec, for an animation (which the
  // codec must not turn into a failure of its own).
  for (const Bytes& png : {kolvex_test::LoosePng(4), kolvex_test::TwoFramePng(4)}) {
    kolvexpng_default_settings(&s);
    Canceller first{0};
    s.progress = Canceller::Progress;
    s.user = &first;
    EXPECT_EQ(Optimize(&s, png).status, KOLVEX_CANCELLED);
    EXPECT_EQ(first.calls, 1);
  }

  // The struct as the first header with a struct_size had it.
  struct ShorterPngSettings {
    size_t struct_size;
    int iterations_small, iterations_large, quick, lossy_transparent, lossy_8bit;
    const char* filters;
    const char* keepchunks;
    int threads, verbose, best;
  } old = {sizeof(ShorterPngSettings), 2, 2, 0, 0, 0, nullptr, nullptr, 2, 0, 0};
  kolvexpng_default_settings(&s);
  s.iterations_small = s.iterations_large = 2;
  const Result from_old =
      Optimize(reinterpret_cast<const kolvexpng_settings*>(&old), kolvex_test::LoosePng(5));
  ASSERT_EQ(from_old.status, KOLVEX_OK);
  EXPECT_EQ(from_old.bytes, Optimize(&s, kolvex_test::LoosePng(5)).bytes);
}
#endif

// Runs in a child whose single allocations above 8 MiB fail (see
// Api.OutOfMemoryIsAStatus); disabled, so that no run of its own counts it.
TEST(Api, DISABLED_OutOfMemoryChild) {
  if (!std::getenv("KOLVEX_TEST_OOM_CHILD")) GTEST_SKIP() << "run by Api.OutOfMemoryIsAStatus";
  const Bytes big = kolvex_test::TextLike(1000000, 9);
  const kolvex_settings s = Settings(1, 1);
  Result r = Compress(&s, KOLVEX_GZIP, big);
  EXPECT_EQ(r.status, KOLVEX_OUT_OF_MEMORY);
  EXPECT_TRUE(r.cleared);
  // Nothing is left behind that spoils the next call.
  EXPECT_EQ(Compress(&s, KOLVEX_GZIP, Bytes(100, 'a')).status, KOLVEX_OK);
#ifdef KOLVEXPNG_BIN
  Bytes lines;
  for (unsigned y = 0; y < 300; ++y) {
    lines.push_back(0);
    const Bytes row = kolvex_test::TextLike(1500, y);
    lines.insert(lines.end(), row.begin(), row.end());
  }
  EXPECT_EQ(Optimize(nullptr, kolvex_test::MakePng(500, 300, 2, 8, lines, 0)).status,
            KOLVEX_OUT_OF_MEMORY);
#endif
}

TEST(Api, OutOfMemoryIsAStatus) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const auto argv = kolvex_test::WithSmallAllocations(
      {"/usr/bin/env", "KOLVEX_TEST_OOM_CHILD=1", self, "--gtest_also_run_disabled_tests",
       "--gtest_filter=Api.DISABLED_OutOfMemoryChild"});
  if (argv.empty()) GTEST_SKIP() << "limiting allocations needs an AddressSanitizer build";
  kolvex_test::RunResult r = kolvex_test::Run(argv);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

}  // namespace
