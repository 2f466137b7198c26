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

[[noreturn]] inline void KolvexExitSilently() { std::exit(-1); }

// The programs' ending for a failure that ends the whole run (thrown from
// the libraries, KolvexStatusOfRun's answer): running out of memory is
// "Error: Out of memory. Tried allocating %lu bytes of memory.\n" on standard
// error and status 1 ("Error: Out of memory.\n" when the size is not known),
// the quiet kind status -1 alone; nothing else ends a run this way.
[[noreturn]] inline void KolvexExitFor(const KolvexStatus& failure) {
  if (failure.code() == KolvexStatus::Code::kOutOfMemoryQuiet) KolvexExitSilently();
  KOLVEX_ASSERT(failure.code() == KolvexStatus::Code::kOutOfMemory);
  if (failure.detail() == 0) {
    std::fputs("Error: Out of memory.\n", stderr);
    std::exit(1);
  }
  std::fprintf(stderr, "Error: Out of memory. Tried allocating %lu bytes of memory.\n",
               static_cast<unsigned long>(failure.detail()));
  std::exit(1);
}

// Runs a program's work; a failure thrown from it ends the run as above.
template <typename F>
int KolvexRunProgram(F&& work) {
  int status = 0;
  const KolvexStatus failure = KolvexStatusOfRun([&] {
    status = work();
    return KolvexStatus();
  });
  if (!failure.ok()) KolvexExitFor(failure);
  return status;
}
