#!/usr/bin/env bash
# Compares kolvex with other DEFLATE compressors on real files.
#
#   bench/compare.sh DIR|FILE...
#   KOLVEX=build/other/kolvex bench/compare.sh testfiles/
#
# Every regular file directly inside each DIR (and every FILE) is compressed
# by kolvex (default settings) and, where installed, by gzip -9 -n,
# libdeflate-gzip -12 and 7-Zip's strongest deflate. It prints one Markdown
# table: input size, output size per tool, size relative to gzip -9, wall
# time and peak memory per tool (peak memory needs GNU time at
# /usr/bin/time), and whether the output decompresses with gzip -dc back to
# the input. Peers that are missing are skipped with a note (Debian packages
# gzip, libdeflate-tools, 7zip, time).
set -uo pipefail

if (($# == 0)); then
  sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0" >&2
  exit 2
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
kolvex="${KOLVEX:-}"
if [[ -z "$kolvex" ]]; then
  for candidate in "$root/build/release/kolvex"; do
    if [[ -x "$candidate" ]]; then kolvex="$candidate"; break; fi
  done
fi
if [[ -z "$kolvex" || ! -x "$kolvex" ]]; then
  echo "kolvex not found; build it (cmake --workflow --preset release) or set KOLVEX" >&2
  exit 2
fi

source "$root/bench/input_files.sh"

gnu_time=""
if [[ -x /usr/bin/time ]] && /usr/bin/time -v true >/dev/null 2>&1; then
  gnu_time=/usr/bin/time
else
  echo "note: GNU time not installed (package time); wall time only, no peak memory" >&2
fi
have_gzip=""
command -v gzip >/dev/null && have_gzip=1

tools=(kolvex)
if [[ -n "$have_gzip" ]]; then tools+=("gzip -9"); else
  echo "note: gzip not installed (package gzip); no gzip -9 column and no round-trip check" >&2; fi
if command -v libdeflate-gzip >/dev/null; then tools+=("libdeflate -12"); else
  echo "note: libdeflate-gzip not installed (package libdeflate-tools); skipped" >&2; fi
if command -v 7zz >/dev/null; then tools+=("7zz mx9"); else
  echo "note: 7zz not installed (package 7zip); skipped" >&2; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Runs one tool on $1, leaving the gzip output in $work/out.gz; sets the
# globals secs and peak_kib.
run_tool() {
  local tool="$1" in="$2" out="$work/out.gz"
  rm -f "$out"
  local cmd
  case "$tool" in
    kolvex) cmd=("$kolvex" -c "$in") ;;
    "gzip -9") cmd=(gzip -9 -n -c "$in") ;;
    "libdeflate -12") cmd=(libdeflate-gzip -12 -c "$in") ;;
    "7zz mx9") cmd=(7zz a -tgzip -mx9 -mpass=15 -mfb=258 -bd -bso0 -bsp0 "$out" "$in") ;;
  esac
  local stdout_to="$out"
  [[ "$tool" == "7zz mx9" ]] && stdout_to=/dev/null
  if [[ -n "$gnu_time" ]]; then
    "$gnu_time" -v -o "$work/time" "${cmd[@]}" >"$stdout_to" 2>/dev/null
    local elapsed
    elapsed="$(sed -n 's/.*Elapsed (wall clock) time.*: //p' "$work/time")"
    # h:mm:ss or m:ss.cc
    secs="$(awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }' \
      <<<"$elapsed")"
    peak_kib="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")"
  else
    local t0 t1
    t0="$(date +%s.%N)"
    "${cmd[@]}" >"$stdout_to" 2>/dev/null
    t1="$(date +%s.%N)"
    secs="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
    peak_kib=""
  fi
}

echo "| file | input bytes | tool | output bytes | vs gzip -9 | wall s | peak MiB | round trip |"
echo "|---|---:|---|---:|---:|---:|---:|---|"
for f in "${files[@]}"; do
  insize="$(stat -c %s "$f")"
  gzip9=""
  rows=()
  for tool in "${tools[@]}"; do
    run_tool "$tool" "$f"
    outsize="-"
    check="-"
    if [[ -s "$work/out.gz" ]]; then
      outsize="$(stat -c %s "$work/out.gz")"
      if [[ -n "$have_gzip" ]]; then
        if gzip -dc "$work/out.gz" 2>/dev/null | cmp -s - "$f"; then check=ok; else check=FAILED; fi
      fi
    else
      check="no output"
    fi
    [[ "$tool" == "gzip -9" ]] && gzip9="$outsize"
    peak="-"
    [[ -n "$peak_kib" ]] && peak="$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')"
    rows+=("$tool"$'\t'"$outsize"$'\t'"$secs"$'\t'"$peak"$'\t'"$check")
  done
  for row in "${rows[@]}"; do
    IFS=$'\t' read -r tool outsize secs peak check <<<"$row"
    ratio="-"
    if [[ -n "$gzip9" && "$gzip9" != "-" && "$outsize" != "-" ]]; then
      ratio="$(awk -v a="$outsize" -v b="$gzip9" 'BEGIN { printf "%.4f", a / b }')"
    fi
    echo "| $(basename "$f") | $insize | $tool | $outsize | $ratio | $secs | $peak | $check |"
  done
done
