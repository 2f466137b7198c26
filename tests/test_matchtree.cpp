/*
 * Checks the match tree against two independent references on generated inputs with many repeats.
 * The first test steps through every position and compares the tree's answers with a brute-force
 * scan of the window. The second runs the same search over hash chains without a tree, with one
 * from the start and with one started halfway, and wants equal lengths and distances. In both, the
 * chains are brought up once and then updated at each position in ascending order before anything
 * is asked about it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "match/hash.h"
#include "api/kolvex_lib.h"
#include "match/lz77.h"
#include "match/matchtree.h"
#include "test_support.h"

using kolvex_test::Bytes;

namespace {

// Small alphabets and repeats with changes give many candidates per length.
Bytes Periodic(size_t n, size_t period, unsigned seed) {
  Bytes noise = kolvex_test::RandomBytes(n, seed);
  Bytes out(n);
  for (size_t i = 0; i < n; i++) {
    // With period 7 the undisturbed pattern is "abcdeab" over and over. Noise values 0 to 11,
    // about one byte in 21, then put a, b or c there, which cuts matches short at irregular
    // places.
    out[i] = static_cast<unsigned char>('a' + (i % period) % 5);
    if (noise[i] < 12) out[i] = static_cast<unsigned char>('a' + noise[i] % 3);
  }
  return out;
}

Bytes SmallAlphabet(size_t n, unsigned seed) {
  Bytes out = kolvex_test::RandomBytes(n, seed);
  for (unsigned char& c : out) c = static_cast<unsigned char>('x' + c % 3);
  return out;
}

Bytes Runs(size_t n, unsigned seed) {
  Bytes r = kolvex_test::RandomBytes(n, seed);
  Bytes out;
  for (size_t i = 0; out.size() < n; i++) {
    // Each run takes 1 to 40 bytes, clipped so that the total is exactly n. As every run adds at
    // least one byte, i stays below n and r[i] is in range. Neighbouring runs may draw the same
    // value and merge into a longer one.
    out.insert(out.end(), std::min<size_t>(1 + r[i] % 40, n - out.size()), r[(i + 7) % n] % 4);
  }
  return out;
}

struct Input {
  const char* name;
  Bytes data;
};

std::vector<Input> SmallInputs() {
  return {{"text", kolvex_test::TextLike(2500, 5)},
          {"periodic", Periodic(2500, 7, 6)},
          {"small alphabet", SmallAlphabet(2500, 7)},
          {"runs", Runs(2500, 8)},
          {"random", kolvex_test::RandomBytes(1500, 9)},
          {"one byte", Bytes(1200, 0)}};
}

// Every earlier position of the window, nearest first, lengths capped at 258
// and at the end: the nearest distance for every length 3..longest.
std::vector<uint16_t> BruteForce(const Bytes& in, size_t windowstart, size_t pos, size_t end) {
  const size_t cap = std::min<size_t>(258, end - pos);
  std::vector<uint16_t> nearest(1, 0);  // index = length; [0..2] unused
  nearest.resize(3, 0);
  // Distances stop at 32767 and never reach before windowstart. A source may overlap pos itself,
  // so a run of equal bytes matches at distance 1. Only a length not reached before adds entries:
  // if distance 4 gives length 3 and distance 9 gives length 5, entry 3 holds 4 while entries 4
  // and 5 hold 9.
  for (size_t d = 1; d < 32768 && d <= pos - windowstart; d++) {
    size_t len = 0;
    while (len < cap && in[pos - d + len] == in[pos + len]) len++;
    while (nearest.size() <= len) nearest.push_back(static_cast<uint16_t>(d));
  }
  return nearest;
}

TEST(MatchTree, AnswersAreTheNearestDistanceForEveryLength) {
  for (const Input& input : SmallInputs()) {
    const Bytes& in = input.data;
    // The second end leaves 100 real bytes behind it, so a match that ran past end would show up
    // as too long.
    for (size_t end : {in.size(), in.size() - 100}) {
      KolvexMatchTree tree;
      KolvexHashChains h;
      h.tree = &tree;
      KolvexChainsBringUp(in.data(), 0, end, &h);
      for (size_t pos = 0; pos < end; pos++) {
        KolvexChainsUpdate(in.data(), pos, end, &h);
        std::vector<uint16_t> want = BruteForce(in, 0, pos, end);
        // The result has at least three entries, so this is 2 or more, and 2 means no usable
        // match.
        size_t longest = want.size() - 1;
        ASSERT_EQ(tree.pos, pos);
        if (longest < 3) {
          ASSERT_EQ(tree.length, 0u) << input.name << " at " << pos;
          continue;
        }
        ASSERT_EQ(tree.length, longest) << input.name << " at " << pos;
        ASSERT_TRUE(tree.exact) << input.name << " at " << pos;
        // Cleared for each position: an entry left unfilled reads 0, which no real distance
        // equals.
        uint16_t table[KOLVEX_MAX_MATCH + 1] = {};
        KolvexTreeTable(&tree, longest, table);
        for (size_t k = 3; k <= longest; k++) {
          ASSERT_EQ(table[k], want[k]) << input.name << " at " << pos << " length " << k;
          ASSERT_EQ(KolvexTreeDistance(&tree, k), want[k]) << input.name << " at " << pos;
        }
      }
    }
  }
}

struct Walked {
  uint16_t length, distance;
  std::vector<uint16_t> sublen;
};

Walked Search(const KolvexBlockContext* s, KolvexHashChains* h, const Bytes& in,
              size_t pos, size_t end, size_t limit) {
  // Indexed by length up to 258, hence 259 entries.
  Walked w{0, 0, std::vector<uint16_t>(259, 0)};
  KolvexSearchMatch(s, h, in.data(), pos, end, limit, w.sublen.data(), &w.distance, &w.length);
  return w;
}

// Where the tree answers, the search returns what the walk returns, for full
// and limited searches; where the walk's step limit may bite (a chain of
// decoys sharing the hash), the walk still decides. A tree taken up halfway
// through a pass answers as one kept from the start.
TEST(MatchTree, SearchGivesTheWalksAnswers) {
  std::string decoys = "abQRSTUVWX";
  // 24900 bytes of decoys put the two copies 24910 apart, still inside the window.
  for (size_t k = 0; k < 8300; k++) decoys += "AbQ";
  decoys += "abQRSTUVWX";
  // At the end both chains together hold too many candidates and the match
  // lies too far, but none of the first chain's comes between.
  std::string far = "xy";
  for (size_t k = 0; k < 4200; k++) far += "AbQ";
  far += "abQRSTUVWX";
  // These 8300 bytes set the last two copies 8310 apart, with the decoys before both.
  for (size_t k = 0; k < 830; k++) far += "0123456789";
  far += "abQRSTUVWX";
  const Input inputs[] = {{"text", kolvex_test::TextLike(50000, 11)},
                          {"periodic", Periodic(45000, 13, 12)},
                          {"small alphabet", SmallAlphabet(40000, 13)},
                          {"runs", Runs(40000, 14)},
                          {"decoys", Bytes(decoys.begin(), decoys.end())},
                          {"far behind decoys", Bytes(far.begin(), far.end())}};
  KolvexSettings settings;
  KolvexInitSettings(&settings);
  for (const Input& input : inputs) {
    const Bytes& in = input.data;
    const size_t instart = in.size() > 36000 ? 34000 : 0;  // a window reaching before the block
    const size_t end = in.size();
    KolvexBlockContext s;
    KolvexBlockContextInit(&settings, instart, end, KolvexCacheUse::kNone, &s);
    KolvexMatchTree tree;
    KolvexHashChains plain;
    KolvexHashChains with_tree;
    with_tree.tree = &tree;
    KolvexMatchTree late_tree;
    KolvexHashChains late;
    late.tree = &late_tree;
    KolvexChainsBringUp(in.data(), instart, end, &plain);
    KolvexChainsBringUp(in.data(), instart, end, &with_tree);
    KolvexChainsBringUp(in.data(), instart, end, &late, KolvexTreeUse::kWhenWalksCost);
    const size_t halfway = instart + (end - instart) / 2;
    size_t answered = 0;
    size_t answered_late = 0;
    for (size_t pos = instart; pos < end; pos++) {
      KolvexChainsUpdate(in.data(), pos, end, &plain);
      KolvexChainsUpdate(in.data(), pos, end, &with_tree);
      // The tree is started before the update for the same position, so that update already
      // includes it.
      if (pos == halfway) KolvexChainsStartTree(in.data(), pos, end, &late);
      KolvexChainsUpdate(in.data(), pos, end, &late);
      if (tree.exact) answered++;
      if (pos >= halfway && late_tree.exact) answered_late++;
      // The second limit cycles through 3 to 14, so short cut-offs are tried as well as the full
      // length.
      for (size_t limit : {size_t{258}, 3 + pos % 12}) {
        Walked a = Search(&s, &plain, in, pos, end, limit);
        Walked b = Search(&s, &with_tree, in, pos, end, limit);
        Walked c = Search(&s, &late, in, pos, end, limit);
        // Lengths below 3 are no match and may differ between the searches. If only some of them
        // find one, the length checks below fail.
        if (a.length < 3 && b.length < 3 && c.length < 3) continue;
        ASSERT_EQ(a.length, b.length) << input.name << " at " << pos << " limit " << limit;
        ASSERT_EQ(a.length, c.length) << input.name << " at " << pos << " limit " << limit;
        ASSERT_EQ(a.distance, b.distance) << input.name << " at " << pos;
        ASSERT_EQ(a.distance, c.distance) << input.name << " at " << pos;
        for (size_t k = 3; k <= a.length; k++) {
          ASSERT_EQ(a.sublen[k], b.sublen[k]) << input.name << " at " << pos << " length " << k;
          ASSERT_EQ(a.sublen[k], c.sublen[k]) << input.name << " at " << pos << " length " << k;
        }
      }
    }
    // Equal results alone would also come from a tree that never answered, so each input needs at
    // least one exact answer.
    EXPECT_GT(answered, 0u) << input.name;
    EXPECT_GT(answered_late, 0u) << input.name;
    KolvexBlockContextFree(&s);
  }
}

}  // namespace
