// The manual pages document every option the help texts list: each one must
// be the tag of an entry (the line after a .TP request) of its page.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using kolvex_test::Lines;
using kolvex_test::ReadFile;

// The options that begin a line of the help text: "  -c    ...",
// "--prefix=[fileprefix]: ...".
std::set<std::string> HelpOptions(const std::string& help) {
  static const std::regex option(R"(^\s*(--?[A-Za-z0-9_#]+))");
  std::set<std::string> found;
  for (const std::string& line : Lines(help)) {
    std::smatch m;
    if (std::regex_search(line, m, option)) found.insert(m[1]);
  }
  return found;
}

// Roff source as read: font changes dropped, \- and \e as typed.
std::string PlainRoff(std::string line) {
  static const std::regex font(R"(\\f[BIRP])");
  line = std::regex_replace(line, font, "");
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '-' || line[i + 1] == 'e')) {
      out += line[i + 1] == '-' ? '-' : '\\';
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

// Every option named in the tag lines of the page.
std::set<std::string> PageOptions(const std::string& page) {
  static const std::regex option(R"((^|[^A-Za-z0-9_-])(--?[A-Za-z0-9_#]+))");
  std::set<std::string> found;
  const std::vector<std::string> lines = Lines(page);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    const std::string tag = PlainRoff(lines[i + 1]);
    for (std::sregex_iterator it(tag.begin(), tag.end(), option), end; it != end; ++it) {
      found.insert((*it)[2]);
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

}  // namespace
