// libFuzzer entry for one body, chosen at build time with KOLVEX_FUZZ_BODY
// (see CMakeLists.txt).
#include "fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KOLVEX_FUZZ_BODY(data, size);
  return 0;
}
