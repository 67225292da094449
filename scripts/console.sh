#!/usr/bin/env bash
# scripts/console.sh
# Sets up and builds the desktop console (Release, into build/) when needed,
# then runs it. It reads KELVMANAGER_CONSOLE_URL, KELVMANAGER_DESKTOP_AUTOSTART
# and KELVMANAGER_BACKEND_START_CMD from the environment and takes no arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/setup.sh"
if [ ! -f "$root/build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >&2
fi
cmake --build "$root/build" --target kelvmanager-console -j "$(nproc)" >&2
exec "$root/build/bin/kelvmanager-console"
