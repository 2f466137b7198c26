// --keepcolor: the chunks that change how an image is shown, kept as they
// are in the places PNG gives them.
#pragma once

#include <string>
#include <vector>

// One bit per PNG colour type (1 << type): every type a result may have.
constexpr unsigned KOLVEX_PNG_ANY_COLOR_TYPE = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 6);

// gAMA, cHRM, sRGB, iCCP, sBIT, cICP, mDCV, cLLI and eXIf.
bool KolvexPNGIsColorChunk(const std::string& type);

// The colour types a result may take so that the colour chunks of png stay
// valid in it: an ICC profile describes grey or colour samples, and an sBIT
// chunk holds one byte per channel of its colour type. KOLVEX_PNG_ANY_COLOR_TYPE when
// png has neither.
unsigned KolvexPNGColorTypesKeepingChunks(const std::vector<unsigned char>& png, unsigned colortype);

// The chunks of png to keep, by the place they go to: [0] before PLTE (or
// the first IDAT), [1] between PLTE and the first IDAT, [2] before IEND.
// keepchunks picks chunks by name where they stood, once per matching name,
// as without keepcolor; with keepcolor every colour chunk is kept once
// where it stood: before PLTE and the image data, where PNG wants all but
// eXIf, and eXIf anywhere. The others, which stood where decoders ignore
// them, are left out.
// skip names chunks never to copy (an animation's own, which its writer
// makes anew).
void KolvexPNGSelectChunks(const std::vector<unsigned char>& png, const std::vector<std::string>& keepchunks,
                  bool keepcolor, const std::vector<std::string>& skip,
                  std::vector<std::vector<unsigned char>> lists[3]);

// An sBIT chunk's values lowered to at most depth (its image's sample
// depth), so that it stays valid where the result holds fewer bits than
// the input did; any other chunk is returned as it is.
std::vector<unsigned char> KolvexPNGFitSignificantBits(const std::vector<unsigned char>& chunk,
                                              unsigned depth);


// The chunks keepchunks and keepcolor keep, copied from origpng into
// resultpng. Without keepcolor this is KolvexPNGCopyChunks.
void KolvexPNGKeepChunks(const std::vector<unsigned char>& origpng,
                         const std::vector<std::string>& keepchunks, bool keepcolor,
                         std::vector<unsigned char>* resultpng);
