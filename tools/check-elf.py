#!/usr/bin/env python3
"""Checks the layout of a built kernel image as a multiboot loader sees it.

- the entry point is the hand-off shim's physical address;
- the multiboot header lies in the first 8 KiB of the file;
- every loadable segment has paddr = vaddr - 0xC0000000;
- BSS and the brk area lie inside the loaded memory size;
- the page the shim fills lies outside BSS.
"""
import struct
import sys

PAGE_OFFSET = 0xC0000000
MULTIBOOT_MAGIC = 0x1BADB002


def read_elf(path):
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        raise SystemExit(f"{path}: not a 32-bit ELF file")
    (e_type, e_machine, _, e_entry, e_phoff, e_shoff, _, _, e_phentsize, e_phnum,
     e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", data, 16)
    phdrs = [struct.unpack_from("<IIIIIIII", data, e_phoff + i * e_phentsize) for i in range(e_phnum)]
    shdrs = [struct.unpack_from("<IIIIIIIIII", data, e_shoff + i * e_shentsize) for i in range(e_shnum)]
    symbols = {}
    for sh in shdrs:
        if sh[1] == 2:  # SHT_SYMTAB
            strtab = shdrs[sh[6]]
            for off in range(sh[4], sh[4] + sh[5], 16):
                st_name, st_value, _, _, _, _ = struct.unpack_from("<IIIBBH", data, off)
                start = strtab[4] + st_name
                name = data[start:data.index(b"\0", start)].decode()
                if name:
                    symbols[name] = st_value
    return data, e_machine, e_entry, phdrs, symbols


def main(path):
    data, machine, entry, phdrs, sym = read_elf(path)
    errors = []

    def need(cond, msg):
        if not cond:
            errors.append(msg)

    need(machine == 3, f"machine {machine} is not i386")
    loads = [p for p in phdrs if p[0] == 1]
    need(loads, "no loadable segments")
    for p in loads:
        _, off, vaddr, paddr, filesz, memsz, flags, align = p
        need(paddr == vaddr - PAGE_OFFSET,
             f"segment at vaddr {vaddr:#x} has paddr {paddr:#x}, not vaddr - {PAGE_OFFSET:#x}")

    need("multiboot_entry" in sym, "no multiboot_entry symbol")
    if "multiboot_entry" in sym:
        need(entry == sym["multiboot_entry"] - PAGE_OFFSET,
             f"entry {entry:#x} is not the shim's physical entry {sym['multiboot_entry'] - PAGE_OFFSET:#x}")

    magic = struct.pack("<I", MULTIBOOT_MAGIC)
    pos = data.find(magic, 0, 8192)
    need(pos >= 0 and pos % 4 == 0, "no multiboot header in the first 8 KiB")
    if pos >= 0:
        m, flags, checksum = struct.unpack_from("<III", data, pos)
        need((m + flags + checksum) & 0xFFFFFFFF == 0, "multiboot header checksum is wrong")
        need(not flags & 0x10000, "the header asks for the a.out layout; the loader must read the ELF")

    if loads:
        end = max(p[2] + p[5] for p in loads)
        for s in ("__bss_start", "__bss_stop", "__brk_base", "__brk_limit", "_end"):
            need(s in sym, f"no {s} symbol")
        if all(s in sym for s in ("__bss_stop", "__brk_limit", "_end")):
            need(sym["__bss_stop"] <= end, "BSS ends past the loaded memory size")
            need(sym["__brk_limit"] <= end, "the brk area ends past the loaded memory size")
            need(sym["_end"] <= end, "_end lies past the loaded memory size")

    need("shim_boot_params" in sym, "no shim_boot_params symbol")
    if all(s in sym for s in ("shim_boot_params", "__bss_start", "__bss_stop")):
        bp = sym["shim_boot_params"]
        need(bp + 4096 <= sym["__bss_start"] or bp >= sym["__bss_stop"],
             "the shim's boot_params page lies inside BSS")
        need(bp % 4096 == 0, "the shim's boot_params page is not page aligned")

    for e in errors:
        print(f"check-elf: {path}: {e}")
    if not errors:
        print(f"check-elf: {path}: layout ok ({len(loads)} loadable segments, entry {entry:#x})")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
