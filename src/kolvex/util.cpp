// Assertion failures, the out-of-memory report and checked allocation.
#include "util.h"

#include <cstdio>

void KolvexAssertFail(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
  std::fflush(stderr);
  std::abort();
}

void KolvexOutOfMemory(size_t bytes) {
  std::fprintf(stderr, "Error: Out of memory. Tried allocating %lu bytes of memory.\n",
               static_cast<unsigned long>(bytes));
  std::exit(1);
}

// The parent sees status 255, the low eight bits of -1.
void KolvexExitSilently() { std::exit(-1); }

void* KolvexCheckedMalloc(size_t bytes) {
  // malloc(0) may return null, so 0 bytes become 1 and null can only mean failure.
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) KolvexOutOfMemory(bytes);
  return p;
}

void* KolvexCheckedRealloc(void* ptr, size_t bytes) {
  // With size 0, realloc may free ptr and return null, which would pass for exhaustion here.
  void* p = std::realloc(ptr, bytes ? bytes : 1);
  if (!p) KolvexOutOfMemory(bytes);
  return p;
}
