// Byte-level PNG helpers for the fuzz bodies, written apart from the
// program's own chunk walker so that they can check it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

inline uint32_t KolvexFuzzBE32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void KolvexFuzzPutBE32(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Gives every whole chunk after the signature its correct CRC, so that
// mutations reach the decoder and the optimizer instead of dying at the check.
inline void KolvexFuzzFixCrcs(std::vector<unsigned char>* png) {
  size_t pos = 8;
  while (pos + 12 <= png->size()) {
    const uint64_t length = KolvexFuzzBE32(png->data() + pos);
    if (length > png->size() - pos - 12) break;
    unsigned char* type = png->data() + pos + 4;
    KolvexFuzzPutBE32(static_cast<uint32_t>(crc32(0, type, static_cast<uInt>(length + 4))),
                      type + 4 + length);
    pos += 12 + static_cast<size_t>(length);
  }
}
