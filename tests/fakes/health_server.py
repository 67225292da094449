"""Background HTTP server started by the fake docker for a container's health path.

serve() runs in an already detached process (new session, second fork).  It binds
127.0.0.1:<port> (or <host>:<port>), reports "ok <pid>" (or "error <text>") on the pipe fd it is given,
drops every other descriptor and answers every request with the configured status.

Server spec keys (all optional):
  host            loopback address to listen on (127.0.0.1), e.g. a node's 127.0.0.2
  status          status code once ready (200)
  body            response body ('{"status":"ok"}')
  ready_after     seconds after start before `status` is answered; before that `status_before`
  status_before   status while not ready (503)
  sequence        list of status codes, one per request, staying on the last (overrides status)
  bind_after      seconds to wait before listening at all (connection refused until then)
  response_delay  seconds to wait before each answer
  lifetime        seconds after which the server quits on its own (600)
"""

import json
import os
import socket
import threading
import time

REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently", 404: "Not Found",
           500: "Internal Server Error", 503: "Service Unavailable"}


def _close_other_fds(keep):
    try:
        fds = [int(x) for x in os.listdir("/proc/self/fd")]
    except OSError:
        fds = list(range(3, 1024))
    for fd in fds:
        if fd > 2 and fd not in keep:
            try:
                os.close(fd)
            except OSError:
                pass


def _null_stdio():
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    if null > 2:
        os.close(null)


def _bind(host, port):
    if not host.startswith("127."):
        raise OSError(0, "only loopback addresses are served")
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(64)
    return s


def serve(spec, port, report_fd, log_path, name):
    started = time.time()
    _null_stdio()
    _close_other_fds({report_fd})
    os.chdir("/")
    bind_after = float(spec.get("bind_after", 0) or 0)
    host = str(spec.get("host") or "127.0.0.1")
    sock = None
    if bind_after <= 0:
        try:
            sock = _bind(host, port)
        except OSError as e:
            os.write(report_fd, ("error Bind for %s:%d failed: %s\n" % (host, port, e.strerror)).encode())
            os.close(report_fd)
            return
    os.write(report_fd, ("ok %d\n" % os.getpid()).encode())
    os.close(report_fd)

    lifetime = float(spec.get("lifetime", 600) or 600)
    status = int(spec.get("status", 200))
    before = int(spec.get("status_before", 503))
    ready_after = float(spec.get("ready_after", 0) or 0)
    delay = float(spec.get("response_delay", 0) or 0)
    body = spec.get("body", '{"status":"ok"}').encode("utf-8")
    sequence = [int(x) for x in spec.get("sequence") or []]
    counter = {"n": 0}
    lock = threading.Lock()

    def pick_status():
        with lock:
            n = counter["n"]
            counter["n"] += 1
        if sequence:
            return sequence[min(n, len(sequence) - 1)]
        return status if time.time() - started >= ready_after else before

    def log(path_text, code):
        try:
            line = json.dumps({"name": name, "port": port, "path": path_text, "status": code,
                               "time": time.time()}) + "\n"
            fd = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
            os.write(fd, line.encode())
            os.close(fd)
        except OSError:
            pass

    def handle(conn):
        try:
            conn.settimeout(10)
            data = b""
            while b"\r\n\r\n" not in data and len(data) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            first = data.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
            path_text = first[1] if len(first) > 1 else ""
            if delay:
                time.sleep(delay)
            code = pick_status()
            log(path_text, code)
            head = "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" \
                   "Connection: close\r\n\r\n" % (code, REASONS.get(code, "Status"), len(body))
            conn.sendall(head.encode() + body)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    if sock is None:
        time.sleep(bind_after)
        try:
            sock = _bind(host, port)
        except OSError:
            os._exit(1)
    sock.settimeout(0.5)
    while time.time() - started < lifetime:
        try:
            conn, _ = sock.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        threading.Thread(target=handle, args=(conn,), daemon=True).start()
    os._exit(0)
