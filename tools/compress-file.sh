#!/bin/sh
# Compresses IN into OUT with one of the methods the kernel's root
# filesystem archive may use, the way the image's archives are made:
#   gzip, xz (1 MiB dictionary), lzma (the bare format, 1 MiB dictionary),
#   lzo (lzop's container), lz4 (lz4's legacy framing), none (a copy).
# Small dictionaries keep the decoder's memory small at boot.
# Usage: compress-file.sh METHOD IN OUT
set -e
method=$1 in=$2 out=$3
[ -n "$out" ] || { echo "usage: compress-file.sh METHOD IN OUT" >&2; exit 2; }
tmp="$out.tmp"
case "$method" in
    gzip) gzip -n -9 -c < "$in" > "$tmp" ;;
    xz) xz -c --lzma2=preset=6,dict=1MiB < "$in" > "$tmp" ;;
    lzma) xz -c --format=lzma --lzma1=preset=6,dict=1MiB < "$in" > "$tmp" ;;
    lzo) lzop -9 -c < "$in" > "$tmp" ;;
    lz4) lz4 -q -l -9 -c < "$in" > "$tmp" ;;
    none) cat < "$in" > "$tmp" ;;
    *) echo "compress-file.sh: unknown method '$method'" >&2; exit 2 ;;
esac
mv "$tmp" "$out"
