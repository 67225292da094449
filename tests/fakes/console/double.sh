#!/bin/sh
# Stateful double of `systemctl` and `kelvm` for the console's backend
# autostart tests (this machine has no systemd and no backend tool), and of
# `xdg-open` (no desktop browser) for its link hand-off. Installed under those
# names (symlinks); see tests/fakes/README.md.
#
# FAKE_CONSOLE_STATE (required, an existing directory):
#   calls.log        one line per call, appended:
#                    <key>\t<argv words joined by blanks>\tURL=..\tHOST=..\tPORT=..\tDMABUF=..
#   <key>.count      calls so far per key
#   <key>.behaviour  what the next calls do (default "exit 0"):
#                      exit N                    exit with N
#                      hang                      never exit (until killed)
#                      signal N                  kill itself with signal N
#                      start-backend DELAY_MS [HEALTH]
#                                                exit 0, then start the backend stand-in on
#                                                127.0.0.1:$KELVMANAGER_CONSOLE_PORT after the
#                                                delay, its /health answering HEALTH (200)
#                                                (its pid in backend.pid, log in backend.log)
# <key> is "systemctl-user" (systemctl --user ...), "systemctl-system", "kelvm" or
# "xdg-open".
state="${FAKE_CONSOLE_STATE:-}"
if [ -z "$state" ] || [ ! -d "$state" ]; then
  echo "console double: FAKE_CONSOLE_STATE is not a directory" >&2
  exit 125
fi
here="$(cd "$(dirname "$0")" && pwd)"
case "$(basename "$0")" in
  systemctl) if [ "${1:-}" = "--user" ]; then key=systemctl-user; else key=systemctl-system; fi ;;
  kelvm) key=kelvm ;;
  xdg-open) key=xdg-open ;;
  *) echo "console double: unknown name $0" >&2; exit 125 ;;
esac

printf '%s\t%s\tURL=%s\tHOST=%s\tPORT=%s\tDMABUF=%s\n' "$key" "$*" \
  "${KELVMANAGER_CONSOLE_URL-}" "${KELVMANAGER_CONSOLE_HOST-}" "${KELVMANAGER_CONSOLE_PORT-}" \
  "${WEBKIT_DISABLE_DMABUF_RENDERER-unset}" >> "$state/calls.log"
count=$(cat "$state/$key.count" 2>/dev/null || echo 0)
echo $((count + 1)) > "$state/$key.count"

behaviour="$(cat "$state/$key.behaviour" 2>/dev/null || echo "exit 0")"
set -- $behaviour
case "$1" in
  exit) exit "$2" ;;
  hang) exec sleep 600 ;;
  signal) kill -s "$2" $$; sleep 5; exit 99 ;;
  start-backend)
    delay_ms="$2"
    health="${3:-200}"
    port="${KELVMANAGER_CONSOLE_PORT:?}"
    /usr/bin/python3 "$here/backend_standin.py" --port "$port" --delay-ms "$delay_ms" \
      --health-status "$health" \
      --log "$state/backend.log" --pid-file "$state/backend.pid" \
      </dev/null >/dev/null 2>>"$state/backend.err" &
    exit 0 ;;
  *) echo "console double: unknown behaviour $behaviour" >&2; exit 125 ;;
esac
