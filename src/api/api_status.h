// What both C libraries' entries share: the one place where the engine's
// failures become statuses (no exception crosses into a C caller), the
// caller's log and progress callbacks, and settings structs of any size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "base/settings.h"
#include "base/status.h"
#include "base/util.h"
#include "kolvex/kolvex.h"

// The status a caller sees for a failure of the libraries (the PNG entry
// looks at kPngInput's detail itself first).
inline kolvex_status KolvexApiStatus(const KolvexStatus& failure) {
  switch (failure.code()) {
    case KolvexStatus::Code::kOk: return KOLVEX_OK;
    case KolvexStatus::Code::kOutOfMemory:
    case KolvexStatus::Code::kOutOfMemoryQuiet: return KOLVEX_OUT_OF_MEMORY;
    case KolvexStatus::Code::kCancelled: return KOLVEX_CANCELLED;
    case KolvexStatus::Code::kPngInput: return KOLVEX_PNG_DECODE_ERROR;
    case KolvexStatus::Code::kCannotOpen:
    case KolvexStatus::Code::kReadError:
    case KolvexStatus::Code::kWriteError:
    case KolvexStatus::Code::kTooLarge: break;  // the entries read and write no files
  }
  KOLVEX_ASSERT(false);
  return KOLVEX_INVALID_ARGUMENT;
}

// Runs an entry's work, which gives its own status unless a failure is
// thrown from it.
template <typename F>
kolvex_status KolvexStatusOf(F&& run) {
  kolvex_status status = KOLVEX_OK;
  const KolvexStatus failure = KolvexStatusOfRun([&] {
    status = run();
    return KolvexStatus();
  });
  return failure.ok() ? status : KolvexApiStatus(failure);
}

// Hands the report text to the caller's log one line at a time, without its
// newline; a line cut between two writes is joined first. Null: dropped.
class KolvexCallerLog final : public KolvexLog {
 public:
  KolvexCallerLog(kolvex_log_fn log, void* user) : log_(log), user_(user) {}
  void Write(KolvexLogStream, const char* text, size_t size) override {
    if (log_ == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < size; ++i) {
      if (text[i] != '\n') {
        line_ += text[i];
        continue;
      }
      log_(user_, line_.c_str());
      line_.clear();
    }
  }
  // What is left without a newline, at the end of a call.
  void Flush() {
    if (log_ == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!line_.empty()) log_(user_, line_.c_str());
    line_.clear();
  }

 private:
  kolvex_log_fn log_;
  void* user_;
  std::mutex mutex_;
  std::string line_;
};

// Reads a caller's settings struct of struct_size bytes over the defaults:
// whole fields only, those ending within struct_size; a larger struct from a newer header gives the fields
// known here. False for a struct_size of 0.
template <typename Settings, size_t kFields>
bool KolvexReadCallerSettings(const Settings* given, const Settings& defaults,
                              const size_t (&field_ends)[kFields], Settings* out) {
  *out = defaults;
  size_t size = 0;
  std::memcpy(&size, given, sizeof(size));
  if (size < sizeof(size_t)) return false;
  size_t covered = 0;
  for (size_t end : field_ends) {
    if (end <= size) covered = std::max(covered, end);
  }
  std::memcpy(static_cast<void*>(out), given, std::min(covered, sizeof(Settings)));
  out->struct_size = sizeof(Settings);
  return true;
}

#define KOLVEX_FIELD_END(type, field) (offsetof(type, field) + sizeof(type::field))

// A format given by the caller, checked as an integer before it is used as
// one of the enum's values.
inline bool KolvexValidFormat(const kolvex_format& format) {
  unsigned raw = 0;
  static_assert(sizeof(format) == sizeof(raw));
  std::memcpy(&raw, &format, sizeof(raw));
  return raw <= KOLVEX_DEFLATE;
}

// The caller's progress callback for one call, on what it counts.
struct KolvexCallerProgress {
  KolvexCallerProgress(kolvex_progress_fn progress, void* user, bool counts_parsed)
      : watch(progress, user, counts_parsed),
        active(progress != nullptr) {}
  KolvexProgressWatch* get() { return active ? &watch : nullptr; }
  KolvexProgressWatch watch;
  bool active;
};
