#!/usr/bin/env bash
# Whole-process time of kelv-engine on an invalid_args run against /bin/true,
# measured side by side. The frame does nothing at start but dispatch, so the
# ratio should stay under 3.
#   bench/startup.sh [path/to/kelv-engine] [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
engine="${1:-$root/build/bin/kelv-engine}"
runs="${2:-500}"
[ -x "$engine" ] || { echo "no engine at $engine (build first)" >&2; exit 1; }

time_loop() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(( (end - start) / runs ))
}

# Interleave the two to share the machine's noise.
t_true=0; t_engine=0
for round in 1 2 3; do
  t_true=$(( t_true + $(time_loop /bin/true) ))
  t_engine=$(( t_engine + $(time_loop "$engine") ))
done
t_true=$(( t_true / 3 )); t_engine=$(( t_engine / 3 ))
awk -v a="$t_engine" -v b="$t_true" 'BEGIN {
  printf "kelv-engine invalid_args: %.1f us per run\n", a / 1000
  printf "/bin/true:                %.1f us per run\n", b / 1000
  printf "ratio: %.2f (target < 3)\n", a / b
}'
