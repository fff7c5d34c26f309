#!/bin/sh
# Turns the "->NAME value" markers of the compiled asm-offsets file into a
# header of #defines.  Usage: gen-asm-offsets.sh input.s output.h
set -e
in=$1
out=$2
tmp=$out.tmp
{
    echo "// Generated from arch/x86/kernel/asm-offsets.cpp; do not edit."
    echo "#pragma once"
    sed -n 's/^.*->\([A-Za-z0-9_]*\) \([-0-9][0-9]*\)".*$/#define \1 \2/p' "$in"
} > "$tmp"
grep -q '#define PT_ORIG_EAX' "$tmp" || { echo "gen-asm-offsets: no markers in $in" >&2; exit 1; }
mv "$tmp" "$out"
