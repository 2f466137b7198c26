// Shared constants, assertions, checked allocation and the arrays on it,
// used by every part of the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/status.h"

constexpr int KOLVEX_MIN_MATCH = 3;
constexpr int KOLVEX_MAX_MATCH = 258;
constexpr size_t KOLVEX_WINDOW_SIZE = 32768;
constexpr size_t KOLVEX_POS_MASK = KOLVEX_WINDOW_SIZE - 1;
constexpr int KOLVEX_LL_SYMBOLS = 288;
constexpr int KOLVEX_D_SYMBOLS = 32;
constexpr double KOLVEX_LARGE_FLOAT = 1e30;
// A chain walk, and the match tree that stands in for one, never examines
// more candidates than this: beyond it the search time grows while the
// chance of a longer match hardly does.
constexpr int KOLVEX_CHAIN_LIMIT = 8192;


// Engine consistency checks. They guard programming errors only, so they stay
// on in every build; the message names the expression, the source file as a
// path relative to the repository (see -fmacro-prefix-map) and the line.
[[noreturn]] void KolvexAssertFail(const char* expr, const char* file, int line);
#define KOLVEX_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : KolvexAssertFail(#expr, __FILE__, __LINE__))

// Checks inside the innermost loops, where an always-on check costs a
// noticeable share of the run: compiled into the test builds only
// (KOLVEX_INNER_CHECKS, on in the test preset).
#ifdef KOLVEX_INNER_CHECKS
#define KOLVEX_INNER_ASSERT(expr) KOLVEX_ASSERT(expr)
#else
#define KOLVEX_INNER_ASSERT(expr) static_cast<void>(0)
#endif

// Memory running out inside the engine is thrown as a KolvexStatus, so that
// a library entry can return a status instead of ending its caller's
// process: with the size asked for (0: not known), or quiet.
[[noreturn]] void KolvexOutOfMemory(size_t bytes);
[[noreturn]] void KolvexOutOfMemorySilently();

// Where report lines end up. The programs print them (the engine's lines on
// standard error, kolvexpng's own on standard output); the C API hands them to
// the caller's log or drops them. Nothing below the programs prints itself.
enum class KolvexLogStream { kError, kOutput };
class KolvexLog {
 public:
  virtual void Write(KolvexLogStream stream, const char* text, size_t size) = 0;

 protected:
  ~KolvexLog() = default;
};
// Null drops the text.
void KolvexLogText(KolvexLog* log, KolvexLogStream stream, const std::string& text);

// Report lines on their way out: collected, so that work done out of order
// can still pass its lines on in the sequential order, or, when made with a
// log, handed to it at once as standard-error lines.
class KolvexReportLines {
 public:
  KolvexReportLines() = default;
  explicit KolvexReportLines(KolvexLog* log) : log_(log) {}
  void Append(const char* text, size_t size);
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  void swap(KolvexReportLines& other) noexcept {
    text_.swap(other.text_);
    std::swap(log_, other.log_);
  }

 private:
  std::string text_;
  KolvexLog* log_ = nullptr;
};

// One report line (or part of one), added to *report; null drops it.
void KolvexReport(KolvexReportLines* report, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Passes collected lines on to the next report up (null: dropped).
void KolvexReportText(KolvexReportLines* report, const KolvexReportLines& lines);
void KolvexReportText(KolvexReportLines* report, const std::string& text);

// malloc/realloc that report exhaustion with KolvexOutOfMemory. They use the
// C heap because buffers handed to the PNG codec are freed with free().
[[gnu::malloc, gnu::returns_nonnull]] void* KolvexCheckedMalloc(size_t bytes);
void* KolvexCheckedRealloc(void* ptr, size_t bytes);

// The engine's arrays take their memory through KolvexCheckedMalloc, so that
// running out names the size that failed, whichever array was growing.
template <typename T>
struct KolvexAllocator {
  using value_type = T;
  // Stateless: a vector moved into another takes its storage along, which
  // libc++ otherwise asks element-wise copies for.
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  KolvexAllocator() = default;
  template <typename U>
  KolvexAllocator(const KolvexAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) KolvexOutOfMemory(SIZE_MAX);
    return static_cast<T*>(KolvexCheckedMalloc(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }
  template <typename U>
  bool operator==(const KolvexAllocator<U>&) const noexcept {
    return true;
  }
};
template <typename T>
using KolvexVector = std::vector<T, KolvexAllocator<T>>;

// A deleter for C-heap buffers held by std::unique_ptr.
struct KolvexFree {
  void operator()(void* p) const noexcept { std::free(p); }
};

// sublen[from..to] = dist, four entries per store where they fit.
inline void KolvexFillDistance(uint16_t* sublen, size_t from, size_t to, uint16_t dist) {
  const uint64_t four = dist * 0x0001000100010001ull;
  size_t i = from;
  for (; i + 3 <= to; i += 4) std::memcpy(sublen + i, &four, sizeof(four));
  for (; i <= to; i++) sublen[i] = dist;
}

// Frees a vector's storage, not just its contents.
template <typename Vector>
inline void KolvexReleaseVector(Vector* v) {
  Vector().swap(*v);
}
