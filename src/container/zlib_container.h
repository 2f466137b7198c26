#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/settings.h"
#include "block/bit_writer.h"

class KolvexTaskPool;

uint32_t KolvexAdler32(const unsigned char* data, size_t size);
// Continues an Adler-32 (1 for none yet) over more bytes.
uint32_t KolvexAdler32Update(uint32_t adler, const unsigned char* data, size_t size);

// The stream's framing, for the whole input and for a stream alike: the
// header, the trailer (the input's Adler-32) and the verbose report line for
// a stream of outsize bytes (report as in util.h).
void KolvexZlibHeader(KolvexBitWriter* out);
void KolvexZlibTrailer(uint32_t adler, KolvexBitWriter* out);
void KolvexZlibReport(const KolvexSettings* options, uint64_t insize, uint64_t outsize,
                      KolvexReportLines* report);

// Writes one zlib stream (RFC 1950) holding the whole input.
void KolvexEncodeZlib(const KolvexSettings* options, const unsigned char* in, size_t insize,
                      KolvexBitWriter* out, KolvexTaskPool* pool = nullptr,
                      KolvexReportLines* report = nullptr);
