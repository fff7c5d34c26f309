#!/usr/bin/env python3
"""Test RAM disks for the initramfs boots, made from the archive generator's
uncompressed output.

  mkinitrd.py join [--compress METHOD] OUT PIECE...
      PIECE is FILE, METHOD:FILE (that file compressed) or pad:N (N NUL bytes);
      with --compress the joined result is compressed as one stream.
  mkinitrd.py damage CASE BEFORE VICTIM OUT
      BEFORE (an intact archive) followed by the archive VICTIM broken as
      CASE says (see DAMAGE); VICTIM's first member is the one broken.
"""
import subprocess
import sys

COMPRESSORS = {
    "gzip": ["gzip", "-9", "-n", "-c"],
    # Small dictionaries, as the image's own archives have them.
    "xz": ["xz", "--check=crc32", "--lzma2=preset=6,dict=1MiB", "-c"],
    "lzma": ["xz", "--format=lzma", "--lzma1=preset=6,dict=1MiB", "-c"],
    "lzo": ["lzop", "-9", "-c"],
    "lz4": ["lz4", "-q", "-l", "-9", "-c"],
    "bzip2": ["bzip2", "-9", "-c"],
}


def compress(method, data):
    return subprocess.run(COMPRESSORS[method], input=data, stdout=subprocess.PIPE, check=True).stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


def padded_name_len(n):
    # Header and name together end on a 4-byte boundary.
    return ((n + 1) & ~3) + 2


def first_member(archive):
    """(name size, body offset, body size) of the archive's first member."""
    if archive[:6] != b"070701":
        sys.exit("not a newc archive")
    namesize = int(archive[94:102], 16)
    bodysize = int(archive[54:62], 16)
    return namesize, 110 + padded_name_len(namesize), bodysize


def with_byte(data, offset, value):
    b = bytearray(data)
    b[offset] = value
    return bytes(b)


# Each case: (before, victim) -> the RAM disk.
DAMAGE = {
    "truncated-header": lambda b, v: b + v[:60],
    "truncated-name": lambda b, v: b + v[:113],
    "truncated-body": lambda b, v: b + v[: first_member(v)[1] + first_member(v)[2] // 2],
    "odc-magic": lambda b, v: b + b"070707" + v[6:],
    "crc-magic": lambda b, v: b + b"070702" + v[6:],
    "unterminated-name": lambda b, v: b + with_byte(v, 110 + first_member(v)[0] - 1, ord("x")),
    "gzip-garbage": lambda b, v: b + b"\x1f\x8b" + b"not a deflate stream " * 16,
    "junk-after-gzip": lambda b, v: compress("gzip", b) + b"junk",
    "bzip2": lambda b, v: b + compress("bzip2", v),
}


def main(argv):
    if len(argv) >= 3 and argv[1] == "join":
        args = argv[2:]
        method = None
        if args[0] == "--compress":
            method, args = args[1], args[2:]
        out, pieces = args[0], args[1:]
        data = b""
        for p in pieces:
            kind, sep, rest = p.partition(":")
            if not sep:
                data += read(p)
            elif kind == "pad":
                data += b"\0" * int(rest)
            else:
                data += compress(kind, read(rest))
        if method:
            data = compress(method, data)
    elif len(argv) == 6 and argv[1] == "damage":
        case, before, victim, out = argv[2:]
        data = DAMAGE[case](read(before), read(victim))
    else:
        sys.exit(__doc__)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv)
