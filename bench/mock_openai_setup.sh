# Sourced by the benchmark scripts, with `root` and `build` set: builds
# kelv-engine and mock_openai_server in the build directory (configuring a
# Release build there when it has none; BUILD_JOBS sets the parallelism,
# default the number of processors), sets `engine` and `mock`, makes the
# scratch directory `work` (removed at exit) and defines start_mock and
# stop_mock.
engine="$build/bin/kelv-engine"
mock="$build/bin/mock_openai_server"
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time" >&2; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >&2
fi
cmake --build "$build" --target kelv-engine mock_openai_server -j "${BUILD_JOBS:-$(nproc)}" >&2

work="$(mktemp -d)"
mock_pid=""
cleanup() {
  if [ -n "$mock_pid" ]; then kill "$mock_pid" 2>/dev/null || true; wait "$mock_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the mock with the given options; sets port and mock_pid.
start_mock() {
  rm -f "$work/port"
  "$mock" --port-file "$work/port" --lifetime-secs 3600 "$@" >"$work/mock_stats" &
  mock_pid=$!
  for _ in $(seq 1 200); do [ -s "$work/port" ] && break; sleep 0.05; done
  port="$(cat "$work/port")"
}

stop_mock() {
  kill "$mock_pid"; wait "$mock_pid" || true; mock_pid=""
}
