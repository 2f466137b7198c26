// The task pool: inline order at size 1, nesting without deadlock, the
// concurrency bound and failures reported in submission order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "sys/task_pool.h"

namespace {

TEST(TaskPool, SizeOneRunsEveryTaskInlineInSubmissionOrder) {
  for (KolvexTaskPool* pool : {static_cast<KolvexTaskPool*>(nullptr), new KolvexTaskPool(1)}) {
    std::vector<int> order;
    KolvexTaskGroup group(pool);
    for (int i = 0; i < 5; ++i) {
      group.Run([&order, i] { order.push_back(i); });
      // Inline means done before Run returns.
      EXPECT_EQ(order.size(), static_cast<size_t>(i + 1));
    }
    group.Run(3, [&order](size_t i) { order.push_back(5 + static_cast<int>(i)); });
    EXPECT_EQ(order.size(), 8u);
    group.Wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    delete pool;
  }
}

// Three levels of groups (files, parts, blocks) with far more tasks than
// threads: every task runs once, and no more than the pool's size at a time.
// Odd parts queue their blocks as one batch, and the last part waits for
// its own blocks only.
TEST(TaskPool, NestedGroupsFinishWithinThePoolSize) {
  for (unsigned size : {2u, 3u, 8u}) {
    KolvexTaskPool pool(size);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::vector<std::atomic<int>> done(4 * 5 * 6);
    auto enter = [&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
    };
    KolvexTaskGroup files(&pool);
    for (int f = 0; f < 4; ++f) {
      files.Run([&, f] {
        enter();
        KolvexTaskGroup parts(&pool);
        for (int p = 0; p < 5; ++p) {
          parts.Run([&, f, p] {
            enter();
            KolvexTaskGroup blocks(&pool);
            auto block = [&, f, p](size_t b) {
              enter();
              volatile unsigned spin = 0;
              for (int k = 0; k < 20000; ++k) spin = spin + k;
              ++done[(f * 5 + p) * 6 + b];
              --running;
            };
            if (p % 2 == 1) {
              blocks.Run(6, block);
            } else {
              for (size_t b = 0; b < 6; ++b) blocks.Run([&block, b] { block(b); });
            }
            --running;  // a waiting task is not running
            if (p == 4) {
              blocks.WaitOwn();
            } else {
              blocks.Wait();
            }
          });
        }
        --running;
        parts.Wait();
      });
    }
    files.Wait();
    for (auto& d : done) EXPECT_EQ(d.load(), 1);
    EXPECT_LE(peak.load(), static_cast<int>(size)) << "pool size " << size;
  }
}

// Tasks queued one by one or as one batch, waited for either way.
TEST(TaskPool, WaitRethrowsTheFirstFailureInSubmissionOrder) {
  struct Case {
    unsigned size;
    bool batch;
    bool own;
  };
  for (const Case c : {Case{1, false, false}, Case{1, true, false}, Case{4, false, false},
                       Case{4, true, false}, Case{4, false, true}, Case{4, true, true}}) {
    const unsigned size = c.size;
    KolvexTaskPool pool(size);
    KolvexTaskGroup group(&pool);
    std::atomic<int> ran{0};
    std::string message;
    auto task = [&ran](size_t i) {
      ++ran;
      if (i == 3 || i == 6) throw std::runtime_error("task " + std::to_string(i));
    };
    try {
      if (c.batch) {
        // The later failure comes first on 4 threads as often as not.
        group.Run(8, [&](size_t i) {
          if (i == 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          task(i);
        });
      } else {
        for (size_t i = 0; i < 8; ++i) group.Run([&task, i] { task(i); });
      }
      if (c.own) {
        group.WaitOwn();
      } else {
        group.Wait();
      }
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "task 3") << "pool size " << size << (c.batch ? ", batch" : "")
                                 << (c.own ? ", own" : "");
    if (size > 1) {
      // The other tasks still ran; the pool stays usable.
      EXPECT_EQ(ran.load(), 8);
      KolvexTaskGroup again(&pool);
      int x = 0;
      again.Run([&x] { x = 1; });
      again.Wait();
      EXPECT_EQ(x, 1);
    }
  }
}

// Results consumed in order, never more than the window started ahead of the
// one consumed, and no new work once consume says stop.
TEST(TaskPool, RunInOrderKeepsOrderWindowAndStop) {
  for (unsigned size : {1u, 2u, 6u}) {
    for (size_t window : {1u, 3u, 20u}) {
      KolvexTaskPool pool(size);
      const size_t n = 12;
      std::vector<std::atomic<int>> started(n);
      std::atomic<size_t> consumed{0};
      std::atomic<size_t> ahead_peak{0};
      std::vector<size_t> order;
      KolvexRunInOrder(
          &pool, n, window,
          [&](size_t i) {
            ++started[i];
            size_t ahead = i + 1 - consumed.load();
            size_t seen = ahead_peak.load();
            while (ahead > seen && !ahead_peak.compare_exchange_weak(seen, ahead)) {
            }
          },
          [&](size_t i) {
            order.push_back(i);
            consumed = i + 1;
            return i < 7;  // stop after consuming 7
          });
      EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
      const size_t bound = size == 1 ? 1 : window;
      EXPECT_LE(ahead_peak.load(), bound) << size << " threads, window " << window;
      for (size_t i = 0; i < n; ++i) {
        EXPECT_LE(started[i].load(), 1);
        if (i <= 7) {
          EXPECT_EQ(started[i].load(), 1);
        }
        if (i > 7 + bound) {
          EXPECT_EQ(started[i].load(), 0) << i;
        }
      }
    }
  }
}

// On a pool of two, a task that holds the worker until the others are done,
// so that those run one at a time on the waiting thread, in the order the
// pool hands them out.
class HeldWorker {
 public:
  HeldWorker(KolvexTaskPool* pool, int others) : group_(pool) {
    group_.Run([this, others] {
      started_ = true;
      while (done_.load() < others) std::this_thread::yield();
    });
    while (!started_.load()) std::this_thread::yield();
  }
  void Done() { ++done_; }
  void Wait() { group_.Wait(); }

 private:
  KolvexTaskGroup group_;
  std::atomic<bool> started_{false};
  std::atomic<int> done_{0};
};

TEST(TaskPool, QueuedTasksStartByPriorityThenSubmission) {
  KolvexTaskPool pool(2);
  HeldWorker worker(&pool, 5);
  std::vector<char> order;
  KolvexTaskGroup group(&pool);
  const std::pair<char, size_t> tasks[] = {{'a', 1}, {'b', 5}, {'c', 3}, {'d', 5}, {'e', 0}};
  for (auto [name, priority] : tasks) {
    group.Run([&, name] {
      order.push_back(name);
      worker.Done();
    }, priority);
  }
  group.Wait();
  worker.Wait();
  EXPECT_EQ(order, (std::vector<char>{'b', 'd', 'c', 'a', 'e'}));
}

// WaitOwn runs its own group's tasks, not another group's queued before them.
TEST(TaskPool, WaitOwnRunsNoOtherGroupOfItsDepth) {
  KolvexTaskPool pool(2);
  HeldWorker worker(&pool, 2);
  std::vector<char> order;
  KolvexTaskGroup other(&pool);
  KolvexTaskGroup own(&pool);
  other.Run([&] {
    order.push_back('o');
    worker.Done();
  });
  own.Run([&] {
    order.push_back('w');
    worker.Done();
  });
  own.WaitOwn();
  EXPECT_EQ(order, (std::vector<char>{'w'}));
  other.Wait();
  worker.Wait();
  EXPECT_EQ(order, (std::vector<char>{'w', 'o'}));
}

// WaitOwn leaves a deeper task to others while its own task runs
// elsewhere; the own task's thread gives the waiter time to take it first.
TEST(TaskPool, WaitOwnTakesNoDeeperTask) {
  KolvexTaskPool pool(2);
  const std::thread::id waiter = std::this_thread::get_id();
  std::atomic<bool> queued{false};
  std::atomic<bool> taken_by_waiter{false};
  KolvexTaskGroup own(&pool);
  own.Run([&] {
    KolvexTaskGroup inner(&pool);
    inner.Run([&] { taken_by_waiter = std::this_thread::get_id() == waiter; });
    queued = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    inner.Wait();
  });
  while (!queued.load()) std::this_thread::yield();
  own.WaitOwn();
  EXPECT_FALSE(taken_by_waiter.load());
}

TEST(TaskPool, DefaultSizeIsAtLeastOne) {
  EXPECT_GE(KolvexDefaultThreads(), 1u);
  KolvexTaskPool pool(0);
  EXPECT_EQ(pool.size(), KolvexDefaultThreads());
}

}  // namespace
