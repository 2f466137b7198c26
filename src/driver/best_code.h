// Code lengths of a dynamic block traded against its header: the lengths
// the counts give are the cheapest data, but on a small block a few bits of
// data can buy back more in a header whose lengths then come in runs.
#pragma once

#include <cstddef>

// ll_counts and d_counts are the block's symbol counts (the end of block
// counted once); ll and d complete code lengths for them, as a dynamic block
// writes them. Changes the lengths in place, step by step and only while
// header plus data gets smaller, into complete codes that still give every
// counted symbol a length; the same result on every run. Returns the bits
// saved.
size_t KolvexTradeCodeForHeader(const size_t* ll_counts, const size_t* d_counts, unsigned* ll,
                                unsigned* d);
