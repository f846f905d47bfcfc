#!/usr/bin/env bash
# Measures what quon stores of text in a rich black (all four inks) against zstd -1 of the same
# pixels interleaved, and times the store and the load of pages against another build (BEFORE,
# whose stored sizes are shown too):
#   - sizes: pages 1 and 2 of bench/jobs/text.ps (66 lines of words in a rich black of 60 % C,
#     50 % M, 40 % Y, 100 % K; the same words in black ink alone) and PAGES pages of
#     bench/jobs/document.ps (text, line art, a gradient, a photo), rendered by Ghostscript at
#     600 dpi (pamcmyk32), each imported as a ZSTD bitmap of 8 bits (--bits 8: the black page is
#     bilevel, which --bits auto would store at 1 bit): its stored stream (the file's bytes
#     after the 1 MiB of header and thumbnails) against `zstd -1` of the PAM's pixels;
#   - times, with BEFORE set to another quon (an earlier build): quon import of the document's
#     pages and of the black text page (the store), and quon export of them as PAM (the load,
#     through the format's stream decoder), by this quon and by BEFORE in turn, each the best
#     of RUNS rounds (default 5), with the ratio of the wall times.
# quon runs unsynced (QUON_SYNC=0); everything is in a new directory in $TMPDIR (or /tmp),
# removed at the end.
#   bench/jobs/rich_black.sh [QUON] [PAGES]   QUON: build/release/tools/quon/quon; PAGES: 4
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
quon=${1:-$root/build/release/tools/quon/quon}
pages=${2:-4}
runs=${RUNS:-5}
before=${BEFORE:-}
for tool in gs zstd "$quon" ${before:+"$before"}; do
  command -v "$tool" >/dev/null || { echo "rich_black: $tool is missing (scripts/setup.sh installs gs and zstd; build quon with the release preset)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/quon-rich-black-XXXXXX")
trap 'rm -rf "$work"' EXIT
export QUON_SYNC=0 QUON_RUNTIME_DIR=$work/run QUON_SHM_SIZE=${QUON_SHM_SIZE:-1G} QUON_TRACE_LEVEL=0

render=(gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pamcmyk32 -r600)
"${render[@]}" -o "$work/text-%d.pam" "$root/bench/jobs/text.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o "$work/document.pdf" "$root/bench/jobs/document.ps"
"${render[@]}" -dLastPage="$pages" -o "$work/document-%02d.pam" "$work/document.pdf"

# The bytes of zstd -1 on a PAM file's pixels, without its header.
zstd_of_pixels() {
  local header
  header=$(grep -abo -m1 'ENDHDR' "$1" | cut -d: -f1)
  tail -c +$((header + 8)) "$1" | zstd -1 -c | wc -c
}
# The stored stream of the one bitmap that a quon ($1) imports of a file ($2).
stored_of() {
  rm -rf "$work/store"
  "$1" import "$2" --type ZSTD --bits 8 --resolution 600 --store "$work/store" >/dev/null
  echo $(($(stat -c %s "$work/store"/*.qbm) - 1048576))
}
printf '%-40s %10s %10s %7s%s\n' "PAGE (600 dpi A4 CMYK, ZSTD)" "STORED" "ZSTD -1" "RATIO" \
  "${before:+    BEFORE   RATIO}"
size_row() {
  local stored zstd1 old=""
  stored=$(stored_of "$quon" "$2")
  zstd1=$(zstd_of_pixels "$2")
  [[ -n $before ]] && old=$(stored_of "$before" "$2")
  awk -v n="$1" -v a="$stored" -v b="$zstd1" -v c="$old" 'BEGIN {
    printf "%-40s %10d %10d %6.3fx", n, a, b, a / b
    if (c != "") printf " %10d %6.3fx", c, c / b
    printf "\n" }'
}
size_row "rich black text (text.ps page 1)" "$work/text-1.pam"
size_row "black ink text (text.ps page 2)" "$work/text-2.pam"
for page in "$work"/document-*.pam; do
  size_row "document.ps page $(basename "$page" .pam | cut -d- -f2)" "$page"
done

[[ -n $before ]] || exit 0
# The wall seconds of a command, after PREPARE (untimed).
timed() {
  local prepare=$1; shift
  eval "$prepare"
  local TIMEFORMAT='%3R' result
  result=$( { time "$@" >/dev/null 2>&4; } 4>&2 2>&1 )
  echo "$result"
}
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
inputs=("$work"/document-*.pam "$work/text-2.pam")
count=${#inputs[@]}
cat "${inputs[@]}" >/dev/null
declare -A best
for ((round = 0; round < runs; round++)); do
  for side in new old; do
    q=$quon; [[ $side == old ]] && q=$before
    store=$work/store-$side
    t=$(timed "rm -rf '$store'" "$q" import "${inputs[@]}" --type ZSTD --bits 8 --resolution 600 --store "$store")
    best[import-$side]=$(least "$t" "${best[import-$side]:-}")
    t=$(timed "rm -f '$work/out.pam'" "$q" export "1-$count" --store "$store" --out "$work/out.pam")
    best[export-$side]=$(least "$t" "${best[export-$side]:-}")
  done
done
row() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-48s %8.3f s %8.3f s %6.3fx\n", n, a, b, a / b }'; }
echo "best of $runs rounds, $count pages ($pages of document.ps, the black text page); load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-48s %10s %10s %7s\n' "" "QUON" "BEFORE" "RATIO"
row "quon import (store), ZSTD" "${best[import-new]}" "${best[import-old]}"
row "quon export as PAM (load), ZSTD" "${best[export-new]}" "${best[export-old]}"
