#!/usr/bin/env bash
# Gathers text and binary inputs of bench/best.sh from what a Debian machine
# carries, so that --best is measured on real files and not only on
# generated ones. The files are copied (man pages decompressed) into DIR,
# never into the repository.
#
#   bench/machine_inputs.sh [--short] DIR
#
# DIR gets: every licence text under /usr/share/common-licenses; every 60th
# package copyright file (by path); the copyright files closest to 1.2 KB and
# 1.7 KB; ten man pages of section 1 spread over their sizes; a 4 MB text of
# copyright files and man pages joined; eight C headers from /usr/include
# spread over their sizes; eight C and C++ sources (googletest's under
# /usr/src, the examples of /usr/share/doc); six programs from /usr/bin and
# five shared libraries between 20 KB and 3 MB; a few HTML pages, Python
# modules, JSON, XML and CSV files; /usr/share/dict/words where it exists.
# With --short DIR gets short texts instead, where a few bytes of header
# decide: every licence text and every 40th copyright file of over 4 KB, each
# cut to its first 500, 800, 1200, 1700, 2500 and 4000 bytes. The same
# machine gives the same files on every run.
set -euo pipefail
usage() { sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0" >&2; exit 2; }
short=false
[[ "${1:-}" == --short ]] && { short=true; shift; }
(($# == 1)) || usage
dir=$1
mkdir -p "$dir"

# Every nth of the paths on standard input (sorted), n chosen so that about
# count remain.
spread() {
  local count=$1
  sort | awk -v c="$count" '{ line[NR] = $0 } END {
    if (NR == 0) exit; step = NR / c; if (step < 1) step = 1
    for (i = 1; i <= NR; i += step) print line[int(i)] }'
}
# Paths on standard input with their sizes, sorted by size.
by_size() { while IFS= read -r f; do echo "$(stat -L -c %s "$f") $f"; done | sort -n -k1,1 -k2; }

copyrights=$(find /usr/share/doc -name copyright -type f | sort)

if $short; then
  {
    for f in /usr/share/common-licenses/*; do
      [[ -f "$f" && ! -L "$f" ]] && echo "$f license-$(basename "$f")"
    done
    by_size <<< "$copyrights" | awk '$1 > 4000 { print $2 }' | sort | awk 'NR % 40 == 1' |
      while IFS= read -r f; do echo "$f copyright-$(basename "$(dirname "$f")")"; done
  } | while read -r f name; do
    for cut in 500 800 1200 1700 2500 4000; do
      if (($(stat -c %s "$f") > cut)); then head -c "$cut" "$f" > "$dir/$name-$cut"; fi
    done
  done
  exit 0
fi

for f in /usr/share/common-licenses/*; do
  [[ -f "$f" && ! -L "$f" ]] && cp "$f" "$dir/license-$(basename "$f")"
done

n=0
while IFS= read -r f; do
  ((n++ % 60 == 0)) && cp "$f" "$dir/copyright-$(basename "$(dirname "$f")")"
done <<< "$copyrights"
# The copyright files nearest to 1,200 and 1,700 bytes, two of different
# sizes each (many packages share one text).
sized=$(by_size <<< "$copyrights" | awk '!seen[$1]++')
for target in 1200 1700; do
  awk -v t="$target" '{ d = $1 - t; if (d < 0) d = -d; print d, $2 }' <<< "$sized" |
    sort -n -k1,1 -k2 | awk 'NR <= 2' | while read -r _ f; do
      cp "$f" "$dir/small-$target-$(basename "$(dirname "$f")")"
    done
done

# One cloud tool brings thousands of pages alike; they are left out.
mans=$(find /usr/share/man/man1 -name '*.1.gz' -type f ! -name 'gcloud*' | by_size |
  awk '$1 > 2000 { print $2 }')
spread 10 <<< "$mans" | while IFS= read -r f; do
  gzip -dc "$f" > "$dir/man-$(basename "$f" .gz)"
done

# About 4 MB of different documents one after another, as a long book
# would be: copyright texts under 64 KB, one of each size, then man pages.
set +o pipefail
{
  by_size <<< "$copyrights" | awk '$1 < 65536 && !seen[$1]++ { print $2 }' | sort |
    while IFS= read -r f; do cat "$f"; done
  while IFS= read -r f; do gzip -dc "$f"; done <<< "$mans"
} | head -c 4194304 > "$dir/joined-4m.txt"
set -o pipefail

find /usr/include -maxdepth 2 -name '*.h' -type f -size +4k | by_size | awk '{ print $2 }' |
  spread 8 | while IFS= read -r f; do
    cp "$f" "$dir/header-$(basename "$f")"
  done

{
  find /usr/src/googletest -type f \( -name '*.cc' -o -name '*.c' -o -name '*.cpp' \) -size +2k
  find /usr/share/doc -path '*/examples/*' -type f \( -name '*.c' -o -name '*.cc' \) -size +2k \
    ! -path '*zlib*' ! -path '*png*'
} 2> /dev/null | by_size | awk '{ print $2 }' | spread 8 | while IFS= read -r f; do
  cp "$f" "$dir/source-$(basename "$f")"
done

find /usr/bin -maxdepth 1 -type f -size +20k -size -3000k | by_size | awk '{ print $2 }' |
  spread 6 | while IFS= read -r f; do
    cp "$f" "$dir/bin-$(basename "$f")"
  done

find /usr/lib/x86_64-linux-gnu /usr/lib -maxdepth 1 -name '*.so*' -type f -size +20k -size -3000k |
  by_size | awk '{ print $2 }' | spread 5 | while IFS= read -r f; do
    cp "$f" "$dir/lib-$(basename "$f")"
  done

# Markup, scripts and data files, a few of each spread over their sizes.
some() {  # prefix count find-arguments...
  local prefix=$1 count=$2
  shift 2
  find "$@" -type f 2> /dev/null | by_size | awk '{ print $2 }' | spread "$count" |
    while IFS= read -r f; do cp "$f" "$dir/$prefix-$(basename "$f")"; done
}
some html 5 /usr/share/doc -name '*.html' -size +2k
some py 5 /usr/lib/python3/dist-packages -name '*.py' -size +2k
some json 4 /usr/share -name '*.json' -size +2k
some xml 4 /usr/share -name '*.xml' -size +2k
some csv 3 /usr/share -name '*.csv' -size +1k

if [[ -f /usr/share/dict/words ]]; then cp /usr/share/dict/words "$dir/dict-words"; fi
