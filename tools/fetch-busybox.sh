#!/bin/sh
# Fetches the distribution's i386 busybox-static and unpacks it under
# DIR/root (the program is DIR/root/bin/busybox), without installing
# anything into the system.  Cached by version: while the package lists
# name the version already unpacked, nothing is downloaded.  Needs i386 as
# a foreign architecture with its package lists (tools/install-deps.sh).
# Usage: fetch-busybox.sh DIR
set -e
dir=${1:?usage: fetch-busybox.sh DIR}
pkg=busybox-static
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
prog="$dir/root/bin/busybox"

v=$(apt-cache policy "$pkg:i386" 2>/dev/null | awk '$1 == "Candidate:" {print $2; exit}')
if [ -z "$v" ] || [ "$v" = "(none)" ]; then
    if [ -x "$prog" ]; then
        echo "fetch-busybox: no candidate for $pkg:i386; keeping the unpacked program" >&2
        exit 0
    fi
    echo "fetch-busybox: no i386 package $pkg; run tools/install-deps.sh (as root) first" >&2
    exit 1
fi
want="$pkg:i386=$v"
if [ -x "$prog" ] && [ -f "$dir/version" ] && [ "$(cat "$dir/version")" = "$want" ]; then
    exit 0
fi

echo "fetch-busybox: fetching $want into $dir"
rm -rf "$dir/debs.new" "$dir/root"
mkdir -p "$dir/debs.new"
(cd "$dir/debs.new" && apt-get download -qq "$want" 2>&1 | grep -v 'unsandboxed' >&2 || true)
set -- "$dir"/debs.new/"$pkg"_*_i386.deb
if [ ! -f "$1" ]; then
    echo "fetch-busybox: download of $pkg:i386 failed" >&2
    exit 1
fi
dpkg-deb -x "$1" "$dir/root"
rm -rf "$dir/debs"
mv "$dir/debs.new" "$dir/debs"
[ -x "$prog" ] || { echo "fetch-busybox: no bin/busybox in the package" >&2; exit 1; }
printf '%s' "$want" > "$dir/version"
