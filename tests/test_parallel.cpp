// The same bytes and the same verbose report on any number of threads, for
// the compressor and its engine entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kolvex_lib.h"
#include "task_pool.h"
#include "test_support.h"

using kolvex_test::Bytes;

namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Encoded {
  Bytes bytes;
  std::string report;
};

// report_to_stderr: the report as the engine prints it, else as collected.
Encoded Encode(const KolvexSettings& s, KolvexOutputType type, const Bytes& in,
               KolvexTaskPool* pool, bool report_to_stderr) {
  Encoded e;
  unsigned char* out = nullptr;
  size_t outsize = 0;
  if (report_to_stderr) testing::internal::CaptureStderr();
  KolvexEncode(&s, type, in.data(), in.size(), &out, &outsize, pool,
               report_to_stderr ? nullptr : &e.report);
  if (report_to_stderr) e.report = testing::internal::GetCapturedStderr();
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
      {"three parts", Concat({Bytes(950000, 'a'), text, Bytes(900000, 'b'), noise, text}), 1},
      {"best of blocks", Concat({text, noise}), 1, 1},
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
    for (const auto& r : runs) {
      const Encoded got = Encode(s, KOLVEX_FORMAT_GZIP, c.in, r.pool, r.to_stderr);
      const std::string label = std::string(c.name) + " on " + std::to_string(r.pool->size()) +
                                " threads" + (r.to_stderr ? ", printed" : ", collected");
      EXPECT_TRUE(got.bytes == want.bytes) << label;
      EXPECT_EQ(got.report, want.report) << label;
    }
  }
}

}  // namespace
