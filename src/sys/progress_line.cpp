// The progress line's ticker thread and the erasing before other output.

#include "sys/progress_line.h"

#include <string>

namespace {

// A file is shown once it has run this long, and redrawn this often.
constexpr std::chrono::milliseconds kFirstShown{1000};
constexpr std::chrono::milliseconds kRefresh{250};
// Longest part of a file name shown (its end, which tells files apart).
constexpr size_t kNameShown = 40;

// Minutes are not carried into hours: 3725 seconds gives "62:05".
std::string Clock(int64_t seconds) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return buf;
}

}  // namespace

KolvexProgressLine::KolvexProgressLine(bool enabled, FILE* terminal, KolvexProgressKind kind)
    : enabled_(enabled), terminal_(terminal), kind_(kind) {
  if (enabled_) thread_ = std::thread([this] { Loop(); });
}

KolvexProgressLine::~KolvexProgressLine() {
  if (!enabled_) return;
  {
    // stop_ changes under the mutex so that Loop cannot test it and then miss the wake-up. The
    // lock ends before the join, because Loop must take the mutex again to leave its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    Erase();
  }
  wake_.notify_all();
  thread_.join();
}

// Only the pointers are kept, so both objects must live until the next call replaces them. Once
// this returns, Draw no longer reads the old ones.
void KolvexProgressLine::Watch(const std::string* name, const KolvexFileProgress* progress,
                               size_t number, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name;
  progress_ = progress;
  number_ = number;
  count_ = count;
}

// Loop needs the same mutex to draw, so the line stays away as long as the caller keeps the
// returned lock. Calling Watch or Pause meanwhile on that thread would deadlock.
std::unique_lock<std::mutex> KolvexProgressLine::Pause() {
  std::unique_lock<std::mutex> lock(mutex_);
  Erase();
  return lock;
}

void KolvexProgressLine::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // The wait releases the mutex, which lets Watch and Pause in between redraws. A spurious
    // wake-up merely redraws early.
    wake_.wait_for(lock, kRefresh);
    if (!stop_) Draw();
  }
}

// Call with mutex_ held, as for Draw: both use shown_.
void KolvexProgressLine::Erase() {
  if (!shown_) return;
  std::fputs("\r\033[K", terminal_);
  std::fflush(terminal_);
  shown_ = false;
}

void KolvexProgressLine::Draw() {
  if (!progress_ || progress_->started < 0) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const int64_t elapsed_ns = now - progress_->started;
  if (elapsed_ns < std::chrono::nanoseconds(kFirstShown).count()) return;
  const int64_t elapsed = elapsed_ns / 1000000000;
  const uint64_t done = progress_->done, total = progress_->total;
  // Appended piece by piece: chained operator+ trips a false -Wrestrict.
  std::string line = "\r";
  if (name_->size() > kNameShown) {
    line += "...";
    line += name_->substr(name_->size() - kNameShown);
  } else {
    line += *name_;
  }
  line += ": ";
  if (kind_ == KolvexProgressKind::kBatch) {
    line += "file ";
    line += std::to_string(number_);
    line += " of ";
    line += std::to_string(count_);
    line += ", ";
    line += Clock(elapsed);
    line += " elapsed";
  } else if (total == 0) {
    line += std::to_string(done / 1024);
    line += " KiB done, ";
    line += Clock(elapsed);
    line += " elapsed";
  } else {
    // done and total are loaded separately while the file is being worked on, so the ratio is
    // capped at 1.
    const double fraction =
        done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    line += std::to_string(static_cast<int>(fraction * 100));
    line += "% done, ";
    line += Clock(elapsed);
    line += " elapsed";
    if (fraction > 0) {
      line += ", about ";
      // Assumes a steady pace: 12 seconds at 0.42 give 28 in total, so 0:16 left. A zero fraction
      // never reaches this division.
      line += Clock(static_cast<int64_t>(static_cast<double>(elapsed) / fraction) - elapsed);
      line += " left";
    }
  }
  // Clears what a longer previous line left behind the new text.
  line += "\033[K";
  std::fputs(line.c_str(), terminal_);
  std::fflush(terminal_);
  shown_ = true;
}
