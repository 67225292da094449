#!/usr/bin/env bash
# Registry-mirror selection time against the time of one probe, twice:
#
# 1. The default registry's candidates of the built-in table, probed by the
#    stateful fake docker of the build's tests/fakes (a program of its
#    own, so on a busy machine the start-up of many probes at once adds to
#    the selection).
# 2. 38 made-up candidates (as many as the largest group a full table would
#    give the default registry), named by a table file through the engine's
#    benchmark hook KELVMANAGER_IMAGE_MIRROR_TABLE_FILE and probed by a
#    trivial sh docker double, so what is measured is the engine's own cost
#    per probe (thread, child start, waiting for the child's end).
#
# Every probe answers "not there" after the same delay. Because the probes
# run in parallel, a whole selection (the command's time with probing on,
# less its time with probing off) should take about as long as one probe:
# the ratio of the two should stay under 1.3 for the 38 candidates. Each
# time is the best of the runs.
#
# 3. The 38 candidates again, each probe hanging (sh double, 30 s) past a
#    probe limit of 1 s: killed together, the selection should take about
#    one limit (ratio selection / limit under 1.3, too).
#
# Builds nothing: pass the engine program, or it is taken from
# build/bin/kelv-engine.
#
#   bench/mirror_probe.sh [path/to/kelv-engine] [probe delay in seconds] [runs]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${1:-$repo/build/bin/kelv-engine}"
delay="${2:-1}"
runs="${3:-3}"
synthetic_count=38

if [[ ! -x "$engine" ]]; then
  echo "engine program not found: $engine (pass its path as the first argument)" >&2
  exit 2
fi
# The doubles' folder of the build the engine belongs to (the built docker double is there).
fakes="$(cd "$(dirname "$engine")/.." && pwd)/tests/fakes"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS kelvManager_IMAGE_MIRROR_PROBE_TIMEOUT_SECS
unset kelvManager_IMAGE_MIRROR_AUTO KELVMANAGER_IMAGE_MIRROR_TABLE_FILE
base_path="$PATH"

# The sh double: a probe sleeps the delay and finds nothing, the image is
# not present yet ("image inspect"), a pull or anything else succeeds at once.
mkdir -p "$work/sh-docker"
cat >"$work/sh-docker/docker" <<EOF
#!/bin/sh
case "\$1" in
  manifest) sleep $delay; exit 1 ;;
  image) exit 1 ;;
esac
exit 0
EOF
chmod +x "$work/sh-docker/docker"
# The same with probes that hang far past the limit and would find the image.
mkdir -p "$work/sh-docker-hang"
sed 's/^  manifest) .*$/  manifest) sleep 30; exit 0 ;;/' "$work/sh-docker/docker" >"$work/sh-docker-hang/docker"
chmod +x "$work/sh-docker-hang/docker"

# Made-up hosts (never contacted: the double answers for them), tiered as a
# full default-registry group: three of tier 1, five of tier 2, the rest 3.
for i in $(seq "$synthetic_count"); do
  if ((i <= 3)); then tier=1; elif ((i <= 8)); then tier=2; else tier=3; fi
  printf 'mirror-%02d.bench.invalid %s bench mirror %02d\n' "$i" "$tier" "$i"
done >"$work/table.txt"

now() { date +%s.%N; }
seconds_since() { awk -v s="$1" -v e="$(now)" 'BEGIN { printf "%.3f", e - s }'; }

# Fresh fake state with every probe answering "not there" after the delay
# (read by the Python fake only).
fresh_state() {
  rm -rf "$work/state"
  mkdir -p "$work/state"
  printf '{"manifest":{"default":{"delay":%s,"exit":1}}}\n' "$delay" >"$work/state/scenario.json"
  export FAKE_DOCKER_STATE="$work/state"
}

# Chooses the docker program and the candidate table of the runs that follow.
use_python_fake() {
  export PATH="$fakes:$base_path"
  unset KELVMANAGER_IMAGE_MIRROR_TABLE_FILE
}
use_sh_double() {
  export PATH="$work/sh-docker:$base_path"
  export KELVMANAGER_IMAGE_MIRROR_TABLE_FILE="$work/table.txt"
}

# Seconds of one command run, with the mirror switch given.
time_pull() {
  local switch="$1" start
  fresh_state
  start="$(now)"
  KELVMANAGER_IMAGE_MIRROR_AUTO="$switch" "$engine" docker pull-image --image nginx:1.2 \
    >"$work/out" 2>"$work/err"
  seconds_since "$start"
}

time_one_probe() {
  local start
  fresh_state
  start="$(now)"
  docker manifest inspect mirror-01.bench.invalid/library/nginx:1.2 >/dev/null 2>&1 || true
  seconds_since "$start"
}

min() { printf '%s\n' "$@" | sort -g | head -n 1; }

# Runs one measure; sets count, t_one, t_select, slowest and ratio.
measure() {
  local with=() without=() single=()
  for _ in $(seq "$runs"); do
    with+=("$(time_pull on)")
    without+=("$(time_pull off)")
    single+=("$(time_one_probe)")
  done
  fresh_state
  KELVMANAGER_IMAGE_MIRROR_AUTO=on "$engine" docker pull-image --image nginx:1.2 >/dev/null 2>"$work/err"
  count="$(grep -o '候选源 [0-9]* 个' "$work/err" | grep -o '[0-9]*' || echo '?')"
  # The slowest probe as the engine measured it (the double's start-up included).
  slowest="$(grep '镜像源探测结果: ' "$work/err" | grep -o '[0-9]*ms' | tr -d 'ms' | sort -n | tail -n 1)"
  slowest="$(awk -v m="${slowest:-0}" 'BEGIN { printf "%.3f", m / 1000 }')"
  t_one="$(min "${single[@]}")"
  t_select="$(awk -v a="$(min "${with[@]}")" -v b="$(min "${without[@]}")" 'BEGIN { printf "%.3f", a - b }')"
  ratio="$(awk -v s="$t_select" -v o="$t_one" 'BEGIN { if (o > 0) printf "%.2f", s / o; else print "inf" }')"
}

use_python_fake
measure
table_count="$count" table_one="$t_one" table_select="$t_select" table_slowest="$slowest" table_ratio="$ratio"

use_sh_double
measure
if [[ "$count" != "$synthetic_count" ]]; then
  echo "the engine probed $count candidates, not the $synthetic_count of the table file" >&2
  exit 1
fi

# Hanging probes against a limit of 1 s.
export PATH="$work/sh-docker-hang:$base_path"
export KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS=1
hang_with=() hang_without=()
for _ in $(seq "$runs"); do
  hang_with+=("$(time_pull on)")
  hang_without+=("$(time_pull off)")
done
unset KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS
hang_select="$(awk -v a="$(min "${hang_with[@]}")" -v b="$(min "${hang_without[@]}")" 'BEGIN { printf "%.3f", a - b }')"
hang_ratio="$(awk -v s="$hang_select" 'BEGIN { printf "%.2f", s / 1.0 }')"

row() { printf '%-40s %12s %12s\n' "$@"; }
row "measure (best of $runs runs, seconds)" "built-in" "table file"
row "docker double" "Python fake" "sh"
row "candidates" "$table_count" "$count"
row "one probe (delay ${delay}s)" "$table_one" "$t_one"
row "selection (command, probing on - off)" "$table_select" "$t_select"
row "slowest probe inside a selection" "$table_slowest" "$slowest"
row "ratio selection / one probe" "$table_ratio" "$ratio"
row "target" "" "< 1.30"
row "hanging probes, limit 1 s: selection" "" "$hang_select"
row "ratio selection / limit" "" "$hang_ratio"
row "target" "" "< 1.30"
echo "load average (1 min): $(cut -d ' ' -f 1 /proc/loadavg) on $(nproc) processors"
awk -v r="$ratio" -v h="$hang_ratio" 'BEGIN { exit !(r + 0 < 1.3 && h + 0 < 1.3) }' && echo "within target" ||
  echo "above target"
