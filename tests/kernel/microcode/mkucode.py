#!/usr/bin/env python3
"""Early-loading files for the microcode boots.

    mkucode.py KIND OUT

KIND "kept": an image for the test machine (signature 0x206a1, flags 1,
revision 5) and a foreign one (signature 0x306c3, revision 9).
KIND "corrupt": the same matching image followed by one whose checksum
is off by one, which makes the early walk keep nothing.
KIND "amd": a container for -cpu phenom (signature 0x100f23, equivalence
ID 0x1022) with one patch above the machine's level 0x01000065.
"""
import struct
import sys

DATA_WORDS = 8


def image(sig, rev, pf=1, bad_sum=False):
    total = 48 + DATA_WORDS * 4
    words = [1, rev, 0x03042027, sig, 0, 1, pf, DATA_WORDS * 4, total, 0, 0, 0]
    words += [(0x01010101 * (i + 1)) & 0xffffffff for i in range(DATA_WORDS)]
    words[4] = (-sum(words)) & 0xffffffff
    if bad_sum:
        words[4] = (words[4] + 1) & 0xffffffff
    return struct.pack("<%dI" % len(words), *words)


def amd_container(sig, equiv, patch_id):
    table = struct.pack("<IIIHH", sig, 0, 0, equiv, 0) + struct.pack("<IIIHH", 0, 0, 0, 0, 0)
    header = struct.pack("<IIHBBIIIHBBB3s8I", 0x01022027, patch_id, 0, 0, 0, 0, 0, 0, equiv, 0, 0, 0,
                         b"\0\0\0", *([0] * 8))
    assert len(header) == 64
    patch = header + bytes(64)
    return (struct.pack("<III", 0x00414D44, 0, len(table)) + table +
            struct.pack("<II", 1, len(patch)) + patch)


def main():
    kind, out = sys.argv[1], sys.argv[2]
    blob = image(0x206a1, 5)
    if kind == "amd":
        blob = amd_container(0x100f23, 0x1022, 0x01000066)
    elif kind == "kept":
        blob += image(0x306c3, 9)
    elif kind == "corrupt":
        blob += image(0x206a1, 7, bad_sum=True)
    else:
        sys.exit("unknown kind " + kind)
    with open(out, "wb") as f:
        f.write(blob)


if __name__ == "__main__":
    main()
