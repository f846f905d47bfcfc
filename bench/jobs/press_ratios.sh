#!/usr/bin/env bash
# Measures the parallel RIP of quon print and the press of quon press, side by side with their
# baselines in one run, and prints the ratios with both sides:
#   - quon print of a 10-page PDF at 600 dpi (bench/jobs/document.ps made a PDF by Ghostscript's
#     pdfwrite) with its pages dealt to several Ghostscript processes (the default: the cores, at
#     most 4; RIP_PROCESSES sets another count), against the same print with one process
#     (--rip-processes 1), and against
#     Ghostscript alone writing the document to a raw PAM file and to /dev/null;
#   - the same two prints at 1 bit (--bits 1, Ghostscript's packed halftone);
#   - the first page of the document reaching the press: quon print --pages 1 and then quon
#     press of that page, two cold commands, against Ghostscript rendering that page alone to
#     /dev/null (the served job queue, which would press while it renders, is not part of this);
#   - quon press of a stored job of PRESS_PAGES (default 500) 600 dpi A4 CMYK contone pages (the
#     document's 10 pages, stored PRESS_PAGES / 10 times over as one job) into a null sink at
#     1,200 ppm, and at the most rate (--ppm max); with READ (the planes) and READ_COMPRESSED.
# Rows of print give the wall-clock time and the processor time (user and system) of the best of
# RUNS rounds (default 3), a round running every command once in turn; the press rows are those
# quon press reports (its underruns, lateness, highest rate). quon runs with QUON_SYNC=0 and
# QUON_SHM_SIZE=2047M (a job's windows may take 3/4 of it); WORK (a new directory in $TMPDIR, or
# /tmp) holds the store and the files and is removed at the end. The stored press job takes
# about PRESS_PAGES x 3 MB of disk.
#   bench/jobs/press_ratios.sh [QUON]   QUON: build/release/tools/quon/quon
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
quon=${1:-$root/build/release/tools/quon/quon}
runs=${RUNS:-3}
press_pages=${PRESS_PAGES:-500}
rip_processes=${RIP_PROCESSES:-0}
for tool in gs "$quon"; do
  command -v "$tool" >/dev/null || { echo "press_ratios: $tool is missing (scripts/setup.sh installs gs; build quon with the release preset)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/quon-press-ratios-XXXXXX")
trap 'rm -rf "$work"' EXIT
export QUON_SYNC=0 QUON_RUNTIME_DIR=$work/run QUON_SHM_SIZE=${QUON_SHM_SIZE:-2047M} QUON_TRACE_LEVEL=0

gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o "$work/job.pdf" "$root/bench/jobs/document.ps"

# Times a command once after PREPARE (untimed): its wall-clock seconds and processor seconds.
timed() {
  local prepare=$1; shift
  eval "$prepare"
  local TIMEFORMAT='%3R %3U %3S' result
  result=$( { time "$@" >/dev/null 2>&4 || echo "$*" >>"$work/failed"; } 4>&2 2>&1 )
  echo "$result" | awk '{ printf "%.4f %.4f", $1, $2 + $3 }'
}
least() { echo "$1 | $2" | awk -F' [|] ?' '{ split($1, a, " "); split($2, b, " ");
  if ($2 == "" || a[1] < b[1]) print $1; else print $2 }'; }

fresh_store='rm -rf "$work/store" "$work/job.pam"'
gs_render=(gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pamcmyk32 -r600)
first_page() { "$quon" print "$work/job.pdf" --pages 1 --store "$work/store" &&
               "$quon" press --bitmaps 1 --ppm max --store "$work/store"; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
gs_pam="" gs_null="" print_1="" print_n="" gs_first="" first="" bits_1="" bits_n=""
for ((round = 0; round < runs; round++)); do
  gs_pam=$(least "$(timed "$fresh_store" "${gs_render[@]}" -o "$work/job.pam" "$work/job.pdf")" "$gs_pam")
  gs_null=$(least "$(timed "" "${gs_render[@]}" -o /dev/null "$work/job.pdf")" "$gs_null")
  print_1=$(least "$(timed "$fresh_store" "$quon" print "$work/job.pdf" --rip-processes 1 --store "$work/store")" "$print_1")
  print_n=$(least "$(timed "$fresh_store" "$quon" print "$work/job.pdf" --rip-processes "$rip_processes" --store "$work/store")" "$print_n")
  bits_1=$(least "$(timed "$fresh_store" "$quon" print "$work/job.pdf" --bits 1 --rip-processes 1 --store "$work/store")" "$bits_1")
  bits_n=$(least "$(timed "$fresh_store" "$quon" print "$work/job.pdf" --bits 1 --rip-processes "$rip_processes" --store "$work/store")" "$bits_n")
  gs_first=$(least "$(timed "" "${gs_render[@]}" -dFirstPage=1 -dLastPage=1 -o /dev/null "$work/job.pdf")" "$gs_first")
  first=$(least "$(timed "$fresh_store" first_page)" "$first")
  if [[ -s $work/failed ]]; then
    echo "press_ratios: these commands failed, so their times mean nothing:" >&2
    cat "$work/failed" >&2
    exit 1
  fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

row() { awk -v a="$2" -v b="$4" -v n="$1" -v m="$3" \
  'BEGIN { split(a, x, " "); split(b, y, " ");
           printf "%-44s %7.3f s %6.2f s  %-36s %7.3f s %6.2f s  %5.2fx\n",
                  n, x[1], x[2], m, y[1], y[2], x[1] / y[1] }'; }
processes=$(nproc)
rips=$rip_processes
if ((rips == 0)); then rips=$((processes < 4 ? processes : 4)); fi
echo "print: the 10 pages of job.pdf at 600 dpi; best of $runs rounds on $processes processors; load average $load_before before, $load_after after"
printf '%-44s %9s %8s  %-36s %9s %8s  %6s\n' "QUON" "WALL" "CPU" "BASELINE" "WALL" "CPU" "RATIO"
row "quon print ($((rips < 10 ? rips : 10)) Ghostscript processes)" "$print_n" "gs pamcmyk32 -r600 to a PAM file" "$gs_pam"
row "quon print ($((rips < 10 ? rips : 10)) Ghostscript processes)" "$print_n" "gs pamcmyk32 -r600 to /dev/null" "$gs_null"
row "quon print ($((rips < 10 ? rips : 10)) Ghostscript processes)" "$print_n" "quon print --rip-processes 1" "$print_1"
row "quon print --rip-processes 1" "$print_1" "gs pamcmyk32 -r600 to /dev/null" "$gs_null"
row "quon print --bits 1 ($((rips < 10 ? rips : 10)) processes)" "$bits_n" "quon print --bits 1 --rip-processes 1" "$bits_1"
row "first page: print --pages 1, then press" "$first" "gs pamcmyk32 -r600, page 1, /dev/null" "$gs_first"

# The press: one stored job of PRESS_PAGES pages.
rm -rf "$work/store" "$work/job.pam"
"${gs_render[@]}" -o "$work/page-%02d.pam" "$work/job.pdf"
inputs=()
for ((i = 0; i < press_pages / 10; i++)); do inputs+=("$work"/page-*.pam); done
"$quon" import "${inputs[@]}" --resolution 600 --store "$work/store" >/dev/null
rm -f "$work"/page-*.pam
last=${#inputs[@]}
echo "press: $last stored pages of 600 dpi A4 CMYK contone ($(du -sh "$work/store" | cut -f1) stored), null sink"
for mode in "" --compressed; do
  for ppm in 1200 max; do
    printf '%-32s ' "--ppm $ppm ${mode:-(READ)}"
    "$quon" press --bitmaps "1-$last" --ppm "$ppm" $mode --store "$work/store" | tr '\n' ' '
    echo
  done
done
