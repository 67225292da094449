#!/usr/bin/env bash
# Sets up, builds and runs every test twice: the normal build (build/) and an
# AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/).
# Extra arguments go to ctest (for example -R options).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
# Most tests wait on children, servers and polls rather than compute: on a
# small machine run more of them at once than there are cores.
test_jobs="$jobs"
[ "$test_jobs" -ge 4 ] || test_jobs=4

"$root/scripts/setup.sh"

run_suite() {
  local dir="$1"; shift
  local type="$1"; shift
  local sanitize="$1"; shift
  local start status=0
  echo "== $dir ($type, sanitizers $sanitize)"
  start=$SECONDS
  cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE="$type" -DKELV_SANITIZE="$sanitize" >/dev/null
  cmake --build "$root/$dir" -j "$jobs" || status=$?
  echo "== $dir: build $((SECONDS - start)) s"
  [ "$status" -eq 0 ] || return "$status"
  start=$SECONDS
  ctest --test-dir "$root/$dir" -j "$test_jobs" --output-on-failure --timeout 600 "$@" || status=$?
  echo "== $dir: tests $((SECONDS - start)) s"
  return "$status"
}

status=0
run_suite build Release OFF "$@" || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan Debug ON "$@" || status=1

echo "== total $SECONDS s"
if [ "$status" -ne 0 ]; then
  echo "tests FAILED" >&2
fi
exit "$status"
