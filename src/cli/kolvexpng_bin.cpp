// kolvexpng: reads the command line, then optimizes each named PNG file,
// checks that the result shows the same image, and writes it where the
// overwrite rules allow.
#include <cstdint>

#include "cli/png_cli.h"
#include "cli/program_log.h"
#include "base/util.h"

// Exit statuses are 8 bits wide; a larger error count would wrap around and
// could even read as success.
constexpr uint64_t KOLVEX_PNG_MAX_EXIT_STATUS = 255;

int main(int argc, char* argv[]) {
  KolvexPNGRun run;
  int status = KolvexPNGParseArgs(argc, argv, &run);
  if (status != KOLVEX_PNG_CONTINUE) return status;
  return KolvexRunProgram([&] {
    const uint64_t errors = KolvexPNGProcessFiles(run);
    return static_cast<int>(errors < KOLVEX_PNG_MAX_EXIT_STATUS ? errors
                                                                : KOLVEX_PNG_MAX_EXIT_STATUS);
  });
}
