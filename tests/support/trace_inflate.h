// A small DEFLATE decoder of the tests' own, written from the format alone
// and sharing nothing with the engine: besides the bytes it reports every
// block and every match, so tests can check how the stream was built.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kolvex_test {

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
