#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/settings.h"

class KolvexTaskPool;

uint32_t KolvexAdler32(const unsigned char* data, size_t size);
// Continues an Adler-32 (1 for none yet) over more bytes.
uint32_t KolvexAdler32Update(uint32_t adler, const unsigned char* data, size_t size);

// Appends one zlib stream (RFC 1950) holding the whole input.
void KolvexEncodeZlib(const KolvexSettings* options, const unsigned char* in,
                      size_t insize, unsigned char** out, size_t* outsize,
                      KolvexTaskPool* pool = nullptr, std::string* report = nullptr);
