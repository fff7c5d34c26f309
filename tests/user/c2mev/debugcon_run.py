#!/usr/bin/env python3
"""Runs a guest with four isa-debugcon ports at 0x300-0x303 standing in for
an 8255 (each reads 0x5a; each keeps what is written to it in a file), then
checks the bytes each port took against what the guest's mevolo case
writes: the control words 0x9b (attach), 0x8b (channel 3 out), 0x8a
(channel 18 out) and 0x9b (the second attach) at 0x303, the single 0x01
of the bits instruction with mask 0x000100 at port B, nothing at ports A
and C.

usage: debugcon_run.py --dir DIR -- RUNNER ARGS..."""
import os
import subprocess
import sys

EXPECTED = {
    0x300: b"",
    0x301: b"\x01",
    0x302: b"",
    0x303: b"\x9b\x8b\x8a\x9b",
}


def main():
    argv = sys.argv[1:]
    if len(argv) < 4 or argv[0] != "--dir" or argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    out_dir, runner = argv[1], argv[3:]
    os.makedirs(out_dir, exist_ok=True)
    extra = []
    for i, port in enumerate(sorted(EXPECTED)):
        path = os.path.join(out_dir, f"debugcon-{port:x}.bin")
        if os.path.exists(path):
            os.unlink(path)
        extra += ["--qemu-arg", f"-chardev file,id=ppi{i},path={path}",
                  "--qemu-arg", f"-device isa-debugcon,iobase={port:#x},chardev=ppi{i},readback=0x5a"]
    rc = subprocess.call(runner + extra)
    if rc != 0:
        return rc
    bad = False
    for port, want in EXPECTED.items():
        path = os.path.join(out_dir, f"debugcon-{port:x}.bin")
        with open(path, "rb") as f:
            got = f.read()
        if got != want:
            print(f"port {port:#x} took {got.hex(' ') or 'nothing'}, expected {want.hex(' ') or 'nothing'}")
            bad = True
    if not bad:
        print("debugcon ports took the expected bytes")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
