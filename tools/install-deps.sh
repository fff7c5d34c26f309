#!/bin/sh
# Installs what a fresh machine lacks for building and testing Tovix.
# Debian packages only; run as root (the build machines are).
set -e
pkgs="g++ g++-multilib cmake ninja-build ccache qemu-system-x86 cpio python3 libgtest-dev zlib1g-dev binutils"
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "install-deps: installing:$missing"
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: need root to install packages" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
