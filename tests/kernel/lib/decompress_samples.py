#!/usr/bin/env python3
"""Writes the decompressor suites' uncompressed samples into OUTDIR.

big.bin: 8 MiB + 70001 bytes, every 4 KiB a new rotation of one 8 KiB block
of xorshift bytes: every compressor finds long matches in its window, and
lz4's legacy framing needs a second block.  random.bin: 20011 xorshift
bytes that no compressor can shrink (lzop stores such blocks as they are).
tests/kernel/lib/decompress_ktest.cpp computes the same bytes.
"""
import sys

BIG_SIZE = 8 * 1024 * 1024 + 70001
RANDOM_SIZE = 20011


def xorshift(x):
    while True:
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        yield x


def main(outdir):
    gen = xorshift(0x2545F491)
    block = bytes(next(gen) & 0xFF for _ in range(8192))
    big = bytearray(BIG_SIZE)
    for i in range(BIG_SIZE):
        big[i] = block[(i + (i >> 12) * 13) & 8191]
    with open(f"{outdir}/big.bin", "wb") as f:
        f.write(big)
    gen = xorshift(0x9E3779B9)
    with open(f"{outdir}/random.bin", "wb") as f:
        f.write(bytes(next(gen) >> 24 for _ in range(RANDOM_SIZE)))


if __name__ == "__main__":
    main(sys.argv[1])
