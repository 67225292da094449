#!/bin/sh
# Self-check of the docker and nvidia-smi test doubles.
#   selftest.sh [FAKES_DIR]   FAKES_DIR: the build's tests/fakes, which holds the
#                             built docker double (default: this script's folder)
# Exit 0 on success, 1 on a failed check, 125 when /usr/bin/python3 is missing (skip).
PY=/usr/bin/python3
[ -x "$PY" ] || { echo "selftest: /usr/bin/python3 missing, skipping"; exit 125; }

HERE=$(cd "${1:-$(dirname "$0")}" && pwd)
D="$HERE/docker"
SMI="$HERE/nvidia-smi"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/fakes-selftest.XXXXXX") || exit 1
FAKE_DOCKER_STATE="$WORK/state"
export FAKE_DOCKER_STATE
mkdir -p "$FAKE_DOCKER_STATE"
cleanup() {
    "$HERE/fake_docker_stop_servers" "$FAKE_DOCKER_STATE" >/dev/null 2>&1
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
ok() { echo "ok: $*"; }
# expect CODE DESCRIPTION -- command...: run, compare the exit code
expect() {
    want=$1; what=$2; shift 3
    "$@" >"$WORK/out" 2>"$WORK/err"
    got=$?
    if [ "$got" = "$want" ]; then ok "$what"; else fail "$what: exit $got, want $want ($(cat "$WORK/err"))"; fi
}
out_is() { [ "$(cat "$WORK/out")" = "$1" ] || fail "$2: stdout '$(cat "$WORK/out")', want '$1'"; }
err_has() { grep -q -- "$1" "$WORK/err" || fail "$2: stderr lacks '$1': $(cat "$WORK/err")"; }
now() { "$PY" -c 'import time; print(time.time())'; }
free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_status() {
    "$PY" - "$@" <<'EOF'
import sys, urllib.request, urllib.error
try:
    host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    r = urllib.request.urlopen("http://%s:%s/health" % (host, sys.argv[1]), timeout=2)
    print(r.status)
except urllib.error.HTTPError as e:
    print(e.code)
except Exception:
    print(0)
EOF
}

# --- missing state dir
expect 125 "no state dir is refused" -- env -u FAKE_DOCKER_STATE "$D" info

# --- images, tags, strict shapes, state between calls
cat >"$FAKE_DOCKER_STATE/scenario.json" <<EOF
{"images": ["base/img:1"], "networks": ["kelvm-net"],
 "containers": {"c-seq": ["created", "running"], "c-restart": {"states": ["restarting"], "health": "starting"},
                "c-hold": {"states": ["created", "running"], "hold_last": 1},
                "c-loop": {"states": ["running", "restarting", "running", "restarted", "restarting"], "loop": true}, "c-new": ["created"]},
 "overrides": [{"match": ["info", "--format", "{{.ServerVersion}}"], "exit": 3, "stderr": "daemon down\n", "times": 1}],
 "manifest": {"default": {"delay": 1, "exit": 0}, "hosts": {"bad.example": {"exit": 1, "stderr": "manifest unknown\n"},
   "meet.example": {"barrier": {"parties": 10, "timeout": 60}, "exit": 0},
   "alone.example": {"barrier": {"parties": 3, "timeout": 1, "name": "alone"}, "exit": 0}}},
 "pull": {"images": {"slow/img:1": {"steps": [
      {"stream": "stdout", "data": "a\r\nb\n\n  \n"},
      {"stream": "stderr", "data_hex": "ff0a"},
      {"wait_for_file": "$WORK/go", "wait_timeout": 60},
      {"stream": "stdout", "data": "c"}], "exit": 0},
    "dead/img:1": {"steps": [{"stream": "stdout", "data": "x\n"}], "signal": "KILL"},
    "fail/img:1": {"steps": [{"stream": "stderr", "data": "denied\n"}], "exit": 1}}}
}
EOF
expect 0 "image inspect of a seeded image" -- "$D" image inspect base/img:1
expect 1 "image inspect of an absent image" -- "$D" image inspect no/such:1
err_has "No such image: no/such:1" "image inspect"
expect 0 "tag of a present image" -- "$D" tag base/img:1 mirror.example/base/img:1
expect 0 "tagged image is present afterwards" -- "$D" image inspect mirror.example/base/img:1
expect 1 "tag of an absent image" -- "$D" tag nope:1 x:1
expect 125 "unsupported word" -- "$D" frobnicate
err_has "fake docker: unsupported arguments: frobnicate" "strict refusal"
expect 125 "rm without -f" -- "$D" rm foo
expect 0 "network inspect present" -- "$D" network inspect kelvm-net
expect 1 "network inspect absent" -- "$D" network inspect other
expect 3 "info override applies once" -- "$D" info --format '{{.ServerVersion}}'
expect 0 "info default after override is used up" -- "$D" info --format '{{.ServerVersion}}'
out_is "24.0.7" "info version"
expect 0 "info runtimes" -- "$D" info --format '{{json .Runtimes}}'
grep -q nvidia "$WORK/out" || fail "runtimes lack nvidia"

# --- container state sequences
T='{{.State.Status}}|{{if .State.Health}}{{.State.Health.Status}}{{else}}unknown{{end}}'
expect 0 "inspect 1" -- "$D" inspect c-seq --format "$T"; out_is "created|unknown" "inspect 1"
expect 0 "inspect 2" -- "$D" inspect c-seq --format '{{.State.Status}}'; out_is "running" "inspect 2"
expect 0 "inspect 3 stays on last" -- "$D" inspect c-seq --format '{{.State.Status}}'; out_is "running" "inspect 3"
expect 0 "hold_last: first state" -- "$D" inspect c-hold --format '{{.State.Status}}'; out_is "created" "hold 1"
t0=$(now)
expect 0 "hold_last: last state" -- "$D" inspect c-hold --format '{{.State.Status}}'; out_is "running" "hold 2"
t1=$(now)
"$PY" -c "import sys; sys.exit(0 if $t1 - $t0 >= 1 else 1)" && ok "hold_last holds the last state" \
    || fail "the last state came back after $t0..$t1, not 1 s"
expect 0 "inspect with health" -- "$D" inspect c-restart --format "$T"; out_is "restarting|starting" "health"
# start time and restart count as docker counts them: a crash loop wraps
R='{{.State.Status}} {{.State.StartedAt}} {{.RestartCount}}'
for seen in "running 2024-01-01T00:00:01.000001001Z 0" "restarting 2024-01-01T00:00:01.000001001Z 1" \
            "running 2024-01-01T00:00:02.000002001Z 1" "running 2024-01-01T00:00:03.000003001Z 2" \
            "restarting 2024-01-01T00:00:03.000003001Z 3" "running 2024-01-01T00:00:04.000004001Z 3"; do
    expect 0 "crash loop" -- "$D" inspect c-loop --format "$R"; out_is "$seen" "crash loop"
done
expect 0 "never started" -- "$D" inspect c-new --format "$R"; out_is "created 0001-01-01T00:00:00Z 0" "never started"
expect 1 "inspect unknown" -- "$D" inspect ghost --format '{{.State.Status}}'
err_has "No such object: ghost" "inspect unknown"
expect 0 "rm -f existing" -- "$D" rm -f c-seq
expect 0 "rm -f again (docker exits 0)" -- "$D" rm -f c-seq
err_has "Error: No such container: c-seq" "rm -f unknown"
expect 0 "run -d" -- "$D" run -d --name r1 --restart unless-stopped --network host img:1 -lc "sleep 1"
[ "$(wc -c <"$WORK/out")" = 65 ] || fail "run -d prints a 64-hex id"
expect 125 "run -d duplicate name" -- "$D" run -d --name=r1 img:1
err_has "Conflict" "duplicate name"
expect 0 "run container is running" -- "$D" inspect r1 --format '{{.State.Running}}'; out_is "true" "running flag"

# --- manifest probes meet at a barrier: 10 at once all pass; 2 of 3 give up
i=0
while [ $i -lt 10 ]; do
    "$D" manifest inspect "meet.example/library/nginx:$i" >/dev/null 2>&1 &
    i=$((i + 1))
done
wait
[ "$(grep -c '"event": "passed", "barrier": "default"' "$FAKE_DOCKER_STATE/barrier.log")" = 10 ] \
    && ok "10 parallel probes meet" || fail "10 parallel probes: $(cat "$FAKE_DOCKER_STATE/barrier.log")"
"$D" manifest inspect alone.example/x:1 >/dev/null 2>&1 &
expect 1 "a barrier not reached gives up" -- "$D" manifest inspect alone.example/x:2
wait
err_has "not all probes met at the barrier" "barrier gave up"
[ "$(grep -c '"event": "gave_up", "barrier": "alone"' "$FAKE_DOCKER_STATE/barrier.log")" = 2 ] \
    || fail "both lonely probes give up: $(cat "$FAKE_DOCKER_STATE/barrier.log")"
expect 1 "manifest per-host outcome" -- "$D" manifest inspect bad.example/x:1
err_has "manifest unknown" "manifest per-host"

# --- pull: scripted output, wait_for_file, signal, failure
"$D" pull slow/img:1 >"$WORK/pull.out" 2>"$WORK/pull.err" &
PULL=$!
# Wait (up to 50 s on a loaded machine) for the output written before the wait.
n=0
while ! grep -q '^b$' "$WORK/pull.out" && [ $n -lt 500 ]; do sleep 0.1; n=$((n + 1)); done
grep -q '^b$' "$WORK/pull.out" || fail "pull output not flushed before the wait"
kill -0 $PULL 2>/dev/null || fail "pull ended before its file appeared"
: >"$WORK/go"
wait $PULL; rc=$?
[ $rc = 0 ] || fail "pull exit $rc"
[ "$(tail -c 1 "$WORK/pull.out")" = c ] || fail "pull last chunk missing"
"$PY" -c "import sys; sys.exit(0 if open('$WORK/pull.err','rb').read() == b'\xff\n' else 1)" || fail "pull hex bytes"
expect 0 "pulled image is present" -- "$D" image inspect slow/img:1
expect 137 "pull killed by signal" -- "$D" pull dead/img:1
expect 1 "pull failure" -- "$D" pull fail/img:1
expect 1 "failed pull adds nothing" -- "$D" image inspect fail/img:1

# --- build
mkdir -p "$WORK/ctx" && echo "FROM scratch" >"$WORK/ctx/Dockerfile"
expect 0 "build" -- "$D" build -f "$WORK/ctx/Dockerfile" -t kelvmanager/vllm:local --build-arg A=b "$WORK/ctx"
expect 0 "built image present" -- "$D" image inspect kelvmanager/vllm:local
expect 1 "build with missing Dockerfile" -- "$D" build -f "$WORK/none" -t x:local "$WORK/ctx"
expect 125 "build with odd arguments" -- "$D" build -t x:local "$WORK/ctx"

# --- compose up with a health server, stop kills it
PORT=$(free_port)
cat >"$WORK/compose.yaml" <<EOF
services:
  svc-a:
    image: "repo/a:1"
    container_name: kelvm-a
    ports:
      - "127.0.0.1:$PORT:8000"
  svc-b:
    image: repo/b:2
EOF
cat >"$FAKE_DOCKER_STATE/scenario.json" <<EOF
{"compose": {"services": {"svc-a": {"states": ["running"], "http": {"status": 200}},
                          "svc-b": {"up": {"exit": 1, "stderr": "boom\n"}}}}}
EOF
rm -f "$FAKE_DOCKER_STATE/state.json"
expect 0 "compose config --images" -- "$D" compose -f "$WORK/compose.yaml" config --images
out_is "repo/a:1
repo/b:2" "config images"
mkdir -p "$WORK/My.Proj"
printf 'services:\n  app:\n    build: .\n  db:\n    build: ./db\n    image: repo/db:1\n' >"$WORK/My.Proj/c.yaml"
expect 0 "config images of build services" -- "$D" compose -f "$WORK/My.Proj/c.yaml" config --images
out_is "myproj-app
repo/db:1" "build-only service image named after the project"
t0=$(now)
expect 0 "compose up returns" -- "$D" compose -f "$WORK/compose.yaml" up -d svc-a
t1=$(now)
# The health server lives 600 s: compose up must not wait for it.
"$PY" -c "import sys; sys.exit(0 if $t1-$t0 < 60 else 1)" || fail "compose up did not return promptly"
[ "$(http_status "$PORT")" = 200 ] && ok "health server answers" || fail "health server does not answer"
expect 0 "compose ps" -- "$D" compose -f "$WORK/compose.yaml" ps --format json
grep -q '"Name":"kelvm-a"' "$WORK/out" || fail "compose ps row"
expect 1 "compose up failure" -- "$D" compose -f "$WORK/compose.yaml" up -d svc-b
err_has boom "compose up failure"
# Without container_name compose names the container <project>-<service>-1
# and labels it; docker ps finds it by the labels, every label filter holding.
expect 0 "ps by compose labels" -- "$D" ps -a --filter label=com.docker.compose.service=svc-b --format '{{.Names}}'
grep -q -- '-svc-b-1$' "$WORK/out" || fail "compose-named container listed by its labels"
expect 0 "ps with a label that does not hold" -- "$D" ps -a --filter label=com.docker.compose.service=svc-b \
  --filter label=com.docker.compose.project=elsewhere --format '{{.Names}}'
out_is "" "label filters all hold"
expect 0 "ps without -a lists running ones" -- "$D" ps --filter label=com.docker.compose.service=svc-b -q
out_is "" "created container not running"
expect 0 "compose stop" -- "$D" compose -f "$WORK/compose.yaml" stop svc-a
n=0
while [ "$(http_status "$PORT")" != 0 ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
[ "$(http_status "$PORT")" = 0 ] && ok "health server stopped" || fail "health server still answers"
expect 0 "stopped state" -- "$D" inspect kelvm-a --format '{{.State.Status}}'; out_is exited "stopped state"
expect 0 "compose rm -f" -- "$D" compose -f "$WORK/compose.yaml" rm -f svc-a
expect 1 "removed" -- "$D" inspect kelvm-a --format '{{.State.Status}}'
expect 0 "compose passthrough" -- "$D" compose -f "$WORK/compose.yaml" logs --tail 5
expect 125 "compose without -f" -- "$D" compose up -d svc-a
[ "$(wc -l <"$FAKE_DOCKER_STATE/calls.log")" -gt 40 ] || fail "calls.log lines"

# --- compose up: the service's labels on the container, a failed start
# leaves it created, a read of the labels does not move the state on, an
# override's append edits a file
cat >"$WORK/labels.yaml" <<EOF
services:
  svc-l:
    image: repo/l:1
    labels:
      kelvm.health_path: /ready
      team: "a"
  svc-m:
    image: repo/m:1
    labels:
      - kelvm.health_path=/m
  svc-f:
    image: repo/f:1
EOF
cat >"$FAKE_DOCKER_STATE/scenario.json" <<EOF
{"compose": {"services": {"svc-l": {"states": ["created", "running"]},
                          "svc-f": {"up": {"exit": 1, "stderr": "port is already allocated\n"}}}},
 "overrides": [{"match": ["compose", "-f", "*", "stop"], "passthrough": true,
                "append": {"path": "$WORK/appended", "text": "stop ran\n"}}]}
EOF
rm -f "$FAKE_DOCKER_STATE/state.json"
# The blocks have no container_name: compose v2 names the containers
# <project>-<service>-1, the project being the folder's cleaned base name.
P=$("$PY" -c 'import os,sys; n="".join(c for c in os.path.basename(sys.argv[1]).lower() if c.isascii() and (c.isalnum() or c in "_-")); print(n.lstrip("_-"))' "$WORK")
compose_labels() { printf '"com.docker.compose.container-number":"1","com.docker.compose.oneoff":"False","com.docker.compose.project":"%s","com.docker.compose.project.config_files":"%s","com.docker.compose.project.working_dir":"%s","com.docker.compose.service":"%s"' "$P" "$WORK/labels.yaml" "$WORK" "$1"; }
expect 0 "compose up with labels" -- "$D" compose -f "$WORK/labels.yaml" up -d svc-l
expect 0 "labels read" -- "$D" inspect "$P-svc-l-1" --format '{{json .Config.Labels}}'
out_is "{$(compose_labels svc-l),\"kelvm.health_path\":\"/ready\",\"team\":\"a\"}" "labels read"
expect 0 "state after a labels read" -- "$D" inspect "$P-svc-l-1" --format '{{.State.Status}}'; out_is created "state after a labels read"
expect 0 "compose up with a label list" -- "$D" compose -f "$WORK/labels.yaml" up -d svc-m
expect 0 "label list read" -- "$D" inspect "$P-svc-m-1" --format '{{json .Config.Labels}}'
out_is "{$(compose_labels svc-m),\"kelvm.health_path\":\"/m\"}" "label list read"
expect 1 "failed start" -- "$D" compose -f "$WORK/labels.yaml" up -d svc-f
expect 0 "failed start leaves a created container" -- "$D" inspect "$P-svc-f-1" --format '{{.State.Status}}'
out_is created "failed start leaves a created container"
expect 0 "stop with append" -- "$D" compose -f "$WORK/labels.yaml" stop svc-l
[ "$(cat "$WORK/appended")" = "stop ran" ] && ok "append" || fail "append: $(cat "$WORK/appended")"
expect 0 "stop passed through" -- "$D" inspect "$P-svc-l-1" --format '{{.State.Status}}'; out_is exited "stop passed through"

# --- a run's health server on a node's own loopback address
NODE_PORT=$(free_port)
cat >"$FAKE_DOCKER_STATE/scenario.json" <<EOF
{"run": {"containers": {"on-node": {"http": {"host": "127.0.0.2", "status": 200}},
                        "torn-down": {"http": {"status": 200}}}}}
EOF
expect 0 "run -d with a node health server" -- "$D" run -d --name on-node -p "$NODE_PORT:8000" img:1
[ "$(http_status "$NODE_PORT" 127.0.0.2)" = 200 ] && ok "node health server answers on 127.0.0.2" \
    || fail "node health server does not answer on 127.0.0.2"
expect 0 "rm -f on-node" -- "$D" rm -f on-node
# The teardown script knows the servers as forks of the built double, also
# when the double was found on PATH (its command line does not name the folder).
TD_PORT=$(free_port)
expect 0 "run -d with a health server" -- env PATH="$HERE:$PATH" docker run -d --name torn-down -p "$TD_PORT:8000" img:1
[ "$(http_status "$TD_PORT")" = 200 ] || fail "health server for the teardown does not answer"
expect 0 "teardown script" -- "$HERE/fake_docker_stop_servers" "$FAKE_DOCKER_STATE"
[ "$(http_status "$TD_PORT")" = 0 ] && ok "teardown stopped the server" || fail "teardown left the server"

# --- load counts what it reads; an override can end the fake with a signal
rm -f "$FAKE_DOCKER_STATE/state.json"
cat >"$FAKE_DOCKER_STATE/scenario.json" <<EOF
{"images": [], "load": {"images": ["kelvmanager/app:2"]},
 "overrides": [{"match": ["stop", "kelvmanager-qdrant"], "signal": "KILL", "stderr": "dying\n"}]}
EOF
printf 'abcdef' >"$WORK/archive.tar"
expect 0 "load from stdin" -- sh -c "printf 'hello' | '$D' load"
out_is "Loaded image: kelvmanager/app:2" "load output"
expect 0 "load -i" -- "$D" load -i "$WORK/archive.tar"
"$PY" - "$FAKE_DOCKER_STATE/state.json" "$WORK/archive.tar" <<'EOF' || fail "load records"
import json, sys
loads = json.load(open(sys.argv[1]))["loads"]
assert [(l["source"], l["bytes"]) for l in loads] == [("stdin", 5), (sys.argv[2], 6)], loads
assert loads[0]["sha256"] == "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824", loads
EOF
expect 137 "override with a signal" -- "$D" stop kelvmanager-qdrant
err_has "dying" "signal override stderr"

# --- nvidia-smi
Q=index,name,memory.total,memory.free,memory.used,utilization.gpu,driver_version
F=--format=csv,noheader,nounits
cat >"$WORK/smi.json" <<EOF
{"full": {"exit": 6, "stderr": "Field is not valid\n"}, "rows": "0, GPU, 612, 100, [N/A], 7 %, 470.1, 9.0\n"}
EOF
FAKE_NVIDIA_SMI_SCENARIO="$WORK/smi.json"
FAKE_NVIDIA_SMI_LOG="$WORK/smi.log"
export FAKE_NVIDIA_SMI_SCENARIO FAKE_NVIDIA_SMI_LOG
expect 6 "nvidia-smi full query fails" -- "$SMI" "--query-gpu=$Q,compute_cap" "$F"
expect 0 "nvidia-smi short query" -- "$SMI" "--query-gpu=$Q" "$F"
out_is "0, GPU, 612, 100, [N/A], 7 %, 470.1" "short rows"
expect 125 "nvidia-smi unknown arguments" -- "$SMI" -L
[ "$(wc -l <"$WORK/smi.log")" = 3 ] || fail "nvidia-smi log"
unset FAKE_NVIDIA_SMI_SCENARIO
expect 0 "nvidia-smi default scenario" -- env HOME="$WORK" "$SMI" "--query-gpu=$Q,compute_cap" "$F"
[ "$(wc -l <"$WORK/out")" -ge 1 ] || fail "default rows"

if [ $FAILS -ne 0 ]; then echo "selftest: $FAILS failure(s)"; exit 1; fi
echo "selftest: all checks passed"
exit 0
