// The task pool: worker threads, per-depth queues and waiting that helps.
#include "task_pool.h"

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

unsigned KolvexDefaultThreads() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

unsigned KolvexThreadsToRun(unsigned requested) {
  const unsigned cores = KolvexDefaultThreads();
  return requested == 0 ? cores : std::min(requested, cores);
}

bool KolvexParseThreads(const char* text, unsigned* threads) {
  unsigned n = 0;
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    n = n * 10 + static_cast<unsigned>(*text - '0');
    if (n > KOLVEX_MAX_THREADS) n = KOLVEX_MAX_THREADS;
  }
  if (n == 0) return false;
  *threads = n;
  return true;
}

// Each thread's heap grows a few pages at a time by default; with fresh
// buffers faulted in on many threads at once, the growths' stops add up on
// the longest task (about a tenth of its time on 15 threads). Steps of some
// MiB of address space (pages still come as they are touched) leave a few
// dozen growths instead of hundreds. A heap also keeps up to one step of
// freed memory in use, so the threads share one total: 32 MiB each let the
// peak memory grow with the input's length, as heap after heap filled its
// step.
void KolvexGrowHeapsForThreads(unsigned threads) {
  const unsigned n = threads == 0 ? KolvexDefaultThreads() : threads;
  if (n == 1) return;
#if defined(__GLIBC__) && defined(M_TOP_PAD)
  constexpr unsigned kHeapSteps = 128u << 20;
  constexpr unsigned kStepMin = 8u << 20;
  constexpr unsigned kStepMax = 32u << 20;
  mallopt(M_TOP_PAD, static_cast<int>(std::clamp(kHeapSteps / n, kStepMin, kStepMax)));
#endif
}

KolvexTaskPool::KolvexTaskPool(unsigned threads)
    : size_(threads == 0 ? KolvexDefaultThreads() : threads) {
  workers_.reserve(size_ - 1);
  for (unsigned i = 1; i < size_; ++i) {
    try {
      workers_.emplace_back([this, i] { WorkerLoop(i); });
    } catch (const std::system_error&) {
      size_ = i;
      break;
    }
  }
}

KolvexTaskPool::~KolvexTaskPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
}

namespace {

// What the calling thread does for a pool: its index and the depth of the
// task it runs. Each thread reads and writes only its own, so the workers'
// workspace lookups take no lock; a thread outside the pool (pool null or
// another) counts as index 0 at depth 0.
struct ThreadState {
  const KolvexTaskPool* pool = nullptr;
  unsigned index = 0;
  unsigned depth = 0;
};
thread_local ThreadState this_thread_state;

}  // namespace

unsigned KolvexTaskPool::CurrentDepth() const {
  return this_thread_state.pool == this ? this_thread_state.depth : 0;
}

unsigned KolvexTaskPool::ThreadIndex() const {
  return this_thread_state.pool == this ? this_thread_state.index : 0;
}

void KolvexTaskPool::Submit(KolvexTaskGroup* group, std::function<void(size_t)> fn, size_t count,
                            size_t priority) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Batch* batch = &group->batches_.emplace_back(std::move(fn), count, group->submitted_);
    group->submitted_ += count;
    group->pending_ += count;
    if (queues_.size() <= group->depth_) queues_.resize(group->depth_ + 1);
    std::deque<Queued>& queue = queues_[group->depth_];
    auto after = std::find_if(queue.rbegin(), queue.rend(),
                              [priority](const Queued& q) { return q.priority >= priority; });
    queue.insert(after.base(), Queued{batch, group, priority});
    batch->queued = true;
  }
  changed_.notify_all();
}

bool KolvexTaskPool::Claim(std::deque<Queued>* queue, std::deque<Queued>::iterator it,
                           Taken* taken) {
  const Queued q = *it;
  const size_t index = q.batch->next.fetch_add(1, std::memory_order_relaxed);
  if (index + 1 >= q.batch->count) {
    queue->erase(it);
    q.batch->queued = false;
  }
  if (index >= q.batch->count) return false;
  *taken = Taken{q.batch, q.group, index};
  return true;
}

bool KolvexTaskPool::TakeTask(unsigned min_depth, Taken* taken) {
  for (size_t d = queues_.size(); d-- > min_depth;) {
    std::deque<Queued>& queue = queues_[d];
    while (!queue.empty()) {
      if (Claim(&queue, queue.begin(), taken)) return true;
    }
  }
  return false;
}

bool KolvexTaskPool::TakeOwnTask(const KolvexTaskGroup* group, Taken* taken) {
  if (group->depth_ >= queues_.size()) return false;
  std::deque<Queued>& queue = queues_[group->depth_];
  for (;;) {
    auto it = std::find_if(queue.begin(), queue.end(),
                           [group](const Queued& q) { return q.group == group; });
    if (it == queue.end()) return false;
    if (Claim(&queue, it, taken)) return true;
  }
}

// Called and returning with the lock held; runs the batch's indexes left
// without it, starting from the one taken.
void KolvexTaskPool::RunTask(std::unique_lock<std::mutex>* lock, const Taken& taken) {
  const ThreadState outer = this_thread_state;
  KolvexTaskGroup* group = taken.group;
  Batch* batch = taken.batch;
  this_thread_state = {this, ThreadIndex(), group->depth_};
  lock->unlock();
  std::exception_ptr error;
  size_t error_index = 0;
  size_t ran = 0;
  for (size_t i = taken.index; i < batch->count;
       i = batch->next.fetch_add(1, std::memory_order_relaxed)) {
    try {
      batch->fn(i);
    } catch (...) {
      if (!error) {
        error = std::current_exception();
        error_index = batch->first_index + i;  // indexes rise on one thread
      }
    }
    ++ran;
  }
  lock->lock();
  this_thread_state = outer;
  if (batch->queued) {
    // Its last index was claimed without the lock: the batch leaves the
    // queue before its group can end.
    std::deque<Queued>& queue = queues_[group->depth_];
    queue.erase(std::find_if(queue.begin(), queue.end(),
                             [batch](const Queued& q) { return q.batch == batch; }));
    batch->queued = false;
  }
  if (error && (!group->error_ || error_index < group->error_index_)) {
    group->error_ = error;
    group->error_index_ = error_index;
  }
  // Only a group's end changes what a sleeping thread waits for: new tasks
  // wake them when they are queued.
  group->pending_ -= ran;
  if (group->pending_ == 0) changed_.notify_all();
}

void KolvexTaskPool::WaitFor(KolvexTaskGroup* group, bool own) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (group->pending_ > 0) {
    Taken taken;
    if (own ? TakeOwnTask(group, &taken) : TakeTask(group->depth_, &taken)) {
      RunTask(&lock, taken);
    } else {
      changed_.wait(lock);
    }
  }
}

void KolvexTaskPool::WorkerLoop(unsigned index) {
  std::unique_lock<std::mutex> lock(mutex_);
  this_thread_state = {this, index, 0};
  for (;;) {
    Taken taken;
    if (TakeTask(0, &taken)) {
      RunTask(&lock, taken);
    } else if (stopping_) {
      return;
    } else {
      ++waiting_workers_;
      changed_.wait(lock);
      --waiting_workers_;
    }
  }
}

unsigned KolvexTaskPool::IdleWorkers() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t queued = 0;
  for (const std::deque<Queued>& queue : queues_) {
    for (const Queued& q : queue) {
      const size_t claimed = q.batch->next.load(std::memory_order_relaxed);
      queued += q.batch->count - std::min(q.batch->count, claimed);
    }
  }
  return queued < waiting_workers_ ? waiting_workers_ - static_cast<unsigned>(queued) : 0;
}

KolvexTaskGroup::KolvexTaskGroup(KolvexTaskPool* pool)
    : pool_(pool != nullptr && pool->size() > 1 ? pool : nullptr) {
  if (pool_ != nullptr) depth_ = pool_->CurrentDepth() + 1;
}

KolvexTaskGroup::~KolvexTaskGroup() {
  if (pool_ != nullptr) pool_->WaitFor(this, false);
}

void KolvexTaskGroup::Run(size_t count, std::function<void(size_t)> task, size_t priority) {
  if (count == 0) return;
  if (pool_ == nullptr) {
    for (size_t i = 0; i < count; ++i) task(i);
  } else {
    pool_->Submit(this, std::move(task), count, priority);
  }
}

void KolvexTaskGroup::Run(std::function<void()> task, size_t priority) {
  if (pool_ == nullptr) {
    task();
  } else {
    pool_->Submit(this, [task = std::move(task)](size_t) { task(); }, 1, priority);
  }
}

void KolvexRunInOrder(KolvexTaskPool* pool, size_t n, size_t window,
                      const std::function<bool(size_t)>& ahead,
                      const std::function<void(size_t)>& work,
                      const std::function<bool(size_t)>& consume) {
  if (window <= 1) pool = nullptr;
  KolvexRunInOrderWithin(
      pool, n, [window](size_t i, size_t next) { return next < i + window; }, ahead, work,
      consume);
}

void KolvexRunInOrderWithin(KolvexTaskPool* pool, size_t n,
                            const std::function<bool(size_t, size_t)>& room,
                            const std::function<bool(size_t)>& ahead,
                            const std::function<void(size_t)>& work,
                            const std::function<bool(size_t)>& consume) {
  if (pool == nullptr || pool->size() <= 1) {
    for (size_t i = 0; i < n; ++i) {
      work(i);
      if (!consume(i)) return;
    }
    return;
  }
  // One group per task, so that each can be waited for on its own.
  std::vector<std::unique_ptr<KolvexTaskGroup>> groups(n);
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (next < i) next = i;
    for (; next < n && (next == i || room(i, next)); ++next) {
      if (!ahead(next)) continue;
      groups[next] = std::make_unique<KolvexTaskGroup>(pool);
      groups[next]->Run([&work, next] { work(next); });
    }
    if (groups[i]) {
      groups[i]->Wait();
      groups[i].reset();
    } else {
      work(i);
    }
    if (!consume(i)) break;
  }
  // Work started but not consumed still runs to its end before returning.
  for (auto& g : groups) g.reset();
}

void KolvexTaskGroup::Wait() { Finish(false); }

void KolvexTaskGroup::WaitOwn() { Finish(true); }

void KolvexTaskGroup::Finish(bool own) {
  if (pool_ == nullptr) return;
  pool_->WaitFor(this, own);
  // Every task is done: what they captured goes before the caller goes on.
  batches_.clear();
  if (error_) {
    std::exception_ptr error = std::move(error_);
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}
