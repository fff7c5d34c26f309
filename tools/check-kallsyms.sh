#!/bin/sh
# The symbol table linked into an image was generated from its first link;
# it is only right if no text symbol moved in the second.  Usage:
# check-kallsyms.sh IMAGE TABLE.S
set -e
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -n -C "$1" > "$tmp/nm"
python3 "$here/kallsyms.py" "$tmp/nm" "$tmp/table.S"
if ! cmp -s "$tmp/table.S" "$2"; then
    echo "check-kallsyms: $1: text symbols moved between the two links" >&2
    exit 1
fi
