#!/bin/sh
# Fetches the distribution's ovmf-ia32 (32-bit UEFI firmware for QEMU) and
# unpacks it under DIR/root, without installing anything into the system.
# Cached by version as tools/fetch-busybox.sh is.  The firmware is run,
# never read: run-qemu.py --efi hands its two images to QEMU.
# Usage: fetch-ovmf.sh DIR
set -e
dir=${1:?usage: fetch-ovmf.sh DIR}
pkg=ovmf-ia32
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
code=OVMF32_CODE_4M.secboot.fd
vars=OVMF32_VARS_4M.fd

found() {
    [ -n "$(find "$dir/root" -name "$code" 2>/dev/null)" ] && [ -n "$(find "$dir/root" -name "$vars" 2>/dev/null)" ]
}

v=$(apt-cache policy "$pkg" 2>/dev/null | awk '$1 == "Candidate:" {print $2; exit}')
if [ -z "$v" ] || [ "$v" = "(none)" ]; then
    if found; then
        echo "fetch-ovmf: no candidate for $pkg; keeping the unpacked firmware" >&2
        exit 0
    fi
    echo "fetch-ovmf: no package $pkg in the package lists" >&2
    exit 1
fi
want="$pkg=$v"
if found && [ -f "$dir/version" ] && [ "$(cat "$dir/version")" = "$want" ]; then
    exit 0
fi

echo "fetch-ovmf: fetching $want into $dir"
rm -rf "$dir/debs.new" "$dir/root"
mkdir -p "$dir/debs.new"
(cd "$dir/debs.new" && apt-get download -qq "$want" 2>&1 | grep -v 'unsandboxed' >&2 || true)
set -- "$dir"/debs.new/"$pkg"_*.deb
if [ ! -f "$1" ]; then
    echo "fetch-ovmf: download of $pkg failed" >&2
    exit 1
fi
dpkg-deb -x "$1" "$dir/root"
rm -rf "$dir/debs"
mv "$dir/debs.new" "$dir/debs"
found || { echo "fetch-ovmf: no $code and $vars in the package" >&2; exit 1; }
printf '%s' "$want" > "$dir/version"
