// The progress line of long runs: one line on a terminal, rewritten in place
// and erased before anything else is printed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

// How far one file has come; its compression fills it in.
struct KolvexFileProgress {
  std::atomic<uint64_t> done{0};     // input bytes parsed
  std::atomic<uint64_t> total{0};    // input size, 0 while unknown
  std::atomic<int64_t> started{-1};  // steady-clock nanoseconds, -1 before the start

  void Start() {
    started = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
  }
};

// What the line tells after the file's name.
enum class KolvexProgressKind {
  kBytes,  // "name: 42% done, 0:12 elapsed, about 0:17 left"
  kBatch,  // "name: file 2 of 5, 0:12 elapsed"
};

// One line for the file being waited for, shown once it has run a second,
// refreshed a few times a second. A disabled line draws nothing and starts
// no thread.
class KolvexProgressLine {
 public:
  KolvexProgressLine(bool enabled, FILE* terminal,
                     KolvexProgressKind kind = KolvexProgressKind::kBytes);
  ~KolvexProgressLine();
  KolvexProgressLine(const KolvexProgressLine&) = delete;
  KolvexProgressLine& operator=(const KolvexProgressLine&) = delete;

  // The file whose progress is shown from now on (null: none); number of
  // count is its place in the batch.
  void Watch(const std::string* name, const KolvexFileProgress* progress, size_t number = 0,
             size_t count = 0);

  // Erases the line and keeps it away while the holder prints.
  std::unique_lock<std::mutex> Pause();

 private:
  void Loop();
  void Draw();
  void Erase();

  const bool enabled_;
  FILE* const terminal_;
  const KolvexProgressKind kind_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool shown_ = false;
  const std::string* name_ = nullptr;
  const KolvexFileProgress* progress_ = nullptr;
  size_t number_ = 0;
  size_t count_ = 0;
  std::thread thread_;
};
