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
# data through (of a plain archive into an input that holds 8 MiB where the
# kernel lets a pipe or a local socket hold that much); with a digest it
# reads the archive itself and sha256sum digests the same bytes alongside,
# whose own time over the file is printed too (it bounds the runs with a
# digest). The engine's peak RSS (VmHWM of its
# own /proc/<pid>/status, sampled until it exits) should stay under 16 MiB,
# and the time ratios without a digest under 1.1. Each engine run is timed
# beside its reference in the same round and the rounds' ratios are
# compared by their median; the processor time of both (every process of a
# run), the load average and the time the host stole are printed too.
#
#   bench/load_images.sh [build dir (default build)] [rounds (default 10; an
#   odd count gets one more round, so that each order runs as often)]
set -euo pipefail
# Numbers are read and written with a decimal point whatever the caller's
# locale: `times`, `sort -g` and awk below take the locale's.
export LC_ALL=C
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-10}"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "rounds: a whole number above 0, not '$rounds'" >&2; exit 1; }
if ((rounds % 2)); then rounds=$((rounds + 1)); fi
command -v zstd >/dev/null || { echo "needs zstd (scripts/setup.sh installs it)" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target kelv-engine -j3 >/dev/null
engine="$build/bin/kelv-engine"

data="$build/bench-data"
archive="$data/images-tar-1g.tar.zst"
plain="$data/images-tar-1g.tar"

work="$(mktemp -d)"
engine_pid=""
making=""
cleanup() {
  if [ -n "$engine_pid" ]; then kill "$engine_pid" 2>/dev/null || true; fi
  if [ -n "$making" ]; then rm -rf "$data/members" "$plain.tmp" "$archive.tmp"; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -f "$plain" ] || [ ! -f "$archive" ]; then
  making=1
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
  making=""
fi
archive_sha=$(sha256sum "$archive" | cut -c1-64)
plain_sha=$(sha256sum "$plain" | cut -c1-64)

# The docker double, built as docker is: its client reads the archive, from
# its standard input (`load`) or from the file (`load -i FILE`), and sends it
# on to the daemon, which reads the tar through (headers and every entry's
# data, 32 KiB at a time). Here the client is `dd` taking 32 KiB at a time,
# as docker's own client copies its input (a Go io.Copy), and the daemon GNU
# tar, joined by a pipe; both paths have the same two. It says how many bytes
# the daemon took (whole records of 32 KiB).
mkdir -p "$work/bin"
cat >"$work/bin/docker" <<'DOUBLE'
#!/bin/sh
if [ "$#" = 1 ] && [ "$1" = load ]; then input=/dev/stdin
elif [ "$#" = 3 ] && [ "$1" = load ] && [ "$2" = -i ]; then input=$3
else echo "unsupported: $*" >&2; exit 125
fi
# dd writes each read as it got it, a short one too, as io.Copy does.
client() { if [ "$input" = /dev/stdin ]; then dd bs=32K status=none; else dd bs=32K status=none if="$input"; fi; }
totals=$(client | LC_ALL=C tar -b 64 --totals -xOf - 2>&1 >/dev/null) ||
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
}
check_engine() {
  grep -q "\"stdout\":\"Loaded bytes: $stream_bytes\"" "$work/engine.out" ||
    { echo "engine run failed: $(cat "$work/engine.out")" >&2; exit 1; }
}

run_pipeline() { zstd -dc "$archive" | docker load >"$work/pipe.out"; }
run_by_file() { docker load -i "$plain" >"$work/pipe.out"; }
check_pipe() {
  grep -q "^Loaded bytes: $stream_bytes\$" "$work/pipe.out" ||
    { echo "$1 failed: $(cat "$work/pipe.out")" >&2; exit 1; }
}
run_digest() { sha256sum "$plain" >/dev/null; }

# Processor time of the shell's reaped children so far, in ms, into
# children_ms: every process of a run (the engine, its docker, cat, tar,
# zstd, sha256sum) is counted once it has been waited for. On a guest it
# grows with the time the host steals (printed below) as the wall time does.
# `times` is a builtin and must run in this shell, not in a copy of it (as
# $(...) would make).
children_ms=0
read_children_ms() {
  local self children
  times >"$work/times"
  { read -r self; read -r children; } <"$work/times"
  children_ms=$(awk -v t="$children" 'BEGIN {
    n = split(t, f, " "); ms = 0
    for (i = 1; i <= n; i++) { split(f[i], p, "[ms]"); ms += (p[1] * 60 + p[2]) * 1000 }
    printf "%d", ms }')
}

# measure NAME COMMAND...: one timed run, its wall time appended to
# wall_NAME and its processor time to cpu_NAME.
measure() {
  local name="$1" t c0
  shift
  read_children_ms
  c0=$children_ms
  t=$(now_ns)
  "$@"
  local wall=$(( ($(now_ns) - t) / 1000000 ))
  read_children_ms
  eval "wall_$name+=($wall); cpu_$name+=($((children_ms - c0)))"
}

# The time the host stole (in USER_HZ ticks) from the processors this bench
# may run on: those of its affinity, which nproc counts too.
allowed_cpus=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/$$/status)
steal_ticks() {
  awk -v list="$allowed_cpus" 'BEGIN {
      n = split(list, ranges, ",")
      for (i = 1; i <= n; i++) {
        if (split(ranges[i], ends, "-") == 1) ends[2] = ends[1]
        for (c = ends[1] + 0; c <= ends[2] + 0; c++) mine["cpu" c] = 1
      }
    }
    $1 in mine { ticks += $9 }
    END { printf "%d\n", ticks }' /proc/stat
}

# The middle value; of an even count the mean of the two middle ones (the
# lower alone would lean every ratio towards the engine).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = int((NR + 1) / 2); printf "%.10g\n", NR % 2 ? v[m] : (v[m] + v[m + 1]) / 2 }'
}

# Each engine run sits right beside the run it is compared with, in one
# round: the reference between the two engine runs it serves, their order
# turned round every other round, so that neither side is always the one
# that meets the machine's changes first, and each order in half the rounds
# (their count is even). The verdict is the median of the
# rounds' own ratios; the ratio of the medians is printed beside it.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
steal_before=$(steal_ticks)
kinds=(zst zst_sha pipe tar tar_sha file sha)
for kind in "${kinds[@]}"; do eval "wall_$kind=(); cpu_$kind=()"; done
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then
    measure zst run_engine "$archive"; check_engine
    measure pipe run_pipeline; check_pipe "zstd -dc | docker load"
    measure zst_sha run_engine "$archive" "$archive_sha"; check_engine
    measure tar run_engine "$plain"; check_engine
    measure file run_by_file; check_pipe "docker load -i"
    measure tar_sha run_engine "$plain" "$plain_sha"; check_engine
  else
    measure tar_sha run_engine "$plain" "$plain_sha"; check_engine
    measure file run_by_file; check_pipe "docker load -i"
    measure tar run_engine "$plain"; check_engine
    measure zst_sha run_engine "$archive" "$archive_sha"; check_engine
    measure pipe run_pipeline; check_pipe "zstd -dc | docker load"
    measure zst run_engine "$archive"; check_engine
  fi
  measure sha run_digest
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
steal_after=$(steal_ticks)

# One more engine run of each kind, with its digest, apart from the timed
# ones, for its peak memory: `peak_kib VAR FILE DIGEST` sets VAR. It runs in
# this shell, not in a copy of it ($(...)), so that an ending bench ends
# the engine too (cleanup).
peak_kib() {
  "$engine" update load-images --path "$2" --sha256 "$3" >"$work/rss.out" &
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
  printf -v "$1" '%s' "$hwm"
}
peak_kib zst_hwm "$archive" "$archive_sha"
peak_kib tar_hwm "$plain" "$plain_sha"

archive_bytes=$(stat -c %s "$archive")
# report LABEL KIND REFERENCE-LABEL REFERENCE-KIND [TARGET]
report() {
  local -n ew="wall_$2" ec="cpu_$2" rw="wall_$4" rc="cpu_$4"
  local ratios=() cpu_ratios=() j
  for ((j = 0; j < ${#ew[@]}; j++)); do
    ratios+=("$(awk -v a="${ew[j]}" -v b="${rw[j]}" 'BEGIN { printf "%.3f", a / b }')")
    cpu_ratios+=("$(awk -v a="${ec[j]}" -v b="${rc[j]}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
  done
  awk -v label="$1" -v rl="$3" -v target="${5:-}" -v ea="${ew[*]}" -v ra="${rw[*]}" \
    -v ma="$(median "${ew[@]}")" -v mb="$(median "${rw[@]}")" -v rs="${ratios[*]}" \
    -v r="$(median "${ratios[@]}")" -v ca="$(median "${ec[@]}")" -v cb="$(median "${rc[@]}")" \
    -v cr="$(median "${cpu_ratios[@]}")" 'BEGIN {
    printf "%-36s %6d ms (median of: %s)\n", label, ma, ea
    printf "%-36s %6d ms (median of: %s)\n", rl, mb, ra
    printf "  round ratios: %s\n", rs
    printf "  time ratio (median of the rounds): %.3f", r
    if (target != "") printf " (target <= %s): %s", target, r <= target + 0 ? "within target" : "OVER TARGET"
    printf "; ratio of the medians: %.3f\n", ma / mb
    printf "  processor time: %d ms against %d ms (median of the rounds: %.3f)\n", ca, cb, cr
  }'
}
awk -v z="$archive_bytes" -v s="$stream_bytes" -v r="$rounds" -v c="$(nproc)" \
  -v lb="$load_before" -v la="$load_after" -v st=$(( (steal_after - steal_before) * 1000 / $(getconf CLK_TCK) )) 'BEGIN {
  printf "archive: a tar of %.0f MiB, %.0f MiB as .zst; %d rounds\n", s / 1048576, z / 1048576, r
  printf "load average before: %s, after: %s (%d processors); time the host stole from them: %.1f s\n", lb, la, c, st / 1000 }'
report "update load-images (.zst)" zst "zstd -dc | docker load" pipe 1.1
report "update load-images (plain)" tar "docker load -i" file 1.1
# With a digest the engine waits for sha256sum over the same bytes, whose
# own time (below) bounds these runs: they have no target of their own.
report "update load-images --sha256 (.zst)" zst_sha "zstd -dc | docker load" pipe
report "update load-images --sha256 (plain)" tar_sha "docker load -i" file
awk -v a="$(median "${wall_sha[@]}")" -v all="${wall_sha[*]}" 'BEGIN {
  printf "%-36s %6d ms (median of: %s)\n", "sha256sum of the plain archive alone", a, all }'
for kind in zst tar; do
  hwm_var="${kind}_hwm"
  awk -v k="$kind" -v h="${!hwm_var}" 'BEGIN {
    printf "engine peak RSS (VmHWM), %s with digest: %.1f MiB (target <= 16): %s\n",
      k == "zst" ? ".zst" : "plain", h / 1024, h <= 16 * 1024 ? "within target" : "OVER TARGET" }'
done
