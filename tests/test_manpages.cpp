// The manual pages document every option the help texts list: each one must
// be the tag of an entry (the line after a .TP request) of its page.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using kolvex_test::Lines;
using kolvex_test::ReadFile;

bool OptionChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '#'; }

// The option that starts at s[i] ("-c", "--i#", "--prefix"), or "".
std::string OptionAt(const std::string& s, size_t i) {
  size_t j = i;
  while (j < s.size() && j < i + 2 && s[j] == '-') ++j;
  if (j == i) return "";
  size_t k = j;
  while (k < s.size() && OptionChar(s[k])) ++k;
  return k == j ? "" : s.substr(i, k - i);
}

// The options that begin a line of the help text: "  -c    ...",
// "--prefix=[fileprefix]: ...".
std::set<std::string> HelpOptions(const std::string& help) {
  std::set<std::string> found;
  for (const std::string& line : Lines(help)) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::string option = OptionAt(line, start);
    if (!option.empty()) found.insert(option);
  }
  return found;
}

// Roff source as read: font changes (\fB, \fI, \fR, \fP) dropped, \- as "-".
std::string PlainRoff(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      if (line[i + 1] == '-') {
        out += '-';
        ++i;
        continue;
      }
      if (line[i + 1] == 'f' && i + 2 < line.size()) {
        i += 2;
        continue;
      }
    }
    out += line[i];
  }
  return out;
}

// Every option named in the tag lines (the line after each .TP) of the page.
std::set<std::string> PageOptions(const std::string& page) {
  std::set<std::string> found;
  const std::vector<std::string> lines = Lines(page);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    const std::string tag = PlainRoff(lines[i + 1]);
    for (size_t k = 0; k < tag.size(); ++k) {
      if (k > 0 && (OptionChar(tag[k - 1]) || tag[k - 1] == '-')) continue;
      const std::string option = OptionAt(tag, k);
      if (!option.empty()) found.insert(option);
    }
  }
  return found;
}

TEST(ManualPages, EveryHelpOptionHasAnEntry) {
  struct Page {
    std::string program;
    std::string page;
  };
  std::vector<Page> pages = {{KOLVEX_BIN, "man/kolvex.1"}};
#ifdef KOLVEXPNG_BIN
  pages.push_back({KOLVEXPNG_BIN, "man/kolvexpng.1"});
#endif
  for (const Page& p : pages) {
    kolvex_test::RunResult r = kolvex_test::Run({p.program, "-h"});
    ASSERT_EQ(r.status, 0) << p.program;
    const std::set<std::string> help = HelpOptions(r.out + r.err);
    // Guards the extraction itself: every help text lists --version.
    ASSERT_TRUE(help.count("--version")) << p.program << ":\n" << r.out << r.err;
    const kolvex_test::Bytes source = ReadFile(std::string(KOLVEX_SOURCE_DIR) + "/" + p.page);
    const std::set<std::string> documented =
        PageOptions(std::string(source.begin(), source.end()));
    for (const std::string& option : help) {
      EXPECT_TRUE(documented.count(option)) << option << " has no entry in " << p.page;
    }
  }
}

// A page in the tree is what is installed and what `man -l` shows: its
// footer names the version the program reports, and it carries a date.
TEST(ManPages, HeaderNamesTheProgramsVersionAndADate) {
  for (const char* page : {"man/kolvex.1", "man/kolvexpng.1"}) {
    const kolvex_test::Bytes source = ReadFile(std::string(KOLVEX_SOURCE_DIR) + "/" + page);
    const std::string th = Lines(std::string(source.begin(), source.end())).at(0);
    const kolvex_test::RunResult r = kolvex_test::Run({KOLVEX_BIN, "--version"});
    ASSERT_EQ(r.status, 0);
    std::string version = r.out.substr(r.out.find(' ') + 1);
    while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.pop_back();
    EXPECT_NE(th.find("\"kolvex " + version + "\""), std::string::npos) << page << ": " << th;
    bool dated = false;
    for (size_t i = 0; i + 10 <= th.size(); ++i) {
      const std::string d = th.substr(i, 10);
      dated = dated || (std::isdigit(static_cast<unsigned char>(d[0])) && d[4] == '-' && d[7] == '-');
    }
    EXPECT_TRUE(dated) << page << " has no date: " << th;
  }
}

}  // namespace
