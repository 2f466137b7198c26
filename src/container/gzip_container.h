#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/settings.h"
#include "block/bit_writer.h"

class KolvexTaskPool;

uint32_t KolvexCrc32(const unsigned char* data, size_t size);
// Continues a CRC-32 (0 for none yet) over more bytes.
uint32_t KolvexCrc32Update(uint32_t crc, const unsigned char* data, size_t size);

// The member's framing, for the whole input and for a stream alike: the
// header, the trailer (the input's CRC-32 and its length modulo 2^32) and
// the verbose report line for a member of outsize bytes (report as in util.h).
void KolvexGzipHeader(KolvexBitWriter* out);
void KolvexGzipTrailer(uint32_t crc, uint64_t insize, KolvexBitWriter* out);
void KolvexGzipReport(const KolvexSettings* options, uint64_t insize, uint64_t outsize,
                      KolvexReportLines* report);

// Writes one gzip member (RFC 1952) holding the whole input.
void KolvexEncodeGzip(const KolvexSettings* options, const unsigned char* in, size_t insize,
                      KolvexBitWriter* out, KolvexTaskPool* pool = nullptr,
                      KolvexReportLines* report = nullptr);
