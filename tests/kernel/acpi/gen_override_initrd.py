#!/usr/bin/env python3
"""Writes an uncompressed newc archive of table overrides for the RAM-disk
override boot: four files the kernel must refuse (a bad checksum, a file
shorter than a table header, a header length that is not the file's, an
unknown signature), one file outside the override directory, and a valid
MADT in place of QEMU's pc one for two CPUs, without the IRQ 9 override."""
import argparse
import struct

PREFIX = "kernel/firmware/acpi/"


def checksum_fix(table: bytearray) -> bytearray:
    table[9] = 0
    table[9] = (-sum(table)) & 0xFF
    return table


def header(sig: bytes, length: int, table_id: bytes = b"BXPC    ") -> bytearray:
    return bytearray(struct.pack("<4sIBB6s8sI4sI", sig, length, 1, 0, b"BOCHS ", table_id, 1, b"BXPC", 1))


def table(sig: bytes, body: bytes = b"\0" * 4) -> bytearray:
    t = header(sig, 36 + len(body)) + body
    return checksum_fix(t)


def madt() -> bytearray:
    body = struct.pack("<II", 0xFEE00000, 1)
    for cpu in range(2):
        body += struct.pack("<BBBBI", 0, 8, cpu, cpu, 1)
    body += struct.pack("<BBBBII", 1, 12, 0, 0, 0xFEC00000, 0)
    body += struct.pack("<BBBBIH", 2, 10, 0, 0, 2, 0)
    for irq in (5, 10, 11):  # QEMU's list has 9 as well
        body += struct.pack("<BBBBIH", 2, 10, 0, irq, irq, 0xD)
    body += struct.pack("<BBBHB", 4, 6, 0xFF, 0, 1)
    return checksum_fix(header(b"APIC", 36 + len(body)) + body)


def files():
    bad = table(b"WAET")
    bad[9] = (bad[9] + 1) & 0xFF
    mismatch = table(b"WAET") + b"\0" * 4  # the header still says 40
    return [
        ("kernel", None),
        ("kernel/firmware", None),
        ("kernel/firmware/acpi", None),
        ("etc", None),
        (PREFIX + "bad_checksum.dat", bytes(bad)),
        (PREFIX + "short.dat", bytes(table(b"WAET")[:20])),
        (PREFIX + "length_mismatch.dat", bytes(mismatch)),
        (PREFIX + "unknown_signature.dat", bytes(table(b"XYZW"))),
        (PREFIX + "madt.dat", bytes(madt())),
        ("etc/not_an_override.dat", bytes(table(b"APIC"))),
    ]


def newc(name: str, data, ino: int) -> bytes:
    mode = 0o040755 if data is None else 0o100644
    data = data or b""
    encoded = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
    out = b"070701" + b"".join(b"%08X" % f for f in fields) + encoded
    out += b"\0" * (-len(out) % 4)
    out += data
    out += b"\0" * (-len(out) % 4)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-o", required=True)
    args = ap.parse_args()
    blob = b""
    for ino, (name, data) in enumerate(files(), start=1):
        blob += newc(name, data, ino)
    blob += newc("TRAILER!!!", b"", 0)
    blob += b"\0" * (-len(blob) % 512)
    with open(args.o, "wb") as f:
        f.write(blob)


if __name__ == "__main__":
    main()
