// The programs' end of the report lines: the engine's on standard error,
// kolvexpng's own on standard output, as the programs always printed them.
#pragma once

#include <cstdio>

#include "base/util.h"

class KolvexProgramLog final : public KolvexLog {
 public:
  void Write(KolvexLogStream stream, const char* text, size_t size) override {
    std::fwrite(text, 1, size, stream == KolvexLogStream::kError ? stderr : stdout);
  }
};
