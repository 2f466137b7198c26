// The kolvex command line: compresses each named file whole into gzip
// (default), zlib or raw DEFLATE, next to the input or onto standard output.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/kolvex_lib.h"
#include "cli/ordered_run.h"
#include "sys/progress_line.h"
#include "cli/program_log.h"
#include "driver/part_driver.h"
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
// kSmallFilesBytes (see KolvexFilesAhead).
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
  std::fprintf(stderr,
               "  --stdout      the same as -c\n"
               "  --to-stdout   the same as -c\n"
               "  --threads N   the same as --threads=N\n"
               "  -k, --keep    accepted; the inputs are always kept\n"
               "  -n, --no-name accepted; the header never holds a name or time\n"
               "  -d, -t, -l    refused (also --decompress, --uncompress, --test, --list): kolvex "
               "only compresses\n"
               "Single letters may be grouped: -cv is -c -v.\n"
               "With no FILE and standard input not a terminal, standard input is compressed as "
               "for -.\n");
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

// The single letters kolvex acts on, alone or grouped ("-cv"); "d", "t" and
// "l" are gzip's other modes, refused.
constexpr std::string_view kOwnLetters = "cvhrkndtl";
// gzip's letters that change nothing here; each draws the unknown-option
// warning, also within a group.
constexpr std::string_view kGzipLetters = "123456789fqN";

// "-" and one or more letters, all of kolvex's or gzip's; anything else
// beginning with "-" is one unknown option as a whole.
bool IsLetterGroup(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  for (char c : arg.substr(1)) {
    if (kOwnLetters.find(c) == std::string_view::npos &&
        kGzipLetters.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// kolvex writes gzip but never reads it: a flag of gzip's other modes ends
// the run before anything is read or written, naming the command that does
// that job. Returns the exit status.
int RefuseOtherMode(char mode) {
  const char* job = mode == 'd' ? "decompress" : mode == 't' ? "test" : "list";
  std::fprintf(stderr, "Error: kolvex only compresses; to %s, use gzip -%c\n", job, mode);
  return 1;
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

// The line every unusable input gets, then the reason, as gzip words it.
void ReportInvalid(const char* name, int error) {
  std::fprintf(stderr, "Invalid filename: %s\n", name);
  if (error != 0) std::fprintf(stderr, "kolvex: %s: %s\n", name, std::strerror(error));
}

// One file's compression, done before its turn to be written.
struct FileWork {
  FileWork() = default;
  FileWork(const FileWork&) = delete;
  FileWork& operator=(const FileWork&) = delete;
  ~FileWork() {  // also when running out of memory ends the run
    std::free(out);
    if (dir >= 0) close(dir);
  }
  KolvexStatus status = KolvexStatus::Code::kCannotOpen;
  int dir = -1;  // a walked file's folder, read from and written into
  int error = 0;  // errno of a failed read
  struct stat st {};
  unsigned char* out = nullptr;
  size_t outsize = 0;
  KolvexReportLines report;  // the verbose lines, printed in the file's turn
  KolvexFileProgress progress;
};

// Where -r found a file: the named folder's descriptor, the folder below it
// and the file's name there.
struct WalkedPlace {
  int root = -1;  // -1: a file named as an argument, opened by its name
  std::string folder;
  std::string leaf;
};

// Reads one file to its end whatever it is (a pipe or a pseudo-file reports
// no useful size) and compresses it, keeping the verbose lines in *report.
// A file found by -r is read only if it still is a regular file, reached
// through folders that still are folders below the one named.
void CompressFile(const KolvexSettings* options, KolvexOutputType output_type,
                  const char* infilename, const WalkedPlace& place, FileWork* work,
                  KolvexTaskPool* pool, KolvexReportLines* report) {
  work->progress.Start();
  std::vector<unsigned char> in;
  if (place.root < 0) {
    work->status = KolvexReadWholeFile(infilename, kMaxInputSize, &in, &work->st);
  } else if ((work->dir = KolvexOpenFolderBelow(place.root, place.folder)) < 0) {
    work->status = KolvexStatus::Code::kCannotOpen;
  } else {
    work->status =
        KolvexReadWalkedFileAt(work->dir, place.leaf.c_str(), kMaxInputSize, &in, &work->st);
  }
  if (!work->status.ok()) {
    work->error = errno;
    return;
  }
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
// for an input that could not be read. A walked file's output, outleaf, goes
// into the folder it was read from.
bool FinishFile(const char* infilename, const char* outfilename, const std::string& outleaf,
                FileWork* work) {
  std::fputs(work->report.text().c_str(), stderr);

  if (work->status.code() == KolvexStatus::Code::kTooLarge) {
    std::fprintf(stderr, "Files larger than 2GB are not supported.\n");
    KolvexExitNow(1);
  }
  if (!work->status.ok()) {
    ReportInvalid(infilename, work->error);
    return false;
  }
  const KolvexOutputAttributes attributes = AttributesOf(work->st);
  bool ok = !outfilename ? KolvexWriteAll(STDOUT_FILENO, work->out, work->outsize)
            : work->dir >= 0
                ? KolvexWriteFileSafelyAt(work->dir, outleaf, work->out, work->outsize, &attributes)
                : KolvexWriteFileSafely(outfilename, work->out, work->outsize, &attributes);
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
  int error = 0;
  KolvexProgramLog log;
  KolvexReportLines report(&log);
  const KolvexStatus status = KolvexEncodeStream(
      &counted, output_type,
      [&error](unsigned char* buffer, size_t size) {
        long long n = KolvexReadFull(STDIN_FILENO, buffer, size);
        if (n < 0) error = errno;
        return n;
      },
      [](const unsigned char* data, size_t size) {
        return KolvexWriteAll(STDOUT_FILENO, data, size);
      },
      pool, &report);
  if (status.code() == KolvexStatus::Code::kWriteError) FailWrite();
  if (status.code() == KolvexStatus::Code::kReadError) {
    ReportInvalid("-", error);
    return false;
  }
  return true;
}

// A file found by -r: its name as reported, and where it is.
struct WalkedFile {
  std::string path;
  WalkedPlace place;
};

// Every regular file below dir (the path of folder below the open folder
// root), depth first with each directory's entries in byte order of their
// names, leaving out symbolic links and names that already end in suffix.
// Folders are reached from root one name at a time, never through a link.
// Returns false, with the first failure's errno in *error, when dir or one
// of its folders cannot be listed (the rest is still collected).
bool CollectTree(int root, const std::string& dir, const std::string& folder,
                 const std::string& suffix, std::vector<WalkedFile>* files, int* error) {
  const int fd = KolvexOpenFolderBelow(root, folder);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) {
    if (*error == 0) *error = errno;
    if (fd >= 0) close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  std::sort(names.begin(), names.end());
  // Entries are examined first, folders entered after, so that one folder
  // is open at a time however deep the tree.
  std::vector<bool> is_dir(names.size(), false);
  for (size_t i = 0; i < names.size(); ++i) {
    struct stat st;
    if (fstatat(dirfd(d), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      names[i].clear();
    } else if (S_ISDIR(st.st_mode)) {
      is_dir[i] = true;
    } else if (!S_ISREG(st.st_mode) || names[i].ends_with(suffix)) {
      names[i].clear();
    }
  }
  closedir(d);
  bool ok = true;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.empty()) continue;
    std::string path = dir.ends_with('/') ? dir + name : dir + "/" + name;
    if (is_dir[i]) {
      if (!CollectTree(root, path, folder.empty() ? name : folder + "/" + name, suffix, files,
                       error)) {
        ok = false;
      }
    } else {
      files->push_back({std::move(path), {root, folder, name}});
    }
  }
  return ok;
}

// One thing the file pass does, in argument order.
struct Job {
  enum Kind { kWarning, kFile, kStdin, kUnlistable } kind;
  std::string name;
  int error = 0;  // why an unlistable folder could not be listed
  WalkedPlace place = {};  // where -r found it
};

int Run(int argc, char* argv[]) {
  KolvexSettings options;
  KolvexInitSettings(&options);
  KolvexOutputType output_type = KOLVEX_FORMAT_GZIP;
  bool output_to_stdout = false;
  bool recursive = false;
  unsigned threads = 0;

  // With nothing named, a pipe or file on standard input is compressed as
  // "-" would be; a terminal gets the usage text.
  const bool stdin_is_terminal = isatty(STDIN_FILENO);
  if (argc < 2 && stdin_is_terminal) {
    PrintUsage(argv[0]);
    return 0;
  }

  // What the scan found in each argument: the warnings it draws in the file
  // pass (an unknown option, or gzip letters in a group), and whether it is
  // the value of the option before it.
  std::vector<std::vector<std::string>> warnings(static_cast<size_t>(argc));
  std::vector<bool> is_value(static_cast<size_t>(argc), false);
  // A letter alone ("-c") or grouped ("-cv"); returns the exit status when it
  // ends the run.
  auto letter = [&](char c) -> std::optional<int> {
    switch (c) {
      case 'v': options.verbose = 1; break;
      case 'c': output_to_stdout = true; break;
      case 'r': recursive = true; break;
      case 'k': case 'n': break;  // what kolvex always does: inputs stay, no name or time
      case 'h': PrintHelp(); return 0;
      default: return RefuseOtherMode(c);
    }
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const std::string_view a = arg;
    if (a == "--") break;
    std::optional<int> end;
    if (IsLetterGroup(a)) {
      for (char c : a.substr(1)) {
        if (kOwnLetters.find(c) == std::string_view::npos) {
          warnings[static_cast<size_t>(i)].push_back(std::string("-") + c);
        } else if ((end = letter(c))) {
          break;
        }
      }
    } else if (a == "--stdout" || a == "--to-stdout") {
      output_to_stdout = true;
    } else if (a == "--keep" || a == "--no-name") {
      // What kolvex always does.
    } else if (a == "--decompress" || a == "--uncompress") {
      end = RefuseOtherMode('d');
    } else if (a == "--test") {
      end = RefuseOtherMode('t');
    } else if (a == "--list") {
      end = RefuseOtherMode('l');
    } else if (a == "--deflate") {
      output_type = KOLVEX_FORMAT_DEFLATE;
    } else if (a == "--zlib") {
      output_type = KOLVEX_FORMAT_ZLIB;
    } else if (a == "--gzip") {
      output_type = KOLVEX_FORMAT_GZIP;
    } else if (a == "--best") {
      options.best = 1;
    } else if (a == "--splitlast") {
      // Accepted for compatibility; changes nothing.
    } else if (IsIterationOption(arg)) {
      options.iterations = ParseIterations(arg + 3);
    } else if (a.starts_with("--threads=") || a == "--threads") {
      // The number follows "=" or comes as the next argument.
      const char* value = a == "--threads" ? (i + 1 < argc ? argv[i + 1] : "") : arg + 10;
      if (!KolvexParseThreads(value, &threads)) {
        std::fprintf(stderr, "Error: --threads needs a number of 1 or more\n");
        return 1;
      }
      if (a == "--threads") is_value[static_cast<size_t>(++i)] = true;
    } else if (a == "--help") {
      PrintHelp();
      return 0;
    } else if (a == "--version") {
      std::printf("kolvex %s\n", KOLVEX_VERSION_STRING);
      return 0;
    } else if (a.starts_with("-") && a != "-") {
      warnings[static_cast<size_t>(i)].push_back(arg);
    }
    if (end) return *end;
  }

  if (options.iterations < 1) {
    std::fprintf(stderr, "Error: must have 1 or more iterations\n");
    return 1;
  }

  threads = KolvexThreadsToRun(threads);
  KolvexGrowHeapsForThreads(threads);
  KolvexTaskPool pool(threads);
  // Every file's compression keeps the tables the last one on its thread used.
  KolvexEngineMemory memory(pool.size());
  options.memory = &memory;
  // The file pass, in argument order: after "--" every argument is a name.
  std::vector<Job> jobs;
  // The folders named with -r, open for the whole run: every file found
  // below one is reached from it.
  std::vector<int> roots;
  bool filename_given = false;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (is_value[static_cast<size_t>(i)]) continue;
    if (arg == "-") {
      filename_given = true;
      jobs.push_back({Job::kStdin, arg});
      continue;
    }
    if (!options_ended && arg[0] == '-') {
      for (std::string& w : warnings[static_cast<size_t>(i)]) {
        jobs.push_back({Job::kWarning, std::move(w)});
      }
      continue;
    }
    filename_given = true;
    struct stat st;
    if (recursive && stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::vector<WalkedFile> files;
      int error = 0;
      // The named folder itself may be a link: following it is the user's choice.
      const int root = open(arg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      bool listed = false;
      if (root < 0) {
        error = errno;
      } else {
        roots.push_back(root);
        listed = CollectTree(root, arg, "", Suffix(output_type), &files, &error);
      }
      for (WalkedFile& f : files) {
        jobs.push_back({Job::kFile, std::move(f.path), 0, std::move(f.place)});
      }
      if (!listed) jobs.push_back({Job::kUnlistable, arg, error});
    } else {
      jobs.push_back({Job::kFile, arg});
    }
  }
  if (!filename_given && !stdin_is_terminal) {
    filename_given = true;
    jobs.push_back({Job::kStdin, "-"});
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
  const KolvexFilesAhead room(pool.size(), inputs, independent, kSmallFilesAhead, kSmallFilesBytes);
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
          KolvexReportText(&work[i].report, "Saving to: " + outputs[i] + "\n");
        }
        CompressFile(&options, output_type, jobs[i].name.c_str(), jobs[i].place, &work[i], &pool,
                     &work[i].report);
      },
      [&](size_t i) {
        std::unique_lock<std::mutex> paused = progress.Pause();
        const Job& job = jobs[i];
        if (job.kind == Job::kWarning) {
          std::fprintf(stderr, "Warning: ignoring unknown option %s\n", job.name.c_str());
        } else if (job.kind == Job::kUnlistable) {
          ReportInvalid(job.name.c_str(), job.error);
          any_invalid = true;
        } else if (job.kind == Job::kStdin) {
          // Read in its turn; the line shows how far it has come meanwhile.
          paused.unlock();
          if (!CompressStdin(&options, output_type, &pool, &work[i].progress)) any_invalid = true;
          wrote_stdout = true;
          paused = progress.Pause();
        } else {
          const char* outfilename = outputs[i].empty() ? nullptr : outputs[i].c_str();
          if (!FinishFile(job.name.c_str(), outfilename, job.place.leaf + Suffix(output_type),
                          &work[i])) {
            any_invalid = true;
          } else if (!outfilename) {
            wrote_stdout = true;
          }
          // Only the files ahead keep their folder open, however many were walked.
          if (work[i].dir >= 0) close(work[i].dir);
          work[i].dir = -1;
        }
        paused.unlock();
        watch(i + 1);
        return true;
      });
  progress.Watch(nullptr, nullptr);
  for (int root : roots) close(root);

  if (!filename_given) PrintUsage(argv[0]);
  // Standard output is closed here so that a late write error is still
  // reported rather than lost at exit.
  if (wrote_stdout && close(STDOUT_FILENO) != 0) FailWrite();
  return any_invalid ? 1 : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  return KolvexRunProgram([&] { return Run(argc, argv); });
}
