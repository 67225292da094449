#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and
# quiet when everything is already there. All output goes to standard error.
set -euo pipefail
exec 1>&2

packages=(
  build-essential cmake pkg-config lld
  libsqlite3-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  libyaml-dev
  python3 python3-yaml iproute2 procps time
  openssh-server openssh-client
  zstd gzip bzip2 xz-utils
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xdotool x11-utils dbus dbus-x11 fonts-noto-cjk imagemagick
  xclip
  rsync acl
  docker.io docker-compose docker-registry busybox-static openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "setup: installing ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
