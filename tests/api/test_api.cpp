// The public C entries: they give the programs' bytes, refuse bad arguments
// with a status, and report running out of memory as a status instead of
// ending the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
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

Result Take(kolvex_status status, unsigned char* out, size_t outsize) {
  Result r{status, {}, out == nullptr && outsize == 0};
  if (out) r.bytes.assign(out, out + outsize);
  kolvex_free(out);
  return r;
}

// Starts from a pointer and size that are neither null nor 0, so that an
// entry that forgets to clear them on failure is caught.
Result Compress(const kolvex_settings* s, kolvex_format format, const Bytes& in) {
  unsigned char dummy;
  unsigned char* out = &dummy;
  size_t outsize = 7;
  kolvex_status status = kolvex_compress(s, format, in.data(), in.size(), &out, &outsize);
  if (status != KOLVEX_OK && out == &dummy) out = nullptr, outsize = 1;
  return Take(status, out, outsize);
}

Bytes Program(const std::vector<std::string>& args, const Bytes& input, const TempDir& dir,
              const std::string& outname) {
  kolvex_test::WriteFile(dir.File("in"), input);
  std::vector<std::string> argv = args;
  argv.push_back("in");
  if (!outname.empty()) argv.push_back(outname);
  kolvex_test::RunResult r = kolvex_test::Run(argv, "", dir.path());
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  return outname.empty() ? Bytes(r.out.begin(), r.out.end()) : kolvex_test::ReadFile(dir.File(outname));
}

kolvex_settings Settings(int iterations, int threads) {
  kolvex_settings s;
  kolvex_default_settings(&s);
  s.iterations = iterations;
  s.threads = threads;
  return s;
}

TEST(Api, VersionMatchesTheHeader) {
  EXPECT_STREQ(kolvex_version(), KOLVEX_VERSION_STRING);
}

// The library with the command line's settings writes the program's bytes.
TEST(Api, CompressGivesTheProgramsBytes) {
  TempDir dir;
  const Bytes mixed = kolvex_test::TextLike(4000, 5);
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
  Bytes input = kolvex_test::TextLike(20000, 7);
  Bytes noise = kolvex_test::RandomBytes(8000, 8);
  input.insert(input.end(), noise.begin(), noise.end());
  kolvex_settings s = Settings(2, 1);
  const Bytes split = Compress(&s, KOLVEX_DEFLATE, input).bytes;
  s.block_splitting = 0;
  const Bytes whole = Compress(&s, KOLVEX_DEFLATE, input).bytes;
  s.block_splitting = 1;
  s.max_blocks = 1;
  const Bytes one_block = Compress(&s, KOLVEX_DEFLATE, input).bytes;
  EXPECT_NE(whole, split);
  EXPECT_EQ(one_block, whole);
  Bytes back;
  std::string error;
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
