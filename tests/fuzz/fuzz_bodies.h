// Round-trip checks driven entirely by their input bytes, shared by the
// libFuzzer targets and by the test that runs them over fixed inputs. Each
// aborts loudly on any mismatch.
#pragma once

#include <cstddef>
#include <cstdint>

// The first bytes choose container, iterations and block settings; the rest
// is compressed and must inflate (with zlib) back to itself.
void KolvexFuzzDeflateRoundTrip(const uint8_t* data, size_t size);

// The bytes are a PNG file, optimized quickly with options drawn from a
// trailing byte; the optimizer must not crash, and a success must decode to
// the same image.
void KolvexFuzzPNGRecompress(const uint8_t* data, size_t size);
