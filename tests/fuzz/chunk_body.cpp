#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_bodies.h"
#include "png_bytes.h"
#include "png/png_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "chunk walk failed: %s\n", what);
  std::abort();
}

Bytes MakeChunk(const char* type, const unsigned char* data, size_t n) {
  // The 12 fixed bytes are length, type and CRC, four each. The CRC covers type and data but not
  // the length, so both must be in place before it is computed.
  Bytes c(12 + n);
  KolvexFuzzPutBE32(static_cast<uint32_t>(n), c.data());
  std::memcpy(c.data() + 4, type, 4);
  if (n) std::memcpy(c.data() + 8, data, n);
  KolvexFuzzPutBE32(static_cast<uint32_t>(crc32(0, c.data() + 4, static_cast<uInt>(n + 4))),
                    c.data() + 8 + n);
  return c;
}

struct Seen {
  size_t pos, extent;
  std::string type;
};

// Whole chunks from the signature up to and including the first IEND.
std::vector<Seen> WalkToEnd(const Bytes& png) {
  std::vector<Seen> seen;
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const uint64_t length = KolvexFuzzBE32(&png[pos]);
    // The loop condition keeps this subtraction from wrapping. A chunk that claims more bytes than
    // remain ends the walk, so every listed chunk lies wholly inside the file.
    if (length > png.size() - pos - 12) break;
    seen.push_back({pos, static_cast<size_t>(length) + 12,
                    std::string(reinterpret_cast<const char*>(&png[pos + 4]), 4)});
    if (seen.back().type == "IEND") break;
    pos += seen.back().extent;
  }
  return seen;
}

// Chunks this body inserts; their type marks the place they were meant for.
bool Inserted(const std::string& type) { return type.size() == 4 && type.compare(0, 3, "zzi") == 0; }

}  // namespace

void KolvexFuzzChunks(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint8_t options = data[size - 1];
  // The last bytes before the options say what to insert: a count per place
  // and the data length of each chunk.
  const uint8_t plan = data[size - 2];
  Bytes png(data, data + size - 2);
  if (options & 1) KolvexFuzzFixCrcs(&png);

  std::vector<std::string> names[3];
  std::vector<Bytes> chunks[3];
  KolvexPNGReadChunks(names, chunks, png);
  for (int l = 0; l < 3; ++l) {
    if (names[l].size() != chunks[l].size()) Fail("names and chunks differ in number");
    for (size_t i = 0; i < chunks[l].size(); ++i) {
      const Bytes& c = chunks[l][i];
      if (c.size() < 12 || KolvexFuzzBE32(c.data()) + size_t{12} != c.size()) {
        Fail("listed chunk is not whole");
      }
      if (names[l][i] != std::string(reinterpret_cast<const char*>(c.data() + 4), 4)) {
        Fail("listed name differs from the chunk's type");
      }
      if (names[l][i] == "IHDR" || names[l][i] == "PLTE" || names[l][i] == "IDAT" ||
          names[l][i] == "IEND") {
        Fail("critical chunk listed");
      }
    }
  }
  // The listed chunks are among the file's own up to its first IEND: what
  // follows IEND is no part of the image. (Their order is by place, and a
  // second IHDR starts the first place again.)
  std::vector<std::string> listed, walked;
  for (const auto& list : names) listed.insert(listed.end(), list.begin(), list.end());
  for (const Seen& c : WalkToEnd(png)) {
    if (c.type != "IHDR" && c.type != "PLTE" && c.type != "IDAT" && c.type != "IEND") {
      walked.push_back(c.type);
    }
  }
  std::sort(listed.begin(), listed.end());
  std::sort(walked.begin(), walked.end());
  if (!std::includes(walked.begin(), walked.end(), listed.begin(), listed.end())) {
    Fail("listed chunks are not the file's own up to IEND");
  }
  const bool had_crc_fault = KolvexPNGVerifyChunkCrcs(png) != 0;
  if ((options & 1) && had_crc_fault) Fail("CRC fault after every CRC was fixed");
  (void)KolvexPNGCheckBeforeDecode(png);
  const bool animated = KolvexPNGIsAnimated(png);

  std::vector<Bytes> add[3];
  size_t added = 0;
  for (int l = 0; l < 3; ++l) {
    const int count = (plan >> (2 * l)) & 3;
    for (int k = 0; k < count; ++k) {
      const char type[5] = {'z', 'z', 'i', static_cast<char>('0' + l), 0};
      const size_t n = (size_t{plan} * 7 + 3 * k) % 16;
      add[l].push_back(MakeChunk(type, png.data(), n < png.size() ? n : 0));
      added += add[l].back().size();
    }
  }
  Bytes result = png;
  if (KolvexPNGInsertChunks(result, add) != 0) {
    if (result != png) Fail("failed insertion changed the file");
    return;
  }
  if (result.size() != png.size() + added) Fail("insertion changed the size wrongly");
  if (KolvexPNGIsAnimated(result) != animated) Fail("insertion changed the animation check");
  if (!had_crc_fault && KolvexPNGVerifyChunkCrcs(result) != 0) Fail("insertion broke a CRC");

  const std::vector<Seen> before = WalkToEnd(png);
  for (const Seen& c : before) {
    if (Inserted(c.type)) return;  // the input has chunks of the marked types itself
  }
  // Without the inserted chunks, the result is the input again.
  const std::vector<Seen> after = WalkToEnd(result);
  Bytes rest;
  size_t from = 0;
  for (const Seen& c : after) {
    if (!Inserted(c.type)) continue;
    rest.insert(rest.end(), result.begin() + from, result.begin() + c.pos);
    from = c.pos + c.extent;
  }
  rest.insert(rest.end(), result.begin() + from, result.end());
  if (rest != png) Fail("insertion changed the input's own bytes");

  // Each list sits, in order, right before its place: the first PLTE (or
  // IDAT), the first IDAT, and IEND; the lists for one place follow each
  // other when two places coincide.
  std::string sequence;
  for (const Seen& c : after) {
    if (Inserted(c.type)) sequence += c.type[3];
    else if (c.type == "PLTE") sequence += 'P';
    else if (c.type == "IDAT") sequence += 'D';
    else if (c.type == "IEND") sequence += 'E';
    else sequence += '.';
  }
  for (int l = 0; l < 3; ++l) {
    const std::string mine(add[l].size(), static_cast<char>('0' + l));
    const size_t at = sequence.find(static_cast<char>('0' + l));
    if (mine.empty()) {
      if (at != std::string::npos) Fail("chunks appeared for an empty list");
      continue;
    }
    if (at == std::string::npos || sequence.compare(at, mine.size(), mine) != 0) {
      Fail("a list was split or lost");
    }
    size_t next = at + mine.size();
    while (next < sequence.size() && sequence[next] >= '0' && sequence[next] <= '2') ++next;
    const char place = l == 0 ? 'P' : l == 1 ? 'D' : 'E';
    const char expected = next < sequence.size() ? sequence[next] : 0;
    const bool fits = expected == place || (l == 0 && expected == 'D');
    if (!fits) Fail("a list is not right before its place");
    const size_t first_place = l == 0 ? sequence.find_first_of("PD") : sequence.find(place);
    if (first_place != next) Fail("a list is not before the first of its place");
  }

  std::vector<unsigned char> types;
  if (KolvexPNGFilterTypes(types, png) == 0 && png.size() >= 24 &&
      types.size() != KolvexFuzzBE32(&png[20])) {
    Fail("not one filter type per row");
  }
}
