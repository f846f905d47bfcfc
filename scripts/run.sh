#!/usr/bin/env bash
# Builds quon (release) and runs the main job: `quon run` on the embedded defaults.
# Extra arguments go to `quon run`, for example: scripts/run.sh --pages 8
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target quon_command
exec "$root/build/release/tools/quon/quon" run "$@"
