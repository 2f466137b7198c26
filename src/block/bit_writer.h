// The bit writer all output goes through: the bytes written so
// far in a C-heap buffer it owns, and the position of the next bit.
#pragma once

#include <cstddef>
#include <cstdlib>

/*
Bits fill each byte from its least significant end. bit_position() is where
the next bit goes in the last byte, 0 meaning that it starts a new byte. The
buffer is on the C heap (the PNG codec frees what it is handed with free())
and grows to the power of two at or above what it must hold.
*/
class KolvexBitWriter {
 public:
  KolvexBitWriter() = default;
  KolvexBitWriter(const KolvexBitWriter&) = delete;
  KolvexBitWriter& operator=(const KolvexBitWriter&) = delete;
  KolvexBitWriter(KolvexBitWriter&& other) noexcept { Swap(&other); }
  KolvexBitWriter& operator=(KolvexBitWriter&& other) noexcept {
    KolvexBitWriter gone(static_cast<KolvexBitWriter&&>(*this));
    Swap(&other);
    return *this;
  }
  ~KolvexBitWriter() { std::free(data_); }

  // Continues the caller's C-heap buffer of size bytes (null when 0) at a
  // byte boundary; the writer owns it from now on. The writer must be empty.
  void Adopt(unsigned char* data, size_t size);
  // Hands the buffer over (the caller frees it with free()) and leaves the
  // writer empty.
  unsigned char* Release(size_t* size);

  // For output that is to continue a stream standing at bit position bp:
  // an empty writer starts inside a byte of zeros, at bp.
  void StartAt(unsigned bp);
  // Takes on the output of a writer started at this one's bit position: its
  // first byte shares the bits of this one's last.
  void Join(const KolvexBitWriter& continued);

  void PutBit(unsigned bit) {
    if (bp_ == 0) *Room(1) = 0;
    data_[size_ - 1] = static_cast<unsigned char>(data_[size_ - 1] | (bit << bp_));
    bp_ = (bp_ + 1) & 7;
  }
  // value's n low bits (n at most 32), least significant first.
  void PutBits(unsigned value, unsigned n) {
    if (n == 0) return;
    if (n < 32) value &= (1u << n) - 1;
    // Whatever fits in the last byte, then whole bytes.
    if (bp_ != 0) {
      data_[size_ - 1] = static_cast<unsigned char>(data_[size_ - 1] | (value << bp_));
      const unsigned room = 8 - bp_;
      if (n <= room) {
        bp_ = (bp_ + n) & 7;
        return;
      }
      value >>= room;
      n -= room;
    }
    const unsigned bytes = (n + 7) / 8;
    unsigned char* dst = Room(bytes);
    for (unsigned i = 0; i < bytes; ++i, value >>= 8) dst[i] = static_cast<unsigned char>(value);
    bp_ = n & 7;
  }
  // A Huffman code of n bits, most significant first.
  void PutCode(unsigned code, unsigned n);
  // The first nbits bits of src (bit 0 of src[0] first; the rest of its last
  // byte 0), as PutBit would put them one by one.
  void PutBitsOf(const unsigned char* src, size_t nbits);
  // Another writer's output, from its first bit on.
  void PutBitsOf(const KolvexBitWriter& other) { PutBitsOf(other.data_, other.bits()); }
  // The rest of the last byte stays 0: the next bit starts a new byte.
  void AlignToByte() { bp_ = 0; }
  // Whole bytes, at a byte boundary.
  void PutByte(unsigned char byte) { *Room(1) = byte; }
  void PutBytes(const unsigned char* src, size_t n);

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  unsigned bit_position() const { return bp_; }
  size_t bits() const { return bp_ == 0 ? size_ * 8 : (size_ - 1) * 8 + bp_; }
  // The bytes no later bit changes: all but the last while it is filling.
  size_t complete() const { return bp_ == 0 ? size_ : size_ - 1; }
  // Forgets the complete bytes, once the caller has passed them on; the
  // byte being filled stays, as the first.
  void DropComplete();

 private:
  // n more bytes at the end, uninitialized.
  unsigned char* Room(size_t n) {
    if (n > capacity_ - size_) Grow(n);
    unsigned char* at = data_ + size_;
    size_ += n;
    return at;
  }
  void Grow(size_t n);
  void Swap(KolvexBitWriter* other) noexcept;

  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  unsigned char bp_ = 0;
};

// A Huffman code's n bits in the order the stream sends them (the first bit
// sent in bit 0), as PutCode puts them.
unsigned KolvexReversedCode(unsigned code, unsigned n);
