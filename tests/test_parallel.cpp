// The same bytes and the same verbose report on any number of threads, for
// the compressor and its engine entry.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/kolvex_lib.h"
#include "api/stream_encoder.h"
#include "driver/part_driver.h"
#include "sys/task_pool.h"
#include "test_support.h"

using kolvex_test::Bytes;
using kolvex_test::Concat;

namespace {

struct Encoded {
  Bytes bytes;
  std::string report;
};

// The lines as a log receives them at once.
class StringLog final : public KolvexLog {
 public:
  explicit StringLog(std::string* text) : text_(text) {}
  void Write(KolvexLogStream, const char* text, size_t size) override { text_->append(text, size); }

 private:
  std::string* text_;
};

// report_to_stderr: the report as the engine hands it to a log line by line
// (the programs print it so), else as collected.
Encoded Encode(const KolvexSettings& s, KolvexOutputType type, const Bytes& in,
               KolvexTaskPool* pool, bool report_to_stderr) {
  Encoded e;
  unsigned char* out = nullptr;
  size_t outsize = 0;
  StringLog log(&e.report);
  KolvexReportLines at_once(&log);
  KolvexReportLines collected;
  KolvexEncode(&s, type, in.data(), in.size(), &out, &outsize, pool,
               report_to_stderr ? &at_once : &collected);
  if (!report_to_stderr) e.report = collected.text();
  e.bytes.assign(out, out + outsize);
  std::free(out);
  return e;
}

// Inputs that reach every parallel path: several parts (parts planned side
// by side), many blocks per part, stored blocks (random data), fixed-code
// re-parses (small blocks), and the degenerate empty and one-byte inputs.
TEST(Parallel, SameBytesAndReportOnAnyNumberOfThreads) {
  const Bytes text = kolvex_test::TextLike(60000, 3);
  const Bytes noise = kolvex_test::RandomBytes(20000, 4);
  const struct {
    const char* name;
    Bytes in;
    int iterations;
    int best = 0;
  } cases[] = {
      {"empty", {}, 15},
      {"one byte", {'x'}, 15},
      {"tiny text", kolvex_test::TextLike(300, 5), 15},
      {"mixed blocks", Concat({text, noise, Bytes(5000, 'a'), text, noise, text}), 3},
      // Long runs keep the three parts cheap; text and noise at the seams.
      {"two parts", Concat({Bytes(950000, 'a'), text, Bytes(900000, 'b'), noise, text}), 1},
      // Parts written ahead are moved to their bit: a stored block inside
      // each part realigns it there.
      {"stored blocks in three parts",
       Concat({Bytes(600000, 'a'), noise, Bytes(600000, 'b'), noise, Bytes(900000, 'c'), noise,
               text}),
       1},
      {"best of blocks", Concat({text, noise}), 1, 1},
      // --best parts side by side, each placed where the stream stands: the
      // second, with a stored block, starts within a byte.
      {"best of two parts",
       Concat({noise, Bytes(975000, 'a'), kolvex_test::TextLike(8000, 6), noise}), 1, 1},
      // Its large blocks' first passes searched ahead side by side.
      {"best of a large text block", kolvex_test::TextLike(150000, 7), 1, 1},
  };
  KolvexTaskPool one(1);
  KolvexTaskPool four(4);
  const struct {
    KolvexTaskPool* pool;
    bool to_stderr;
  } runs[] = {{&one, false}, {&four, false}, {&four, true}};
  for (const auto& c : cases) {
    KolvexSettings s;
    KolvexInitSettings(&s);
    s.iterations = c.iterations;
    s.verbose = 1;
    s.verbose_iterations = 1;
    s.best = c.best;
    const Encoded want = Encode(s, KOLVEX_FORMAT_GZIP, c.in, nullptr, true);
    ASSERT_FALSE(want.report.empty()) << c.name;
    Bytes inflated;
    std::string error;
    EXPECT_TRUE(kolvex_test::Inflate(want.bytes, kolvex_test::Container::kGzip, &inflated, &error))
        << c.name << ": " << error;
    EXPECT_TRUE(inflated == c.in) << c.name;
    for (const auto& r : runs) {
      const Encoded got = Encode(s, KOLVEX_FORMAT_GZIP, c.in, r.pool, r.to_stderr);
      const std::string label = std::string(c.name) + " on " + std::to_string(r.pool->size()) +
                                " threads" + (r.to_stderr ? ", printed" : ", collected");
      EXPECT_TRUE(got.bytes == want.bytes) << label;
      EXPECT_EQ(got.report, want.report) << label;
    }
  }
}

// Raw DEFLATE of in[instart, end) whose matches may reach into the 32 KB
// before instart, decoded with those bytes as the dictionary.
Bytes InflateRange(const Bytes& deflated, const Bytes& in, size_t instart) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  const size_t window = instart < 32768 ? instart : 32768;
  EXPECT_EQ(inflateSetDictionary(&z, in.data() + instart - window, static_cast<uInt>(window)),
            Z_OK);
  Bytes out(in.size() - instart + 1);
  z.next_in = const_cast<Bytef*>(deflated.data());
  z.avail_in = static_cast<uInt>(deflated.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Large blocks are searched ahead in ranges, and the first split's greedy
// parse made in pieces, on several threads: with matches reaching before the
// part, runs longer than the run table holds across the ranges' edges, and
// many blocks.
TEST(Parallel, PartSearchedAheadGivesTheBytesOfOneThread) {
  const Bytes before = kolvex_test::TextLike(40000, 21);
  const struct {
    const char* name;
    Bytes body;
  } cases[] = {
      {"text", kolvex_test::TextLike(300000, 21)},
      {"text and runs", Concat({kolvex_test::TextLike(120000, 21), Bytes(70000, 'q'),
                                kolvex_test::TextLike(90000, 22),
                                kolvex_test::RandomBytes(30000, 23)})},
  };
  KolvexTaskPool one(1);
  KolvexTaskPool two(2);
  KolvexTaskPool four(4);
  for (const auto& c : cases) {
    const Bytes in = Concat({before, c.body});
    KolvexSettings s;
    KolvexInitSettings(&s);
    s.iterations = 2;
    s.verbose = 1;
    s.verbose_iterations = 1;
    Encoded want;
    for (KolvexTaskPool* pool : {&one, &two, &four}) {
      Encoded got;
      KolvexBitWriter out;
      KolvexReportLines report;
      KolvexEncodePart(&s, true, in.data(), before.size(), in.size(), &out, nullptr, pool,
                       &report);
      got.report = report.text();
      got.bytes.assign(out.data(), out.data() + out.size());
      const std::string label = std::string(c.name) + " on " + std::to_string(pool->size()) +
                                " threads";
      if (pool == &one) {
        want = got;
        EXPECT_TRUE(InflateRange(want.bytes, in, before.size()) == c.body) << label;
        continue;
      }
      EXPECT_TRUE(got.bytes == want.bytes) << label;
      EXPECT_EQ(got.report, want.report) << label;
    }
  }
}

// A stream compresses the parts it has read while it reads the next ones:
// the bytes and report are those of the whole input on one thread, however
// the reads cut it, with more parts than the pool keeps in progress (so that
// a read waits for the oldest) and matches across every seam. A write
// refused with parts in progress ends the stream cleanly.
TEST(Parallel, StreamReadAheadGivesTheBytesOfTheWholeInput) {
  std::vector<Bytes> pieces;
  for (unsigned k = 0; k < 5; ++k) {
    pieces.push_back(Concat({kolvex_test::TextLike(30000, 40 + k),
                             Bytes(950000, static_cast<unsigned char>('a' + k)),
                             kolvex_test::RandomBytes(15000, 50 + k)}));
  }
  Bytes in;
  for (const Bytes& p : pieces) in.insert(in.end(), p.begin(), p.end());
  KolvexSettings s;
  KolvexInitSettings(&s);
  s.iterations = 1;
  s.verbose = 1;
  const Encoded want = Encode(s, KOLVEX_FORMAT_GZIP, in, nullptr, true);
  Bytes inflated;
  std::string error;
  ASSERT_TRUE(kolvex_test::Inflate(want.bytes, kolvex_test::Container::kGzip, &inflated, &error))
      << error;
  ASSERT_TRUE(inflated == in);

  KolvexTaskPool three(3);
  std::mt19937 rng(11);
  const size_t cuts[] = {SIZE_MAX, 0};  // 0: random sizes
  for (size_t cut : cuts) {
    Encoded got;
    StringLog log(&got.report);
    KolvexReportLines report(&log);
    size_t pos = 0;
    const KolvexStatus status = KolvexEncodeStream(
        &s, KOLVEX_FORMAT_GZIP,
        [&](unsigned char* buffer, size_t size) {
          size_t n = std::min({size, in.size() - pos, cut != 0 ? cut : 1 + rng() % 300000});
          std::copy(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + n),
                    buffer);
          pos += n;
          return static_cast<long long>(n);
        },
        [&](const unsigned char* data, size_t size) {
          got.bytes.insert(got.bytes.end(), data, data + size);
          return true;
        },
        &three, &report);
    EXPECT_TRUE(status.ok()) << "cut " << cut;
    EXPECT_TRUE(got.bytes == want.bytes) << "cut " << cut;
    EXPECT_EQ(got.report, want.report) << "cut " << cut;
  }

  size_t pos = 0;
  int writes = 0;
  const KolvexStatus refused = KolvexEncodeStream(
      &s, KOLVEX_FORMAT_GZIP,
      [&](unsigned char* buffer, size_t size) {
        size_t n = std::min(size, in.size() - pos);
        std::copy(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + n),
                  buffer);
        pos += n;
        return static_cast<long long>(n);
      },
      [&](const unsigned char*, size_t) { return ++writes < 2; }, &three, nullptr);
  EXPECT_EQ(refused.code(), KolvexStatus::Code::kWriteError);
}

// Under --best too, on two parts cut mid-text: the bytes and report of the
// whole input on one thread, on two threads and on every core.
TEST(Parallel, BestStreamReadsAheadWithTheBytesOfTheWholeInput) {
  Bytes in;
  for (unsigned k = 0; k < 2; ++k) {
    in = Concat({in, kolvex_test::TextLike(5000, 60 + k),
                 Bytes(540000, static_cast<unsigned char>('a' + k)),
                 kolvex_test::RandomBytes(3000, 70 + k)});
  }
  KolvexSettings s;
  KolvexInitSettings(&s);
  s.iterations = 1;
  s.best = 1;
  s.verbose = 1;
  const Encoded want = Encode(s, KOLVEX_FORMAT_ZLIB, in, nullptr, true);
  Bytes inflated;
  std::string error;
  ASSERT_TRUE(kolvex_test::Inflate(want.bytes, kolvex_test::Container::kZlib, &inflated, &error))
      << error;
  ASSERT_TRUE(inflated == in);

  std::mt19937 rng(12);
  for (unsigned threads : {2u, std::max(3u, std::thread::hardware_concurrency())}) {
    KolvexTaskPool pool(threads);
    Encoded got;
    StringLog log(&got.report);
    KolvexReportLines report(&log);
    size_t pos = 0;
    const KolvexStatus status = KolvexEncodeStream(
        &s, KOLVEX_FORMAT_ZLIB,
        [&](unsigned char* buffer, size_t size) {
          size_t n = std::min({size, in.size() - pos, size_t{1} + rng() % 400000});
          std::copy(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + n),
                    buffer);
          pos += n;
          return static_cast<long long>(n);
        },
        [&](const unsigned char* data, size_t size) {
          got.bytes.insert(got.bytes.end(), data, data + size);
          return true;
        },
        &pool, &report);
    EXPECT_TRUE(status.ok()) << threads << " threads";
    EXPECT_TRUE(got.bytes == want.bytes) << threads << " threads";
    EXPECT_EQ(got.report, want.report) << threads << " threads";
  }
}

}  // namespace
