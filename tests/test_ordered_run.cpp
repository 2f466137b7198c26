// Files of one command line side by side: results are finished in order, no
// further ahead than the window, and a job that reads what an earlier one
// writes waits for its turn.
#include "cli/ordered_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "sys/task_pool.h"
#include "test_support.h"

namespace {

using kolvex_test::TempDir;
using kolvex_test::WriteFile;

// What an ordered run consumed, and whether a job started where it may not.
struct OrderLog {
  std::vector<size_t> finished;
  std::atomic<size_t> finishes{0};
  std::atomic<bool> too_far{false};

  bool Consume(size_t i) {
    finished.push_back(i);
    ++finishes;
    return true;
  }
  void ExpectAllInOrder(size_t n) const {
    ASSERT_EQ(finished.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(finished[i], i);
    EXPECT_FALSE(too_far);
  }
};

TEST(OrderedRun, FinishesInOrderWithinTheWindow) {
  KolvexTaskPool pool(4);
  const size_t n = 40, window = 3;
  std::vector<int> computed(n, 0);
  OrderLog order;
  KolvexRunInOrder(
      &pool, n, window, [](size_t i) { return i % 7 != 3; },
      [&](size_t i) {
        if (i >= order.finishes.load() + window) order.too_far = true;
        // Jobs that may not run ahead run only once all before them finished.
        if (i % 7 == 3 && order.finishes.load() != i) order.too_far = true;
        usleep(static_cast<useconds_t>((n - i) * 50));
        computed[i] = 1;
      },
      [&](size_t i) {
        EXPECT_EQ(computed[i], 1) << i;
        return order.Consume(i);
      });
  order.ExpectAllInOrder(n);
}

// Room by weight: two jobs ahead always, up to six while their weights from
// the oldest unfinished one on sum to at most 10.
TEST(OrderedRun, StartsOnlyWhereTheRoomAllows) {
  KolvexTaskPool pool(4);
  const std::vector<size_t> weight = {1, 1, 1, 1, 1, 1, 1, 9, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                      1, 1, 20, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const size_t n = weight.size();
  auto room = [&](size_t oldest, size_t next) {
    if (next < oldest + 2) return true;
    size_t sum = 0;
    for (size_t k = oldest; k <= next; k++) sum += weight[k];
    return next < oldest + 6 && sum <= 10;
  };
  OrderLog order;
  KolvexRunInOrderWithin(
      &pool, n, room, [](size_t) { return true; },
      [&](size_t i) {
        if (!room(order.finishes.load(), i)) order.too_far = true;
        usleep(static_cast<useconds_t>((n - i) * 50));
      },
      [&](size_t i) { return order.Consume(i); });
  order.ExpectAllInOrder(n);
}

TEST(OrderedRun, JobsReadingEarlierOutputsWaitForTheirTurn) {
  TempDir dir;
  for (const char* name : {"a", "b", "a.gz", "pipe-like"}) WriteFile(dir.File(name), "x");
  ASSERT_EQ(symlink("b", dir.File("b.gz").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0644), 0);
  auto f = [&](const char* name) { return dir.File(name); };
  // a writes a.gz, which the third job reads; b.gz is a link to b, so
  // writing it rewrites b (read by the fifth job); missing inputs and a FIFO
  // are read in their turn; "" writes no file.
  const std::vector<std::string> inputs = {f("a"), f("b"), f("a.gz"), f("missing"), f("b"),
                                           f("fifo"), f("pipe-like")};
  const std::vector<std::string> outputs = {f("a.gz"), f("b.gz"), "", "", "", "", ""};
  const std::vector<bool> want = {true, true, false, false, false, false, true};
  EXPECT_EQ(KolvexIndependentJobs(inputs, outputs), want);
}

// One file per thread may always start; beyond that, small files may while
// the inputs from the oldest on stay within the budget, a job that is not an
// independent regular file counting as the whole budget.
TEST(OrderedRun, FilesAheadOnePerThreadAndMoreWhileSmall) {
  TempDir dir;
  const size_t sizes[] = {10, 10, 10, 10, 10, 10, 90, 10};
  std::vector<std::string> inputs;
  for (size_t i = 0; i < 8; ++i) {
    inputs.push_back(dir.File("f" + std::to_string(i)));
    WriteFile(inputs.back(), std::string(sizes[i], 'x'));
  }
  inputs.push_back(dir.File("missing"));
  inputs.push_back(dir.File("f0"));
  std::vector<bool> independent(inputs.size(), true);
  independent[9] = false;
  const KolvexFilesAhead window(2, inputs, independent);
  const KolvexFilesAhead small(2, inputs, independent, 3, 60);
  const struct {
    size_t oldest, next;
    bool window, small;
  } cases[] = {
      {0, 1, true, true},    // one per thread
      {0, 2, false, true},   // 30 bytes from the oldest on
      {0, 5, false, true},   // 60: the budget
      {0, 6, false, false},  // beyond three per thread
      {1, 6, false, false},  // within three per thread, but 140 bytes
      {6, 7, true, true},    // one per thread, whatever the size
      {5, 8, false, false},  // 110 bytes and a missing input, the whole budget
      {7, 8, true, true},   {8, 9, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window(c.oldest, c.next), c.window) << c.oldest << " " << c.next;
    EXPECT_EQ(small(c.oldest, c.next), c.small) << c.oldest << " " << c.next;
  }
  // A job that reads an earlier one's output counts as the whole budget.
  std::vector<bool> second_waits = independent;
  second_waits[1] = false;
  EXPECT_FALSE(KolvexFilesAhead(2, inputs, second_waits, 3, 60)(0, 2));
  EXPECT_TRUE(small(0, 2));
}

}  // namespace
