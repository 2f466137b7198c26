/*
 * Gives fixed answers without reading the PNG bytes: getFilterTypes empties its output and returns
 * 1, the chunk functions change nothing, and the checks return 0 or false.
 */
#include "png_util.h"
namespace kolvexpng {
unsigned getFilterTypes(std::vector<unsigned char>& f, const std::vector<unsigned char>&) { f.clear(); return 1; }
void getChunks(std::vector<std::string>[3], std::vector<std::vector<unsigned char>>[3], const std::vector<unsigned char>&) {}
unsigned insertChunks(std::vector<unsigned char>&, const std::vector<std::vector<unsigned char>>[3]) { return 0; }
unsigned VerifyChunkCrcs(const std::vector<unsigned char>&) { return 0; }
bool IsAnimated(const std::vector<unsigned char>&) { return false; }
}
