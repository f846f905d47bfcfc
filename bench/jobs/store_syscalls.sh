#!/usr/bin/env bash
# Counts the system calls that `quon print` makes on the files of its pages in the store: a print
# of PAGES pages (default 2) of bench/jobs/document.ps at 150 dpi, durable, traced with
# `strace -f -y`, and per page: the files written, copy_file_range, renames, fsyncs of the pages'
# files and of the store directory, fchmod, unlink, the reads of the pages' files. The job's
# commit is included. Needs strace (Debian package strace) and python3.
#   bench/jobs/store_syscalls.sh [QUON] [PAGES]   QUON: build/release/tools/quon/quon
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
quon=${1:-$root/build/release/tools/quon/quon}
pages=${2:-2}
for tool in strace python3 "$quon"; do
  command -v "$tool" >/dev/null || { echo "store_syscalls: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/quon-store-syscalls-XXXXXX")
trap 'rm -rf "$work"' EXIT
QUON_SYNC=1 strace -f -qq -y -o "$work/trace" -e trace=file,desc,fsync,fdatasync \
  "$quon" print "$root/bench/jobs/document.ps" --pages "1-$pages" --resolution 150 \
  --store "$work/store" >/dev/null
python3 - "$work/trace" "$(cd "$work/store" && pwd -P)" "$pages" <<'EOF'
import collections, re, sys
log, store, pages = sys.argv[1], sys.argv[2], int(sys.argv[3])
calls, pending = [], {}
for line in open(log, errors='replace'):
    m = re.match(r'^(\d+)\s+(.*)$', line.rstrip('\n'))
    if not m:
        continue
    tid, rest = m.groups()
    if rest.endswith('<unfinished ...>'):
        pending[tid] = rest[:-len('<unfinished ...>')]
        continue
    r = re.match(r'^<\.\.\. (\w+) resumed>(.*)$', rest)
    if r:
        rest = pending.pop(tid, r.group(1) + '(') + r.group(2)
    calls.append(rest)

def kind(path):
    name = path[len(store) + 1:]
    if path == store:
        return 'the store directory'
    if re.fullmatch(r'-?\d{10}\.qbm', name):
        return 'page'
    if re.fullmatch(r'\.(tmp|stage)-.*\.qbm-\d+', name):
        return 'page'
    return None

counts, written = collections.Counter(), set()
for call in calls:
    name = call.split('(', 1)[0]
    relative = [store + '/' + n
                for n in re.findall(r'\d+<' + re.escape(store) + r'>, "([^"/]+)"', call)]
    paths = [p for p in relative + re.findall(r'\d+<([^>]*)>', call) + re.findall(r'"([^"]*)"', call)
             if p == store or p.startswith(store + '/')]
    if not paths or kind(paths[0]) is None:
        continue
    what = kind(paths[0])
    if name.startswith('pwrite') or name in ('write', 'writev'):
        if what == 'page':
            written.add(paths[0])
    elif name.startswith('pread') or name in ('read', 'readv'):
        if what == 'page':
            counts['reads of the pages\' files'] += 1
    elif name == 'copy_file_range':
        counts['copy_file_range'] += 1
    elif name.startswith('rename'):
        counts['renames'] += 1
    elif name in ('fsync', 'fdatasync'):
        counts[name + ' of ' + ('a page\'s file' if what == 'page' else what)] += 1
    elif name in ('fchmod', 'unlink', 'unlinkat', 'ftruncate') and what == 'page':
        counts[name] += 1
counts['files written'] = len(written)
for key in sorted(counts):
    print(f'{key:32} {counts[key] / pages:6.1f} a page')
EOF
