#!/usr/bin/env bash
# The sandbox of the systemd units: `systemd-analyze security --offline=true` (which needs no
# running systemd) rates quon@.service and quon-admin.service, written as the install writes them
# for /usr, at an exposure of at most 3.0. Skipped (exit 77) where systemd-analyze is missing or
# too old for --offline.
#   packaging/systemd_security_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
limit=3.0
if ! command -v systemd-analyze >/dev/null ||
   ! systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  echo "systemd_security_test: no systemd-analyze with --offline: skipped" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work cmake -DCMAKE_INSTALL_PREFIX=/usr -DQUON_SOURCE_DIR="$source_dir" -DQUON_BINDIR=bin \
  -DQUON_DOCDIR=share/doc/quon -P "$source_dir/cmake/write_service_files.cmake" >/dev/null
failed=0
for unit in quon@.service quon-admin.service; do
  report=$(systemd-analyze security --offline=true "$work/usr/lib/systemd/system/$unit" 2>&1) || true
  score=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$report")
  if [ -z "$score" ]; then
    echo "$report" >&2
    echo "systemd_security_test: no exposure level for $unit" >&2
    failed=1
  elif awk -v score="$score" -v limit="$limit" 'BEGIN { exit !(score > limit) }'; then
    grep '✗' <<<"$report" >&2 || true
    echo "systemd_security_test: $unit is rated $score, above $limit" >&2
    failed=1
  else
    echo "systemd_security_test: $unit is rated $score (at most $limit)"
  fi
done
exit $failed
