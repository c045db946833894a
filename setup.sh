#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages.
# Does nothing when every package is already installed.
set -euo pipefail

PACKAGES=(
  libwxgtk3.2-dev libmbedtls-dev libboost-thread-dev libtinyxml2-dev liblz4-dev libenet-dev
  libcurl4-openssl-dev xvfb xauth fonts-wqy-microhei x11-apps imagemagick libbenchmark-dev
)
TOOLCHAIN=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev)
# Further packages, one file per part of the project that needs them
# (setup.d/*.txt, one package name a line, "#" comments).
EXTRA=()
for f in "$(dirname "$0")"/setup.d/*.txt; do
  [ -f "$f" ] || continue
  while read -r p _; do
    case "$p" in ""|\#*) ;; *) EXTRA+=("$p") ;; esac
  done <"$f"
done

missing=()
for p in "${PACKAGES[@]}" "${TOOLCHAIN[@]}" "${EXTRA[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup.sh: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "setup.sh: need root or sudo to install: ${missing[*]}; run as root:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 2
  fi
fi
$SUDO apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
