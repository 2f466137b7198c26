// How work inside the libraries ends when it does not succeed: one type for
// the engine, the containers, the PNG flow and the system helpers. It is
// returned where the caller can act on it and thrown where a failure deep
// down has no other way out (an allocation ten calls into a parse, the
// caller's cancel at a check point). Only the entries turn it into anything
// else: the programs into their messages and exit statuses, the C libraries
// into kolvex_status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>

class KolvexStatus {
 public:
  enum class Code : uint8_t {
    kOk,
    kOutOfMemory,        // detail: the size asked for, 0 when not known
    kOutOfMemoryQuiet,   // the failures that have always ended kolvex without a word
    kCancelled,          // the caller's progress callback asked to stop
    kCannotOpen,         // errno tells why (EISDIR for a directory)
    kReadError,          // errno tells why
    kWriteError,
    kTooLarge,           // an input above its limit
    kPngInput,           // a PNG that cannot be optimized; detail: why, as a number of
                         // the codec's (png/png_util.h)
  };

  constexpr KolvexStatus() = default;
  constexpr KolvexStatus(Code code, uint64_t detail = 0) : code_(code), detail_(detail) {}
  static constexpr KolvexStatus OutOfMemory(size_t bytes = 0) {
    return {Code::kOutOfMemory, bytes};
  }

  constexpr Code code() const { return code_; }
  constexpr uint64_t detail() const { return detail_; }
  constexpr bool ok() const { return code_ == Code::kOk; }
  constexpr bool out_of_memory() const {
    return code_ == Code::kOutOfMemory || code_ == Code::kOutOfMemoryQuiet;
  }
  bool operator==(const KolvexStatus&) const = default;

  // Throws it unless it is ok.
  void ThrowIfFailed() const {
    if (!ok()) throw *this;
  }

 private:
  Code code_ = Code::kOk;
  uint64_t detail_ = 0;
};

// Runs work and gives what ended it: its own status, or the failure thrown
// from inside it, where the standard library's allocation failures count as
// running out of memory (size not known). The entries' one place to catch.
template <typename F>
KolvexStatus KolvexStatusOfRun(F&& work) {
  try {
    return work();
  } catch (const KolvexStatus& status) {
    return status;
  } catch (const std::bad_alloc&) {
    return KolvexStatus::OutOfMemory();
  } catch (const std::length_error&) {
    return KolvexStatus::OutOfMemory();
  }
}

// Runs work, whose running out of memory becomes the quiet kind.
template <typename F>
void KolvexQuietOutOfMemory(F&& work) {
  const KolvexStatus status = KolvexStatusOfRun([&] {
    work();
    return KolvexStatus();
  });
  if (status.out_of_memory()) throw KolvexStatus(KolvexStatus::Code::kOutOfMemoryQuiet);
  status.ThrowIfFailed();
}
