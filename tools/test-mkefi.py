#!/usr/bin/env python3
"""vmtovix.efi's layout as the two consumers read it: QEMU's -kernel (the
setup header) and the firmware's PE loader (headers, sections, base
relocations), and the payload against the kernel ELF as readelf and nm
describe it (not through the tool's own parser).  Then the tool's refusals.

Usage: test-mkefi.py STUB.elf KERNEL.elf IMAGE.efi
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

failures = []


def check(what, cond):
    if not cond:
        failures.append(what)
        print(f"FAIL {what}")


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def loads(elf):
    """(offset, paddr, filesz, memsz) of each PT_LOAD, from readelf."""
    out = subprocess.run(["readelf", "-lW", elf], check=True, capture_output=True, text=True).stdout
    segs = []
    for line in out.splitlines():
        f = line.split()
        if f and f[0] == "LOAD":
            segs.append(tuple(int(x, 16) for x in (f[1], f[3], f[4], f[5])))
    return segs


def symbol(elf, name):
    out = subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) == 3 and f[2] == name:
            return int(f[0], 16)
    return None


def layout(img, kernel, stub):
    check("MZ at 0", img[:2] == b"MZ")
    check("PE header at 0x80", u32(img, 0x3C) == 0x80 and img[0x80:0x84] == b"PE\0\0")
    check("i386 machine", u16(img, 0x84) == 0x14C)
    nsect, optsize, chars = u16(img, 0x86), u16(img, 0x94), u16(img, 0x96)
    check("executable, relocations kept", chars & 0x2 and not chars & 0x1)
    opt = 0x98
    check("PE32 optional header", u16(img, opt) == 0x10B)
    entry, base = u32(img, opt + 16), u32(img, opt + 28)
    salign, falign = u32(img, opt + 32), u32(img, opt + 36)
    image_size, hdr_size = u32(img, opt + 56), u32(img, opt + 60)
    check("EFI application", u16(img, opt + 68) == 10)
    ndirs = u32(img, opt + 92)
    check("directories up to base relocations", 6 <= ndirs and optsize == 96 + 8 * ndirs)
    sect = opt + optsize
    check("section table before the setup header", sect + 40 * nsect <= 0x1F1)

    # The setup header QEMU's -kernel checks; its setup part is the
    # headers page, the rest the "kernel" it hands on.
    check("boot flag", u16(img, 0x1FE) == 0xAA55)
    check("HdrS", img[0x202:0x206] == b"HdrS")
    check("protocol 2.x", 0x200 <= u16(img, 0x206) < 0x300)
    check("loaded high", img[0x211] & 1)
    setup = (img[0x1F1] + 1) * 512
    check("setup part is the headers", setup == hdr_size)
    check("syssize covers the rest", u32(img, 0x1F4) * 16 >= len(img) - setup)
    check("jump lands past the header", img[0x200] == 0xEB and 0x202 + img[0x201] >= 0x268)

    secs = {}
    prev_v, prev_r = hdr_size, hdr_size
    for i in range(nsect):
        o = sect + 40 * i
        name = img[o:o + 8].rstrip(b"\0").decode()
        vsize, rva, rsize, rptr = struct.unpack_from("<4I", img, o + 8)
        secs[name] = (vsize, rva, rsize, rptr)
        check(f"{name}: aligned", rva % salign == 0 and rptr % falign == 0 and rsize % falign == 0)
        check(f"{name}: in order, no overlap", rva >= prev_v and rptr >= prev_r)
        check(f"{name}: in the file", rptr + rsize <= len(img))
        prev_v, prev_r = rva + vsize, rptr + rsize
    check("image size covers the sections", image_size >= prev_v and image_size % salign == 0)
    check("three sections", set(secs) == {".text", ".payload", ".reloc"})
    if set(secs) != {".text", ".payload", ".reloc"}:
        return
    tv, trva, _, tptr = secs[".text"]
    check("entry in the code", trva <= entry < trva + tv)
    check("entry is the stub's", base + entry == symbol(stub, "efi_pe_entry"))
    check("payload at _payload", base + secs[".payload"][1] == symbol(stub, "_payload"))

    # Base relocations: 32-bit fix-ups, each naming a word of the code
    # that holds an address inside the image.
    rrva, rsize = struct.unpack_from("<II", img, opt + 96 + 8 * 5)
    check("relocation directory is .reloc", rrva == secs[".reloc"][1] and rsize > 0)
    off = secs[".reloc"][3]
    end = off + rsize
    fixups = set()
    while off < end:
        page, bsize = struct.unpack_from("<II", img, off)
        check("block size", bsize >= 8 and bsize % 4 == 0)
        for k in range((bsize - 8) // 2):
            e = u16(img, off + 8 + 2 * k)
            if e >> 12 == 0:
                continue
            check("HIGHLOW fix-up", e >> 12 == 3)
            rva = page + (e & 0xFFF)
            check("fix-up inside the code", trva <= rva <= trva + tv - 4)
            word = u32(img, tptr + rva - trva)
            check(f"word at {rva:#x} is an image address", base <= word < base + image_size)
            fixups.add(rva)
        off += bsize
    check("the code has fix-ups", len(fixups) > 0)
    # And the other way round: every absolute relocation of the stub's link
    # whose word is an image address (into the code or the payload) is
    # rebased, or a moved image reads the wrong payload.
    rel = subprocess.run(["readelf", "-rW", stub], check=True, capture_output=True, text=True).stdout
    section = None
    missed = []
    for line in rel.splitlines():
        m = re.match(r"Relocation section '([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        f = line.split()
        if section == ".rel.text" and len(f) >= 3 and f[2] == "R_386_32":
            va = int(f[0], 16)
            word = u32(img, tptr + va - base - trva)
            if base <= word < base + image_size and va - base not in fixups:
                missed.append(va)
    check(f"every image address is rebased (missed {[hex(v) for v in missed[:4]]})", not missed)

    # The payload: the kernel's entry and every loadable segment, byte for
    # byte, at its physical address.
    p = secs[".payload"][3]
    magic, pentry, nseg, psize = struct.unpack_from("<4I", img, p)
    check("payload magic", magic == 0x4B585654)
    segs = loads(kernel)
    with open(kernel, "rb") as f:
        kdata = f.read()
    start32 = symbol(kernel, "startup_32")
    check("kernel entry is startup_32's physical address", pentry == start32 - 0xC0000000)
    check("one record per segment", nseg == len(segs))
    check("payload size", psize <= secs[".payload"][0])
    for i, (koff, paddr, filesz, memsz) in enumerate(segs[:nseg]):
        spaddr, soff, sfilesz, smemsz = struct.unpack_from("<4I", img, p + 16 + 16 * i)
        check(f"segment {i} place and sizes", (spaddr, sfilesz, smemsz) == (paddr, filesz, memsz))
        check(f"segment {i} bytes", img[p + soff:p + soff + sfilesz] == kdata[koff:koff + filesz])


def refusals(stub, kernel):
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mkefi.py")
    with tempfile.TemporaryDirectory() as d:
        junk = os.path.join(d, "junk")
        with open(junk, "wb") as f:
            f.write(b"not an ELF file at all" * 4)
        out = os.path.join(d, "out.efi")
        cases = [
            ("junk as the stub", [junk, kernel], r"not a 32-bit little-endian ELF"),
            ("the kernel as the stub", [kernel, kernel], r"no symbol _payload"),
            ("the stub as the kernel", [stub, stub], r"no startup_32"),
            ("a missing file", [stub, os.path.join(d, "none")], r"No such file"),
        ]
        for what, files, msg in cases:
            r = subprocess.run([sys.executable, tool] + files + [out], capture_output=True, text=True)
            check(f"{what}: refused", r.returncode == 1 and re.search(msg, r.stderr))
            check(f"{what}: no image left", not os.path.exists(out))


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    stub, kernel, image = sys.argv[1:]
    with open(image, "rb") as f:
        img = f.read()
    layout(img, kernel, stub)
    refusals(stub, kernel)
    print("mkefi: " + ("ok" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
