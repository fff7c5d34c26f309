#!/usr/bin/env python3
"""Checks the core files t_core copies to its second serial line.

t_core, booted with "core_stream=/dev/ttyS1", sends every core it reads back
over ttyS1 (run-qemu.py --serial2 keeps that line in a file), each beside the
crashed child's /proc/self/maps saved just before the crash and the facts the
test knows about the child (its pid, the signal, the value it loaded into
st0, ...).  This reader splits the stream into its framed blobs, then reads
each core with the ELF reader below (no system ELF library) and checks it
against the maps and the facts: the file and program headers, the notes and
their order, the status, process, signal, auxiliary-vector and mapped-file
notes, the register-set notes, and some of the dumped memory.

Exit status 0 when every core passes, 1 otherwise; every fault found is
printed, not only the first.
"""
import argparse
import struct
import sys
import zlib

# ELF and note constants of the 32-bit x86 core format.
ET_CORE, EM_386 = 4, 3
PT_LOAD, PT_NOTE = 1, 4
PF_X, PF_W, PF_R = 1, 2, 4
NT_PRSTATUS, NT_PRFPREG, NT_PRPSINFO, NT_AUXV = 1, 2, 3, 6
NT_386_TLS, NT_386_IOPERM, NT_X86_XSTATE = 0x200, 0x201, 0x202
NT_PRXFPREG, NT_SIGINFO, NT_FILE = 0x46E62B7F, 0x53494749, 0x46494C45
# The register sets after the status, in the order the writer emits them.
SET_ORDER = [NT_PRFPREG, NT_PRXFPREG, NT_X86_XSTATE, NT_386_TLS, NT_386_IOPERM]
PROCESS_NOTES = [NT_PRPSINFO, NT_SIGINFO, NT_AUXV, NT_FILE]
CORE_OWNED = {NT_PRSTATUS, NT_PRFPREG, NT_PRPSINFO, NT_AUXV, NT_SIGINFO, NT_FILE}
NAMES = {NT_PRSTATUS: "PRSTATUS", NT_PRFPREG: "PRFPREG", NT_PRPSINFO: "PRPSINFO", NT_AUXV: "AUXV",
         NT_386_TLS: "386_TLS", NT_386_IOPERM: "386_IOPERM", NT_X86_XSTATE: "X86_XSTATE",
         NT_PRXFPREG: "PRXFPREG", NT_SIGINFO: "SIGINFO", NT_FILE: "FILE"}
AT_NULL, AT_PAGESZ, AT_ENTRY, AT_SYSINFO_EHDR = 0, 6, 9, 33
SIGSEGV = 11
USER_CS, USER_DS = 0x73, 0x7B
PAGE = 4096
UNLIMITED = 0xFFFFFFFF

EHDR = struct.Struct("<16sHHIIIIIHHHHHH")
PHDR = struct.Struct("<IIIIIIII")
NHDR = struct.Struct("<III")
# elf_prstatus: signal info (signo, code, errno), cursig, pending, held,
# pid, ppid, pgrp, sid, four times, 17 registers, fpvalid.
PRSTATUS = struct.Struct("<3ih2x2I4i8i17Ii")
PRPSINFO = struct.Struct("<BcBbIHH4i16s80s")
REG_IP, REG_CS, REG_SP, REG_SS = 12, 13, 15, 16


class Fault(Exception):
    """The stream or a file cannot be read at all."""


def name_of(ntype):
    return NAMES.get(ntype, hex(ntype))


# ---- the stream

def split_stream(data):
    """The blobs of the stream as (pid, kind, bytes), in order.  Whatever
    precedes the first frame is ignored; after it, frames must follow each
    other exactly and each must carry its checksum."""
    at = data.find(b"@@blob ")
    if at < 0:
        raise Fault("no framed blob in the stream")
    blobs = []
    while at < len(data):
        eol = data.find(b"\n", at)
        head = data[at:eol].split(b" ") if eol >= 0 else []
        if len(head) != 4 or head[0] != b"@@blob" or not head[1].isdigit() or not head[3].isdigit():
            where = f"after {blobs[-1][0]} {blobs[-1][1]}" if blobs else "at the start"
            raise Fault(f"stream out of step {where} (offset {at}): {data[at:at + 40]!r}")
        pid, kind, length = int(head[1]), head[2].decode("ascii", "replace"), int(head[3])
        body = data[eol + 1:eol + 1 + length]
        tail = data[eol + 1 + length:eol + 1 + length + 15]
        if len(body) < length:
            raise Fault(f"stream ends inside {pid} {kind} ({len(body)} of {length} bytes)")
        if len(tail) != 15 or not tail.startswith(b"@@crc ") or tail[-1:] != b"\n":
            raise Fault(f"{pid} {kind}: no checksum where its {length} bytes end (a byte lost or added)")
        want = int(tail[6:14], 16)
        got = zlib.crc32(body)
        if want != got:
            raise Fault(f"{pid} {kind}: checksum {got:08x}, sent {want:08x}")
        blobs.append((pid, kind, body))
        at = eol + 1 + length + 15
    return blobs


def group_cores(blobs):
    """{pid: {kind: bytes}} for the children whose facts, maps and core all came."""
    groups = {}
    for pid, kind, body in blobs:
        if kind in groups.setdefault(pid, {}):
            raise Fault(f"{pid} {kind} sent twice")
        groups[pid][kind] = body
    for pid, g in groups.items():
        missing = {"facts", "maps", "core"} - set(g)
        if missing:
            raise Fault(f"{pid}: no {', '.join(sorted(missing))}")
    return groups


def parse_facts(body):
    facts = {}
    for line in body.decode("ascii").splitlines():
        key, _, value = line.partition(" ")
        facts.setdefault(key, []).append(value)
    for key in ("pid", "ppid", "sig", "limit", "comm", "args", "uid"):
        if key not in facts:
            raise Fault(f"facts without {key}")
    return facts


class Area:
    def __init__(self, line):
        fields = line.split(None, 5)
        if len(fields) < 5:
            raise Fault(f"maps line {line!r}")
        start, end = fields[0].split("-")
        self.start, self.end = int(start, 16), int(end, 16)
        self.perms = fields[1]
        self.offset = int(fields[2], 16)
        self.inode = int(fields[4])
        self.path = fields[5].strip() if len(fields) > 5 else ""

    @property
    def flags(self):
        return (PF_R if self.perms[0] == "r" else 0) | (PF_W if self.perms[1] == "w" else 0) | \
            (PF_X if self.perms[2] == "x" else 0)

    @property
    def file_backed(self):
        return self.inode != 0


def parse_maps(body):
    return [Area(line) for line in body.decode("ascii").splitlines() if line.strip()]


# ---- the ELF reader

class Note:
    def __init__(self, owner, ntype, desc, offset):
        self.owner, self.type, self.desc, self.offset = owner, ntype, desc, offset


class CoreFile:
    """The headers and notes of a 32-bit little-endian ELF core file.
    Raises Fault when they cannot be read; the values are checked elsewhere."""

    def __init__(self, data):
        self.data = data
        if len(data) < EHDR.size:
            raise Fault(f"file of {len(data)} bytes has no ELF header")
        (self.ident, self.type, self.machine, self.version, self.entry, self.phoff, self.shoff,
         self.flags, self.ehsize, self.phentsize, self.phnum, self.shentsize, self.shnum,
         self.shstrndx) = EHDR.unpack_from(data)
        if self.phentsize != PHDR.size:
            raise Fault(f"program headers of {self.phentsize} bytes")
        end = self.phoff + self.phnum * PHDR.size
        if end > len(data):
            raise Fault(f"program headers end at {end}, past the file's {len(data)} bytes")
        self.phdrs = [PHDR.unpack_from(data, self.phoff + i * PHDR.size) for i in range(self.phnum)]
        self.notes = []
        self.padding_faults = []
        if self.phdrs and self.phdrs[0][0] == PT_NOTE:
            self._read_notes(self.phdrs[0][1], self.phdrs[0][4])

    def _read_notes(self, offset, size):
        end = offset + size
        if end > len(self.data):
            raise Fault(f"note segment ends at {end}, past the file's {len(self.data)} bytes")
        pos = offset
        while pos < end:
            if pos + NHDR.size > end:
                raise Fault(f"note header at {pos} runs past the note segment's end {end}")
            namesz, descsz, ntype = NHDR.unpack_from(self.data, pos)
            name_at = pos + NHDR.size
            desc_at = name_at + (namesz + 3) // 4 * 4
            next_at = desc_at + (descsz + 3) // 4 * 4
            if next_at > end:
                raise Fault(f"note {name_of(ntype)} at {pos} ({descsz} bytes) runs past the note "
                            f"segment's end {end}")
            name = self.data[name_at:name_at + namesz]
            if not name.endswith(b"\0"):
                raise Fault(f"note {name_of(ntype)} at {pos}: owner {name!r} without its zero")
            for lo, hi in ((name_at + namesz, desc_at), (desc_at + descsz, next_at)):
                if any(self.data[lo:hi]):
                    self.padding_faults.append(f"note {name_of(ntype)} at {pos}: nonzero padding")
            self.notes.append(Note(name[:-1].decode("ascii", "replace"), ntype,
                                   self.data[desc_at:desc_at + descsz], pos))
            pos = next_at


def program_facts(path):
    """The entry point and bytes of the program the children ran."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise Fault(f"{path} is no 32-bit little-endian ELF file")
    return EHDR.unpack_from(data)[4], data


def ext80_of_double(bits):
    """The 80-bit extended form of a normal double, as the FPU holds it."""
    sign, exp, frac = bits >> 63, (bits >> 52) & 0x7FF, bits & ((1 << 52) - 1)
    mant = (1 << 63) | (frac << 11)
    return mant.to_bytes(8, "little") + ((sign << 15) | (exp - 1023 + 16383)).to_bytes(2, "little")


# ---- the checks

class Checker:
    def __init__(self, facts, maps, core_bytes, program=None):
        self.facts, self.maps, self.raw = facts, maps, core_bytes
        self.program = program
        # The child's XSAVE image size, from the processor, when the
        # kernel enabled XSAVE.
        self.xsave = int(facts["xsave"][0]) if "xsave" in facts else None
        self.faults = []
        self.pid = int(facts["pid"][0])
        self.ppid = int(facts["ppid"][0])
        self.sig = int(facts["sig"][0])
        self.uid = int(facts["uid"][0])
        # A pipe target takes the whole dump whatever the limit.
        self.limit = UNLIMITED if facts.get("target") == ["pipe"] else int(facts["limit"][0])
        self.threads = [int(t) for t in facts.get("thread", [])]
        self.st0 = int(facts["st0"][0], 16) if "st0" in facts else None
        self.tls = int(facts["tls"][0], 16) if "tls" in facts else None
        self.ioperm = (int(facts["ioperm"][0], 16), int(facts["ioperm_count"][0])) if "ioperm" in facts else None
        self.fault = int(facts["fault"][0], 16) if "fault" in facts else None
        self.filter = int(facts["filter"][0], 16) if "filter" in facts else None

    def expect(self, cond, what):
        if not cond:
            self.faults.append(what)
        return cond

    def run(self):
        try:
            core = CoreFile(self.raw)
        except Fault as e:
            self.faults.append(str(e))
            return self.faults
        self.core = core
        self.check_header()
        if self.check_phdrs():
            self.check_size_and_memory()
        self.faults += core.padding_faults
        self.check_notes()
        return self.faults

    def check_header(self):
        c = self.core
        self.expect(c.ident[:4] == b"\x7fELF", f"magic {c.ident[:4]!r}")
        self.expect(c.ident[4:7] == b"\x01\x01\x01", f"class, data, version {c.ident[4:7].hex()} (want 010101)")
        self.expect(not any(c.ident[7:]), "identification padding not zero")
        self.expect(c.type == ET_CORE, f"e_type {c.type}")
        self.expect(c.machine == EM_386, f"e_machine {c.machine}")
        self.expect(c.version == 1 and c.entry == 0 and c.flags == 0, "e_version, e_entry, e_flags")
        self.expect(c.phoff == 52 and c.ehsize == 52, f"e_phoff {c.phoff}, e_ehsize {c.ehsize}")
        self.expect(c.shoff == 0 and c.shnum == 0 and c.shentsize == 0 and c.shstrndx == 0,
                    "section fields set")
        self.expect(c.phnum == 1 + len(self.maps),
                    f"{c.phnum} program headers for {len(self.maps)} areas (want one more, the notes)")

    def check_phdrs(self):
        c = self.core
        if not self.expect(c.phdrs and c.phdrs[0][0] == PT_NOTE, "the first program header is no PT_NOTE"):
            return False
        ptype, off, vaddr, paddr, filesz, memsz, flags, align = c.phdrs[0]
        self.expect(off == 52 + 32 * c.phnum, f"notes at {off}, not right after the headers")
        self.expect(filesz > 0 and vaddr == paddr == memsz == flags == align == 0, "PT_NOTE fields")
        self.data_offset = (off + filesz + PAGE - 1) // PAGE * PAGE
        ok = True
        at = self.data_offset
        for i, (ph, area) in enumerate(zip(c.phdrs[1:], self.maps), 1):
            ptype, off, vaddr, paddr, filesz, memsz, flags, align = ph
            where = f"load {i} ({area.start:08x} {area.perms} {area.path})"
            ok &= self.expect(ptype == PT_LOAD, f"{where}: p_type {ptype}")
            # The maps do not show the guard page at the bottom of the
            # stack; the area, and so its load, starts there.
            start = area.start - PAGE if area.path == "[stack]" else area.start
            ok &= self.expect(vaddr == start and memsz == area.end - start,
                              f"{where}: covers {vaddr:08x}+{memsz:x}")
            self.expect(paddr == 0 and align == PAGE, f"{where}: p_paddr {paddr:x}, p_align {align}")
            self.expect(flags == area.flags, f"{where}: p_flags {flags} (want {area.flags})")
            ok &= self.expect(off == at, f"{where}: p_offset {off} (want {at})")
            ok &= self.expect(filesz in (0, PAGE, memsz), f"{where}: p_filesz {filesz:#x} of {memsz:#x}")
            at = off + filesz
        self.data_end = at
        return ok

    def load_bytes(self, ph, addr, n):
        """n bytes at addr from the dump, or None when not dumped or cut."""
        off = ph[1] + addr - ph[2]
        if addr + n > ph[2] + ph[4] or off + n > len(self.raw):
            return None
        return self.raw[off:off + n]

    def check_size_and_memory(self):
        size = len(self.raw)
        cut = self.limit != UNLIMITED and self.limit < self.data_end
        if cut:
            self.expect(size <= self.limit, f"{size} bytes under a limit of {self.limit}")
        else:
            self.expect(size == self.data_end, f"file of {size} bytes, its headers describe {self.data_end}")
        marks = int(self.facts["marks"][0], 16) if "marks" in self.facts else None
        for ph, area in zip(self.core.phdrs[1:], self.maps):
            filesz, memsz = ph[4], ph[5]
            where = f"area {area.start:08x} {area.perms} {area.path}"
            named = area.path in ("[vdso]", "[vvar]")
            if named:
                self.expect(filesz == memsz, f"{where}: special area not dumped whole")
            elif self.filter == 0:
                self.expect(filesz == 0, f"{where}: {filesz:#x} bytes dumped with every filter bit clear")
            if area.path == "[vdso]" and filesz:
                head = self.load_bytes(ph, area.start, 4)
                self.expect(head in (None, b"\x7fELF"), f"{where}: dumped without its ELF header")
            if area.file_backed and "w" not in area.perms and filesz:
                # Text and read-only data: the dump is the file's bytes.
                self.expect(filesz == PAGE and area.offset == 0,
                            f"{where}: {filesz:#x} bytes of an unwritten file area dumped")
                if self.program and area.path.endswith("/t_core"):
                    got = self.load_bytes(ph, area.start, filesz)
                    want = self.program[1][area.offset:area.offset + filesz].ljust(filesz, b"\0")
                    self.expect(got is None or got == want, f"{where}: dumped bytes differ from the program's")
            if marks is not None and area.start <= marks < area.end:
                if self.filter is None and not cut:
                    self.expect(filesz == memsz, f"{where}: written private area not dumped whole")
                for i in range(3):
                    want = f"mark {i} of {self.pid}\0".encode()
                    got = self.load_bytes(ph, marks + i * PAGE, len(want))
                    self.expect(got is None or got == want, f"mark page {i}: {got!r} (want {want!r})")

    # -- notes

    def check_notes(self):
        notes = self.core.notes
        if not self.expect(notes and notes[0].type == NT_PRSTATUS,
                           "the notes do not start with a status note"):
            return
        for n in notes:
            want = "CORE" if n.type in CORE_OWNED else "TOVIX"
            self.expect(n.owner == want, f"note {name_of(n.type)} owned by {n.owner!r} (want {want!r})")
        blocks = []
        for n in notes:
            if n.type == NT_PRSTATUS:
                blocks.append([])
            blocks[-1].append(n)
        self.expect(len(blocks) == 1 + len(self.threads),
                    f"{len(blocks)} status notes for {1 + len(self.threads)} threads")
        seen_tids = []
        for i, block in enumerate(blocks):
            rest = block[1:]
            if i == 0:
                got = [n.type for n in rest[:len(PROCESS_NOTES)]]
                if self.expect(got == PROCESS_NOTES,
                               "after the first status: " + ", ".join(map(name_of, got)) +
                               " (want PRPSINFO, SIGINFO, AUXV, FILE)"):
                    self.check_psinfo(rest[0])
                    self.check_siginfo(rest[1])
                    self.check_auxv(rest[2])
                    self.check_files(rest[3])
                rest = rest[len(PROCESS_NOTES):]
            sets = [n.type for n in rest]
            order = [SET_ORDER.index(t) if t in SET_ORDER else -1 for t in sets]
            self.expect(-1 not in order and order == sorted(set(order)),
                        f"thread {i}: register notes " + ", ".join(map(name_of, sets)) +
                        " out of the writer's order or repeated or unknown")
            pid = self.check_prstatus(block[0], i, any(t == NT_PRFPREG for t in sets))
            if i:
                seen_tids.append(pid)
            self.check_sets(i, {n.type: n for n in rest})
        self.expect(sorted(seen_tids) == sorted(self.threads),
                    f"other threads' status notes name {seen_tids}, want {self.threads}")

    def check_prstatus(self, note, i, has_fp):
        if not self.expect(len(note.desc) == PRSTATUS.size, f"thread {i}: status of {len(note.desc)} bytes"):
            return None
        v = PRSTATUS.unpack(note.desc)
        signo, code, errno, cursig = v[0:4]
        pid, ppid = v[6], v[7]
        regs, fpvalid = v[18:35], v[35]
        self.expect(signo == cursig == self.sig and code == errno == 0,
                    f"thread {i}: signal {signo}/{cursig} code {code} errno {errno} (want {self.sig})")
        if i == 0:
            self.expect(pid == self.pid, f"status pid {pid} (want {self.pid})")
        self.expect(ppid == self.ppid, f"thread {i}: ppid {ppid} (want {self.ppid})")
        self.expect(fpvalid == (1 if has_fp else 0), f"thread {i}: pr_fpvalid {fpvalid} with"
                    f"{'' if has_fp else 'out'} an FPU note")
        self.expect(regs[REG_CS] == USER_CS and regs[REG_SS] == USER_DS,
                    f"thread {i}: cs {regs[REG_CS]:#x} ss {regs[REG_SS]:#x}")
        if i == 0 and self.fault is not None:
            self.expect(regs[REG_IP] == self.fault, f"ip {regs[REG_IP]:#x} (want the fault at {self.fault:#x})")
        if i == 0:
            stack = [a for a in self.maps if a.path == "[stack]"]
            self.expect(any(a.start <= regs[REG_SP] < a.end for a in stack),
                        f"sp {regs[REG_SP]:#x} outside the stack")
        return pid

    def check_psinfo(self, note):
        if not self.expect(len(note.desc) == PRPSINFO.size, f"PRPSINFO of {len(note.desc)} bytes"):
            return
        state, sname, zomb, nice, _, uid, _, pid, ppid, _, _, fname, psargs = PRPSINFO.unpack(note.desc)
        self.expect((state, sname, zomb, nice) == (0, b"R", 0, 0),
                    f"state {state} {sname!r} zomb {zomb} nice {nice} (want a running leader)")
        self.expect(uid == self.uid, f"pr_uid {uid} (want {self.uid})")
        self.expect(pid == self.pid and ppid == self.ppid, f"PRPSINFO pid {pid} ppid {ppid}")
        comm = self.facts["comm"][0].encode()
        self.expect(fname == comm.ljust(16, b"\0"), f"pr_fname {fname!r} (want {comm!r})")
        args = bytes.fromhex(self.facts["args"][0])
        want = args[:79].replace(b"\0", b" ").ljust(80, b"\0")
        self.expect(psargs == want, f"pr_psargs {psargs.rstrip(bytes(1))!r} (want {want.rstrip(bytes(1))!r})")

    def check_siginfo(self, note):
        if not self.expect(len(note.desc) == 128, f"SIGINFO of {len(note.desc)} bytes"):
            return
        signo, errno, code, word3, word4 = struct.unpack_from("<3iIi", note.desc)
        self.expect(signo == self.sig and errno == 0, f"siginfo signal {signo} errno {errno}")
        if self.fault is not None:
            self.expect(code > 0 and word3 == self.fault,
                        f"siginfo code {code} si_addr {word3:#x} (want the fault at {self.fault:#x})")
        else:
            # Sent by the child to itself with kill().
            self.expect(code == 0 and word3 == self.pid and word4 == self.uid,
                        f"siginfo code {code} pid {word3} uid {word4} (want 0 {self.pid} {self.uid})")

    def check_auxv(self, note):
        d = note.desc
        if not self.expect(len(d) % 8 == 0 and len(d) >= 8, f"AUXV of {len(d)} bytes"):
            return
        pairs = [struct.unpack_from("<II", d, i) for i in range(0, len(d), 8)]
        types = [t for t, _ in pairs]
        self.expect(types[-1] == AT_NULL and AT_NULL not in types[:-1], "AUXV does not end at its AT_NULL pair")
        vec = dict(pairs[:-1])
        self.expect(vec.get(AT_PAGESZ) == PAGE, f"AT_PAGESZ {vec.get(AT_PAGESZ)}")
        vdso = [a.start for a in self.maps if a.path == "[vdso]"]
        if vdso:
            self.expect(vec.get(AT_SYSINFO_EHDR) == vdso[0], "AT_SYSINFO_EHDR is not the vDSO's start")
        if self.program:
            self.expect(vec.get(AT_ENTRY) == self.program[0], "AT_ENTRY is not the program's entry")

    def check_files(self, note):
        d = note.desc
        want = [a for a in self.maps if a.file_backed]
        if not self.expect(len(d) >= 8, f"FILE of {len(d)} bytes"):
            return
        count, page = struct.unpack_from("<II", d)
        self.expect(page == PAGE, f"FILE page size {page}")
        if not self.expect(count == len(want) and 8 + 12 * count <= len(d),
                           f"FILE lists {count} areas, the maps {len(want)} file-backed ones"):
            return
        names = d[8 + 12 * count:]
        self.expect(names.endswith(b"\0"), "FILE names not ended by a zero")
        names = names[:-1].split(b"\0")
        self.expect(len(names) == count, f"FILE holds {len(names)} names for {count} areas")
        for i, area in enumerate(want):
            start, end, pgoff = struct.unpack_from("<III", d, 8 + 12 * i)
            name = names[i].decode("ascii", "replace") if i < len(names) else None
            self.expect((start, end, pgoff, name) == (area.start, area.end, area.offset // PAGE, area.path),
                        f"FILE entry {i}: {start:08x}-{end:08x} page {pgoff} {name} (want {area.start:08x}-"
                        f"{area.end:08x} page {area.offset // PAGE} {area.path})")

    def check_sets(self, i, sets):
        fp_types = {NT_PRFPREG, NT_PRXFPREG, NT_X86_XSTATE}
        uses_fpu = i == 0 and self.st0 is not None
        if not uses_fpu:
            self.expect(not fp_types & set(sets), f"thread {i}: FPU notes for a thread that never used the FPU")
        else:
            st0 = ext80_of_double(self.st0)
            need = [NT_PRFPREG, NT_PRXFPREG] + ([NT_X86_XSTATE] if self.xsave else [])
            self.expect(all(t in sets for t in need), "FPU notes missing: " +
                        ", ".join(name_of(t) for t in need if t not in sets))
            self.expect(self.xsave or NT_X86_XSTATE not in sets, "an X86_XSTATE note without XSAVE")
            if NT_PRFPREG in sets:
                d = sets[NT_PRFPREG].desc
                self.expect(len(d) == 108 and d[28:38] == st0, f"PRFPREG ({len(d)} bytes) st0 {d[28:38].hex()} "
                            f"(want {st0.hex()})")
            for t in (NT_PRXFPREG, NT_X86_XSTATE):
                if t in sets:
                    d = sets[t].desc
                    self.expect(len(d) >= 512 and d[32:42] == st0,
                                f"{name_of(t)} ({len(d)} bytes) st0 {d[32:42].hex()} (want {st0.hex()})")
            if NT_PRXFPREG in sets:
                self.expect(len(sets[NT_PRXFPREG].desc) == 512, "PRXFPREG is not 512 bytes")
            if NT_X86_XSTATE in sets:
                self.check_xstate(sets[NT_X86_XSTATE].desc)
        if self.tls is not None and i == 0:
            self.check_tls(sets.get(NT_386_TLS))
        else:
            self.expect(NT_386_TLS not in sets, f"thread {i}: a TLS note without a TLS entry")
        if self.ioperm is not None and i == 0:
            self.check_ioperm(sets.get(NT_386_IOPERM))
        else:
            self.expect(NT_386_IOPERM not in sets, f"thread {i}: an IOPERM note without ioperm")

    def check_xstate(self, d):
        size = len(d)
        if not self.expect(size == self.xsave // 8 * 8 and size >= 576,
                           f"X86_XSTATE of {size} bytes (the processor's image: {self.xsave})"):
            return
        # The register set's software bytes: the enabled feature mask in the
        # first word, the rest zero (not the signal frame's description).
        features = struct.unpack_from("<Q", d, 464)[0]
        self.expect(features & 3 == 3 and not features & ~0xFF,
                    f"X86_XSTATE software bytes: features {features:#x} (want x87, SSE and no more than 8 bits)")
        self.expect(not any(d[472:512]), "X86_XSTATE software bytes after the mask not zero")
        header_bv = struct.unpack_from("<Q", d, 512)[0]
        self.expect(header_bv & 1 and not header_bv & ~features,
                    f"X86_XSTATE header xstate_bv {header_bv:#x} (features {features:#x})")

    def check_tls(self, note):
        if not self.expect(note is not None and len(note.desc) == 48,
                           "no 48-byte TLS note for a task with a TLS entry"):
            return
        entries = [struct.unpack_from("<IIII", note.desc, 16 * k) for k in range(3)]
        self.expect([e[0] for e in entries] == [6, 7, 8], f"TLS entries {[e[0] for e in entries]}")
        # 32-bit, limit in pages, usable; the empty ones read-only and
        # not present.
        want = [(6, self.tls, 0xFFFFF, 0x51), (7, 0, 0, 0x28), (8, 0, 0, 0x28)]
        got = [(n, base, limit, bits & 0x7F) for n, base, limit, bits in entries]
        self.expect(got == want, f"TLS entries {got} (want {want})")

    def check_ioperm(self, note):
        if not self.expect(note is not None and len(note.desc) == 8192,
                           "no 8192-byte IOPERM note for a task that called ioperm"):
            return
        lo, n = self.ioperm
        wrong = [p for p in range(65536)
                 if ((note.desc[p >> 3] >> (p & 7)) & 1) != (0 if lo <= p < lo + n else 1)]
        self.expect(not wrong, f"IOPERM bits wrong for ports {wrong[:8]} (want only {lo:#x}+{n} open)")


def check_stream(data, program=None, require=()):
    """Every fault of the stream's cores, as lines naming the core."""
    faults = []
    groups = group_cores(split_stream(data))
    seen = set()
    for pid, g in sorted(groups.items()):
        facts = parse_facts(g["facts"])
        maps = parse_maps(g["maps"])
        for key in ("fault", "st0", "xsave", "tls", "ioperm", "thread"):
            if key in facts and (key != "fault" or int(facts[key][0], 16)):
                seen.add(key)
        if any(b" " in a for a in bytes.fromhex(facts["args"][0]).split(b"\0")):
            seen.add("spaced-args")
        if len(bytes.fromhex(facts["args"][0])) > 80:
            seen.add("long-args")
        faults += [f"core of {pid}: {f}" for f in Checker(facts, maps, g["core"], program).run()]
    faults += [f"no core with {kind} came" for kind in require if kind not in seen]
    return faults, len(groups)


KINDS = ("fault", "st0", "xsave", "tls", "ioperm", "thread", "spaced-args", "long-args")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("stream", help="the file the second serial line was kept in")
    ap.add_argument("--program", help="the program the children ran (build/user/t_core): its entry "
                    "point and text are compared with the dumps")
    ap.add_argument("--require-all", action="store_true",
                    help="fail unless cores of every kind t_core makes came: " + ", ".join(KINDS))
    args = ap.parse_args()
    with open(args.stream, "rb") as f:
        data = f.read()
    try:
        program = program_facts(args.program) if args.program else None
        faults, count = check_stream(data, program, KINDS if args.require_all else ())
    except Fault as e:
        print(f"core-reader: {args.stream}: {e}")
        sys.exit(1)
    for f in faults:
        print(f"core-reader: {f}")
    print(f"core-reader: {count} cores, " + (f"{len(faults)} faults" if faults else "all good"))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
