// Whole-file input: the reported size is only a hint, the limit holds for
// sized files at once and for streams once that much has arrived.
#include "sys/read_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>

#include "sys/safe_file.h"
#include "test_support.h"

using kolvex_test::Bytes;
using kolvex_test::Listing;
using kolvex_test::TempDir;
using kolvex_test::WriteFile;

namespace {

using Code = KolvexStatus::Code;

// Reads n bytes written into a pipe by another thread.
KolvexStatus ReadPipe(size_t n, size_t limit, Bytes* data) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const Bytes sent = kolvex_test::RandomBytes(n, 3);
  std::thread writer([&] {
    size_t off = 0;
    while (off < sent.size()) {
      ssize_t put = write(fds[1], sent.data() + off, sent.size() - off);
      if (put <= 0) break;
      off += static_cast<size_t>(put);
    }
    close(fds[1]);
  });
  const KolvexStatus status = KolvexReadWholeFd(fds[0], limit, data);
  close(fds[0]);  // unblocks a writer left with bytes nobody reads
  writer.join();
  if (status.ok()) {
    EXPECT_EQ(*data, sent);
  }
  return status;
}

TEST(ReadFile, StreamsAreReadToTheEndWithinTheLimit) {
  Bytes data;
  // Around the first buffer size, and beyond it.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537},
                   size_t{300000}}) {
    EXPECT_EQ(ReadPipe(n, 1 << 20, &data).code(), Code::kOk) << n;
  }
  EXPECT_EQ(ReadPipe(100000, 100000, &data).code(), Code::kOk);
  EXPECT_EQ(ReadPipe(100001, 100000, &data).code(), Code::kTooLarge);
  EXPECT_TRUE(data.empty());
}

TEST(ReadFile, SizesAreHintsAndLimitsHoldAtOnce) {
  TempDir dir;
  Bytes data;
  // A pseudo-file says its size is 0.
  EXPECT_EQ(KolvexReadWholeFile("/proc/self/status", 1 << 20, &data).code(), Code::kOk);
  EXPECT_FALSE(data.empty());

  const Bytes text = kolvex_test::TextLike(5000, 1);
  WriteFile(dir.File("t"), text);
  EXPECT_EQ(KolvexReadWholeFile(dir.File("t").c_str(), 5000, &data).code(), Code::kOk);
  EXPECT_EQ(data, text);
  EXPECT_EQ(KolvexReadWholeFile(dir.File("t").c_str(), 4999, &data).code(), Code::kTooLarge);

  // A sparse terabyte is refused from its size, without reading.
  WriteFile(dir.File("huge"), Bytes{});
  ASSERT_EQ(truncate(dir.File("huge").c_str(), off_t{1} << 40), 0);
  EXPECT_EQ(KolvexReadWholeFile(dir.File("huge").c_str(), 0x7fffffff, &data).code(),
            Code::kTooLarge);

  EXPECT_EQ(KolvexReadWholeFile(dir.path().c_str(), 100, &data).code(), Code::kCannotOpen);
  EXPECT_EQ(KolvexReadWholeFile(dir.File("missing").c_str(), 100, &data).code(),
            Code::kCannotOpen);
}

}  // namespace

// A walked folder swapped for a symbolic link out of the tree is not
// entered, wherever on the way it is; a folder opened before the swap is
// still the one read from and written into, not what its name leads to now.
TEST(ReadFile, WalkedFoldersAreReachedOnlyThroughRealFolders) {
  for (const std::string swapped : {"a", "a/b"}) {
    TempDir root, outside;
    ASSERT_EQ(mkdir(root.File("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.File("a/b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.File("b").c_str(), 0755), 0);
    WriteFile(root.File("a/b/f"), "inside");
    WriteFile(outside.File("b/f"), "outside");
    const int root_fd = open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_fd, 0);
    const int before = KolvexOpenFolderBelow(root_fd, "a/b");
    ASSERT_GE(before, 0) << swapped;

    ASSERT_EQ(rename(root.File(swapped).c_str(), root.File("moved").c_str()), 0);
    const std::string target = swapped == "a" ? outside.path() : outside.File("b");
    ASSERT_EQ(symlink(target.c_str(), root.File(swapped).c_str()), 0);
    errno = 0;
    EXPECT_EQ(KolvexOpenFolderBelow(root_fd, "a/b"), -1) << swapped;
    EXPECT_EQ(errno, ELOOP) << swapped;

    Bytes data;
    EXPECT_EQ(KolvexReadWalkedFileAt(before, "f", 100, &data).code(), Code::kOk) << swapped;
    EXPECT_EQ(data, Bytes({'i', 'n', 's', 'i', 'd', 'e'})) << swapped;
    EXPECT_TRUE(KolvexWriteFileSafelyAt(before, "f.gz", data.data(), data.size())) << swapped;
    EXPECT_EQ(Listing(outside.File("b")), std::set<std::string>{"f"}) << swapped;
    const std::string kept = swapped == "a" ? root.File("moved/b") : root.File("moved");
    EXPECT_EQ(Listing(kept), (std::set<std::string>{"f", "f.gz"})) << swapped;
    close(before);
    close(root_fd);
  }
}
