// The programs' end of the report lines: the engine's on standard error,
// kolvexpng's own on standard output, as the programs always printed them.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "base/util.h"

class KolvexProgramLog final : public KolvexLog {
 public:
  void Write(KolvexLogStream stream, const char* text, size_t size) override {
    std::fwrite(text, 1, size, stream == KolvexLogStream::kError ? stderr : stdout);
  }
};

// The programs' ending for a KolvexOutOfMemoryError: "Error: Out of memory.
// Tried allocating %lu bytes of memory.\n" on standard error and status 1
// ("Error: Out of memory.\n" when the size is not known), or for a silent
// one status -1 alone.
[[noreturn]] inline void KolvexExitSilently() { std::exit(-1); }

[[noreturn]] inline void KolvexExitOutOfMemory(const KolvexOutOfMemoryError& error) {
  if (error.silent) KolvexExitSilently();
  if (error.bytes == 0) {
    std::fputs("Error: Out of memory.\n", stderr);
    std::exit(1);
  }
  std::fprintf(stderr, "Error: Out of memory. Tried allocating %lu bytes of memory.\n",
               static_cast<unsigned long>(error.bytes));
  std::exit(1);
}
