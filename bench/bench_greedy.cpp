// Times the parsing core on real and generated inputs, so that changes to
// the hash, the match finder, the cache or the shortest path can be compared.
//
// Inputs: every regular file named in KOLVEX_BENCH_FILES (separated by ':')
// or found directly in KOLVEX_BENCH_DIR; without either, the sources under
// src/ (when run from the repository root) concatenated, plus
// generated text and a run-heavy binary-like input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "api/kolvex_lib.h"
#include "match/lz77.h"
#include "match/runs_table.h"
#include "driver/search_ahead.h"
#include "parse/squeeze.h"
#include "match/workspace.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The engine parses at most this much per call; larger files are cut.
constexpr size_t kMaxInput = KOLVEX_PART_SIZE;

struct Input {
  std::string name;
  Bytes data;
};

Bytes ReadWhole(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (data.size() > kMaxInput) data.resize(kMaxInput);
  return data;
}

Bytes GeneratedText(size_t n) {
  static const char* words[] = {"the ",  "match ", "finder ", "walks ", "chains ", "of ",
                                "hash ", "values ", "and ",   "keeps ", "the ",    "nearest ",
                                "one; ", "every ", "block ",  "is ",    "parsed ", "again.\n"};
  std::mt19937 rng(7);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % (sizeof(words) / sizeof(words[0]))];
    while (*w && out.size() < n) out.push_back(static_cast<unsigned char>(*w++));
  }
  return out;
}

// Runs, small repeating records and noise, like image rows or tables.
Bytes GeneratedBinary(size_t n) {
  std::mt19937 rng(9);
  Bytes out;
  while (out.size() < n) {
    switch (rng() % 3) {
      case 0: out.insert(out.end(), 20 + rng() % 2000, static_cast<unsigned char>(rng())); break;
      case 1:
        for (int k = 0, rec = static_cast<int>(rng()); k < 200; k++) {
          out.push_back(static_cast<unsigned char>(rec + k % 12));
        }
        break;
      default:
        for (int k = 0; k < 300; k++) out.push_back(static_cast<unsigned char>(rng()));
    }
  }
  out.resize(n);
  return out;
}

std::vector<Input> LoadInputs() {
  std::vector<Input> inputs;
  namespace fs = std::filesystem;
  if (const char* list = std::getenv("KOLVEX_BENCH_FILES")) {
    std::string s = list;
    size_t start = 0;
    while (start <= s.size()) {
      size_t colon = s.find(':', start);
      std::string name = s.substr(start, colon == std::string::npos ? std::string::npos
                                                                     : colon - start);
      if (!name.empty() && fs::is_regular_file(name)) inputs.push_back({name, ReadWhole(name)});
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  if (const char* dir = std::getenv("KOLVEX_BENCH_DIR")) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) {
        inputs.push_back({entry.path().filename().string(), ReadWhole(entry.path())});
      }
    }
  }
  if (inputs.empty()) {
    std::error_code ec;
    Bytes sources;
    for (const auto& entry : fs::recursive_directory_iterator("src", ec)) {
      if (entry.is_regular_file()) {
        Bytes file = ReadWhole(entry.path());
        sources.insert(sources.end(), file.begin(), file.end());
      }
    }
    if (!sources.empty()) inputs.push_back({"sources", sources});
    inputs.push_back({"text", GeneratedText(500000)});
    inputs.push_back({"binary", GeneratedBinary(500000)});
  }
  return inputs;
}

KolvexSettings Settings() {
  KolvexSettings s;
  KolvexInitSettings(&s);
  return s;
}

// Parses the whole input greedily and returns the number of symbols.
size_t GreedyOnce(const KolvexBlockContext* s, const Bytes* in) {
  KolvexSymbolStore store;
  KolvexStoreInit(in->data(), &store);
  KolvexGreedyParse(s, in->data(), 0, in->size(), &store);
  size_t n = store.size;
  KolvexStoreFree(&store);
  return n;
}

// One greedy parse of the whole input; with a cache the parse also fills it.
void BM_Greedy(benchmark::State& state, const Bytes* in, bool with_cache) {
  KolvexSettings settings = Settings();
  for (auto _ : state) {
    KolvexBlockContext s;
    KolvexBlockContextInit(&settings, 0, in->size(),
                           with_cache ? KolvexCacheUse::kCleared : KolvexCacheUse::kNone, &s);
    benchmark::DoNotOptimize(GreedyOnce(&s, in));
    KolvexBlockContextFree(&s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->size()));
}

// A greedy parse answered from an already filled cache, as in later passes.
void BM_GreedyCached(benchmark::State& state, const Bytes* in) {
  KolvexSettings settings = Settings();
  KolvexBlockContext s;
  KolvexBlockContextInit(&settings, 0, in->size(), KolvexCacheUse::kCleared, &s);
  GreedyOnce(&s, in);
  for (auto _ : state) benchmark::DoNotOptimize(GreedyOnce(&s, in));
  KolvexBlockContextFree(&s);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->size()));
}

// A full search with a sublength table at every position, the work of an
// optimal-parsing pass without a cache.
void BM_SearchEveryPosition(benchmark::State& state, const Bytes* in) {
  KolvexSettings settings = Settings();
  KolvexBlockContext s;
  KolvexBlockContextInit(&settings, 0, in->size(), KolvexCacheUse::kNone, &s);
  uint16_t sublen[259];
  for (auto _ : state) {
    KolvexHashChains h;
    KolvexChainsBringUp(in->data(), 0, in->size(), &h);
    size_t total = 0;
    for (size_t i = 0; i < in->size(); i++) {
      KolvexChainsUpdate(in->data(), i, in->size(), &h);
      uint16_t dist, length;
      KolvexSearchMatch(&s, &h, in->data(), i, in->size(), 258, sublen, &dist, &length);
      total += length;
    }
    benchmark::DoNotOptimize(total);
    KolvexChainsFree(&h);
  }
  KolvexBlockContextFree(&s);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->size()));
}

// Entering every position into the hash, as every pass of the optimal parser
// does even when all its searches are answered from the cache.
void BM_HashUpdate(benchmark::State& state, const Bytes* in) {
  for (auto _ : state) {
    KolvexHashChains h;
    KolvexChainsBringUp(in->data(), 0, in->size(), &h);
    for (size_t i = 0; i < in->size(); i++) KolvexChainsUpdate(in->data(), i, in->size(), &h);
    benchmark::DoNotOptimize(h.value2);
    KolvexChainsFree(&h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->size()));
}

// One shortest-path pass over the input with the statistics of a first
// optimal pass, `lanes` lengths per step. The matches come from the cache
// and record that first pass left, or with `decoded` from the runs table a
// search ahead decodes (as on several threads).
void BM_ShortestPath(benchmark::State& state, const Bytes* in, unsigned lanes, bool decoded) {
  KolvexSettings settings = Settings();
  const size_t n = in->size();
  KolvexWorkspace ws;
  KolvexBlockContext s;
  KolvexBlockContextInit(&settings, 0, n,
                         decoded ? KolvexCacheUse::kUncleared : KolvexCacheUse::kCleared, &s);
  s.ws = &ws;
  KolvexLongestMatches found;
  KolvexRunsTable table;
  if (decoded) {
    KolvexSearchRecord record;
    KolvexVector<KolvexSearchRecord> ranges(1);
    KolvexAheadBegin(&s, in->data(), &found, &record);
    KolvexSearchAhead(&s, in->data(), 0, n, &ws.chains, &found, &record, &ranges[0]);
    table.block_begin = 0;
    table.block_end = n;
    table.ranges.resize(1);
    KolvexRunsDecode(&s, &ranges[0], 0, n, &table.ranges[0]);
    KolvexAheadFinish(&record, &ranges);
    s.found = &found;
    if (record.ready) s.runs = &table;
    std::swap(ws.record, record);
  }
  KolvexSymbolStore store;
  KolvexStoreInit(in->data(), &store);
  KolvexOptimalParse(&s, in->data(), 0, n, 1, &store);
  KolvexParseStats stats{};
  KolvexStatsFromStore(&store, &stats);
  KolvexStoreFree(&store);
  std::vector<uint16_t> lengths(n + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(KolvexShortestPathLanes(&s, in->data(), 0, n, &KolvexStatCost, &stats,
                                                     lengths.data(), lanes));
  }
  s.runs = nullptr;
  s.found = nullptr;
  KolvexBlockContextFree(&s);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<Input> inputs = LoadInputs();
  for (const Input& input : inputs) {
    if (input.data.empty()) continue;
    const Bytes* data = &input.data;
    benchmark::RegisterBenchmark(("greedy/" + input.name).c_str(), BM_Greedy, data, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("greedy_fill_cache/" + input.name).c_str(), BM_Greedy, data,
                                 true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("greedy_from_cache/" + input.name).c_str(), BM_GreedyCached,
                                 data)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("hash_update/" + input.name).c_str(), BM_HashUpdate, data)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("search_every_position/" + input.name).c_str(),
                                 BM_SearchEveryPosition, data)
        ->Unit(benchmark::kMillisecond);
    for (bool decoded : {false, true}) {
      for (unsigned lanes : {1u, 4u, 8u}) {
        if (lanes > KolvexWidestLanes()) continue;
        const std::string name =
            std::string(decoded ? "shortest_path_decoded_" : "shortest_path_") +
            std::to_string(lanes) + "_lanes/" + input.name;
        benchmark::RegisterBenchmark(name.c_str(), BM_ShortestPath, data, lanes, decoded)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
