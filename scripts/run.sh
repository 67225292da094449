#!/usr/bin/env bash
# scripts/run.sh <group> <verb> [options...]
# Sets up and builds the engine (Release, into build/) when needed, then runs
# it. Only the engine writes to standard output.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/setup.sh"
if [ ! -f "$root/build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >&2
fi
cmake --build "$root/build" --target kelv-engine -j "$(nproc)" >&2
exec "$root/build/bin/kelv-engine" "$@"
