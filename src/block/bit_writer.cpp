// The bit writer's buffer and its multi-byte writes.
#include "block/bit_writer.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/util.h"

// Holds the output bytes and the position of the next bit, and appends through Room, which calls
// Grow when the capacity falls short. A nonzero bp_ means the last byte is partly filled and its
// upper bits are still 0, so later writes can OR into it. StartAt and Join let a second writer
// produce a continuation that is merged afterwards, while Adopt and Release move ownership of the
// buffer in and out.
void KolvexBitWriter::Swap(KolvexBitWriter* other) noexcept {
  std::swap(data_, other->data_);
  std::swap(size_, other->size_);
  std::swap(capacity_, other->capacity_);
  std::swap(bp_, other->bp_);
}

void KolvexBitWriter::Grow(size_t n) {
  // Keeps the sum below the top power of two, so neither it nor bit_ceil overflows; 9 bytes in all
  // ask for 16.
  if (n > SIZE_MAX / 2 - size_) KolvexOutOfMemory(SIZE_MAX);
  const size_t capacity = std::bit_ceil(size_ + n);
  data_ = static_cast<unsigned char*>(data_ == nullptr ? KolvexCheckedMalloc(capacity)
                                                       : KolvexCheckedRealloc(data_, capacity));
  capacity_ = capacity;
}

void KolvexBitWriter::Adopt(unsigned char* data, size_t size) {
  KOLVEX_ASSERT(data_ == nullptr && size_ == 0);
  data_ = data;
  size_ = size;
  capacity_ = size;  // all that is known of it
  bp_ = 0;
}

unsigned char* KolvexBitWriter::Release(size_t* size) {
  unsigned char* data = data_;
  *size = size_;
  data_ = nullptr;
  size_ = capacity_ = 0;
  bp_ = 0;
  return data;
}

void KolvexBitWriter::StartAt(unsigned bp) {
  KOLVEX_ASSERT(size_ == 0 && bp < 8);
  if (bp != 0) *Room(1) = 0;
  bp_ = static_cast<unsigned char>(bp);
}

void KolvexBitWriter::Join(const KolvexBitWriter& continued) {
  size_t i = 0;
  if (bp_ != 0) {
    KOLVEX_ASSERT(continued.size_ > 0);
    // StartAt left the low bits of the continuation's first byte 0, so OR merges the two parts.
    data_[size_ - 1] = static_cast<unsigned char>(data_[size_ - 1] | continued.data_[i++]);
  }
  PutBytes(continued.data_ + i, continued.size_ - i);
  bp_ = continued.bp_;
}

unsigned KolvexReversedCode(unsigned code, unsigned n) {
  unsigned r = 0;
  // Bit i moves to n - 1 - i: the 3-bit code 110 becomes 011.
  for (unsigned i = 0; i < n; ++i) r |= ((code >> i) & 1) << (n - 1 - i);
  return r;
}

void KolvexBitWriter::PutCode(unsigned code, unsigned n) { PutBits(KolvexReversedCode(code, n), n); }

void KolvexBitWriter::PutBytes(const unsigned char* src, size_t n) {
  if (n > 0) std::memcpy(Room(n), src, n);
}

void KolvexBitWriter::PutBitsOf(const unsigned char* src, size_t nbits) {
  if (nbits == 0) return;
  const unsigned shift = bp_;
  const size_t bytes = (nbits + 7) / 8;
  if (shift == 0) {
    PutBytes(src, bytes);
  } else {
    // Each byte's low bits fill the last byte; its high ones start the next.
    data_[size_ - 1] = static_cast<unsigned char>(data_[size_ - 1] | (src[0] << shift));
    // Bytes needed beyond the partial one: at shift 5, 10 bits give (5 + 10 + 7) / 8 - 1 = 1.
    const size_t more = (shift + nbits + 7) / 8 - 1;
    unsigned char* dst = Room(more);
    for (size_t i = 0; i < more; ++i) {
      const unsigned next = i + 1 < bytes ? src[i + 1] : 0;
      dst[i] = static_cast<unsigned char>((src[i] >> (8 - shift)) | (next << shift));
    }
  }
  bp_ = static_cast<unsigned char>((shift + nbits) & 7);
}

void KolvexBitWriter::DropComplete() {
  const size_t done = complete();
  if (done == 0) return;
  // bp_ stays as it is, so the partial byte has to become the one byte left.
  if (done < size_) data_[0] = data_[done];
  size_ -= done;
}
