#!/usr/bin/env bash
# Measures quon's import and print against their baselines, side by side in one run, and prints
# the ratios with both sides:
#   - importing N pages of 600 dpi A4 CMYK (N PAM files of 139 MB, rendered from the job below)
#     with quon import on 1 thread and on 4 threads, against zstd -1 -T1 compressing the same
#     files on one thread (into files of their own, like the store's), and on 4 threads against
#     zstd -1 -T4 (its own 4 worker threads);
#   - quon print of the 10-page PDF at 600 dpi, against Ghostscript rendering it with the same
#     device (pamcmyk32) and resolution to /dev/null; and, to show what moving the raster costs
#     at all, the same Ghostscript writing into a pipe that cat empties;
#   - quon print --bits 1 of the same PDF at 600 dpi, against Ghostscript writing the same
#     halftone (its packed bitcmyk device) into a file.
# The job is bench/jobs/document.ps (text, line art, a gradient, a photo per page), turned into
# a PDF by Ghostscript's pdfwrite. Each row gives the wall-clock time and the processor time
# (user and system, all threads and processes) of the round with the best wall time of RUNS
# rounds (default 3), and the ratio of the wall times; a round runs
# every command once, in turn, so both sides of a ratio meet the same load. quon runs
# with QUON_SYNC=0 (no fsync, as zstd does none); the store, the files and the outputs are in
# WORK (default: a new directory in $TMPDIR, or /tmp), removed at the end. With BEFORE set to
# another quon (an earlier build), its import and print run in the same rounds too, for a
# before/after comparison under the same load.
#   bench/jobs/job_ratios.sh [QUON] [PAGES]   QUON: build/release/tools/quon/quon; PAGES: 8
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
quon=${1:-$root/build/release/tools/quon/quon}
pages=${2:-8}
runs=${RUNS:-3}
before=${BEFORE:-}
for tool in gs zstd "$quon" ${before:+"$before"}; do
  command -v "$tool" >/dev/null || { echo "job_ratios: $tool is missing (scripts/setup.sh installs gs and zstd; build quon with the release preset)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/quon-job-ratios-XXXXXX")
trap 'rm -rf "$work"' EXIT
export QUON_SYNC=0 QUON_RUNTIME_DIR=$work/run QUON_SHM_SIZE=${QUON_SHM_SIZE:-1G} QUON_TRACE_LEVEL=0

gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o "$work/job.pdf" "$root/bench/jobs/document.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pamcmyk32 -r600 -dLastPage="$pages" \
   -o "$work/page-%02d.pam" "$work/job.pdf"
files=("$work"/page-*.pam)
bytes=$(cat "${files[@]}" | wc -c)

# Times a command once after PREPARE (untimed) and prints its wall-clock seconds and the
# processor seconds (user and system, of every process and thread it ran) it took.
timed() {
  local prepare=$1; shift
  eval "$prepare"
  local TIMEFORMAT='%3R %3U %3S' result
  # The command's own errors go to this script's standard error; time's line is captured. A
  # failed command is recorded (this runs in a subshell), and the script fails after the round.
  result=$( { time "$@" >/dev/null 2>&4 || echo "$*" >>"$work/failed"; } 4>&2 2>&1 )
  echo "$result" | awk '{ printf "%.4f %.4f", $1, $2 + $3 }'
}
# Of two "wall processor" pairs, the one with the smaller wall time (the second may be empty).
least() { echo "$1 | $2" | awk -F' [|] ?' '{ split($1, a, " "); split($2, b, " ");
  if ($2 == "" || a[1] < b[1]) print $1; else print $2 }'; }

fresh_store='rm -rf "$work/store" "$work/zst"; mkdir -p "$work/zst"'
cat "${files[@]}" >/dev/null  # the files in the page cache for every side alike
gs_render=(gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pamcmyk32 -r600)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# Each round runs every command once, quon's and the baselines in turn, so that a change of the
# machine's load between rounds reaches both sides of a ratio alike; each figure is the best round.
zstd_1="" zstd_4="" import_1="" import_4="" gs_null="" print_4="" gs_pipe="" old_1="" old_4="" old_print=""
print_1bit="" gs_bitcmyk=""
for ((round = 0; round < runs; round++)); do
  zstd_1=$(least "$(timed "$fresh_store" zstd -1 -T1 -q -f --output-dir-flat "$work/zst" "${files[@]}")" "$zstd_1")
  zstd_4=$(least "$(timed "$fresh_store" zstd -1 -T4 -q -f --output-dir-flat "$work/zst" "${files[@]}")" "$zstd_4")
  import_1=$(least "$(timed "$fresh_store" "$quon" import "${files[@]}" --resolution 600 --threads 1 --store "$work/store")" "$import_1")
  import_4=$(least "$(timed "$fresh_store" "$quon" import "${files[@]}" --resolution 600 --threads 4 --store "$work/store")" "$import_4")
  gs_null=$(least "$(timed "" "${gs_render[@]}" -o /dev/null "$work/job.pdf")" "$gs_null")
  print_4=$(least "$(timed "$fresh_store" "$quon" print "$work/job.pdf" --resolution 600 --store "$work/store")" "$print_4")
  # What the pipe alone costs: Ghostscript's raster through a pipe into cat, which does nothing else.
  gs_pipe=$(least "$(timed "" sh -c "${gs_render[*]} -o - '$work/job.pdf' | cat >/dev/null")" "$gs_pipe")
  print_1bit=$(least "$(timed "$fresh_store" "$quon" print "$work/job.pdf" --resolution 600 --bits 1 --store "$work/store")" "$print_1bit")
  gs_bitcmyk=$(least "$(timed 'rm -f "$work/halftone.bin"' gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=bitcmyk -r600 -o "$work/halftone.bin" "$work/job.pdf")" "$gs_bitcmyk")
  if [[ -n $before ]]; then
    old_1=$(least "$(timed "$fresh_store" "$before" import "${files[@]}" --resolution 600 --threads 1 --store "$work/store")" "$old_1")
    old_4=$(least "$(timed "$fresh_store" "$before" import "${files[@]}" --resolution 600 --threads 4 --store "$work/store")" "$old_4")
    old_print=$(least "$(timed "$fresh_store" "$before" print "$work/job.pdf" --resolution 600 --store "$work/store")" "$old_print")
  fi
  if [[ -s $work/failed ]]; then
    echo "job_ratios: these commands failed, so their times mean nothing:" >&2
    cat "$work/failed" >&2
    exit 1
  fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# A row: QUON-NAME "wall cpu" BASELINE-NAME "wall cpu"; the ratio is of the wall times.
row() { awk -v a="$2" -v b="$4" -v n="$1" -v m="$3" \
  'BEGIN { split(a, x, " "); split(b, y, " ");
           printf "%-40s %7.3f s %6.2f s  %-34s %7.3f s %6.2f s  %5.2fx\n",
                  n, x[1], x[2], m, y[1], y[2], x[1] / y[1] }'; }
echo "job: $pages pages of 600 dpi A4 CMYK, $((bytes / 1000000)) MB of PAM; print: 10 pages of $(basename "$work")/job.pdf"
echo "best of $runs rounds on $(nproc) processors; load average $load_before before, $load_after after"
printf '%-40s %9s %8s  %-34s %9s %8s  %6s\n' "QUON" "WALL" "CPU" "BASELINE" "WALL" "CPU" "RATIO"
row "quon import, 1 thread" "$import_1" "zstd -1 -T1 on the same files" "$zstd_1"
row "quon import, 4 threads" "$import_4" "zstd -1 -T1 on the same files" "$zstd_1"
row "quon import, 4 threads" "$import_4" "zstd -1 -T4 on the same files" "$zstd_4"
row "quon print, 10 pages at 600 dpi" "$print_4" "gs pamcmyk32 -r600 to /dev/null" "$gs_null"
row "gs pamcmyk32 -r600 through a pipe to cat" "$gs_pipe" "gs pamcmyk32 -r600 to /dev/null" "$gs_null"
row "quon print --bits 1, 10 pages at 600 dpi" "$print_1bit" "gs bitcmyk -r600 to a file" "$gs_bitcmyk"
if [[ -n $before ]]; then
  echo "the same rows of BEFORE ($before):"
  row "quon import, 1 thread" "$old_1" "zstd -1 -T1 on the same files" "$zstd_1"
  row "quon import, 4 threads" "$old_4" "zstd -1 -T1 on the same files" "$zstd_1"
  row "quon import, 4 threads" "$old_4" "zstd -1 -T4 on the same files" "$zstd_4"
  row "quon print, 10 pages at 600 dpi" "$old_print" "gs pamcmyk32 -r600 to /dev/null" "$gs_null"
fi
