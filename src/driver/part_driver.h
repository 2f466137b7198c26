// The part driver: one part of the input as a run of DEFLATE blocks, and the
// parts of a whole input side by side on the task pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "block/bit_writer.h"
#include "block/deflate.h"
#include "match/lz77.h"
#include "sys/task_pool.h"

class KolvexTaskPool;

/*
Working memory kept from one engine call to the next: a workspace for each
thread index of the pool the calls run on (see KolvexTaskPool::ThreadIndex),
made when its thread first needs one. The next call then clears the tables
only where the last one used them, instead of making them anew, which is
most of what a tiny input costs. Calls that name it in their settings run
one after another, or side by side on different threads of one pool of at
most threads threads.
*/
class KolvexEngineMemory {
 public:
  explicit KolvexEngineMemory(unsigned threads);
  ~KolvexEngineMemory();
  KolvexEngineMemory(const KolvexEngineMemory&) = delete;
  KolvexEngineMemory& operator=(const KolvexEngineMemory&) = delete;

  // The workspace of thread index i, null beyond the threads it was made for.
  KolvexWorkspace* For(unsigned i);

 private:
  std::vector<std::unique_ptr<KolvexWorkspace>> workspaces_;  // by thread index
};

// Parts planned ahead of the one being written when they run in parallel;
// each holds its combined parse and block choices until it is written, then
// its compressed bytes until they take their place in the stream. Six
// keep many cores busy on a large image's pixel data, whose last parts are
// often one long block each; the peak memory grows little beyond four's,
// since the threads' blocks in progress hold most of it.
constexpr size_t KOLVEX_PARTS_IN_FLIGHT = 6;

// Compresses [instart, inend) of the whole buffer in (matches may reach back
// before instart) as DEFLATE blocks continuing out's bit stream. The blocks
// are parsed on pool's threads (null: the calling thread), the calling
// thread's work with ws (or working memory of the call's own); report as in
// util.h. The bytes and lines are the same for any pool.
void KolvexEncodePart(const KolvexSettings* settings, bool final, const unsigned char* in,
                      size_t instart, size_t inend, KolvexBitWriter* out,
                      KolvexWorkspace* ws = nullptr, KolvexTaskPool* pool = nullptr,
                      KolvexReportLines* report = nullptr);

/*
A part written ahead of its turn, each block into a buffer of its own from
bit 0, so that no part waits for the writing of the ones before it. A block
depends on where it starts only within a byte, and a stored block only up
to its header's padding. The blocks' verbose lines count bytes, so they are
made when the blocks take their place. (Writing the blocks of a part as
tasks of their own was slower: the writing is too short to pay for handing
it over.)
*/
struct KolvexWrittenBlock {
  KolvexBitWriter bits;
  bool stored = false;
  bool lz77 = false;
  KolvexBlockSpan span;  // for lz77
};

struct KolvexWrittenPart {
  KolvexVector<KolvexWrittenBlock> blocks;
  KolvexReportLines report;  // the plan's lines
};

// KolvexEncodePart ahead of its turn, on any thread; side_by_side when other
// parts are planned at the same time (their splits then keep to their own
// thread).
void KolvexEncodePartAhead(const KolvexSettings* settings, bool final, const unsigned char* in,
                           size_t instart, size_t inend, KolvexTaskPool* pool, bool side_by_side,
                           KolvexWrittenPart* written);
// The written part's blocks at out's bit position, and its lines.
void KolvexPlaceWritten(const KolvexSettings* settings, const KolvexWrittenPart& written,
                        KolvexBitWriter* out, KolvexReportLines* report);

// The whole of in[0, insize) as parts of KOLVEX_PART_SIZE bytes, the last one
// final: up to KOLVEX_PARTS_IN_FLIGHT of them at once on pool's threads.
void KolvexEncodeParts(const KolvexSettings* settings, const unsigned char* in, size_t insize,
                       KolvexBitWriter* out, KolvexTaskPool* pool, KolvexReportLines* report);
// How many ranges a block of size positions is searched in ahead of its
// first pass, side by side on pool's threads: 0 on one thread, or for a
// block too small for it to pay.
size_t KolvexAheadRanges(const KolvexTaskPool* pool, size_t size);

// The parts of an input of insize bytes, and where part p starts and ends.
size_t KolvexPartCount(size_t insize);
inline size_t KolvexPartStart(size_t p) { return p * KOLVEX_PART_SIZE; }
inline size_t KolvexPartEnd(size_t p, size_t insize) {
  return p + 1 == KolvexPartCount(insize) ? insize : (p + 1) * KOLVEX_PART_SIZE;
}
/*
Parts of an input that arrives part by part (a stream), each compressed as
soon as it is handed over, side by side with the earlier ones still in
progress, and placed in the order they came: the bytes and lines of
KolvexEncodePart on each in its turn. Only for a pool of several threads.
*/
class KolvexPartsAhead {
 public:
  KolvexPartsAhead(const KolvexSettings* settings, KolvexTaskPool* pool);
  // Waits for the parts still in progress.
  ~KolvexPartsAhead();
  KolvexPartsAhead(const KolvexPartsAhead&) = delete;
  KolvexPartsAhead& operator=(const KolvexPartsAhead&) = delete;

  // Parts handed over and not yet placed.
  size_t pending() const;
  // Starts in[instart, inend) as for KolvexEncodePart; the buffer moves
  // here until the part is placed.
  void Start(bool final, KolvexVector<unsigned char>* in, size_t instart, size_t inend);
  // Whether the oldest pending part has finished (or failed).
  bool OldestDone() const;
  // Waits for the oldest pending part (rethrowing its failure) and writes it
  // at out's bit position, its lines to report; gives its input bytes and
  // whether it was final.
  void PlaceOldest(KolvexBitWriter* out, KolvexReportLines* report, size_t* inbytes,
                   bool* final);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/*
The parts in progress of KolvexPartsAhead and KolvexBestPartsAhead, in the
order they came: each runs as the one task of its own group and is taken
back oldest first, its failure rethrown. Part has `std::atomic<bool> done`
and, as its last member (so that it is waited for before the rest goes),
`std::unique_ptr<KolvexTaskGroup> group`.
*/
template <typename Part>
class KolvexPartsInOrder {
 public:
  size_t size() const { return parts_.size(); }
  // Queues part and runs work(part) on pool.
  template <typename Work>
  void Start(std::unique_ptr<Part> part, KolvexTaskPool* pool, Work work) {
    Part* p = part.get();
    p->group = std::make_unique<KolvexTaskGroup>(pool);
    parts_.push_back(std::move(part));
    p->group->Run([p, work] {
      try {
        work(p);
      } catch (...) {
        p->done.store(true, std::memory_order_release);
        throw;
      }
      p->done.store(true, std::memory_order_release);
    });
  }
  bool OldestDone() const {
    return !parts_.empty() && parts_.front()->done.load(std::memory_order_acquire);
  }
  // Waits for the oldest part (rethrowing its failure) and hands it over.
  std::unique_ptr<Part> TakeOldest() {
    KOLVEX_ASSERT(!parts_.empty());
    std::unique_ptr<Part> part = std::move(parts_.front());
    parts_.pop_front();
    part->group->Wait();
    part->group.reset();
    return part;
  }

 private:
  std::deque<std::unique_ptr<Part>> parts_;
};

// Parts that a KolvexPartsAhead on pool keeps in progress at once: as many
// as keep its threads busy, up to KOLVEX_PARTS_IN_FLIGHT as for a whole
// input; 0 for a pool of one thread.
size_t KolvexPartsAheadWindow(const KolvexTaskPool* pool);

void KolvexWriteBlockAuto(const KolvexSettings* settings, bool final,
                          const KolvexSymbolStore* store, size_t lstart, size_t lend,
                          KolvexBitWriter* out, KolvexWorkspace* ws = nullptr);
