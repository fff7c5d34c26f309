#!/usr/bin/env python3
"""Builds vmtovix.efi: one file that QEMU's -kernel takes (a boot sector
with the boot protocol's setup header) and that UEFI firmware starts (a
PE32 application, "MZ" at 0 and the PE header at 0x80).

The application is the EFI entry (an ELF linked at its image base with its
relocations kept); the kernel's loadable segments follow it as a payload
that the entry copies to their physical addresses.

Usage: mkefi.py STUB.elf KERNEL.elf OUT.efi
"""
import struct
import sys

PE_OFFSET = 0x80
HEADERS = 0x1000          # headers page: boot sector, PE headers, setup header
FILE_ALIGN = 0x200
SECT_ALIGN = 0x1000
NR_DIRS = 6               # up to the base-relocation directory
PAYLOAD_MAGIC = 0x4B585654  # "TVXK"
SETUP_HDR = 0x1F1
SETUP_END = 0x268


class ElfError(Exception):
    pass


def align(v, a):
    return (v + a - 1) // a * a


class Elf:
    """The little of 32-bit little-endian ELF we need."""

    def __init__(self, data, name):
        self.data = data
        self.name = name
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise ElfError(f"{name}: not a 32-bit little-endian ELF file")
        (self.type, self.machine, _, self.entry, phoff, shoff, _, _, phentsize, phnum,
         shentsize, shnum, shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", data, 16)
        if self.machine != 3:
            raise ElfError(f"{name}: not an i386 ELF file")
        self.phdrs = [struct.unpack_from("<8I", data, phoff + i * phentsize) for i in range(phnum)]
        self.shdrs = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]

    def loads(self):
        """(vaddr, paddr, file bytes, memsz) of every PT_LOAD with memory."""
        out = []
        for p_type, off, vaddr, paddr, filesz, memsz, _, _ in self.phdrs:
            if p_type == 1 and memsz:
                out.append((vaddr, paddr, self.data[off:off + filesz], memsz))
        return out

    def symbols(self):
        syms = {}
        for sh in self.shdrs:
            if sh[1] != 2:  # SHT_SYMTAB
                continue
            strtab = self.shdrs[sh[6]]
            for i in range(sh[5] // 16):
                st_name, value, _, _, _, _ = struct.unpack_from("<IIIBBH", self.data, sh[4] + i * 16)
                end = self.data.index(b"\0", strtab[4] + st_name)
                syms[self.data[strtab[4] + st_name:end].decode()] = value
        return syms

    def relocations(self):
        """(offset, type) of every relocation kept against an allocated section."""
        out = []
        for sh in self.shdrs:
            if sh[1] != 9:  # SHT_REL
                continue
            target = self.shdrs[sh[7]]
            if not target[2] & 2:  # SHF_ALLOC
                continue
            for i in range(sh[5] // 8):
                r_offset, r_info = struct.unpack_from("<II", self.data, sh[4] + i * 8)
                out.append((r_offset, r_info & 0xFF))
        return out

    def phys(self, vaddr):
        for v, p, _, memsz in self.loads():
            if v <= vaddr < v + memsz:
                return p + vaddr - v
        raise ElfError(f"{self.name}: {vaddr:#x} lies in no loadable segment")


def stub_image(stub):
    """The stub's memory image from its first byte to _payload, the image
    base, the entry's address, and the words a loader may have to rebase:
    (RVA, value) of every absolute 32-bit relocation."""
    syms = stub.symbols()
    for s in ("_payload", "EFI_IMAGE_BASE"):
        if s not in syms:
            raise ElfError(f"{stub.name}: no symbol {s}")
    base, payload = syms["EFI_IMAGE_BASE"], syms["_payload"]
    start = base + HEADERS
    if payload % SECT_ALIGN or payload <= start:
        raise ElfError(f"{stub.name}: _payload {payload:#x} is not a page boundary past the code")
    img = bytearray(payload - start)
    for vaddr, _, data, memsz in stub.loads():
        if vaddr < start or vaddr + memsz > payload:
            raise ElfError(f"{stub.name}: segment at {vaddr:#x} outside {start:#x}-{payload:#x}")
        img[vaddr - start:vaddr - start + len(data)] = data
    fixups = []
    for off, typ in stub.relocations():
        if typ in (2, 4):   # PC-relative: position independent already
            continue
        if typ != 1:
            raise ElfError(f"{stub.name}: relocation type {typ} at {off:#x} cannot be rebased")
        if not start <= off <= payload - 4:
            raise ElfError(f"{stub.name}: relocation at {off:#x} outside the image")
        fixups.append((off - base, struct.unpack_from("<I", img, off - start)[0]))
    return bytes(img), base, stub.entry, fixups


def kernel_payload(kernel):
    """The payload header, segment table and segment bytes."""
    syms = kernel.symbols()
    if "startup_32" not in syms:
        raise ElfError(f"{kernel.name}: no startup_32")
    entry = kernel.phys(syms["startup_32"])
    segs = kernel.loads()
    head = 16 + 16 * len(segs)
    table = b""
    body = b""
    for _, paddr, data, memsz in segs:
        off = align(head + len(body), 16)
        body += b"\0" * (off - head - len(body)) + data
        table += struct.pack("<4I", paddr, off, len(data), memsz)
    return struct.pack("<4I", PAYLOAD_MAGIC, entry, len(segs), head + len(body)) + table + body


def reloc_blocks(rvas):
    """Base-relocation blocks (one per 4 KiB page) of 32-bit fix-ups."""
    out = b""
    pages = {}
    for rva in rvas:
        pages.setdefault(rva & ~0xFFF, []).append(rva & 0xFFF)
    for page in sorted(pages):
        ents = [(3 << 12) | o for o in pages[page]]
        if len(ents) % 2:
            ents.append(0)  # padding entry, does nothing
        out += struct.pack("<II", page, 8 + 2 * len(ents)) + struct.pack(f"<{len(ents)}H", *ents)
    return out


def section(name, vsize, rva, rawsize, rawptr, flags):
    return struct.pack("<8sIIIIIIHHI", name, vsize, rva, rawsize, rawptr, 0, 0, 0, 0, flags)


def build(stub_data, kernel_data):
    stub = Elf(stub_data, "stub")
    kernel = Elf(kernel_data, "kernel")
    code, base, entry, words = stub_image(stub)
    payload = kernel_payload(kernel)
    # Only words that hold an address inside the image move with it: the
    # code, and the payload after it (the code reaches the payload's fields
    # at _payload plus their offsets).
    image_end = base + HEADERS + len(code) + len(payload)
    relocs = reloc_blocks(sorted({rva for rva, word in words if base <= word <= image_end}))

    code_rva = HEADERS
    code_off = HEADERS
    code_raw = align(len(code), FILE_ALIGN)
    pay_rva = code_rva + len(code)          # _payload, a page boundary
    pay_off = code_off + code_raw
    pay_raw = align(len(payload), FILE_ALIGN)
    rel_rva = align(pay_rva + len(payload), SECT_ALIGN)
    rel_off = pay_off + pay_raw
    rel_raw = align(max(len(relocs), 1), FILE_ALIGN)
    image_size = align(rel_rva + max(len(relocs), 1), SECT_ALIGN)
    file_size = rel_off + rel_raw

    out = bytearray(file_size)
    out[0:2] = b"MZ"
    struct.pack_into("<I", out, 0x3C, PE_OFFSET)

    nsect = 3
    opt_size = 96 + 8 * NR_DIRS
    struct.pack_into("<4sHHIIIHH", out, PE_OFFSET, b"PE\0\0", 0x14C, nsect, 0, 0, 0, opt_size,
                     0x0002 | 0x0100 | 0x0200)  # executable, 32-bit, no debug data
    opt = PE_OFFSET + 24
    struct.pack_into("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", out, opt,
                     0x10B, 0, 0,
                     code_raw, pay_raw + rel_raw, 0,
                     entry - base, code_rva, pay_rva,
                     base, SECT_ALIGN, FILE_ALIGN,
                     0, 0, 0, 0, 0, 0, 0,
                     image_size, HEADERS, 0,
                     10, 0,            # EFI application
                     0x10000, 0x10000, 0x10000, 0x1000, 0, NR_DIRS)
    struct.pack_into("<II", out, opt + 96 + 8 * 5, rel_rva, len(relocs))
    sect = opt + opt_size
    out[sect:sect + 40] = section(b".text", len(code), code_rva, code_raw, code_off, 0xE0000060)
    out[sect + 40:sect + 80] = section(b".payload", len(payload), pay_rva, pay_raw, pay_off, 0x40000040)
    out[sect + 80:sect + 120] = section(b".reloc", max(len(relocs), 1), rel_rva, rel_raw, rel_off, 0x42000040)
    assert sect + 120 <= SETUP_HDR

    # The setup header: what a boot-protocol loader checks before taking
    # the file.  The setup part is the headers page; the rest is the "kernel".
    setup_sects = HEADERS // 512 - 1
    struct.pack_into("<B", out, 0x1F1, setup_sects)
    struct.pack_into("<I", out, 0x1F4, (file_size - HEADERS + 15) // 16)   # syssize
    struct.pack_into("<H", out, 0x1FE, 0xAA55)                              # boot_flag
    out[0x200:0x202] = bytes([0xEB, SETUP_END - 0x202])                     # jump over the header
    out[0x202:0x206] = b"HdrS"
    struct.pack_into("<H", out, 0x206, 0x0206)                              # version
    struct.pack_into("<B", out, 0x211, 0x01)                                # loaded high
    struct.pack_into("<I", out, 0x214, 0x100000)                            # code32_start
    struct.pack_into("<I", out, 0x22C, 0x37FFFFFF)                          # initrd_addr_max
    struct.pack_into("<I", out, 0x238, 2047)                                # cmdline_size

    out[code_off:code_off + len(code)] = code
    out[pay_off:pay_off + len(payload)] = payload
    out[rel_off:rel_off + len(relocs)] = relocs
    return bytes(out)


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as f:
            stub = f.read()
        with open(argv[2], "rb") as f:
            kernel = f.read()
        img = build(stub, kernel)
    except (OSError, ElfError, struct.error) as e:
        print(f"mkefi: {e}", file=sys.stderr)
        return 1
    with open(argv[3], "wb") as f:
        f.write(img)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
