#!/usr/bin/env bash
# Runs a command of this checkout in a brand-new Debian 12 root, as on a new
# user's machine: a bare root (debootstrap, from this machine's own package
# sources) with nothing of this machine's installs, where scripts/setup.sh
# installs today's packages. What runs there is what is committed here.
#
# Usage (root): scripts/fresh_root.sh [COMMAND...]   (default: bash scripts/test.sh)
#
# The bare root is made once a day and kept in $KELV_FRESH_CACHE (default
# /var/cache/kelvmanager-fresh-root), with the package files apt fetched;
# each run starts from a copy of it, brings its packages up to date and
# clones the checkout into it. Once
# scripts/setup.sh has run with the machine's network, the command runs in a
# network of its own (loopback only), so that nothing else on the machine
# shares its ports. Whatever it leaves running in the root is killed, and the
# copy is removed, whichever way it ends.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmd=${*:-bash scripts/test.sh}
cache=${KELV_FRESH_CACHE:-/var/cache/kelvmanager-fresh-root}

say() { echo "fresh root: $*" >&2; }
if [ "$(id -u)" -ne 0 ]; then
  say "needs root (debootstrap, chroot, mounts and a network namespace); nothing was run"
  exit 2
fi
for tool in unshare chroot mountpoint git ps flock; do
  command -v "$tool" >/dev/null || { say "$tool is missing; nothing was run"; exit 2; }
done

mkdir -p "$cache"
base="$cache/bookworm.base"
# One maker of the bare root at a time; a copy is taken under the same lock.
exec 9>"$cache/lock"
flock 9
if [ ! -x "$base/bin/bash" ] || [ -n "$(find "$base/.made" -mmin +1440 2>/dev/null)" ] ||
   [ ! -e "$base/.made" ]; then
  if ! command -v debootstrap >/dev/null; then
    apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >&2
  fi
  mirror=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1 | awk '{print $2}')
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
  say "making the bare root (debootstrap bookworm ${mirror:-default mirror})"
  rm -rf --one-file-system "$base.new"
  if ! debootstrap --variant=minbase bookworm "$base.new" ${mirror:+"$mirror"} >"$cache/debootstrap.log" 2>&1; then
    tail -20 "$cache/debootstrap.log" >&2
    say "debootstrap failed"
    exit 1
  fi
  # This machine's own package sources, and how it reaches them.
  rm -f "$base.new/etc/apt/sources.list"
  cp /etc/apt/sources.list.d/*.sources "$base.new/etc/apt/sources.list.d/" 2>/dev/null || true
  [ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$base.new/etc/apt/"
  for conf in /etc/apt/apt.conf.d/*; do
    grep -qs '^Acquire::' "$conf" && cp "$conf" "$base.new/etc/apt/apt.conf.d/"
  done
  chroot "$base.new" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive chroot "$base.new" apt-get install -y -qq git ca-certificates >/dev/null
  touch "$base.new/.made"
  rm -rf --one-file-system "$base"
  mv "$base.new" "$base"
fi

root=$(mktemp -d /var/tmp/kelvmanager-fresh-root.XXXXXX)
# Processes whose root is the copy, and what they started: what the command
# left running there. A container's processes show a root of their own, but
# their parent (the runtime's shim) is in the copy, so one pass finds them.
kill_inside() {
  local pass pid ppid up found
  local -A parent inside
  for pass in $(seq 100); do
    parent=() inside=() found=0
    while read -r pid ppid; do parent[$pid]=$ppid; done < <(ps -e -o pid=,ppid=)
    for pid in "${!parent[@]}"; do
      [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && inside[$pid]=1
    done
    for pid in "${!parent[@]}"; do
      up=$pid
      while [ -n "$up" ] && [ "$up" -gt 1 ] && [ -z "${inside[$up]:-}" ]; do up=${parent[$up]:-}; done
      [ -n "$up" ] && [ -n "${inside[$up]:-}" ] || continue
      [ "$pid" = "$$" ] && continue
      kill -9 "$pid" 2>/dev/null && found=1
    done
    [ "$found" -eq 0 ] && return 0
    sleep 0.1
  done
  say "processes in $root outlived SIGKILL"
}
cleanup() {
  local status=$?
  # A second signal must not cut the clean-up short.
  trap '' INT TERM HUP
  kill_inside
  # Innermost first: whatever the command mounted below the root too.
  grep -o " $root[^ ]*" /proc/self/mounts | sort -r | while read -r m; do umount -l "$m" 2>/dev/null; done
  if grep -q " $root" /proc/self/mounts; then
    say "something is still mounted under $root; it is left in place"
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

cp -a "$base/." "$root/"
flock -u 9
exec 9>&-
git clone -q "$src" "$root/project"
# A real machine's / is a mount point: dockerd and the tests' private mount
# namespaces need that.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
for m in sys dev; do mount --rbind "/$m" "$root/$m" && mount --make-rslave "$root/$m"; done
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# The packages apt fetched for earlier roots stay fetched: apt still takes
# today's versions, and only downloads what it does not have yet.
mkdir -p "$cache/archives/partial"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"

# In the background and waited for: a signal's trap runs at once, not after
# the command (a whole test run) has ended.
waited() { "$@" & wait $!; }
as_new_user() {
  chroot "$root" /usr/bin/env -i HOME=/root \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin CI="${CI:-true}" \
    bash -c "cd /project && $1"
}
say "bringing the root's packages up to date"
waited as_new_user "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get upgrade -y -qq >/dev/null" >&2
say "scripts/setup.sh"
waited as_new_user "bash scripts/setup.sh"
say "running: $cmd"
export -f as_new_user
export root cmd
status=0
waited unshare -n bash -c 'chroot "$root" ip link set lo up && as_new_user "$cmd"' || status=$?
say "exit $status"
exit "$status"
