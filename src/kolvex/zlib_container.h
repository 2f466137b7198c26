#pragma once

#include <cstddef>
#include <cstdint>

#include "settings.h"

uint32_t KolvexAdler32(const unsigned char* data, size_t size);

// Appends one zlib stream (RFC 1950) holding the whole input.
void KolvexEncodeZlib(const KolvexSettings* options, const unsigned char* in,
                      size_t insize, unsigned char** out, size_t* outsize);
