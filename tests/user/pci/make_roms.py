#!/usr/bin/env python3
"""Expansion ROM images for t_pci, the good one and the hostile ones.

Each image starts with 0x55 0xaa; the 16-bit value at offset 24 points to
its data structure ("PCIR", image length in 512-byte blocks at +16, bit 7
of +21 marks the last image).  The bytes outside the headers are a pattern
that differs per position, so a copy that is shifted or cut shows.
"""
import struct
import sys
from pathlib import Path

PCIR_AT = 0x1C


def image(blocks_declared, blocks_actual, last, index, pointer=PCIR_AT, sig=b"PCIR"):
    data = bytearray((i * 7 + index * 31 + 3) & 0xFF for i in range(blocks_actual * 512))
    data[0:2] = b"\x55\xaa"
    data[2] = blocks_declared & 0xFF
    struct.pack_into("<H", data, 24, pointer)
    if pointer + 24 <= len(data):
        pcir = bytearray(24)
        pcir[0:4] = sig
        struct.pack_into("<HHHHB", pcir, 4, 0x1234, 0x11E8, 0, 24, 0)
        pcir[13:16] = b"\x00\x00\xff"
        struct.pack_into("<HHB", pcir, 16, blocks_declared, 1, 0)
        pcir[21] = 0x80 if last else 0
        data[pointer:pointer + 24] = pcir
    return bytes(data)


def tail(n):
    # Bytes after the chain that look like one more image.
    t = bytearray(0xEE for _ in range(n))
    t[0:2] = b"\x55\xaa"
    return bytes(t)


ROMS = {
    # Two images, the second marked last, then 1 KiB that is not part of it.
    "good.rom": image(1, 1, False, 0) + image(1, 1, True, 1) + tail(1024),
    # The second image claims no length and is not the last.
    "zerolen.rom": image(1, 1, False, 0) + image(0, 1, False, 1) + tail(1024),
    # The second image's data-structure pointer lies far past the end.
    "farptr.rom": image(1, 1, False, 0) + image(1, 1, False, 1, pointer=0xFFF0) + tail(1024),
    # The second image's data structure has no "PCIR".
    "nopcir.rom": image(1, 1, False, 0) + image(1, 1, False, 1, sig=b"PCIX") + tail(1024),
    # The second image claims 100 KiB and is not the last: the chain runs
    # past the BAR.
    "runaway.rom": image(1, 1, False, 0) + image(200, 1, False, 1) + tail(1024),
    # The very first image claims no length.
    "firstzero.rom": image(0, 1, False, 0) + tail(1536),
}


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in ROMS.items():
        assert len(data) == 2048, name
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
