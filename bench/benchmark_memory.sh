#!/usr/bin/env bash
# Peak memory of runtime benchmark-openai against replies that never end, at
# concurrency 64 and 256, against the mock chat-completions server (a test
# program built beside the engine) run as its own process.
#
# Each reply sends without end, until the engine gives up on it: valid text
# events, one event line without a line feed, one huge chunk holding such a
# line, a header line without end, header lines without end, and a plain
# (not streamed) JSON body without length or end. Every request of a stage
# runs at once (as many requests as the level), and the engine's peak RSS
# (/usr/bin/time) must stay under 80 MiB at 64 and under 128 MiB at 256,
# whatever the reply. No request holds an event line or a plain body to read
# it, so the endless line, the endless plain body and the endless valid
# events take longest: each request reads its whole body bound (64 MiB)
# before it fails.
#
#   bench/benchmark_memory.sh [build dir (default build)]
#
# Builds kelv-engine and mock_openai_server in the build directory first
# (configuring a Release build there when it has none); BUILD_JOBS sets the
# build's parallelism (default: the number of processors).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
. "$root/bench/mock_openai_setup.sh"

# Prints "<ok> <fail> <first error>" of the report's only stage.
stage_outcome() {
  /usr/bin/python3 -c 'import json,sys
s = json.load(open(sys.argv[1]))["data"]["stages"][0]
e = s["errors_sample"][0]["error"] if s["errors_sample"] else ""
print(s["ok"], s["fail"], e)' "$1"
}

missed=0
for kind in line chunk header-line headers plain-body events; do
  start_mock --endless "$kind"
  stream=()
  [ "$kind" = plain-body ] && stream=(--no-stream)
  for level_target in "64 80" "256 128"; do
    set -- $level_target
    /usr/bin/time -f "%M" -o "$work/time" \
      "$engine" runtime benchmark-openai --url "http://127.0.0.1:$port/v1/chat/completions" \
      --model mock --warmup 0 --concurrency-levels "$1" --requests-per-level "$1" \
      --timeout-ms 10000 "${stream[@]}" >"$work/report.json"
    read -r ok fail error < <(stage_outcome "$work/report.json")
    rss_kb="$(cat "$work/time")"
    verdict="$(awk -v rss="$rss_kb" -v t="$2" 'BEGIN { print (rss / 1024 < t ? "met" : "MISSED") }')"
    [ "$verdict" = met ] || missed=1
    awk -v kind="$kind" -v c="$1" -v rss="$rss_kb" -v t="$2" -v v="$verdict" -v ok="$ok" \
        -v fail="$fail" -v e="$error" 'BEGIN {
      printf "endless %-11s concurrency %3d: peak RSS %6.1f MiB (target < %d MiB: %s, ratio %.2f); %d ok, %d failed: %s\n",
        kind, c, rss / 1024, t, v, rss / 1024 / t, ok, fail, e
    }'
  done
  stop_mock
done
exit "$missed"
