#pragma once

#include <cstddef>
#include <cstdint>

#include "settings.h"

uint32_t KolvexCrc32(const unsigned char* data, size_t size);

// Appends one gzip member (RFC 1952) holding the whole input.
void KolvexEncodeGzip(const KolvexSettings* options, const unsigned char* in,
                      size_t insize, unsigned char** out, size_t* outsize);
