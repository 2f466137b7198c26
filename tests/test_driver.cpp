// The part driver and the defaults: round trips of varied inputs, block
// types, splitting, and the same bytes however the engine is called.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "block/deflate.h"
#include "driver/part_driver.h"
#include "parse/squeeze.h"
#include "api/kolvex_lib.h"
#include "test_support.h"
#include "trace_inflate.h"
#include "match/workspace.h"
#include "sys/task_pool.h"

using kolvex_test::Bytes;
using kolvex_test::Concat;
using kolvex_test::Container;
using kolvex_test::Lines;

namespace {

KolvexSettings Settings(int iterations, int verbose = 0) {
  KolvexSettings s;
  KolvexInitSettings(&s);
  s.iterations = iterations;
  s.verbose = verbose;
  return s;
}

Bytes Encode(const KolvexSettings& s, KolvexOutputType type, const Bytes& in,
             std::string* err = nullptr) {
  unsigned char* out = nullptr;
  size_t outsize = 0;
  KolvexReportLines report;
  KolvexEncode(&s, type, in.data(), in.size(), &out, &outsize, nullptr, &report);
  if (err) *err = report.text();
  Bytes result(out, out + outsize);
  std::free(out);
  return result;
}

void ExpectRoundTrip(const Bytes& compressed, Container c, const Bytes& in,
                     const std::string& what) {
  Bytes back;
  std::string error;
  ASSERT_TRUE(kolvex_test::Inflate(compressed, c, &back, &error)) << what << ": " << error;
  EXPECT_TRUE(back == in) << what << ": inflated " << back.size() << " bytes of " << in.size();
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& l : lines) n += StartsWith(l, prefix);
  return n;
}

// Text, then bytes from a disjoint small alphabet, then text again: a split pays.
Bytes ThreeRegions() {
  Bytes mid = kolvex_test::RandomBytes(6000, 11);
  for (unsigned char& c : mid) c = static_cast<unsigned char>(0x80 + c % 16);
  return Concat({kolvex_test::TextLike(6000, 12), mid, kolvex_test::TextLike(6000, 13)});
}

Bytes LongRuns(size_t n, unsigned seed) {
  Bytes r = kolvex_test::RandomBytes(n / 8, seed);
  Bytes out;
  for (size_t i = 0; out.size() < n; ++i) {
    size_t len = 1 + (r[i % r.size()] * 37u + r[(i + 1) % r.size()]) % 3000;
    out.insert(out.end(), std::min(len, n - out.size()), r[(i + 2) % r.size()]);
  }
  return out;
}

Bytes Binary(size_t n) {
  Bytes noise = kolvex_test::RandomBytes(n, 21);
  Bytes out;
  for (size_t i = 0; out.size() < n; ++i) {
    out.push_back(static_cast<unsigned char>(i & 0xff));
    out.push_back(static_cast<unsigned char>((i >> 6) & 0xff));
    out.push_back(static_cast<unsigned char>(noise[i % n] & 3));
    out.push_back(0);
  }
  out.resize(n);
  return out;
}

TEST(DriverRoundTrip, VariedInputsEveryFormat) {
  const std::pair<const char*, Bytes> inputs[] = {
      {"one byte", Bytes{'x'}},
      {"two bytes", Bytes{0, 255}},
      {"text", kolvex_test::TextLike(5000, 1)},
      {"binary", Binary(12000)},
      {"long runs", LongRuns(40000, 2)},
      {"all zero", Bytes(100000, 0)},
      {"random", kolvex_test::RandomBytes(5000, 3)},
  };
  const std::pair<KolvexOutputType, Container> formats[] = {
      {KOLVEX_FORMAT_GZIP, Container::kGzip},
      {KOLVEX_FORMAT_ZLIB, Container::kZlib},
      {KOLVEX_FORMAT_DEFLATE, Container::kRaw}};
  for (const auto& [name, in] : inputs) {
    for (const auto& [type, container] : formats) {
      ExpectRoundTrip(Encode(Settings(1), type, in), container, in,
                      std::string(name) + " format " + std::to_string(type));
    }
    ExpectRoundTrip(Encode(Settings(4), KOLVEX_FORMAT_DEFLATE, in), Container::kRaw, in,
                    std::string(name) + " 4 iterations");
  }
}

TEST(DriverRoundTrip, OverOneMillionBytesMatchesAcrossThePartSeam) {
  // The part seam falls inside the first text; its copy in the second part
  // can only be matched across the seam.
  const Bytes text = kolvex_test::TextLike(30000, 4);
  const Bytes in = Concat({Bytes(990000, 0), text, text, LongRuns(5000, 5)});
  const Bytes gz = Encode(Settings(1), KOLVEX_FORMAT_GZIP, in);
  ExpectRoundTrip(gz, Container::kGzip, in, "over a million");
  kolvex_test::Trace t;
  std::string error;
  ASSERT_TRUE(kolvex_test::TraceInflate(Bytes(gz.begin() + 10, gz.end() - 8), &t, &error))
      << error;
  bool across = false;
  for (const kolvex_test::TraceMatch& m : t.matches) {
    across |= m.pos >= KOLVEX_PART_SIZE && m.pos - m.dist < KOLVEX_PART_SIZE;
  }
  EXPECT_TRUE(across) << "no match reaches back over the part seam";

  // Without splitting, each of the two parts is one block.
  KolvexSettings nosplit = Settings(1, 1);
  nosplit.split_blocks = 0;
  std::string err;
  ExpectRoundTrip(Encode(nosplit, KOLVEX_FORMAT_ZLIB, in, &err), Container::kZlib, in,
                  "over a million, no split");
  EXPECT_EQ(CountPrefix(Lines(err), "compressed block size: "), 2u) << err;
}

// Default settings on several kinds of data: a true round trip, and no
// larger than zlib at its strongest level. That last is not a law: on a
// quadratic ramp and on some long runs zlib -9 wins by a few bytes, so those
// two are only round-tripped.
TEST(DriverDefaults, NoLargerThanZlib) {
  Bytes ramp(6000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<unsigned char>(i * i / 7);
  struct Case {
    const char* name;
    Bytes in;
    bool beats_zlib;
  };
  const Case cases[] = {
      {"text and binary", Concat({kolvex_test::TextLike(6000, 6), Binary(2000)}), true},
      {"text", kolvex_test::TextLike(6000, 10), true},
      {"binary", Binary(8000), true},
      {"random", kolvex_test::RandomBytes(4000, 7), true},
      {"three regions", ThreeRegions(), true},
      {"tiny", Bytes{'a', 'b', 'a', 'b', 'a', 'b'}, true},
      {"long runs", LongRuns(8000, 8), false},
      {"ramp", ramp, false},
  };
  KolvexSettings s;
  KolvexInitSettings(&s);
  for (const Case& c : cases) {
    const Bytes a = Encode(s, KOLVEX_FORMAT_ZLIB, c.in);
    ExpectRoundTrip(a, Container::kZlib, c.in, c.name);
    if (!c.beats_zlib) continue;
    uLongf zsize = compressBound(static_cast<uLong>(c.in.size()));
    Bytes z(zsize);
    ASSERT_EQ(compress2(z.data(), &zsize, c.in.data(), static_cast<uLong>(c.in.size()), 9), Z_OK);
    EXPECT_LE(a.size(), zsize) << c.name;
  }
}

// The engine keeps no state between calls: two threads compressing
// different inputs at the same time, again and again, get the bytes of one
// call at a time. Enough iterations that the statistics get perturbed.
TEST(DriverDefaults, ConcurrentCallsGiveTheSequentialBytes) {
  const Bytes inputs[2] = {Concat({kolvex_test::TextLike(1500, 12), Binary(500)}),
                           Concat({Binary(600), kolvex_test::TextLike(1200, 9)})};
  const KolvexSettings s = Settings(8);
  Bytes alone[2];
  for (int k = 0; k < 2; ++k) alone[k] = Encode(s, KOLVEX_FORMAT_GZIP, inputs[k]);
  int differing[2] = {0, 0};
  auto work = [&](int k) {
    for (int round = 0; round < 2; ++round) {
      if (Encode(s, KOLVEX_FORMAT_GZIP, inputs[k]) != alone[k]) ++differing[k];
    }
  };
  std::thread other(work, 1);
  work(0);
  other.join();
  EXPECT_EQ(differing[0], 0);
  EXPECT_EQ(differing[1], 0);
}

// BTYPE of the first block of a raw stream.
int FirstBlockType(const Bytes& raw) { return (raw.at(0) >> 1) & 3; }

TEST(DriverBlocks, BlockTypeFollowsTheCheapestEstimate) {
  struct Case {
    const char* name;
    Bytes in;
    int btype;
  };
  const Case cases[] = {
      {"one byte", Bytes{'x'}, 1},
      {"short text", Bytes{'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b'}, 1},
      {"random", kolvex_test::RandomBytes(3000, 7), 0},
      {"text", kolvex_test::TextLike(20000, 8), 2},
  };
  for (const Case& c : cases) {
    const Bytes raw = Encode(Settings(1), KOLVEX_FORMAT_DEFLATE, c.in);
    EXPECT_EQ(FirstBlockType(raw), c.btype) << c.name;
    if (c.in.size() < 100) {
      EXPECT_EQ(raw[0] & 1, 1) << c.name;
    }
  }
  // An empty input is one empty final block with the fixed code.
  EXPECT_EQ(Encode(Settings(1), KOLVEX_FORMAT_DEFLATE, {}), (Bytes{0x03, 0x00}));
}

TEST(DriverBlocks, IncompressibleDataBecomesStoredBlocks) {
  const Bytes in = kolvex_test::RandomBytes(140000, 9);
  const Bytes raw = Encode(Settings(1), KOLVEX_FORMAT_DEFLATE, in);
  // Every block starts byte-aligned: stored blocks realign after their header.
  size_t at = 0;
  size_t covered = 0;
  size_t blocks = 0;
  bool final = false;
  while (!final) {
    ASSERT_LT(at + 5, raw.size());
    final = raw[at] & 1;
    ASSERT_EQ((raw[at] >> 1) & 3, 0) << "block " << blocks;
    size_t len = raw[at + 1] | raw[at + 2] << 8;
    size_t nlen = raw[at + 3] | raw[at + 4] << 8;
    ASSERT_EQ(len ^ 0xffff, nlen);
    EXPECT_GT(len, 0u);
    at += 5 + len;
    covered += len;
    ++blocks;
  }
  EXPECT_EQ(at, raw.size());
  EXPECT_EQ(covered, in.size());
  EXPECT_GE(blocks, 3u);
  ExpectRoundTrip(raw, Container::kRaw, in, "stored");
}

TEST(DriverBlocks, SplitSettingsAndVerboseOrder) {
  const Bytes in = ThreeRegions();

  KolvexSettings nosplit = Settings(1, 1);
  nosplit.split_blocks = 0;
  std::string err;
  ExpectRoundTrip(Encode(nosplit, KOLVEX_FORMAT_DEFLATE, in, &err), Container::kRaw, in,
                  "no split");
  std::vector<std::string> lines = Lines(err);
  EXPECT_EQ(CountPrefix(lines, "block split points: "), 0u) << err;
  EXPECT_EQ(CountPrefix(lines, "compressed block size: "), 1u) << err;

  KolvexSettings one = Settings(1, 1);
  one.max_blocks = 1;
  ExpectRoundTrip(Encode(one, KOLVEX_FORMAT_DEFLATE, in, &err), Container::kRaw, in,
                  "one block");
  lines = Lines(err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "block split points: (hex:)");
  EXPECT_EQ(CountPrefix(lines, "compressed block size: "), 1u) << err;

  // Split: first split line, the iterations of every block, maybe the second
  // split line, the written blocks, then the size summary.
  ExpectRoundTrip(Encode(Settings(2, 1), KOLVEX_FORMAT_DEFLATE, in, &err), Container::kRaw, in,
                  "split");
  lines = Lines(err);
  ASSERT_GE(lines.size(), 4u) << err;
  ASSERT_TRUE(StartsWith(lines[0], "block split points: ")) << err;
  size_t firstpoints = 0;
  for (char c : lines[0].substr(0, lines[0].find('('))) firstpoints += c == ' ';
  firstpoints -= 3;  // the spaces of "block split points: "
  EXPECT_GE(firstpoints, 1u) << err;
  size_t i = 1;
  size_t blocks = 0;
  for (; i < lines.size() && StartsWith(lines[i], "Iteration "); ++i) {
    blocks += StartsWith(lines[i], "Iteration 0: ");
  }
  EXPECT_EQ(blocks, firstpoints + 1) << err;
  if (firstpoints > 1) {
    ASSERT_LT(i, lines.size());
    EXPECT_TRUE(StartsWith(lines[i++], "block split points: ")) << err;
  }
  size_t written = 0;
  for (; i + 1 < lines.size(); ++i) {
    if (StartsWith(lines[i], "treesize: ")) {
      ASSERT_TRUE(StartsWith(lines[i + 1], "compressed block size: ")) << err;
    } else {
      ASSERT_TRUE(StartsWith(lines[i], "compressed block size: ")) << err;
      ++written;
    }
  }
  EXPECT_GE(written, 2u) << err;
  EXPECT_TRUE(StartsWith(lines.back(), "Original Size: ")) << err;
}

TEST(DriverParts, TwoPartsContinueOneBitStream) {
  const Bytes in = Concat({kolvex_test::TextLike(3000, 14), Binary(1500)});
  const KolvexSettings s = Settings(1);
  // Find a seam at which the first part ends inside a byte.
  for (size_t seam = 1000; seam < 1400; seam += 7) {
    KolvexBitWriter out;
    KolvexEncodePart(&s, false, in.data(), 0, seam, &out);
    if (out.bit_position() == 0) continue;
    // Without a final block the stream is incomplete.
    Bytes first(out.data(), out.data() + out.size());
    Bytes back;
    std::string error;
    EXPECT_FALSE(kolvex_test::Inflate(first, Container::kRaw, &back, &error));

    KolvexEncodePart(&s, true, in.data(), seam, in.size(), &out);
    ExpectRoundTrip(Bytes(out.data(), out.data() + out.size()), Container::kRaw, in, "two parts");
    return;
  }
  FAIL() << "no seam ended inside a byte";
}

// A block left as the first split made it is re-parsed for the fixed code
// with the cache and record of its optimal parse; a fresh re-parse must give
// the same bytes.
TEST(DriverBlocks, FixedReparseOnTheKeptCacheGivesTheFreshBytes) {
  const Bytes inputs[] = {kolvex_test::TextLike(3000, 33), LongRuns(4000, 34),
                          Concat({kolvex_test::TextLike(1500, 35), Binary(800)})};
  KolvexSettings s = Settings(3);
  s.split_blocks = 0;
  for (const Bytes& in : inputs) {
    KolvexWorkspace ws;
    KolvexBlockContext block;
    KolvexBlockContextInit(&s, 0, in.size(), KolvexCacheUse::kCleared, &block);
    block.ws = &ws;
    KolvexSymbolStore store;
    KolvexStoreInit(in.data(), &store);
    KolvexOptimalParse(&block, in.data(), 0, in.size(), s.iterations, &store);
    KolvexBlockContextFree(&block);
    Bytes streams[2];
    KolvexBitWriter auto_block, part;
    KolvexWriteBlockAuto(&s, true, &store, 0, store.size, &auto_block, &ws);
    streams[0].assign(auto_block.data(), auto_block.data() + auto_block.size());
    KolvexStoreFree(&store);
    KolvexEncodePart(&s, true, in.data(), 0, in.size(), &part, &ws);
    streams[1].assign(part.data(), part.data() + part.size());
    EXPECT_EQ(streams[1], streams[0]);
    ExpectRoundTrip(streams[1], Container::kRaw, in, "kept cache");
  }
}

// A worker reuses one workspace for every part it encodes, also when the
// caller refills the same buffer (as the PNG trials do): nothing learnt from
// an earlier part may leak into the next one.
TEST(DriverParts, ReusedWorkspaceGivesTheBytesOfFreshMemory) {
  const size_t n = 5000;
  const Bytes contents[] = {kolvex_test::TextLike(n, 31), Binary(n), LongRuns(n, 32),
                            ThreeRegions()};
  const KolvexSettings s = Settings(3);
  KolvexWorkspace ws;
  Bytes buffer(n);
  for (const Bytes& content : contents) {
    std::copy(content.begin(), content.begin() + n, buffer.begin());
    Bytes streams[2];
    for (int shared = 0; shared < 2; ++shared) {
      KolvexBitWriter out;
      KolvexEncodePart(&s, true, buffer.data(), 0, n, &out, shared ? &ws : nullptr);
      streams[shared].assign(out.data(), out.data() + out.size());
    }
    EXPECT_EQ(streams[0], streams[1]);
    ExpectRoundTrip(streams[1], Container::kRaw, buffer, "shared workspace");
  }
}

// A workspace keeps its per-block arrays for the next block only while they
// are small: kept after a large block, every thread's would hold the largest
// block it met until its workspace goes, and a small one would allocate
// them anew for each of the many blocks a part has.
TEST(DriverParts, WorkspaceGivesBackTheArraysOfALargeBlock) {
  KolvexSettings s = Settings(1);
  s.split_blocks = 0;  // one block of the whole part
  for (const size_t n : {size_t(5000), size_t(150000)}) {
    const Bytes in = kolvex_test::TextLike(n, 51);
    KolvexWorkspace ws;
    KolvexBitWriter out;
    KolvexEncodePart(&s, true, in.data(), 0, n, &out, &ws);
    ExpectRoundTrip(Bytes(out.data(), out.data() + out.size()), Container::kRaw, in, "part");
    const size_t held[] = {ws.costs.capacity(), ws.lengths.capacity(), ws.path.capacity(),
                           ws.current.litlens.capacity(), ws.current.pos.capacity()};
    for (size_t k = 0; k < std::size(held); ++k) {
      if (n > 65536) {
        EXPECT_LT(held[k], n / 2) << "array " << k << " after " << n << " positions";
      } else {
        EXPECT_GT(held[k], 0u) << "array " << k << " after " << n << " positions";
      }
    }
    if (n > 65536) {
      EXPECT_LT(ws.record.runs.capacity(), n / 2);
    }
  }
}

// Engine memory kept across calls, as a batch of files or a compressor
// object keeps it, on a pool or without one: every call gives the bytes of
// fresh memory, after inputs small and large, alike and unlike.
TEST(DriverParts, KeptEngineMemoryGivesTheBytesOfFreshMemory) {
  const Bytes inputs[] = {kolvex_test::TextLike(300, 41), kolvex_test::TextLike(300, 41),
                          Binary(450),  ThreeRegions(),
                          kolvex_test::TextLike(200, 42), LongRuns(3000, 43),
                          Bytes(),      kolvex_test::TextLike(2500, 44)};
  for (unsigned threads : {1u, 3u}) {
    KolvexTaskPool pool(threads);
    KolvexEngineMemory memory(pool.size());
    KolvexSettings kept = Settings(4);
    kept.memory = &memory;
    for (const Bytes& in : inputs) {
      Bytes streams[2];
      for (int k = 0; k < 2; ++k) {
        unsigned char* out = nullptr;
        size_t outsize = 0;
        const KolvexSettings s = k == 0 ? Settings(4) : kept;
        KolvexEncode(&s, KOLVEX_FORMAT_DEFLATE, in.data(), in.size(), &out, &outsize, &pool);
        streams[k].assign(out, out + outsize);
        std::free(out);
      }
      EXPECT_EQ(streams[1], streams[0]) << in.size() << " bytes, " << threads << " threads";
    }
  }
}

}  // namespace
