"""Shared body of the systemctl and systemd-run test doubles (no systemd as init here).

Driven by the directory named in FAKE_SYSTEMD_STATE:
  scenario.json  written by the test (optional), read on every call;
  state.json     kept here: transient units set up, unit reloads, restarts;
  calls.log      one JSON object per call, appended before anything else happens.
Only the argument shapes the engine uses are accepted; anything else exits 125.
See README.md next to this file.
"""

import fcntl
import json
import os
import sys
import time

UNSUPPORTED = 125


def write(fd, text):
    if text:
        os.write(fd, text.encode("utf-8", "surrogateescape"))


def state_dir(prog):
    d = os.environ.get("FAKE_SYSTEMD_STATE", "")
    if not d or not os.path.isdir(d):
        write(2, "fake %s: FAKE_SYSTEMD_STATE is not an existing directory\n" % prog)
        sys.exit(UNSUPPORTED)
    return d


def log_call(d, prog, argv):
    line = json.dumps({"prog": prog, "argv": argv, "time": time.time(),
                       "pid": os.getpid(), "ppid": os.getppid()})
    fd = os.open(os.path.join(d, "calls.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (line + "\n").encode("utf-8", "surrogateescape"))
    finally:
        os.close(fd)


def read_json(path, default):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


class State:
    """state.json under an flock, seeded from the scenario on first use."""

    def __init__(self, d, scenario):
        self.d = d
        self.lock = open(os.path.join(d, "state.lock"), "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.path = os.path.join(d, "state.json")
        self.data = read_json(self.path, None)
        if self.data is None:
            self.data = {
                "units": {name: {"seeded": True} for name in scenario.get("units", [])},
                "reloads": [],
                "restarts": [],
            }

    def save(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.data, f)
        os.replace(tmp, self.path)
        fcntl.flock(self.lock, fcntl.LOCK_UN)
        self.lock.close()


def scripted(spec):
    """An outcome object {"exit", "stdout", "stderr"} of the scenario, or None."""
    if not isinstance(spec, dict):
        return None
    write(1, spec.get("stdout", ""))
    write(2, spec.get("stderr", ""))
    return int(spec.get("exit", 0))


def unsupported(prog, argv):
    write(2, "fake %s: unsupported arguments: %s\n" % (prog, " ".join(argv)))
    return UNSUPPORTED


def systemctl(d, scenario, argv):
    spec = scenario.get("systemctl", {})
    if argv == ["daemon-reload"]:
        code = scripted(spec.get("daemon-reload"))
        if code is not None and code != 0:
            return code
        unit_dir = scenario.get("unit_dir", "/lib/systemd/system")
        try:
            files = sorted(os.listdir(unit_dir))
        except OSError:
            files = []
        st = State(d, scenario)
        st.data["reloads"].append({"time": time.time(), "unit_files": files})
        st.save()
        return 0 if code is None else code
    if len(argv) == 2 and argv[0] == "restart":
        code = scripted(spec.get("restart"))
        if code is not None and code != 0:
            return code
        st = State(d, scenario)
        st.data["restarts"].append(argv[1])
        st.save()
        return 0
    return unsupported("systemctl", argv)


def systemd_run(d, scenario, argv):
    unit = None
    description = None
    on_active = None
    collect = False
    i = 0
    while i < len(argv) and argv[i].startswith("--"):
        word = argv[i]
        if word == "--collect":
            collect = True
        elif word in ("--unit", "--description") and i + 1 < len(argv):
            i += 1
            if word == "--unit":
                unit = argv[i]
            else:
                description = argv[i]
        elif word.startswith("--unit="):
            unit = word[len("--unit="):]
        elif word.startswith("--on-active="):
            on_active = word[len("--on-active="):]
        else:
            return unsupported("systemd-run", argv)
        i += 1
    command = argv[i:]
    if not unit or not command:
        return unsupported("systemd-run", argv)
    st = State(d, scenario)
    if unit in st.data["units"]:
        st.save()
        write(2, "Failed to start transient timer unit: Unit %s.timer already exists.\n" % unit)
        return 1
    code = scripted(scenario.get("systemd_run"))
    if code is not None and code != 0:
        st.save()
        return code
    st.data["units"][unit] = {"description": description, "on_active": on_active,
                              "collect": collect, "command": command}
    st.save()
    if code is None:
        if on_active is not None:
            write(2, "Running timer as unit: %s.timer\n" % unit)
            write(2, "Will run service as unit: %s.service\n" % unit)
        else:
            write(2, "Running as unit: %s.service\n" % unit)
    return 0


def main(prog):
    argv = sys.argv[1:]
    d = state_dir(prog)
    log_call(d, prog, argv)
    scenario = read_json(os.path.join(d, "scenario.json"), {})
    handler = systemctl if prog == "systemctl" else systemd_run
    sys.exit(handler(d, scenario, argv))
