// The compression settings and the figures that the deflate stream, the
// containers and the part driver share; below every other engine file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class KolvexReportLines;

// The defaults, set here alone, are those the compressor's command line
// starts from.
struct KolvexSettings {
  int verbose = 0;             // make the engine's report lines
  int verbose_iterations = 0;  // report every optimal-parsing iteration
  int iterations = 15;         // optimal-parsing iterations per block, at least 1
  int split_blocks = 1;        // cut each part into several blocks
  int max_blocks = 15;         // most blocks per part; 0 means no limit
  int best = 0;                // also try costlier encodings, keep the smallest
  int best_starts = 4;         // with best, the most starts a small part is refined from
  // When set, the input bytes of every block whose optimal parse is done are
  // added here, for a progress display; nothing else reads it.
  std::atomic<uint64_t>* progress = nullptr;
  // The caller's progress callback, asked at every part and every iteration
  // of a block whether to go on (null: never).
  class KolvexProgressWatch* watch = nullptr;
  // Working memory kept between calls that run on one pool (null: each call
  // makes its own); see KolvexEngineMemory. It changes no byte.
  class KolvexEngineMemory* memory = nullptr;
};

/*
A caller's progress callback, told done and total from whichever thread
reaches a check point, one call at a time, and never waited for: a thread
that finds another one calling goes on. Once the callback returns non-zero,
every check point throws the cancelled KolvexStatus. Nothing it does changes the
output. Between a stream's calls its parts read ahead go on compressing,
but the caller is told only while a call of its own works (see Close).
*/
class KolvexProgressWatch {
 public:
  using Callback = int (*)(void* user, uint64_t done, uint64_t total);
  // counts_parsed: done counts the input bytes that the engine's optimal
  // parse has been through, else only what AddDone adds.
  KolvexProgressWatch(Callback callback, void* user, bool counts_parsed)
      : callback_(callback), user_(user), counts_parsed_(counts_parsed) {}

  void AddTotal(uint64_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
  void AddDone(uint64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }
  void AddParsed(uint64_t n) {
    if (counts_parsed_) AddDone(n);
  }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  // Throws the cancelled KolvexStatus when the callback asked to stop, now
  // or before.
  void Check();
  // The last check point of a call, once its threads are done: the callback
  // always sees done == total, so a caller's last answer is always heard.
  void Finish();
  // Until Open, check points call no callback (they still throw once the
  // caller has asked to stop); a callback in progress on another thread
  // has returned when Close does. A watch starts open.
  void Close();
  void Open();

 private:
  Callback callback_;
  void* user_;
  bool counts_parsed_;
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> total_{0};
  std::atomic<bool> cancelled_{false};
  std::mutex calling_;  // held while the callback runs
  bool open_ = true;    // under calling_
};

// Null-safe: the check points of the engine and of the PNG flow.
inline void KolvexCheckProgress(KolvexProgressWatch* watch) {
  if (watch != nullptr) watch->Check();
}

inline void KolvexInitSettings(KolvexSettings* settings) { *settings = KolvexSettings(); }

// The deflate stream hands the part driver master blocks of this many input
// bytes, which bounds the driver's working memory.
constexpr size_t KOLVEX_PART_SIZE = 1000000;

// The "Compression: %f%% Removed" figure: 100 x (insize - outsize) / insize,
// negative when the output is larger. An empty input prints 0 rather than
// the NaN or infinity a division by zero would give.
inline double KolvexRemovedPercent(size_t insize, size_t outsize) {
  if (insize == 0) return 0.0;
  return (static_cast<double>(insize) - static_cast<double>(outsize)) * 100.0 /
         static_cast<double>(insize);
}
