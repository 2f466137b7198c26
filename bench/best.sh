#!/usr/bin/env bash
# Compares the --best modes with the default modes and with peers.
#
#   bench/best.sh text [--generated] [--machine] [--short] [DIR|FILE...]
#                 kolvex --best vs default, gzip -9, libdeflate-gzip -12,
#                 7-Zip's strongest deflate
#   bench/best.sh png [--generated] [--suite] [DIR|FILE...]
#                 kolvexpng --best vs default, optipng -o7, pngcrush -brute,
#                 advpng -z -3
#
# --generated adds the inputs bench/best_inputs.py writes (random hex digits
# and bases and fixed records with counters, each from 1 KB to 2 MB;
# spreadsheet rows, a long numbered text, two short texts; small
# grey-with-alpha and palette icons), made anew in a temporary folder.
# --machine adds the texts, C headers, sources and programs
# bench/machine_inputs.sh copies from this machine, --short the licence and
# copyright texts it cuts to 500 bytes to 4 KB; --suite the PNG test suite
# beside the project (../shared/testdata/pngsuite), without its corrupt files
# (names starting with x). Prints a Markdown table: bytes per tool (for gzip
# outputs the DEFLATE stream alone, without the gzip header and trailer,
# since 7-Zip stores the file name), CPU seconds (user + system) per tool,
# which tool if any
# beats --best and which is smallest (ties name every tool that has the
# smallest size); then the totals, wins and losses of --best against each tool
# and the total CPU time of each. CPU time, unlike wall time, barely moves
# with the load of a shared machine. Every gzip output
# is checked with gzip -dc, every PNG output decoded and compared pixel by
# pixel with the input by bench/png_same (BAD in the table when either
# fails). Missing peers are skipped with a note. Environment: KOLVEX,
# KOLVEXPNG, PNG_SAME (program paths), THREADS (--threads=N when set).
set -uo pipefail

usage() { sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0" >&2; exit 2; }
(($# >= 2)) && [[ "$1" == text || "$1" == png ]] || usage
mode=$1
shift
generated=false
machine=false
short=false
suite=false
while (($# > 0)); do
  case $1 in
    --generated) generated=true ;;
    --machine) [[ $mode == text ]] || usage; machine=true ;;
    --short) [[ $mode == text ]] || usage; short=true ;;
    --suite) [[ $mode == png ]] || usage; suite=true ;;
    *) break ;;
  esac
  shift
done
$generated || $machine || $short || $suite || (($# > 0)) || usage
root="$(cd "$(dirname "$0")/.." && pwd)"
kolvex="${KOLVEX:-$root/build/release/kolvex}"
kolvexpng="${KOLVEXPNG:-$root/build/release/kolvexpng}"
threads=()
[[ -n "${THREADS:-}" ]] && threads=("--threads=$THREADS")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if $machine; then
  "$root/bench/machine_inputs.sh" "$tmp/machine" || exit 2
  set -- "$tmp/machine" "$@"
fi
if $short; then
  "$root/bench/machine_inputs.sh" --short "$tmp/short" || exit 2
  set -- "$tmp/short" "$@"
fi
if $suite; then
  mkdir "$tmp/suite"
  for f in "$root/../shared/testdata/pngsuite"/[!x]*.png; do
    [[ -f "$f" ]] && cp "$f" "$tmp/suite/"
  done
  set -- "$tmp/suite" "$@"
fi
if $generated; then
  python3 "$root/bench/best_inputs.py" "$tmp/generated" || exit 2
  set -- "$tmp/generated/$mode" "$@"
fi
source "$root/bench/input_files.sh"

# CPU seconds (user, system) of the children a command runs.
TIMEFORMAT='%U %S'

# Size of the DEFLATE stream inside a gzip file (header fields and trailer
# left out).
deflate_bytes() {
  python3 - "$1" <<'EOF'
import sys
d = open(sys.argv[1], 'rb').read()
flg, pos = d[3], 10
if flg & 4: pos += 2 + d[pos] + 256 * d[pos + 1]
if flg & 8: pos = d.index(0, pos) + 1
if flg & 16: pos = d.index(0, pos) + 1
if flg & 2: pos += 2
print(len(d) - pos - 8)
EOF
}

declare -a names cmds
if [[ $mode == text ]]; then
  names=("kolvex --best" "kolvex" "gzip -9" "libdeflate -12" "7zz mx9")
  short=(best default gzip libdeflate 7zz)
  run_tool() {  # index input output
    case $1 in
      0) "$kolvex" "${threads[@]}" --best -c "$2" > "$3" ;;
      1) "$kolvex" "${threads[@]}" -c "$2" > "$3" ;;
      2) gzip -9 -n -c "$2" > "$3" ;;
      3) libdeflate-gzip -12 -c "$2" > "$3" ;;
      4) rm -f "$3.gz"; 7zz a -tgzip -mx9 -mpass=15 -mfb=258 "$3.gz" "$2" > /dev/null && mv "$3.gz" "$3" ;;
    esac
  }
  available() { case $1 in 2) command -v gzip ;; 3) command -v libdeflate-gzip ;; 4) command -v 7zz ;; *) true ;; esac; }
  measure() { if gzip -dc < "$2" | cmp -s - "$1"; then deflate_bytes "$2"; else echo BAD; fi; }
else
  names=("kolvexpng --best" "kolvexpng" "optipng -o7" "pngcrush -brute" "advpng -z -3")
  short=(best default optipng pngcrush advpng)
  run_tool() {
    case $1 in
      0) "$kolvexpng" "${threads[@]}" --best -y "$2" "$3" > /dev/null ;;
      1) "$kolvexpng" "${threads[@]}" -y "$2" "$3" > /dev/null ;;
      # optipng writes nothing when it cannot shrink the file.
      2) optipng -quiet -o7 -out "$3" "$2"; [[ -e "$3" ]] || cp "$2" "$3" ;;
      3) pngcrush -q -brute "$2" "$3" > /dev/null 2>&1 ;;
      4) cp "$2" "$3" && advpng -q -z -3 "$3" ;;
    esac
  }
  available() { case $1 in 2) command -v optipng ;; 3) command -v pngcrush ;; 4) command -v advpng ;; *) true ;; esac; }
  # A result that shows another image than the input counts as BAD.
  png_same="${PNG_SAME:-$root/build/release/bench/png_same}"
  [[ -x "$png_same" ]] || { echo "png_same not built (cmake --preset release -DKOLVEX_BUILD_BENCH=ON && cmake --build build/release --target png_same)" >&2; exit 2; }
  measure() { if "$png_same" "$1" "$2"; then stat -c %s "$2"; else echo BAD; fi; }
fi

tools=()
for i in "${!names[@]}"; do
  if available "$i" > /dev/null; then tools+=("$i"); else echo "note: ${names[$i]} not installed; skipped" >&2; fi
done

header="| file | input |"
rule="|---|---:|"
for i in "${tools[@]}"; do header+=" ${names[$i]} |"; rule+="---:|"; done
for i in "${tools[@]}"; do header+=" s ${short[$i]} |"; rule+="---:|"; done
echo "$header beaten by | smallest |"
echo "$rule---|---|"

declare -A total wins losses cpu
for i in "${tools[@]}"; do total[$i]=0; wins[$i]=0; losses[$i]=0; cpu[$i]=0; done
for f in "${files[@]}"; do
  row="| $(basename "$f") | $(stat -c %s "$f") |"
  times=""
  declare -A size=()
  for i in "${tools[@]}"; do
    out="$tmp/out$i"
    rm -f "$out"
    { time run_tool "$i" "$f" "$out" 2> /dev/null; } 2> "$tmp/time"
    t=$(awk '{printf "%.2f", $1 + $2}' "$tmp/time")
    cpu[$i]=$(awk -v a="${cpu[$i]}" -v b="$t" 'BEGIN {printf "%.2f", a + b}')
    size[$i]=$(measure "$f" "$out")
    row+=" ${size[$i]} |"
    times+=" $t |"
  done
  beaten=""
  least=""
  for i in "${tools[@]}"; do
    [[ ${size[$i]} == BAD ]] && continue
    [[ -z $least ]] || ((size[$i] < least)) && least=${size[$i]}
  done
  smallest=""
  for i in "${tools[@]}"; do
    [[ ${size[$i]} == "$least" ]] && smallest+="${names[$i]}, "
  done
  for i in "${tools[@]}"; do
    [[ ${size[$i]} == BAD ]] && continue
    total[$i]=$((total[$i] + size[$i]))
    ((i == 0)) && continue
    if ((size[0] < size[$i])); then wins[$i]=$((wins[$i] + 1));
    elif ((size[0] > size[$i])); then losses[$i]=$((losses[$i] + 1)); beaten+="${names[$i]} "; fi
  done
  echo "$row$times ${beaten:--} | ${smallest%, } |"
done
echo
echo "| ${names[0]} against | total bytes | wins | losses | total CPU s |"
echo "|---|---:|---:|---:|---:|"
for i in "${tools[@]}"; do
  ((i == 0)) && { echo "| (itself) | ${total[0]} | | | ${cpu[0]} |"; continue; }
  echo "| ${names[$i]} | ${total[$i]} | ${wins[$i]} | ${losses[$i]} | ${cpu[$i]} |"
done
