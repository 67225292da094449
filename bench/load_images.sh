#!/usr/bin/env bash
# update load-images on a 1 GiB stream: the engine's own peak memory and its
# time against the plain shell pipeline, side by side.
#
# The archive (a tar of a few large members, about 1 GiB, made once under the
# build dir, and its zstd form) goes through `update load-images` into a
# docker double built as docker is (a client that reads its input and sends
# it on to a daemon that reads the tar through), and through `zstd -dc FILE |
# <the same double> load`; its decompressed form (the plain archive, also
# made once) goes through `update load-images` and through `<the double>
# load -i FILE`, whose client reads the file itself.
# The engine follows the tar on its way into docker and splices the entry
# data through; with a digest it reads the archive itself and sha256sum
# digests the same bytes alongside, whose own time over the file is printed
# too (it bounds the runs with a digest). The engine's peak RSS (VmHWM of its
# own /proc/<pid>/status, sampled until it exits) should stay under 16 MiB,
# and the time ratios without a digest under 1.1. Rounds are interleaved;
# medians are compared, and the load average is printed before and after.
#
#   bench/load_images.sh [build dir (default build)] [rounds (default 7)]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-7}"
command -v zstd >/dev/null || { echo "needs zstd (scripts/setup.sh installs it)" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target kelv-engine -j3 >/dev/null
engine="$build/bin/kelv-engine"

data="$build/bench-data"
archive="$data/images-tar-1g.tar.zst"
plain="$data/images-tar-1g.tar"
if [ ! -f "$plain" ] || [ ! -f "$archive" ]; then
  mkdir -p "$data"
  echo "making $plain and $archive (once)" >&2
  rm -rf "$data/members"
  mkdir -p "$data/members/layers"
  # A docker image archive in shape: a few large layer members of
  # base64'd random bytes (text that zstd shrinks by about a quarter) and a
  # small manifest, written as docker save writes a tar: 512-byte records,
  # the archive ending right after its two zero blocks.
  for i in 1 2 3 4; do
    head -c $((192 * 1024 * 1024)) /dev/urandom | base64 -w 76 >"$data/members/layers/$i.tar"
  done
  echo '[{"Config":"config.json","RepoTags":["bench/app:1"],"Layers":["layers/1.tar"]}]' \
    >"$data/members/manifest.json"
  tar -b 1 -cf "$plain.tmp" -C "$data/members" layers manifest.json
  rm -rf "$data/members"
  zstd -q -f -1 -T3 "$plain.tmp" -o "$archive.tmp"
  mv "$archive.tmp" "$archive"
  mv "$plain.tmp" "$plain"
fi
archive_sha=$(sha256sum "$archive" | cut -c1-64)
plain_sha=$(sha256sum "$plain" | cut -c1-64)

work="$(mktemp -d)"
engine_pid=""
cleanup() {
  if [ -n "$engine_pid" ]; then kill "$engine_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The docker double, built as docker is: its client reads the archive, from
# its standard input (`load`) or from the file (`load -i FILE`), and sends it
# on to the daemon, which reads the tar through (headers and every entry's
# data, 32 KiB at a time). Here the client is `cat` and the daemon GNU tar,
# joined by a pipe; both paths have the same two. It says how many bytes the
# daemon took (whole records of 32 KiB).
mkdir -p "$work/bin"
cat >"$work/bin/docker" <<'DOUBLE'
#!/bin/sh
if [ "$#" = 1 ] && [ "$1" = load ]; then input=-
elif [ "$#" = 3 ] && [ "$1" = load ] && [ "$2" = -i ]; then input=$3
else echo "unsupported: $*" >&2; exit 125
fi
totals=$(cat -- "$input" | LC_ALL=C tar -b 64 --totals -xOf - 2>&1 >/dev/null) ||
  { echo "$totals" >&2; exit 1; }
echo "Loaded bytes: $(echo "$totals" | sed -n 's/^Total bytes read: \([0-9]*\).*/\1/p')"
DOUBLE
chmod +x "$work/bin/docker"
export PATH="$work/bin:$PATH"
# What the reader takes of the whole tar, whichever way it comes.
stream_bytes=$(docker load -i "$plain" | sed -n 's/^Loaded bytes: \([0-9]*\)$/\1/p')
[ -n "$stream_bytes" ] || { echo "the docker double could not read $plain" >&2; exit 1; }

now_ns() { date +%s%N; }

# update load-images FILE [DIGEST]
run_engine() {
  local words=(update load-images --path "$1")
  if [ -n "${2:-}" ]; then words+=(--sha256 "$2"); fi
  "$engine" "${words[@]}" >"$work/engine.out"
  grep -q "\"stdout\":\"Loaded bytes: $stream_bytes\"" "$work/engine.out" ||
    { echo "engine run failed: $(cat "$work/engine.out")" >&2; exit 1; }
}

run_pipeline() {
  zstd -dc "$archive" | docker load >"$work/pipe.out"
  grep -q "^Loaded bytes: $stream_bytes\$" "$work/pipe.out" ||
    { echo "pipeline failed: $(cat "$work/pipe.out")" >&2; exit 1; }
}

run_by_file() {
  docker load -i "$plain" >"$work/pipe.out"
  grep -q "^Loaded bytes: $stream_bytes\$" "$work/pipe.out" ||
    { echo "docker load -i failed: $(cat "$work/pipe.out")" >&2; exit 1; }
}

ms_since() { echo $(( ($(now_ns) - $1) / 1000000 )); }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Interleaved rounds share the machine's noise; the medians are compared.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
zst_ms=(); zst_sha_ms=(); pipe_ms=(); tar_ms=(); tar_sha_ms=(); file_ms=(); sha_ms=()
for ((i = 0; i < rounds; i++)); do
  t=$(now_ns); run_engine "$archive"; zst_ms+=($(ms_since "$t"))
  t=$(now_ns); run_engine "$archive" "$archive_sha"; zst_sha_ms+=($(ms_since "$t"))
  t=$(now_ns); run_pipeline; pipe_ms+=($(ms_since "$t"))
  t=$(now_ns); run_engine "$plain"; tar_ms+=($(ms_since "$t"))
  t=$(now_ns); run_engine "$plain" "$plain_sha"; tar_sha_ms+=($(ms_since "$t"))
  t=$(now_ns); run_by_file; file_ms+=($(ms_since "$t"))
  t=$(now_ns); sha256sum "$plain" >/dev/null; sha_ms+=($(ms_since "$t"))
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# One more engine run of each kind, with its digest, apart from the timed
# ones, for its peak memory.
peak_kib() {
  "$engine" update load-images --path "$1" --sha256 "$2" >"$work/rss.out" &
  engine_pid=$!
  local hwm=0
  while [ -r "/proc/$engine_pid/status" ]; do
    while read -r key value _; do
      if [ "$key" = "VmHWM:" ] && [ "$value" -gt "$hwm" ]; then hwm=$value; fi
    done <"/proc/$engine_pid/status" 2>/dev/null || true
    sleep 0.005
  done
  wait "$engine_pid"
  engine_pid=""
  grep -q '"loaded":true' "$work/rss.out" || { echo "engine run failed: $(cat "$work/rss.out")" >&2; exit 1; }
  echo "$hwm"
}
zst_hwm=$(peak_kib "$archive" "$archive_sha")
tar_hwm=$(peak_kib "$plain" "$plain_sha")

archive_bytes=$(stat -c %s "$archive")
report() {  # label engine-times reference-label reference-times
  awk -v label="$1" -v ea="$2" -v rl="$3" -v ra="$4" -v a="$(median $2)" -v b="$(median $4)" 'BEGIN {
    r = a / b
    printf "%-36s %6d ms (median of: %s)\n", label, a, ea
    printf "%-36s %6d ms (median of: %s)\n", rl, b, ra
    printf "  time ratio: %.3f (target <= 1.1): %s\n", r, r <= 1.1 ? "within target" : "OVER TARGET"
  }'
}
awk -v z="$archive_bytes" -v s="$stream_bytes" -v r="$rounds" -v c="$(nproc)" \
  -v lb="$load_before" -v la="$load_after" 'BEGIN {
  printf "archive: a tar of %.0f MiB, %.0f MiB as .zst; %d rounds\n", s / 1048576, z / 1048576, r
  printf "load average before: %s, after: %s (%d processors)\n", lb, la, c }'
report "update load-images (.zst)" "${zst_ms[*]}" "zstd -dc | docker load" "${pipe_ms[*]}"
report "update load-images --sha256 (.zst)" "${zst_sha_ms[*]}" "zstd -dc | docker load" "${pipe_ms[*]}"
report "update load-images (plain)" "${tar_ms[*]}" "docker load -i" "${file_ms[*]}"
report "update load-images --sha256 (plain)" "${tar_sha_ms[*]}" "docker load -i" "${file_ms[*]}"
awk -v a="$(median "${sha_ms[@]}")" -v all="${sha_ms[*]}" 'BEGIN {
  printf "%-36s %6d ms (median of: %s)\n", "sha256sum of the plain archive alone", a, all }'
for kind in zst tar; do
  hwm_var="${kind}_hwm"
  awk -v k="$kind" -v h="${!hwm_var}" 'BEGIN {
    printf "engine peak RSS (VmHWM), %s with digest: %.1f MiB (target <= 16): %s\n",
      k == "zst" ? ".zst" : "plain", h / 1024, h <= 16 * 1024 ? "within target" : "OVER TARGET" }'
done
