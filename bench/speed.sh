#!/usr/bin/env bash
# kolvex's speed against libdeflate -12 and its own file path, one table,
# and the size-against-time picture of every tool on the text set.
#
#   bench/speed.sh [options]
#
#   --repeat N     runs per command (default 5); each pair of commands runs
#                  alternately, and the table compares medians
#   --core C       the core that one-core runs share (default 0)
#   --all-cores N  threads for the all-cores rows (default: usable cores)
#   --svg FILE     where the picture goes (default build/speed/size-time.svg)
#   --quick        1 run each and smaller stream and memory inputs (a check
#                  of the script, not a measurement)
#
# Inputs, made under build/speed from what a Debian machine has:
#   text.txt     2,900,000 bytes of the C headers under /usr/include (sorted)
#   records.bin  1,000,000 bytes of spreadsheet-like binary records
#   prose.txt    4,000,000 bytes of the manual pages' text (troff source)
#   stream.txt   64,000,000 bytes of headers, for standard input vs file and
#                for peak memory (against its first 16,000,000 bytes, and
#                against every fourth part of it)
#   small/       2,000 files of 200 to 500 bytes cut from text.txt
#   shot.png     a generated screenshot-like PNG, for kolvexpng --best
# Builds the release preset first.
set -uo pipefail

usage() { sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0" >&2; exit 2; }

root="$(cd "$(dirname "$0")/.." && pwd)"
repeat=5 core=0 all=$(nproc) svg="" quick=0
while (($#)); do
  case "$1" in
    --repeat) repeat="$2"; shift 2 ;;
    --core) core="$2"; shift 2 ;;
    --all-cores) all="$2"; shift 2 ;;
    --svg) svg="$2"; shift 2 ;;
    --quick) quick=1; repeat=1; shift ;;
    -h|--help) usage ;;
    *) echo "unknown option $1" >&2; usage ;;
  esac
done
for tool in libdeflate-gzip gzip 7zz python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done

(cd "$root" && cmake --workflow --preset release >/dev/null) || { echo "build failed" >&2; exit 2; }
kolvex="$root/build/release/kolvex"
kolvexpng="$root/build/release/kolvexpng"
data="$root/build/speed"
[[ -n "$svg" ]] || svg="$data/size-time.svg"
mkdir -p "$data"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

headers() { find /usr/include -name '*.h' -type f -print0 | sort -z | xargs -0 cat 2>/dev/null; }
stream_bytes=64000000 mem_small=16000000
((quick)) && stream_bytes=8000000 mem_small=2000000
[[ -s "$data/text.txt" ]] || headers | head -c 2900000 > "$data/text.txt"
[[ $(stat -c %s "$data/stream.txt" 2>/dev/null || echo 0) == "$stream_bytes" ]] ||
  headers | head -c "$stream_bytes" > "$data/stream.txt"
[[ -s "$data/prose.txt" ]] ||
  find /usr/share/man -name '*.gz' -print0 | sort -z | xargs -0 zcat 2>/dev/null |
    head -c 4000000 > "$data/prose.txt"
[[ -s "$data/records.bin" && -s "$data/shot.png" && -d "$data/small" ]] ||
  python3 - "$data" <<'EOF'
import os, random, struct, sys, zlib
out = sys.argv[1]
random.seed(7)
# Rows of a spreadsheet saved in a binary format: a row number, dates that
# move slowly, a few small integers, doubles with short decimal values and
# a code from a short list.
rows = bytearray()
codes = [b"NY", b"CA", b"TX", b"WA", b"MA"]
r = 0
while len(rows) < 1000000:
    r += 1
    rows += struct.pack("<IHH", r, 2000 + r // 5000, 1 + (r // 400) % 12)
    rows += struct.pack("<hhh", random.randint(0, 40), random.randint(-5, 5), r % 17)
    rows += struct.pack("<dd", round(random.uniform(0, 500), 2), random.choice([0.0, 0.5, 1.0, 2.5]))
    rows += random.choice(codes) + b"\0\0"
open(os.path.join(out, "records.bin"), "wb").write(bytes(rows[:1000000]))
# A screenshot: a title bar, a side panel, and lines of text in a few
# colours drawn from 80 made-up glyphs of 7x11 pixels, antialiased.
w, h = 1400, 900
glyphs = [[[random.random() < 0.3 for _ in range(7)] for _ in range(11)] for _ in range(80)]
inks = [(30, 30, 34), (160, 40, 40), (40, 90, 170), (20, 120, 60)]
lines = [[(random.randrange(80) if random.random() > 0.18 else -1) for _ in range(160)] for _ in range(h // 16)]
colour = [[random.choice(inks) for _ in range(160)] for _ in range(h // 16)]
img = bytearray()
for y in range(h):
    img.append(0)
    row, gy = divmod(y, 16)
    for x in range(w):
        if y < 40:
            px = (40 + x * 60 // w, 44, 52)
        elif x < 200:
            px = (236, 238, 240) if (y // 24) % 2 else (228, 230, 233)
        else:
            col, gx = divmod(x - 200, 8)
            px = (255, 255, 255)
            if gy < 11 and gx < 7 and col < 150 and row < len(lines):
                g = lines[row][col]
                if g >= 0 and glyphs[g][gy][gx]:
                    c = colour[row][col]
                    a = 0.55 + 0.45 * ((gx + gy) % 2)
                    px = tuple(int(255 - (255 - v) * a) for v in c)
        img += bytes(px)
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(img), 6)) + chunk(b"IEND", b"")
open(os.path.join(out, "shot.png"), "wb").write(png)
# Small files cut from the text set.
text = open(os.path.join(out, "text.txt"), "rb").read()
os.makedirs(os.path.join(out, "small"), exist_ok=True)
pos = 0
for i in range(2000):
    n = random.randint(200, 500)
    open(os.path.join(out, "small", "f%04d.txt" % i), "wb").write(text[pos:pos + n])
    pos += n
EOF

# timed NAME COMMAND...: one run; appends "wall user+sys peakKiB" to
# $work/NAME, output to /dev/null (stdin from $work/NAME.in when present).
timed() {
  local name="$1"; shift
  local in=/dev/null
  [[ -e "$work/$name.in" ]] && in="$work/$name.in"
  /usr/bin/time -f "%e %U %S %M" -o "$work/$name.t" "$@" < "$in" > /dev/null 2>&1
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/$name.t" >> "$work/$name"
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
col() { awk -v c="$2" '{print $c}' "$work/$1" | median; }
# pair A B CMD_A -- CMD_B: runs both alternately $repeat times.
pair() {
  local a="$1" b="$2"; shift 2
  local cmd_a=() cmd_b=()
  while [[ "$1" != -- ]]; do cmd_a+=("$1"); shift; done
  shift
  cmd_b=("$@")
  rm -f "$work/$a" "$work/$b"
  for ((i = 0; i < repeat; i++)); do
    timed "$a" "${cmd_a[@]}"
    timed "$b" "${cmd_b[@]}"
  done
}
ratio() { echo "$1 $2" | awk '{printf "%.2f", ($2 > 0 ? $1 / $2 : 0)}'; }

one="taskset -c $core"
echo "Machine: $(nproc) usable cores, $all for the all-cores rows; load before: $(cut -d' ' -f1-3 /proc/loadavg); $(date -u '+%Y-%m-%d %H:%M UTC'); medians of $repeat alternating runs"
echo
echo "| work | kolvex | other | ratio |"
echo "|---|---:|---:|---:|"
for f in text.txt records.bin prose.txt; do
  pair k d $one "$kolvex" --threads=1 -c "$data/$f" -- $one libdeflate-gzip -12 -c "$data/$f"
  echo "| one core, $f vs libdeflate -12 | $(col k 1) s | $(col d 1) s | $(ratio "$(col k 1)" "$(col d 1)")x |"
done
for f in text.txt prose.txt; do
  pair k d "$kolvex" --threads="$all" -c "$data/$f" -- $one libdeflate-gzip -12 -c "$data/$f"
  echo "| $all cores, $f vs libdeflate -12 on one | $(col k 1) s | $(col d 1) s | $(ratio "$(col k 1)" "$(col d 1)")x |"
done
streams=$((all < 7 ? all : 7))
ln -sf "$data/stream.txt" "$work/s.in"
pair s f "$kolvex" --threads="$streams" - -- "$kolvex" --threads="$streams" -c "$data/stream.txt"
echo "| \`kolvex -\` vs \`kolvex -c\`, $((stream_bytes / 1000000)) MB text, $streams cores | $(col s 1) s | $(col f 1) s | $(ratio "$(col s 1)" "$(col f 1)")x |"
rm -f "$work/small"
for ((i = 0; i < repeat; i++)); do timed small "$kolvex" --threads=1 -c "$data"/small/*; done
echo "| 2,000 files of 200-500 bytes in one call, one thread | $(col small 1) s | | |"
# The peak of one run depends on which parts' largest blocks happen to be
# parsed at once, so it is the median of alternating runs. The second row's
# shorter input is every fourth part of the long one: the same kind of text,
# so that only the length differs.
head -c "$mem_small" "$data/stream.txt" > "$work/mem-small.txt"
python3 -c '
import sys
d = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(b"".join(d[i:i + 1000000] for i in range(0, len(d), 4000000)))
' "$data/stream.txt" "$work/mem-mix.txt"
long_out=$("$kolvex" --i1 -c "$data/stream.txt" | wc -c)
for small in small mix; do
  pair m1 m2 "$kolvex" -c "$work/mem-$small.txt" -- "$kolvex" -c "$data/stream.txt"
  grow_in=$(( stream_bytes - $(stat -c %s "$work/mem-$small.txt") ))
  grow_out=$(( long_out - $("$kolvex" --i1 -c "$work/mem-$small.txt" | wc -c) ))
  what="text $((mem_small / 1000000)) MB"
  [[ $small == mix ]] && what="every fourth MB of the long text, $((mem_small / 1000000)) MB"
  echo "| peak memory, default threads, $what -> $((stream_bytes / 1000000)) MB | +$(( ($(col m2 3) - $(col m1 3)) / 1024 )) MiB ($(( $(col m1 3) / 1024 )) -> $(( $(col m2 3) / 1024 )) MiB) | input and output +$(( (grow_in + grow_out) / 1048576 )) MiB | |"
done
png_threads=$((all < 7 ? all : 7))
rm -f "$work/png"
timed png "$kolvexpng" --best -y --threads="$png_threads" "$data/shot.png" "$work/shot-out.png"
echo "| \`kolvexpng --best\` on $(stat -c %s "$data/shot.png") bytes of PNG, $png_threads cores | $(awk '{printf "%.1f", $2 / $1}' "$work/png") cores busy ($(col png 1) s wall, $(col png 2) s CPU) | | |"

# Size against time on the text set: every tool and mode.
text="$data/text.txt"
points=()
point() {
  local label="$1"; shift
  rm -f "$work/p"
  for ((i = 0; i < repeat; i++)); do timed p "$@"; done
  local bytes
  bytes=$("$@" < /dev/null | wc -c)
  points+=("$label|$(col p 1)|$bytes")
}
point "kolvex, 1 thread" $one "$kolvex" --threads=1 -c "$text"
point "kolvex, $all threads" "$kolvex" --threads="$all" -c "$text"
point "kolvex --best, 1 thread" $one "$kolvex" --best --threads=1 -c "$text"
point "kolvex --best, $all threads" "$kolvex" --best --threads="$all" -c "$text"
point "gzip -9" $one gzip -9 -c "$text"
point "libdeflate -12" $one libdeflate-gzip -12 -c "$text"
point "7-Zip deflate mx9" $one sh -c '7zz a -tgzip -mx9 -mpass=15 -mfb=258 -so -an -si < "$0"' "$text"
echo
echo "Text set ($(stat -c %s "$text") bytes), size against wall time:"
echo
echo "| tool | wall s | bytes |"
echo "|---|---:|---:|"
for p in "${points[@]}"; do IFS='|' read -r l t b <<< "$p"; echo "| $l | $t | $b |"; done
printf '%s\n' "${points[@]}" > "$work/points"
python3 - "$svg" "$(stat -c %s "$text")" "$work/points" <<'EOF'
import math, sys
path, size = sys.argv[1], int(sys.argv[2])
pts = []
for line in open(sys.argv[3]):
    label, t, b = line.rstrip("\n").split("|")
    pts.append((label, max(float(t), 0.005), int(b)))
W, H, L, R, T, B = 900, 440, 80, 330, 30, 60
tmin = 10 ** math.floor(math.log10(min(p[1] for p in pts)))
tmax = 10 ** math.ceil(math.log10(max(p[1] for p in pts)))
bmin, bmax = min(p[2] for p in pts), max(p[2] for p in pts)
pad = max((bmax - bmin) * 0.1, 1)
bmin, bmax = bmin - pad, bmax + pad
x = lambda t: L + (math.log10(t) - math.log10(tmin)) / (math.log10(tmax) - math.log10(tmin)) * (W - L - R)
y = lambda b: T + (bmax - b) / (bmax - bmin) * (H - T - B)
out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">' % (W, H),
       '<rect width="100%" height="100%" fill="white"/>',
       '<text x="%d" y="18" font-size="14">Output size against wall time, text set (%d bytes)</text>' % (L, size)]
out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' % (L, H - B, W - R, H - B))
out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' % (L, T, L, H - B))
e = math.log10(tmin)
while e <= math.log10(tmax) + 1e-9:
    t = 10 ** e
    out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x(t), T, x(t), H - B))
    out.append('<text x="%.1f" y="%d" text-anchor="middle">%g s</text>' % (x(t), H - B + 16, t))
    e += 1
for k in range(5):
    b = bmin + (bmax - bmin) * k / 4
    out.append('<text x="%d" y="%.1f" text-anchor="end">%d</text>' % (L - 6, y(b) + 4, b))
out.append('<text x="%d" y="%d" text-anchor="middle">wall time (log scale)</text>' % ((L + W - R) // 2, H - 20))
out.append('<text x="16" y="%d" transform="rotate(-90 16 %d)" text-anchor="middle">output bytes</text>' % ((T + H - B) // 2, (T + H - B) // 2))
colors = ["#c0392b", "#e67e22", "#8e44ad", "#2980b9", "#27ae60", "#16a085", "#7f8c8d", "#2c3e50"]
for i, (label, t, b) in enumerate(pts):
    c = colors[i % len(colors)]
    out.append('<circle cx="%.1f" cy="%.1f" r="5" fill="%s"/>' % (x(t), y(b), c))
    out.append('<circle cx="%d" cy="%d" r="5" fill="%s"/>' % (W - R + 20, T + 10 + 20 * i, c))
    out.append('<text x="%d" y="%d">%s: %d B, %.2f s</text>' % (W - R + 30, T + 14 + 20 * i, label.replace("&", "&amp;"), b, t))
out.append("</svg>")
open(path, "w").write("\n".join(out) + "\n")
EOF
echo
echo "Picture: ${svg#$root/}; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
