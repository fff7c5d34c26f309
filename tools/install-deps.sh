#!/bin/sh
# Installs what a fresh machine lacks for building and testing Tovix.
# Debian packages only; run as root (the build machines are).  Idempotent:
# a machine that has everything is left alone and nothing is fetched.
set -e
# gzip, xz (also writing the bare lzma format), lzop and lz4 compress the
# test archives; the i386 static libraries of the decompressors come from
# the i386 -dev packages, fetched into the build tree by
# tools/fetch-i386-libs.sh, which needs i386 as a foreign architecture;
# so does busybox-static, the real programs' package (tools/fetch-busybox.sh).
pkgs="g++ g++-multilib cmake ninja-build ccache qemu-system-x86 cpio python3 libgtest-dev zlib1g-dev binutils
      gzip xz-utils lzop lz4"
i386_pkgs="zlib1g-dev:i386 liblzma-dev:i386 liblzo2-dev:i386 liblz4-dev:i386 busybox-static:i386"

need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "install-deps: need root to $1" >&2
        exit 1
    fi
}

export DEBIAN_FRONTEND=noninteractive
updated=""
update() {
    [ -n "$updated" ] && return 0
    apt-get update -qq
    updated=1
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    need_root "add the i386 architecture"
    echo "install-deps: adding i386 as a foreign architecture"
    dpkg --add-architecture i386
    update
fi
# The architecture may be there without its package lists (added by hand,
# lists cleaned): apt-get download would then find nothing.  One look-up
# for all five: apt-cache is slow to start.
# shellcheck disable=SC2086
if apt-cache policy $i386_pkgs 2>/dev/null | grep -q 'Candidate: (none)' ||
   [ "$(apt-cache policy $i386_pkgs 2>/dev/null | grep -c 'Candidate:')" -ne 5 ]; then
    need_root "update the package lists"
    update
fi

missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "install-deps: installing:$missing"
need_root "install packages"
update
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
