// Mapping of match lengths and distances to DEFLATE symbols and extra bits
// (RFC 1951 section 3.2.5). Header-only: these sit in the hottest loops.
#pragma once

#include <array>

namespace kolvex_detail {

// Indexed directly by match length; entries 0 to 2 stay zero, as no match is that short.
struct LengthTables {
  std::array<int, 259> code{};
  std::array<int, 259> extra_count{};
  std::array<int, 259> extra_value{};
};

constexpr LengthTables MakeLengthTables() {
  // Base lengths of codes 257..285; 285 stands alone for 258.
  constexpr int base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                            31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr int extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  LengthTables t;
  for (int len = 3; len <= 258; ++len) {
    // Finds the last base not above len. Length 20 stops at base 19, index 12: code 269, 2 extra
    // bits, extra value 1.
    int c = 0;
    while (c + 1 < 29 && base[c + 1] <= len && !(c + 1 == 28 && len != 258)) ++c;
    t.code[len] = 257 + c;
    t.extra_count[len] = extra[c];
    t.extra_value[len] = len - base[c];
  }
  return t;
}

inline constexpr LengthTables kLengthTables = MakeLengthTables();

// Indexed by symbol - 257; the entries past symbol 285 are padding.
inline constexpr std::array<int, 32> kLengthCodeExtra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0, 0};

inline constexpr std::array<int, 32> kDistCodeExtra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 0, 0};

// v must not be 0, for which __builtin_clz is undefined. The XOR equals 31 minus the leading
// zeros, so 8 gives 3.
inline int HighestBit(unsigned v) { return 31 ^ __builtin_clz(v); }

}  // namespace kolvex_detail

inline int KolvexLengthCode(int length) { return kolvex_detail::kLengthTables.code[length]; }
inline int KolvexLengthExtraCount(int length) { return kolvex_detail::kLengthTables.extra_count[length]; }
inline int KolvexLengthExtraValue(int length) { return kolvex_detail::kLengthTables.extra_value[length]; }
inline int KolvexLengthCodeExtraCount(int symbol) { return kolvex_detail::kLengthCodeExtra[symbol - 257]; }

// dist must be at least 1; 1 to 4 map straight to 0 to 3.
inline int KolvexDistCode(int dist) {
  if (dist < 5) return dist - 1;
  int d = dist - 1;
  int l = kolvex_detail::HighestBit(static_cast<unsigned>(d));
  // Each power of two splits into two codes, chosen by the bit below the highest: distance 13 has
  // d = 12, l = 3 and that bit set, giving 7.
  return 2 * l + ((d >> (l - 1)) & 1);
}

inline int KolvexDistExtraCount(int dist) {
  if (dist < 5) return 0;
  return kolvex_detail::HighestBit(static_cast<unsigned>(dist - 1)) - 1;
}

inline int KolvexDistExtraValue(int dist) {
  if (dist < 5) return 0;
  int l = kolvex_detail::HighestBit(static_cast<unsigned>(dist - 1));
  // Keeps the bits below the two that chose the code: distance 15 gives 6 & 3 = 2, its offset from
  // 13.
  return (dist - (1 << l) - 1) & ((1 << (l - 1)) - 1);
}

inline int KolvexDistCodeExtraCount(int symbol) { return kolvex_detail::kDistCodeExtra[symbol]; }
