// Assertion failures, running out of memory and checked allocation.
#include "base/util.h"

#include "base/settings.h"

#include <cstdarg>
#include <cstdio>

// Ends the process on a failed assertion, throws a status when memory runs out, carries report
// text to a log or a collecting string, and runs the caller's progress callback. KolvexReport
// formats a line and Append decides where it goes. Threads share the progress counters as atomics,
// while one mutex admits a single callback at a time and guards the open flag.
void KolvexAssertFail(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
  std::fflush(stderr);
  std::abort();
}

void KolvexOutOfMemory(size_t bytes) { throw KolvexStatus::OutOfMemory(bytes); }

void KolvexOutOfMemorySilently() { throw KolvexStatus(KolvexStatus::Code::kOutOfMemoryQuiet); }


void KolvexLogText(KolvexLog* log, KolvexLogStream stream, const std::string& text) {
  if (log != nullptr && !text.empty()) log->Write(stream, text.data(), text.size());
}

void KolvexReportLines::Append(const char* text, size_t size) {
  if (size == 0) return;
  if (log_ != nullptr) {
    log_->Write(KolvexLogStream::kError, text, size);
  } else {
    text_.append(text, size);
  }
}

void KolvexReport(KolvexReportLines* report, const char* format, ...) {
  if (report == nullptr) return;
  va_list args;
  va_start(args, format);
  char small[256];
  // The first pass uses up a copy, leaving args unread for the second.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof(small), format, again);
  va_end(again);
  // n leaves out the terminator: 255 characters fit, 256 take the heap string, and a negative n
  // drops the line.
  if (n > 0 && static_cast<size_t>(n) < sizeof(small)) {
    report->Append(small, static_cast<size_t>(n));
  } else if (n > 0) {
    std::string line(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, args);
    report->Append(line.data(), static_cast<size_t>(n));
  }
  va_end(args);
}

void KolvexReportText(KolvexReportLines* report, const KolvexReportLines& lines) {
  KolvexReportText(report, lines.text());
}

void KolvexReportText(KolvexReportLines* report, const std::string& text) {
  if (report != nullptr) report->Append(text.data(), text.size());
}

void* KolvexCheckedMalloc(size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = std::malloc(bytes);
  if (!p) KolvexOutOfMemory(bytes);
  return p;
}

void* KolvexCheckedRealloc(void* ptr, size_t bytes) {
  // realloc to 0 may free the block and return null.
  if (bytes == 0) bytes = 1;
  void* p = std::realloc(ptr, bytes);
  if (!p) KolvexOutOfMemory(bytes);
  return p;
}

void KolvexProgressWatch::Check() {
  if (!cancelled() && callback_ != nullptr) {
    std::unique_lock<std::mutex> calling(calling_, std::try_to_lock);
    // Another thread's call may have asked to stop since the first look;
    // the lock shows it, and the callback is never called again.
    if (calling.owns_lock() && open_ && !cancelled()) {
      const uint64_t done = done_.load(std::memory_order_relaxed);
      uint64_t total = total_.load(std::memory_order_relaxed);
      // The counters are read separately, so done may be ahead.
      if (total < done) total = done;
      if (callback_(user_, done, total) != 0) cancelled_.store(true, std::memory_order_relaxed);
    }
  }
  // Outside the lock, so threads that skipped the callback stop too.
  if (cancelled()) throw KolvexStatus(KolvexStatus::Code::kCancelled);
}

void KolvexProgressWatch::Close() {
  // The mutex is not recursive: the callback itself must not call Close or Open.
  std::lock_guard<std::mutex> calling(calling_);
  open_ = false;
}

void KolvexProgressWatch::Open() {
  std::lock_guard<std::mutex> calling(calling_);
  open_ = true;
}

void KolvexProgressWatch::Finish() {
  const uint64_t total = total_.load(std::memory_order_relaxed);
  // Load and store are separate steps, so an AddDone running between them would be lost.
  if (done_.load(std::memory_order_relaxed) < total) done_.store(total, std::memory_order_relaxed);
  Check();
}
