// Helpers shared by the test programs: a real inflater, running the built
// programs, temporary directories and file access.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace kolvex_test {

using Bytes = std::vector<unsigned char>;

enum class Container { kGzip, kZlib, kRaw };

// Inflates with zlib. Returns false (and sets *error) when zlib rejects the
// stream or when bytes follow the end of the stream (gzip: after the last
// member).
bool Inflate(const Bytes& compressed, Container container, Bytes* out, std::string* error);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs program with args (argv[0] = program) in directory cwd (empty: the
// current one), feeding stdin_data on standard input.
RunResult Run(const std::vector<std::string>& argv, const std::string& stdin_data = "",
              const std::string& cwd = "");

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);

// Deterministic test inputs.
Bytes RandomBytes(size_t n, unsigned seed);
Bytes TextLike(size_t n, unsigned seed);  // words from a small vocabulary

// Names in a directory, without "." and "..".
std::set<std::string> Listing(const std::string& dir);

// Text split at line feeds (a final line feed ends the last line).
std::vector<std::string> Lines(const std::string& text);

// A complete PNG chunk: length, type, data and CRC.
Bytes PngChunk(const std::string& type, const Bytes& data);

// The PNG test suite folder, or "" when it is not there.
std::string PngSuiteDir();

}  // namespace kolvex_test
