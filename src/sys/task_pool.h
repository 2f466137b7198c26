// One pool of worker threads per run, and groups of tasks that a caller
// waits for. Threads change when work runs, never what it computes: callers
// keep each task's results apart and join them in submission order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class KolvexTaskGroup;

/*
A pool of size N runs at most N tasks at once: N - 1 worker threads plus the
thread that waits on a group, which runs queued tasks while it waits instead
of sleeping. Tasks may create groups of their own and wait for them (files,
parts of a file, blocks of a part); a waiter only takes tasks nested at least
as deep as the ones it waits for, so nesting can neither deadlock nor grow a
thread's stack beyond the nesting depth. Size 1 starts no thread: every task
runs inline, at once, in submission order.
*/
class KolvexTaskPool {
 public:
  // threads 0 means KolvexDefaultThreads(); the count is started as given
  // (programs and libraries pass it through KolvexThreadsToRun first). When
  // the system refuses a thread the pool makes do with those it got (the
  // results are the same).
  explicit KolvexTaskPool(unsigned threads);
  ~KolvexTaskPool();
  KolvexTaskPool(const KolvexTaskPool&) = delete;
  KolvexTaskPool& operator=(const KolvexTaskPool&) = delete;

  unsigned size() const { return size_; }

  // 1..size()-1 on the pool's worker threads, 0 on any other thread. Working
  // memory kept per thread index is never used by two threads at once as
  // long as one outside thread at a time waits on the pool's groups.
  unsigned ThreadIndex() const;

  // Worker threads that would wait for work even after every queued task has
  // started: how much more work could start now.
  unsigned IdleWorkers();

 private:
  friend class KolvexTaskGroup;
  // The tasks of one Run: each thread that takes the batch runs the next
  // index left (claimed without the pool's lock) until none is, so a burst
  // of short tasks costs one lock per thread rather than two per task. The
  // batch stays queued until its last index is claimed.
  struct Batch {
    Batch(std::function<void(size_t)> f, size_t n, size_t first) : fn(std::move(f)), count(n),
                                                                    first_index(first) {}
    std::function<void(size_t)> fn;
    size_t count;
    size_t first_index;  // submission order within the group of task(0)
    std::atomic<size_t> next{0};
    bool queued = false;  // under the pool's lock
  };
  struct Queued {
    Batch* batch;
    KolvexTaskGroup* group;
    size_t priority;
  };
  // What a thread took: a batch and the first index it claimed.
  struct Taken {
    Batch* batch;
    KolvexTaskGroup* group;
    size_t index;
  };

  void Submit(KolvexTaskGroup* group, std::function<void(size_t)> fn, size_t count,
              size_t priority);
  void WaitFor(KolvexTaskGroup* group, bool own);
  unsigned CurrentDepth() const;
  // Claims an index of the queued batch at it, dropping the batch from the
  // queue once its last index is claimed; false when none was left.
  bool Claim(std::deque<Queued>* queue, std::deque<Queued>::iterator it, Taken* taken);
  // Takes from the deepest queued batch at depth >= min_depth; false when none.
  bool TakeTask(unsigned min_depth, Taken* taken);
  // Takes from the oldest queued batch of group.
  bool TakeOwnTask(const KolvexTaskGroup* group, Taken* taken);
  void RunTask(std::unique_lock<std::mutex>* lock, const Taken& taken);
  void WorkerLoop(unsigned index);

  unsigned size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::deque<Queued>> queues_;  // by depth, highest priority then oldest first
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  unsigned waiting_workers_ = 0;
};

// Tasks whose completion one caller waits for. pool null (or of size 1)
// runs each task inline inside Run. The first failure (in submission order)
// of a task is rethrown by Wait; the destructor waits without rethrowing.
class KolvexTaskGroup {
 public:
  explicit KolvexTaskGroup(KolvexTaskPool* pool);
  ~KolvexTaskGroup();
  KolvexTaskGroup(const KolvexTaskGroup&) = delete;
  KolvexTaskGroup& operator=(const KolvexTaskGroup&) = delete;

  // Queues task(0) .. task(count - 1), in that submission order, with one
  // wake-up of the waiting threads for them all (one each would cost more
  // than a burst of short tasks). Queued tasks of one depth start in order
  // of descending priority, equal ones in submission order: long tasks
  // first, so that none starts last. A task may create groups of its own
  // and wait for them.
  void Run(size_t count, std::function<void(size_t)> task, size_t priority = 0);
  void Run(std::function<void()> task, size_t priority = 0);

  // Both ways to wait run queued tasks meanwhile rather than sleep.
  //
  // Wait: takes any queued task of the group's depth or deeper, its own or
  // another group's; for long groups (parts, blocks' parses), where a
  // waiter that helps others loses nothing.
  void Wait();
  // Takes only this group's own tasks: for short groups whose end others
  // wait for (searches ahead, greedy slices, the splitter's jobs), which a
  // long unrelated task taken up meanwhile would hold up.
  void WaitOwn();

 private:
  friend class KolvexTaskPool;
  void Finish(bool own);
  KolvexTaskPool* pool_;
  unsigned depth_ = 0;
  size_t submitted_ = 0;
  size_t pending_ = 0;
  size_t error_index_ = 0;
  std::exception_ptr error_;
  // Its batches, kept until it is waited for (a deque never moves them).
  std::deque<KolvexTaskPool::Batch> batches_;
};

// Runs work(0), work(1), ... work(n - 1) and calls consume(i) on the calling
// thread in order of i, each once work(i) is done. A job that ahead(i)
// allows runs as a task, at most window of them started and not yet
// consumed; any other runs on the calling thread just before its consume,
// after every earlier one (for jobs that depend on what those write or
// read). consume returning false starts no further work (the work already
// started still finishes, unconsumed). Without a parallel pool, or with a
// window of 1, this is work(0), consume(0), work(1), consume(1)... on the
// calling thread.
void KolvexRunInOrder(KolvexTaskPool* pool, size_t n, size_t window,
                      const std::function<bool(size_t)>& ahead,
                      const std::function<void(size_t)>& work,
                      const std::function<bool(size_t)>& consume);
// The same with every job allowed ahead.
inline void KolvexRunInOrder(KolvexTaskPool* pool, size_t n, size_t window,
                             const std::function<void(size_t)>& work,
                             const std::function<bool(size_t)>& consume) {
  KolvexRunInOrder(pool, n, window, [](size_t) { return true; }, work, consume);
}
// The same with room(i, next) in place of the window: whether job next may
// start while job i is the oldest not consumed (asked for next = i + 1, i +
// 2, ... until it says no; next < i + window for the window above).
void KolvexRunInOrderWithin(KolvexTaskPool* pool, size_t n,
                            const std::function<bool(size_t, size_t)>& room,
                            const std::function<bool(size_t)>& ahead,
                            const std::function<void(size_t)>& work,
                            const std::function<bool(size_t)>& consume);

// The number of cores this process may run on (its CPU affinity), at least 1.
unsigned KolvexDefaultThreads();

// The threads to start for a request of `requested` (0: the default): never
// more than the cores this process may run on, since more would only
// share them, each with memory of its own, and a large request would fill
// the system's process table. The results are the same for any count.
unsigned KolvexThreadsToRun(unsigned requested);

// Most threads a command line may ask for.
constexpr unsigned KOLVEX_MAX_THREADS = 1024;

// The N of a "--threads=N" option: decimal digits only, at least 1; larger
// values than KOLVEX_MAX_THREADS count as it. False for anything else.
bool KolvexParseThreads(const char* text, unsigned* threads);

// For a program about to start its pool of `threads` (0: the default): lets
// the C library grow its heaps in large steps when several threads work, as
// each growth briefly holds back every thread's page faults. The library
// itself never changes the allocator's settings.
void KolvexGrowHeapsForThreads(unsigned threads);
