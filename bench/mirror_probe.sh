#!/usr/bin/env bash
# Registry-mirror selection time against the time of one probe.
#
# Every mirror candidate of the default registry is probed by the fake docker
# with the same delay; because the probes run in parallel, the whole selection
# should take about as long as a single probe. The fake docker is a Python
# program, so on a busy machine the start-up of many probes at once adds to
# the selection; a longer delay (second argument) makes that share smaller.
# Builds nothing: pass the engine
# program, or it is taken from build/bin/kelv-engine.
#
#   bench/mirror_probe.sh [path/to/kelv-engine] [probe delay in seconds] [runs]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${1:-$repo/build/bin/kelv-engine}"
delay="${2:-1}"
runs="${3:-3}"
fakes="$repo/tests/fakes"

if [[ ! -x "$engine" ]]; then
  echo "engine program not found: $engine (pass its path as the first argument)" >&2
  exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export PATH="$fakes:$PATH"
unset KELVMANAGER_IMAGE_MIRROR_PROBE_TIMEOUT_SECS kelvManager_IMAGE_MIRROR_PROBE_TIMEOUT_SECS
unset kelvManager_IMAGE_MIRROR_AUTO

now() { date +%s.%N; }

# Fresh fake state with every probe answering "not there" after the delay.
fresh_state() {
  rm -rf "$work/state"
  mkdir -p "$work/state"
  printf '{"manifest":{"default":{"delay":%s,"exit":1}}}\n' "$delay" >"$work/state/scenario.json"
  export FAKE_DOCKER_STATE="$work/state"
}

# Seconds of one command run, with the mirror switch given.
time_pull() {
  local switch="$1"
  fresh_state
  local start end
  start="$(now)"
  KELVMANAGER_IMAGE_MIRROR_AUTO="$switch" "$engine" docker pull-image --image nginx:1.2 \
    >"$work/out" 2>"$work/err"
  end="$(now)"
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

time_one_probe() {
  fresh_state
  local start end
  start="$(now)"
  docker manifest inspect docker.m.daocloud.io/library/nginx:1.2 >/dev/null 2>&1 || true
  end="$(now)"
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

min() { printf '%s\n' "$@" | sort -g | head -n 1; }

with=() without=() single=()
for _ in $(seq "$runs"); do
  with+=("$(time_pull on)")
  without+=("$(time_pull off)")
  single+=("$(time_one_probe)")
done

fresh_state
KELVMANAGER_IMAGE_MIRROR_AUTO=on "$engine" docker pull-image --image nginx:1.2 >/dev/null 2>"$work/err"
count="$(grep -o '候选源 [0-9]* 个' "$work/err" | grep -o '[0-9]*' || echo '?')"
# The slowest probe as the engine measured it (fake start-up included).
slowest="$(grep '镜像源探测结果: ' "$work/err" | grep -o '[0-9]*ms' | tr -d 'ms' | sort -n | tail -n 1)"
slowest="$(awk -v m="${slowest:-0}" 'BEGIN { printf "%.3f", m / 1000 }')"

t_with="$(min "${with[@]}")"
t_without="$(min "${without[@]}")"
t_one="$(min "${single[@]}")"
t_select="$(awk -v a="$t_with" -v b="$t_without" 'BEGIN { printf "%.3f", a - b }')"
ratio="$(awk -v s="$t_select" -v o="$t_one" 'BEGIN { if (o > 0) printf "%.2f", s / o; else print "inf" }')"

printf '%-34s %10s\n' "measure (best of $runs runs)" "seconds"
printf '%-34s %10s\n' "one probe (delay ${delay}s)" "$t_one"
printf '%-34s %10s\n' "selection over $count candidates" "$t_select"
printf '%-34s %10s\n' "slowest probe inside a selection" "$slowest"
printf '%-34s %10s\n' "ratio selection / one probe" "$ratio"
printf '%-34s %10s\n' "target" "< 1.30"
printf '%-34s %10s\n' "load average (1 min)" "$(cut -d ' ' -f 1 /proc/loadavg)"
awk -v r="$ratio" 'BEGIN { exit !(r + 0 < 1.3) }' && echo "within target" || echo "above target"
