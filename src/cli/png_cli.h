// kolvexpng's command line and file processing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "png/kolvexpng_lib.h"

// Everything the command line decides before the first file is touched.
struct KolvexPNGRun {
  KolvexPNGSettings settings;
  bool ask_overwrite = true;
  bool dry_run = false;
  bool always_kolvexify = false;
  bool prefix_mode = false;
  bool in_place = false;  // every file is its own output
  std::string prefix = "kolvex_";
  std::vector<std::string> files;
  std::string outfile;  // single-file mode only
  unsigned threads = 0;  // size of the run's task pool; 0 means every usable core
  // A file whose image would need more bytes than this is refused before it
  // is decoded; 0 means the default, half the physical memory.
  uint64_t max_memory = 0;
};

// The value that ends parsing early with that exit status; KOLVEX_PNG_CONTINUE
// means the files are to be processed.
constexpr int KOLVEX_PNG_CONTINUE = -1;

void KolvexPNGPrintHelp();
// Reads the arguments into run; returns KOLVEX_PNG_CONTINUE, or the exit
// status that ends the run before any file is touched.
int KolvexPNGParseArgs(int argc, const char* const* argv, KolvexPNGRun* run);
// Size of a file in bytes; 0 when it cannot be opened.
uint64_t KolvexPNGFileSize(const std::string& path);
void KolvexPNGSplitPath(const std::string& path, std::string* dir, std::string* base,
                        std::string* ext);
// Optimizes every file of the run; returns the number that failed.
uint64_t KolvexPNGProcessFiles(const KolvexPNGRun& run);
