// libFuzzer target: clang++ with -fsanitize=fuzzer (see tests/CMakeLists.txt).
#include "fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KolvexFuzzDeflateRoundTrip(data, size);
  return 0;
}
