// png_same A.png B.png: exit status 0 when both decode to the same pixels
// (16-bit RGBA), 1 otherwise. The benchmarks check every tool's output with it.
#include <cstdio>
#include <vector>

#include "lodepng.h"
#include "png/png_verify.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: png_same A.png B.png\n");
    return 2;
  }
  std::vector<unsigned char> a, b;
  if (lodepng::load_file(a, argv[1]) != 0 || lodepng::load_file(b, argv[2]) != 0) return 1;
  return KolvexPNGSameImage(a, b, false, false) ? 0 : 1;
}
