#!/usr/bin/python3
"""Backend stand-in started by the console doubles: after a delay, an HTTP
server on 127.0.0.1:PORT that logs "METHOD TARGET" per request (flushed at
once), answers /health with --health-status (200) and every other path with a small page. It
quits by itself after --lifetime seconds."""
import argparse
import http.server
import os
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--log", required=True)
    parser.add_argument("--pid-file", required=True)
    parser.add_argument("--lifetime", type=float, default=60.0)
    parser.add_argument("--health-status", type=int, default=200)
    args = parser.parse_args()
    with open(args.pid_file, "w") as f:
        f.write(str(os.getpid()))
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    time.sleep(args.delay_ms / 1000.0)
    log = open(args.log, "a", buffering=1)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            log.write("%s %s\n" % (self.command, self.path))
            health = self.path == "/health"
            body = b"ok" if health else b"<!doctype html><title>console</title>web console"
            self.send_response(args.health_status if health else 200)
            self.send_header("Content-Type", "text/plain" if self.path == "/health" else "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *unused):
            pass

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
