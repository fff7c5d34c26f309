#!/bin/sh
# The symbol table linked into an image was generated from its first link
# (nm's listing of it, PASS1.nm); it is only right if no text symbol moved
# in the second.  Usage: check-kallsyms.sh IMAGE PASS1.nm
set -e
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -n -C "$1" > "$tmp/nm"
if ! python3 "$here/kallsyms.py" --same "$2" "$tmp/nm"; then
    echo "check-kallsyms: $1: text symbols moved between the two links" >&2
    exit 1
fi
