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

}  // namespace
