#!/usr/bin/env python3
"""Turns a linked vDSO image into the kernel's record of it.

    gen-vdso-image.py NAME LINKED STRIPPED OUTPUT.cpp

LINKED is the image as the linker wrote it (its symbol table gives the
offsets the kernel needs), STRIPPED the same image without its non-loaded
parts: those bytes, padded to whole pages, are what every process maps.
The image is checked first: a 32-bit i386 shared object linked at 0, one
read-execute loadable segment from the start of the file, the dynamic,
note and unwind-header segments, and nothing that would need relocating
or resolving at run time (the kernel maps the page as it is).
"""
import struct
import sys

PAGE = 4096

PT_LOAD, PT_DYNAMIC, PT_NOTE = 1, 2, 4
PT_GNU_EH_FRAME = 0x6474E550
SHT_SYMTAB, SHT_RELA, SHT_DYNSYM, SHT_REL = 2, 4, 11, 9
DT_NULL, DT_REL, DT_RELA, DT_TEXTREL, DT_JMPREL = 0, 17, 7, 22, 23
PF_X, PF_W, PF_R = 1, 2, 4

# The record's offset fields and the symbol each is read from; the first
# group must exist in every image.
REQUIRED = ["end_mapping", "vvar_page", "__kernel_sigreturn", "__kernel_rt_sigreturn", "__kernel_vsyscall"]
OPTIONAL = ["hpet_page", "VDSO32_NOTE_MASK", "VDSO32_SYSENTER_RETURN"]
EXPORTED = ["__kernel_vsyscall", "__kernel_sigreturn", "__kernel_rt_sigreturn",
            "__vdso_clock_gettime", "__vdso_gettimeofday", "__vdso_time"]


class ImageError(Exception):
    pass


class Elf:
    def __init__(self, data):
        self.data = data
        if data[:4] != b"\x7fELF":
            raise ImageError("not an ELF file")
        if data[4] != 1 or data[5] != 1:
            raise ImageError("not a 32-bit little-endian ELF file")
        (self.type, self.machine, _, self.entry, self.phoff, self.shoff, _, _, self.phentsize, self.phnum,
         self.shentsize, self.shnum, self.shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", data, 16)

    def phdrs(self):
        for i in range(self.phnum):
            yield struct.unpack_from("<8I", self.data, self.phoff + i * self.phentsize)

    def shdrs(self):
        for i in range(self.shnum):
            yield struct.unpack_from("<10I", self.data, self.shoff + i * self.shentsize)

    def section_name(self, sh):
        strtab = list(self.shdrs())[self.shstrndx]
        return self.cstr(strtab[4] + sh[0])

    def cstr(self, off):
        return self.data[off:self.data.index(b"\0", off)].decode()

    def symbols(self, kind):
        shdrs = list(self.shdrs())
        for sh in shdrs:
            if sh[1] != kind:
                continue
            strtab = shdrs[sh[6]]
            for off in range(sh[4], sh[4] + sh[5], 16):
                name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", self.data, off)
                yield self.cstr(strtab[4] + name), value, shndx


def check(linked):
    if linked.type != 3 or linked.machine != 3:
        raise ImageError("not an i386 shared object (ET_DYN)")
    phdrs = list(linked.phdrs())
    loads = [p for p in phdrs if p[0] == PT_LOAD]
    if len(loads) != 1:
        raise ImageError("%d loadable segments, not one" % len(loads))
    _, offset, vaddr, _, filesz, memsz, flags, _ = loads[0]
    if offset != 0 or vaddr != 0:
        raise ImageError("the loadable segment is not linked at 0 from the file's start")
    if flags != PF_R | PF_X:
        raise ImageError("the loadable segment is not read-execute")
    if filesz != memsz:
        raise ImageError("the loadable segment has a zero-filled tail")
    for kind, name in ((PT_DYNAMIC, "DYNAMIC"), (PT_NOTE, "NOTE"), (PT_GNU_EH_FRAME, "GNU_EH_FRAME")):
        if not any(p[0] == kind for p in phdrs):
            raise ImageError("no %s segment" % name)
    for sh in linked.shdrs():
        if sh[1] in (SHT_REL, SHT_RELA):
            raise ImageError("relocation section %s" % linked.section_name(sh))
    dyn = [p for p in phdrs if p[0] == PT_DYNAMIC][0]
    for off in range(dyn[1], dyn[1] + dyn[4], 8):
        tag, _ = struct.unpack_from("<iI", linked.data, off)
        if tag in (DT_REL, DT_RELA, DT_TEXTREL, DT_JMPREL):
            raise ImageError("dynamic entry %d asks for relocations" % tag)
        if tag == DT_NULL:
            break
    dynsyms = {name: shndx for name, _, shndx in linked.symbols(SHT_DYNSYM) if name}
    for name, shndx in dynsyms.items():
        if shndx == 0:
            raise ImageError("undefined dynamic symbol %s" % name)
    for name in EXPORTED:
        if name not in dynsyms:
            raise ImageError("%s is not exported" % name)
    return filesz


def record(name, linked_path, stripped_path):
    linked = Elf(open(linked_path, "rb").read())
    loaded = check(linked)
    image = open(stripped_path, "rb").read()
    if Elf(image).type != 3:
        raise ImageError("the stripped image is no shared object")
    if len(image) < loaded:
        raise ImageError("the stripped image is shorter than its segment")
    size = (len(image) + PAGE - 1) // PAGE * PAGE
    image += b"\0" * (size - len(image))

    syms = {}
    for sym, value, _ in linked.symbols(SHT_SYMTAB):
        syms.setdefault(sym, value)
    missing = [s for s in REQUIRED if s not in syms]
    if missing:
        raise ImageError("no symbol %s" % ", ".join(missing))
    if syms["end_mapping"] < size or syms["vvar_page"] < size:
        raise ImageError("the data pages overlap the image (%d bytes)" % size)

    alt = alt_len = 0
    for sh in linked.shdrs():
        if linked.section_name(sh) == ".altinstructions":
            alt, alt_len = sh[3], sh[5]

    out = []
    out.append("// Generated by tools/gen-vdso-image.py from %s: do not edit." % linked_path.split("/")[-1])
    out.append("#include <tovix/x86/vdso.h>")
    out.append("")
    out.append("namespace {")
    out.append("alignas(4096) const unsigned char raw_data[%d] = {" % size)
    for i in range(0, size, 16):
        out.append("    " + ", ".join("0x%02x" % b for b in image[i:i + 16]) + ",")
    out.append("};")
    out.append("struct page *pages[%d];" % (size // PAGE + 1))
    out.append("} // namespace")
    out.append("")
    out.append('extern "C" const struct vdso_image vdso_image_32_%s = {' % name)
    out.append("    .data = raw_data,")
    out.append("    .size = %d," % size)
    out.append('    .text_mapping = {"[vdso]", pages},')
    out.append("    .alt = %d," % alt)
    out.append("    .alt_len = %d," % alt_len)
    for sym in ["end_mapping", "vvar_page", "hpet_page", "VDSO32_NOTE_MASK", "__kernel_sigreturn",
                "__kernel_rt_sigreturn", "__kernel_vsyscall", "VDSO32_SYSENTER_RETURN"]:
        out.append("    .sym_%s = %#x," % (sym, syms.get(sym, 0)))
    out.append("};")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    name, linked, stripped, output = argv[1:]
    try:
        text = record(name, linked, stripped)
    except (ImageError, struct.error, ValueError, IndexError) as e:
        print("%s: %s" % (linked, e), file=sys.stderr)
        return 1
    with open(output, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
