// The part driver: splits a part into blocks, parses each block optimally and
// writes every block with its cheapest block type. It alone schedules work on
// the task pool; nothing below it knows about threads.
#include "driver/part_driver.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/util.h"
#include "block/bit_writer.h"
#include "block/deflate.h"
#include "driver/search_ahead.h"
#include "match/runs_table.h"
#include "match/workspace.h"
#include "parse/blocksplitter.h"
#include "parse/squeeze.h"
#include "sys/task_pool.h"

namespace {

// Below this many entries the fixed-code re-parse is always tried; it is
// cheap there and small blocks are where the fixed code tends to win.
constexpr size_t kAlwaysTryFixedBelow = 1000;

// Otherwise the re-parse is tried when the fixed estimate comes within this
// factor of the dynamic one: the re-parse often closes such a gap.
constexpr double kTryFixedFactor = 1.1;

// Blocks of at least this many positions are searched ahead of their parse,
// in ranges of at least kAheadRangeMin positions, up to kAheadRangesPerThread
// per thread. Each range also enters the window before it, so smaller ones
// would spend more on that than on their own.
constexpr size_t kAheadMinBlock = 131072;
constexpr size_t kAheadRangeMin = KOLVEX_WINDOW_SIZE;
constexpr size_t kAheadRangesPerThread = 2;

// A part's first greedy parse is made in slices of at least this many
// positions: each also enters the window before it.
constexpr size_t kGreedySliceMin = 65536;

// Task priorities: a part's writing waits for its block choices, and a
// splitter or greedy parse for its jobs, so those go first. Blocks start
// largest first, each block's searches ahead just before it: the largest
// block's parse is the longest, and other blocks' searches must not hold it
// up.
constexpr size_t kPriorityAhead = SIZE_MAX;
constexpr size_t kPriorityChoice = SIZE_MAX - 1;
constexpr size_t BlockPriority(size_t size) { return 2 * size; }
constexpr size_t SearchPriority(size_t size) { return 2 * size + 1; }

// Total estimate of the combined store cut at the given store indexes.
double SplitCost(const KolvexSymbolStore* store, const KolvexVector<size_t>& points) {
  return KolvexCutStoreBits(store, points, [](const KolvexSymbolStore* s, size_t a, size_t b) {
    return KolvexAutoBlockBits(s, a, b);
  });
}

}  // namespace

KolvexEngineMemory::KolvexEngineMemory(unsigned threads) : workspaces_(threads > 0 ? threads : 1) {}

KolvexEngineMemory::~KolvexEngineMemory() = default;

KolvexWorkspace* KolvexEngineMemory::For(unsigned i) {
  if (i >= workspaces_.size()) return nullptr;
  if (!workspaces_[i]) workspaces_[i] = std::make_unique<KolvexWorkspace>();
  return workspaces_[i].get();
}

namespace {

// One workspace per thread of the pool, each made when its thread first
// needs one, or kept by the caller's engine memory; the calling thread may
// bring its own. A thread runs one engine call at a time (it only picks up
// other tasks while waiting between calls), so a workspace is never used
// twice at once.
class Workspaces {
 public:
  Workspaces(KolvexTaskPool* pool, KolvexWorkspace* caller, KolvexEngineMemory* kept)
      : pool_(pool), caller_(caller), kept_(kept), owned_(pool != nullptr ? pool->size() : 1) {}

  KolvexWorkspace* Mine() {
    unsigned i = pool_ != nullptr ? pool_->ThreadIndex() : 0;
    if (i == 0 && caller_ != nullptr) return caller_;
    if (kept_ != nullptr) {
      if (KolvexWorkspace* ws = kept_->For(i)) return ws;
    }
    if (!owned_[i]) owned_[i] = std::make_unique<KolvexWorkspace>();
    return owned_[i].get();
  }

 private:
  KolvexTaskPool* pool_;
  KolvexWorkspace* caller_;
  KolvexEngineMemory* kept_;
  std::vector<std::unique_ptr<KolvexWorkspace>> owned_;  // by thread index
};

/*
What the tasks of one run share, and on what terms:
- Immutable while the run lasts: the settings, the input bytes, the pool and
  this Run (all borrowed from the caller, who outlives the run).
- One slot per task, written by that task alone and read only after its
  group's wait returns (the wait orders the reads after the writes): a
  part's PlannedPart and KolvexWrittenPart, a block's ParsedBlock and
  BlockChoice, a greedy slice, a range searched ahead (its record range and
  decoded runs; the block's cache and longest matches it fills only at its
  own positions).
- Per thread: a workspace (see Workspaces), used only by the innermost task
  on its thread. A task that waits uses nothing of it while waiting; a
  search task takes the chains it searches with as a parameter (see
  RunSearch).
- Synchronised: the pool's queues (its lock) and the progress counter
  (relaxed atomic; only its sum matters).
Report lines go to the slot of the task that makes them and are joined in
the order one thread makes them, so nothing shared depends on timing.
*/
struct Run {
  const KolvexSettings* settings;
  const unsigned char* in;
  KolvexTaskPool* pool;
  Workspaces* workspaces;
  bool parallel;  // more than one thread: units collect their report lines
  bool parts_side_by_side = false;
};

// Queues fn, which searches the input with the chains it is handed (its
// thread's) and touches no other memory of its thread, as a task of group.
void RunSearch(const Run& run, KolvexTaskGroup* group, size_t priority,
               std::function<void(KolvexHashChains*)> fn) {
  group->Run([&run, fn = std::move(fn)] { fn(&run.workspaces->Mine()->chains); }, priority);
}

/*
On several threads a block of the first split is searched ahead of its parse
in ranges run as tasks (each with its own thread's chains), so that its
greedy parse and first optimal-parse pass only read answers; this costs
about what those passes would. The answers are those the parse would find
itself, so this changes no result. Ranges differ much in cost (long matches
make slow searches), so there are more of them than threads, which even out.
Gives the number of ranges for a block of size positions, 0 when not worth
it.
*/
size_t AheadTasks(const Run& run, size_t size) {
  return run.parallel ? KolvexAheadRanges(run.pool, size) : 0;
}

struct PartSearch;

// The searches of one block made ahead in ranges run as tasks: queued where
// the block becomes known, waited for by its parse.
class Ahead {
 public:
  // Queues the ranges of the block of s, which has a cache (tasks of them,
  // at least one). Their runs and side tables go to record, and each range
  // also decodes its positions into runs; s, record and runs stay borrowed
  // until Finish. With drop_tables, a range's packed tables in the cache go
  // once its runs are decoded: the parse reads the runs.
  void Start(const Run& run, size_t tasks, KolvexBlockContext* s, KolvexSearchRecord* record,
             KolvexRunsTable* runs, bool drop_tables = false) {
    KOLVEX_ASSERT(s->lmc != nullptr);
    s_ = s;
    record_ = record;
    runs_ = runs;
    const size_t begin = s->block_begin;
    const size_t size = s->block_end - begin;
    KolvexAheadBegin(s, run.in, &found_, record);
    ranges_.resize(tasks);
    runs->block_begin = begin;
    runs->block_end = s->block_end;
    runs->ranges.resize(tasks);
    if (!run.parallel) {
      // One range, searched here: the block's one bring-up and one search
      // of every position then serve its greedy parse and every pass.
      KolvexSearchAhead(s, run.in, begin, s->block_end, &run.workspaces->Mine()->chains, &found_,
                        record, &ranges_[0]);
      KolvexRunsDecode(s, &ranges_[0], 0, size, &runs->ranges[0]);
      return;
    }
    group_ = std::make_unique<KolvexTaskGroup>(run.pool);
    for (size_t k = 0; k < tasks; ++k) {
      const size_t from = begin + size * k / tasks;
      const size_t to = begin + size * (k + 1) / tasks;
      KolvexSearchRecord* range = &ranges_[k];
      KolvexRunsRange* decoded = &runs->ranges[k];
      RunSearch(run, group_.get(), SearchPriority(size),
                [&run, s, this, range, decoded, from, to, begin,
                 drop_tables](KolvexHashChains* h) {
                  KolvexSearchAhead(s, run.in, from, to, h, &found_, record_, range);
                  // While the range's cache entries are at hand.
                  KolvexRunsDecode(s, range, from - begin, to - begin, decoded);
                  // Unless the record may not be whole: the passes then
                  // search with the cache.
                  if (drop_tables && range->ready && KolvexRecordWithinShare(*range, to - from)) {
                    KolvexCacheDropTables(s->lmc, from - begin, to - begin);
                  }
                });
    }
  }

  // The same on one thread for a block of a part searched ahead as a whole
  // (see PartSearch), s with a view of the part's cache: the positions up to
  // the block's tail are taken from that search, the tail is searched here.
  void StartFrom(const Run& run, const PartSearch& part, KolvexBlockContext* s,
                 KolvexSearchRecord* record, KolvexRunsTable* runs);

  // Waits for the ranges; the parse of s then reads what they found, and
  // their runs when the record is whole.
  void Finish() {
    if (group_) {
      group_->WaitOwn();
      group_.reset();
    }
    KolvexAheadFinish(record_, &ranges_);
    s_->found = &found_;
    if (record_->ready) s_->runs = runs_;
  }

 private:
  KolvexBlockContext* s_ = nullptr;
  KolvexSearchRecord* record_ = nullptr;
  KolvexRunsTable* runs_ = nullptr;
  KolvexLongestMatches found_;
  KolvexVector<KolvexSearchRecord> ranges_;
  std::unique_ptr<KolvexTaskGroup> group_;
};

/*
On one thread a part is searched ahead as a whole, with the part's end, for
its first split's greedy parse; the answers are those that parse would find
itself. Each block then takes them up to its tail (see KolvexAheadTail),
where its own end may change them, and searches only the tail: every other
position is entered and searched once for the part.
*/
struct PartSearch {
  KolvexBlockContext s;  // owns the cache the blocks' caches are views of
  KolvexLongestMatches found;
  KolvexSearchRecord record;  // the run table
  KolvexSearchRecord side;
};

void Ahead::StartFrom(const Run& run, const PartSearch& part, KolvexBlockContext* s,
                      KolvexSearchRecord* record, KolvexRunsTable* runs) {
  s_ = s;
  record_ = record;
  runs_ = runs;
  const size_t begin = s->block_begin;
  const size_t end = s->block_end;
  const size_t tail = KolvexAheadTail(run.in, begin, end, part.s.block_end);
  KolvexAheadBegin(s, run.in, &found_, record);
  ranges_.resize(2);
  runs->block_begin = begin;
  runs->block_end = end;
  runs->ranges.resize(2);
  KolvexAheadTake(s, part.s.block_begin, part.found, part.record, part.side, begin, tail, &found_,
                  record, &ranges_[0]);
  KolvexSearchAhead(s, run.in, tail, end, &run.workspaces->Mine()->chains, &found_, record,
                    &ranges_[1], KolvexTreeUse::kWhenWalksCost);
  KolvexRunsDecode(s, &ranges_[0], 0, tail - begin, &runs->ranges[0]);
  KolvexRunsDecode(s, &ranges_[1], tail - begin, end - begin, &runs->ranges[1]);
}

// A block of the first split searched ahead: its context, cache and record
// exist before its parse starts.
struct SearchedBlock {
  KolvexBlockContext s;
  KolvexSearchRecord record;
  KolvexRunsTable runs;
  Ahead ahead;
};

/*
The first split's greedy parse searches only where no match covers, so its
searches cannot be made ahead without making many more; instead slices of
the part are parsed side by side, each as if it started the parse, and
joined where they meet the whole parse (see KolvexGreedyJoin), usually a few
symbols after each slice's start. Gives the number of slices, 0 for one.
*/
size_t GreedySlices(const Run& run, size_t size) {
  if (!run.parallel) return 0;
  const size_t slices = std::min<size_t>(size / kGreedySliceMin, run.pool->size());
  return slices < 2 ? 0 : slices;
}

void GreedyInSlices(const Run& run, size_t instart, size_t inend, size_t slices,
                    KolvexSymbolStore* store) {
  KolvexBlockContext s;
  KolvexBlockContextInit(run.settings, instart, inend, KolvexCacheUse::kNone, &s);
  KolvexVector<KolvexGreedySlice> parts(slices);
  {
    KolvexTaskGroup group(run.pool);
    for (size_t k = 0; k < slices; ++k) {
      KolvexGreedySlice* p = &parts[k];
      p->begin = instart + (inend - instart) * k / slices;
      p->end = instart + (inend - instart) * (k + 1) / slices;
      RunSearch(run, &group, kPriorityAhead, [&run, &s, p, inend](KolvexHashChains* h) {
        KolvexGreedySliceParse(&s, run.in, inend, h, p);
      });
    }
    group.WaitOwn();
  }
  KolvexGreedyJoin(&s, run.in, inend, &parts, &run.workspaces->Mine()->chains, store);
}

// The splitter's jobs as a batch of their own group, whose waiter takes up
// nothing else: the splitter goes on as soon as they are done. The first
// failure in job order is rethrown, as one thread would have met it. With
// no thread idle they run on the caller's alone: a batch queued would only
// wake every sleeping thread (about 5 % more CPU time on many small files).
class PoolJobs final : public KolvexJobRunner {
 public:
  explicit PoolJobs(KolvexTaskPool* pool) : pool_(pool) {}

  size_t Width() override { return pool_->IdleWorkers() + 1; }

  void RunAll(size_t n, const std::function<void(size_t)>& job) override {
    if (Width() == 1) {
      for (size_t i = 0; i < n; ++i) job(i);
      return;
    }
    KolvexTaskGroup jobs(pool_);
    jobs.Run(n, [&job](size_t i) { job(i); }, kPriorityAhead);
    jobs.WaitOwn();
  }

 private:
  KolvexTaskPool* pool_;
};

// A parsed block's cache and search record, kept for its fixed-code re-parse
// when the block stays as it is.
struct KeptSearches {
  KolvexBlockContext context;  // owns the cache
  KolvexSearchRecord record;
};

// How one block of a part gets written, decided before any bit of it is.
struct BlockChoice {
  enum Kind { kEmpty, kStored, kDynamic, kFixedReparsed, kFixed } kind = kEmpty;
  size_t lstart = 0;
  size_t lend = 0;
  size_t begin = 0;  // input bytes of the block
  size_t end = 0;
  KolvexSymbolStore fixedstore;  // the fixed-code re-parse, when it is written
};

/*
Stored blocks only win when strictly below both coded estimates, and the
dynamic code wins ties against the fixed code. The fixed estimate of the
optimal parse is pessimistic, because that parse was tuned for a dynamic
code, so where the fixed code may win the block is re-parsed for it first.
*/
void ChooseBlock(const KolvexSettings* settings, const KolvexSymbolStore* store, size_t lstart,
                 size_t lend, KolvexWorkspace* ws, KeptSearches* kept, BlockChoice* choice) {
  choice->lstart = lstart;
  choice->lend = lend;
  KolvexStoreInit(store->data, &choice->fixedstore);
  if (lstart == lend) {
    choice->kind = BlockChoice::kEmpty;
    return;
  }
  KolvexStoreByteRange(store, lstart, lend, &choice->begin, &choice->end);

  double storedcost = KolvexStoredBits(store, lstart, lend);
  double fixedcost = KolvexFixedBlockBits(store, lstart, lend);
  double dyncost = KolvexDynamicBlockBits(store, lstart, lend);

  bool tryfixed = store->size < kAlwaysTryFixedBelow || kTryFixedFactor * dyncost >= fixedcost;
  if (tryfixed) {
    KolvexBlockContext s;
    const bool reuse = kept != nullptr && kept->context.lmc != nullptr &&
                       kept->context.block_begin == choice->begin &&
                       kept->context.block_end == choice->end;
    KolvexBlockContextInit(settings, choice->begin, choice->end,
                           reuse ? KolvexCacheUse::kNone : KolvexCacheUse::kCleared, &s);
    s.ws = ws;
    if (reuse) {
      // The cache and record answer every search the re-parse makes.
      std::swap(s.lmc, kept->context.lmc);
      std::swap(ws->record, kept->record);
      s.own_record = true;
    }
    KolvexFixedCostParse(&s, store->data, choice->begin, choice->end, &choice->fixedstore);
    if (reuse) KolvexRecordClear(&ws->record);  // its cache goes now
    KolvexBlockContextFree(&s);
    KolvexWorkspaceTrim(ws);
    fixedcost =
        KolvexBlockBits(&choice->fixedstore, choice->fixedstore.size, KolvexBlockType::kFixed);
  }

  if (storedcost < fixedcost && storedcost < dyncost) {
    choice->kind = BlockChoice::kStored;
  } else if (dyncost <= fixedcost) {
    choice->kind = BlockChoice::kDynamic;
  } else {
    choice->kind = tryfixed ? BlockChoice::kFixedReparsed : BlockChoice::kFixed;
  }
  if (choice->kind != BlockChoice::kFixedReparsed) KolvexStoreFree(&choice->fixedstore);
}

// span as for KolvexWriteLZ77Block; the LZ77 kinds fill it.
void WriteBlock(const KolvexSettings* settings, bool final, const KolvexSymbolStore* store,
                BlockChoice* choice, KolvexBitWriter* out, KolvexReportLines* report,
                KolvexBlockSpan* span = nullptr) {
  switch (choice->kind) {
    case BlockChoice::kEmpty:
      // An empty block with the fixed code: the end-of-block code is seven 0s.
      out->PutBit(final);
      out->PutBit(1);
      out->PutBit(0);
      out->PutBits(0, 7);
      break;
    case BlockChoice::kStored:
      KolvexWriteStoredBlocks(final, store->data, choice->begin, choice->end, out);
      break;
    case BlockChoice::kDynamic:
      KolvexWriteLZ77Block(settings, KolvexBlockType::kDynamic, final, store, choice->lstart,
                           choice->lend, out, report, span);
      break;
    case BlockChoice::kFixedReparsed:
      KolvexWriteLZ77Block(settings, KolvexBlockType::kFixed, final, &choice->fixedstore, 0,
                           choice->fixedstore.size, out, report, span);
      break;
    case BlockChoice::kFixed:
      KolvexWriteLZ77Block(settings, KolvexBlockType::kFixed, final, store, choice->lstart,
                           choice->lend, out, report, span);
      break;
  }
  KolvexStoreFree(&choice->fixedstore);
}

// One block of the first split, parsed on its own. Its parse waits for the
// part's longest block as its symbols alone: their codes and counts, more
// than half of a store's memory, are made again as they join the part's.
struct ParsedBlock {
  KolvexStoreArray<uint16_t> litlens;
  KolvexStoreArray<uint16_t> dists;
  KolvexStoreArray<size_t> pos;
  double estimate = 0;
  KolvexReportLines report;
  KeptSearches kept;
};

// A part whose blocks are parsed and chosen, waiting to be written.
struct PlannedPart {
  KolvexSymbolStore combined;
  KolvexVector<BlockChoice> blocks;
  KolvexReportLines report;  // its lines up to the writing, when collected
};

/*
The first split works on a fast greedy parse, so that each block then gets an
optimal parse with statistics and a cache of its own. The second split may
move boundaries within the combined optimal parse but never re-parses; it is
kept only when strictly cheaper. The blocks' parses, and then their
block-type choices, run as tasks; their results and report lines are joined
in block order, so the plan is the same on any number of threads.
*/
void PlanPart(const Run& run, size_t instart, size_t inend, KolvexReportLines* report,
              PlannedPart* part) {
  const KolvexSettings* settings = run.settings;
  const unsigned char* in = run.in;
  const size_t max_blocks = static_cast<size_t>(settings->max_blocks);
  KolvexCheckProgress(settings->watch);

  // Parts side by side make their first splits at once, which leaves too few
  // idle threads for the splitter's jobs to gain on what they cost.
  PoolJobs pool_jobs(run.pool);
  KolvexJobRunner* runner = run.parallel ? &pool_jobs : nullptr;
  KolvexVector<size_t> byte_points;
  // Declared before the blocks, whose caches may be views of its own.
  std::unique_ptr<PartSearch> part_search;
  if (settings->split_blocks) {
    KolvexJobRunner* split_runner = run.parts_side_by_side ? nullptr : runner;
    if (!run.parallel && inend > instart) {
      part_search = std::make_unique<PartSearch>();
      PartSearch* ps = part_search.get();
      KolvexBlockContextInit(settings, instart, inend, KolvexCacheUse::kUncleared, &ps->s);
      KolvexWorkspace* ws = run.workspaces->Mine();
      KolvexAheadBegin(&ps->s, in, &ps->found, &ps->record);
      KolvexSearchAhead(&ps->s, in, instart, inend, &ws->chains, &ps->found, &ps->record,
                        &ps->side);
      ps->s.found = &ps->found;
      ps->s.ws = ws;
      KolvexSymbolStore greedy;
      KolvexStoreInit(in, &greedy);
      KolvexGreedyParse(&ps->s, in, instart, inend, &greedy);
      KolvexSplitParsed(settings, &greedy, max_blocks, &byte_points, report, split_runner);
      KolvexStoreFree(&greedy);
      // Blocks take their answers only from a whole record.
      if (!ps->side.ready) part_search.reset();
    } else if (const size_t slices = GreedySlices(run, inend - instart)) {
      KolvexSymbolStore greedy;
      KolvexStoreInit(in, &greedy);
      GreedyInSlices(run, instart, inend, slices, &greedy);
      KolvexSplitParsed(settings, &greedy, max_blocks, &byte_points, report, split_runner);
      KolvexStoreFree(&greedy);
    } else {
      KolvexSplitInput(settings, in, instart, inend, max_blocks, &byte_points, report,
                       run.workspaces->Mine(), split_runner);
      KolvexWorkspaceTrim(run.workspaces->Mine());
    }
  }
  size_t npoints = byte_points.size();
  KolvexVector<size_t> store_points(npoints);

  KolvexVector<ParsedBlock> parsed(npoints + 1);
  // Without a second split the blocks stay as they are: their caches and
  // records then serve the fixed-code re-parses.
  const bool keep = !(settings->split_blocks && npoints > 1);
  {
    // Searches ahead are queued before any block's parse, so that the
    // threads free now take them first: the largest block's parse waits for
    // them and is the longest.
    auto start_of = [&](size_t i) { return i == 0 ? instart : byte_points[i - 1]; };
    auto end_of = [&](size_t i) { return i == npoints ? inend : byte_points[i]; };
    KolvexVector<std::unique_ptr<SearchedBlock>> searched(npoints + 1);
    for (size_t i = 0; i <= npoints; ++i) {
      const size_t start = start_of(i);
      const size_t end = end_of(i);
      const size_t tasks = AheadTasks(run, end - start);
      if (tasks == 0) continue;
      searched[i] = std::make_unique<SearchedBlock>();
      SearchedBlock* b = searched[i].get();
      // Ranges searched ahead clear their own positions of the cache.
      KolvexBlockContextInit(settings, start, end, KolvexCacheUse::kUncleared, &b->s);
      // A kept cache serves the fixed-code re-parse, which has no runs.
      b->ahead.Start(run, tasks, &b->s, &b->record, &b->runs, !keep);
    }
    KolvexTaskGroup group(run.pool);
    for (size_t i = 0; i <= npoints; ++i) {
      const size_t start = start_of(i);
      const size_t end = end_of(i);
      ParsedBlock* block = &parsed[i];
      std::unique_ptr<SearchedBlock>* searched_here = &searched[i];
      const PartSearch* part = part_search.get();
      group.Run([&run, start, end, block, report, keep, searched_here, part] {
        // The block's searches go with its parse, not with the part's
        // longest one: their decoded runs and longest matches weigh about
        // half of what the cache does.
        std::unique_ptr<SearchedBlock> here = std::move(*searched_here);
        SearchedBlock* ahead = here.get();
        // On one thread the block is searched ahead just before its parse,
        // so that only one block's searches are held at a time.
        if (!ahead && !run.parallel) {
          here = std::make_unique<SearchedBlock>();
          ahead = here.get();
          if (part) {
            KolvexBlockContextInit(run.settings, start, end, KolvexCacheUse::kNone, &ahead->s);
            ahead->s.lmc = new (std::nothrow) KolvexMatchCache;
            if (!ahead->s.lmc) KolvexOutOfMemory(sizeof(KolvexMatchCache));
            KolvexCacheView(part->s.lmc, start - part->s.block_begin, ahead->s.lmc);
            ahead->ahead.StartFrom(run, *part, &ahead->s, &ahead->record, &ahead->runs);
          } else {
            KolvexBlockContextInit(run.settings, start, end, KolvexCacheUse::kUncleared,
                                   &ahead->s);
            ahead->ahead.Start(run, 1, &ahead->s, &ahead->record, &ahead->runs);
          }
        }
        // A block not searched ahead has its first pass's answers decoded
        // for the later passes.
        KolvexRunsTable decoded;
        KolvexBlockContext local;
        KolvexBlockContext& s = ahead ? ahead->s : local;
        if (!ahead) {
          KolvexBlockContextInit(run.settings, start, end, KolvexCacheUse::kCleared, &s);
          s.decode_after_first = &decoded;
        }
        s.ws = run.workspaces->Mine();
        s.report = run.parallel ? &block->report : report;
        if (ahead) {
          ahead->ahead.Finish();
          std::swap(s.ws->record, ahead->record);  // the first pass's
        }
        KolvexSymbolStore store;
        KolvexStoreInit(run.in, &store);
        KolvexOptimalParse(&s, run.in, start, end, run.settings->iterations, &store);
        if (run.settings->progress) {
          run.settings->progress->fetch_add(end - start, std::memory_order_relaxed);
        }
        block->estimate = KolvexAutoBlockBits(&store, 0, store.size);
        block->litlens.swap(store.litlens);
        block->dists.swap(store.dists);
        block->pos.swap(store.pos);
        KolvexStoreFree(&store);
        if (keep) {
          KolvexBlockContextInit(run.settings, start, end, KolvexCacheUse::kNone,
                                 &block->kept.context);
          std::swap(block->kept.context.lmc, s.lmc);
          std::swap(block->kept.record, s.ws->record);
        }
        KolvexBlockContextFree(&s);
        KolvexWorkspaceTrim(s.ws);
      }, BlockPriority(end - start));
    }
    group.Wait();
  }

  // The blocks' parses joined in order, the part's arrays sized once.
  size_t nsymbols = 0;
  for (const ParsedBlock& block : parsed) nsymbols += block.litlens.size();
  KolvexStoreInit(in, &part->combined);
  double totalcost = 0;
  {
    KolvexStoreWriter writer(&part->combined, nsymbols);
    size_t joined = 0;
    for (size_t i = 0; i <= npoints; ++i) {
      ParsedBlock& block = parsed[i];
      KolvexReportText(report, block.report);
      totalcost += block.estimate;
      for (size_t k = 0; k < block.litlens.size(); ++k) {
        writer.Add(block.litlens[k], block.dists[k], block.pos[k]);
      }
      joined += block.litlens.size();
      if (i < npoints) store_points[i] = joined;
      KolvexReleaseVector(&block.litlens);
      KolvexReleaseVector(&block.dists);
      KolvexReleaseVector(&block.pos);
    }
  }
  if (!keep) KolvexVector<ParsedBlock>().swap(parsed);

  if (settings->split_blocks && npoints > 1) {
    KolvexVector<size_t> splitpoints2;
    KolvexSplitStore(settings, &part->combined, max_blocks, &splitpoints2, report, runner);
    double totalcost2 = SplitCost(&part->combined, splitpoints2);
    if (totalcost > totalcost2) {
      store_points.swap(splitpoints2);
      npoints = store_points.size();
    }
  }

  part->blocks.resize(npoints + 1);
  KolvexTaskGroup group(run.pool);
  for (size_t k = 0; k <= npoints; ++k) {
    size_t lstart = k == 0 ? 0 : store_points[k - 1];
    size_t lend = k == npoints ? part->combined.size : store_points[k];
    BlockChoice* choice = &part->blocks[k];
    KeptSearches* kept = keep ? &parsed[k].kept : nullptr;
    group.Run([&run, part, lstart, lend, kept, choice] {
      ChooseBlock(run.settings, &part->combined, lstart, lend, run.workspaces->Mine(), kept,
                  choice);
    }, kPriorityChoice);
  }
  group.Wait();
}

void WritePart(const KolvexSettings* settings, bool final, PlannedPart* part, KolvexBitWriter* out,
               KolvexReportLines* report) {
  KolvexReportText(report, part->report);
  for (size_t k = 0; k < part->blocks.size(); ++k) {
    const bool blockfinal = k + 1 == part->blocks.size() && final;
    WriteBlock(settings, blockfinal, &part->combined, &part->blocks[k], out, report);
  }
  KolvexStoreFree(&part->combined);
}

void WriteAhead(const KolvexSettings* settings, bool final, PlannedPart* part,
                KolvexWrittenPart* w) {
  w->report.swap(part->report);
  const size_t n = part->blocks.size();
  w->blocks = KolvexVector<KolvexWrittenBlock>(n);
  for (size_t k = 0; k < n; ++k) {
    BlockChoice* choice = &part->blocks[k];
    KolvexWrittenBlock* b = &w->blocks[k];
    b->stored = choice->kind == BlockChoice::kStored;
    b->lz77 = !b->stored && choice->kind != BlockChoice::kEmpty;
    WriteBlock(settings, k + 1 == n && final, &part->combined, choice, &b->bits, nullptr, &b->span);
  }
  KolvexStoreFree(&part->combined);
  KolvexReleaseVector(&part->blocks);
}

// The written part's blocks at the stream's bit position, and its lines.
void PlaceWritten(const KolvexSettings* settings, const KolvexWrittenPart& w,
                  KolvexBitWriter* out, KolvexReportLines* report) {
  KolvexReportText(report, w.report);
  for (const KolvexWrittenBlock& b : w.blocks) {
    const unsigned shift = out->bit_position();
    if (b.stored) {
      // Three header bits, then padding to the byte.
      out->PutBitsOf(b.bits.data(), 3);
      out->AlignToByte();
      out->PutBitsOf(b.bits.data() + 1, b.bits.bits() - 8);
    } else {
      out->PutBitsOf(b.bits);
    }
    if (b.lz77) KolvexReportBlockSpan(settings, b.span, shift, report);
  }
}

bool Parallel(const KolvexTaskPool* pool) { return pool != nullptr && pool->size() > 1; }

}  // namespace

void KolvexWriteBlockAuto(const KolvexSettings* settings, bool final,
                          const KolvexSymbolStore* store, size_t lstart, size_t lend,
                          KolvexBitWriter* out, KolvexWorkspace* ws) {
  KolvexWorkspace localws;
  BlockChoice choice;
  ChooseBlock(settings, store, lstart, lend, ws != nullptr ? ws : &localws, nullptr, &choice);
  WriteBlock(settings, final, store, &choice, out, nullptr);
}

void KolvexEncodePartAhead(const KolvexSettings* settings, bool final, const unsigned char* in,
                           size_t instart, size_t inend, KolvexTaskPool* pool, bool side_by_side,
                           KolvexWrittenPart* written) {
  Workspaces workspaces(pool, nullptr, settings->memory);
  const Run run{settings, in, pool, &workspaces, Parallel(pool), side_by_side};
  PlannedPart part;
  PlanPart(run, instart, inend, &part.report, &part);
  WriteAhead(settings, final, &part, written);
}

void KolvexPlaceWritten(const KolvexSettings* settings, const KolvexWrittenPart& written,
                        KolvexBitWriter* out, KolvexReportLines* report) {
  PlaceWritten(settings, written, out, report);
}

void KolvexEncodePart(const KolvexSettings* settings, bool final, const unsigned char* in,
                      size_t instart, size_t inend, KolvexBitWriter* out, KolvexWorkspace* ws,
                      KolvexTaskPool* pool, KolvexReportLines* report) {
  Workspaces workspaces(pool, ws, settings->memory);
  const Run run{settings, in, pool, &workspaces, Parallel(pool)};
  PlannedPart part;
  PlanPart(run, instart, inend, report, &part);
  WritePart(settings, final, &part, out, report);
}

size_t KolvexAheadRanges(const KolvexTaskPool* pool, size_t size) {
  if (!Parallel(pool) || size < kAheadMinBlock) return 0;
  return std::min<size_t>(size / kAheadRangeMin, kAheadRangesPerThread * pool->size());
}

size_t KolvexPartCount(size_t insize) {
  return insize == 0 ? 1 : (insize + KOLVEX_PART_SIZE - 1) / KOLVEX_PART_SIZE;
}

/*
Parts are planned and written ahead as tasks, at most KOLVEX_PARTS_IN_FLIGHT
ahead of the one being placed, which bounds the memory that finished parts
hold; each part's lines are collected and printed when it takes its place.
*/
void KolvexEncodeParts(const KolvexSettings* settings, const unsigned char* in, size_t insize,
                       KolvexBitWriter* out, KolvexTaskPool* pool, KolvexReportLines* report) {
  const size_t nparts = KolvexPartCount(insize);
  Workspaces workspaces(pool, nullptr, settings->memory);
  // A single part gains nothing from planning it as a task of its own.
  const bool side_by_side = Parallel(pool) && nparts > 1;
  const Run run{settings, in, pool, &workspaces, Parallel(pool), side_by_side};
  KolvexVector<PlannedPart> parts(nparts);
  KolvexVector<KolvexWrittenPart> written(side_by_side ? nparts : 0);
  KolvexRunInOrder(
      side_by_side ? pool : nullptr, nparts, KOLVEX_PARTS_IN_FLIGHT,
      [&](size_t p) {
        PlanPart(run, KolvexPartStart(p), KolvexPartEnd(p, insize),
                 side_by_side ? &parts[p].report : report, &parts[p]);
        if (side_by_side) WriteAhead(settings, p + 1 == nparts, &parts[p], &written[p]);
      },
      [&](size_t p) {
        if (side_by_side) {
          PlaceWritten(settings, written[p], out, report);
          written[p] = KolvexWrittenPart();
        } else {
          WritePart(settings, p + 1 == nparts, &parts[p], out, report);
        }
        return true;
      });
}

/*
Each part holds its own input buffer (its window and its bytes) while its
plan and writing run as one task, as a part of a whole input planned side by
side would; the workspaces are shared by all parts, one per thread. A part
placed gives its memory back at once.
*/
struct KolvexPartsAhead::Impl {
  struct Part {
    KolvexVector<unsigned char> in;
    Run run;
    size_t instart = 0;
    size_t inend = 0;
    bool final = false;
    PlannedPart planned;
    KolvexWrittenPart written;
    std::atomic<bool> done{false};
    // Last, so that it is waited for before the rest goes.
    std::unique_ptr<KolvexTaskGroup> group;
  };

  Impl(const KolvexSettings* s, KolvexTaskPool* p)
      : settings(s), pool(p), workspaces(p, nullptr, s->memory) {}

  const KolvexSettings* settings;
  KolvexTaskPool* pool;
  Workspaces workspaces;
  // After the workspaces, so that the parts in progress end first.
  KolvexPartsInOrder<Part> parts;
};

KolvexPartsAhead::KolvexPartsAhead(const KolvexSettings* settings, KolvexTaskPool* pool)
    : impl_(std::make_unique<Impl>(settings, pool)) {
  KOLVEX_ASSERT(Parallel(pool));
}

KolvexPartsAhead::~KolvexPartsAhead() = default;

size_t KolvexPartsAheadWindow(const KolvexTaskPool* pool) {
  return Parallel(pool) ? std::min<size_t>(KOLVEX_PARTS_IN_FLIGHT, pool->size()) : 0;
}

size_t KolvexPartsAhead::pending() const { return impl_->parts.size(); }

void KolvexPartsAhead::Start(bool final, KolvexVector<unsigned char>* in, size_t instart,
                             size_t inend) {
  Impl& m = *impl_;
  auto part = std::make_unique<Impl::Part>();
  Impl::Part* p = part.get();
  p->in.swap(*in);
  p->run = Run{m.settings, p->in.data(), m.pool, &m.workspaces, true, true};
  p->instart = instart;
  p->inend = inend;
  p->final = final;
  m.parts.Start(std::move(part), m.pool, [](Impl::Part* q) {
    PlanPart(q->run, q->instart, q->inend, &q->planned.report, &q->planned);
    WriteAhead(q->run.settings, q->final, &q->planned, &q->written);
  });
}

bool KolvexPartsAhead::OldestDone() const { return impl_->parts.OldestDone(); }

void KolvexPartsAhead::PlaceOldest(KolvexBitWriter* out, KolvexReportLines* report,
                                   size_t* inbytes, bool* final) {
  Impl& m = *impl_;
  std::unique_ptr<Impl::Part> part = m.parts.TakeOldest();
  PlaceWritten(m.settings, part->written, out, report);
  *inbytes = part->inend - part->instart;
  *final = part->final;
}
