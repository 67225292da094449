#!/usr/bin/env bash
# The window tests with another program's server already on 127.0.0.1:1235,
# as on a workstation where the backend runs: they pass in a network of their
# own and that server hears nothing from them; where no network of their own
# can be made, they refuse at once, naming the port.
# Usage: window_port_taken.sh CONSOLE_WINDOW_TESTS
set -u
tests=$1
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Someone else's server: answers everything with 200 and logs each request.
python3 - "$work" <<'PY' &
import http.server, os, sys
work = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(work, "foreign.log"), "a") as log:
            log.write(self.command + " " + self.path + "\n")
        body = b"<html><body>someone else's server</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_POST = do_HEAD = do_GET
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 1235), Handler)
open(os.path.join(work, "listening"), "w").close()
server.serve_forever()
PY
server=$!
for _ in $(seq 600); do
  [ -e "$work/listening" ] && break
  kill -0 "$server" 2>/dev/null || { echo "the foreign server did not start (is 1235 taken already?)"; exit 1; }
  sleep 0.1
done
[ -e "$work/listening" ] || { echo "the foreign server did not start in time"; exit 1; }

"$tests" --gtest_filter='AutostartWindow.*:MainWindow.PageSwitchesByItselfOnHealthyAnswerWithoutCorsHeader' \
  >"$work/out" 2>&1
status=$?
cat "$work/out"
if grep -q '127.0.0.1:1235 is taken' "$work/out"; then
  # No network of its own could be made: a refusal at once is right.
  [ "$status" -ne 0 ] || { echo "FAIL: the port was reported taken, yet the tests passed"; exit 1; }
  echo "window_port_taken: no private network here; the tests refused the taken port"
  exit 0
fi
[ "$status" -eq 0 ] || { echo "FAIL: the window tests failed beside the foreign server"; exit 1; }
grep -q '\[  PASSED  \] 2 tests' "$work/out" || { echo "FAIL: not the two tests expected"; exit 1; }
if [ -s "$work/foreign.log" ]; then
  echo "FAIL: the foreign server was reached:"; cat "$work/foreign.log"; exit 1
fi
echo "window_port_taken: passed beside the foreign server, which heard nothing"
