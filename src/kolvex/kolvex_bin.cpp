// The kolvex command line: compresses each named file whole into gzip
// (default), zlib or raw DEFLATE, next to the input or onto standard output.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kolvex_lib.h"
#include "kolvex/kolvex_version.h"
#include "safe_file.h"
#include "task_pool.h"
#include "util.h"

namespace {

// Inputs must fit a signed 32-bit count.
constexpr long long kMaxInputSize = 0x7fffffffLL;

void PrintUsage(const char* program) {
  std::fprintf(stderr, "Please provide filename\nFor help, type: %s -h\n", program);
}

void PrintHelp() {
  std::fprintf(stderr,
               "Usage: kolvex [OPTION]... FILE...\n"
               "  -h    gives this help\n"
               "  -c    write the result on standard output, instead of disk filename + '.gz'\n"
               "  -v    verbose mode\n"
               "  --i#  perform # iterations (default 15). More gives more compression but is "
               "slower. Examples: --i10, --i50, --i1000\n");
  std::fprintf(stderr,
               "  --gzip        output to gzip format (default)\n"
               "  --zlib        output to zlib format instead of gzip\n"
               "  --deflate     output to deflate format instead of gzip\n"
               "  --splitlast   ignored, left for backwards compatibility\n");
  std::fprintf(stderr,
               "  --threads=N   use N threads (default: every core this process may use); "
               "the output is the same for any N\n"
               "  --help        gives this help, as -h does\n"
               "  --version     print the program name and version\n");
}

[[noreturn]] void FailWrite() {
  std::fprintf(stderr, "Error: Cannot write to output file, terminating.\n");
  std::exit(1);
}

// The leading decimal digits of s; values beyond the signed 32-bit range
// clamp to its maximum rather than wrapping.
int ParseIterations(const char* s) {
  long long value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
    value = value * 10 + (*s - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

// The output name: the input name with the format's suffix. Exits with
// status -1 when there is no memory for it.
char* OutputName(const char* infilename, KolvexOutputType output_type) {
  const char* suffix;
  if (output_type == KOLVEX_FORMAT_GZIP) {
    suffix = ".gz";
  } else if (output_type == KOLVEX_FORMAT_ZLIB) {
    suffix = ".zlib";
  } else {
    KOLVEX_ASSERT(output_type == KOLVEX_FORMAT_DEFLATE);
    suffix = ".deflate";
  }
  size_t len = std::strlen(infilename);
  size_t slen = std::strlen(suffix);
  char* name = static_cast<char*>(std::malloc(len + slen + 1));
  if (!name) std::exit(-1);
  std::memcpy(name, infilename, len);
  std::memcpy(name + len, suffix, slen + 1);
  return name;
}

// Reads the whole file. Returns false for a file that cannot be opened,
// is a directory, cannot be given a buffer or reads short (the caller
// reports it as an invalid file name); a size of 2^31 bytes or more, or one
// that cannot be determined, ends the process. The size is taken as a
// 64-bit value, so 4 GiB and beyond cannot wrap into a small number.
bool LoadFile(const char* filename, unsigned char** in, size_t* insize) {
  *in = nullptr;
  *insize = 0;
  FILE* file = std::fopen(filename, "rb");
  if (!file) return false;
  struct stat st;
  if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(file);
    return false;
  }
  off_t size = -1;
  if (fseeko(file, 0, SEEK_END) == 0) size = ftello(file);
  if (size < 0 || static_cast<long long>(size) > kMaxInputSize) {
    std::fprintf(stderr, "Files larger than 2GB are not supported.\n");
    std::exit(1);
  }
  std::rewind(file);
  size_t n = static_cast<size_t>(size);
  unsigned char* buffer = nullptr;
  if (n > 0) {
    buffer = static_cast<unsigned char*>(std::malloc(n));
    if (!buffer || std::fread(buffer, 1, n, file) != n) {
      std::free(buffer);
      std::fclose(file);
      return false;
    }
  }
  std::fclose(file);
  *in = buffer;
  *insize = n;
  return true;
}

// Compresses one file. The output is only created once compression has
// finished, through a temporary file renamed into place, so a failed or
// interrupted run never leaves a truncated result. outfilename null means
// standard output, written in one call (POSIX makes no text/binary
// distinction, so no mode switch is needed). Returns whether it wrote.
bool CompressFile(const KolvexSettings* options, KolvexOutputType output_type,
                  const char* infilename, const char* outfilename) {
  unsigned char* in;
  size_t insize;
  if (!LoadFile(infilename, &in, &insize)) {
    std::fprintf(stderr, "Invalid filename: %s\n", infilename);
    return false;
  }
  unsigned char* out = nullptr;
  size_t outsize = 0;
  KolvexEncode(options, output_type, in, insize, &out, &outsize);
  std::free(in);
  bool ok = outfilename ? KolvexWriteFileSafely(outfilename, out, outsize)
                        : KolvexWriteAll(STDOUT_FILENO, out, outsize);
  std::free(out);
  if (!ok) FailWrite();
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A reader that goes away ends the process, as for other compressors,
  // even if the parent ignored SIGPIPE.
  signal(SIGPIPE, SIG_DFL);

  KolvexSettings options;
  KolvexInitSettings(&options);
  KolvexOutputType output_type = KOLVEX_FORMAT_GZIP;
  bool output_to_stdout = false;
  unsigned threads = 0;

  if (argc < 2) {
    PrintUsage(argv[0]);
    return 0;
  }

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-v") == 0) {
      options.verbose = 1;
    } else if (std::strcmp(arg, "-c") == 0) {
      output_to_stdout = true;
    } else if (std::strcmp(arg, "--deflate") == 0) {
      output_type = KOLVEX_FORMAT_DEFLATE;
    } else if (std::strcmp(arg, "--zlib") == 0) {
      output_type = KOLVEX_FORMAT_ZLIB;
    } else if (std::strcmp(arg, "--gzip") == 0) {
      output_type = KOLVEX_FORMAT_GZIP;
    } else if (std::strcmp(arg, "--splitlast") == 0) {
      // Accepted for compatibility; changes nothing.
    } else if (std::strncmp(arg, "--i", 3) == 0 &&
               std::isdigit(static_cast<unsigned char>(arg[3]))) {
      options.iterations = ParseIterations(arg + 3);
    } else if (std::strncmp(arg, "--threads=", 10) == 0) {
      if (!KolvexParseThreads(arg + 10, &threads)) {
        std::fprintf(stderr, "Error: --threads needs a number of 1 or more\n");
        return 1;
      }
    } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      PrintHelp();
      return 0;
    } else if (std::strcmp(arg, "--version") == 0) {
      std::printf("kolvex %s\n", KOLVEX_VERSION_STRING);
      return 0;
    }
  }

  if (options.iterations < 1) {
    std::fprintf(stderr, "Error: must have 1 or more iterations\n");
    return 0;
  }

  KolvexTaskPool pool(threads);
  bool filename_given = false;
  bool wrote_stdout = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    filename_given = true;
    char* outfilename = output_to_stdout ? nullptr : OutputName(argv[i], output_type);
    if (options.verbose && outfilename) std::fprintf(stderr, "Saving to: %s\n", outfilename);
    if (CompressFile(&options, output_type, argv[i], outfilename) && !outfilename) {
      wrote_stdout = true;
    }
    std::free(outfilename);
  }

  if (!filename_given) PrintUsage(argv[0]);
  // Standard output is closed here so that a late write error is still
  // reported rather than lost at exit.
  if (wrote_stdout && close(STDOUT_FILENO) != 0) FailWrite();
  return 0;
}
