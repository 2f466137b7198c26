// Assertion failures, the out-of-memory report and checked allocation.
#include "base/util.h"

#include <cstdarg>
#include <cstdio>

void KolvexAssertFail(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
  std::fflush(stderr);
  std::abort();
}

void KolvexOutOfMemory(size_t bytes) { throw KolvexOutOfMemoryError{bytes, false}; }

void KolvexOutOfMemorySilently() { throw KolvexOutOfMemoryError{0, true}; }

void KolvexExitOutOfMemory(const KolvexOutOfMemoryError& error) {
  if (error.silent) KolvexExitSilently();
  if (error.bytes == 0) {
    std::fputs("Error: Out of memory.\n", stderr);
    std::exit(1);
  }
  std::fprintf(stderr, "Error: Out of memory. Tried allocating %lu bytes of memory.\n",
               static_cast<unsigned long>(error.bytes));
  std::exit(1);
}

void KolvexExitSilently() { std::exit(-1); }

void KolvexReport(std::string* report, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (report == nullptr) {
    std::vfprintf(stderr, format, args);
  } else {
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n > 0) {
      size_t old = report->size();
      report->resize(old + static_cast<size_t>(n) + 1);
      std::vsnprintf(report->data() + old, static_cast<size_t>(n) + 1, format, args);
      report->resize(old + static_cast<size_t>(n));
    }
  }
  va_end(args);
}

void KolvexReportText(std::string* report, const std::string& text) {
  if (report == nullptr) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  } else {
    report->append(text);
  }
}

void* KolvexCheckedMalloc(size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = std::malloc(bytes);
  if (!p) KolvexOutOfMemory(bytes);
  return p;
}

void* KolvexCheckedRealloc(void* ptr, size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = std::realloc(ptr, bytes);
  if (!p) KolvexOutOfMemory(bytes);
  return p;
}
