#!/usr/bin/env python3
"""The PCI serial boards and the USB host controllers on busybox: the
runner of tools/shell-session.py with one more script.

  serial-pci  (pc with pci-serial, pci-serial-2x and pci-serial-4x, each
              port on a pipe chardev whose FIFOs this program makes and
              talks to, and the five USB controllers each with a keyboard
              that SeaBIOS drives): the seven ports' boot lines; a line
              each way on every port (and only on its own pipe); the 4x
              board unbound and bound again; a suspend to RAM with a line
              each way on the 4x ports after it; the controllers left
              stopped and quiet by the firmware hand-off.
"""
import importlib.util
import os
import re
import select
import shutil
import sys
import tempfile
import time

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "shell_session", os.path.join(_here, "..", "..", "..", "tools", "shell-session.py"))
ss = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ss)

# Slot of each function, so that the names below are fixed.
SERIAL1, SERIAL2, SERIAL4 = "0000:00:03.0", "0000:00:04.0", "0000:00:05.0"
UHCI, OHCI, EHCI, NEC_XHCI, QEMU_XHCI = ("0000:00:06.0", "0000:00:07.0", "0000:00:08.0",
                                         "0000:00:09.0", "0000:00:0a.0")

# ttyS0 is the console and ttyS1-3 the legacy slots (absent here but for
# ttyS1): the boards' ports come after them, in slot order.
PORTS = [  # (tty, chardev, board)
    ("ttyS4", "s1p1", SERIAL1),
    ("ttyS5", "s2p1", SERIAL2), ("ttyS6", "s2p2", SERIAL2),
    ("ttyS7", "s4p1", SERIAL4), ("ttyS8", "s4p2", SERIAL4), ("ttyS9", "s4p3", SERIAL4),
    ("ttyS10", "s4p4", SERIAL4),
]
FD = {tty: 3 + i for i, (tty, _, _) in enumerate(PORTS)}  # the shell's descriptors 3-9


class Pipes:
    """The host ends of the ports' pipe chardevs: QEMU reads NAME.in and
    writes NAME.out."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tovix-serpci-")
        self.rd = {}
        self.wr = {}
        self.got = {}
        for _, name, _ in PORTS:
            os.mkfifo(self.path(name) + ".in")
            os.mkfifo(self.path(name) + ".out")

    def path(self, name):
        return os.path.join(self.dir, name)

    def qemu_args(self):
        args = []
        for _, name, _ in PORTS:
            args.append(f"-chardev pipe,id={name},path={self.path(name)}")
        args.append(f"-device pci-serial,addr=3,chardev=s1p1")
        args.append(f"-device pci-serial-2x,addr=4,chardev1=s2p1,chardev2=s2p2")
        args.append(f"-device pci-serial-4x,addr=5,chardev1=s4p1,chardev2=s4p2,chardev3=s4p3,chardev4=s4p4")
        for addr, (model, bus) in enumerate([("piix3-usb-uhci", "uhci"), ("pci-ohci", "ohci"), ("usb-ehci", "ehci"),
                                             ("nec-usb-xhci", "nxhci"), ("qemu-xhci", "qxhci")], start=6):
            args.append(f"-device {model},id={bus},addr={addr:#x}")
            args.append(f"-device usb-kbd,bus={bus}.0")
        return args

    def open(self):
        # QEMU holds both ends open from its start: these opens never wait.
        for _, name, _ in PORTS:
            if name not in self.rd:
                self.rd[name] = os.open(self.path(name) + ".out", os.O_RDONLY | os.O_NONBLOCK)
                self.wr[name] = os.open(self.path(name) + ".in", os.O_RDWR | os.O_NONBLOCK)
                self.got[name] = b""

    def drain(self):
        for name, fd in self.rd.items():
            while True:
                try:
                    chunk = os.read(fd, 4096)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                self.got[name] += chunk

    def wait_line(self, name, line, con, timeout):
        """Waits until `line` has come out of `name`'s pipe (the console is
        pumped meanwhile); True when it did."""
        want = line.encode() + b"\n"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.drain()
            if want in self.got[name]:
                return True
            select.select(list(self.rd.values()), [], [], 0.2)
            con.pump(0)
        return False

    def send(self, name, line):
        os.write(self.wr[name], line.encode() + b"\n")

    def close(self):
        for fd in list(self.rd.values()) + list(self.wr.values()):
            os.close(fd)
        shutil.rmtree(self.dir, ignore_errors=True)


PIPES = None


def port_round_trip(s, tty, name, tag):
    """A line from the guest reaches this port's pipe and no other; a line
    from the host is read back by the guest on this port."""
    fd = FD[tty]
    out_line = f"{tag}-from-{tty}"
    if s.check(f"{tty}: {out_line} written", f"echo {out_line} >&{fd}") is None:
        return
    s.note(f"{tty}: {out_line} reaches its pipe", PIPES.wait_line(name, out_line, s.con, s.step_timeout))
    PIPES.drain()
    elsewhere = [n for n, data in PIPES.got.items() if n != name and out_line.encode() in data]
    s.note(f"{tty}: {out_line} on no other pipe", not elsewhere, ", ".join(elsewhere))
    in_line = f"{tag}-to-{tty}"
    PIPES.send(name, in_line)
    s.check(f"{tty}: {in_line} read back", f"head -n 1 <&{fd}", expect=[rf"^{re.escape(in_line)}$"])


def open_port(s, tty):
    fd = FD[tty]
    s.check(f"{tty} opened raw", f"exec {fd}<>/dev/{tty} && stty -F /dev/{tty} 115200 raw -echo")


def close_port(s, tty):
    s.check(f"{tty} closed", f"exec {FD[tty]}<&-")


def first_resource(s, fn, line=1):
    """The start of the function's BAR on the `line`th line of its
    resource file."""
    out = s.check(f"{fn} resource {line}", f"echo R=$(sed -n {line}p /sys/bus/pci/devices/{fn}/resource | cut -d' ' -f1)",
                  expect=[r"^R=0x[0-9a-f]+$"])
    m = re.search(r"^R=(0x[0-9a-f]+)$", out or "", re.M)
    return int(m.group(1), 16) if m else None


def devmem(s, name, addr, width=32):
    out = s.check(name, f"devmem {addr:#x} {width}", expect=[r"^0x[0-9A-Fa-f]+$"])
    m = re.search(r"^(0x[0-9A-Fa-f]+)$", out or "", re.M)
    return int(m.group(1), 16) if m else None


def bytes_of(s, name, path, offset, count):
    """`count` bytes of `path` from `offset`, little-endian, as a number."""
    out = s.check(name, f"echo V=$(dd if={path} bs=1 skip={offset} count={count} 2>/dev/null | od -An -tx1 | tr -d ' \\n')",
                  expect=[rf"^V=[0-9a-f]{{{2 * count}}}$"])
    m = re.search(r"^V=([0-9a-f]+)$", out or "", re.M)
    if not m:
        return None
    digits = re.findall(r"..", m.group(1))
    return int("".join(reversed(digits)), 16)


def expect_value(s, name, value, ok, want):
    s.note(name, value is not None and ok(value), f"read {value:#x}, wanted {want}" if value is not None else "")


def usb_checks(s):
    # UHCI: the command and interrupt-enable registers in its I/O window.
    # /dev/port reads a byte at a time, and QEMU's UHCI answers only the
    # low byte of its 16-bit registers; every bit of these two is there.
    base = first_resource(s, UHCI, 5)
    if base is not None:
        cmd = bytes_of(s, "UHCI command", "/dev/port", base, 1)
        expect_value(s, "UHCI command is 0", cmd, lambda v: v == 0, "0")
        intr = bytes_of(s, "UHCI interrupt enable", "/dev/port", base + 4, 1)
        expect_value(s, "UHCI interrupt enable is 0", intr, lambda v: v == 0, "0")
    # OHCI: in reset (functional state 00), no interrupt enabled.
    base = first_resource(s, OHCI)
    if base is not None:
        ctl = devmem(s, "OHCI HcControl", base + 0x04)
        expect_value(s, "OHCI in reset", ctl, lambda v: (v >> 6) & 3 == 0, "functional state 0")
        ie = devmem(s, "OHCI HcInterruptEnable", base + 0x10)
        expect_value(s, "OHCI HcInterruptEnable is 0", ie, lambda v: v == 0, "0")
    # EHCI: halted, status cleared, no interrupt enabled, the legacy SMI
    # enables off.
    base = first_resource(s, EHCI)
    if base is not None:
        caplen = devmem(s, "EHCI capability length", base, 8)
        if caplen is not None:
            op = base + caplen
            cmd = devmem(s, "EHCI USBCMD", op)
            expect_value(s, "EHCI not running", cmd, lambda v: v & 1 == 0, "run clear")
            sts = devmem(s, "EHCI USBSTS", op + 4)
            expect_value(s, "EHCI halted", sts, lambda v: v & (1 << 12), "halted set")
            expect_value(s, "EHCI USBSTS & 0x3F is 0", sts, lambda v: v & 0x3F == 0, "0")
            intr = devmem(s, "EHCI USBINTR", op + 8)
            expect_value(s, "EHCI USBINTR is 0", intr, lambda v: v == 0, "0")
        legacy = bytes_of(s, "EHCI legacy control/status", f"/sys/bus/pci/devices/{EHCI}/config", 0x68 + 4, 4)
        expect_value(s, "EHCI legacy control/status is 0", legacy, lambda v: v == 0, "0")
    # Both xHCI: halted, run and interrupt enables clear.
    for fn, what in ((NEC_XHCI, "NEC xHCI"), (QEMU_XHCI, "QEMU xHCI")):
        base = first_resource(s, fn)
        if base is None:
            continue
        caplen = devmem(s, f"{what} capability length", base, 8)
        if caplen is None:
            continue
        cmd = devmem(s, f"{what} USBCMD", base + caplen)
        expect_value(s, f"{what} run and interrupt enables clear", cmd, lambda v: v & 0x40D == 0,
                     "bits 0, 2, 3, 10 clear")
        sts = devmem(s, f"{what} USBSTS", base + caplen + 4)
        expect_value(s, f"{what} halted", sts, lambda v: v & 1, "halted set")


def serial_pci_script(s):
    c = s.check
    PIPES.open()
    c("quiet console", "dmesg -n 1")
    lines = [rf"^(\[[ \d.]+\] )?{re.escape(board)}: {tty} at I/O 0x[0-9a-f]+ \(irq = \d+, base_baud = 115200\) "
             rf"is a 16550A$" for tty, _, board in PORTS]
    c("seven board ports at boot", "dmesg", expect=lines)
    # The controllers as the boot's hand-off left them (a wake-up from S3
    # resets QEMU's devices: this comes before the suspend).
    usb_checks(s)
    for tty, _, board in PORTS:
        c(f"{tty}'s device is its board", f"readlink /sys/class/tty/{tty}/device",
          expect=[rf"/{re.escape(board)}$"])
    for tty, _, _ in PORTS:
        open_port(s, tty)
    for tty, name, _ in PORTS:
        port_round_trip(s, tty, name, "boot")
    four = [p for p in PORTS if p[2] == SERIAL4]

    # Unbinding the 4x board takes its four ports away; binding brings them
    # back, working.
    for tty, _, _ in four:
        close_port(s, tty)
    c("the 4x board is the serial driver's", "ls -1 /sys/bus/pci/drivers/serial/", expect=[rf"^{re.escape(SERIAL4)}$"])
    c("unbind the 4x board", f"echo {SERIAL4} > /sys/bus/pci/drivers/serial/unbind")
    c("the 4x board is no longer bound", "ls -1 /sys/bus/pci/drivers/serial/", reject=[rf"{re.escape(SERIAL4)}"])
    for tty, _, _ in four:
        c(f"{tty} is gone from the board", f"readlink /sys/class/tty/{tty}/device; true",
          reject=[rf"{re.escape(SERIAL4)}"])
        c(f"{tty}'s slot has no UART", f"grep '^{tty[4:]}:' /proc/tty/driver/serial", expect=[r"uart:unknown"])
    c("the other boards keep their ports", "ls -1 /sys/bus/pci/drivers/serial/",
      expect=[rf"^{re.escape(SERIAL1)}$", rf"^{re.escape(SERIAL2)}$"])
    c("bind the 4x board", f"echo {SERIAL4} > /sys/bus/pci/drivers/serial/bind")
    c("the 4x ports are back", "dmesg | tail -n 20",
      expect=[rf"{re.escape(SERIAL4)}: {tty} at I/O" for tty, _, _ in four])
    for tty, _, _ in four:
        open_port(s, tty)
    for tty, name, _ in four:
        port_round_trip(s, tty, name, "rebound")

    # A suspend to RAM, woken by the monitor: the 4x ports carry a line
    # each way after it.
    c("suspend to RAM", "echo mem > /sys/power/state", timeout=240)
    for tty, name, _ in four:
        port_round_trip(s, tty, name, "resumed")
    c("the sleep's log", "dmesg", expect=[r"ACPI: Waking up from system sleep state S3"],
      reject=[r"PM: Device .* failed", r"PM: Some devices failed"])

    for tty, _, _ in PORTS:
        close_port(s, tty)
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


ss.SCRIPTS.update({"serial-pci": serial_pci_script})

if __name__ == "__main__":
    PIPES = Pipes()
    try:
        extra = []
        for a in PIPES.qemu_args():
            extra.append(f"--qemu-arg={a}")
        sys.argv[1:1] = extra
        ss.main()
    finally:
        PIPES.close()
