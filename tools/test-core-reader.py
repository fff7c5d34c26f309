#!/usr/bin/env python3
"""Host test of tools/core-reader.py: a core built here the way the writer
lays one out passes; the same core with one thing broken (a note out of
order, a note longer than its segment, a wrong register value, a missing
area, ...) fails with a fault naming it; and a stream that lost or changed
a byte on the line is refused."""
import importlib.util
import os
import struct
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("core_reader", os.path.join(HERE, "core-reader.py"))
cr = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cr)

PID, TID, PPID = 100, 101, 99
FAULT = 0xDEAD10
PI = 0x400921FB54442D18
TLS_BASE = 0x12345000
PORTS = (0x300, 5)
MARKS = 0x0804A000
VDSO = 0xB77CC000
STACK = (0xBFA32000, 0xBFA53000)
ENTRY = 0x08049000
ARGS = b"/bin/t_core\0two words\0\0end\0"
XSTATE_SIZE = 832

MAPS = f"""08048000-08049000 r--p 00000000 00:02 69         /bin/t_core
08049000-0804a000 r-xp 00001000 00:02 69         /bin/t_core
0804a000-0804d000 rw-p 00000000 00:00 0 
b77cc000-b77cd000 r-xp 00000000 00:00 0          [vdso]
{STACK[0]:08x}-{STACK[1]:08x} rw-p 00000000 00:00 0          [stack]
"""

FACTS = f"""pid {PID}
ppid {PPID}
sig 11
limit 4294967295
comm t_core
args {ARGS.hex()}
uid 0
fault {FAULT:#x}
st0 {PI:#018x}
tls {TLS_BASE:#x}
ioperm {PORTS[0]:#x}
ioperm_count {PORTS[1]}
marks {MARKS:#x}
xsave {XSTATE_SIZE}
thread {TID}
"""


def program_bytes():
    ehdr = cr.EHDR.pack(b"\x7fELF\x01\x01\x01" + bytes(9), 2, 3, 1, ENTRY, 52, 0, 0, 52, 32, 0, 40, 0, 0)
    return ehdr + bytes(range(256)) * 32


PROGRAM = (ENTRY, program_bytes())


def ext80(bits):
    return cr.ext80_of_double(bits)


def prstatus(pid, ip, sp, fpvalid):
    regs = [0] * 17
    regs[cr.REG_IP], regs[cr.REG_CS], regs[cr.REG_SP], regs[cr.REG_SS] = ip, 0x73, sp, 0x7B
    return cr.PRSTATUS.pack(11, 0, 0, 11, 0, 0, pid, PPID, PID, PID, *([0] * 8), *regs, fpvalid)


def fpu_notes():
    st0 = ext80(PI)
    fp = bytearray(108)
    fp[28:38] = st0
    fx = bytearray(512)
    fx[32:42] = st0
    xs = bytearray(XSTATE_SIZE)
    xs[32:42] = st0
    struct.pack_into("<Q", xs, 464, 7)
    struct.pack_into("<Q", xs, 512, 7)
    return [["CORE", cr.NT_PRFPREG, bytes(fp)], ["TOVIX", cr.NT_PRXFPREG, bytes(fx)],
            ["TOVIX", cr.NT_X86_XSTATE, bytes(xs)]]


def tls_note():
    d = struct.pack("<IIII", 6, TLS_BASE, 0xFFFFF, 0x51) + struct.pack("<IIII", 7, 0, 0, 0x28) + \
        struct.pack("<IIII", 8, 0, 0, 0x28)
    return ["TOVIX", cr.NT_386_TLS, d]


def ioperm_note():
    bitmap = bytearray(b"\xff" * 8192)
    for p in range(PORTS[0], PORTS[0] + PORTS[1]):
        bitmap[p >> 3] &= ~(1 << (p & 7))
    return ["TOVIX", cr.NT_386_IOPERM, bytes(bitmap)]


class Core:
    """A core of the writer's layout, its parts open to change before
    serialize() lays them out."""

    def __init__(self):
        psargs = ARGS[:79].replace(b"\0", b" ")
        psinfo = cr.PRPSINFO.pack(0, b"R", 0, 0, 0, 0, 0, PID, PPID, PID, PID, b"t_core", psargs)
        siginfo = struct.pack("<3iI", 11, 0, 1, FAULT).ljust(128, b"\0")
        auxv = struct.pack("<8I", cr.AT_SYSINFO_EHDR, VDSO, cr.AT_PAGESZ, 4096, cr.AT_ENTRY, ENTRY, 0, 0)
        files = struct.pack("<8I", 2, 4096, 0x08048000, 0x08049000, 0, 0x08049000, 0x0804A000, 1) + \
            b"/bin/t_core\0/bin/t_core\0"
        sp = STACK[1] - 0x100
        self.notes = [["CORE", cr.NT_PRSTATUS, prstatus(PID, FAULT, sp, 1)],
                      ["CORE", cr.NT_PRPSINFO, psinfo], ["CORE", cr.NT_SIGINFO, siginfo],
                      ["CORE", cr.NT_AUXV, auxv], ["CORE", cr.NT_FILE, files]] + fpu_notes() + \
                     [tls_note(), ioperm_note(), ["CORE", cr.NT_PRSTATUS, prstatus(TID, 0, MARKS + 0x800, 0)]]
        marks = b"".join(f"mark {i} of {PID}\0".encode().ljust(4096, b"\0") for i in range(3))
        # (vaddr, memsz, flags, dumped bytes)
        self.loads = [[0x08048000, 0x1000, cr.PF_R, PROGRAM[1][:4096]],
                      [0x08049000, 0x1000, cr.PF_R | cr.PF_X, b""],
                      [MARKS, 0x3000, cr.PF_R | cr.PF_W, marks],
                      [VDSO, 0x1000, cr.PF_R | cr.PF_X, b"\x7fELF".ljust(4096, b"\0")],
                      # the stack's load starts at its guard page, which the maps hide
                      [STACK[0] - 0x1000, STACK[1] - STACK[0] + 0x1000, cr.PF_R | cr.PF_W,
                       bytes(STACK[1] - STACK[0] + 0x1000)]]
        self.phnum = None

    def serialize(self):
        notes = b""
        for owner, ntype, desc in self.notes:
            name = owner.encode() + b"\0"
            notes += cr.NHDR.pack(len(name), len(desc), ntype) + name.ljust((len(name) + 3) // 4 * 4, b"\0") + \
                desc.ljust((len(desc) + 3) // 4 * 4, b"\0")
        phnum = self.phnum if self.phnum is not None else 1 + len(self.loads)
        note_off = 52 + 32 * phnum
        data_off = (note_off + len(notes) + 4095) // 4096 * 4096
        ehdr = cr.EHDR.pack(b"\x7fELF\x01\x01\x01" + bytes(9), 4, 3, 1, 0, 52, 0, 0, 52, 32, phnum, 0, 0, 0)
        phdrs = cr.PHDR.pack(cr.PT_NOTE, note_off, 0, 0, len(notes), 0, 0, 0)
        at = data_off
        for vaddr, memsz, flags, body in self.loads[:phnum - 1]:
            phdrs += cr.PHDR.pack(cr.PT_LOAD, at, vaddr, 0, len(body), memsz, flags, 4096)
            at += len(body)
        out = (ehdr + phdrs + notes).ljust(data_off, b"\0")
        return out + b"".join(body for _, _, _, body in self.loads[:phnum - 1])

    def note(self, ntype, nth=0):
        return [n for n in self.notes if n[1] == ntype][nth]


def frame(pid, kind, body):
    return b"@@blob %d %s %d\n" % (pid, kind.encode(), len(body)) + body + b"@@crc %08x\n" % zlib.crc32(body)


def stream(core_bytes, facts=FACTS, maps=MAPS):
    return frame(PID, "facts", facts.encode()) + frame(PID, "maps", maps.encode()) + frame(PID, "core", core_bytes)


def faults_of(core_bytes, facts=FACTS, maps=MAPS):
    return cr.check_stream(stream(core_bytes, facts, maps), PROGRAM)[0]


def patch(offset, fmt, *values):
    def apply(data):
        data = bytearray(data)
        struct.pack_into(fmt, data, offset, *values)
        return bytes(data)
    return apply


def set_desc(ntype, offset, value, nth=0):
    def change(core):
        n = core.note(ntype, nth)
        d = bytearray(n[2])
        d[offset:offset + len(value)] = value
        n[2] = bytes(d)
    return change


def swap_notes(a, b):
    def change(core):
        types = [n[1] for n in core.notes]
        i, j = types.index(a), types.index(b)
        core.notes[i], core.notes[j] = core.notes[j], core.notes[i]
    return change


def move_fpu_to_thread(core):
    core.notes.append(core.notes.pop([n[1] for n in core.notes].index(cr.NT_PRFPREG)))


class Reader(unittest.TestCase):
    def test_writer_layout_passes(self):
        self.assertEqual(faults_of(Core().serialize()), [])

    def test_broken_cores_fail(self):
        """Each row breaks one thing; the reader must name it."""
        def cut_note_segment(data):
            return patch(52 + 16, "<I", struct.unpack_from("<I", data, 52 + 16)[0] - 8)(data)

        def lengthen_auxv(core):
            core.note(cr.NT_AUXV)[2] += b"\0" * 8  # an odd pair out
            core.note(cr.NT_AUXV)[2] = core.note(cr.NT_AUXV)[2][:-4]

        rows = [
            ("process notes out of order", swap_notes(cr.NT_SIGINFO, cr.NT_AUXV), None, "after the first status"),
            ("register notes out of order", swap_notes(cr.NT_PRXFPREG, cr.NT_X86_XSTATE), None,
             "out of the writer's order"),
            ("FPU note on a thread that never used it", move_fpu_to_thread, None, "never used the FPU"),
            ("note segment shorter than its notes", None, cut_note_segment, "runs past the note segment"),
            ("auxiliary vector not in pairs", lengthen_auxv, None, "AUXV of"),
            ("auxiliary vector without its end", set_desc(cr.NT_AUXV, 24, struct.pack("<I", 5)), None, "AT_NULL"),
            ("stale bytes after the command name", set_desc(cr.NT_PRPSINFO, 28, b"t_core\0re"), None, "pr_fname"),
            ("arguments without spaces", set_desc(cr.NT_PRPSINFO, 44 + 11, b"\0"), None, "pr_psargs"),
            ("instruction pointer off the fault", set_desc(cr.NT_PRSTATUS, 72 + 4 * cr.REG_IP, b"\0\0\0\0"), None,
             "ip 0x0"),
            ("wrong signal", set_desc(cr.NT_PRSTATUS, 12, b"\x03\0"), None, "signal 11/3"),
            ("other thread's id", set_desc(cr.NT_PRSTATUS, 24, struct.pack("<i", 55), nth=1), None, "name [55]"),
            ("si_addr off the fault", set_desc(cr.NT_SIGINFO, 12, b"\0\0\0\0"), None, "si_addr"),
            ("st0 not the loaded value", set_desc(cr.NT_PRFPREG, 28, b"\1"), None, "PRFPREG"),
            ("XSTATE without its feature mask", set_desc(cr.NT_X86_XSTATE, 464, bytes(8)), None, "software bytes"),
            ("XSTATE of another size", lambda c: c.note(cr.NT_X86_XSTATE).__setitem__(
                2, c.note(cr.NT_X86_XSTATE)[2][:XSTATE_SIZE - 64]), None, "the processor's image"),
            ("TLS entry base", set_desc(cr.NT_386_TLS, 4, b"\0\0\0\0"), None, "TLS entries"),
            ("a port opened that was not", set_desc(cr.NT_386_IOPERM, 0, b"\xfe"), None, "IOPERM bits"),
            ("mapped-file offset", set_desc(cr.NT_FILE, 8 + 12 + 8, b"\2"), None, "FILE entry 1"),
            ("load flags", lambda c: c.loads[2].__setitem__(2, cr.PF_R), None, "p_flags"),
            ("an area missing", lambda c: setattr(c, "phnum", len(c.loads)), None, "program headers"),
            ("mark page not dumped in place", lambda c: c.loads[2].__setitem__(3, bytes(0x3000)), None, "mark page 0"),
            ("text dumped beyond the ELF page",
             lambda c: c.loads[1].__setitem__(3, PROGRAM[1][4096:8192]), None, "unwritten file area"),
            ("file shorter than its headers", None, lambda d: d[:-4096], "its headers describe"),
            ("not a core", None, patch(16, "<H", 2), "e_type 2"),
        ]
        for what, change, post, want in rows:
            with self.subTest(what):
                core = Core()
                if change:
                    change(core)
                data = core.serialize()
                if post:
                    data = post(data)
                faults = faults_of(data)
                self.assertTrue(any(want in f for f in faults), f"{what}: {faults}")

    def test_facts_decide_which_notes_belong(self):
        # Without the facts of an FPU user, a TLS entry or ioperm, those
        # notes must be absent.
        facts = "\n".join(line for line in FACTS.splitlines()
                          if not line.startswith(("st0", "tls", "ioperm")))
        faults = faults_of(Core().serialize(), facts=facts)
        for want in ("never used the FPU", "TLS note without", "IOPERM note without"):
            self.assertTrue(any(want in f for f in faults), f"{want}: {faults}")

    def test_cut_by_limit(self):
        whole = Core().serialize()
        size = struct.unpack_from("<I", whole, 52 + 32 + 4)[0] + 4096  # a page into the memory
        data = whole[:size]
        self.assertTrue(faults_of(data))  # cut without a limit
        self.assertEqual(faults_of(data, facts=FACTS.replace("limit 4294967295", f"limit {size}")), [])
        self.assertTrue(faults_of(data, facts=FACTS.replace("limit 4294967295", f"limit {size - 1}")))


class Stream(unittest.TestCase):
    def test_lost_or_changed_bytes(self):
        good = stream(Core().serialize())
        at = good.index(b"@@blob 100 core") + 5000
        rows = [
            ("a byte lost", good[:at] + good[at + 1:], "no checksum"),
            ("a byte added", good[:at] + b"x" + good[at:], "no checksum"),
            ("a byte changed", good[:at] + bytes([good[at] ^ 0x20]) + good[at + 1:], "checksum"),
            ("cut inside a blob", good[:at], "stream ends inside"),
            ("no frame at all", b"noise\n", "no framed blob"),
            ("maps never came", frame(PID, "facts", FACTS.encode()) + frame(PID, "core", b""), "no maps"),
        ]
        for what, data, want in rows:
            with self.subTest(what):
                with self.assertRaises(cr.Fault) as e:
                    cr.check_stream(data, PROGRAM)
                self.assertIn(want, str(e.exception))

    def test_noise_before_the_first_frame(self):
        self.assertEqual(cr.check_stream(b"\r\nboot noise\r\n" + stream(Core().serialize()), PROGRAM)[0], [])

    def test_required_kinds(self):
        faults, count = cr.check_stream(stream(Core().serialize()), PROGRAM, require=cr.KINDS)
        self.assertEqual(count, 1)
        self.assertEqual(faults, ["no core with long-args came"])


if __name__ == "__main__":
    unittest.main()
