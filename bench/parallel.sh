#!/usr/bin/env bash
# Wall time and speed-up of both programs on 1, 2, 4, 8 and all cores, with
# an identity check of every output against the one-thread run.
#
#   bench/parallel.sh [options]
#
#   --text FILE    a multi-part text file (default: the first 3,500,000 bytes
#                  of the C headers under /usr/include, in sorted order)
#   --binary FILE  a binary of one part (default: the first 1,000,000 bytes
#                  of the cmake program)
#   --dir DIR      a directory of small files, compressed with one command
#                  line (default: the first 200 headers directly in
#                  /usr/include/linux, in sorted order)
#   --png FILE     a large PNG (default: a 1600x1200 generated photo-like
#                  RGB image)
#   --threads "LIST"  thread counts (default "1 2 4 8 N", N = usable cores)
#   --args "ARGS"  extra options for kolvex (e.g. "--i5")
#   --repeat N     run each count N times and keep the shortest wall time
#                  (default 1); on a shared machine the shortest is the one
#                  least slowed by other work
#
# kolvex runs with -v -c (bytes and report compared), kolvexpng with -y in
# default mode (messages of every run compared, and each count's last result
# file). The load of the machine is printed before and after, since other
# work on it changes the times. Builds the release preset first. Exit status
# 1 when any output differs from the first thread count's output.
set -uo pipefail

usage() { sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0" >&2; exit 2; }

root="$(cd "$(dirname "$0")/.." && pwd)"
cores=$(nproc)
text="" binary="" dir="" png="" threads="1 2 4 8 $cores" args="" repeat=1
while (($#)); do
  case "$1" in
    --text) text="$2"; shift 2 ;;
    --binary) binary="$2"; shift 2 ;;
    --dir) dir="$2"; shift 2 ;;
    --png) png="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --args) args="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    -h|--help) usage ;;
    *) echo "unknown option $1" >&2; usage ;;
  esac
done

(cd "$root" && cmake --workflow --preset release >/dev/null) || { echo "build failed" >&2; exit 2; }
kolvex="$root/build/release/kolvex"
kolvexpng="$root/build/release/kolvexpng"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [[ -z "$text" ]]; then
  text="$work/headers.txt"
  find /usr/include -name '*.h' -type f -print0 | sort -z | xargs -0 cat 2>/dev/null |
    head -c 3500000 > "$text"
fi
if [[ -z "$binary" ]]; then
  binary="$work/cmake-1m.bin"
  head -c 1000000 "$(command -v cmake)" > "$binary"
fi
if [[ -z "$dir" ]]; then
  dir="$work/small"
  mkdir -p "$dir"
  find /usr/include/linux -maxdepth 1 -name '*.h' -type f | sort | head -n 200 |
    xargs cp -t "$dir/" 2>/dev/null
fi
if [[ -z "$png" ]]; then
  png="$work/photo.png"
  python3 - "$png" <<'EOF'
import math, random, struct, sys, zlib
w, h = 1600, 1200
random.seed(12)
rows = bytearray()
for y in range(h):
    rows.append(0)
    for x in range(w):
        v = math.sin(x / 97.0) * math.cos(y / 71.0)
        noise = random.randint(-6, 6)
        r = int(128 + 100 * v) + noise
        g = int(128 + 80 * math.sin((x + y) / 53.0)) + noise
        b = int(110 + 90 * math.cos(x / 41.0 - y / 63.0)) + noise
        rows += bytes((max(0, min(255, r)), max(0, min(255, g)), max(0, min(255, b))))
def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
EOF
fi
small=("$dir"/*)

echo "Machine: $cores usable cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| input | bytes | threads | wall s | speed-up | peak MiB | identical |"
echo "|---|---:|---:|---:|---:|---:|---|"

fail=0
# run LABEL BYTES NAME COMMAND... : runs COMMAND for every thread count
# (the word THREADS in it becomes --threads=N, and @N@ inside a word N);
# standard output, standard error plus exit status and peak memory go to
# $work/NAME.N.*
run() {
  local label="$1" bytes="$2" name="$3"; shift 3
  local base="" n
  for n in $threads; do
    local cmd=() a
    for a in "$@"; do
      if [[ "$a" == THREADS ]]; then cmd+=("--threads=$n"); else cmd+=("${a//@N@/$n}"); fi
    done
    local start end r wall="" mem="" same=yes first
    first=$(echo $threads | cut -d' ' -f1)
    for ((r = 0; r < repeat; r++)); do
      start=$(date +%s.%N)
      /usr/bin/time -f "%M" -o "$work/$name.$n.mem" "${cmd[@]}" > "$work/$name.$n.out" 2> "$work/$name.$n.err"
      echo $? >> "$work/$name.$n.err"
      end=$(date +%s.%N)
      local this
      this=$(echo "$end - $start" | bc)
      if [[ -z "$wall" ]] || (($(echo "$this < $wall" | bc))); then
        wall=$this
        mem=$(tail -n 1 "$work/$name.$n.mem" | awk '{printf "%.1f", $1 / 1024}')
      fi
      if [[ "$n" != "$first" || $r -gt 0 ]]; then
        cmp -s "$work/$name.$n.out" "$work/$name.$first.first.out" || same=NO
        cmp -s "$work/$name.$n.err" "$work/$name.$first.first.err" || same=NO
      else
        cp "$work/$name.$n.out" "$work/$name.$n.first.out"
        cp "$work/$name.$n.err" "$work/$name.$n.first.err"
      fi
    done
    [[ -z "$base" ]] && base=$wall
    [[ $same == yes ]] || fail=1
    printf "| %s | %s | %s | %.2f | %.2f | %s | %s |\n" "$label" "$bytes" "$n" "$wall" \
      "$(echo "$base / $wall" | bc -l)" "$mem" "$same"
  done
}

# kolvexpng writes each count's result into a folder of its own (its messages
# do not name the output file).
for n in $threads; do mkdir -p "$work/png$n"; done

run "$(basename "$text") (kolvex)" "$(stat -c %s "$text")" text \
  "$kolvex" THREADS -v -c $args "$text"
run "$(basename "$binary") (kolvex)" "$(stat -c %s "$binary")" binary \
  "$kolvex" THREADS -v -c $args "$binary"
run "${#small[@]} small files (kolvex)" "$(cat "${small[@]}" | wc -c)" dir \
  "$kolvex" THREADS -v -c $args "${small[@]}"
run "$(basename "$png") (kolvexpng)" "$(stat -c %s "$png")" png \
  "$kolvexpng" THREADS -y "$png" "$work/png@N@/out.png"
# The PNG results themselves.
first=$(echo $threads | cut -d' ' -f1)
for n in $threads; do
  cmp -s "$work/png$n/out.png" "$work/png$first/out.png" ||
    { echo "PNG result differs on $n threads"; fail=1; }
done

echo
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
[[ $fail == 0 ]] && echo "All outputs identical to the one-thread run." || echo "OUTPUTS DIFFER"
exit $fail
