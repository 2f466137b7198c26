// PNG optimizer engine: the recompression entry.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "png/png_settings.h"

// A file that cannot be optimized gives kPngInput with the codec's error
// number (or KOLVEX_PNG_UNUSABLE_INPUT) as its detail, the codec running out
// of memory kOutOfMemory; the engine throws its own failures (KolvexStatus).
// resultpng must be empty on entry.
KolvexStatus KolvexPNGRecompress(const std::vector<unsigned char>& origpng,
                                 const KolvexPNGSettings& settings,
                                 std::vector<unsigned char>* resultpng);

// Maps a filter strategy letter ("0"-"4", "m", "e", "p", "b"); false for any
// other character.
bool KolvexPNGFilterLetter(char c, KolvexFilterStrategy* strategy);

// Appends the names of a chunk list: exactly one or more 4-character names
// separated by single commas. False for any other form; the names before the
// fault have been appended then.
bool KolvexPNGParseKeepchunks(const std::string& value, std::vector<std::string>* names);
