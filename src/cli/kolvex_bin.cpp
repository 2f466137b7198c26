// The kolvex command line: compresses each named file whole into gzip
// (default), zlib or raw DEFLATE, next to the input or onto standard output.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/kolvex_lib.h"
#include "cli/ordered_run.h"
#include "sys/progress_line.h"
#include "kolvex/kolvex_version.h"
#include "sys/read_file.h"
#include "sys/safe_file.h"
#include "api/stream_encoder.h"
#include "sys/task_pool.h"
#include "base/util.h"

namespace {

// Inputs must fit a signed 32-bit count.
constexpr size_t kMaxInputSize = 0x7fffffff;

// Beyond one file per thread, up to this many per thread may start ahead of
// the one being written while the inputs from that one on sum to at most
// kSmallFilesBytes: a long file then does not keep the threads idle behind
// it, and the inputs and outputs held stay small.
constexpr size_t kSmallFilesAhead = 4;
constexpr uint64_t kSmallFilesBytes = uint64_t{64} << 20;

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
  std::fprintf(stderr,
               "  -r            compress every regular file below each named directory\n"
               "  -             as a FILE: compress standard input onto standard output\n"
               "  --            end of options: every later argument is a FILE\n");
  std::fprintf(stderr,
               "  --best        smallest output, several times slower; never larger than "
               "without it\n");
}

// Ends the run at once, also while other threads still compress files whose
// turn will not come; standard output carries only what was written to it.
[[noreturn]] void KolvexExitNow(int status) {
  std::fflush(nullptr);
  _exit(status);
}

[[noreturn]] void FailWrite() {
  std::fprintf(stderr, "Error: Cannot write to output file, terminating.\n");
  KolvexExitNow(1);
}

// "--i" followed by a decimal digit.
bool IsIterationOption(const char* arg) {
  return std::strncmp(arg, "--i", 3) == 0 && std::isdigit(static_cast<unsigned char>(arg[3]));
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

// The suffix of output names.
const char* Suffix(KolvexOutputType output_type) {
  if (output_type == KOLVEX_FORMAT_GZIP) return ".gz";
  if (output_type == KOLVEX_FORMAT_ZLIB) return ".zlib";
  KOLVEX_ASSERT(output_type == KOLVEX_FORMAT_DEFLATE);
  return ".deflate";
}

// The output name: the input name with the format's suffix. Exits with
// status -1 when there is no memory for it.
char* OutputName(const char* infilename, KolvexOutputType output_type) {
  const char* suffix = Suffix(output_type);
  size_t len = std::strlen(infilename);
  size_t slen = std::strlen(suffix);
  char* name = static_cast<char*>(std::malloc(len + slen + 1));
  if (!name) KolvexExitSilently();
  std::memcpy(name, infilename, len);
  std::memcpy(name + len, suffix, slen + 1);
  return name;
}

// The input's own bits and time for its output, as gzip gives them; only a
// regular file has any worth passing on.
KolvexOutputAttributes AttributesOf(const struct stat& st) {
  KolvexOutputAttributes attributes;
  if (S_ISREG(st.st_mode)) {
    attributes.set_mode = true;
    attributes.mode = st.st_mode & 0777;
    attributes.set_mtime = true;
    attributes.mtime = st.st_mtim;
  }
  return attributes;
}

// One file's compression, done before its turn to be written.
struct FileWork {
  FileWork() = default;
  FileWork(const FileWork&) = delete;
  FileWork& operator=(const FileWork&) = delete;
  ~FileWork() { std::free(out); }  // also when running out of memory ends the run
  KolvexReadStatus status = KolvexReadStatus::kCannotOpen;
  struct stat st {};
  unsigned char* out = nullptr;
  size_t outsize = 0;
  std::string report;  // the verbose lines, printed in the file's turn
  KolvexFileProgress progress;
};

// Reads one file to its end whatever it is (a pipe or a pseudo-file reports
// no useful size) and compresses it, keeping the verbose lines in *report.
void CompressFile(const KolvexSettings* options, KolvexOutputType output_type,
                  const char* infilename, FileWork* work, KolvexTaskPool* pool,
                  std::string* report) {
  work->progress.Start();
  std::vector<unsigned char> in;
  work->status = KolvexReadWholeFile(infilename, kMaxInputSize, &in, &work->st);
  if (work->status != KolvexReadStatus::kOk) return;
  work->progress.total = in.size();
  KolvexSettings counted = *options;
  counted.progress = &work->progress.done;
  KolvexEncode(&counted, output_type, in.data(), in.size(), &work->out, &work->outsize, pool,
               report);
}

// Reports and writes one compressed file, in its turn: 2^31 bytes or more
// end the run. The output is written through a temporary file renamed into
// place, so a failed or interrupted run never leaves a truncated result.
// outfilename null means standard output, written in one call (POSIX makes
// no text/binary distinction, so no mode switch is needed). Returns false
// for an input that could not be read.
bool FinishFile(const char* infilename, const char* outfilename, FileWork* work) {
  std::fputs(work->report.c_str(), stderr);
  if (work->status == KolvexReadStatus::kTooLarge) {
    std::fprintf(stderr, "Files larger than 2GB are not supported.\n");
    KolvexExitNow(1);
  }
  if (work->status != KolvexReadStatus::kOk) {
    std::fprintf(stderr, "Invalid filename: %s\n", infilename);
    return false;
  }
  const KolvexOutputAttributes attributes = AttributesOf(work->st);
  bool ok = outfilename ? KolvexWriteFileSafely(outfilename, work->out, work->outsize, &attributes)
                        : KolvexWriteAll(STDOUT_FILENO, work->out, work->outsize);
  std::free(work->out);
  work->out = nullptr;
  if (!ok) FailWrite();
  return true;
}

// Compresses standard input onto standard output part by part, so that an
// input of any length fits in memory; there is no size limit.
bool CompressStdin(const KolvexSettings* options, KolvexOutputType output_type,
                   KolvexTaskPool* pool, KolvexFileProgress* progress) {
  progress->Start();
  KolvexSettings counted = *options;
  counted.progress = &progress->done;
  KolvexStreamStatus status = KolvexEncodeStream(
      &counted, output_type,
      [](unsigned char* buffer, size_t size) { return KolvexReadFull(STDIN_FILENO, buffer, size); },
      [](const unsigned char* data, size_t size) {
        return KolvexWriteAll(STDOUT_FILENO, data, size);
      },
      pool);
  if (status == KolvexStreamStatus::kWriteError) FailWrite();
  if (status == KolvexStreamStatus::kReadError) {
    std::fprintf(stderr, "Invalid filename: -\n");
    return false;
  }
  return true;
}

// Every regular file below dir, depth first with each directory's entries in
// byte order of their names, leaving out symbolic links and names that
// already end in suffix. Returns false when dir or one of its folders cannot
// be listed (the rest is still collected).
bool CollectTree(const std::string& dir, const std::string& suffix,
                 std::vector<std::string>* files) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  bool ok = true;
  for (const std::string& name : names) {
    std::string path = dir.ends_with('/') ? dir + name : dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!CollectTree(path, suffix, files)) ok = false;
    } else if (S_ISREG(st.st_mode) && !name.ends_with(suffix)) {
      files->push_back(path);
    }
  }
  return ok;
}

// One thing the file pass does, in argument order.
struct Job {
  enum Kind { kWarning, kFile, kStdin, kUnlistable } kind;
  std::string name;
};

int Run(int argc, char* argv[]) {
  // A reader that goes away ends the process, as for other compressors,
  // even if the parent ignored SIGPIPE.
  signal(SIGPIPE, SIG_DFL);

  KolvexSettings options;
  KolvexInitSettings(&options);
  KolvexOutputType output_type = KOLVEX_FORMAT_GZIP;
  bool output_to_stdout = false;
  bool recursive = false;
  unsigned threads = 0;

  if (argc < 2) {
    PrintUsage(argv[0]);
    return 0;
  }

  // Which arguments the scan acted on; any other beginning with "-" draws a
  // warning in the file pass.
  std::vector<bool> known(static_cast<size_t>(argc), true);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) break;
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
    } else if (std::strcmp(arg, "--best") == 0) {
      options.best = 1;
    } else if (std::strcmp(arg, "--splitlast") == 0) {
      // Accepted for compatibility; changes nothing.
    } else if (IsIterationOption(arg)) {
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
    } else if (std::strcmp(arg, "-r") == 0) {
      recursive = true;
    } else {
      known[static_cast<size_t>(i)] = false;
    }
  }

  if (options.iterations < 1) {
    std::fprintf(stderr, "Error: must have 1 or more iterations\n");
    return 1;
  }

  KolvexGrowHeapsForThreads(threads);
  KolvexTaskPool pool(threads);
  // The file pass, in argument order: after "--" every argument is a name.
  std::vector<Job> jobs;
  bool filename_given = false;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-") {
      filename_given = true;
      jobs.push_back({Job::kStdin, arg});
      continue;
    }
    if (!options_ended && arg[0] == '-') {
      if (!known[static_cast<size_t>(i)]) jobs.push_back({Job::kWarning, arg});
      continue;
    }
    filename_given = true;
    struct stat st;
    if (recursive && stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::vector<std::string> files;
      bool listed = CollectTree(arg, Suffix(output_type), &files);
      for (std::string& f : files) jobs.push_back({Job::kFile, std::move(f)});
      if (!listed) jobs.push_back({Job::kUnlistable, arg});
    } else {
      jobs.push_back({Job::kFile, arg});
    }
  }

  // Files are compressed side by side, at most one per thread ahead of the
  // one being written, or more while they are small (see kSmallFilesAhead);
  // each keeps its verbose report, and all are reported and written in
  // argument order.
  std::vector<std::string> inputs(jobs.size()), outputs(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].kind != Job::kFile) continue;
    inputs[i] = jobs[i].name;
    if (!output_to_stdout) {
      char* name = OutputName(jobs[i].name.c_str(), output_type);
      outputs[i] = name;
      std::free(name);
    }
  }
  const std::vector<bool> independent = KolvexIndependentJobs(inputs, outputs);
  // Input bytes of jobs [0, i), counting a job that is not a regular file as
  // the whole budget of small files.
  std::vector<uint64_t> bytes_before(jobs.size() + 1, 0);
  for (size_t i = 0; i < jobs.size(); ++i) {
    struct stat st;
    uint64_t size = kSmallFilesBytes;
    if (independent[i] && stat(inputs[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      size = static_cast<uint64_t>(st.st_size);
    }
    bytes_before[i + 1] = bytes_before[i] + size;
  }
  const size_t per_thread = pool.size();
  auto room = [&](size_t oldest, size_t next) {
    if (next < oldest + per_thread) return true;
    return next < oldest + kSmallFilesAhead * per_thread &&
           bytes_before[next + 1] - bytes_before[oldest] <= kSmallFilesBytes;
  };
  std::vector<FileWork> work(jobs.size());
  bool any_invalid = false;
  bool wrote_stdout = false;
  // On a terminal, and without -v, a progress line shows the file waited for.
  KolvexProgressLine progress(isatty(STDERR_FILENO) && !options.verbose, stderr);
  auto watch = [&](size_t i) {
    if (i < jobs.size()) progress.Watch(&jobs[i].name, &work[i].progress);
  };
  watch(0);
  KolvexRunInOrderWithin(
      &pool, jobs.size(), room,
      [&](size_t i) { return independent[i]; },
      [&](size_t i) {
        if (jobs[i].kind != Job::kFile) return;
        if (options.verbose && !outputs[i].empty()) {
          work[i].report = "Saving to: " + outputs[i] + "\n";
        }
        CompressFile(&options, output_type, jobs[i].name.c_str(), &work[i], &pool,
                     &work[i].report);
      },
      [&](size_t i) {
        std::unique_lock<std::mutex> paused = progress.Pause();
        const Job& job = jobs[i];
        if (job.kind == Job::kWarning) {
          std::fprintf(stderr, "Warning: ignoring unknown option %s\n", job.name.c_str());
        } else if (job.kind == Job::kUnlistable) {
          std::fprintf(stderr, "Invalid filename: %s\n", job.name.c_str());
          any_invalid = true;
        } else if (job.kind == Job::kStdin) {
          // Read in its turn; the line shows how far it has come meanwhile.
          paused.unlock();
          if (!CompressStdin(&options, output_type, &pool, &work[i].progress)) any_invalid = true;
          wrote_stdout = true;
          paused = progress.Pause();
        } else {
          const char* outfilename = outputs[i].empty() ? nullptr : outputs[i].c_str();
          if (!FinishFile(job.name.c_str(), outfilename, &work[i])) {
            any_invalid = true;
          } else if (!outfilename) {
            wrote_stdout = true;
          }
        }
        paused.unlock();
        watch(i + 1);
        return true;
      });
  progress.Watch(nullptr, nullptr);

  if (!filename_given) PrintUsage(argv[0]);
  // Standard output is closed here so that a late write error is still
  // reported rather than lost at exit.
  if (wrote_stdout && close(STDOUT_FILENO) != 0) FailWrite();
  return any_invalid ? 1 : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  try {
    return Run(argc, argv);
  } catch (const KolvexOutOfMemoryError& error) {
    KolvexExitOutOfMemory(error);
  }
}
