#!/usr/bin/env bash
# Accuracy and client cost of runtime benchmark-openai against the mock
# chat-completions server (a test program built beside the engine).
#
# Accuracy: first text after 100 ms, then 10 text chunks 20 ms apart, so the
# server's last chunk leaves at 280 ms. The reported TTFT p50 should be within
# 3 ms of 100 ms and the latency p50 within 3 ms of 280 ms, at concurrency 1
# and 64.
# The same first token through a body that ends when the connection closes
# (no chunked framing, no length): its TTFT p50 should be within 10 ms of 100.
# Cost: concurrency 256 against a zero-delay server streaming 256 tokens per
# request; the engine's CPU time (user+sys) per streamed token (target under
# 5 us), the tokens per second it sustained, and its peak RSS (target under
# 64 MiB).
#
#   bench/benchmark_accuracy.sh [build dir (default build)] [requests at 256 (default 2048)]
#
# Builds kelv-engine and mock_openai_server in the build directory first
# (configuring a Release build there when it has none); BUILD_JOBS sets the
# build's parallelism (default: the number of processors).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
cost_requests="${2:-2048}"
. "$root/bench/mock_openai_setup.sh"

url() { echo "http://127.0.0.1:$port/v1/chat/completions"; }

# Reads one number out of the report: field path as Python subscripts.
report_value() {
  /usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))["data"]; print(eval("d"+sys.argv[2]))' "$1" "$2"
}

echo "== accuracy (first token 100 ms, 10 chunks 20 ms apart, last chunk at 280 ms)"
start_mock --first-token-ms 100 --gap-ms 20 --tokens 10 --role-first
for level_requests in "1 20" "64 256"; do
  set -- $level_requests
  "$engine" runtime benchmark-openai --url "$(url)" --model mock --warmup 1 \
    --concurrency-levels "$1" --requests-per-level "$2" >"$work/report_$1.json"
  ttft="$(report_value "$work/report_$1.json" '["stages"][0]["ttft_ms"]["p50"]')"
  latency="$(report_value "$work/report_$1.json" '["stages"][0]["latency_ms"]["p50"]')"
  ok="$(report_value "$work/report_$1.json" '["stages"][0]["ok"]')"
  awk -v c="$1" -v t="$ttft" -v l="$latency" -v ok="$ok" -v n="$2" 'BEGIN {
    et = t - 100; el = l - 280
    printf "concurrency %3d: %d/%d ok, TTFT p50 %.3f ms (error %+.3f ms), latency p50 %.3f ms (error %+.3f ms)  [target |error| <= 3 ms: %s]\n",
      c, ok, n, t, et, l, el, ((et <= 3 && et >= -3 && el <= 3 && el >= -3) ? "met" : "MISSED")
  }'
done
stop_mock
echo "   server: $(cat "$work/mock_stats")"

echo "== body that ends at the close (first token 100 ms, 10 chunks 20 ms apart)"
start_mock --first-token-ms 100 --gap-ms 20 --tokens 10 --role-first --framing close
"$engine" runtime benchmark-openai --url "$(url)" --model mock --warmup 1 \
  --concurrency-levels 1 --requests-per-level 20 >"$work/report_close.json"
ttft="$(report_value "$work/report_close.json" '["stages"][0]["ttft_ms"]["p50"]')"
latency="$(report_value "$work/report_close.json" '["stages"][0]["latency_ms"]["p50"]')"
ok="$(report_value "$work/report_close.json" '["stages"][0]["ok"]')"
awk -v t="$ttft" -v l="$latency" -v ok="$ok" 'BEGIN {
  et = t - 100
  printf "concurrency   1: %d/20 ok, TTFT p50 %.3f ms (error %+.3f ms), latency p50 %.3f ms  [target |error| <= 10 ms: %s]\n",
    ok, t, et, l, ((et <= 10 && et >= -10) ? "met" : "MISSED")
}'
stop_mock

# Zero delay measures the client at full speed; with a 50 ms first token all
# 256 streams are open at once.
for first_ms in 0 50; do
echo "== client cost (concurrency 256, 256 tokens per request, first token after $first_ms ms, no gaps, $cost_requests requests)"
start_mock --first-token-ms "$first_ms" --gap-ms 0 --tokens 256
/usr/bin/time -f "%U %S %M %e" -o "$work/time" \
  "$engine" runtime benchmark-openai --url "$(url)" --model mock --warmup 0 --max-tokens 256 \
  --concurrency-levels 256 --requests-per-level "$cost_requests" >"$work/report_cost.json"
stop_mock
echo "   server: $(cat "$work/mock_stats")"
tokens="$(report_value "$work/report_cost.json" '["stages"][0]["tokens"]["completion"]')"
ok="$(report_value "$work/report_cost.json" '["stages"][0]["ok"]')"
wall_ms="$(report_value "$work/report_cost.json" '["stages"][0]["wall_ms"]')"
read -r user sys rss_kb elapsed <"$work/time"
awk -v u="$user" -v s="$sys" -v rss="$rss_kb" -v tok="$tokens" -v ok="$ok" -v n="$cost_requests" \
    -v wall="$wall_ms" -v e="$elapsed" 'BEGIN {
  cpu = u + s
  per = tok > 0 ? cpu * 1e6 / tok : 0
  printf "requests ok: %d/%d, streamed tokens: %d\n", ok, n, tok
  printf "engine CPU: user %.2f s + sys %.2f s = %.2f s over %.2f s elapsed\n", u, s, cpu, e
  printf "CPU per streamed token: %.3f us (target < 5 us: %s, ratio %.2f)\n", per, (per < 5 ? "met" : "MISSED"), per / 5
  printf "tokens per second sustained: %.0f (stage wall %d ms)\n", tok * 1000 / wall, wall
  printf "peak RSS: %.1f MiB (target < 64 MiB: %s, ratio %.2f)\n", rss / 1024, (rss / 1024 < 64 ? "met" : "MISSED"), rss / 1024 / 64
}'
done
