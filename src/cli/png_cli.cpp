// kolvexpng's command line and file processing.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/png_cli.h"

#include "kolvex/kolvex_version.h"
#include "png/kolvexpng_lib.h"
#include "lodepng.h"
#include "cli/ordered_run.h"
#include "png/png_util.h"
#include "png/png_verify.h"
#include "sys/progress_line.h"
#include "sys/read_file.h"
#include "sys/safe_file.h"
#include "sys/task_pool.h"
#include "base/util.h"
#include "cli/program_log.h"

// Inputs must fit a signed 32-bit count, as for kolvex.
static constexpr size_t kMaxInputSize = 0x7fffffff;

static const char* const kHelp =
    "KolvexPNG, a Portable Network Graphics (PNG) image optimizer.\n"
    "\n"
    "Usage: kolvexpng [options]... infile.png outfile.png\n"
    "       kolvexpng [options]... --prefix=[fileprefix] [files.png]...\n"
    "\n"
    "If the output file exists, it is considered a result from a previous run and not "
    "overwritten if its filesize is smaller.\n"
    "\n"
    "By default the colour and orientation information of an image (gAMA, cHRM, sRGB, iCCP, "
    "sBIT, cICP, mDCV, cLLI, eXIf) is removed, so colour-managed viewers may show it "
    "differently; --keepcolor keeps it.\n"
    "\n"
    "Options:\n"
    "-m: compress more: use more iterations (depending on file size)\n"
    "--prefix=[fileprefix]: Adds a prefix to output filenames. May also contain a directory "
    "path. When using a prefix, multiple input files can be given and the output filenames "
    "are generated with the prefix\n"
    " If --prefix is specified without value, 'kolvex_' is used.\n"
    " If input file names contain the prefix, they are not processed but considered as output "
    "from previous runs. This is handy when using *.png wildcard expansion with multiple "
    "runs.\n"
    "-y: do not ask about overwriting files.\n"
    "--lossy_transparent: remove colors behind alpha channel 0. No visual difference, removes "
    "hidden information.\n"
    "--lossy_8bit: convert 16-bit per channel image to 8-bit per channel.\n"
    "-d: dry run: don't save any files, just see the console output (e.g. for benchmarking)\n"
    "--always_kolvexify: always output the image encoded by Kolvex, even if it's bigger than "
    "the original, for benchmarking the algorithm. Not good for real optimization.\n"
    "-q: use quick, but not very good, compression (e.g. for only trying the PNG filter and "
    "color types)\n"
    "--iterations=[number]: number of iterations, more iterations makes it slower but provides "
    "slightly better compression. Default: 15 for small files, 5 for large files.\n"
    "--splitting=[0-3]: ignored, left for backwards compatibility\n"
    "--filters=[types]: filter strategies to try:\n"
    " 0-4: give all scanlines PNG filter type 0-4\n"
    " m: minimum sum\n"
    " e: entropy\n"
    " p: predefined (keep from input, this likely overlaps another strategy)\n"
    " b: brute force (experimental)\n"
    " By default, if this argument is not given, one that is most likely the best for this "
    "image is chosen by trying faster compression with each type.\n"
    " If this argument is used, all given filter types are tried with slow compression and "
    "the best result retained. A good set of filters to try is --filters=0me.\n"
    "--keepchunks=nAME,nAME,...: keep metadata chunks with these names that would normally be "
    "removed, e.g. tEXt,zTXt,iTXt,gAMA, ... \n"
    " Due to adding extra data, this increases the result size. By default KolvexPNG only "
    "keeps the following chunks because they are essential: IHDR, PLTE, tRNS, IDAT and IEND.\n"
    "\n"
    "Usage examples:\n"
    "Optimize a file and overwrite if smaller: kolvexpng infile.png outfile.png\n"
    "Compress more: kolvexpng -m infile.png outfile.png\n"
    "Optimize multiple files: kolvexpng --prefix a.png b.png c.png\n"
    "Compress really good and trying all filter strategies: kolvexpng --iterations=500 "
    "--filters=01234mepb --lossy_8bit --lossy_transparent infile.png outfile.png\n";

void KolvexPNGPrintHelp() {
  std::fputs(kHelp, stdout);
  std::fputs("--threads=[number]: number of threads (default: every core this process may use); "
             "the output is the same for any number\n",
             stdout);
  std::fputs("--threads [number]: the same as --threads=[number]\n", stdout);
  std::fputs("--version: print the program name and version\n", stdout);
  std::fputs("--in-place: optimize every named file over itself; a file is replaced only by a "
             "smaller, verified result\n",
             stdout);
  std::fputs("--best: smallest result, several times slower; never larger than without it\n",
             stdout);
  std::fputs("--max_memory=[MiB]: refuse, before decoding it, an image that would need more "
             "memory than this (default: half of the physical memory; 0: no limit)\n",
             stdout);
  std::fputs("--keepcolor: keep, as they are, the chunks that change how the image is shown: "
             "gAMA, cHRM, sRGB, iCCP, sBIT, cICP, mDCV, cLLI and eXIf (orientation); without "
             "it they are removed. Combines with --keepchunks\n",
             stdout);
}

// Multiplies by 4 without passing the largest int, so that many "m" letters
// leave the count at its maximum instead of wrapping.
static int Quadruple(int n) { return n > INT_MAX / 4 ? INT_MAX : n * 4; }

// Reads a decimal the way atoi does (leading white space, a sign, digits up
// to the first other character), saturating instead of overflowing; counts
// below 1 become 1.
static int ParseIterations(const std::string& value) {
  size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  int64_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10 + (value[i] - '0');
    if (n > INT_MAX) n = INT_MAX;
  }
  if (negative || n < 1) return 1;
  return static_cast<int>(n);
}

// A whole number of MiB as bytes, saturating; 0 becomes "no limit".
static bool ParseMiB(const std::string& value, uint64_t* bytes) {
  if (value.empty()) return false;
  uint64_t mib = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    mib = mib > (UINT64_MAX >> 20) / 10 ? UINT64_MAX >> 20 : mib * 10 + static_cast<unsigned>(c - '0');
  }
  *bytes = mib == 0 ? UINT64_MAX : mib << 20;
  return true;
}

// Fills run from the arguments. Returns KOLVEX_PNG_CONTINUE, or the exit
// status when the run ends here (help, unknown option, malformed value, wrong
// number of files); the messages for those are printed here.
int KolvexPNGParseArgs(int argc, const char* const* argv, KolvexPNGRun* run) {
  KolvexPNGSettings& s = run->settings;
  if (argc <= 1) {
    KolvexPNGPrintHelp();
    return 0;
  }
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg.empty() || arg[0] != '-' || arg == "-") {
      run->files.push_back(arg);
    } else if (arg[1] != '-') {
      for (size_t k = 1; k < arg.size(); ++k) {
        switch (arg[k]) {
          case 'm':
            s.iterations_small = Quadruple(s.iterations_small);
            s.iterations_large = Quadruple(s.iterations_large);
            break;
          case 'y': run->ask_overwrite = false; break;
          case 'd': run->dry_run = true; break;
          case 'q': s.optimal_deflate = false; break;
          case 'h': KolvexPNGPrintHelp(); return 0;
          default: std::printf("Unknown flag: %c\n", arg[k]); return 1;
        }
      }
    } else {
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
      if (name == "--verbose") {
        s.verbose = true;
      } else if (name == "--lossy_transparent") {
        s.lossy_transparent = true;
      } else if (name == "--lossy_8bit") {
        s.lossy_8bit = true;
      } else if (name == "--always_kolvexify") {
        run->always_kolvexify = true;
      } else if (name == "--iterations") {
        s.iterations_small = s.iterations_large = ParseIterations(value);
      } else if (name == "--splitting") {
        // Kept so that old scripts still run.
      } else if (name == "--filters") {
        for (char c : value) {
          KolvexFilterStrategy strategy;
          if (!KolvexPNGFilterLetter(c, &strategy)) {
            std::printf("Unknown filter strategy: %c\n", c);
            return 1;
          }
          s.filters.push_back(strategy);
          s.auto_choose_filter = false;
        }
      } else if (name == "--keepchunks") {
        if (!KolvexPNGParseKeepchunks(value, &s.keepchunks)) {
          std::printf(
              "Error: keepchunks format must be like for example:\n"
              " --keepchunks=gAMA,cHRM,sRGB,iCCP\n");
          return 1;
        }
      } else if (name == "--keepcolor") {
        s.keepcolor = true;
      } else if (name == "--in-place") {
        run->in_place = true;
      } else if (name == "--prefix") {
        run->prefix_mode = true;
        if (!value.empty()) run->prefix = value;
      } else if (name == "--threads") {
        // The number follows "=" or comes as the next argument.
        const char* number = eq != std::string::npos ? value.c_str()
                             : a + 1 < argc          ? argv[++a]
                                                     : "";
        if (!KolvexParseThreads(number, &run->threads)) {
          std::printf("Error: --threads needs a number of 1 or more\n");
          return 1;
        }
      } else if (name == "--best") {
        s.best = true;
      } else if (name == "--max_memory") {
        if (!ParseMiB(value, &run->max_memory)) {
          std::printf("Error: --max_memory needs a number of MiB (0 for no limit)\n");
          return 1;
        }
      } else if (name == "--help") {
        KolvexPNGPrintHelp();
        return 0;
      } else if (name == "--version") {
        std::printf("kolvexpng %s\n", KOLVEX_VERSION_STRING);
        return 0;
      } else {
        std::printf("Unknown flag: %s\n", name.c_str());
        return 1;
      }
    }
  }
  if (run->in_place && run->prefix_mode) {
    std::printf("Error: --in-place and --prefix cannot be combined\n");
    return 1;
  }
  if (!run->prefix_mode && !run->in_place) {
    if (run->files.size() != 2) {
      std::printf("Please provide one input and output filename\n\n");
      KolvexPNGPrintHelp();
      return 1;
    }
    run->outfile = run->files[1];
    run->files.pop_back();
  }
  return KOLVEX_PNG_CONTINUE;
}

// Size of a file in bytes; 0 when it cannot be opened, so a missing file and
// an empty one look alike.
uint64_t KolvexPNGFileSize(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return 0;
  long size = 0;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  std::fclose(file);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// Splits a path into its directory (up to and including the last slash or
// backslash), the base name and the extension (from the last dot on).
void KolvexPNGSplitPath(const std::string& path, std::string* dir, std::string* base,
                        std::string* ext) {
  const size_t slash = path.find_last_of("/\\");
  const size_t name_begin = slash == std::string::npos ? 0 : slash + 1;
  *dir = path.substr(0, name_begin);
  const std::string name = path.substr(name_begin);
  const size_t dot = name.rfind('.');
  *base = name.substr(0, dot);
  *ext = dot == std::string::npos ? "" : name.substr(dot);
}

// Counts and sizes are reported as 32-bit signed values, as they always were.
static int AsInt(uint64_t n) { return static_cast<int>(static_cast<uint32_t>(n)); }

// Ratio in percent; 0 when there is nothing to compare with, which happens in
// the summary when every tried file failed.
static double Percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// Appends printf-style text.
static void Say(std::string* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void Say(std::string* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[256];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof(small), format, args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof(small)) {
    text->append(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, again);
    text->append(big.data(), static_cast<size_t>(n));
  }
  va_end(again);
  va_end(args);
}

static void PrintSize(std::string* text, const char* label, uint64_t size) {
  Say(text, "%s: %d (%dK)\n", label, AsInt(size), AsInt(size) / 1024);
}

static void PrintSizeOf(std::string* text, const char* label, uint64_t size, uint64_t original) {
  Say(text, "%s: %d (%dK). Percentage of original: %.3f%%\n", label, AsInt(size),
      AsInt(size) / 1024, Percent(size, original));
}

// Asks on standard output and reads one answer line from standard input. Only
// an answer line starting with y or Y means yes; an empty line or the end of
// input means no.
static bool AskOverwrite(const std::string& outfile) {
  std::printf("File %s exists, overwrite? (y/N) ", outfile.c_str());
  std::fflush(stdout);
  int answer = 0;
  for (;;) {
    int c = std::getchar();
    if (c == EOF || c == '\n' || c == 0) break;
    if (answer == 0) answer = c;
  }
  return answer == 'y' || answer == 'Y';
}

// Whether path, of the given size, already holds exactly data.
static bool FileHolds(const std::string& path, uint64_t size,
                      const std::vector<unsigned char>& data) {
  if (size != data.size() || size == 0) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::vector<unsigned char> existing;
  return KolvexReadWholeFile(path.c_str(), data.size(), &existing).ok() &&
         existing == data;
}

struct KolvexPNGCounters {
  uint64_t tried = 0;
  uint64_t smaller = 0;
  uint64_t equal = 0;
  uint64_t saved = 0;
  uint64_t errors = 0;
  uint64_t total_in = 0;
  uint64_t total_out = 0;
  uint64_t benchmark = 0;
};

// One file's optimization, before anything is written: the report lines up
// to the sizes, and what the writing step needs.
struct KolvexPNGFileWork {
  std::string text;
  bool failed = false;
  std::vector<unsigned char> image;
  std::vector<unsigned char> result;
  struct stat instat {};
  uint64_t origsize = 0;
};

// Loads, optimizes and verifies one file. direct prints the report as it
// goes (needed when the optimizer prints lines of its own); otherwise it is
// kept in work->text for the writing step.
static void OptimizeFile(const KolvexPNGRun& run, const std::string& infile, bool direct,
                         KolvexPNGFileWork* work) {
  const KolvexPNGSettings& s = run.settings;
  std::string* text = &work->text;
  auto fail = [&](const char* message) {
    text->append(message);
    work->failed = true;
  };
  Say(text, "Optimizing %s\n", infile.c_str());
  if (direct) {
    std::fputs(text->c_str(), stdout);
    text->clear();
  }

  // Read to the end whatever the input is; a file that cannot be read leaves
  // no bytes, which the decoder then reports.
  std::vector<unsigned char>& image = work->image;
  const KolvexStatus read =
      KolvexReadWholeFile(infile.c_str(), kMaxInputSize, &image, &work->instat);
  if (read.code() == KolvexStatus::Code::kTooLarge) {
    return fail("Files larger than 2GB are not supported.\n\n");
  }
  if (read.out_of_memory()) return fail("Error: out of memory\n\n");
  if (!read.ok()) image.clear();

  // A small file may declare an image of gigabytes; it is refused from its
  // header alone rather than attempted.
  const uint64_t limit = run.max_memory ? run.max_memory : KolvexPNGDefaultMemoryLimit();
  const uint64_t needed = KolvexPNGMemoryEstimate(image, s.lossy_8bit);
  if (needed > limit) {
    Say(text,
        "Error: the image needs about %llu MiB, more than the memory limit of %llu "
        "MiB (--max_memory), file left unchanged.\n\n",
        static_cast<unsigned long long>((needed + (1 << 20) - 1) >> 20),
        static_cast<unsigned long long>(limit >> 20));
    work->failed = true;
    return;
  }

  // Running out of memory ends this file only: what it holds is released
  // and the run goes on with the next one.
  std::vector<unsigned char>& result = work->result;
  bool same_image = false;
  const KolvexStatus status = KolvexStatusOfRun([&] {
    const KolvexStatus optimized = KolvexPNGRecompress(image, s, &result);
    // A result that decodes but shows another image must never replace the
    // user's file.
    if (optimized.ok()) {
      same_image = KolvexPNGSameImage(image, result, s.lossy_transparent, s.lossy_8bit, s.pool);
    }
    return optimized;
  });
  if (status.out_of_memory()) {
    KolvexReleaseVector(&result);
    KolvexReleaseVector(&image);
    return fail("Error: out of memory\n\n");
  }
  if (!status.ok()) {
    text->append(KolvexPNGDecodeErrorText(static_cast<unsigned>(status.detail())));
    return fail("\n");
  }
  if (!same_image) return fail("Error: verification of result failed.\n\n");

  // The size is what was read: a pipe or a pseudo-file has none on disk, and
  // a file removed meanwhile has none left.
  const uint64_t origsize = image.size();
  const uint64_t resultsize = result.size();
  work->origsize = origsize;
  if (origsize > resultsize) {
    text->append("Result is smaller\n");
  } else if (origsize == resultsize) {
    text->append("Result has exact same size\n");
  } else {
    text->append(run.always_kolvexify ? "Original was smaller\n"
                                      : "Preserving original PNG since it was smaller\n");
  }
  PrintSize(text, "Input size", origsize);
  PrintSizeOf(text, "Result size", resultsize, origsize);
}

// Prints the file's report and writes what the overwrite rules allow, in
// argument order. Sizes go into the totals only once the file has
// succeeded, so that a failed write leaves no trace in them; the smaller and
// equal counts describe the optimizer's result and keep it.
static void FinishFile(const KolvexPNGRun& run, const std::string& outfile, KolvexPNGFileWork* work,
                       KolvexPNGCounters* counters) {
  ++counters->tried;
  std::fputs(work->text.c_str(), stdout);
  if (work->failed) {
    ++counters->errors;
    return;
  }
  // In place, the file read must still be the one at its name, unchanged
  // (its inode change time covers the contents and a reused inode number):
  // writing would bring back a removed file or discard a change.
  struct stat now;
  if (run.in_place &&
      (stat(outfile.c_str(), &now) != 0 || now.st_dev != work->instat.st_dev ||
       now.st_ino != work->instat.st_ino || now.st_ctim.tv_sec != work->instat.st_ctim.tv_sec ||
       now.st_ctim.tv_nsec != work->instat.st_ctim.tv_nsec)) {
    std::printf("Error: the file was removed or changed while it was optimized, nothing "
                "written.\n\n");
    ++counters->errors;
    return;
  }
  std::vector<unsigned char>& result = work->result;
  const uint64_t origsize = work->origsize;
  const uint64_t resultsize = result.size();

  if (origsize > resultsize) {
    ++counters->smaller;
  } else if (origsize == resultsize) {
    ++counters->equal;
  }

  auto refuse_write = [&] {
    std::printf("Error: could not write output file %s\n\n", outfile.c_str());
    ++counters->errors;
  };
  uint64_t outsize;
  bool write;
  uint64_t existing = 0;
  if (run.in_place) {
    // Only a smaller, verified result replaces the file; otherwise it is
    // never touched.
    write = resultsize < origsize;
    outsize = write ? resultsize : origsize;
    // Only a regular file is written over: a name such as /dev/stdin is a
    // symbolic link, which the write would replace.
    if (write && !S_ISREG(work->instat.st_mode)) {
      refuse_write();
      return;
    }
  } else {
    if (!run.always_kolvexify && resultsize > origsize) result = work->image;
    outsize = result.size();
    write = true;
    // The size of an existing target comes from its directory entry: opening
    // a FIFO to measure it would block. What is not a regular file is refused
    // as the write would refuse it; a symbolic link is replaced, never
    // measured through.
    const KolvexTarget target = KolvexExamineTarget(outfile, &existing);
    if (target == KolvexTarget::kNotRegular && !run.dry_run) {
      refuse_write();
      return;
    }
    if (existing != 0 || target == KolvexTarget::kLink) {
      if (run.prefix_mode && !run.always_kolvexify && target == KolvexTarget::kRegular &&
          existing <= result.size()) {
        std::printf(existing == result.size()
                        ? "File not written because a previous run was as good.\n"
                        : "File not written because a previous run was better.\n");
        write = false;
      } else if (run.ask_overwrite && !run.dry_run) {
        write = AskOverwrite(outfile);
        // Without a terminal no one could answer: a script must not take the
        // file as written.
        if (!write && !isatty(STDIN_FILENO)) {
          std::printf("\nError: %s not overwritten: no terminal to confirm it (-y overwrites)\n\n",
                      outfile.c_str());
          ++counters->errors;
          return;
        }
      }
      if (!write) outsize = existing;
    }
  }

  // A file that already holds exactly these bytes is left untouched.
  if (write && !run.dry_run && !FileHolds(outfile, existing, result)) {
    KolvexOutputAttributes attributes;
    if (S_ISREG(work->instat.st_mode)) {
      attributes.set_mode = true;
      attributes.mode = work->instat.st_mode & 0777;
    }
    if (!KolvexWriteFileSafely(outfile, result.data(), result.size(), &attributes)) {
      refuse_write();
      return;
    }
  }
  if (write && !run.dry_run) ++counters->saved;
  counters->total_in += origsize;
  counters->benchmark += resultsize;
  counters->total_out += outsize;
  std::printf("\n");
}

// Processes every input file in turn and prints the summary. Returns the
// number of files that failed.
uint64_t KolvexPNGProcessFiles(const KolvexPNGRun& options) {
  const unsigned threads = KolvexThreadsToRun(options.threads);
  KolvexGrowHeapsForThreads(threads);
  KolvexTaskPool pool(threads);
  KolvexPNGRun run = options;
  run.settings.pool = &pool;
  KolvexProgramLog log;
  run.settings.log = &log;
  // Outputs of an earlier run sit among the inputs when a wildcard is used.
  std::vector<std::string> inputs, outputs;
  for (const std::string& infile : run.files) {
    std::string dir, base, ext;
    KolvexPNGSplitPath(infile, &dir, &base, &ext);
    if (run.prefix_mode && run.files.size() >= 2 &&
        base.compare(0, run.prefix.size(), run.prefix) == 0) {
      continue;
    }
    inputs.push_back(infile);
    outputs.push_back(run.prefix_mode ? dir + run.prefix + base + ext
                      : run.in_place  ? infile
                                      : run.outfile);
  }

  // Files are optimized side by side, at most one per thread ahead of the
  // one being written, and reported and written in argument order. The
  // verbose report is printed as it is made, so with it one file is
  // optimized at a time.
  const std::vector<bool> independent = KolvexIndependentJobs(inputs, outputs);
  std::vector<KolvexPNGFileWork> work(inputs.size());
  KolvexPNGCounters counters;
  // On a terminal, and without --verbose, a progress line shows the file
  // waited for; it is erased while anything else is printed.
  std::vector<KolvexFileProgress> started(inputs.size());
  KolvexProgressLine progress(isatty(STDOUT_FILENO) && !run.settings.verbose, stdout,
                              KolvexProgressKind::kBatch);
  auto watch = [&](size_t i) {
    if (i < inputs.size()) {
      progress.Watch(&inputs[i], &started[i], i + 1, inputs.size());
    } else {
      progress.Watch(nullptr, nullptr);
    }
  };
  watch(0);
  KolvexRunInOrderWithin(
      pool.size() > 1 ? &pool : nullptr, inputs.size(),
      KolvexFilesAhead(pool.size(), inputs, independent),
      [&](size_t i) { return independent[i] && !run.settings.verbose; },
      [&](size_t i) {
        started[i].Start();
        OptimizeFile(run, inputs[i], run.settings.verbose, &work[i]);
      },
      [&](size_t i) {
        {
          std::unique_lock<std::mutex> paused = progress.Pause();
          FinishFile(run, outputs[i], &work[i], &counters);
        }
        work[i] = KolvexPNGFileWork();
        watch(i + 1);
        return true;
      });
  progress.Watch(nullptr, nullptr);
  std::unique_lock<std::mutex> paused = progress.Pause();

  if (counters.tried > 1) {
    std::printf("Summary for all files:\n");
    std::printf("Files tried: %d\n", AsInt(counters.tried));
    std::printf("Files smaller: %d\n", AsInt(counters.smaller));
    if (counters.equal != 0) std::printf("Files equal: %d\n", AsInt(counters.equal));
    std::printf("Files saved: %d\n", AsInt(counters.saved));
    if (counters.errors != 0) std::printf("Errors: %d\n", AsInt(counters.errors));
    std::string totals;
    PrintSize(&totals, "Total input size", counters.total_in);
    PrintSizeOf(&totals, "Total output size", counters.total_out, counters.total_in);
    PrintSizeOf(&totals, "Benchmark result size", counters.benchmark, counters.total_in);
    std::fputs(totals.c_str(), stdout);
  }
  if (run.dry_run) std::printf("No files were written because dry run was specified\n");
  return counters.errors;
}
