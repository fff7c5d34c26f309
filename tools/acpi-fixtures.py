#!/usr/bin/env python3
"""Firmware-table images for the ACPI tests.

capture OUTDIR [--machine pc|q35 ...]
    Boots QEMU (no kernel: the firmware alone), waits until its tables are
    complete, and saves the physical memory the table code reads: the BIOS
    data area, the EBDA's first KiB, the BIOS area 0xE0000-0xFFFFF and the
    pages that hold the tables.  Each region goes to
    MACHINE.BASE.bin (BASE: 8 hex digits), the host tests' fixed images.
    The tables come out the same every time; the BIOS data area's clock
    and a few counters of the firmware's own differ from run to run.

gen OUTDIR [--base ADDR]
    Writes the raw blobs the boot tests place in guest RAM with QEMU's
    loader device (each loaded at ADDR and found through "acpi_rsdp=ADDR"),
    one fault each, and madt2.bin, a second valid MADT for -acpitable.
    The blobs are deterministic: the build regenerates them, nothing is
    stored.
"""
import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

# ------------------------------------------------------------------ tables


def checksum_fix(buf, at):
    """Sets buf[at] so that all of buf sums to zero (mod 256)."""
    buf[at] = 0
    buf[at] = (-sum(buf)) & 0xFF


def header(sig, length, revision=1, oem_id=b"TOVIX ", table_id=b"FIXTURE ", oem_rev=1):
    return bytearray(struct.pack("<4sIBB6s8sI4sI", sig, length, revision, 0, oem_id, table_id,
                                 oem_rev, b"TVX ", 1))


def table(sig, body, revision=1, table_id=b"FIXTURE ", good=True):
    t = header(sig, 36 + len(body), revision, table_id=table_id) + bytearray(body)
    checksum_fix(t, 9)
    if not good:
        t[9] = (t[9] + 0x5A) & 0xFF
    return t


def rsdp(rsdt, good=True):
    """A revision-0 root pointer (20 bytes)."""
    r = bytearray(struct.pack("<8sB6sBI", b"RSD PTR ", 0, b"TOVIX ", 0, rsdt))
    checksum_fix(r, 8)
    if not good:
        r[8] = (r[8] + 0x33) & 0xFF
    return r


def rsdt(entries, good=True):
    return table(b"RSDT", struct.pack(f"<{len(entries)}I", *entries), table_id=b"FIXRSDT ", good=good)


# MADT subtables.
def lapic(acpi_id, apic_id, enabled=True):
    return struct.pack("<BBBBI", 0, 8, acpi_id, apic_id, 1 if enabled else 0)


def ioapic(ident, address, gsi_base):
    return struct.pack("<BBBBII", 1, 12, ident, 0, address, gsi_base)


def int_src_ovr(bus_irq, gsi, flags):
    return struct.pack("<BBBBIH", 2, 10, 0, bus_irq, gsi, flags)


def nmi_src(flags, gsi):
    return struct.pack("<BBHI", 3, 8, flags, gsi)


def lapic_nmi(acpi_id, flags, lint):
    return struct.pack("<BBBHB", 4, 6, acpi_id, flags, lint)


LEVEL_HIGH = 0xD  # active high (1), level (3 << 2)
HIGH_EDGE = 0x5


def machine_entries(cpus=1):
    """The interrupt layout QEMU's MADT describes: one I/O APIC, IRQ 0 on
    GSI 2, the PCI interrupts 5, 9, 10, 11 level active-high, LINT1 NMI."""
    e = b"".join(lapic(i, i) for i in range(cpus))
    e += ioapic(0, 0xFEC00000, 0)
    e += int_src_ovr(0, 2, 0)
    for irq in (5, 9, 10, 11):
        e += int_src_ovr(irq, irq, LEVEL_HIGH)
    e += lapic_nmi(0xFF, 0, 1)
    return e


def madt_body(entries):
    # Local APIC address, flags (PC-AT compatible 8259s present).
    return struct.pack("<II", 0xFEE00000, 1) + entries


def madt(entries, good=True, table_id=b"FIXMADT "):
    return table(b"APIC", madt_body(entries), table_id=table_id, good=good)


# An enabled LAPIC no machine here has: seeing it registered means a
# parser used bytes it should never have reached.
STRAY_APIC_ID = 0x77
STRAY_AFTER_ZERO = 0x66

# Blob layout, offsets from the load address.
RSDP_OFF = 0x000
RSDT_OFF = 0x040
MADT_OFF = 0x100
BLOB_SIZE = 0x400


def blob(base, rsdp_good=True, rsdt_good=True, madt_bytes=None, tail=b""):
    """RSDP -> RSDT -> MADT at fixed offsets.  `tail` follows the MADT's
    last byte directly, outside the table."""
    if madt_bytes is None:
        madt_bytes = madt(machine_entries())
    out = bytearray(BLOB_SIZE)
    r = rsdp(base + RSDT_OFF, rsdp_good)
    out[RSDP_OFF:RSDP_OFF + len(r)] = r
    t = rsdt([base + MADT_OFF], rsdt_good)
    out[RSDT_OFF:RSDT_OFF + len(t)] = t
    m = bytes(madt_bytes) + bytes(tail)
    out[MADT_OFF:MADT_OFF + len(m)] = m
    return bytes(out)


def zero_length_madt():
    # A subtable claiming length 0 between the machine's entries and one
    # more LAPIC: a walk that does not stop there loops, or goes on to the
    # stray LAPIC.
    e = machine_entries() + struct.pack("<BB", 0, 0) + b"\0" * 6 + lapic(6, STRAY_AFTER_ZERO)
    return madt(e, table_id=b"FIXZERO ")


def past_end_madt():
    """The MADT's last subtable is a LAPIC (8 bytes) of which the table
    holds only the first 4; its flags, "enabled", lie past the end."""
    whole = lapic(7, STRAY_APIC_ID)
    t = table(b"APIC", madt_body(machine_entries() + whole[:4]), table_id=b"FIXPAST ")
    return t, whole[4:]


def madt2(cpus):
    """A second, valid MADT: QEMU's layout plus an NMI source on GSI 22,
    whose line shows the table was the one parsed.  QEMU's -acpitable
    rewrites its length and checksum anyway."""
    return madt(machine_entries(cpus) + nmi_src(HIGH_EDGE, 22), table_id=b"FIXMADT2")


def gen(outdir, base):
    os.makedirs(outdir, exist_ok=True)
    past, past_tail = past_end_madt()
    blobs = {
        "rsdp-checksum": blob(base, rsdp_good=False),
        "rsdt-checksum": blob(base, rsdt_good=False),
        "madt-checksum": blob(base, madt_bytes=madt(machine_entries(), good=False)),
        "madt-zero-length": blob(base, madt_bytes=zero_length_madt()),
        "madt-past-end": blob(base, madt_bytes=past, tail=past_tail),
        # The control: the same machine with nothing wrong.
        "good": blob(base),
    }
    for name, data in blobs.items():
        write_if_changed(os.path.join(outdir, f"{name}.bin"), data)
    for cpus in (1, 2):
        write_if_changed(os.path.join(outdir, f"madt2-smp{cpus}.bin"), bytes(madt2(cpus)))
    write_if_changed(os.path.join(outdir, "base.txt"), f"0x{base:08x}\n".encode())


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path, "wb") as f:
        f.write(data)


# ------------------------------------------------------------------ capture


class Qmp:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        for _ in range(200):
            try:
                self.sock.connect(path)
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise SystemExit(f"cannot reach QEMU's monitor at {path}")
        self.buf = b""
        self.read()  # greeting
        self.cmd("qmp_capabilities")

    def read(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("QEMU closed its monitor")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def cmd(self, name, **args):
        msg = {"execute": name}
        if args:
            msg["arguments"] = args
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            r = self.read()
            if "return" in r:
                return r["return"]
            if "error" in r:
                raise SystemExit(f"QEMU: {name}: {r['error']}")


def sums_to_zero(b):
    return sum(b) & 0xFF == 0


class Memory:
    def __init__(self, qmp, tmpdir):
        self.qmp, self.tmp = qmp, tmpdir

    def read(self, addr, size):
        path = os.path.join(self.tmp, "m.bin")
        self.qmp.cmd("pmemsave", val=addr, size=size, filename=path)
        with open(path, "rb") as f:
            return f.read()


def find_rsdp(area, base):
    for off in range(0, len(area) - 20, 16):
        if area[off:off + 8] == b"RSD PTR " and sums_to_zero(area[off:off + 20]):
            rev = area[off + 15]
            if rev >= 2 and not sums_to_zero(area[off:off + 36]):
                continue
            return base + off
    return None


def table_set(mem, rsdp_at):
    """Every table the root pointer reaches: {address: (signature, length)}.
    None while the firmware has not finished (a checksum still wrong)."""
    r = mem.read(rsdp_at, 36)
    rev = r[15]
    roots = [(struct.unpack_from("<I", r, 16)[0], 4)]
    if rev >= 2:
        x = struct.unpack_from("<Q", r, 24)[0]
        if x:
            roots.append((x, 8))
    found = {}

    def add(at):
        h = mem.read(at, 8)
        sig, length = h[:4], struct.unpack_from("<I", h, 4)[0]
        if sig == b"FACS":
            found[at] = (sig, length)
            return None
        t = mem.read(at, length)
        if not sums_to_zero(t):
            return False
        found[at] = (sig, length)
        return t

    for at, esz in roots:
        t = add(at)
        if not t:
            return None
        n = (len(t) - 36) // esz
        for i in range(n):
            e = struct.unpack_from("<Q" if esz == 8 else "<I", t, 36 + i * esz)[0]
            if e in found:
                continue
            sub = add(e)
            if sub is False:
                return None
            if sub and sub[:4] == b"FACP":
                ptrs = list(struct.unpack_from("<II", sub, 36))
                if len(sub) >= 148:
                    ptrs += list(struct.unpack_from("<QQ", sub, 132))
                for p in ptrs:
                    if p and p < 1 << 32 and p not in found and add(p) is False:
                        return None
    return found


# Machines with more in their namespace than the bare ones: four CPUs,
# PCI Express root ports and a PCI bridge on q35, a bridge on pc.  Each
# is saved under its own name: (name, machine, extra QEMU arguments).
VARIANTS = [
    ("pc-smp4-bridge", "pc", ["-smp", "4", "-device", "pci-bridge,id=br1,chassis_nr=1,addr=5"]),
    ("q35-smp4-ports", "q35", ["-smp", "4",
                               "-device", "pcie-root-port,id=rp1,chassis=1,slot=1,addr=4",
                               "-device", "pcie-root-port,id=rp2,chassis=2,slot=2,addr=5",
                               "-device", "pci-bridge,id=br1,chassis_nr=3,addr=6"]),
]


def capture_machine(outdir, machine, memory, timeout, name=None, extra=()):
    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "qmp.sock")
        proc = subprocess.Popen(
            ["qemu-system-i386", "-M", machine, "-m", memory, "-display", "none", "-serial", "none",
             "-net", "none", "-qmp", f"unix:{sock},server,nowait", *extra],
            stdin=subprocess.DEVNULL)
        try:
            mem = Memory(Qmp(sock), tmp)
            deadline = time.monotonic() + timeout
            tables = rsdp_at = None
            while time.monotonic() < deadline:
                bios = mem.read(0xE0000, 0x20000)
                rsdp_at = find_rsdp(bios, 0xE0000)
                if rsdp_at is not None:
                    tables = table_set(mem, rsdp_at)
                    if tables:
                        break
                time.sleep(0.2)
            if not tables:
                raise SystemExit(f"{machine}: the firmware never finished its ACPI tables")
            # Let the firmware finish its start-up (option ROMs, the boot
            # device search) so that the BIOS area is the one an operating
            # system would find; only the BIOS data area's clock keeps going.
            before = mem.read(0xE0000, 0x20000)
            while time.monotonic() < deadline:
                time.sleep(1.0)
                now = mem.read(0xE0000, 0x20000)
                if now == before:
                    break
                before = now
            # Read everything from one stopped machine.
            mem.qmp.cmd("stop")
            bios = mem.read(0xE0000, 0x20000)
            bda = mem.read(0x400, 0x100)
            ebda = struct.unpack_from("<H", bda, 0x0E)[0] << 4
            lo = min(tables) & ~0xFFF
            hi = (max(a + l for a, (_, l) in tables.items()) + 0xFFF) & ~0xFFF
            regions = {0x400: bda, 0xE0000: bios, lo: mem.read(lo, hi - lo)}
            if ebda:
                regions[ebda] = mem.read(ebda, 1024)
            mem.qmp.cmd("quit")
        finally:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    name = name or machine.split(",")[0]
    os.makedirs(outdir, exist_ok=True)
    for old in os.listdir(outdir):
        if old.startswith(name + ".") and old.endswith(".bin"):
            os.unlink(os.path.join(outdir, old))
    for base, data in sorted(regions.items()):
        with open(os.path.join(outdir, f"{name}.{base:08x}.bin"), "wb") as f:
            f.write(data)
    print(f"{machine}: RSDP at 0x{rsdp_at:08x}")
    for at, (sig, length) in sorted(tables.items()):
        print(f"  {sig.decode('ascii', 'replace')} 0x{at:08x} {length}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    c = sub.add_parser("capture", help="save QEMU's firmware tables")
    c.add_argument("outdir")
    c.add_argument("--machine", action="append",
                   help="QEMU machines (default: pc and q35, then the variants with bridges and four CPUs)")
    c.add_argument("--memory", default="256M", help="guest RAM, as the boot tests give it")
    c.add_argument("--timeout", type=float, default=120)
    g = sub.add_parser("gen", help="write the loader-device blobs")
    g.add_argument("outdir")
    g.add_argument("--base", type=lambda s: int(s, 0), default=0x0C000000,
                   help="guest-physical load address of the blobs")
    args = ap.parse_args()
    if args.what == "capture":
        for m in args.machine or ["pc", "q35"]:
            capture_machine(args.outdir, m, args.memory, args.timeout)
        if not args.machine:
            for name, m, extra in VARIANTS:
                capture_machine(args.outdir, m, args.memory, args.timeout, name, extra)
    else:
        gen(args.outdir, args.base)


if __name__ == "__main__":
    sys.exit(main())
