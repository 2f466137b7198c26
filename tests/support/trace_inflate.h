// A small DEFLATE decoder of the tests' own, written from the format alone
// and sharing nothing with the engine: besides the bytes it reports every
// block and every match, so tests can check how the stream was built.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kolvex_test {

// The length and distance tables of the format, typed from RFC 1951
// section 3.2.5.
inline constexpr int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                        15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                        67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr int kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                      33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr int kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Canonical Huffman codes for the given code lengths (0 = unused symbol).
std::vector<unsigned> CanonicalCodes(const std::vector<unsigned>& lengths);

struct TraceBlock {
  int type = 0;          // BTYPE: 0 stored, 1 fixed, 2 dynamic
  bool final = false;
  size_t out_start = 0;  // output offset of the block's first byte
};

struct TraceMatch {
  size_t pos = 0;  // output offset of the match's first byte
  size_t dist = 0;
  size_t length = 0;
};

struct Trace {
  std::vector<unsigned char> out;
  std::vector<TraceBlock> blocks;
  std::vector<TraceMatch> matches;
  size_t bytes_used = 0;  // input bytes up to and including the last block's end
};

// Decodes a raw DEFLATE stream. Returns false (and sets *error) on any
// malformed input, or when the input ends before the final block does.
bool TraceInflate(const std::vector<unsigned char>& raw, Trace* trace, std::string* error);

}  // namespace kolvex_test
