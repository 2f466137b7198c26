// Which vector instructions the engine's inner loops may use, decided once
// from what the target has: SSE2 where it is there (x86, or WebAssembly's
// SIMD through its SSE2 header); AVX2 on x86-64 compilers that take a
// function's target attribute, for code chosen at run time on processors
// that have it. KOLVEX_FORCE_SCALAR keeps the plain loops on every target.
#pragma once

#if defined(__SSE2__) && !defined(KOLVEX_FORCE_SCALAR)
#define KOLVEX_SSE2 1
#include <emmintrin.h>
#endif

#if defined(KOLVEX_SSE2) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KOLVEX_AVX2_AT_RUN_TIME 1
// Compiles a function for processors with AVX2; call it only where
// __builtin_cpu_supports("avx2") said so.
#define KOLVEX_AVX2 __attribute__((target("avx2")))
#include <immintrin.h>
#endif
