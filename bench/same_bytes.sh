#!/usr/bin/env bash
# Proves that the working tree compresses exactly like an earlier revision and
# shows how many instructions each spends per input byte.
#
#   bench/same_bytes.sh [options] REV|BINARY DIR|FILE...
#
#   REV      a git revision; its tree is exported (git archive) and its kolvex
#            built with the release preset under build/same_bytes/<hash>
#            (kept, so the next run with the same revision skips the build)
#   BINARY   an existing kolvex program to compare against instead
#
# The working tree's kolvex is built with the release preset (build/release).
# Every regular file directly inside each DIR (and every FILE) is compressed
# by both with -v at default, --i1 and --i5 in each format (--gzip, --zlib,
# --deflate); bytes, -v report and exit status must all be identical, else
# the differing cases are listed and the exit status is 1. Then both programs
# run under callgrind at default settings (gzip) and one Markdown table gives
# instructions per input byte (whole process) for each file, the new/old
# ratio, and the total over all measured files.
#
#   --cap BYTES     instruction table: inputs larger than this are measured on
#                   their first BYTES bytes (default 300000; 0 = no cap)
#   --only REGEX    instruction table: only files whose name matches
#   --args "ARGS"   instruction table: options for both programs instead of
#                   the default settings (e.g. "--i5 --zlib")
#   --jobs N        parallel runs (default 6)
#   --no-instr      identity check only
#   --no-identity   instruction table only
#
# Needs git, cmake, ninja, and valgrind for the table.
set -uo pipefail

usage() { sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0" >&2; exit 2; }

cap=300000 only="" instr_args="" jobs=6 do_instr=1 do_identity=1
while (($#)); do
  case "$1" in
    --cap) cap="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --args) instr_args="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --no-instr) do_instr=0; shift ;;
    --no-identity) do_identity=0; shift ;;
    -h|--help) usage ;;
    --) shift; break ;;
    -*) echo "unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
(($# >= 2)) || usage
old_given="$1"; shift

root="$(cd "$(dirname "$0")/.." && pwd)"

if [[ -f "$old_given" && -x "$old_given" ]]; then
  old_bin="$(cd "$(dirname "$old_given")" && pwd)/$(basename "$old_given")"
else
  hash="$(git -C "$root" rev-parse --verify --quiet "$old_given^{commit}")" ||
    { echo "$old_given is neither a program nor a revision" >&2; exit 2; }
  old_dir="$root/build/same_bytes/$hash"
  if [[ ! -x "$old_dir/build/release/kolvex" ]]; then
    echo "building $old_given ($hash) in $old_dir" >&2
    rm -rf "$old_dir" && mkdir -p "$old_dir"
    git -C "$root" archive "$hash" | tar -x -C "$old_dir" || exit 2
    (cd "$old_dir" && cmake --preset release >/dev/null &&
      cmake --build build/release -j"$jobs" --target kolvex >/dev/null) ||
      { echo "build of $old_given failed" >&2; exit 2; }
  fi
  old_bin="$old_dir/build/release/kolvex"
  [[ -x "$old_bin" ]] || old_bin="$old_dir/build/release/src/kolvex/kolvex"
fi

echo "building the working tree in $root/build/release" >&2
(cd "$root" && cmake --preset release >/dev/null &&
  cmake --build build/release -j"$jobs" --target kolvex >/dev/null) ||
  { echo "build of the working tree failed" >&2; exit 2; }
new_bin="$root/build/release/kolvex"

files=()
for arg in "$@"; do
  if [[ -d "$arg" ]]; then
    while IFS= read -r -d '' f; do files+=("$(realpath "$f")"); done \
      < <(find "$arg" -maxdepth 1 -type f -print0 | sort -z)
  elif [[ -f "$arg" ]]; then
    files+=("$(realpath "$arg")")
  else
    echo "note: $arg is neither a file nor a folder; skipped" >&2
  fi
done
((${#files[@]})) || { echo "no input files" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export work old_bin new_bin instr_args
# Workers find their input by index, so names may hold any character.
for i in "${!files[@]}"; do printf '%s' "${files[$i]}" >"$work/file.$i"; done

status=0

if ((do_identity)); then
  # One line per case: index, format, iterations ("-" for the default).
  for i in "${!files[@]}"; do
    for fmt in --gzip --zlib --deflate; do
      for it in - --i1 --i5; do echo "$i $fmt $it"; done
    done
  done >"$work/cases"
  run_case() {
    local i="$1" fmt="$2" it="$3" f which
    f="$(cat "$work/file.$i")"
    [[ "$it" == - ]] && it=""
    for which in old new; do
      local bin="$old_bin"; [[ $which == new ]] && bin="$new_bin"
      local base="$work/$i$fmt$it.$which"
      "$bin" -v -c $fmt $it "$f" >"$base.out" 2>"$base.err"
      echo $? >>"$base.err"
    done
  }
  export -f run_case
  xargs -P "$jobs" -L 1 bash -c 'run_case "$@"' _ <"$work/cases"
  cases=0 diffs=0
  while read -r i fmt it; do
    [[ "$it" == - ]] && it=""
    f="${files[$i]}"
    base="$work/$i$fmt$it"
    cases=$((cases + 1))
    if ! cmp -s "$base.old.out" "$base.new.out"; then
      echo "DIFF bytes: $(basename "$f") $fmt $it" >&2; diffs=$((diffs + 1))
    elif ! cmp -s "$base.old.err" "$base.new.err"; then
      echo "DIFF report or exit status: $(basename "$f") $fmt $it" >&2; diffs=$((diffs + 1))
    fi
  done <"$work/cases"
  if ((diffs)); then
    echo "$diffs of $cases cases differ" >&2; status=1
  else
    echo "identical: $cases cases (${#files[@]} files x 3 formats x 3 settings)" >&2
  fi
fi

if ((do_instr)); then
  command -v valgrind >/dev/null ||
    { echo "valgrind not installed (package valgrind); no instruction table" >&2; exit 2; }
  mkdir -p "$work/in"
  : >"$work/measure"
  for i in "${!files[@]}"; do
    f="${files[$i]}" name="$(basename "${files[$i]}")"
    [[ -n "$only" && ! "$name" =~ $only ]] && continue
    size="$(stat -c %s "$f")"
    if ((cap > 0 && size > cap)); then
      head -c "$cap" "$f" >"$work/in/$i"
      f="$work/in/$i" name="$name (first $cap)" size="$cap"
    fi
    printf '%s' "$f" >"$work/measured.$i"
    printf '%s\t%s\t%s\n' "$i" "$size" "$name" >>"$work/measure"
  done
  count_ir() {
    local i="$1" f which
    f="$(cat "$work/measured.$i")"
    for which in old new; do
      local bin="$old_bin"; [[ $which == new ]] && bin="$new_bin"
      valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        "$bin" -c $instr_args "$f" 2>"$work/ir.$i.$which.log" >/dev/null
      sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/ir.$i.$which.log" >"$work/ir.$i.$which"
    done
  }
  export -f count_ir
  cut -f1 "$work/measure" | xargs -P "$jobs" -n 1 bash -c 'count_ir "$@"' _
  echo "| file | bytes | old instr/byte | new instr/byte | new/old |"
  echo "|---|---:|---:|---:|---:|"
  while IFS=$'\t' read -r i size name; do
    old_ir="$(cat "$work/ir.$i.old")" new_ir="$(cat "$work/ir.$i.new")"
    if [[ -z "$old_ir" || -z "$new_ir" ]]; then
      echo "| $name | $size | failed | failed | - |"; status=1; continue
    fi
    awk -v n="$name" -v s="$size" -v a="$old_ir" -v b="$new_ir" 'BEGIN {
      if (s > 0) printf "| %s | %d | %.0f | %.0f | %.3f |\n", n, s, a / s, b / s, b / a
      else printf "| %s | 0 | (%d total) | (%d total) | %.3f |\n", n, a, b, b / a }'
    echo "$size $old_ir $new_ir" >>"$work/sums"
  done <"$work/measure"
  [[ -f "$work/sums" ]] && awk '{ s += $1; a += $2; b += $3 } END {
    if (s > 0) printf "| all | %d | %.0f | %.0f | %.3f |\n", s, a / s, b / s, b / a }' "$work/sums"
  [[ -n "$instr_args" ]] && echo "(settings: $instr_args)"
fi
exit $status
