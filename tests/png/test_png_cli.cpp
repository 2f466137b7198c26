// The kolvexpng program: option parsing (in process), and the built program
// run on small PNG fixtures for messages, output naming, the overwrite rules,
// the summary and the exit status.
#include "cli/png_cli.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kolvex/kolvex_version.h"
#include "lodepng.h"
#include "png/png_verify.h"
#include "sys/task_pool.h"
#include "test_support.h"

namespace {

using kolvex_test::AnimatedPng;
using kolvex_test::Bytes;
using kolvex_test::LoosePng;
using kolvex_test::MakePng;
using kolvex_test::PngChunk;
using kolvex_test::FileExists;
using kolvex_test::ReadFile;
using kolvex_test::RunResult;
using kolvex_test::TempDir;
using kolvex_test::WriteFile;

// The help text as it always was, then one line per added option.
const std::string kHelp =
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
    " If this argument is used, all given filter types are tried with slow compression and the "
    "best result retained. A good set of filters to try is --filters=0me.\n"
    "--keepchunks=nAME,nAME,...: keep metadata chunks with these names that would normally be "
    "removed, e.g. tEXt,zTXt,iTXt,gAMA, ... \n"
    " Due to adding extra data, this increases the result size. By default KolvexPNG only keeps "
    "the following chunks because they are essential: IHDR, PLTE, tRNS, IDAT and IEND.\n"
    "\n"
    "Usage examples:\n"
    "Optimize a file and overwrite if smaller: kolvexpng infile.png outfile.png\n"
    "Compress more: kolvexpng -m infile.png outfile.png\n"
    "Optimize multiple files: kolvexpng --prefix a.png b.png c.png\n"
    "Compress really good and trying all filter strategies: kolvexpng --iterations=500 "
    "--filters=01234mepb --lossy_8bit --lossy_transparent infile.png outfile.png\n"
    "--threads=[number]: number of threads (default: every core this process may use); the "
    "output is the same for any number\n"
    "--threads [number]: the same as --threads=[number]\n"
    "--version: print the program name and version\n"
    "--in-place: optimize every named file over itself; a file is replaced only by a smaller, "
    "verified result\n"
    "--best: smallest result, several times slower; never larger than without it\n"
    "--max_memory=[MiB]: refuse, before decoding it, an image that would need more memory "
    "than this (default: half of the physical memory; 0: no limit)\n"
    "--keepcolor: keep, as they are, the chunks that change how the image is shown: gAMA, "
    "cHRM, sRGB, iCCP, sBIT, cICP, mDCV, cLLI and eXIf (orientation); without it they are "
    "removed. Combines with --keepchunks\n";
// Built from the version macro, so a new release needs no change here.
const std::string kVersion = std::string("kolvexpng ") + KOLVEX_VERSION_STRING + "\n";

// A dry run ends its output with this line, after the reports of the files.
const std::string kDryRunLine = "No files were written because dry run was specified\n";

// Runs the program inside the given directory, so that file names are passed and reported without
// a path. Standard input is empty unless given, which means a question about overwriting gets no
// answer and counts as declined.
RunResult RunPng(std::vector<std::string> args, const std::string& cwd,
                 const std::string& stdin_data = "") {
  args.insert(args.begin(), KOLVEXPNG_BIN);
  return kolvex_test::Run(args, stdin_data, cwd);
}

// ---- PNG fixtures built byte by byte, so their exact encoding is known ----

// One black pixel of 1-bit grey in a fixed-code block: smaller than what the
// quick mode's dynamic-code block can be.
Bytes TightPng() { return MakePng(1, 1, 0, 1, {0, 0}, 9); }

// Builds the two size lines of a report. Kilobytes are cut off, not rounded: sizes 2000 and 500
// give "2000 (1K)", "500 (0K)" and "25.000%". The input size must not be 0, as it is the divisor;
// the summary below handles that case itself.
std::string SizeLines(uint64_t in, uint64_t out) {
  char buf[200];
  std::snprintf(buf, sizeof(buf),
                "Input size: %d (%dK)\nResult size: %d (%dK). Percentage of original: %.3f%%\n",
                static_cast<int>(in), static_cast<int>(in) / 1024, static_cast<int>(out),
                static_cast<int>(out) / 1024, 100.0 * static_cast<double>(out) / in);
  return buf;
}

// Builds the totals of a batch. The output total counts the files that stand at the end, including
// an original or an earlier output that was kept, while the benchmark total counts what the
// optimizer made. The two differ as soon as a result isn't used. An input total of 0 gives 0.000%
// instead of a division by zero.
std::string SummaryTotals(uint64_t in, uint64_t out, uint64_t bench) {
  auto pct = [in](uint64_t v) { return in == 0 ? 0.0 : 100.0 * static_cast<double>(v) / in; };
  char buf[400];
  std::snprintf(buf, sizeof(buf),
                "Total input size: %d (%dK)\n"
                "Total output size: %d (%dK). Percentage of original: %.3f%%\n"
                "Benchmark result size: %d (%dK). Percentage of original: %.3f%%\n",
                static_cast<int>(in), static_cast<int>(in) / 1024, static_cast<int>(out),
                static_cast<int>(out) / 1024, pct(out), static_cast<int>(bench),
                static_cast<int>(bench) / 1024, pct(bench));
  return buf;
}

// Decodes the same bytes with LodePNG to learn the error number and text, so that the expected
// message follows the library instead of being copied here. An empty argument gives the message
// expected for a missing file too.
std::string DecodeError(const Bytes& file) {
  std::vector<unsigned char> pixels;
  unsigned w, h;
  unsigned error = lodepng::decode(pixels, w, h, file);
  return "Decoding error " + std::to_string(error) + ": " + lodepng_error_text(error) + "\n";
}

// ---- option parsing, in process ----

struct Parsed {
  // Holds what KolvexPNGParseArgs returned next to the run it filled in. KOLVEX_PNG_CONTINUE means
  // that nothing ended the program early and the files can be processed.
  int status = KOLVEX_PNG_CONTINUE;
  KolvexPNGRun run;
};

// Puts a program name first, as in a real argv. The pointers refer to the strings in args, so they
// are collected only after the insertion, which may move the strings, and args has to outlive the
// call.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kolvexpng");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  Parsed p;
  p.status = KolvexPNGParseArgs(static_cast<int>(argv.size()), argv.data(), &p.run);
  return p;
}

TEST(PngCommandLine, IterationCounts) {
  struct Case {
    std::vector<std::string> args;
    int small, large;
  };
  // Each m multiplies both counts by 4, so two turn 15 and 5 into 240 and 80. Order matters:
  // --iterations sets both counts anew, and an m after it multiplies that value, 7 x 16 = 112.
  // Results stay between 1 and INT_MAX: 536870911 x 4 = 2147483644 still fits, one more would be
  // 2147483648 and is held at the limit. Missing or unreadable numbers count as 1, while leading
  // blanks, a sign and trailing text around a number are accepted.
  const Case cases[] = {
      {{}, 15, 5},
      {{"-my"}, 60, 20},
      {{"-mm"}, 240, 80},
      {{"-mm", "--iterations=7"}, 7, 7},
      {{"--iterations=7", "-mm"}, 112, 112},
      {{"--iterations=7", "-m"}, 28, 28},
      {{"--iterations"}, 1, 1},
      {{"--iterations="}, 1, 1},
      {{"--iterations=0"}, 1, 1},
      {{"--iterations=-5"}, 1, 1},
      {{"--iterations=abc"}, 1, 1},
      {{"--iterations= +12x"}, 12, 12},
      {{"--iterations=2147483647"}, INT_MAX, INT_MAX},
      {{"--iterations=99999999999999999999999"}, INT_MAX, INT_MAX},
      {{"--iterations=-99999999999999999999999"}, 1, 1},
      {{"--iterations=536870911", "-m"}, 2147483644, 2147483644},
      {{"--iterations=536870912", "-m"}, INT_MAX, INT_MAX},
      {{"-mmmmmmmmmmmmmmmmmm"}, INT_MAX, INT_MAX},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Two file names are added because the program needs one input and one output name before it
    // goes on.
    args.insert(args.end(), {"in.png", "out.png"});
    Parsed p = Parse(args);
    std::string label = testing::PrintToString(c.args);
    ASSERT_EQ(p.status, KOLVEX_PNG_CONTINUE) << label;
    EXPECT_EQ(p.run.settings.iterations_small, c.small) << label;
    EXPECT_EQ(p.run.settings.iterations_large, c.large) << label;
  }
}

TEST(PngCommandLine, OptionsAndFileNames) {
  // Switches ignore a value after "=", so --verbose=0 and --lossy_8bit=no still turn them on.
  // Short options can share a dash, and file names may stand between options.
  Parsed p = Parse({"--verbose=0", "a.png", "-yd", "--lossy_transparent", "--lossy_8bit=no",
                    "--always_kolvexify", "--splitting=3", "-q", "-"});
  ASSERT_EQ(p.status, KOLVEX_PNG_CONTINUE);
  const KolvexPNGSettings& s = p.run.settings;
  EXPECT_TRUE(s.verbose && s.lossy_transparent && s.lossy_8bit);
  EXPECT_FALSE(s.optimal_deflate);
  EXPECT_TRUE(s.auto_choose_filter);
  EXPECT_FALSE(p.run.ask_overwrite);
  EXPECT_TRUE(p.run.dry_run && p.run.always_kolvexify);
  EXPECT_FALSE(p.run.prefix_mode);
  // Outside prefix mode the last of the two names goes into outfile and is taken out of files.
  EXPECT_EQ(p.run.files, std::vector<std::string>{"a.png"});
  EXPECT_EQ(p.run.outfile, "-");  // a lone dash is a file name

  p = Parse({"a", "b"});
  // Compared with a default-constructed object instead of a number, so that the parser and the
  // library can't drift apart in their defaults.
  const KolvexPNGSettings defaults;
  EXPECT_EQ(p.status, KOLVEX_PNG_CONTINUE);
  EXPECT_FALSE(p.run.settings.verbose || p.run.settings.lossy_transparent ||
               p.run.settings.lossy_8bit || p.run.dry_run || p.run.always_kolvexify);
  EXPECT_TRUE(p.run.ask_overwrite && p.run.settings.optimal_deflate);
  EXPECT_EQ(p.run.settings.iterations_small, defaults.iterations_small);

  // The thread count after "=" or as the next argument, which is then no
  // file name.
  for (const auto& args : {std::vector<std::string>{"--threads", "3", "a", "b"},
                           std::vector<std::string>{"a", "--threads=3", "b"}}) {
    p = Parse(args);
    EXPECT_EQ(p.status, KOLVEX_PNG_CONTINUE);
    // Both spellings must leave the same names behind; if the 3 were left in place it would count
    // as a third file name.
    EXPECT_EQ(p.run.threads, 3u);
    EXPECT_EQ(p.run.files, std::vector<std::string>{"a"});
    EXPECT_EQ(p.run.outfile, "b");
  }

  using F = std::vector<KolvexFilterStrategy>;
  p = Parse({"--filters=0", "--filters=e", "a", "b"});
  // Repeated --filters options add up in the order given, and naming a strategy turns off the
  // automatic choice.
  EXPECT_EQ(p.run.settings.filters, (F{KOLVEX_PNG_FILTER_ZERO, KOLVEX_PNG_FILTER_ENTROPY}));
  EXPECT_FALSE(p.run.settings.auto_choose_filter);
  p = Parse({"--filters=01234mepb", "--filters=e0", "a", "b"});
  // Nine letters and then two more; duplicates are kept. The loop below relies on the enum values
  // following the order of the letters 01234mepb.
  EXPECT_EQ(p.run.settings.filters.size(), 11u);
  for (int v = 0; v < 9; ++v) EXPECT_EQ(p.run.settings.filters[v], v);
  p = Parse({"--filters=", "--filters", "a", "b"});
  // An empty list adds nothing and so leaves the automatic choice on.
  EXPECT_TRUE(p.run.settings.filters.empty());
  EXPECT_TRUE(p.run.settings.auto_choose_filter);

  using S = std::vector<std::string>;
  // The value starts after the first "="; chunk names are not examined.
  p = Parse({"--keepchunks=gAMA,cHRM", "--keepchunks=a=b;", "a", "b"});
  // The parser accepts even the malformed "a=b;". The format error for such names is expected from
  // the whole program, in the test of early endings below.
  EXPECT_EQ(p.status, KOLVEX_PNG_CONTINUE);
  EXPECT_EQ(p.run.settings.keepchunks, (S{"gAMA", "cHRM", "a=b;"}));

  struct PrefixCase {
    S args;
    std::string prefix;
    S files;
  };
  // An empty value stands for the default prefix but doesn't undo one given earlier: p1 survives
  // the two empty options after it. In prefix mode any number of names is accepted, none included,
  // and they all stay in files.
  const PrefixCase prefix_cases[] = {
      {{"--prefix"}, "kolvex_", {}},
      {{"--prefix=", "a.png"}, "kolvex_", {"a.png"}},
      {{"--prefix=out/", "a.png", "b.png", "c.png"}, "out/", {"a.png", "b.png", "c.png"}},
      {{"--prefix=p1", "--prefix=", "--prefix", "x.png"}, "p1", {"x.png"}},
  };
  for (const PrefixCase& c : prefix_cases) {
    p = Parse(c.args);
    EXPECT_EQ(p.status, KOLVEX_PNG_CONTINUE);
    EXPECT_TRUE(p.run.prefix_mode);
    EXPECT_EQ(p.run.prefix, c.prefix);
    EXPECT_EQ(p.run.files, c.files);
  }
}

TEST(PngCommandLine, PathHelpers) {
  // The three parts joined give the path again. The extension starts at the last dot of the file
  // name, so the dot in "d.x/" doesn't count, and a name such as ".hidden" is all extension. Both
  // kinds of slash end a directory.
  struct Case {
    std::string path, dir, base, ext;
  };
  const Case cases[] = {
      {"img/a.b.png", "img/", "a.b", ".png"}, {"a", "", "a", ""},
      {"d.x/file", "d.x/", "file", ""},       {"c:\\pics\\x.png", "c:\\pics\\", "x", ".png"},
      {".hidden", "", "", ".hidden"},         {"dir/", "dir/", "", ""},
  };
  for (const Case& c : cases) {
    std::string dir, base, ext;
    KolvexPNGSplitPath(c.path, &dir, &base, &ext);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(base, c.base) << c.path;
    EXPECT_EQ(ext, c.ext) << c.path;
  }
  TempDir tmp;
  WriteFile(tmp.File("five"), std::string("12345"));
  WriteFile(tmp.File("empty"), std::string());
  // A size of 0 doesn't tell an empty file from a missing one.
  EXPECT_EQ(KolvexPNGFileSize(tmp.File("five")), 5u);
  EXPECT_EQ(KolvexPNGFileSize(tmp.File("empty")), 0u);
  EXPECT_EQ(KolvexPNGFileSize(tmp.File("missing")), 0u);
}

// ---- the built program ----

// Usage errors end with status 1 (so that a script notices nothing was
// done); help ends with 0.
TEST(PngCommandLine, EndsEarlyWithoutTouchingFiles) {
  TempDir tmp;
  // The input exists and is valid, so an early end comes from the arguments and not from a file
  // that can't be read.
  WriteFile(tmp.File("in.png"), LoosePng());
  const std::string keepchunks_error =
      "Error: keepchunks format must be like for example:\n --keepchunks=gAMA,cHRM,sRGB,iCCP\n";
  // A wrong number of names is the one error here that is followed by the whole help text.
  const std::string file_count = "Please provide one input and output filename\n\n" + kHelp;
  const std::string threads_error = "Error: --threads needs a number of 1 or more\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // Arguments are taken from left to right and the first that ends the run decides: -hx shows the
  // help before x is looked at, and --version before -h prints the version. Unknown short options
  // are reported without their dash. A --threads without "=" takes the next argument as its value,
  // so a file name there is an error, and unlike --iterations it refuses trailing text such as 3k.
  const Case cases[] = {
      {{}, kHelp, 0},
      {{"-h"}, kHelp, 0},
      {{"--help"}, kHelp, 0},
      {{"--help=no", "in.png", "out.png"}, kHelp, 0},
      {{"-yh", "in.png", "out.png"}, kHelp, 0},
      {{"-hx"}, kHelp, 0},
      {{"--"}, "Unknown flag: --\n", 1},
      {{"in.png", "out.png", "--version"}, kVersion, 0},
      {{"--version=no", "-h"}, kVersion, 0},
      {{"-V", "in.png", "out.png"}, "Unknown flag: V\n", 1},
      {{"-yx", "in.png", "out.png"}, "Unknown flag: x\n", 1},
      {{"in.png", "out.png", "--bogus=1"}, "Unknown flag: --bogus\n", 1},
      {{"--Verbose", "in.png", "out.png"}, "Unknown flag: --Verbose\n", 1},
      {{"in.png", "out.png", "--filters=0mz"}, "Unknown filter strategy: z\n", 1},
      {{"--keepchunks=gAMA;cHRM", "in.png", "out.png"}, keepchunks_error, 1},
      {{"--keepchunks=gAM", "in.png", "out.png"}, keepchunks_error, 1},
      {{"--keepchunks=gAMA,", "in.png", "out.png"}, keepchunks_error, 1},
      {{"--keepchunks=gAMA,,cHRM", "in.png", "out.png"}, keepchunks_error, 1},
      {{"--keepchunks", "in.png", "out.png"}, keepchunks_error, 1},
      {{"-q", "in.png"}, file_count, 1},
      {{"in.png", "out.png", "c.png"}, file_count, 1},
      {{"--threads=0", "in.png", "out.png"}, threads_error, 1},
      {{"--threads", "in.png", "out.png"}, threads_error, 1},
      {{"--threads", "0", "in.png", "out.png"}, threads_error, 1},
      {{"in.png", "out.png", "--threads"}, threads_error, 1},
      {{"in.png", "out.png", "--threads=3k"}, threads_error, 1},
  };
  for (const Case& c : cases) {
    RunResult r = RunPng(c.args, tmp.path());
    std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.status, c.status) << label;
    // Checked for each case, since out.png must not appear even when both file names were valid.
    EXPECT_FALSE(FileExists(tmp.File("out.png"))) << label;
  }
}

TEST(PngFiles, SingleFileMode) {
  TempDir tmp;
  const Bytes loose = LoosePng();
  WriteFile(tmp.File("in.png"), loose);
  // A real file whose name is a dash, with the same contents as in.png, so its result can be
  // compared with out.png later.
  WriteFile(tmp.File("-"), loose);

  // The quick mode is enough wherever a test is about messages and files rather than compression.
  RunResult r = RunPng({"-q", "in.png", "out.png"}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Bytes out = ReadFile(tmp.File("out.png"));
  ASSERT_LT(out.size(), loose.size());
  EXPECT_TRUE(KolvexPNGSameImage(loose, out, false, false));
  EXPECT_EQ(r.out, "Optimizing in.png\nResult is smaller\n" + SizeLines(loose.size(), out.size()) +
                       "\n");

  // Its own result again: nothing left to gain.
  r = RunPng({"-q", "out.png", "again.png"}, tmp.path());
  // A result of equal size has a message of its own, and the output is still written, with the
  // same bytes as the input.
  EXPECT_EQ(r.out, "Optimizing out.png\nResult has exact same size\n" +
                       SizeLines(out.size(), out.size()) + "\n");
  EXPECT_EQ(ReadFile(tmp.File("again.png")), out);

  r = RunPng({"-q", "-", "dash.png"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  // Only the start is compared: "Optimizing -" has 12 characters. It shows that the dash was taken
  // as a file name and not as an option.
  EXPECT_EQ(r.out.substr(0, 12), "Optimizing -");
  EXPECT_EQ(ReadFile(tmp.File("dash.png")), out);
}

TEST(PngFiles, FallbackToTheInputWhenTheResultIsLarger) {
  TempDir tmp;
  const Bytes tight = TightPng();
  WriteFile(tmp.File("in.png"), tight);

  RunResult r = RunPng({"-q", "in.png", "out.png"}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string head = "Optimizing in.png\nPreserving original PNG since it was smaller\n";
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  // The size of the rejected result isn't known beforehand, so it is read from the report and then
  // used to build the complete text expected. The check that it exceeds the input makes sure that
  // the fallback really was needed.
  int result_size = 0;
  const size_t at = r.out.find("Result size: ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "Result size: %d", &result_size), 1);
  ASSERT_GT(result_size, static_cast<int>(tight.size()));
  // The report shows the optimizer's size; the file gets the input's bytes.
  EXPECT_EQ(r.out, head + SizeLines(tight.size(), result_size) + "\n");
  EXPECT_EQ(ReadFile(tmp.File("out.png")), tight);

  // With --always_kolvexify the larger result is written after all, and the message changes with
  // it. The file size must equal the number the earlier report gave for the rejected result.
  r = RunPng({"-q", "--always_kolvexify", "in.png", "kolvexified.png"}, tmp.path());
  EXPECT_EQ(r.out, "Optimizing in.png\nOriginal was smaller\n" +
                       SizeLines(tight.size(), result_size) + "\n");
  const Bytes forced = ReadFile(tmp.File("kolvexified.png"));
  EXPECT_EQ(forced.size(), static_cast<size_t>(result_size));
  EXPECT_TRUE(KolvexPNGSameImage(tight, forced, false, false));
}

TEST(PngFiles, OverwriteQuestion) {
  TempDir tmp;
  const Bytes loose = LoosePng();
  WriteFile(tmp.File("in.png"), loose);
  // A run to a new name supplies the bytes and the size that the cases below expect in out.png.
  ASSERT_EQ(RunPng({"-q", "in.png", "expected.png"}, tmp.path()).status, 0);
  const Bytes optimized = ReadFile(tmp.File("expected.png"));
  const std::string report =
      "Optimizing in.png\nResult is smaller\n" + SizeLines(loose.size(), optimized.size());
  // No line break follows the question; what comes next in the output starts on the same line.
  const std::string question = "File out.png exists, overwrite? (y/N) ";
  const std::string old = "old output";
  // Declined with no terminal to answer on: the file was not written.
  const std::string unconfirmed =
      "\nError: out.png not overwritten: no terminal to confirm it (-y overwrites)\n";

  // The answer comes from a pipe, or typed on a terminal.
  struct Case {
    std::vector<std::string> options;
    std::string answer;
    bool terminal;
    bool asked;
    bool written;
  };
  // Only the first character of the first line counts: "yes please" is a yes, while a leading
  // blank, a zero byte or an "n" with a "y" on the next line is a no. The string with the zero
  // byte is built with its length, as it would otherwise end at once. With -y the file is written
  // unasked, and -d neither asks nor writes.
  const Case cases[] = {
      {{}, "y\n", false, true, true},
      {{}, "Y\n", false, true, true},
      {{}, "yes please\n", false, true, true},
      {{}, "y", false, true, true},
      {{}, " y\n", false, true, false},
      {{}, "\n", false, true, false},
      {{}, "", false, true, false},
      {{}, "n\ny\n", false, true, false},
      {{}, std::string("\0y\n", 3), false, true, false},
      {{"-y"}, "", false, false, true},
      {{"-d"}, "y\n", false, false, false},
      {{}, "y\n", true, true, true},
      {{}, "n\n", true, true, false},
      {{}, "", true, true, false},
  };
  for (const Case& c : cases) {
    // Restored for each case, because an earlier one may have overwritten it.
    WriteFile(tmp.File("out.png"), old);
    std::vector<std::string> argv = {KOLVEXPNG_BIN};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"-q", "in.png", "out.png"});
    RunResult r = c.terminal ? kolvex_test::RunWithTerminalInput(argv, c.answer, tmp.path())
                             : kolvex_test::Run(argv, c.answer, tmp.path());
    std::string label = testing::PrintToString(c.options) + " " +
                        testing::PrintToString(c.answer) + (c.terminal ? " on a terminal" : "");
    // Declining is an error only when the answer didn't come from a terminal, so a script learns
    // from status 1 that nothing was written. Someone who types no gets status 0.
    const bool refused = c.asked && !c.written && !c.terminal;
    EXPECT_EQ(r.status, refused ? 1 : 0) << label;
    const bool dry = c.options == std::vector<std::string>{"-d"};
    // The parts follow in the order in which they are printed: the report, the question, the
    // refusal, the empty line that closes a file and, at the very end, the dry run line.
    EXPECT_EQ(r.out, report + (c.asked ? question : "") + (refused ? unconfirmed : "") + "\n" +
                         (dry ? kDryRunLine : ""))
        << label;
    if (c.written) {
      EXPECT_EQ(ReadFile(tmp.File("out.png")), optimized) << label;
    } else {
      EXPECT_EQ(ReadFile(tmp.File("out.png")), Bytes(old.begin(), old.end())) << label;
    }
  }
}

TEST(PngFiles, PrefixModeAndPreviousRuns) {
  TempDir tmp;
  // Two different images, so that outputs mixed up between the files would be noticed.
  const Bytes a = LoosePng(1), b = LoosePng(2);
  WriteFile(tmp.File("a.png"), a);
  WriteFile(tmp.File("b.png"), b);

  RunResult r = RunPng({"-q", "--prefix", "a.png", "b.png"}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The option had no value, so the default prefix kolvex_ names the outputs.
  const Bytes ka = ReadFile(tmp.File("kolvex_a.png")), kb = ReadFile(tmp.File("kolvex_b.png"));
  EXPECT_TRUE(KolvexPNGSameImage(a, ka, false, false));
  EXPECT_TRUE(KolvexPNGSameImage(b, kb, false, false));
  const uint64_t total_in = a.size() + b.size(), total_out = ka.size() + kb.size();
  // The reports are separated by an empty line and followed by the summary. Both totals are equal
  // here because both results were written.
  EXPECT_EQ(r.out, "Optimizing a.png\nResult is smaller\n" + SizeLines(a.size(), ka.size()) +
                       "\nOptimizing b.png\nResult is smaller\n" + SizeLines(b.size(), kb.size()) +
                       "\nSummary for all files:\nFiles tried: 2\nFiles smaller: 2\n"
                       "Files saved: 2\n" +
                       SummaryTotals(total_in, total_out, total_out));

  // A wildcard run again: earlier outputs among the inputs are skipped, and
  // outputs at least as good as the new result stay.
  const std::string better = "tiny";
  // Four bytes that aren't even a PNG: an earlier output is judged by its size alone.
  WriteFile(tmp.File("kolvex_b.png"), better);
  r = RunPng({"-q", "--prefix", "kolvex_b.png", "a.png", "b.png", "kolvex_a.png"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  // The two names that carry the prefix are left out of the count, so 2 files were tried. The
  // result for a.png equals its earlier output in size and the one for b.png is larger than 4
  // bytes; neither is written. The output total counts the files that stay, the size of the first
  // plus 4, while the benchmark total still counts the new results.
  EXPECT_EQ(r.out, "Optimizing a.png\nResult is smaller\n" + SizeLines(a.size(), ka.size()) +
                       "File not written because a previous run was as good.\n"
                       "\nOptimizing b.png\nResult is smaller\n" + SizeLines(b.size(), kb.size()) +
                       "File not written because a previous run was better.\n"
                       "\nSummary for all files:\nFiles tried: 2\nFiles smaller: 2\n"
                       "Files saved: 0\n" +
                       SummaryTotals(total_in, ka.size() + better.size(), total_out));
  EXPECT_EQ(ReadFile(tmp.File("kolvex_b.png")), Bytes(better.begin(), better.end()));

  // With --always_kolvexify the user is asked instead, one answer line each.
  WriteFile(tmp.File("kolvex_a.png"), better);
  // Both outputs are now 4 bytes long and would win by size, so this also shows that
  // --always_kolvexify sets that rule aside. Each question must use up exactly one line of the
  // input, or the second would get the wrong answer.
  r = RunPng({"-q", "--prefix", "--always_kolvexify", "a.png", "b.png"}, tmp.path(),
             "yes\nno thanks\n");
  EXPECT_NE(r.out.find("File kolvex_a.png exists, overwrite? (y/N) \n"), std::string::npos);
  EXPECT_NE(r.out.find("File kolvex_b.png exists, overwrite? (y/N) \n"), std::string::npos);
  EXPECT_NE(r.out.find("Files saved: 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(tmp.File("kolvex_a.png")), ka);
  EXPECT_EQ(ReadFile(tmp.File("kolvex_b.png")), Bytes(better.begin(), better.end()));

  // A single name is processed even when it carries the prefix.
  r = RunPng({"-q", "--prefix", "kolvex_a.png"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  // The 24 characters are "Optimizing kolvex_a.png" and its line break. Skipping names with the
  // prefix applies only when several files are given.
  EXPECT_EQ(r.out.substr(0, 24), "Optimizing kolvex_a.png\n");
  EXPECT_EQ(ReadFile(tmp.File("kolvex_kolvex_a.png")), ka);

  // A prefix with a directory lands inside each input's own directory.
  std::filesystem::create_directories(tmp.File("sub/out"));
  // The output name is the input's directory, then the prefix, then the file name: "sub/" + "out/"
  // + "a.png".
  WriteFile(tmp.File("sub/a.png"), a);
  r = RunPng({"-q", "-d", "--prefix=out/", "sub/a.png"}, tmp.path());
  // A single file gets no summary, even in prefix mode.
  EXPECT_EQ(r.out, "Optimizing sub/a.png\nResult is smaller\n" + SizeLines(a.size(), ka.size()) +
                       "\n" + kDryRunLine);
  EXPECT_FALSE(FileExists(tmp.File("sub/out/a.png")));
  r = RunPng({"-q", "--prefix=out/", "sub/a.png"}, tmp.path());
  EXPECT_EQ(ReadFile(tmp.File("sub/out/a.png")), ka);

  // With a prefix but no files there is nothing to do, which is no error: the dry run line is the
  // only output.
  r = RunPng({"-d", "--prefix"}, tmp.path());
  EXPECT_EQ(r.out, kDryRunLine);
  EXPECT_EQ(r.status, 0);
}

TEST(PngFiles, FailuresSummaryAndExitStatus) {
  TempDir tmp;
  const Bytes a = LoosePng(1), b = LoosePng(2);
  const std::string text = "not a PNG file";
  // One good file comes before the failing ones and one after them, to show that an error doesn't
  // end the batch.
  WriteFile(tmp.File("a.png"), a);
  WriteFile(tmp.File("b.png"), b);
  WriteFile(tmp.File("text.png"), text);

  RunResult r = RunPng({"-q", "--prefix", "a.png", "text.png", "missing.png", "b.png"},
                       tmp.path());
  // The exit status is the number of files that failed, here the text and the missing file.
  EXPECT_EQ(r.status, 2);
  const Bytes ka = ReadFile(tmp.File("kolvex_a.png")), kb = ReadFile(tmp.File("kolvex_b.png"));
  EXPECT_FALSE(FileExists(tmp.File("kolvex_text.png")));
  // Failed files count as tried and as errors but add nothing to the totals, which cover a.png and
  // b.png only.
  EXPECT_EQ(r.out, "Optimizing a.png\nResult is smaller\n" + SizeLines(a.size(), ka.size()) +
                       "\nOptimizing text.png\n" + DecodeError(Bytes(text.begin(), text.end())) +
                       "\nOptimizing missing.png\n" + DecodeError({}) +
                       "\nOptimizing b.png\nResult is smaller\n" + SizeLines(b.size(), kb.size()) +
                       "\nSummary for all files:\nFiles tried: 4\nFiles smaller: 2\n"
                       "Files saved: 2\nErrors: 2\n" +
                       SummaryTotals(a.size() + b.size(), ka.size() + kb.size(),
                                     ka.size() + kb.size()));

  // Every file failed: the percentages have nothing to divide by and show 0.
  r = RunPng({"-q", "--prefix", "text.png", "missing.png"}, tmp.path());
  EXPECT_EQ(r.status, 2);
  const std::string summary =
      "Summary for all files:\nFiles tried: 2\nFiles smaller: 0\nFiles saved: 0\nErrors: 2\n"
      "Total input size: 0 (0K)\n"
      "Total output size: 0 (0K). Percentage of original: 0.000%\n"
      "Benchmark result size: 0 (0K). Percentage of original: 0.000%\n";
  // The subtraction below would wrap around if the output were shorter than the summary, so the
  // test stops here in that case.
  ASSERT_GE(r.out.size(), summary.size());
  EXPECT_EQ(r.out.substr(r.out.size() - summary.size()), summary);

  // The error count would wrap around at 256; the exit status stops at 255.
  std::vector<std::string> args = {"--prefix"};
  // An exit status keeps only 8 bits, so 256 would reach the caller as 0, which means success. The
  // summary still shows the full count.
  for (int i = 0; i < 256; ++i) args.push_back("missing" + std::to_string(i) + ".png");
  r = RunPng(args, tmp.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Files tried: 256\n"), std::string::npos);
  EXPECT_NE(r.out.find("Errors: 256\n"), std::string::npos);
}

TEST(PngFiles, FailedWritesAreErrorsAndLeaveFilesIntact) {
  TempDir tmp;
  const Bytes a = LoosePng(1), b = LoosePng(2);
  WriteFile(tmp.File("a.png"), a);
  WriteFile(tmp.File("b.png"), b);
  ASSERT_EQ(RunPng({"-q", "a.png", "expected.png"}, tmp.path()).status, 0);
  // The result of a run that could write; its size goes into the reports expected below and its
  // bytes are compared at the end.
  const Bytes ka = ReadFile(tmp.File("expected.png"));
  const std::string report =
      "Optimizing a.png\nResult is smaller\n" + SizeLines(a.size(), ka.size());

  // A missing directory, and a regular file in place of a directory (both
  // fail for root too).
  for (const std::string out : {"missing/out.png", "b.png/out.png"}) {
    RunResult r = RunPng({"-q", "a.png", out}, tmp.path());
    EXPECT_EQ(r.status, 1) << out;
    // The optimizer's report comes first, since the write is attempted only after the result is
    // known.
    EXPECT_EQ(r.out, report + "Error: could not write output file " + out + "\n\n") << out;
  }
  // The program doesn't create missing directories for its output.
  EXPECT_FALSE(FileExists(tmp.File("missing")));
  EXPECT_EQ(ReadFile(tmp.File("b.png")), b);

  // In a run of several files the failed one counts as an error and stays
  // out of the totals.
  std::filesystem::create_directory(tmp.File("kolvex_b.png"));
  // A directory stands where the second output should go, and -y doesn't help against that.
  RunResult r = RunPng({"-q", "-y", "--prefix", "a.png", "b.png"}, tmp.path());
  EXPECT_EQ(r.status, 1);
  // The image that couldn't be written still counts among the smaller ones, because its result was
  // smaller, but not among the saved ones. Both totals hold only a.png.
  EXPECT_NE(r.out.find("Error: could not write output file kolvex_b.png\n\nSummary for all "
                       "files:\nFiles tried: 2\nFiles smaller: 2\nFiles saved: 1\nErrors: 1\n" +
                       SummaryTotals(a.size(), ka.size(), ka.size())),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(tmp.File("kolvex_a.png")), ka);
}

// A FIFO as the target is refused like an unwritable one, before anything
// opens it (opening a FIFO to measure it would block); a symbolic link to a
// device is replaced by the output (once allowed), the device never opened.
TEST(PngFiles, TargetsThatAreNotRegularFilesAreNeverOpened) {
  TempDir tmp;
  const Bytes a = LoosePng(4);
  WriteFile(tmp.File("a.png"), a);
  ASSERT_EQ(RunPng({"-q", "a.png", "expected.png"}, tmp.path()).status, 0);
  const std::string report = "Optimizing a.png\nResult is smaller\n" +
                             SizeLines(a.size(), ReadFile(tmp.File("expected.png")).size());
  ASSERT_EQ(mkfifo(tmp.File("fifo.png").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/null", tmp.File("null.png").c_str()), 0);
  // The first -q is fixed in the command, so a -q here just repeats it and means that -y is
  // absent. The order of the cases matters: null.png is first refused for want of an answer, and
  // only the last case replaces the link. For the FIFO no question is expected in either case.
  const struct {
    std::string out;
    const char* ask;
    int status;
    std::string tail;
  } cases[] = {
      {"fifo.png", "-q", 1, "Error: could not write output file fifo.png\n\n"},
      {"fifo.png", "-y", 1, "Error: could not write output file fifo.png\n\n"},
      {"null.png", "-q", 1,
       "File null.png exists, overwrite? (y/N) \nError: null.png not overwritten: no terminal to "
       "confirm it (-y overwrites)\n\n"},
      {"null.png", "-y", 0, "\n"},
  };
  for (const auto& c : cases) {
    bool opened = false;
    // The helper reports through its last argument whether the program opened the FIFO; the output
    // alone wouldn't show that.
    RunResult r = kolvex_test::RunWatchingFifo({KOLVEXPNG_BIN, "-q", c.ask, "a.png", c.out},
                                               tmp.path(), tmp.File("fifo.png"), &opened);
    EXPECT_EQ(r.status, c.status) << c.out << c.ask;
    EXPECT_EQ(r.out, report + c.tail) << c.out << c.ask;
    EXPECT_FALSE(opened) << c.out << c.ask;
  }
  struct stat st;
  // lstat looks at the name itself. With stat, a link to a device would be followed and the
  // replacement of the link couldn't be seen.
  ASSERT_EQ(lstat(tmp.File("fifo.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat(tmp.File("null.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(tmp.File("null.png")), ReadFile(tmp.File("expected.png")));
  // stat is enough here. /dev/null has to remain a character device, which shows that the link was
  // replaced and not its target.
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(PngFiles, ReplacesInPlaceSafely) {
  TempDir tmp;
  const Bytes a = LoosePng(3);
  const std::string path = tmp.File("a.png");
  WriteFile(path, a);
  // A mode unlike the usual ones, so that a file created with default permissions would be told
  // apart.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);

  // Declining keeps the only copy as it was.
  RunResult r = RunPng({"-q", "a.png", "a.png"}, tmp.path(), "\n");
  EXPECT_NE(r.out.find("File a.png exists, overwrite? (y/N) \n"), std::string::npos);
  EXPECT_EQ(ReadFile(path), a);

  // Reading is finished before the same name is replaced, so the input can be its own output.
  r = RunPng({"-q", "-y", "a.png", "a.png"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  const Bytes replaced = ReadFile(path);
  EXPECT_LT(replaced.size(), a.size());
  EXPECT_TRUE(KolvexPNGSameImage(a, replaced, false, false));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds and keeps the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing but the file itself is left in the directory.
  size_t entries = 0;
  // A temporary file left over from the replacement would be counted here.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) entries += e.exists();
  EXPECT_EQ(entries, 1u);
}

// Permission bits without the file type, or 0 when the file can't be examined, which matches none
// of the modes the tests expect.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Modification time in whole seconds, or 0 on failure. The tests set a time far in the past, so an
// unwanted rewrite changes the value clearly even on a fast machine.
time_t MtimeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// A new output is as private as its input; an output that already holds the
// bytes to write is not written again (its time stays); an input read from a
// pipe is read to its end and measured by what was read.
TEST(PngFiles, OutputModesUnchangedFilesAndPipes) {
  TempDir tmp;
  const Bytes loose = LoosePng(5);
  WriteFile(tmp.File("in.png"), loose);
  // Read and write for the owner only; a new output must not be readable by more people than its
  // input.
  ASSERT_EQ(chmod(tmp.File("in.png").c_str(), 0600), 0);
  RunResult r = RunPng({"-q", "in.png", "out.png"}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ModeOf(tmp.File("out.png")), 0600u);
  const Bytes out = ReadFile(tmp.File("out.png"));

  // The first entry is the access time and the second the modification time; only the second is
  // checked afterwards.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, tmp.File("out.png").c_str(), old_times, 0), 0);
  // Two ways to arrive at bytes that are already there: the file is its own input and can't get
  // smaller, or another input leads to the same result. With -y given, permission to overwrite
  // isn't what holds the write back.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-q", "-y", "out.png", "out.png"},
        std::vector<std::string>{"-q", "-y", "in.png", "out.png"}}) {
    r = RunPng(args, tmp.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(tmp.File("out.png")), out);
    EXPECT_EQ(MtimeOf(tmp.File("out.png")), 1000000000) << testing::PrintToString(args);
  }

  // The image arrives through standard input, and a pipe has no file size to ask for. The input
  // size in the report can only be right if the bytes read were counted.
  r = RunPng({"-q", "/dev/stdin", "piped.png"}, tmp.path(), std::string(loose.begin(), loose.end()));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Optimizing /dev/stdin\nResult is smaller\n" +
                       SizeLines(loose.size(), out.size()) + "\n");
  EXPECT_EQ(ReadFile(tmp.File("piped.png")), out);
}

// --in-place: each file is its own output, replaced only by a smaller
// verified result (keeping its mode), never touched otherwise; the report
// and summary are those of prefix mode, and nothing is asked.
TEST(PngFiles, InPlaceBatch) {
  TempDir tmp;
  // Together with the text file these cover the three outcomes: a smaller result, a larger one and
  // an input that can't be decoded.
  const Bytes loose = LoosePng(4), tight = TightPng();
  const std::string text = "not a PNG file";
  WriteFile(tmp.File("loose.png"), loose);
  WriteFile(tmp.File("tight.png"), tight);
  WriteFile(tmp.File("text.png"), text);
  ASSERT_EQ(chmod(tmp.File("loose.png").c_str(), 0640), 0);
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  // The two files that must stay untouched get an old time, so that even a rewrite with the same
  // bytes would be noticed.
  for (const char* name : {"tight.png", "text.png"}) {
    ASSERT_EQ(utimensat(AT_FDCWD, tmp.File(name).c_str(), old_times, 0), 0);
  }

  RunResult r = RunPng({"-q", "--in-place", "loose.png", "tight.png", "text.png"}, tmp.path());
  EXPECT_EQ(r.status, 1);
  const Bytes replaced = ReadFile(tmp.File("loose.png"));
  ASSERT_LT(replaced.size(), loose.size());
  EXPECT_TRUE(KolvexPNGSameImage(loose, replaced, false, false));
  EXPECT_EQ(ModeOf(tmp.File("loose.png")), 0640u);
  EXPECT_EQ(ReadFile(tmp.File("tight.png")), tight);
  EXPECT_EQ(ReadFile(tmp.File("text.png")), Bytes(text.begin(), text.end()));
  for (const char* name : {"tight.png", "text.png"}) {
    EXPECT_EQ(MtimeOf(tmp.File(name)), 1000000000) << name;
  }
  // The complete listing also shows that no temporary file and no extra output was left.
  EXPECT_EQ(kolvex_test::Listing(tmp.path()),
            (std::set<std::string>{"loose.png", "text.png", "tight.png"}));

  // The optimizer's size of the tight image, as a run elsewhere reports it.
  RunResult t = RunPng({"-q", "-d", "tight.png", "elsewhere.png"}, tmp.path());
  // Cuts off the first line, which names the file, and then takes the number after "Result size:
  // ", 13 characters long. stoull stops at the blank before the parenthesis.
  const std::string tight_lines = t.out.substr(t.out.find('\n') + 1);
  const size_t result_at = tight_lines.find("Result size: ") + 13;
  const uint64_t tight_result = std::stoull(tight_lines.substr(result_at));
  // The output total counts tight.png at its original size, since it was kept, and the benchmark
  // total counts the larger result the optimizer made. text.png is in neither.
  EXPECT_EQ(r.out, "Optimizing loose.png\nResult is smaller\n" +
                       SizeLines(loose.size(), replaced.size()) +
                       "\nOptimizing tight.png\nPreserving original PNG since it was smaller\n" +
                       SizeLines(tight.size(), tight_result) + "\nOptimizing text.png\n" +
                       DecodeError(Bytes(text.begin(), text.end())) +
                       "\nSummary for all files:\nFiles tried: 3\nFiles smaller: 1\n"
                       "Files saved: 1\nErrors: 1\n" +
                       SummaryTotals(loose.size() + tight.size(), replaced.size() + tight.size(),
                                     replaced.size() + tight_result));

  // Two names are two inputs, not input and output; a prefix is another mode.
  r = RunPng({"-q", "--in-place", "tight.png", "other.png"}, tmp.path());
  EXPECT_EQ(r.status, 1);  // other.png is missing
  // Had the second name been taken as an output, this file would exist now.
  EXPECT_FALSE(FileExists(tmp.File("other.png")));
  r = RunPng({"--in-place", "--prefix", "tight.png"}, tmp.path());
  // Refused before a file is processed, as the error is the whole output.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: --in-place and --prefix cannot be combined\n");
}

// A file removed or replaced in place after it was read is an error, counted,
// and nothing is written: not the removed file brought back, not a
// replacement (here likely under the same inode number) discarded. The first name is a FIFO that holds the run (and
// is itself no file to write over) while the second file is read ahead.
TEST(PngFiles, InPlaceFileRemovedOrReplacedDuringTheRun) {
  // The test needs one thread to wait at the FIFO while another reads a.png; with a single core it
  // couldn't rely on that.
  if (KolvexDefaultThreads() < 2) GTEST_SKIP() << "NOTE: needs two cores to read a file ahead";
  for (const bool replaced : {false, true}) {
    TempDir tmp;
    const Bytes loose = LoosePng(6);
    WriteFile(tmp.File("a.png"), loose);
    ASSERT_EQ(mkfifo(tmp.File("p.png").c_str(), 0644), 0);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The event comes when a file that was opened only for reading is closed, which is when the
    // program has finished reading a.png. The watch has to be in place before the program starts,
    // or the event could be missed.
    ASSERT_GE(inotify_add_watch(watch, tmp.File("a.png").c_str(), IN_CLOSE_NOWRITE), 0);
    // The program runs in the background, since the test has to act while it works. Opening the
    // FIFO for reading blocks until a writer comes, and that holds up the first file.
    kolvex_test::Started run({KOLVEXPNG_BIN, "--threads=2", "-q", "--in-place", "p.png", "a.png"},
                             tmp.path());
    // The FIFO's writer is opened only once a.png has been read and closed.
    char event[sizeof(struct inotify_event) + NAME_MAX + 1];
    // Blocks until the event arrives, so the removal below can't happen before the file has been
    // read.
    ASSERT_GT(read(watch, event, sizeof(event)), 0);
    close(watch);
    ASSERT_EQ(unlink(tmp.File("a.png").c_str()), 0);
    if (replaced) WriteFile(tmp.File("a.png"), "new");
    // This open waits until the program has the FIFO open for reading. Closing it without writing
    // gives the program an empty input, which releases the run and makes the first name fail.
    const int fifo = open(tmp.File("p.png").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    close(fifo);
    RunResult r = run.Finish();
    EXPECT_EQ(r.status, 2) << r.out;  // the FIFO gave no image
    // The optimizer's report is still printed, because the image had been read and a smaller
    // result found; the change to the file is noticed only when it comes to writing.
    EXPECT_NE(r.out.find("Optimizing a.png\nResult is smaller\nInput size: " +
                         std::to_string(loose.size())),
              std::string::npos)
        << r.out;
    // The file is counted as an error and not as smaller, unlike an output that merely couldn't be
    // written in prefix mode.
    EXPECT_NE(r.out.find("Error: the file was removed or changed while it was optimized, "
                         "nothing written.\n\nSummary for all files:\nFiles tried: 2\n"
                         "Files smaller: 0\nFiles saved: 0\nErrors: 2\n"),
              std::string::npos)
        << r.out;
    // A removed file must stay removed and a replacement must stay, with p.png beside it in both
    // cases. There is no temporary file in either set.
    const std::set<std::string> left =
        replaced ? std::set<std::string>{"a.png", "p.png"} : std::set<std::string>{"p.png"};
    EXPECT_EQ(kolvex_test::Listing(tmp.path()), left);
    if (replaced) {
      EXPECT_EQ(ReadFile(tmp.File("a.png")), Bytes({'n', 'e', 'w'}));
    }
  }
}

// Several files are optimized side by side, yet the report, the files and the
// status are those of one thread, also for a file named twice in place.
TEST(PngFiles, FilesInParallelKeepArgumentOrder) {
  // The first case mixes good files with failing ones. The second names p0.png twice, so the later
  // run has to start from the result of the earlier one, as it does with one thread.
  const std::vector<std::vector<std::string>> cases = {
      {"-q", "--prefix", "p0.png", "text.png", "p1.png", "missing.png", "p2.png", "p3.png"},
      {"-q", "--in-place", "p0.png", "p1.png", "p0.png", "tight.png", "p2.png"},
  };
  for (const auto& args : cases) {
    std::string outputs[2];
    std::map<std::string, Bytes> files[2];
    int status[2];
    // Pass 0 uses one thread and is the reference, pass 1 uses four. Each starts in a new
    // directory with the same files, so nothing is carried over from one to the other.
    for (int k = 0; k < 2; ++k) {
      TempDir tmp;
      for (int i = 0; i < 4; ++i) {
        std::string name = "p";
        name += std::to_string(i);
        name += ".png";
        // The index selects a different image for each file, so results assigned to the wrong name
        // would be seen.
        WriteFile(tmp.File(name), LoosePng(static_cast<unsigned char>(i)));
      }
      WriteFile(tmp.File("tight.png"), TightPng());
      WriteFile(tmp.File("text.png"), "not a PNG file");
      std::vector<std::string> argv = args;
      argv.insert(argv.begin(), k == 0 ? "--threads=1" : "--threads=4");
      RunResult r = RunPng(argv, tmp.path());
      outputs[k] = r.out;
      status[k] = r.status;
      // Collects the contents under their names, so the comparison covers both which files exist
      // and what they hold.
      for (const std::string& name : kolvex_test::Listing(tmp.path())) {
        files[k][name] = ReadFile(tmp.File(name));
      }
    }
    const std::string label = testing::PrintToString(args);
    EXPECT_EQ(outputs[1], outputs[0]) << label;
    EXPECT_EQ(status[1], status[0]) << label;
    EXPECT_TRUE(files[1] == files[0]) << label;
  }
}

// Every "\n" as a terminal shows it.
std::string OnTerminal(const std::string& text) {
  // A terminal sends a carriage return before each line feed: "a\n" is seen as "a\r\n".
  std::string shown;
  for (char c : text) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return shown;
}

// On a terminal a long file shows one line (its name, its place in the
// batch, the time so far) until it is done, erased before the next message;
// the messages are those of any other run. There is none with --verbose, or
// when standard output is no terminal.
TEST(PngFiles, ProgressLineOnlyOnATerminal) {
  const Bytes loose = LoosePng(6);
  const std::vector<std::string> args = {"-q", "--prefix", "a.png", "slow.png", "missing.png"};
  // The same run on plain files, without a terminal.
  TempDir plain;
  WriteFile(plain.File("a.png"), loose);
  WriteFile(plain.File("slow.png"), loose);
  // The messages of this run are the reference for the runs on a terminal. missing.png makes the
  // status 1 and places an error message after the slow file.
  const RunResult want = RunPng(args, plain.path());
  ASSERT_EQ(want.status, 1);

  // slow.png is a FIFO that gets its image once the line is shown.
  TempDir tmp;
  WriteFile(tmp.File("a.png"), loose);
  auto run = [&](const std::vector<std::string>& options, const std::string& out_path,
                 const std::string& wait_for) {
    // Removes the FIFO and the outputs of the previous call. An output left in place would change
    // the messages, since it would count as a result from an earlier run.
    for (const char* name : {"slow.png", "kolvex_a.png", "kolvex_slow.png"}) {
      std::remove(tmp.File(name).c_str());
    }
    EXPECT_EQ(mkfifo(tmp.File("slow.png").c_str(), 0644), 0);
    std::vector<std::string> argv = {KOLVEXPNG_BIN};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), args.begin(), args.end());
    // The helper gets the FIFO, the image to feed into it, an optional file for standard output
    // and the text to wait for before feeding. The wait keeps slow.png unfinished long enough for
    // the line to appear.
    return kolvex_test::RunOnTerminal(argv, tmp.path(), tmp.File("slow.png"),
                                      std::string(loose.begin(), loose.end()), out_path,
                                      wait_for);
  };
  const RunResult shown = run({}, "", " elapsed");
  EXPECT_EQ(shown.status, 1);
  // Takes the drawn lines out of what the terminal showed; each must be
  // erased before the next message.
  std::string messages;
  std::vector<std::string> drawn;
  bool on_screen = false;
  // Reads the output piece by piece. "\r\033[K" erases the line; another "\r" that isn't part of a
  // line break starts a drawn line, which runs up to the next "\033[K"; the rest is message text.
  // The erasing sequence has to be tested first because it begins with "\r" too.
  for (size_t at = 0; at < shown.out.size();) {
    if (shown.out.compare(at, 4, "\r\033[K") == 0) {
      on_screen = false;
      at += 4;
    } else if (shown.out[at] == '\r' && shown.out.compare(at, 2, "\r\n") != 0) {
      const size_t end = shown.out.find("\033[K", at);
      ASSERT_NE(end, std::string::npos) << shown.out;
      drawn.push_back(shown.out.substr(at + 1, end - at - 1));
      on_screen = true;
      // Steps over the three characters of "\033[K".
      at = end + 3;
    } else {
      // Message text while a line is still on screen would be mixed up with it, so the line must
      // have been erased by now.
      EXPECT_FALSE(on_screen) << "not erased before: " << shown.out.substr(at);
      messages += shown.out[at++];
    }
  }
  // Without the drawn lines the terminal must show the same text as the plain run, with only the
  // line breaks changed.
  EXPECT_EQ(messages, OnTerminal(want.out));
  bool slow_shown = false;
  for (const std::string& d : drawn) {
    EXPECT_TRUE(d.ends_with(" elapsed")) << d;
    // The place in the batch counts the names given after the options, so slow.png is 2 of 3. The
    // last digit of the time is left open, as it depends on when the line was drawn.
    slow_shown = slow_shown || d.starts_with("slow.png: file 2 of 3, 0:0");
  }
  EXPECT_TRUE(slow_shown) << shown.out;
  EXPECT_TRUE(kolvex_test::FileExists(tmp.File("kolvex_slow.png")));

  // Two runs that must not draw: one with --verbose on a terminal, one with standard output sent
  // to a file.
  for (const auto& [options, out_path] :
       {std::pair<std::vector<std::string>, std::string>{{"--verbose"}, ""},
        std::pair<std::vector<std::string>, std::string>{{}, tmp.File("out.txt")}}) {
    const RunResult r = run(options, out_path, "");
    EXPECT_EQ(r.status, 1);
    // Drawing and erasing both use an escape character, so its absence shows that no line was
    // drawn.
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
    if (!out_path.empty()) {
      // A file receives plain line feeds, so its text is compared with the reference without any
      // conversion.
      const Bytes written = ReadFile(out_path);
      EXPECT_EQ(std::string(written.begin(), written.end()), want.out);
    }
  }
}

// An animation whose acTL counts a frame it does not have is refused; the
// file stays as it was.
TEST(PngFiles, MalformedAnimationIsRefused) {
  TempDir tmp;
  const Bytes anim = AnimatedPng();
  WriteFile(tmp.File("anim.png"), anim);
  // With -y the overwrite is allowed in advance, so what protects the file here is the decoding
  // error.
  RunResult r = RunPng({"-q", "-y", "anim.png", "anim.png"}, tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Optimizing anim.png\nDecoding error 304: acTL frame count differs from the frames "
            "in the file\n\n");
  EXPECT_EQ(ReadFile(tmp.File("anim.png")), anim);
}

// An opaque 8-bit grey image using only 0, 85, 170 and 255, with a colour key
// of 1 that no pixel matches. The result is 2-bit grey, where the copied key
// 1 means 85: the result decodes, but those pixels turn transparent.
TEST(PngFiles, ResultShowingAnotherImageIsRefused) {
  TempDir tmp;
  Bytes lines;
  for (unsigned y = 0; y < 8; ++y) {
    // Each row starts with a filter type byte, and 0 means that the pixels follow unfiltered.
    lines.push_back(0);
    for (unsigned x = 0; x < 8; ++x) lines.push_back(static_cast<unsigned char>(85 * ((x + y) % 4)));
  }
  // For grey images tRNS holds one 16-bit big-endian level, so the bytes 0 and 1 are the key 1.
  const Bytes keyed = MakePng(8, 8, 0, 8, lines, 0, PngChunk("tRNS", {0, 1}));
  WriteFile(tmp.File("keyed.png"), keyed);
  // --keepchunks=tRNS is what makes the program copy the key as it is into the 2-bit result.
  RunResult r = RunPng({"-q", "-y", "--keepchunks=tRNS", "keyed.png", "keyed.png"}, tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Optimizing keyed.png\nError: verification of result failed.\n\n");
  EXPECT_EQ(ReadFile(tmp.File("keyed.png")), keyed);

  // Without that option the key isn't copied along, and the same input is optimized without an
  // error.
  r = RunPng({"-q", "-y", "keyed.png", "keyed.png"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(KolvexPNGSameImage(keyed, ReadFile(tmp.File("keyed.png")), false, false));
}

// A couple of runs with the engine itself, on tiny images.
TEST(PngFiles, WithTheEngine) {
  TempDir tmp;
  const Bytes loose = LoosePng(4), tight = TightPng();
  WriteFile(tmp.File("loose.png"), loose);
  WriteFile(tmp.File("tight.png"), tight);
  // No -q here, so the slow compression does the work. --always_kolvexify makes the program write
  // its own encoding of tight.png too, where otherwise the input's bytes might be copied and
  // nothing of the engine would be tested.
  RunResult r = RunPng({"--prefix=k_", "--always_kolvexify", "loose.png", "tight.png"},
                       tmp.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Bytes kl = ReadFile(tmp.File("k_loose.png")), kt = ReadFile(tmp.File("k_tight.png"));
  EXPECT_TRUE(KolvexPNGSameImage(loose, kl, false, false));
  EXPECT_TRUE(KolvexPNGSameImage(tight, kt, false, false));
  // Only loose.png has to shrink; the result for tight.png is allowed to be larger than its input.
  EXPECT_LT(kl.size(), loose.size());
  EXPECT_NE(r.out.find("Files tried: 2\n"), std::string::npos);
}

// Copies of a few PngSuite files, one per colour type and depth, plus a
// corrupt one.
TEST(PngFiles, PngSuiteImages) {
  const std::string suite = kolvex_test::PngSuiteDir();
  // The images aren't part of the test itself, so the test is skipped where they aren't installed.
  if (suite.empty()) GTEST_SKIP() << "PngSuite not found at " << KOLVEX_PNGSUITE_DIR;
  TempDir tmp;
  const std::vector<std::string> names = {"basn0g01.png", "basn2c16.png", "basn3p04.png",
                                          "basn4a08.png", "basn6a16.png", "basi6a08.png",
                                          "tbrn2c08.png", "tbbn3p08.png"};
  std::vector<std::string> args = {"-q", "--prefix=o_"};
  for (const std::string& n : names) {
    // The program works on copies, since it writes its outputs beside its inputs.
    std::filesystem::copy_file(suite + "/" + n, tmp.File(n));
    args.push_back(n);
  }
  // Kept out of names, because the loop below expects an output for each name there and this file
  // must give an error instead.
  std::filesystem::copy_file(suite + "/xhdn0g08.png", tmp.File("xhdn0g08.png"));
  args.push_back("xhdn0g08.png");
  RunResult r = RunPng(args, tmp.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Errors: 1\n"), std::string::npos);
  for (const std::string& n : names) {
    const Bytes in = ReadFile(tmp.File(n)), out = ReadFile(tmp.File("o_" + n));
    // Holds for every image without --always_kolvexify, as the input's own bytes are written when
    // the result would be larger.
    EXPECT_LE(out.size(), in.size()) << n;
    EXPECT_TRUE(KolvexPNGSameImage(in, out, false, false)) << n;
  }

  // The lossy options pass verification with exactly their allowances.
  r = RunPng({"-q", "--prefix=l_", "--lossy_8bit", "--lossy_transparent", "--always_kolvexify",
              "basn6a16.png", "tbrn2c08.png"},
             tmp.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string n : {"basn6a16.png", "tbrn2c08.png"}) {
    const Bytes in = ReadFile(tmp.File(n)), out = ReadFile(tmp.File("l_" + n));
    // The two flags admit the two kinds of loss that the options above cause; elsewhere both are
    // false and an exact match is needed.
    EXPECT_TRUE(KolvexPNGSameImage(in, out, true, true)) << n;
  }
  lodepng::State state;
  std::vector<unsigned char> pixels;
  unsigned w, h;
  // The comparison above would also accept a file still at 16 bits, so the depth is checked on its
  // own. It is read from info_png, which describes the file, because the decoded pixels are
  // converted to 8 bits in any case.
  ASSERT_EQ(lodepng::decode(pixels, w, h, state, ReadFile(tmp.File("l_basn6a16.png"))), 0u);
  EXPECT_EQ(state.info_png.color.bitdepth, 8u);
}

}  // namespace
