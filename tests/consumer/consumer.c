/* A C program that uses the installed compression library: every format
   round trip through zlib's inflater, the defaults, and a refused setting. */
#include <kolvex/kolvex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

int main(void) {
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon "};
  static const struct {
    kolvex_format format;
    int window_bits;
  } formats[] = {{KOLVEX_GZIP, 31}, {KOLVEX_ZLIB, 15}, {KOLVEX_DEFLATE, -15}};
  const size_t n = 40000;
  unsigned char* data = malloc(n);
  unsigned char* back = malloc(n + 1);
  unsigned char* out;
  size_t outsize, backsize, i;
  unsigned x = 1;
  kolvex_settings settings;

  check(strcmp(kolvex_version(), KOLVEX_VERSION_STRING) == 0, "library and header versions differ");
  if (!data || !back) return 2;
  /* Words from a small vocabulary: matches and literals both. */
  for (i = 0; i < n;) {
    const char* w;
    x = x * 1103515245u + 12345u;
    for (w = words[(x >> 16) % 5]; *w && i < n; ++w) data[i++] = (unsigned char)*w;
  }

  kolvex_default_settings(&settings);
  check(settings.iterations == 15, "default iterations are not 15");
  settings.iterations = 3; /* enough for the check, and quick */
  for (i = 0; i < sizeof formats / sizeof formats[0]; ++i) {
    kolvex_status status = kolvex_compress(&settings, formats[i].format, data, n, &out, &outsize);
    check(status == KOLVEX_OK, kolvex_status_text(status));
    if (status != KOLVEX_OK) continue;
    check(outsize < n / 3, "the stream is not small");
    check(inflate_all(out, outsize, formats[i].window_bits, back, n + 1, &backsize),
          "zlib rejects the stream");
    check(backsize == n && memcmp(back, data, n) == 0, "the stream inflates to other bytes");
    kolvex_free(out);
  }

  /* Null settings are the defaults; an empty input is a complete stream. */
  check(kolvex_compress(NULL, KOLVEX_GZIP, NULL, 0, &out, &outsize) == KOLVEX_OK,
        "empty input refused");
  check(inflate_all(out, outsize, 31, back, n + 1, &backsize) && backsize == 0,
        "empty gzip stream does not inflate to nothing");
  kolvex_free(out);

  settings.iterations = 0;
  check(kolvex_compress(&settings, KOLVEX_ZLIB, data, n, &out, &outsize) ==
            KOLVEX_INVALID_ARGUMENT && out == NULL && outsize == 0,
        "zero iterations accepted");

  free(data);
  free(back);
  if (failures == 0) printf("consumer_c: ok\n");
  return failures == 0 ? 0 : 1;
}
