#!/usr/bin/env bash
# update load-images on a 1 GiB stream: the engine's own peak memory and its
# time against the plain shell pipeline, side by side.
#
# The archive (made once under the build dir from random-ish text, 1 GiB
# decompressed) goes through `update load-images` into a docker double whose
# `load` only counts the bytes, and through `zstd -dc FILE | <the same
# double> load`. The stream never passes through the engine, so the engine's
# peak RSS (VmHWM of its own /proc/<pid>/status, sampled until it exits)
# should stay under 16 MiB and the time ratio under 1.1.
#
#   bench/load_images.sh [build dir (default build)] [rounds (default 5)]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-5}"
command -v zstd >/dev/null || { echo "needs zstd (scripts/setup.sh installs it)" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target kelv-engine -j3 >/dev/null
engine="$build/bin/kelv-engine"

data="$build/bench-data"
archive="$data/images-1g.tar.zst"
stream_bytes=$((1024 * 1024 * 1024))
if [ ! -f "$archive" ]; then
  mkdir -p "$data"
  echo "making $archive (once)" >&2
  # base64 of random bytes: text that zstd shrinks by about a quarter. The
  # last head ends base64 early, so the pipeline's status is not looked at;
  # the stream's size is.
  set +o pipefail
  head -c $((stream_bytes / 4 * 3)) /dev/urandom | base64 -w 76 | head -c "$stream_bytes" |
    zstd -q -f -1 -T3 -o "$archive.tmp"
  set -o pipefail
  [ "$(zstd -dc "$archive.tmp" | wc -c)" = "$stream_bytes" ] || { echo "archive not made" >&2; exit 1; }
  mv "$archive.tmp" "$archive"
fi

work="$(mktemp -d)"
engine_pid=""
cleanup() {
  if [ -n "$engine_pid" ]; then kill "$engine_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The docker double: `load` counts what it reads.
mkdir -p "$work/bin"
cat >"$work/bin/docker" <<'DOUBLE'
#!/bin/sh
[ "$#" = 1 ] && [ "$1" = load ] || { echo "unsupported: $*" >&2; exit 125; }
echo "Loaded bytes: $(wc -c)"
DOUBLE
chmod +x "$work/bin/docker"
export PATH="$work/bin:$PATH"

now_ns() { date +%s%N; }

run_engine() {
  "$engine" update load-images --path "$archive" >"$work/engine.out"
  grep -q "\"stdout\":\"Loaded bytes: $stream_bytes\"" "$work/engine.out" ||
    { echo "engine run failed: $(cat "$work/engine.out")" >&2; exit 1; }
}

run_pipeline() {
  zstd -dc "$archive" | docker load >"$work/pipe.out"
  grep -q "^Loaded bytes: $stream_bytes\$" "$work/pipe.out" ||
    { echo "pipeline failed: $(cat "$work/pipe.out")" >&2; exit 1; }
}

# Interleaved rounds share the machine's noise; the medians are compared.
engine_ms=(); pipe_ms=()
for ((i = 0; i < rounds; i++)); do
  t0=$(now_ns); run_engine; t1=$(now_ns); run_pipeline; t2=$(now_ns)
  engine_ms+=($(( (t1 - t0) / 1000000 ))); pipe_ms+=($(( (t2 - t1) / 1000000 )))
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
engine_med=$(median "${engine_ms[@]}"); pipe_med=$(median "${pipe_ms[@]}")

# One more engine run, apart from the timed ones, for its peak memory.
"$engine" update load-images --path "$archive" >"$work/rss.out" &
engine_pid=$!
hwm_kib=0
while [ -r "/proc/$engine_pid/status" ]; do
  while read -r key value _; do
    if [ "$key" = "VmHWM:" ] && [ "$value" -gt "$hwm_kib" ]; then hwm_kib=$value; fi
  done <"/proc/$engine_pid/status" 2>/dev/null || true
  sleep 0.005
done
wait "$engine_pid"
engine_pid=""
grep -q '"loaded":true' "$work/rss.out" || { echo "engine run failed: $(cat "$work/rss.out")" >&2; exit 1; }

archive_bytes=$(stat -c %s "$archive")
awk -v a="$engine_med" -v b="$pipe_med" -v h="$hwm_kib" -v z="$archive_bytes" -v s="$stream_bytes" \
    -v ea="${engine_ms[*]}" -v pa="${pipe_ms[*]}" 'BEGIN {
  printf "archive: %.0f MiB compressed, %.0f MiB stream\n", z / 1048576, s / 1048576
  printf "update load-images:      %d ms (median of: %s)\n", a, ea
  printf "zstd -dc | docker load:  %d ms (median of: %s)\n", b, pa
  printf "time ratio: %.3f (target < 1.1)\n", a / b
  printf "engine peak RSS (VmHWM): %.1f MiB (target < 16)\n", h / 1024
}'
