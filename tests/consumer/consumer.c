/* A C program that uses the installed compression library as an application
   would: every format round trip through zlib's inflater, and every other
   way in (a reused compressor, the caller's buffer, a stream, progress and
   cancel, the log, an older settings struct) giving the bytes of one
   kolvex_compress call. */
#include <kolvex/kolvex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "consumer_c: %s\n", what);
    ++failures;
  }
}

/* Inflates the whole stream; window_bits selects gzip (31), zlib (15) or raw
   DEFLATE (-15). Trailing bytes after the stream count as a failure. */
static int inflate_all(const unsigned char* in, size_t insize, int window_bits,
                       unsigned char* out, size_t outcap, size_t* outsize) {
  z_stream z;
  int rc, ok;
  memset(&z, 0, sizeof z);
  if (inflateInit2(&z, window_bits) != Z_OK) return 0;
  z.next_in = (unsigned char*)in;
  z.avail_in = (uInt)insize;
  z.next_out = out;
  z.avail_out = (uInt)outcap;
  rc = inflate(&z, Z_FINISH);
  *outsize = outcap - z.avail_out;
  ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

static unsigned next_random(unsigned* x) {
  *x = *x * 1103515245u + 12345u;
  return *x >> 16;
}

/* Words from a small vocabulary (matches and literals both), then n_noise
   random bytes. */
static void make_input(unsigned char* data, size_t n, size_t n_noise, unsigned seed) {
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon "};
  size_t i = 0;
  while (i < n - n_noise) {
    const char* w;
    for (w = words[next_random(&seed) % 5]; *w && i < n - n_noise; ++w) data[i++] = (unsigned char)*w;
  }
  while (i < n) data[i++] = (unsigned char)next_random(&seed);
}

/* What a sink received. */
struct collected {
  unsigned char* data;
  size_t size;
};

static void collect(void* user, const unsigned char* bytes, size_t n) {
  struct collected* c = (struct collected*)user;
  unsigned char* grown = realloc(c->data, c->size + n + 1);
  if (!grown) abort();
  memcpy(grown + c->size, bytes, n);
  c->data = grown;
  c->size += n;
}

static int all_are(const unsigned char* p, size_t n, unsigned char value) {
  size_t i;
  for (i = 0; i < n; ++i) {
    if (p[i] != value) return 0;
  }
  return 1;
}

static int same_bytes(const unsigned char* a, size_t asize, const unsigned char* b, size_t bsize) {
  return asize == bsize && (asize == 0 || memcmp(a, b, asize) == 0);
}

/* Cancels once done reaches half of total; counts the calls after that. */
struct canceller {
  int asked;
  int calls_after;
};

static int cancel_halfway(void* user, uint64_t done, uint64_t total) {
  struct canceller* c = (struct canceller*)user;
  if (c->asked) ++c->calls_after;
  if (2 * done >= total) c->asked = 1;
  return c->asked;
}

struct lines {
  int count;
  int iterations; /* lines that report an iteration's size */
};

static void count_line(void* user, const char* line) {
  struct lines* l = (struct lines*)user;
  ++l->count;
  if (strncmp(line, "Iteration ", 10) == 0) ++l->iterations;
}

/* The settings struct as the first header with struct_size had it. */
struct older_settings {
  size_t struct_size;
  int iterations, block_splitting, max_blocks, threads, verbose, best;
};

/* A compressor, the caller's buffer (the bound fits, one byte fewer than the
   result does not and leaves the buffer as it was) and a stream fed in
   pieces of 1 byte, 4096 bytes and random sizes, against want. */
static void check_every_way(kolvex_compressor* compressor, const kolvex_settings* settings,
                            kolvex_format format, const unsigned char* in, size_t n,
                            const unsigned char* want, size_t wantsize) {
  enum { kGuard = 16 };
  const size_t bound = kolvex_compress_bound(format, n);
  unsigned char* buffer = malloc(bound + kGuard);
  unsigned char* out = NULL;
  size_t outsize = 0, cut;
  unsigned x = 7;
  if (!buffer) abort();

  check(kolvex_compressor_compress(compressor, format, in, n, &out, &outsize) == KOLVEX_OK,
        "the compressor failed");
  check(same_bytes(out, outsize, want, wantsize), "the compressor gives other bytes");
  kolvex_free(out);

  check(bound >= wantsize, "the bound is below the result");
  memset(buffer, 0xA5, bound + kGuard);
  check(kolvex_compress_into(settings, format, in, n, buffer, bound, &outsize) == KOLVEX_OK &&
            same_bytes(buffer, outsize, want, wantsize),
        "the bound's buffer does not get the bytes");
  check(all_are(buffer + bound, kGuard, 0xA5), "written past the bound");
  memset(buffer, 0xA5, bound + kGuard);
  outsize = 1;
  check(kolvex_compress_into(settings, format, in, n, buffer, wantsize - 1, &outsize) ==
                KOLVEX_BUFFER_TOO_SMALL && outsize == 0,
        "one byte too few is not KOLVEX_BUFFER_TOO_SMALL");
  check(all_are(buffer, bound + kGuard, 0xA5), "written into a buffer too small");
  free(buffer);

  for (cut = 0; cut < 3; ++cut) {
    struct collected got = {NULL, 0};
    kolvex_stream* stream = kolvex_stream_new(settings, format);
    size_t pos = 0;
    check(stream != NULL, "no stream");
    if (!stream) continue;
    while (pos < n) {
      size_t piece = cut == 0 ? 1 : cut == 1 ? 4096 : 1 + next_random(&x) % 30000;
      if (piece > n - pos) piece = n - pos;
      check(kolvex_stream_write(stream, in + pos, piece, collect, &got) == KOLVEX_OK,
            "a stream write failed");
      pos += piece;
    }
    check(kolvex_stream_finish(stream, collect, &got) == KOLVEX_OK, "the stream's finish failed");
    check(same_bytes(got.data, got.size, want, wantsize),
          cut == 0   ? "a stream of 1-byte writes gives other bytes"
          : cut == 1 ? "a stream of 4096-byte writes gives other bytes"
                     : "a stream of random writes gives other bytes");
    kolvex_stream_free(stream);
    free(got.data);
  }
}

int main(void) {
  static const struct {
    kolvex_format format;
    int window_bits;
    size_t size, noise;
  } cases[] = {{KOLVEX_GZIP, 31, 20000, 0}, {KOLVEX_ZLIB, 15, 12000, 3000}, {KOLVEX_DEFLATE, -15, 1, 0}};
  const size_t n = 60000;
  unsigned char* data = malloc(n);
  unsigned char* back = malloc(n + 1);
  unsigned char* out;
  size_t outsize, backsize, i;
  kolvex_settings settings;
  kolvex_compressor* compressor;

  check(strcmp(kolvex_version(), KOLVEX_VERSION_STRING) == 0, "library and header versions differ");
  if (!data || !back) return 2;

  kolvex_default_settings(&settings);
  check(settings.iterations == 15 && settings.struct_size == sizeof settings,
        "other defaults");
  settings.iterations = 1; /* enough for the checks, and quick */
  settings.threads = 2;
  compressor = kolvex_compressor_new(&settings);
  check(compressor != NULL, "no compressor");
  for (i = 0; compressor && i < sizeof cases / sizeof cases[0]; ++i) {
    kolvex_status status;
    make_input(data, cases[i].size, cases[i].noise, (unsigned)i + 1);
    status = kolvex_compress(&settings, cases[i].format, data, cases[i].size, &out, &outsize);
    check(status == KOLVEX_OK, kolvex_status_text(status));
    if (status != KOLVEX_OK) continue;
    check(inflate_all(out, outsize, cases[i].window_bits, back, n + 1, &backsize) &&
              same_bytes(back, backsize, data, cases[i].size),
          "zlib does not inflate the stream to the input");
    check_every_way(compressor, &settings, cases[i].format, data, cases[i].size, out, outsize);
    kolvex_free(out);
  }
  kolvex_compressor_free(compressor);

  /* Null settings are the defaults; an empty input is a complete stream. */
  check(kolvex_compress(NULL, KOLVEX_GZIP, NULL, 0, &out, &outsize) == KOLVEX_OK,
        "empty input refused");
  check(inflate_all(out, outsize, 31, back, n + 1, &backsize) && backsize == 0,
        "empty gzip stream does not inflate to nothing");
  kolvex_free(out);

  /* Cancelled halfway: nothing returned, no call after the one that asked,
     nothing leaked (AddressSanitizer checks at exit when built with it). */
  make_input(data, n, 0, 9);
  {
    struct canceller c = {0, 0};
    kolvex_settings s = settings;
    s.progress = cancel_halfway;
    s.user = &c;
    out = data;
    outsize = 1;
    check(kolvex_compress(&s, KOLVEX_GZIP, data, n, &out, &outsize) == KOLVEX_CANCELLED &&
              out == NULL && outsize == 0,
          "cancelling halfway is not KOLVEX_CANCELLED with nothing returned");
    check(c.asked && c.calls_after == 0, "progress was called after it cancelled");
  }

  /* The verbose lines reach log, and nothing reaches standard error. */
  {
    struct lines lines = {0, 0};
    kolvex_settings s = settings;
    FILE* err = tmpfile();
    const int saved = dup(2);
    struct stat st;
    s.verbose = 1;
    s.log = count_line;
    s.user = &lines;
    check(err != NULL && saved >= 0, "no file for standard error");
    if (err && saved >= 0) {
      fflush(stderr);
      dup2(fileno(err), 2);
      check(kolvex_compress(&s, KOLVEX_ZLIB, data, 20000, &out, &outsize) == KOLVEX_OK,
            "a logged call failed");
      kolvex_free(out);
      fflush(stderr);
      dup2(saved, 2);
      close(saved);
      check(fstat(fileno(err), &st) == 0 && st.st_size == 0, "the library wrote to standard error");
      fclose(err);
    }
    check(lines.iterations >= 1 && lines.count > lines.iterations, "log got no verbose lines");
  }

  /* An older caller's shorter struct, garbage where the callbacks now are. */
  {
    struct {
      struct older_settings s;
      unsigned char beyond[64];
    } old;
    unsigned char* want;
    size_t wantsize;
    memset(&old, 0xA5, sizeof old);
    old.s.struct_size = sizeof old.s;
    old.s.iterations = 1;
    old.s.block_splitting = 1;
    old.s.max_blocks = 15;
    old.s.threads = 2;
    old.s.verbose = 0;
    old.s.best = 0;
    check(kolvex_compress(&settings, KOLVEX_ZLIB, data, 20000, &want, &wantsize) == KOLVEX_OK,
          "a call failed");
    check(kolvex_compress((const kolvex_settings*)&old.s, KOLVEX_ZLIB, data, 20000, &out,
                          &outsize) == KOLVEX_OK &&
              same_bytes(out, outsize, want, wantsize),
          "an older settings struct gives other bytes");
    kolvex_free(out);
    kolvex_free(want);
  }

  settings.iterations = 0;
  check(kolvex_compress(&settings, KOLVEX_ZLIB, data, n, &out, &outsize) ==
            KOLVEX_INVALID_ARGUMENT && out == NULL && outsize == 0,
        "zero iterations accepted");

  free(data);
  free(back);
  if (failures == 0) printf("consumer_c: ok\n");
  return failures == 0 ? 0 : 1;
}
