// Checks driven entirely by their input bytes, shared by the libFuzzer
// targets and by the tests that run them over fixed inputs. Each aborts
// loudly on any fault.
#pragma once

#include <cstddef>
#include <cstdint>

// The first bytes choose container, iterations and block settings; the rest
// (up to 16 KB) is compressed twice, must give the same bytes both times and
// must inflate (with zlib) back to itself.
void KolvexFuzzDeflateRoundTrip(const uint8_t* data, size_t size);

// Code lengths for drawn counts, symbol count and length limit: a complete
// prefix code within the limit, and as cheap as an exhaustive search finds.
void KolvexFuzzCodeLengths(const uint8_t* data, size_t size);

// Dynamic block headers for drawn code lengths under every run-code choice:
// read back by an independent reader, as long as estimated, and accepted by
// zlib when the codes are ones an inflater takes.
void KolvexFuzzDynamicHeader(const uint8_t* data, size_t size);

// The bytes are a PNG file, optimized quickly with options drawn from a
// trailing byte (which also decides whether chunk CRCs are first made
// correct); the optimizer must not crash, and a success must decode, with
// the codec and with libpng, to the same image.
void KolvexFuzzPNGRecompress(const uint8_t* data, size_t size);

// The chunk walker and chunk insertion on drawn bytes: listed chunks are
// whole, insertion puts each list right before its place and changes
// nothing else, or fails leaving the file as it was.
void KolvexFuzzChunks(const uint8_t* data, size_t size);
