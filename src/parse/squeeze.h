// Optimal parsing search and its iterative cost refinement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "match/lz77.h"

// Cost in bits of a literal (dist 0, litlen the byte) or a match.
typedef double KolvexCostModel(unsigned litlen, unsigned dist, void* context);

double KolvexFixedCost(unsigned litlen, unsigned dist, void* unused);
// The largest float t with t - base <= fmincost in single precision (base >= 0,
// fmincost > 0): "cost - base <= fmincost" holds exactly when cost <= t, one
// comparison instead of a subtraction and a comparison.
float KolvexSkipBound(float base, float fmincost);
double KolvexMinCost(KolvexCostModel* costmodel, void* costcontext);
double KolvexShortestPath(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                          size_t inend, KolvexCostModel* costmodel, void* costcontext,
                          uint16_t* length_array);
// KolvexShortestPath with at most `lanes` lengths relaxed per step (1, 4 or
// 8; the result is the same with every width).
double KolvexShortestPathLanes(const KolvexBlockContext* s, const unsigned char* in,
                               size_t instart, size_t inend, KolvexCostModel* costmodel,
                               void* costcontext, uint16_t* length_array, unsigned lanes);
// The most lengths per step this processor relaxes.
unsigned KolvexWidestLanes();
// Replaces *path with the lengths of the parse ending at blocksize, in order.
void KolvexTracePath(size_t blocksize, const uint16_t* length_array,
                     KolvexVector<uint16_t>* path);
void KolvexStorePath(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                     size_t inend, const KolvexVector<uint16_t>& path, KolvexSymbolStore* store);
double KolvexRunModel(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                      size_t inend, KolvexCostModel* costmodel, void* costcontext,
                      uint16_t* length_array, KolvexVector<uint16_t>* path,
                      KolvexSymbolStore* store);
void KolvexFixedCostParse(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                          size_t inend, KolvexSymbolStore* store);

struct KolvexParseStats {
  size_t ll_freqs[288];
  size_t d_freqs[32];
  double ll_costs[288];
  double d_costs[32];
};

struct KolvexRng {
  uint32_t rng_w;
  uint32_t rng_z;
};

double KolvexStatCost(unsigned litlen, unsigned dist, void* context);
void KolvexStatsFromStore(const KolvexSymbolStore* store, KolvexParseStats* stats);
void KolvexStatsToCosts(KolvexParseStats* stats);
// current = current + previous / 2 for every frequency.
void KolvexBlendStats(KolvexParseStats* current, const KolvexParseStats* previous);
uint32_t KolvexRngNext(KolvexRng* rng);
void KolvexRandomizeStats(KolvexRng* rng, KolvexParseStats* stats);
void KolvexOptimalParse(const KolvexBlockContext* s, const unsigned char* in, size_t instart,
                        size_t inend, int numiterations, KolvexSymbolStore* store);
// The iterations of KolvexOptimalParse from given starting statistics (costs
// filled in) and random state; returns the cost of the parse left in store.
double KolvexOptimalParseFrom(const KolvexBlockContext* s, const unsigned char* in,
                              size_t instart, size_t inend, int numiterations,
                              KolvexParseStats stats, KolvexRng rng, KolvexSymbolStore* store);
