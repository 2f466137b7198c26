// Checks that an optimized PNG shows the image its input showed.
#pragma once

#include <vector>

class KolvexTaskPool;

// Compares both as 16-bit RGBA pixel for pixel, allowing
// exactly the changes the lossy options make: with lossy_8bit a 16-bit input
// channel v is expected as (v >> 8) * 257; with lossy_transparent the colour
// of fully transparent pixels of an 8-bit image is free. False also when the
// result does not decode or its dimensions differ. Each file is held in its
// own colour mode and widened a band of rows at a time, so a large image
// never needs two full 16-bit copies. Running out of memory is thrown
// (KolvexStatus). Both files are decoded side by side on pool's threads (null: one
// after the other).
bool KolvexPNGSameImage(const std::vector<unsigned char>& input_png,
                        const std::vector<unsigned char>& result_png, bool lossy_transparent,
                        bool lossy_8bit, KolvexTaskPool* pool = nullptr);
