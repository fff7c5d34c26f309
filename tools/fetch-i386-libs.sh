#!/bin/sh
# Fetches the i386 static libraries the kernel links (zlib, liblzma, lzo2,
# lz4) from the distribution's i386 -dev packages and unpacks them under
# DIR/root, without installing anything into the system.  Cached by
# version: while the package lists name the versions already unpacked,
# nothing is downloaded.  Needs i386 as a foreign architecture with its
# package lists (tools/install-deps.sh sees to both).
# Usage: fetch-i386-libs.sh DIR
set -e
dir=${1:?usage: fetch-i386-libs.sh DIR}
pkgs="zlib1g-dev liblzma-dev liblzo2-dev liblz4-dev"
libs="libz.a liblzma.a liblzo2.a liblz4.a"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
libdir="$dir/root/usr/lib/i386-linux-gnu"

unpacked() {
    for l in $libs; do
        [ -f "$libdir/$l" ] || return 1
    done
}

# One look-up for all four: apt-cache is slow to start.
policy=$(apt-cache policy $(for p in $pkgs; do printf '%s:i386 ' "$p"; done) 2>/dev/null || true)
want=""
for p in $pkgs; do
    v=$(printf '%s\n' "$policy" | awk -v p="$p:i386:" '$1 == p {on = 1; next} /^[^ ]/ {on = 0} on && $1 == "Candidate:" {print $2}')
    if [ -z "$v" ] || [ "$v" = "(none)" ]; then
        if unpacked; then
            echo "fetch-i386-libs: no candidate for $p:i386; keeping the unpacked libraries" >&2
            exit 0
        fi
        echo "fetch-i386-libs: no i386 package $p; run tools/install-deps.sh (as root) first" >&2
        exit 1
    fi
    want="$want$p:i386=$v
"
done

if unpacked && [ -f "$dir/versions" ] && [ "$(cat "$dir/versions")" = "$(printf "%s" "$want")" ]; then
    exit 0
fi

echo "fetch-i386-libs: fetching the i386 libraries into $dir"
rm -rf "$dir/debs.new" "$dir/root"
mkdir -p "$dir/debs.new"
# shellcheck disable=SC2046
(cd "$dir/debs.new" && apt-get download -qq $(printf '%s' "$want") 2>&1 | grep -v 'unsandboxed' >&2 || true)
for p in $pkgs; do
    set -- "$dir"/debs.new/"$p"_*_i386.deb
    if [ ! -f "$1" ]; then
        echo "fetch-i386-libs: download of $p:i386 failed" >&2
        exit 1
    fi
    dpkg-deb -x "$1" "$dir/root"
done
rm -rf "$dir/debs"
mv "$dir/debs.new" "$dir/debs"
unpacked || { echo "fetch-i386-libs: a library is missing after unpacking" >&2; exit 1; }
printf '%s' "$want" > "$dir/versions"
