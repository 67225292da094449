"""Body of the docker command-line client double (no daemon needed); run as `docker`.

Driven by the directory named in FAKE_DOCKER_STATE: scenario.json (written by
the test, optional), state.json (kept by this script), calls.log (one JSON
object per call).  See README.md next to this file for the scenario keys.
Anything outside the argument shapes the engine uses exits 125 so that a
wrong command line fails the test loudly.
"""

import atexit
import fcntl
import json
import os
import signal
import sys
import time

UNSUPPORTED = 125


class Exit(Exception):
    def __init__(self, code, stdout="", stderr=""):
        super().__init__(code)
        self.code = code
        self.stdout = stdout
        self.stderr = stderr


def die_unsupported(argv):
    raise Exit(UNSUPPORTED, "", "fake docker: unsupported arguments: %s\n" % " ".join(argv))


# ---------------------------------------------------------------- output


def write_out(stream, data):
    if not data:
        return
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    fd = 1 if stream == "stdout" else 2
    view = memoryview(data)
    while view:
        try:
            n = os.write(fd, view)
        except BrokenPipeError:
            return
        view = view[n:]


def text_of(spec, key):
    """Text of `key` in a scenario object, or bytes from `key`_hex."""
    if not isinstance(spec, dict):
        return ""
    hx = spec.get(key + "_hex")
    if hx is not None:
        return bytes.fromhex(hx)
    v = spec.get(key)
    return v if isinstance(v, str) else ""


# ---------------------------------------------------------------- state


class Store:
    def __init__(self, state_dir):
        self.dir = state_dir
        self.scenario = self._load_scenario()
        self.lock_fd = None

    def _load_scenario(self):
        path = os.path.join(self.dir, "scenario.json")
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return {}
        try:
            sc = json.loads(data.decode("utf-8"))
        except ValueError as e:
            raise Exit(UNSUPPORTED, "", "fake docker: scenario.json is not valid JSON: %s\n" % e)
        return sc if isinstance(sc, dict) else {}

    def _initial_state(self):
        sc = self.scenario
        st = {"images": [], "networks": [], "containers": {}, "servers": {}, "hits": {}}
        for img in sc.get("images", []):
            if img not in st["images"]:
                st["images"].append(img)
        for net in sc.get("networks", []):
            if net not in st["networks"]:
                st["networks"].append(net)
        for name, spec in (sc.get("containers") or {}).items():
            st["containers"][name] = new_container(name, spec, None, None)
        return st

    def __enter__(self):
        self.lock_fd = os.open(os.path.join(self.dir, "state.lock"), os.O_RDWR | os.O_CREAT, 0o666)
        fcntl.flock(self.lock_fd, fcntl.LOCK_EX)
        path = os.path.join(self.dir, "state.json")
        try:
            with open(path, "r", encoding="utf-8") as f:
                self.state = json.load(f)
        except (FileNotFoundError, ValueError):
            self.state = self._initial_state()
        self.dirty = False
        return self.state

    def __exit__(self, *exc):
        try:
            if self.dirty:
                path = os.path.join(self.dir, "state.json")
                tmp = path + ".%d.tmp" % os.getpid()
                with open(tmp, "w", encoding="utf-8") as f:
                    json.dump(self.state, f, indent=1, sort_keys=True)
                os.replace(tmp, path)
        finally:
            os.close(self.lock_fd)
            self.lock_fd = None
        return False

    def save(self):
        self.dirty = True

    def peek(self):
        """Read-only snapshot of the state (takes the lock briefly)."""
        with self as st:
            return st


def container_id(name):
    return os.urandom(32).hex()


def digest(text):
    import hashlib

    return hashlib.sha256(text.encode()).hexdigest()


def new_container(name, spec, argv, image):
    """spec: a list of states, or {"states": [...], "health": [...], "exit_code": N}."""
    if spec is None:
        spec = ["running"]
    if isinstance(spec, list):
        spec = {"states": spec}
    states = spec.get("states") or ["running"]
    health = spec.get("health")
    if isinstance(health, str):
        health = [health]
    c = {
        "id": container_id(name),
        "states": list(states),
        "health": list(health) if health else None,
        "pos": 0,
        "loop": bool(spec.get("loop")),
        "starts": 0,
        "restarts": 0,
        "shown": None,
        "exit_code": int(spec.get("exit_code", 0)),
        "image": image or spec.get("image") or "fake/image:latest",
        "argv": argv,
        "labels": spec.get("labels") or {},
        "hold_last": float(spec.get("hold_last", 0)),
    }
    enter_state(c)
    return c


def shown_status(word):
    # "restarted": docker restarted the container between two reads, so it
    # is seen running again with a new start time and one more restart.
    return "running" if word == "restarted" else word


def enter_state(c):
    """Counts starts and restarts as docker does when the entry at pos is reached."""
    word = c["states"][min(c["pos"], len(c["states"]) - 1)]
    before = c.get("shown")
    if word == "restarted":
        c["starts"] = c.get("starts", 0) + 1
        c["restarts"] = c.get("restarts", 0) + 1
    elif word == "running" and before != "running":
        c["starts"] = c.get("starts", 0) + 1
    elif word == "restarting" and before != "restarting":
        # docker counts the restart when it schedules it; the start time
        # stays that of the run that ended.
        c["restarts"] = c.get("restarts", 0) + 1
        c["starts"] = max(c.get("starts", 0), 1)
    c["shown"] = shown_status(word)


def advance_state(c):
    """One step on in the state sequence: stays on the last entry, or wraps to
    the first with "loop" (a container that keeps crashing and restarting)."""
    if c["pos"] + 1 < len(c["states"]):
        c["pos"] += 1
    elif c.get("loop"):
        c["pos"] = 0
    else:
        c["pos"] += 1  # the health sequence may still be moving on
        return
    enter_state(c)


def set_states(c, states):
    c["states"], c["pos"], c["loop"] = list(states), 0, False
    enter_state(c)


def started_at(c):
    n = c.get("starts", 0)
    if n == 0:
        return "0001-01-01T00:00:00Z"
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(1704067200 + n)) + ".%09dZ" % (n * 1000 + 1)


def current_of(c):
    st = shown_status(c["states"][min(c["pos"], len(c["states"]) - 1)])
    hl = None
    if c.get("health"):
        hl = c["health"][min(c["pos"], len(c["health"]) - 1)]
    return st, hl


# ---------------------------------------------------------------- logging


def log_call(store, argv):
    rec = {"argv": argv, "cwd": os.getcwd(), "time": time.time(), "pid": os.getpid()}
    dbs = store.scenario.get("record_db_status")
    if isinstance(dbs, dict):
        rec["db_status"] = read_db_status(dbs)
    elif isinstance(dbs, list):
        rec["db_status"] = [read_db_status(d) if isinstance(d, dict) else None for d in dbs]
    line = (json.dumps(rec, ensure_ascii=False) + "\n").encode("utf-8", "surrogateescape")
    fd = os.open(os.path.join(store.dir, "calls.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def read_db_status(spec):
    try:
        import sqlite3

        table = spec.get("table", "deployments")
        if not table.replace("_", "").isalnum():
            return None
        uri = "file:%s?mode=ro" % spec["db"]
        con = sqlite3.connect(uri, uri=True, timeout=10)
        try:
            row = con.execute("SELECT status FROM %s WHERE id = ?" % table, (spec.get("id"),)).fetchone()
        finally:
            con.close()
        return row[0] if row else None
    except Exception:
        return None


# ---------------------------------------------------------------- overrides


def match_words(pattern, argv, exact):
    if len(pattern) > len(argv) or (exact and len(pattern) != len(argv)):
        return False
    for p, a in zip(pattern, argv):
        if p != "*" and p != a:
            return False
    return True


def apply_override(store, argv):
    rules = store.scenario.get("overrides") or []
    for i, rule in enumerate(rules):
        pat = rule.get("match")
        if not isinstance(pat, list) or not match_words(pat, argv, bool(rule.get("exact"))):
            continue
        times = rule.get("times")
        if times is not None:
            with store as st:
                key = str(i)
                n = st["hits"].get(key, 0)
                if n >= int(times):
                    continue
                st["hits"][key] = n + 1
                store.save()
        if rule.get("kill_group_after"):
            # After the answer (and the built-in behaviour): the whole process
            # group goes, the shell that ran docker on a node included.
            sig = getattr(signal, "SIG" + str(rule["kill_group_after"]).upper())
            atexit.register(lambda: os.killpg(os.getpgrp(), sig))
        if rule.get("leave_child"):
            leave_child(rule)
        if rule.get("wait_for_file"):
            if not wait_for_file(rule["wait_for_file"], float(rule.get("wait_timeout", 30))):
                write_out("stderr", "fake docker: timed out waiting for %s\n" % rule["wait_for_file"])
        if rule.get("sleep"):
            time.sleep(float(rule["sleep"]))
        if isinstance(rule.get("append"), dict):
            # Another writer changing a file while the command runs.
            with open(rule["append"]["path"], "a", encoding="utf-8") as f:
                f.write(rule["append"]["text"])
        if rule.get("passthrough"):
            return False
        if rule.get("signal"):
            write_out("stdout", text_of(rule, "stdout"))
            write_out("stderr", text_of(rule, "stderr"))
            os.kill(os.getpid(), getattr(signal, "SIG" + str(rule["signal"]).upper()))
        raise Exit(int(rule.get("exit", 0)), text_of(rule, "stdout"), text_of(rule, "stderr"))
    return False


# ---------------------------------------------------------------- helpers


def registry_host(image):
    first, sep, _ = image.partition("/")
    if sep and ("." in first or ":" in first or first == "localhost"):
        return first
    return "docker.io"


def no_such_container(name):
    return Exit(1, "", "Error response from daemon: No such container: %s\n" % name)


def is_fake_server(pid):
    """True when pid still is a health server started by this fake (guards against pid reuse)."""
    try:
        with open("/proc/%d/cmdline" % int(pid), "rb") as f:
            cmd = f.read()
    except OSError:
        return False
    return os.path.realpath(sys.argv[0]).encode() in cmd or b"fakes/docker" in cmd


def kill_server(st, key):
    pid = st["servers"].pop(key, None)
    if pid:
        if is_fake_server(pid):
            try:
                os.kill(int(pid), signal.SIGTERM)
            except (ProcessLookupError, PermissionError):
                pass
        return True
    return False


def start_health_server(spec, port, state_dir, name):
    """Start a detached HTTP server on 127.0.0.1:port; returns (pid, error)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.setsid()
            if os.fork() != 0:
                os._exit(0)
            import health_server  # noqa: sibling module

            health_server.serve(spec, port, w, os.path.join(state_dir, "http.log"), name)
        except BaseException as e:  # report and quit, never return into the caller's code
            try:
                os.write(w, ("error %s\n" % e).encode())
            except OSError:
                pass
        os._exit(0)
    os.close(w)
    os.waitpid(pid, 0)
    data = b""
    while True:
        chunk = os.read(r, 4096)
        if not chunk:
            break
        data += chunk
    os.close(r)
    text = data.decode("utf-8", "replace").strip()
    if text.startswith("ok "):
        return int(text.split()[1]), None
    return None, text or "health server did not start"


def host_port_from_mapping(m):
    parts = str(m).strip().strip('"').strip("'").split("/")[0].split(":")
    if len(parts) >= 2 and parts[-2].isdigit():
        return int(parts[-2])
    return None


# ---------------------------------------------------------------- compose file reading


def read_compose(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return f.read()
    except OSError as e:
        raise Exit(1, "", "open %s: %s\n" % (os.path.abspath(path), e.strerror.lower() if e.strerror else e))


def clean(v):
    v = v.strip()
    if " #" in v:
        v = v.split(" #", 1)[0].strip()
    return v.strip('"').strip("'")


def compose_services(text):
    """Minimal reading of a compose file: {service: {"image", "container_name", "ports", "labels"}}."""
    services = {}
    inside = False
    cur = None
    in_ports = False
    in_labels = False
    for line in text.split("\n"):
        raw = line.rstrip()
        t = raw.strip()
        if t == "services:":
            inside, cur = True, None
            continue
        if raw and not raw.startswith(" ") and t.endswith(":"):
            inside, cur = False, None
            continue
        if not inside or not t or t.startswith("#"):
            continue
        indent = len(raw) - len(raw.lstrip(" "))
        if indent in (2, 3) and t.endswith(":"):
            cur = t.rstrip(":")
            services[cur] = {"image": None, "container_name": None, "ports": [], "build": False, "labels": {}}
            in_ports = in_labels = False
            continue
        if cur is None or indent < 4:
            continue
        svc = services[cur]
        # labels: a block mapping ("key: value") or list ("- key=value") below it.
        if indent == 4 and t.startswith("labels:"):
            in_labels, in_ports = t[7:].strip() == "", False
            continue
        if in_labels and indent > 4:
            if t.startswith("-"):
                key, _, value = clean(t[1:]).partition("=")
            else:
                key, _, value = t.partition(":")
                key, value = clean(key), clean(value)
            svc["labels"][key] = value
            continue
        in_labels = False
        if indent < 6 or not t.startswith("-"):
            if t.startswith("image:") and svc["image"] is None:
                svc["image"] = clean(t[6:]) or None
            elif t.startswith("build:") and indent < 6:
                svc["build"] = True
            elif t.startswith("container_name:"):
                svc["container_name"] = clean(t[15:]) or None
            if t.startswith("ports:"):
                rest = t[6:].strip()
                in_ports = rest == ""
                if rest.startswith("["):
                    for item in rest.strip("[]").split(","):
                        if item.strip():
                            svc["ports"].append(clean(item))
            elif not t.startswith("-"):
                in_ports = False
        if in_ports and t.startswith("-"):
            svc["ports"].append(clean(t[1:]))
    return services


# ---------------------------------------------------------------- templates


def container_object(name, c):
    st, hl = current_of(c)
    state = {
        "Status": st,
        "Running": st == "running",
        "Paused": st == "paused",
        "Restarting": st == "restarting",
        "OOMKilled": False,
        "Dead": st == "dead",
        "Pid": 4242 if st == "running" else 0,
        "ExitCode": c.get("exit_code", 0) if st in ("exited", "dead") else 0,
        "Error": "",
        "StartedAt": started_at(c),
        "FinishedAt": "0001-01-01T00:00:00Z",
    }
    if hl is not None:
        state["Health"] = {"Status": hl, "FailingStreak": 0, "Log": []}
    return {
        "Id": c["id"],
        "Name": "/" + name,
        "State": state,
        "Image": "sha256:" + digest(c["image"]),
        "Config": {"Image": c["image"], "Labels": c.get("labels") or {}},
        "RestartCount": c.get("restarts", 0),
    }


def go_value(v):
    if v is True:
        return "true"
    if v is False:
        return "false"
    if v is None:
        return "<no value>"
    if isinstance(v, (dict, list)):
        return "map[...]"
    return str(v)


def tmpl_lookup(obj, path):
    if path == ".":
        return obj
    cur = obj
    for part in path.lstrip(".").split("."):
        if not isinstance(cur, dict) or part not in cur:
            return None
        cur = cur[part]
    return cur


def render_template(tmpl, obj):
    """Small subset of Go templates: {{.A.B}}, {{json .A}}, {{if .A}}..{{else}}..{{end}}."""
    tokens = []
    i = 0
    while i < len(tmpl):
        j = tmpl.find("{{", i)
        if j < 0:
            tokens.append(("text", tmpl[i:]))
            break
        if j > i:
            tokens.append(("text", tmpl[i:j]))
        k = tmpl.find("}}", j)
        if k < 0:
            return None
        tokens.append(("act", tmpl[j + 2:k].strip()))
        i = k + 2

    pos = 0

    def block(stop):
        nonlocal pos
        out = []
        while pos < len(tokens):
            kind, val = tokens[pos]
            if kind == "act" and val in stop:
                return "".join(out), val
            pos += 1
            if kind == "text":
                out.append(val)
                continue
            words = val.split()
            if len(words) == 1 and words[0].startswith("."):
                out.append(go_value(tmpl_lookup(obj, words[0])))
            elif len(words) == 2 and words[0] == "json" and words[1].startswith("."):
                out.append(json.dumps(tmpl_lookup(obj, words[1]), separators=(",", ":")))
            elif len(words) == 2 and words[0] == "if" and words[1].startswith("."):
                cond = tmpl_lookup(obj, words[1])
                yes, end = block(("else", "end"))
                no = ""
                if end == "else":
                    pos += 1
                    no, end = block(("end",))
                if end != "end":
                    raise ValueError("unterminated if")
                pos += 1
                out.append(yes if cond not in (None, False, "", 0, {}, []) else no)
            else:
                raise ValueError("unsupported action: " + val)
        return "".join(out), None

    try:
        text, stop = block(())
    except ValueError:
        return None
    return text


# ---------------------------------------------------------------- commands


def cmd_version(store, argv):
    raise Exit(0, "Docker version 24.0.7, build fake\n")


def cmd_info(store, argv):
    if argv == ["info"]:
        raise Exit(0, "Client:\n Version: 24.0.7 (fake)\nServer:\n Server Version: 24.0.7\n")
    if len(argv) == 3 and argv[1] == "--format":
        tmpl = argv[2]
    elif len(argv) == 2 and argv[1].startswith("--format="):
        tmpl = argv[1][len("--format="):]
    else:
        die_unsupported(argv)
    info = store.scenario.get("info") or {}
    defaults = {
        "{{.ServerVersion}}": "24.0.7\n",
        "{{json .Runtimes}}": '{"io.containerd.runc.v2":{"path":"runc"},'
        '"nvidia":{"path":"nvidia-container-runtime"},"runc":{"path":"runc"}}\n',
    }
    spec = info.get(tmpl, defaults.get(tmpl))
    if spec is None:
        die_unsupported(argv)
    if isinstance(spec, str):
        raise Exit(0, spec)
    raise Exit(int(spec.get("exit", 0)), text_of(spec, "stdout"), text_of(spec, "stderr"))


def cmd_image(store, argv):
    if len(argv) != 3 or argv[1] != "inspect":
        die_unsupported(argv)
    img = argv[2]
    st = store.peek()
    if img in st["images"]:
        obj = [{"Id": "sha256:" + digest(img), "RepoTags": [img]}]
        raise Exit(0, json.dumps(obj, indent=4) + "\n")
    raise Exit(1, "[]\n", "Error: No such image: %s\n" % img)


def cmd_manifest(store, argv):
    if len(argv) != 3 or argv[1] != "inspect":
        die_unsupported(argv)
    img = argv[2]
    sc = store.scenario.get("manifest") or {}
    spec = (sc.get("images") or {}).get(img)
    if spec is None:
        spec = (sc.get("hosts") or {}).get(registry_host(img))
    if spec is None:
        spec = sc.get("default") or {"exit": 1, "stderr": "no such manifest: %s\n" % img}
    if spec.get("barrier") and not meet_at_barrier(store.dir, img, spec["barrier"]):
        raise Exit(1, "", "fake docker: not all probes met at the barrier\n")
    if spec.get("after") and not wait_until_probe_ended(store.dir, spec["after"], 60):
        raise Exit(1, "", "fake docker: the probe of %s did not end\n" % spec["after"])
    if spec.get("delay"):
        time.sleep(float(spec["delay"]))
    code = int(spec.get("exit", 0))
    out = text_of(spec, "stdout")
    if code == 0 and not out:
        out = '{\n   "schemaVersion": 2,\n   "mediaType": "application/vnd.docker.distribution.manifest.list.v2+json"\n}\n'
    raise Exit(code, out, text_of(spec, "stderr"))


def meet_at_barrier(state_dir, img, barrier):
    """Waits until `parties` calls have arrived, at most `timeout` s; False when
    this call gave up or another one did. Events go to barrier.log."""
    parties = int(barrier.get("parties", 1))
    timeout = float(barrier.get("timeout", 60))
    name = str(barrier.get("name", "default"))
    if not name.isalnum():
        raise Exit(UNSUPPORTED, "", "fake docker: barrier name must be letters and digits\n")
    room = os.path.join(state_dir, "barrier", name)
    os.makedirs(room, exist_ok=True)
    log_path = os.path.join(state_dir, "barrier.log")

    def note(event, arrived):
        rec = {"event": event, "barrier": name, "image": img, "pid": os.getpid(), "arrived": arrived,
               "time": time.time()}
        fd = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
        try:
            os.write(fd, (json.dumps(rec) + "\n").encode())
        finally:
            os.close(fd)

    def arrivals():
        return sum(1 for n in os.listdir(room) if n.startswith("arrived-"))

    open(os.path.join(room, "arrived-%d" % os.getpid()), "w").close()
    note("arrived", arrivals())
    deadline = time.time() + timeout
    while True:
        count = arrivals()
        if count >= parties:
            note("passed", count)
            return True
        if os.path.exists(os.path.join(room, "broken")):
            note("gave_up", count)
            return False
        if time.time() >= deadline:
            open(os.path.join(room, "broken"), "w").close()
            note("gave_up", count)
            return False
        time.sleep(0.05)


def wait_until_probe_ended(state_dir, img, timeout):
    """Waits until the call `manifest inspect IMG` was logged and its process
    is gone (reaped by its caller), at most `timeout` s."""
    deadline = time.time() + timeout
    want = ["manifest", "inspect", img]
    pid = None
    while time.time() < deadline:
        if pid is None:
            try:
                with open(os.path.join(state_dir, "calls.log"), "r", encoding="utf-8", errors="replace") as f:
                    for line in f:
                        try:
                            rec = json.loads(line)
                        except ValueError:
                            continue
                        if rec.get("argv") == want:
                            pid = int(rec["pid"])
            except OSError:
                pass
        if pid is not None and not os.path.exists("/proc/%d" % pid):
            return True
        time.sleep(0.02)
    return False


def leave_child(rule):
    # A child of the fake's own, in its process group, with the same command
    # line: it waits like the rule (or wait_timeout s) and ends by itself.
    if os.fork() == 0:
        try:
            os.close(1)
            os.close(2)
            wait_for_file(rule.get("wait_for_file") or "/nonexistent", float(rule.get("wait_timeout", 30)))
        finally:
            os._exit(0)


def wait_for_file(path, timeout):
    deadline = time.time() + timeout
    while not os.path.exists(path):
        if time.time() >= deadline:
            return False
        time.sleep(0.02)
    return True


def cmd_pull(store, argv):
    if len(argv) != 2 or argv[1].startswith("-"):
        die_unsupported(argv)
    img = argv[1]
    sc = store.scenario.get("pull") or {}
    spec = (sc.get("images") or {}).get(img)
    if spec is None:
        spec = sc.get("default")
    if spec is None:
        tag = img.rsplit(":", 1)[1] if ":" in img.rsplit("/", 1)[-1] else "latest"
        spec = {
            "steps": [
                {"stream": "stdout", "data": "%s: Pulling from %s\n" % (tag, img.rsplit(":", 1)[0])},
                {"stream": "stdout", "data": "Digest: sha256:%s\n" % digest(img)},
                {"stream": "stdout", "data": "Status: Downloaded newer image for %s\n" % img},
            ],
            "exit": 0,
        }
    for step in spec.get("steps") or []:
        if step.get("wait_for_file"):
            if not wait_for_file(step["wait_for_file"], float(step.get("wait_timeout", 30))):
                write_out("stderr", "fake docker: timed out waiting for %s\n" % step["wait_for_file"])
        if step.get("sleep"):
            time.sleep(float(step["sleep"]))
        data = text_of(step, "data")
        if data:
            write_out(step.get("stream", "stdout"), data)
    sig = spec.get("signal")
    if sig:
        os.kill(os.getpid(), getattr(signal, "SIG" + str(sig).upper()))
        time.sleep(5)
    code = int(spec.get("exit", 0))
    if code == 0 and spec.get("add_image", True):
        with store as st:
            if img not in st["images"]:
                st["images"].append(img)
                store.save()
    raise Exit(code)


def cmd_tag(store, argv):
    if len(argv) != 3:
        die_unsupported(argv)
    src, dst = argv[1], argv[2]
    with store as st:
        if src not in st["images"]:
            raise Exit(1, "", "Error response from daemon: No such image: %s\n" % src)
        if dst not in st["images"]:
            st["images"].append(dst)
            store.save()
    raise Exit(0)


def cmd_build(store, argv):
    # build -f DF -t IMG [--build-arg K=V]... CTX
    if len(argv) < 6 or argv[1] != "-f" or argv[3] != "-t":
        die_unsupported(argv)
    df, img = argv[2], argv[4]
    rest = argv[5:]
    ctx = rest[-1]
    args = rest[:-1]
    if len(args) % 2 != 0 or ctx.startswith("-"):
        die_unsupported(argv)
    for i in range(0, len(args), 2):
        if args[i] != "--build-arg" or "=" not in args[i + 1]:
            die_unsupported(argv)
    if not os.path.isdir(ctx):
        raise Exit(1, "", 'ERROR: unable to prepare context: path "%s" not found\n' % ctx)
    if not os.path.isfile(df):
        raise Exit(1, "", "ERROR: failed to solve: failed to read dockerfile: open %s: no such file or directory\n" % df)
    sc = store.scenario.get("build") or {}
    spec = (sc.get("images") or {}).get(img) or sc.get("default") or {}
    code = int(spec.get("exit", 0))
    out = text_of(spec, "stdout")
    if code == 0 and not out and "stdout" not in spec:
        out = "#1 [internal] load build definition from %s\n#9 naming to docker.io/%s done\n" % (os.path.basename(df), img)
    if code == 0 and spec.get("add_image", True):
        with store as st:
            if img not in st["images"]:
                st["images"].append(img)
                store.save()
    raise Exit(code, out, text_of(spec, "stderr"))


def cmd_inspect(store, argv):
    words = argv[1:]
    tmpl = None
    names = []
    i = 0
    while i < len(words):
        w = words[i]
        if w in ("--format", "-f") and i + 1 < len(words):
            tmpl = words[i + 1]
            i += 2
            continue
        if w.startswith("--format="):
            tmpl = w[len("--format="):]
        elif w.startswith("-"):
            die_unsupported(argv)
        else:
            names.append(w)
        i += 1
    if len(names) != 1:
        die_unsupported(argv)
    name = names[0]
    with store as st:
        c = st["containers"].get(name)
        if c is None:
            raise Exit(1, "", "Error: No such object: %s\n" % name)
        obj = container_object(name, c)
        if tmpl is None:
            text = json.dumps([obj], indent=4)
        else:
            text = render_template(tmpl, obj)
            if text is None:
                die_unsupported(argv)
        # The state moves on with each read of it; a read of the labels or
        # the image alone is no look at the state.
        reads_state = tmpl is None or ".State" in tmpl or ".RestartCount" in tmpl
        hold = c.get("hold_last", 0) if reads_state and c["pos"] == len(c["states"]) - 1 else 0
        if reads_state:
            advance_state(c)
            store.save()
    if hold:
        time.sleep(hold)
    raise Exit(0, text + "\n")


def cmd_rm(store, argv):
    if len(argv) != 3 or argv[1] != "-f":
        die_unsupported(argv)
    name = argv[2]
    with store as st:
        if name not in st["containers"]:
            # docker's rm -f says so but still exits 0 for a missing container.
            raise Exit(0, "", "Error: No such container: %s\n" % name)
        del st["containers"][name]
        kill_server(st, name)
        store.save()
    raise Exit(0, name + "\n")


def cmd_start_stop(store, argv):
    if len(argv) != 2 or argv[1].startswith("-"):
        die_unsupported(argv)
    name = argv[1]
    with store as st:
        c = st["containers"].get(name)
        if c is None:
            raise no_such_container(name)
        set_states(c, ["running"] if argv[0] == "start" else ["exited"])
        if argv[0] == "stop":
            kill_server(st, name)
        store.save()
    raise Exit(0, name + "\n")


def run_name(words):
    for i, w in enumerate(words):
        if w == "--name" and i + 1 < len(words):
            return words[i + 1]
        if w.startswith("--name="):
            return w[len("--name="):]
    return None


def published_port(words):
    for i, w in enumerate(words):
        if w in ("-p", "--publish") and i + 1 < len(words):
            return host_port_from_mapping(words[i + 1])
        if w.startswith("--publish="):
            return host_port_from_mapping(w[len("--publish="):])
    return None


def cmd_run(store, argv):
    if len(argv) < 3 or argv[1] != "-d":
        die_unsupported(argv)
    words = argv[2:]
    name = run_name(words)
    if name is None:
        name = "fake_" + container_id("anon")[:12]
    sc = store.scenario.get("run") or {}
    spec = (sc.get("containers") or {}).get(name) or sc.get("default") or {}
    if int(spec.get("exit", 0)) != 0:
        raise Exit(int(spec["exit"]), text_of(spec, "stdout"), text_of(spec, "stderr"))
    with store as st:
        old = st["containers"].get(name)
        if old is not None:
            raise Exit(
                125,
                "",
                'docker: Error response from daemon: Conflict. The container name "/%s" is already in use by '
                'container "%s". You have to remove (or rename) that container to be able to reuse that name.\n'
                "See 'docker run --help'.\n" % (name, old["id"]),
            )
        c = new_container(name, spec if spec.get("states") else None, argv, None)
        if spec.get("health"):
            c["health"] = [spec["health"]] if isinstance(spec["health"], str) else list(spec["health"])
        st["containers"][name] = c
        store.save()
    health = spec.get("http")
    if isinstance(health, dict):
        port = health.get("port") or published_port(words)
        if not port:
            raise Exit(UNSUPPORTED, "", "fake docker: run health server for %s needs a port\n" % name)
        pid, err = start_health_server(health, int(port), store.dir, name)
        if err:
            with store as st:
                if name in st["containers"]:
                    set_states(st["containers"][name], ["created"])
                    store.save()
            with store as st:
                st["containers"].pop(name, None)
                store.save()
            raise Exit(125, "", "docker: Error response from daemon: %s.\n" % err)
        with store as st:
            st["servers"][name] = pid
            store.save()
    raise Exit(0, c["id"] + "\n")


def cmd_network(store, argv):
    if len(argv) != 3 or argv[1] != "inspect":
        die_unsupported(argv)
    name = argv[2]
    st = store.peek()
    if name in st["networks"]:
        obj = [{"Name": name, "Id": digest(name), "Driver": "bridge"}]
        raise Exit(0, json.dumps(obj, indent=4) + "\n")
    raise Exit(1, "[]\n", "Error response from daemon: network %s not found\n" % name)


def ps_filter_matches(name, c, flt):
    key, _, value = flt.partition("=")
    if key == "label":
        lkey, eq, lvalue = value.partition("=")
        labels = c.get("labels") or {}
        return lkey in labels and (not eq or labels[lkey] == lvalue)
    if key == "name":
        return value in name
    if key == "status":
        return current_of(c)[0] == value
    return None


def cmd_ps(store, argv):
    """docker ps [-a] [--filter K=V]... [--format T | -q] [--no-trunc]: as docker does, every label filter
    must hold, and of the filters of another key one; without -a only running containers."""
    words = argv[1:]
    every, quiet, no_trunc, tmpl, filters = False, False, False, None, []
    i = 0
    while i < len(words):
        w = words[i]
        if w in ("-a", "--all"):
            every = True
        elif w in ("-q", "--quiet"):
            quiet = True
        elif w == "--no-trunc":
            no_trunc = True
        elif w in ("--filter", "-f", "--format") and i + 1 < len(words):
            if w == "--format":
                tmpl = words[i + 1]
            else:
                filters.append(words[i + 1])
            i += 2
            continue
        elif w.startswith("--filter="):
            filters.append(w[len("--filter="):])
        elif w.startswith("--format="):
            tmpl = w[len("--format="):]
        else:
            die_unsupported(argv)
        i += 1
    st = store.peek()
    lines = []
    for name, c in st["containers"].items():
        state, _ = current_of(c)
        if not every and state != "running":
            continue
        by_key = {}
        for flt in filters:
            hit = ps_filter_matches(name, c, flt)
            if hit is None:
                die_unsupported(argv)
            by_key.setdefault(flt.partition("=")[0], []).append(hit)
        if not all(all(hits) if key == "label" else any(hits) for key, hits in by_key.items()):
            continue
        cid = c["id"] if no_trunc else c["id"][:12]
        if quiet:
            lines.append(cid)
            continue
        row = {"ID": cid, "Names": name, "Image": c["image"], "State": state,
               "Labels": ",".join("%s=%s" % kv for kv in sorted((c.get("labels") or {}).items()))}
        text = render_template(tmpl or "{{.ID}} {{.Image}} {{.State}} {{.Names}}", row)
        if text is None:
            die_unsupported(argv)
        lines.append(text)
    raise Exit(0, "".join(l + "\n" for l in lines))


def read_counted(fd, limit):
    """Reads fd to its end (or `limit` bytes when not None): (byte count, sha256 hex)."""
    import hashlib

    h = hashlib.sha256()
    count = 0
    while limit is None or count < limit:
        want = 1 << 20 if limit is None else min(1 << 20, limit - count)
        chunk = os.read(fd, want)
        if not chunk:
            break
        h.update(chunk)
        count += len(chunk)
    return count, h.hexdigest()


def cmd_load(store, argv):
    sc = store.scenario.get("load") or {}
    limit = sc.get("read_bytes")
    limit = None if limit is None else int(limit)
    if argv == ["load"]:
        source = "stdin"
        count, sha = read_counted(0, limit)
    elif len(argv) == 3 and argv[1] == "-i":
        if not os.path.isfile(argv[2]):
            raise Exit(1, "", "open %s: no such file or directory\n" % argv[2])
        source = argv[2]
        with open(argv[2], "rb") as f:
            count, sha = read_counted(f.fileno(), limit)
    else:
        die_unsupported(argv)
    with store as st:
        st.setdefault("loads", []).append({"source": source, "bytes": count, "sha256": sha})
        store.save()
    code = int(sc.get("exit", 0))
    out = "".join("Loaded image: %s\n" % img for img in sc.get("images", []))
    if code == 0:
        with store as st:
            for img in sc.get("images", []):
                if img not in st["images"]:
                    st["images"].append(img)
            store.save()
    raise Exit(code, text_of(sc, "stdout") or out, text_of(sc, "stderr"))


# ---------------------------------------------------------------- compose


def compose_project_name(path, text):
    """As compose v2 names the project: COMPOSE_PROJECT_NAME, else the file's top-level `name:`, else the
    base name of the file's directory; lower-cased, other characters than a-z, 0-9, _ and - dropped, and
    leading _ and - as well."""
    name = os.environ.get("COMPOSE_PROJECT_NAME") or ""
    if not name:
        for line in text.split("\n"):
            if line.startswith("name:"):
                name = clean(line[5:])
                break
    if not name:
        name = os.path.basename(os.path.dirname(os.path.abspath(path)))
    name = "".join(ch for ch in name.lower() if ch.isascii() and (ch.isalnum() or ch in "_-"))
    return name.lstrip("_-")


def compose_service_spec(store, svc):
    sc = store.scenario.get("compose") or {}
    return (sc.get("services") or {}).get(svc) or sc.get("default") or {}


def compose_target(path, svc):
    """The service's block and the name compose v2 gives its container: container_name, else
    <project>-<service>-1."""
    text = read_compose(path)
    services = compose_services(text)
    if svc not in services:
        raise Exit(1, "", "no such service: %s\n" % svc)
    info = services[svc]
    return info, info["container_name"] or "%s-%s-1" % (compose_project_name(path, text), svc)


def compose_labels(path, svc):
    return {"com.docker.compose.project": compose_project_name(path, read_compose(path)),
            "com.docker.compose.service": svc, "com.docker.compose.container-number": "1",
            "com.docker.compose.oneoff": "False"}


def compose_containers(st, path, svc, name):
    """The service's containers as compose finds them, by the project's and the service's labels. A
    container a scenario seeded without any compose label stands for the one compose would have made
    under `name`."""
    labels = compose_labels(path, svc)
    found = []
    for n, c in st["containers"].items():
        cl = c.get("labels") or {}
        if cl.get("com.docker.compose.project") == labels["com.docker.compose.project"] and \
                cl.get("com.docker.compose.service") == svc:
            found.append(n)
        elif n == name and not any(k.startswith("com.docker.compose.") for k in cl):
            found.append(n)
    return found


def cmd_compose(store, argv):
    if argv[1:2] == ["version"]:
        raise Exit(0, "Docker Compose version v2.24.0 (fake)\n")
    if len(argv) < 4 or argv[1] != "-f":
        die_unsupported(argv)
    path = argv[2]
    words = argv[3:]
    if words == ["config", "--images"]:
        # v2 names the image of a service with `build:` and no `image:` <project>-<service>.
        text = read_compose(path)
        seen = []
        for svc, info in compose_services(text).items():
            image = info["image"]
            if not image and info["build"]:
                image = compose_project_name(path, text) + "-" + svc
            if image and image not in seen:
                seen.append(image)
        raise Exit(0, "".join(i + "\n" for i in seen))
    if len(words) == 3 and words[:2] == ["up", "-d"]:
        compose_up(store, path, words[2])
    if len(words) == 2 and words[0] == "stop":
        svc = words[1]
        _, name = compose_target(path, svc)
        with store as st:
            found = compose_containers(st, path, svc, name)
            for n in found:
                kill_server(st, n)
                set_states(st["containers"][n], ["exited"])
            store.save()
        raise Exit(0, "", "".join(" Container %s  Stopped\n" % n for n in found))
    if len(words) == 3 and words[:2] == ["rm", "-f"]:
        svc = words[2]
        _, name = compose_target(path, svc)
        with store as st:
            found = compose_containers(st, path, svc, name)
            for n in found:
                st["containers"].pop(n, None)
                kill_server(st, n)
            store.save()
        raise Exit(0, "", "".join(" Container %s  Removed\n" % n for n in found) or "No stopped containers\n")
    if len(words) == 2 and words[0] == "pull":
        svc = words[1]
        info, _ = compose_target(path, svc)
        spec = compose_service_spec(store, svc).get("pull") or {}
        code = int(spec.get("exit", 0))
        if code == 0 and info["image"]:
            with store as st:
                if info["image"] not in st["images"]:
                    st["images"].append(info["image"])
                    store.save()
        raise Exit(code, text_of(spec, "stdout"), text_of(spec, "stderr") or (" %s Pulled\n" % svc if code == 0 else ""))
    if words[0] == "ps" and words[-2:] == ["--format", "json"] and len(words) in (3, 4):
        svc = words[1] if len(words) == 4 else None
        services = compose_services(read_compose(path))
        st = store.peek()
        lines = []
        for s, info in services.items():
            if svc is not None and s != svc:
                continue
            found = compose_containers(st, path, s, compose_target(path, s)[1])
            if not found:
                continue
            name = found[0]
            c = st["containers"][name]
            state, health = current_of(c)
            lines.append(json.dumps({"Name": name, "Service": s, "State": state, "Health": health or "",
                                     "Image": c["image"], "ID": c["id"][:12]}, separators=(",", ":")))
        raise Exit(0, "".join(l + "\n" for l in lines))
    # Any other compose words are accepted and do nothing.
    raise Exit(0)


def compose_up(store, path, svc):
    info, name = compose_target(path, svc)
    spec = compose_service_spec(store, svc)
    up = spec.get("up") or {}
    if int(up.get("exit", 0)) != 0:
        # compose creates the container before it starts it: a start that
        # fails (a taken port, a missing runtime) leaves it "created".
        if up.get("created", True):
            with store as st:
                c = new_container(name, {"states": ["created"], "labels": compose_labels(path, svc)}, None,
                                  info["image"])
                if name in st["containers"]:
                    c["id"] = st["containers"][name]["id"]
                st["containers"][name] = c
                store.save()
        raise Exit(int(up["exit"]), text_of(up, "stdout"), text_of(up, "stderr"))
    cspec = {"states": spec.get("states") or ["running"], "health": spec.get("health"),
             "exit_code": spec.get("exit_code", 0), "hold_last": spec.get("hold_last", 0),
             "labels": {**info["labels"], **(spec.get("labels") or {}), **compose_labels(path, svc)}}
    with store as st:
        old_pid = st["servers"].get(name)
        old_pid_killed = kill_server(st, name)
        c = new_container(name, cspec, None, info["image"])
        if name in st["containers"]:
            c["id"] = st["containers"][name]["id"]
        st["containers"][name] = c
        store.save()
    if old_pid_killed:
        # The earlier server lets go of the port once it is gone.
        deadline = time.time() + 30
        while is_fake_server(old_pid) and time.time() < deadline:
            time.sleep(0.02)
    health = spec.get("http")
    if isinstance(health, dict):
        port = health.get("port")
        if not port:
            for m in info["ports"]:
                port = host_port_from_mapping(m)
                if port:
                    break
        if not port:
            raise Exit(UNSUPPORTED, "", "fake docker: no host port for service %s\n" % svc)
        pid, err = start_health_server(health, int(port), store.dir, name)
        if err:
            with store as st:
                if name in st["containers"]:
                    set_states(st["containers"][name], ["created"])
                    store.save()
            raise Exit(1, "", "Error response from daemon: driver failed programming external connectivity on "
                              "endpoint %s: %s\n" % (name, err))
        with store as st:
            st["servers"][name] = pid
            store.save()
    raise Exit(0, text_of(up, "stdout"), text_of(up, "stderr") or " Container %s  Started\n" % name)


COMMANDS = {
    "--version": cmd_version,
    "version": cmd_version,
    "info": cmd_info,
    "image": cmd_image,
    "manifest": cmd_manifest,
    "pull": cmd_pull,
    "tag": cmd_tag,
    "build": cmd_build,
    "inspect": cmd_inspect,
    "rm": cmd_rm,
    "start": cmd_start_stop,
    "stop": cmd_start_stop,
    "run": cmd_run,
    "network": cmd_network,
    "ps": cmd_ps,
    "load": cmd_load,
    "compose": cmd_compose,
}


def state_dir_from_env():
    d = os.environ.get("FAKE_DOCKER_STATE")
    if d:
        return d
    # Several nodes behind one sshd: one state dir per server address the
    # session came in on (the third word of SSH_CONNECTION).
    nodes = os.environ.get("FAKE_DOCKER_NODE_STATES")
    connection = os.environ.get("SSH_CONNECTION", "").split()
    if nodes and len(connection) == 4:
        return os.path.join(nodes, connection[2])
    # Over ssh the environment is not passed on: a file in the home directory may name the state dir.
    try:
        with open(os.path.join(os.path.expanduser("~"), ".fake-docker-state"), "r") as f:
            d = f.read().strip()
            if d:
                return d
    except OSError:
        pass
    return None


def main():
    argv = sys.argv[1:]
    sdir = state_dir_from_env()
    if not sdir:
        write_out("stderr", "fake docker: FAKE_DOCKER_STATE is not set\n")
        return UNSUPPORTED
    if not os.path.isdir(sdir):
        write_out("stderr", "fake docker: state directory %s does not exist\n" % sdir)
        return UNSUPPORTED
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
    try:
        store = Store(sdir)
        log_call(store, argv)
        if not argv:
            die_unsupported(argv)
        apply_override(store, argv)
        handler = COMMANDS.get(argv[0])
        if handler is None:
            die_unsupported(argv)
        handler(store, argv)
        return 0
    except Exit as e:
        write_out("stdout", e.stdout)
        write_out("stderr", e.stderr)
        return e.code
