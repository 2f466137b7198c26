// An independent PNG decoder (libpng) for checking what the optimizer writes.
#pragma once

#include <string>
#include <vector>

// Decodes png as 16-bit RGBA (two big-endian bytes per channel), widening
// every colour type and bit depth the way the format defines it. Returns
// false with the decoder's message in *why when it rejects the file.
bool KolvexSecondDecodeRGBA16(const std::vector<unsigned char>& png,
                              std::vector<unsigned char>* pixels, unsigned* w, unsigned* h,
                              std::string* why);
