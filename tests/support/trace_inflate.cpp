// The tests' own DEFLATE decoder: canonical codes built from the lengths,
// read one bit at a time.
#include "trace_inflate.h"

#include <stdexcept>

namespace kolvex_test {

namespace {

// Decodes raw DEFLATE into a Trace: TraceInflate loops over the blocks, reads each header and
// hands compressed blocks to Codes, directly for fixed codes or through Dynamic, which first
// rebuilds the code lengths. They share one Bits cursor and append to one Trace, so a block
// continues at the bit where the last one ended and matches can reach into earlier blocks.
// Malformed carries bad input from any depth up to TraceInflate, which turns it into a false
// return and a message.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Bits {
 public:
  explicit Bits(const std::vector<unsigned char>& data) : data_(data) {}
  unsigned Bit() {
    if (pos_ / 8 >= data_.size()) throw Malformed("input ends inside the stream");
    unsigned b = (data_[pos_ / 8] >> (pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  unsigned Get(unsigned n) {
    unsigned v = 0;
    // The first bit read becomes bit 0, so 1, 0, 1 gives 5. Huffman codes are built the other way
    // round, in Decode.
    for (unsigned i = 0; i < n; ++i) v |= Bit() << i;
    return v;
  }
  // Rounds up to a byte boundary and stays put when already on one: 3 becomes 8, 8 stays 8.
  void ToByte() { pos_ = (pos_ + 7) / 8 * 8; }
  size_t bytes() const { return (pos_ + 7) / 8; }

 private:
  const std::vector<unsigned char>& data_;
  size_t pos_ = 0;
};

// Decodes one bit at a time; the codes of one length are consecutive, so each
// length keeps its first code and its symbols in code order.
class Code {
 public:
  explicit Code(const std::vector<unsigned>& lengths) {
    std::vector<unsigned> codes = CanonicalCodes(lengths);
    for (size_t s = 0; s < lengths.size(); ++s) {
      unsigned len = lengths[s];
      if (!len) continue;
      if (symbols_[len].empty()) first_[len] = codes[s];
      // Decode finds a symbol by its offset from first_, which only works while each length's
      // codes follow one another without gaps.
      if (codes[s] != first_[len] + symbols_[len].size()) throw Malformed("codes not consecutive");
      symbols_[len].push_back(static_cast<int>(s));
    }
  }
  int Decode(Bits* in) const {
    unsigned code = 0;
    for (unsigned len = 1; len <= 15; ++len) {
      code = (code << 1) | in->Bit();
      // Lengths {1, 2, 2} give the codes 0, 10 and 11. Reading 1, 1: at length 1 the offset 1 is
      // past the single symbol, at length 2 the code 3 minus first 2 gives offset 1, symbol 2.
      if (code >= first_[len] && code - first_[len] < symbols_[len].size()) {
        return symbols_[len][code - first_[len]];
      }
    }
    throw Malformed("no symbol has this code");
  }

 private:
  unsigned first_[16] = {};
  std::vector<int> symbols_[16];
};

constexpr unsigned kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

void Codes(Bits* in, Trace* t, const Code& litlen, const Code& dist) {
  for (;;) {
    int sym = litlen.Decode(in);
    if (sym < 256) {
      t->out.push_back(static_cast<unsigned char>(sym));
    } else if (sym == 256) {
      return;
    } else {
      if (sym > 285) throw Malformed("length symbol 286 or 287");
      // Symbol 266 has base 13 and one extra bit, so it stands for length 13 or 14.
      size_t length = static_cast<size_t>(kLengthBase[sym - 257]) +
                      in->Get(static_cast<unsigned>(kLengthExtra[sym - 257]));
      int dsym = dist.Decode(in);
      if (dsym > 29) throw Malformed("distance symbol 30 or 31");
      size_t d = static_cast<size_t>(kDistBase[dsym]) +
                 in->Get(static_cast<unsigned>(kDistExtra[dsym]));
      if (d > t->out.size()) throw Malformed("distance before the start");
      t->matches.push_back({t->out.size(), d, length});
      // Copied byte by byte because a match may overlap its own output: distance 1 repeats the
      // last byte length times.
      for (size_t i = 0; i < length; ++i) t->out.push_back(t->out[t->out.size() - d]);
    }
  }
}

void Dynamic(Bits* in, Trace* t) {
  unsigned hlit = in->Get(5) + 257;
  unsigned hdist = in->Get(5) + 1;
  unsigned hclen = in->Get(4) + 4;
  std::vector<unsigned> cl(19, 0);
  for (unsigned i = 0; i < hclen; ++i) cl[kClOrder[i]] = in->Get(3);
  Code clcode(cl);
  std::vector<unsigned> lengths;
  // Both alphabets come as one sequence, so a repeat may run from the literal/length part into the
  // distances.
  while (lengths.size() < hlit + hdist) {
    int sym = clcode.Decode(in);
    if (sym < 16) {
      lengths.push_back(static_cast<unsigned>(sym));
    } else if (sym == 16) {
      if (lengths.empty()) throw Malformed("repeat with nothing before it");
      unsigned prev = lengths.back();
      lengths.insert(lengths.end(), 3 + in->Get(2), prev);
    } else if (sym == 17) {
      lengths.insert(lengths.end(), 3 + in->Get(3), 0u);
    } else {
      lengths.insert(lengths.end(), 11 + in->Get(7), 0u);
    }
  }
  if (lengths.size() != hlit + hdist) throw Malformed("lengths run past HDIST");
  std::vector<unsigned> ll(lengths.begin(), lengths.begin() + hlit);
  std::vector<unsigned> d(lengths.begin() + hlit, lengths.end());
  Codes(in, t, Code(ll), Code(d));
}

}  // namespace

std::vector<unsigned> CanonicalCodes(const std::vector<unsigned>& lengths) {
  unsigned count[16] = {};
  for (unsigned l : lengths) {
    if (l > 15) throw std::invalid_argument("code length above 15");
    // Unused symbols stay out of the count; otherwise count[0] would shift the first code of
    // length 1 away from 0.
    if (l) ++count[l];
  }
  unsigned next[16] = {};
  unsigned code = 0;
  for (unsigned bits = 1; bits <= 15; ++bits) {
    // Lengths {2, 1, 3, 3} give first codes 0, 2 and 6 for lengths 1 to 3, hence the codes 10, 0,
    // 110, 111.
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<unsigned> codes(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s]) codes[s] = next[lengths[s]]++;
  }
  return codes;
}

bool TraceInflate(const std::vector<unsigned char>& raw, Trace* t, std::string* error) {
  *t = Trace();
  Bits in(raw);
  try {
    for (;;) {
      TraceBlock b;
      b.final = in.Bit() != 0;
      b.type = static_cast<int>(in.Get(2));
      b.out_start = t->out.size();
      // Recorded before decoding, so a block that turns out malformed is still listed.
      t->blocks.push_back(b);
      if (b.type == 0) {
        in.ToByte();
        unsigned len = in.Get(16);
        unsigned nlen = in.Get(16);
        if ((len ^ 0xffff) != nlen) throw Malformed("stored length check");
        for (unsigned i = 0; i < len; ++i) t->out.push_back(static_cast<unsigned char>(in.Get(8)));
      } else if (b.type == 1) {
        std::vector<unsigned> ll(288), d(30, 5);
        for (unsigned i = 0; i < 288; ++i) ll[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        Codes(&in, t, Code(ll), Code(d));
      } else if (b.type == 2) {
        Dynamic(&in, t);
      } else {
        throw Malformed("block type 3");
      }
      if (b.final) break;
    }
  } catch (const Malformed& e) {
    *error = e.what();
    return false;
  }
  // Reached only on success; after a failure bytes_used stays 0.
  t->bytes_used = in.bytes();
  return true;
}

}  // namespace kolvex_test
