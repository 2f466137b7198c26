#!/usr/bin/env bash
# Proves that the working tree compresses exactly like an earlier revision and
# shows how many instructions each spends per input byte.
#
#   bench/same_bytes.sh [options] REV|BINARY [DIR|FILE...]
#
#   REV      a git revision; its tree is exported (git archive) and its kolvex
#            (and kolvexpng) built with the release preset under
#            build/same_bytes/<hash> (kept, so the next run with the same
#            revision skips the build)
#   BINARY   an existing kolvex program to compare against instead (a
#            kolvexpng beside it is compared too)
#
# The working tree's programs are built with the release preset
# (build/release). Every regular file directly inside each DIR (and every
# FILE) is compressed by both with -v at default, --i1, --i5 and at default
# read from standard input, in each format (--gzip, --zlib, --deflate), each
# with --threads=1, 4 and every core; bytes,
# -v report and exit status must all be identical, else the differing cases
# are listed and the exit status is 1. Without DIR or FILE the inputs are
# generated (bench/make_corpus.pl: text, C source, a binary, a raw image,
# long runs, random bytes and an empty file; the same bytes every time).
# When both sides have kolvexpng, it optimizes a few generated PNG files by
# default, with -q and with --filters=0me --iterations=3 at the same thread
# counts; the written file, its output and exit status must be identical.
# Then both kolvex programs run under callgrind at default settings (gzip)
# and one Markdown table gives instructions per input byte (whole process)
# for each file, the new/old ratio, and the total over all measured files.
#
#   --cap BYTES     instruction table: inputs larger than this are measured on
#                   their first BYTES bytes (default 300000; 0 = no cap)
#   --only REGEX    instruction table: only files whose name matches
#   --args "ARGS"   instruction table: options for both programs instead of
#                   the default settings (e.g. "--i5 --zlib")
#   --jobs N        parallel runs (default 6)
#   --threads "N.." thread counts of the identity check (default "1 4 all";
#                   all = every core, as nproc counts them)
#   --no-png        no kolvexpng comparison
#   --no-instr      identity check only
#   --no-identity   instruction table only
#
# Needs git, cmake, ninja, and valgrind for the table.
set -uo pipefail

usage() { sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0" >&2; exit 2; }

cap=300000 only="" instr_args="" jobs=6 do_instr=1 do_identity=1 do_png=1
thread_counts="1 4 all"
while (($#)); do
  case "$1" in
    --cap) cap="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --args) instr_args="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --threads) thread_counts="$2"; shift 2 ;;
    --no-png) do_png=0; shift ;;
    --no-instr) do_instr=0; shift ;;
    --no-identity) do_identity=0; shift ;;
    -h|--help) usage ;;
    --) shift; break ;;
    -*) echo "unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
(($# >= 1)) || usage
old_given="$1"; shift

root="$(cd "$(dirname "$0")/.." && pwd)"

if [[ -f "$old_given" && -x "$old_given" ]]; then
  old_bin="$(cd "$(dirname "$old_given")" && pwd)/$(basename "$old_given")"
  old_png="$(dirname "$old_bin")/kolvexpng"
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
  old_png="$(dirname "$old_bin")/kolvexpng"
  # A revision without the PNG program simply has no PNG comparison.
  if ((do_png)) && [[ ! -x "$old_png" ]]; then
    (cd "$old_dir" && cmake --build build/release -j"$jobs" --target kolvexpng >/dev/null 2>&1)
  fi
fi

echo "building the working tree in $root/build/release" >&2
(cd "$root" && cmake --preset release >/dev/null &&
  cmake --build build/release -j"$jobs" --target kolvex >/dev/null) ||
  { echo "build of the working tree failed" >&2; exit 2; }
new_bin="$root/build/release/kolvex"
new_png="$root/build/release/kolvexpng"
if ((do_png)) && [[ -x "$old_png" ]]; then
  (cd "$root" && cmake --build build/release -j"$jobs" --target kolvexpng >/dev/null) ||
    { echo "build of the working tree's kolvexpng failed" >&2; exit 2; }
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

threads=()
for t in $thread_counts; do
  [[ $t == all ]] && t="$(nproc)"
  threads+=("$t")
done
((${#threads[@]})) || { echo "no thread counts" >&2; exit 2; }

if (($# == 0)); then
  mkdir -p "$work/corpus"
  perl "$root/bench/make_corpus.pl" "$work/corpus" || exit 2
  set -- "$work/corpus"
fi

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

export work old_bin new_bin old_png new_png instr_args
# Workers find their input by index, so names may hold any character.
for i in "${!files[@]}"; do printf '%s' "${files[$i]}" >"$work/file.$i"; done

status=0

if ((do_identity)); then
  # One line per case: index, format, iterations ("-" for the default),
  # threads.
  for i in "${!files[@]}"; do
    for fmt in --gzip --zlib --deflate; do
      for it in - --i1 --i5 stdin; do
        for t in "${threads[@]}"; do echo "$i $fmt $it $t"; done
      done
    done
  done >"$work/cases"
  run_case() {
    local i="$1" fmt="$2" it="$3" t="$4" f which
    f="$(cat "$work/file.$i")"
    [[ "$it" == - ]] && it=""
    for which in old new; do
      local bin="$old_bin"; [[ $which == new ]] && bin="$new_bin"
      local base="$work/$i$fmt$it.t$t.$which"
      if [[ "$it" == stdin ]]; then
        "$bin" -v $fmt --threads="$t" - <"$f" >"$base.out" 2>"$base.err"
      else
        "$bin" -v -c $fmt $it --threads="$t" "$f" >"$base.out" 2>"$base.err"
      fi
      echo $? >>"$base.err"
    done
  }
  export -f run_case
  xargs -P "$jobs" -L 1 bash -c 'run_case "$@"' _ <"$work/cases"
  cases=0 diffs=0
  while read -r i fmt it t; do
    [[ "$it" == - ]] && it=""
    f="${files[$i]}"
    base="$work/$i$fmt$it.t$t"
    cases=$((cases + 1))
    if ! cmp -s "$base.old.out" "$base.new.out"; then
      echo "DIFF bytes: $(basename "$f") $fmt $it --threads=$t" >&2; diffs=$((diffs + 1))
    elif ! cmp -s "$base.old.err" "$base.new.err"; then
      echo "DIFF report or exit status: $(basename "$f") $fmt $it --threads=$t" >&2
      diffs=$((diffs + 1))
    fi
  done <"$work/cases"
  if ((diffs)); then
    echo "$diffs of $cases cases differ" >&2; status=1
  else
    echo "identical: $cases cases (${#files[@]} files x 3 formats x 4 settings x threads ${threads[*]})" >&2
  fi

  if ((do_png)) && [[ -x "$old_png" && -x "$new_png" ]]; then
    mkdir -p "$work/png"
    perl "$root/bench/make_corpus.pl" --png "$work/png" || exit 2
    pngs=("$work"/png/*.png)
    png_settings=("" -q "--filters=0me --iterations=3")
    for k in "${!png_settings[@]}"; do printf '%s' "${png_settings[$k]}" >"$work/pngset.$k"; done
    for p in "${pngs[@]}"; do
      for k in "${!png_settings[@]}"; do
        for t in "${threads[@]}"; do echo "$(basename "$p") $k $t"; done
      done
    done >"$work/png_cases"
    run_png() {
      local name="$1" k="$2" t="$3" which s
      s="$(cat "$work/pngset.$k")"
      for which in old new; do
        local bin="$old_png"; [[ $which == new ]] && bin="$new_png"
        local dir="$work/pngout/$name.$k.t$t.$which"
        mkdir -p "$dir"
        # The same file names on both sides, since the output shows them.
        cp "$work/png/$name" "$dir/in.png"
        (cd "$dir" && "$bin" $s --threads="$t" in.png out.png >stdout 2>stderr; echo $? >>stderr)
      done
    }
    export -f run_png
    xargs -P "$jobs" -L 1 bash -c 'run_png "$@"' _ <"$work/png_cases"
    cases=0 diffs=0
    while read -r name k t; do
      cases=$((cases + 1))
      a="$work/pngout/$name.$k.t$t.old" b="$work/pngout/$name.$k.t$t.new"
      what="$name ${png_settings[$k]:-default} --threads=$t"
      if ! cmp -s "$a/out.png" "$b/out.png"; then
        echo "DIFF PNG bytes: $what" >&2; diffs=$((diffs + 1))
      elif ! cmp -s "$a/stdout" "$b/stdout" || ! cmp -s "$a/stderr" "$b/stderr"; then
        echo "DIFF PNG output or exit status: $what" >&2; diffs=$((diffs + 1))
      fi
    done <"$work/png_cases"
    if ((diffs)); then
      echo "$diffs of $cases PNG cases differ" >&2; status=1
    else
      echo "identical: $cases PNG cases (${#pngs[@]} files x 3 settings x threads ${threads[*]})" >&2
    fi
  elif ((do_png)); then
    echo "note: no kolvexpng on both sides; PNG files not compared" >&2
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
