#!/usr/bin/env bash
# Sets up, builds and runs every test twice: the normal build (build/) and an
# AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/).
# Extra arguments go to ctest (for example -R options).
#
# The normal build's tests mostly wait on children, servers and polls: the
# sanitizer build compiles beside them at the lowest priority and takes the
# processor time they leave. Its output goes to build-asan/build.log and is
# printed once it has ended. Each phase prints its seconds on the wall and
# its processor seconds (user + system, of every process it started).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
# Most tests wait on children, servers and polls rather than compute: on a
# small machine run more of them at once than there are cores.
test_jobs="$jobs"
[ "$test_jobs" -ge 4 ] || test_jobs=4
# The sanitizer build's tests wait as long, and each of their programs takes
# more processor time to start and end (the sanitizers' set-up and leak
# check): four at once left a third of a core idle on two cores; six keep
# both busy.
asan_test_jobs="$test_jobs"
[ "$asan_test_jobs" -ge 6 ] || asan_test_jobs=6

"$root/scripts/setup.sh"

times_file="$(mktemp)"
# The tests' temporary folders (kelv-test-*, kelv-real-docker-*) go in a folder
# of this run's own, so that what they leave behind is told apart from the
# folders of another run beside this one (another checkout, another user).
run_tmp="$(mktemp -d "${TMPDIR:-/tmp}/kelv-run.XXXXXX")"
chmod 1777 "$run_tmp"  # as /tmp: some tests run a step as another user
export TMPDIR="$run_tmp"
remove_run_tmp() {
  # Not through a mount a test left behind.
  grep -qF " $run_tmp/" /proc/self/mounts || rm -rf --one-file-system "$run_tmp"
}
trap 'rm -f "$times_file"; remove_run_tmp' EXIT
# Sets cpu to the processor seconds of this shell's children that have ended.
# `times` runs in this shell (a command substitution would report a fork's).
cpu=0
read_cpu() {
  local user system
  times >"$times_file"
  read -r user system < <(sed -n 2p "$times_file")
  cpu=$(($(minutes_seconds "$user") + $(minutes_seconds "$system")))
}
minutes_seconds() {  # 1m2.345s -> 62
  [[ "$1" =~ ^([0-9]+)m([0-9]+) ]] && echo $((10#${BASH_REMATCH[1]} * 60 + 10#${BASH_REMATCH[2]}))
}

configure() {  # dir, build type, sanitizers ON/OFF, extra cmake arguments
  cmake -S "$root" -B "$root/$1" -DCMAKE_BUILD_TYPE="$2" -DKELV_SANITIZE="$3" \
    -DKELV_TEST_SHARD_SIZE=10 "${@:4}" >/dev/null
}

run_tests() {  # dir, tests at once, extra ctest arguments
  local dir="$1" at_once="$2"; shift 2
  local start=$SECONDS cpu_start status=0
  read_cpu; cpu_start=$cpu
  # A run that finds no test fails: it proved nothing.
  ctest --test-dir "$root/$dir" -j "$at_once" --output-on-failure --timeout 600 \
    --no-tests=error "$@" || status=$?
  read_cpu
  echo "== $dir: tests $((SECONDS - start)) s, processor $((cpu - cpu_start)) s"
  return "$status"
}

status=0
start=$SECONDS
echo "== build (Release, sanitizers OFF)"
release_built=0
if configure build Release OFF && cmake --build "$root/build" -j "$jobs"; then
  release_built=1
else
  status=1
fi
read_cpu
echo "== build: build $((SECONDS - start)) s, processor $cpu s"

# The sanitizer build, in the background at the lowest priority. Its own
# shell reports its seconds: its processor time reaches this shell's count
# only once it has been waited for.
asan_log="$root/build-asan/build.log"
asan_times="$root/build-asan/build.times"
mkdir -p "$root/build-asan"
(
  times_file="$times_file.asan"  # not the file the main shell reads its times into
  asan_start=$SECONDS
  asan_status=0
  # Its test programs link the normal build's test objects
  # (cmake/test_objects.cmake); it compiles them itself when there are none.
  reuse=-DKELV_TEST_OBJECTS_FROM=
  [ "$release_built" -eq 1 ] && reuse="-DKELV_TEST_OBJECTS_FROM=$root/build"
  { configure build-asan Debug ON "$reuse" && nice -n 19 cmake --build "$root/build-asan" -j "$jobs"; } \
    >"$asan_log" 2>&1 || asan_status=$?
  read_cpu
  echo "$((SECONDS - asan_start)) $cpu" >"$asan_times"
  rm -f "$times_file"
  exit "$asan_status"
) &
asan_build=$!

if [ "$release_built" -eq 1 ]; then
  run_tests build "$test_jobs" "$@" || status=1
fi

echo "== build-asan (Debug, sanitizers ON)"
asan_built=0
wait "$asan_build" && asan_built=1
cat "$asan_log"
asan_seconds="?" asan_cpu="?"
[ -f "$asan_times" ] && read -r asan_seconds asan_cpu <"$asan_times"
echo "== build-asan: build $asan_seconds s, processor $asan_cpu s (beside the tests of build)"
if [ "$asan_built" -eq 1 ]; then
  # The normal build's test times order the sanitizer run, longest first, so
  # that no long test starts last.
  costs="Testing/Temporary/CTestCostData.txt"
  if [ -f "$root/build/$costs" ] && [ ! -f "$root/build-asan/$costs" ]; then
    mkdir -p "$(dirname "$root/build-asan/$costs")"
    cp "$root/build/$costs" "$root/build-asan/$costs"
  fi
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests build-asan "$asan_test_jobs" "$@" || status=1
else
  status=1
fi

# A test ends what it started, on its nodes too: any process still naming a
# temporary folder of this run's tests in its command line or working folder
# was left behind. They are named, then ended.
left_behind() {
  local proc pid words cwd
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] && continue
    words=$(tr '\0' ' ' 2>/dev/null <"$proc/cmdline") || continue
    cwd=$(readlink "$proc/cwd" 2>/dev/null) || cwd=
    case "$words $cwd" in
      *"$run_tmp/kelv-test-"* | *"$run_tmp/kelv-real-docker-"*) echo "$pid $words(in $cwd)" ;;
    esac
  done
}
leftovers=$(left_behind)
if [ -n "$leftovers" ]; then
  echo "== processes the tests left running:"
  echo "$leftovers"
  echo "$leftovers" | while read -r pid _; do kill -9 "$pid" 2>/dev/null || true; done
  status=1
fi

read_cpu
echo "== total $SECONDS s, processor $cpu s"
if [ "$status" -ne 0 ]; then
  echo "tests FAILED" >&2
fi
exit "$status"
