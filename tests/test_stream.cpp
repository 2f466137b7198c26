// The deflate stream fed part after part from a bounded buffer gives the
// bytes of the same parts cut from the whole input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "container/deflate_stream.h"
#include "test_support.h"

using kolvex_test::Bytes;

namespace {

struct Parts {
  Bytes whole;  // the stream with every part seeing the whole input
  Bytes fed;    // the same parts fed from buffers holding only the kept window
};

// ends are the parts' end offsets; the last is the input size.
Parts Compress(const Bytes& in, const std::vector<size_t>& ends, bool keep_window) {
  KolvexSettings s;
  KolvexInitSettings(&s);
  s.iterations = 1;
  Parts p;
  KolvexBitWriter out;
  KolvexDeflateStream whole;
  KolvexDeflateStreamInit(&s, &whole);
  size_t start = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    KolvexDeflateStreamPart(&whole, k + 1 == ends.size(), in.data(), start, ends[k], &out);
    start = ends[k];
  }
  p.whole.assign(out.data(), out.data() + out.size());

  // The caller takes the output away after every part but the byte that the
  // next part continues.
  KolvexBitWriter parts;
  KolvexDeflateStream fed;
  KolvexDeflateStreamInit(&s, &fed);
  start = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    size_t keep = keep_window ? KolvexDeflateStreamKeepFrom(start) : start;
    Bytes window(in.begin() + static_cast<long>(keep), in.begin() + static_cast<long>(ends[k]));
    KolvexDeflateStreamPart(&fed, k + 1 == ends.size(), window.data(), start - keep, ends[k] - keep,
                            &parts);
    p.fed.insert(p.fed.end(), parts.data(), parts.data() + parts.complete());
    parts.DropComplete();
    start = ends[k];
  }
  p.fed.insert(p.fed.end(), parts.data(), parts.data() + parts.size());
  EXPECT_EQ(fed.insize, in.size());
  EXPECT_EQ(fed.outsize, p.fed.size());
  return p;
}

// Text whose later parts repeat stretches from before their seams, at seams
// that are not multiples of the window.
Bytes SeamInput() {
  Bytes in = kolvex_test::TextLike(45000, 3);
  Bytes noise = kolvex_test::RandomBytes(50000, 4);
  in.insert(in.end(), in.begin() + 30000, in.begin() + 44000);
  in.insert(in.end(), noise.begin(), noise.end());
  in.insert(in.end(), in.begin() + 80000, in.begin() + 95000);
  return in;
}

TEST(DeflateStream, FedPartsMatchTheWholeBufferAndInflate) {
  const Bytes in = SeamInput();
  const std::vector<size_t> ends = {40001, 100003, in.size()};
  Parts p = Compress(in, ends, true);
  EXPECT_TRUE(p.whole == p.fed) << p.whole.size() << " vs " << p.fed.size() << " bytes";
  Bytes back;
  std::string error;
  ASSERT_TRUE(kolvex_test::Inflate(p.fed, kolvex_test::Container::kRaw, &back, &error)) << error;
  EXPECT_TRUE(back == in);
}

TEST(DeflateStream, WithoutTheWindowTheSeamsCostBytes) {
  // Shows that the parts above do reach back across their seams.
  const Bytes in = SeamInput();
  Parts p = Compress(in, {40001, 100003, in.size()}, false);
  EXPECT_LT(p.whole.size(), p.fed.size());
}

}  // namespace
