// Compression of an input read piece by piece (a pipe, standard input), in
// memory bounded by the parts in progress whatever the input's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "api/kolvex_lib.h"
#include "base/status.h"

// Fills the buffer with up to size bytes, fewer only at the end of the
// input; returns the count, or a negative value on a read error.
using KolvexStreamReader = std::function<long long(unsigned char* buffer, size_t size)>;
// Takes the next output bytes; returns false when they cannot be written.
using KolvexStreamWriter = std::function<bool(const unsigned char* data, size_t size)>;

// The container of an input handed over piece by piece, in memory bounded
// by the parts that the deflate stream keeps in progress and the one being
// read, each with the window before it: the same bytes, whatever the
// pieces, and the same report lines as KolvexEncode gives for the whole
// input at once. Each part is compressed as soon as a byte beyond it
// arrives, its blocks on pool's threads (null: the calling thread), and its
// complete bytes go to write. After a failure (a write refused, memory run
// out) the encoder may only be destroyed, which waits for the parts still
// in progress.
class KolvexStreamEncoder {
 public:
  KolvexStreamEncoder(const KolvexSettings* options, KolvexOutputType format,
                      KolvexTaskPool* pool = nullptr, KolvexReportLines* report = nullptr);
  ~KolvexStreamEncoder();
  KolvexStreamEncoder(const KolvexStreamEncoder&) = delete;
  KolvexStreamEncoder& operator=(const KolvexStreamEncoder&) = delete;

  // Where the next input bytes go: *size of them, at least one, without a
  // copy; Commit(n) then takes n <= *size of them. False when write refused.
  unsigned char* Room(size_t* size);
  bool Commit(size_t n, const KolvexStreamWriter& write);
  // The same from the caller's buffer.
  bool Write(const unsigned char* data, size_t size, const KolvexStreamWriter& write);
  // The last part and the trailer.
  bool Finish(const KolvexStreamWriter& write);
  uint64_t insize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The encoder fed from read until it returns 0. On a read or write error
// (kReadError, kWriteError) the output so far is incomplete; running out of
// memory is thrown.
KolvexStatus KolvexEncodeStream(const KolvexSettings* options, KolvexOutputType format,
                                const KolvexStreamReader& read, const KolvexStreamWriter& write,
                                KolvexTaskPool* pool = nullptr,
                                KolvexReportLines* report = nullptr);
