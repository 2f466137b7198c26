#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/settings.h"

class KolvexTaskPool;

uint32_t KolvexCrc32(const unsigned char* data, size_t size);
// Continues a CRC-32 (0 for none yet) over more bytes.
uint32_t KolvexCrc32Update(uint32_t crc, const unsigned char* data, size_t size);

// Appends one gzip member (RFC 1952) holding the whole input.
void KolvexEncodeGzip(const KolvexSettings* options, const unsigned char* in,
                      size_t insize, unsigned char** out, size_t* outsize,
                      KolvexTaskPool* pool = nullptr, std::string* report = nullptr);
