#!/usr/bin/env bash
# Shows that every source file includes the header of each name it uses: each
# file of the tree (engine, tests, doubles, console) is compiled alone, outside
# its unity batch and without the shared precompiled headers, against this
# machine's headers (build-includes/, compile only). With include-what-you-use
# installed (Debian's iwyu), it also lists the system and standard headers it
# says a file should add, which another header happens to bring today (a
# later point release of a library may no longer do so).
# Usage: scripts/check_includes.sh [--iwyu]   (KELV_CHECK_JOBS: files at once, default nproc)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/build-includes"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKELV_UNITY=OFF -DKELV_TEST_SHARD_SIZE=0 \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# Each file's own compile command, with -fsyntax-only in place of its object.
python3 - "$dir/compile_commands.json" "$root" >"$dir/syntax_commands" <<'PY'
import json, shlex, sys
root = sys.argv[2]
for entry in json.load(open(sys.argv[1])):
    if not entry["file"].startswith(root + "/") or entry["file"].startswith(root + "/build"):
        continue
    words = shlex.split(entry["command"])
    out, skip = [], False
    for w in words:
        if skip:
            skip = False
            continue
        if w == "-o":
            skip = True
            continue
        out.append(w)
    out.insert(1, "-fsyntax-only")
    print(shlex.quote(entry["directory"]) + "\t" + " ".join(shlex.quote(w) for w in out))
PY
count=$(wc -l <"$dir/syntax_commands")
echo "check_includes: compiling $count files one at a time" >&2
status=0
tr '\n' '\0' <"$dir/syntax_commands" |
  xargs -0 -P "${KELV_CHECK_JOBS:-$(nproc)}" -I{} bash -c 'line=$1; cd "${line%%	*}" && eval "${line#*	}"' _ {} || status=1

if [ "${1:-}" = --iwyu ]; then
  if command -v iwyu_tool >/dev/null; then
    iwyu_tool -p "$dir" -j "$(nproc)" -- -Xiwyu --no_fwd_decls -Xiwyu --cxx17ns >"$dir/iwyu.out" 2>&1 || true
    # Only the additions of system and standard headers: the rest is style.
    awk '/should add these lines:/ { file = $1; next }
         /should remove these lines:|^$/ { file = ""; next }
         file != "" && /^#include </ { print file ": " $0 }' "$dir/iwyu.out" |
      grep -v -E '<(bits|ext|asm|asm-generic)/|json_fwd|/detail/|<syscall.h>|<gtest/gtest-|<gmock/gmock-|<glib/|<gio/|<gtk/|<gdk/|<webkit2/' |
      grep -v "$root/build" || true
  else
    echo "check_includes: include-what-you-use is not installed (apt-get install iwyu)" >&2
    status=1
  fi
fi
[ "$status" -eq 0 ] && echo "check_includes: every file compiles alone" >&2
exit "$status"
