// kolvexpng against files and systems that would cost it all its memory:
// running out of memory in a batch, image data that inflates far beyond its
// image, and images that are too large to try. The programs run with a
// memory limit in their own process.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using kolvex_test::Bytes;
using kolvex_test::Listing;
using kolvex_test::PngChunk;
using kolvex_test::ReadFile;
using kolvex_test::RunResult;
using kolvex_test::TempDir;
using kolvex_test::WriteFile;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

/*
Runs kolvexpng (one thread) with a memory limit of mib MiB. An address
sanitizer's shadow memory rules out a limit on the address space, so there
its allocator refuses any single malloc above the limit instead (a refused
operator new aborts there, so only the codec's own allocations can fail
cleanly); a plain build gets the limit on its whole address space
(ulimit -v), where a failing operator new throws as it would for real.
*/
RunResult RunPngLimited(const std::vector<std::string>& args, const std::string& cwd, int mib) {
  std::vector<std::string> argv;
  if (kAddressSanitizer) {
    argv = {"/usr/bin/env", "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=" +
                                std::to_string(mib)};
  } else {
    argv = {"/bin/sh", "-c", "ulimit -v " + std::to_string(mib * 1024) + " && exec \"$@\"", "sh"};
  }
  argv.push_back(KOLVEXPNG_BIN);
  argv.push_back("--threads=1");
  argv.insert(argv.end(), args.begin(), args.end());
  return kolvex_test::Run(argv, "", cwd);
}

void Put32(Bytes* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(v >> shift));
}

// A PNG whose image data is the zlib stream of scanlines produced piece by
// piece (so that fixtures of gigabytes never exist as a whole): next fills
// its buffer and returns false once there is no more.
Bytes StreamedPng(unsigned w, unsigned h, unsigned char colortype, unsigned char depth,
                  int level, const std::function<bool(Bytes*)>& next) {
  Bytes ihdr;
  Put32(&ihdr, w);
  Put32(&ihdr, h);
  ihdr.insert(ihdr.end(), {depth, colortype, 0, 0, 0});
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, level), Z_OK);
  Bytes idat, piece;
  unsigned char out[1 << 16];
  bool more = true;
  int ret = Z_OK;
  while (ret != Z_STREAM_END) {
    if (more && zs.avail_in == 0) {
      more = next(&piece);
      zs.next_in = piece.data();
      zs.avail_in = more ? static_cast<uInt>(piece.size()) : 0;
    }
    zs.next_out = out;
    zs.avail_out = sizeof(out);
    ret = deflate(&zs, more ? Z_NO_FLUSH : Z_FINISH);
    idat.insert(idat.end(), out, out + (sizeof(out) - zs.avail_out));
  }
  deflateEnd(&zs);
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& c : {PngChunk("IHDR", ihdr), PngChunk("IDAT", idat), PngChunk("IEND", {})}) {
    png.insert(png.end(), c.begin(), c.end());
  }
  return png;
}

// w x h pixels of a fixed pattern, one scanline (filter byte 0) per piece.
Bytes PatternPng(unsigned w, unsigned h, unsigned char colortype, unsigned char depth,
                 unsigned bytes_per_row) {
  unsigned y = 0;
  return StreamedPng(w, h, colortype, depth, 1, [&](Bytes* row) {
    if (y == h) return false;
    row->assign(1 + bytes_per_row, 0);
    for (unsigned x = 0; x < bytes_per_row; ++x) (*row)[1 + x] = static_cast<unsigned char>(x * 3 + y);
    ++y;
    return true;
  });
}

// One grey pixel whose image data inflates to mib MiB instead of 2 bytes.
Bytes InflationBomb(unsigned mib) {
  unsigned pieces = 0;
  return StreamedPng(1, 1, 0, 8, 9, [&](Bytes* zeros) {
    zeros->assign(1 << 20, 0);
    return pieces++ < mib;
  });  // the last piece is not fed
}

constexpr int kLimitMiB = 120;

// The middle file of a batch needs more memory than there is: it fails
// alone with a clean message, nothing of it is written, the other files are
// optimized and the exit status counts the one failure.
TEST(PngHostile, OutOfMemoryFailsThatFileAndTheRunGoesOn) {
  TempDir tmp;
  const Bytes small = PatternPng(16, 16, 2, 8, 48);
  WriteFile(tmp.File("a.png"), small);
  WriteFile(tmp.File("big.png"), PatternPng(8000, 8000, 6, 8, 32000));
  WriteFile(tmp.File("c.png"), small);
  RunResult r = RunPngLimited({"-q", "--max_memory=0", "--prefix", "a.png", "big.png", "c.png"},
                              tmp.path(), kLimitMiB);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Optimizing big.png\nError: out of memory\n\nOptimizing c.png\n"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.out.find("Files tried: 3\nFiles smaller: 2\nFiles saved: 2\nErrors: 1\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Listing(tmp.path()), (std::set<std::string>{"a.png", "big.png", "c.png",
                                                        "kolvex_a.png", "kolvex_c.png"}));
}

// The engine running out of memory while it compresses the image data fails
// that file the same way, and releases what it held: the limit leaves the
// decoder enough (a 600 x 600 image) but not the engine's cache of a 1 MB
// part, and the sanitizer would report any leak in the exit status.
TEST(PngHostile, EngineOutOfMemoryFailsThatFileAndTheRunGoesOn) {
  TempDir tmp;
  uint32_t seed = 7;
  unsigned y = 0;
  // Noise in every channel, so that the image data stays near 1 MB.
  WriteFile(tmp.File("noise.png"), StreamedPng(600, 600, 2, 8, 1, [&](Bytes* row) {
              if (y++ == 600) return false;
              row->assign(1 + 1800, 0);
              for (size_t x = 1; x < row->size(); ++x) {
                seed = seed * 1103515245u + 12345u;
                (*row)[x] = static_cast<unsigned char>(seed >> 24);
              }
              return true;
            }));
  WriteFile(tmp.File("small.png"), PatternPng(16, 16, 2, 8, 48));
  RunResult r = RunPngLimited({"--iterations=1", "--prefix", "noise.png", "small.png"}, tmp.path(),
                              kAddressSanitizer ? 8 : 100);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Optimizing noise.png\nError: out of memory\n\n"
                                "Optimizing small.png\nResult is smaller\n"))
      << r.out << r.err;
  EXPECT_NE(r.out.find("Files tried: 2\nFiles smaller: 1\nFiles saved: 1\nErrors: 1\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Listing(tmp.path()),
            (std::set<std::string>{"noise.png", "small.png", "kolvex_small.png"}));
}

// Image data for one pixel that inflates to 256 MiB stops with the codec's
// size error as soon as it passes the two bytes the image needs, long before
// the memory limit would end it.
TEST(PngHostile, ImageDataIsInflatedOnlyAsFarAsTheImageNeeds) {
  TempDir tmp;
  const Bytes bomb = InflationBomb(256);
  ASSERT_LT(bomb.size(), 1u << 20);
  WriteFile(tmp.File("bomb.png"), bomb);
  RunResult r = RunPngLimited({"-q", "-y", "bomb.png", "out.png"}, tmp.path(), kLimitMiB);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "Optimizing bomb.png\nDecoding error 91: invalid decompressed idat size\n\n");
  EXPECT_EQ(Listing(tmp.path()), std::set<std::string>{"bomb.png"});
}

// The zlib stream of mib MiB of zeros, made piece by piece.
Bytes ZlibOfZeros(int mib) {
  Bytes zeros;
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
  const Bytes piece(1 << 20, 0);
  unsigned char out[1 << 16];
  for (int i = 0; i <= mib; ++i) {
    zs.next_in = const_cast<unsigned char*>(piece.data());
    zs.avail_in = i < mib ? static_cast<uInt>(piece.size()) : 0;
    int ret;
    do {
      zs.next_out = out;
      zs.avail_out = sizeof(out);
      ret = deflate(&zs, i < mib ? Z_NO_FLUSH : Z_FINISH);
      zeros.insert(zeros.end(), out, out + (sizeof(out) - zs.avail_out));
    } while (zs.avail_out == 0 || (i == mib && ret != Z_STREAM_END));
  }
  deflateEnd(&zs);
  return zeros;
}

// Compressed text chunks whose text inflates to 256 MiB, under a smaller
// memory limit: dropped (the default), they are never inflated and cost
// nothing; kept, they are bounded, and the file fails at once as out of
// memory. A kept chunk within the bound is copied byte for byte.
TEST(PngHostile, CompressedTextIsInflatedOnlyWhenKeptAndThenBounded) {
  const Bytes bomb = ZlibOfZeros(256), small = ZlibOfZeros(1);
  ASSERT_LT(bomb.size(), 1u << 20);
  const Bytes ztxt = {'k', 0, 0}, itxt = {'k', 0, 1, 0, 0, 0};  // up to the stream
  const struct {
    const char* type;
    const Bytes& head;
    const Bytes& stream;
    const char* keep;
    int status;
  } cases[] = {
      {"zTXt", ztxt, bomb, nullptr, 0},
      {"iTXt", itxt, bomb, nullptr, 0},
      {"zTXt", ztxt, bomb, "--keepchunks=zTXt", 1},
      {"iTXt", itxt, bomb, "--keepchunks=tEXt,iTXt", 1},
      {"zTXt", ztxt, small, "--keepchunks=zTXt", 0},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.type) + (c.keep ? c.keep : " dropped") +
                             (&c.stream == &bomb ? ", 256 MiB" : ", 1 MiB");
    TempDir tmp;
    const Bytes chunk = PngChunk(c.type, kolvex_test::Concat({c.head, c.stream}));
    Bytes png = PatternPng(16, 16, 2, 8, 48);
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after IHDR
    WriteFile(tmp.File("text.png"), png);
    std::vector<std::string> args = {"-q", "-y", "text.png", "out.png"};
    if (c.keep) args.insert(args.begin(), c.keep);
    RunResult r = RunPngLimited(args, tmp.path(), kLimitMiB);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.out << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "Optimizing text.png\nError: out of memory\n\n") << what;
      EXPECT_EQ(Listing(tmp.path()), std::set<std::string>{"text.png"}) << what;
      continue;
    }
    EXPECT_NE(r.out.find("Result is smaller\n"), std::string::npos) << what << ": " << r.out;
    const Bytes result = ReadFile(tmp.File("out.png"));
    const bool copied = std::search(result.begin(), result.end(), chunk.begin(), chunk.end()) !=
                        result.end();
    EXPECT_EQ(copied, c.keep != nullptr) << what;
  }
}

// A 32 KiB file declaring 16383 x 16384 pixels is refused from its header
// under a smaller memory limit, before anything is decoded.
TEST(PngHostile, ImageBeyondTheMemoryLimitIsRefusedUpFront) {
  TempDir tmp;
  const Bytes huge = PatternPng(16383, 16384, 0, 1, 0);
  ASSERT_LT(huge.size(), 64u << 10);
  WriteFile(tmp.File("huge.png"), huge);
  RunResult r = kolvex_test::Run({KOLVEXPNG_BIN, "-q", "-y", "--max_memory=64", "huge.png", "out.png"},
                                 "", tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Optimizing huge.png\nError: the image needs about 2144 MiB, more than the memory "
            "limit of 64 MiB (--max_memory), file left unchanged.\n\n");
  EXPECT_EQ(Listing(tmp.path()), std::set<std::string>{"huge.png"});

  RunResult bad = kolvex_test::Run({KOLVEXPNG_BIN, "--max_memory=lots", "huge.png", "out.png"},
                                   "", tmp.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "Error: --max_memory needs a number of MiB (0 for no limit)\n");
}

// A 1-bit image whose 16-bit RGBA form is more than the limit allows is
// still verified and written: the check widens it a band at a time. (With
// the sanitizer's limit on single allocations a smaller image shows it.)
TEST(PngHostile, VerifyingALargeImageNeedsNoFullWideCopies) {
  TempDir tmp;
  const unsigned side = kAddressSanitizer ? 1450 : 2900;  // 16.8 or 67 MB as 16-bit RGBA
  WriteFile(tmp.File("wide.png"), PatternPng(side, side, 0, 1, (side + 7) / 8));
  RunResult r = RunPngLimited({"-q", "-y", "--max_memory=0", "wide.png", "out.png"}, tmp.path(),
                              kAddressSanitizer ? 16 : 200);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Result is smaller\n"), std::string::npos) << r.out;
  EXPECT_TRUE(kolvex_test::FileExists(tmp.File("out.png")));
}

}  // namespace
