#!/usr/bin/env python3
"""Boots a Tovix image under QEMU and reports how the run ended.

Test runs end through QEMU's isa-debug-exit device: status 33 is a pass,
35 a failure.  Anything else (a hang past the time limit, a fatal report
on the console, QEMU dying) is a failure, and the console's last lines are
printed.  With --interactive the console is simply this terminal.
"""
import argparse
import difflib
import itertools
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CPU = "SandyBridge,-x2apic,-tsc-deadline,-syscall,-lm"
PASS_STATUS = 33
FAIL_STATUS = 35
# Lines after which a kernel never goes on: stop waiting for the time limit.
# PID 1's exit panics too, but the test image's notifier then ends QEMU
# with the verdict: wait for that status.
FATAL = re.compile(r"BUG: Int \d+|not built: .*: halting|"
                   r"Kernel panic - not syncing(?!: Attempted to kill init! exitcode=)|PANIC: double fault")
# PID 1's end: its exit code (a wait status) is a user-space test run's verdict.
INIT_EXIT = re.compile(r"Attempted to kill init! exitcode=0x([0-9a-f]{8})")
# After a fatal report (or PID 1's end) the rest of the report still comes,
# then QEMU exits or the kernel goes quiet: the run ends once the console
# has been silent this long.  Counted from the last output, not from the
# report, so an emulator that a busy host slows down still gets it all out.
QUIET_AFTER_FATAL = 3.0


# A deadline is pushed back by the time the host kept QEMU's threads
# waiting for a CPU: a starved emulator makes no progress, and a test
# must not fail for what the host did.  The push is bounded so that a
# guest spinning in a real hang on a busy host still ends.
HOST_WAIT_LIMIT = 3.0


def host_waits(pid):
    """Each of the process's threads' time waiting on the host's run queue
    so far, in ns (schedstat's second field), by thread id."""
    waits = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return waits
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                waits[tid] = int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return waits


class Deadline:
    """`timeout` seconds from now in QEMU's own progress: wall time plus
    the longest any one of its threads waited for a host CPU in each look,
    up to HOST_WAIT_LIMIT times `timeout` in all."""

    def __init__(self, timeout, pid=None):
        self.timeout = timeout
        self.pid = pid
        self.at = time.monotonic() + timeout
        self.pushed = 0.0
        self.waits = host_waits(pid) if pid else {}
        self.seen_at = time.monotonic()

    def left(self):
        now = time.monotonic()
        if self.pid and now - self.seen_at >= 0.5:
            self.seen_at = now
            waits = host_waits(self.pid)
            most = max((w - self.waits.get(tid, 0) for tid, w in waits.items()), default=0)
            self.waits = waits
            push = min(most / 1e9, HOST_WAIT_LIMIT * self.timeout - self.pushed)
            if push > 0:
                self.pushed += push
                self.at += push
        return self.at - now

    def passed(self):
        return self.left() <= 0

    def describe(self):
        what = f"{self.timeout:g} s"
        if self.pushed >= 1:
            what += f" (and {self.pushed:.0f} s the host kept QEMU waiting)"
        return what


def free_port(proto):
    """A host port on 127.0.0.1 that nothing holds now, for QEMU to take.
    The kernel hands out ephemeral ports in turn, so the one just released
    is not given again soon."""
    kind = socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_hostfwd(items):
    """--hostfwd PROTO:GUESTPORT items as (proto, guest port) pairs."""
    rules = []
    for item in items or []:
        proto, sep, port = item.partition(":")
        if not sep or proto not in ("tcp", "udp") or not port.isdigit() or not 0 < int(port) < 65536:
            raise SystemExit(f"run-qemu: --hostfwd wants tcp:PORT or udp:PORT, got {item!r}")
        rules.append((proto, int(port)))
    return rules


def forward_lines(ports):
    """The lines that say where the forwards are, a {"tcp:80": 40123} map's
    "forwarded: tcp 127.0.0.1:40123 -> guest:80"."""
    lines = []
    for key, port in sorted(ports.items()):
        proto, _, guest = key.partition(":")
        lines.append(f"forwarded: {proto} 127.0.0.1:{port} -> guest:{guest}")
    return lines


def nic_device(model):
    """The -device value of a NIC model on netdev n0.  The ISA card sits
    where its drivers probe first unless the model says otherwise."""
    name, _, props = model.partition(",")
    if name == "ne2k_isa" and not props:
        props = "iobase=0x300,irq=10"
    return ",".join(p for p in (name, "netdev=n0", props) if p)


def tcg_single_thread(smp):
    """Whether the guest's CPUs share one emulator thread.  One host thread
    per virtual CPU is the default: they really run at once.  On a host
    that gives this run fewer than four CPUs (CI's smallest machine runs two
    boots at a time on two), a four-CPU guest's threads would mostly wait
    for each other's host CPU, each spinning through the time slices of a
    lock holder the host has put aside; on one thread they take turns at
    every interrupt and halt instead.  TOVIX_TCG_THREAD=single or multi
    decides it by hand."""
    if smp <= 1:
        return False
    choice = os.environ.get("TOVIX_TCG_THREAD", "")
    if choice in ("single", "multi"):
        return choice == "single"
    return len(os.sched_getaffinity(0)) < 4


def net_options(args):
    """QEMU's network options: `-net none` unless a NIC is asked for, else
    the NIC on user-mode networking (QEMU's own DHCP server, gateway
    10.0.2.2 and DNS 10.0.2.3), its host forwards on ports picked now
    (kept in args.hostfwd_ports as {"tcp:GUEST": HOST} and in the
    environment's TOVIX_HOSTFWD as "tcp:GUEST=HOST ...") and a packet dump
    of the NIC's traffic when one is asked for."""
    nic = getattr(args, "nic", None)
    rules = parse_hostfwd(getattr(args, "hostfwd", None))
    dump = getattr(args, "net_dump", None)
    if not nic:
        if rules or dump:
            raise SystemExit("run-qemu: --hostfwd and --net-dump need --nic")
        return ["-net", "none"]
    ports = getattr(args, "hostfwd_ports", None) or {}
    for proto, guest in rules:
        key = f"{proto}:{guest}"
        if key not in ports:
            ports[key] = free_port(proto)
    args.hostfwd_ports = ports
    os.environ["TOVIX_HOSTFWD"] = " ".join(f"{k}={v}" for k, v in sorted(ports.items()))
    netdev = "user,id=n0" + "".join(f",hostfwd={k.split(':')[0]}:127.0.0.1:{v}-:{k.split(':')[1]}"
                                    for k, v in sorted(ports.items()))
    cmd = ["-netdev", netdev, "-device", nic_device(nic)]
    if dump:
        cmd += ["-object", "filter-dump,id=d0,netdev=n0,file=" + dump.replace(",", ",,")]
    return cmd


# The disk that survives a power-off: a file on the host shared as the
# memory of an ivshmem-plain device, whose BAR 2 the test block driver
# takes as disk 0's store.
DISK_SIZE = 64 << 20


def disk_options(path, size=DISK_SIZE, fresh=False):
    """QEMU's options for a disk file, created (zeros) when missing or
    `fresh`; an existing file otherwise keeps its bytes, which is the
    point of it."""
    if fresh and os.path.exists(path):
        os.remove(path)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.truncate(size)
    return ["-object", f"memory-backend-file,id=m,size={size >> 20}M,mem-path={path.replace(',', ',,')},share=on",
            "-device", "ivshmem-plain,memdev=m"]


def display_options(mode, environ=os.environ):
    """QEMU's screen options: none, or with "window" QEMU's own window
    where there is a display to open it on, else a VNC server on the first
    free port from 127.0.0.1:5900."""
    if mode != "window":
        return ["-display", "none"]
    if environ.get("DISPLAY") or environ.get("WAYLAND_DISPLAY"):
        return []
    print("run-qemu: no display for a window: the screen is on VNC at 127.0.0.1:5900 "
          "or the next free port (Ctrl-A C, then \"info vnc\", tells which)", flush=True)
    return ["-display", "none", "-vnc", "127.0.0.1:0,to=99"]


# The 32-bit UEFI firmware (ovmf-ia32, fetched by tools/fetch-ovmf.sh at
# configure time): its code image and the template of its variable store.
OVMF_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "ovmf", "root", "usr",
                        "share", "OVMF")
OVMF_CODE = "OVMF32_CODE_4M.secboot.fd"
OVMF_VARS = "OVMF32_VARS_4M.fd"


def efi_options(args):
    """The firmware's flash: the code image read-only, the variable store
    writable (args.efi_store, a copy made by prepare_efi_store).  The
    firmware is built for SMM on q35, with its flash writable only from
    SMM."""
    code = os.path.join(args.efi, OVMF_CODE)
    # With S3 on, the firmware keeps its start-up memory (8 MiB up, 15 MiB
    # of it) as ACPI NVS for the resume path, over the physical range of a
    # kernel linked at 1 MiB; with S3 off it is boot-services memory, free
    # once the kernel starts.
    return ["-global", "ICH9-LPC.disable_s3=1",
            "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code.replace(',', ',,')}",
            "-drive", f"if=pflash,format=raw,unit=1,file={args.efi_store.replace(',', ',,')}"]


def efi_machine(machine):
    """q35 with SMM: the machine the firmware build wants; properties given
    with a q35 machine are kept."""
    if not machine or machine == "pc":
        return "q35,smm=on"
    if machine.split(",")[0] != "q35":
        raise SystemExit(f"run-qemu: --efi boots q35, not {machine!r}")
    return machine if "smm=" in machine else machine + ",smm=on"


def prepare_efi_store(args):
    """A fresh copy of the variable store for this run, or with --efi-vars
    the named file, made from the template only when it does not exist yet
    (so that a second boot sees what the first wrote).  Returns the
    temporary directory to remove afterwards, or None."""
    template = os.path.join(args.efi, OVMF_VARS)
    if not os.path.isfile(template) or not os.path.isfile(os.path.join(args.efi, OVMF_CODE)):
        raise SystemExit(f"run-qemu: no {OVMF_CODE} and {OVMF_VARS} in {args.efi} (configure fetches them)")
    if args.efi_vars:
        if not os.path.exists(args.efi_vars):
            shutil.copyfile(template, args.efi_vars)
        args.efi_store = args.efi_vars
        return None
    tmpdir = tempfile.mkdtemp(prefix="tovix-efi-")
    args.efi_store = os.path.join(tmpdir, OVMF_VARS)
    shutil.copyfile(template, args.efi_store)
    return tmpdir


def qemu_command(args):
    machine = getattr(args, "machine", None) or "pc"
    efi = bool(getattr(args, "efi", None))
    if efi:
        machine = efi_machine(machine)
    cmd = [
        "qemu-system-i386", "-M", machine, "-cpu", args.cpu, "-m", args.memory,
        "-smp", str(args.smp),
    ] + ([] if getattr(args, "allow_reboot", False) else ["-no-reboot"]) + net_options(args) + [
        "-kernel", args.kernel, "-append", args.append,
    ]
    if args.initrd:
        cmd += ["-initrd", args.initrd]
    if efi:
        cmd += efi_options(args)
    if getattr(args, "disk_file", None):
        cmd += disk_options(args.disk_file, fresh=getattr(args, "fresh_disk", False))
    # Devices and firmware options of the machine (-no-hpet, -acpitable,
    # -device loader,...), passed as they stand.
    for extra in getattr(args, "qemu_arg", None) or []:
        cmd += extra.split(" ", 1) if extra.startswith("-") and " " in extra else [extra]
    if args.rtc:
        cmd += ["-rtc", f"base={args.rtc}"]
    if getattr(args, "smbios", None):
        # The firmware's SMBIOS tables carry these strings (type=1,...).
        cmd += ["-smbios", args.smbios]
    if tcg_single_thread(int(str(args.smp).split(",")[0])):
        cmd += ["-accel", "tcg,thread=single"]
    if args.icount is not None:
        # The time-stamp counter then counts guest instructions.
        icount = f"shift={args.icount}"
        if args.icount_sleep_off:
            # Guest time jumps to the next deadline while the CPU halts:
            # idle seconds cost little host time, lateness repeats exactly.
            icount += ",sleep=off"
        cmd += ["-icount", icount]
    if args.interactive:
        # ttyS0 and the monitor share this terminal; QEMU keeps its hands
        # off ^C (it reaches the guest's line discipline), Ctrl-A X quits.
        cmd += display_options(getattr(args, "display", "none"))
        cmd += ["-chardev", "stdio,id=s0,mux=on,signal=off",
                "-serial", "chardev:s0", "-mon", "chardev=s0"]
    else:
        # A second UART at 0x2f8 so the serial console can be tested on both;
        # with --serial2 what the guest sends on it lands in a host file.
        if args.serial2:
            serial2 = ["-chardev", "file,id=s1,path=" + args.serial2.replace(",", ",,"), "-serial", "chardev:s1"]
        else:
            serial2 = ["-serial", "null"]
        # The human monitor on a socket only when a command is to be sent.
        monitor = f"unix:{args.monitor_socket},server=on,wait=off" if getattr(args, "monitor_socket", None) else "none"
        cmd += ["-display", "none", "-serial", "stdio"] + serial2 + ["-monitor", monitor,
                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        # A second human monitor of the waker's own, so that it never
        # shares a connection with the commands of --monitor-after.
        if getattr(args, "waker_socket", None):
            cmd += ["-monitor", f"unix:{args.waker_socket},server=on,wait=off"]
        # The machine protocol on a socket of its own, only when a command
        # is to be sent through it.
        if getattr(args, "qmp_socket", None):
            cmd += ["-qmp", f"unix:{args.qmp_socket},server=on,wait=off"]
    return cmd


class Monitor:
    """Sends QEMU human-monitor commands, each once the console printed its
    text (in the order given: a command waits for the one before it)."""

    def __init__(self, path, triggers, guest_prefix=None):
        self.path = path
        self.pending = list(triggers)
        self.sock = None
        # Commands the guest itself prints, each on a line of its own after
        # guest_prefix (an address only the guest knows, say); each line is
        # sent once, in the order printed.
        self.guest_prefix = guest_prefix
        self.guest_sent = 0

    def _send(self, command):
        if self.sock is None:
            self.sock = self._connect()
            self._await_prompt()
        self.sock.setblocking(True)
        self.sock.sendall(command.encode() + b"\n")
        self.sock.setblocking(False)

    def _guest_commands(self, text):
        if not self.guest_prefix:
            return []
        found = []
        for line in text.split("\n")[:-1]:  # whole lines only
            at = line.find(self.guest_prefix)
            if at >= 0:
                found.append(line[at + len(self.guest_prefix):].strip())
        return found

    def _connect(self):
        # QEMU opens the socket as it starts: a short wait for it is no
        # time limit on the guest.
        for _ in range(100):
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(self.path)
                sock.setblocking(False)
                return sock
            except OSError:
                sock.close()
                time.sleep(0.1)
        raise RuntimeError(f"no QEMU monitor at {self.path}")

    def poll(self, text):
        """Sends every command whose text has appeared; drains the replies."""
        while self.pending and self.pending[0][0] in text:
            _, command = self.pending.pop(0)
            self._send(command)
        guest = self._guest_commands(text)
        for command in guest[self.guest_sent:]:
            self._send(command)
        self.guest_sent = max(self.guest_sent, len(guest))
        if self.sock is not None:
            try:
                while self.sock.recv(4096):
                    pass
            except (BlockingIOError, InterruptedError):
                pass

    def _await_prompt(self):
        # A command typed before the monitor has greeted a new connection
        # can be lost: wait for its first prompt (a bounded wait for QEMU,
        # no time limit on the guest).
        seen = b""
        deadline = time.monotonic() + 30
        self.sock.setblocking(True)
        self.sock.settimeout(1.0)
        while b"(qemu)" not in seen and time.monotonic() < deadline:
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                break
            seen += chunk
        self.sock.settimeout(None)
        self.sock.setblocking(False)

    def close(self):
        if self.sock is not None:
            self.sock.close()


class Qmp:
    """Sends QEMU machine-protocol (QMP) commands, each a JSON object, once
    the console printed its text (in the order given, as Monitor does).
    A command QEMU answers with an error is kept in `errors`: the run then
    fails, since the guest did not see what the test meant it to see."""

    def __init__(self, path, triggers):
        self.path = path
        self.pending = list(triggers)
        self.sock = None
        self.buf = b""
        self.errors = []

    def _connect(self):
        for _ in range(100):
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(self.path)
                return sock
            except OSError:
                sock.close()
                time.sleep(0.1)
        raise RuntimeError(f"no QEMU QMP socket at {self.path}")

    def _message(self, deadline):
        """The next JSON message from QEMU, or None when the bounded wait ends."""
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        try:
            return json.loads(line)
        except ValueError:
            return {}

    def _command(self, obj):
        """Sends one command and waits for its answer; events that come
        first (DEVICE_DELETED and the like) are passed over.  The waits are
        for QEMU's answer, not for the guest."""
        self.sock.sendall(json.dumps(obj).encode() + b"\n")
        deadline = time.monotonic() + 30
        while True:
            msg = self._message(deadline)
            if msg is None:
                self.errors.append(f"{json.dumps(obj)}: no answer")
                return
            if "return" in msg:
                return
            if "error" in msg:
                self.errors.append(f"{json.dumps(obj)}: {msg['error'].get('desc', msg['error'])}")
                return

    def poll(self, text):
        """Sends every command whose text has appeared."""
        while self.pending and self.pending[0][0] in text:
            if self.sock is None:
                self.sock = self._connect()
                greeting = self._message(time.monotonic() + 30)
                if not greeting or "QMP" not in greeting:
                    raise RuntimeError("QEMU's QMP socket sent no greeting")
                self._command({"execute": "qmp_capabilities"})
            _, command = self.pending.pop(0)
            self._command(command)

    def close(self):
        if self.sock is not None:
            self.sock.close()


# What the monitor's "info status" says of a guest that went to sleep
# (ACPI S3 or suspend to idle through the firmware's S3).
SUSPENDED = "paused (suspended)"
MONITOR_ESCAPES = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\r")


def vm_status(reply):
    """The state an "info status" reply names ("running", "paused
    (suspended)" ...), or None when the reply has none."""
    m = re.search(r"VM status: ([^\n]*)", MONITOR_ESCAPES.sub("", reply))
    return m.group(1).strip() if m else None


class Waker:
    """Wakes a sleeping guest as a wake-up event would: looks at the
    monitor's "info status" now and then and, once the guest has been
    seen suspended for `after` seconds, sends `system_wakeup`.  Every
    sleep is woken once: after a wake-up it waits to see the guest run
    again before it counts a new sleep.  With `after` None it only answers
    wake_now() (a session that wakes the guest itself)."""

    LOOK_EVERY = 0.2

    def __init__(self, path, after, clock=time.monotonic, ask=None):
        self.path = path
        self.after = after
        self.clock = clock
        self.sock = None
        self._ask = ask or self._monitor_ask
        self.asleep_since = None
        self.woken = False     # a wake-up sent, the guest not yet seen running
        self.next_look = 0.0
        self.sleeps = 0
        self.wakeups = 0

    def _connect(self):
        for _ in range(100):
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(self.path)
                return sock
            except OSError:
                sock.close()
                time.sleep(0.1)
        raise RuntimeError(f"no QEMU monitor at {self.path}")

    def _read_prompt(self):
        # Bounded waits for QEMU's answer, never for the guest.
        seen = b""
        deadline = time.monotonic() + 30
        while not seen.endswith(b"(qemu) ") and time.monotonic() < deadline:
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            seen += chunk
        return seen.decode("utf-8", "replace")

    def _monitor_ask(self, command):
        if self.sock is None:
            self.sock = self._connect()
            self._read_prompt()
        self.sock.sendall(command.encode() + b"\n")
        return self._read_prompt()

    def status(self):
        return vm_status(self._ask("info status"))

    def poll(self):
        """One look, at most every LOOK_EVERY seconds; True when the look
        sent a wake-up."""
        now = self.clock()
        if now < self.next_look:
            return False
        self.next_look = now + self.LOOK_EVERY
        asleep = self.status() == SUSPENDED
        if not asleep:
            self.asleep_since = None
            self.woken = False
            return False
        if self.woken:
            return False
        if self.asleep_since is None:
            self.asleep_since = now
            self.sleeps += 1
        if self.after is not None and now - self.asleep_since >= self.after:
            self.wake_now()
            return True
        return False

    def wake_now(self):
        self._ask("system_wakeup")
        self.wakeups += 1
        self.asleep_since = None
        self.woken = True

    # The PC's keyboard, mouse and screen as a session drives them: each
    # call is one monitor command and returns QEMU's answer.  QEMU queues
    # the key events itself, so keys sent in a row arrive in order.
    def sendkey(self, keys, hold_ms=None):
        """One key or chord in QEMU's names ("ret", "alt-f2", "shift-a")."""
        return self._ask(f"sendkey {keys}" + (f" {int(hold_ms)}" if hold_ms else ""))

    def type_keys(self, text):
        """Types `text` key by key on the PC keyboard (not on ttyS0)."""
        for keys in sendkey_names(text):
            answer = self.sendkey(keys)
            if "unknown key" in answer or "invalid" in answer.lower():
                raise ValueError(f"QEMU refused sendkey {keys}: {answer.strip()}")

    def mouse_move(self, dx, dy, dz=None):
        return self._ask(f"mouse_move {int(dx)} {int(dy)}" + ("" if dz is None else f" {int(dz)}"))

    def mouse_button(self, state):
        """The buttons held from now on: bit 0 left, bit 1 right, bit 2 middle."""
        return self._ask(f"mouse_button {int(state)}")

    def screendump(self, path):
        """The display as a binary PPM file (720x400 in 80x25 text mode)."""
        answer = self._ask(f"screendump {path}")
        if not os.path.exists(path):
            raise RuntimeError(f"screendump wrote no {path}: {answer.strip()}")
        return path

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


# QEMU's key names for the characters a session types on the PC keyboard
# (a US layout: what the default keymap of the console expects).
_PLAIN_KEYS = {" ": "spc", "-": "minus", "=": "equal", "[": "bracket_left", "]": "bracket_right",
               "\\": "backslash", ";": "semicolon", "'": "apostrophe", "`": "grave_accent",
               ",": "comma", ".": "dot", "/": "slash", "\n": "ret", "\t": "tab"}
_SHIFTED_KEYS = {"!": "1", "@": "2", "#": "3", "$": "4", "%": "5", "^": "6", "&": "7", "*": "8",
                 "(": "9", ")": "0", "_": "minus", "+": "equal", "{": "bracket_left",
                 "}": "bracket_right", "|": "backslash", ":": "semicolon", '"': "apostrophe",
                 "~": "grave_accent", "<": "comma", ">": "dot", "?": "slash"}


def sendkey_names(text):
    """The `sendkey` arguments that type `text`, one per character."""
    out = []
    for ch in text:
        if "a" <= ch <= "z" or "0" <= ch <= "9":
            out.append(ch)
        elif "A" <= ch <= "Z":
            out.append("shift-" + ch.lower())
        elif ch in _PLAIN_KEYS:
            out.append(_PLAIN_KEYS[ch])
        elif ch in _SHIFTED_KEYS:
            out.append("shift-" + _SHIFTED_KEYS[ch])
        else:
            raise ValueError(f"no PC key types {ch!r}")
    return out


# How QEMU itself ended in the last run: a negative value is the signal
# that killed it.
last_qemu_status = None

# QEMU killed by a segmentation fault is the emulator's own fault, seen now
# and then with several vCPUs on a busy host: the run is made once more.
# (An abort stays a failure: QEMU aborts on a device the guest misdrives.)
EMULATOR_CRASH = -11


def run(args):
    monitor = None
    qmp = None
    if getattr(args, "qmp_after", None):
        qmpdir = tempfile.mkdtemp(prefix="tovix-qmp-")
        args.qmp_socket = os.path.join(qmpdir, "qmp")
        triggers = []
        for item in args.qmp_after:
            text, sep, command = item.partition("=")
            try:
                command = json.loads(command) if sep and text else None
            except ValueError:
                command = None
            if not isinstance(command, dict):
                raise SystemExit(f"run-qemu: --qmp-after wants TEXT=JSON-OBJECT, got {item!r}")
            triggers.append((text, command))
        qmp = Qmp(args.qmp_socket, triggers)
    waker = None
    if getattr(args, "wake_after", None) is not None:
        wakedir = tempfile.mkdtemp(prefix="tovix-wake-")
        args.waker_socket = os.path.join(wakedir, "monitor")
        waker = Waker(args.waker_socket, args.wake_after)
    if getattr(args, "monitor_after", None) or getattr(args, "monitor_from_guest", None):
        tmpdir = tempfile.mkdtemp(prefix="tovix-mon-")
        args.monitor_socket = os.path.join(tmpdir, "monitor")
        triggers = []
        for item in args.monitor_after or []:
            text, sep, command = item.partition("=")
            if not sep or not text or not command:
                raise SystemExit(f"run-qemu: --monitor-after wants TEXT=COMMAND, got {item!r}")
            triggers.append((text, command))
        monitor = Monitor(args.monitor_socket, triggers, getattr(args, "monitor_from_guest", None))
    efidir = prepare_efi_store(args) if getattr(args, "efi", None) else None
    try:
        passed, reason, text = run_qemu(args, monitor, qmp, waker)
        if waker is not None:
            text += f"\nrun-qemu: the guest slept {waker.sleeps} times, woken {waker.wakeups} times"
        if qmp is not None and qmp.errors:
            text += "".join(f"\nrun-qemu: QMP command failed: {e}" for e in qmp.errors)
            if passed:
                passed, reason = False, "a QMP command failed"
        return passed, reason, text
    finally:
        if efidir is not None:
            shutil.rmtree(efidir, ignore_errors=True)
        if monitor is not None:
            monitor.close()
            shutil.rmtree(os.path.dirname(args.monitor_socket), ignore_errors=True)
        if qmp is not None:
            qmp.close()
            shutil.rmtree(os.path.dirname(args.qmp_socket), ignore_errors=True)
        if waker is not None:
            waker.close()
            shutil.rmtree(os.path.dirname(args.waker_socket), ignore_errors=True)


def run_qemu(args, monitor, qmp=None, waker=None):
    cmd = qemu_command(args)
    # Before the boot log, where a user of `make run FWD=...` sees them.
    for line in forward_lines(getattr(args, "hostfwd_ports", None) or {}):
        print(line, flush=True)
    if args.interactive:
        os.execvp(cmd[0], cmd)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = bytearray()
    deadline = Deadline(args.timeout, proc.pid)
    fatal_at = None
    reason = None
    init_status = None
    quiet_after_fatal = getattr(args, "quiet_after_fatal", None) or QUIET_AFTER_FATAL
    os.set_blocking(proc.stdout.fileno(), False)
    while True:
        now = time.monotonic()
        if deadline.passed():
            reason = f"no verdict within {deadline.describe()}"
            break
        if fatal_at is not None and now >= fatal_at:
            reason = "the kernel stopped on a fatal report"
            break
        if waker is not None and proc.poll() is None:
            try:
                waker.poll()
            except OSError:
                pass   # QEMU is ending: its monitor went with it
        r, _, _ = select.select([proc.stdout], [], [], 0.2)
        if r:
            chunk = proc.stdout.read()
            if chunk:
                out += chunk
                text = out.decode("utf-8", "replace")
                if monitor is not None:
                    monitor.poll(text)
                if qmp is not None:
                    qmp.poll(text)
                if fatal_at is not None or FATAL.search(text):
                    fatal_at = time.monotonic() + quiet_after_fatal
                if args.init_verdict and init_status is None:
                    m = INIT_EXIT.search(text)
                    if m:
                        # The test image's notifier ends QEMU; a kernel
                        # without it is stopped here once it is quiet.
                        init_status = int(m.group(1), 16)
                        fatal_at = time.monotonic() + quiet_after_fatal
                continue
        if proc.poll() is not None:
            rest = proc.stdout.read()
            if rest:
                out += rest
            break
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    text = out.decode("utf-8", "replace").replace("\r\n", "\n")
    status = proc.returncode
    global last_qemu_status
    last_qemu_status = status
    if args.init_verdict:
        if init_status is None:
            return False, reason or "PID 1 never exited", text
        if init_status == 0:
            return True, None, text
        how = (f"exited with code {init_status >> 8}" if init_status & 0x7f == 0
               else f"was killed by signal {init_status & 0x7f}")
        return False, f"PID 1 {how} (status 0x{init_status:08x})", text
    passed = reason is None and status == args.expect_status
    if reason is None and status != args.expect_status:
        reason = "tests failed" if status == FAIL_STATUS else f"QEMU exited with status {status}"
    return passed, reason, text


# The log's time stamp, "[    0.000000] ".
TIME_STAMP = re.compile(r"^\[ *\d+\.\d+\] ")


# A kernel message printed while a program was half way through writing
# its line lands inside that line: "real: ok [  2.6] tsc: ...\nacct.sh".
# The console serialises the kernel's messages, never a program's writes.
CUT_IN = re.compile(r"(?<=[^\n])\[ *\d+\.\d+\] [^\n]*\n")


def without_cut_ins(text):
    """The console with each kernel message that began mid-line taken out,
    so the program's line it split reads whole again."""
    return CUT_IN.sub("", text)


def output_found(pattern, text):
    return bool(re.search(pattern, text, re.M) or re.search(pattern, without_cut_ins(text), re.M))


def read_expected_log(path):
    """The lines of an expected-log file: '#' lines and blank lines are notes."""
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")]


def log_matches(want, got):
    """'...' in a wanted line stands for any text (at the end: any rest of the line)."""
    parts = want.split("...")
    if len(parts) == 1:
        return got == want
    if not got.startswith(parts[0]):
        return False
    at = len(parts[0])
    for part in parts[1:-1]:
        at = got.find(part, at)
        if at < 0:
            return False
        at += len(part)
    return got.endswith(parts[-1]) and len(got) - len(parts[-1]) >= at


# What a stack dump prints that changes from boot to boot without any
# change in the code: the raw stack words, and the "?" entries of a call
# trace (return addresses left on the stack by earlier calls, not callers).
STACK_NOISE = re.compile(r"^ [0-9a-f]{8}( [0-9a-f]{8})*$|^ \[<[0-9a-f]{8}>\] \? ")
# What a host that delays the emulator adds: a clock event device that
# found its minimum delta too short says so once it raised it; a pause
# between the two counters' readings at either end of the APIC timer's
# calibration makes it disagree with the PM timer, which it then follows
# (or the PM timer's own check against the PIT finds it off and drops it);
# a boot slow enough to reach the TSC's delayed re-calibration before it
# ends prints the refined figure.
LOAD_NOISE = re.compile(r"^(\[[a-z_/0-9]+\] )?CE: \S+ increased min_delta_ns to \d+ nsec$"
                        r"|^tsc: Refined TSC clocksource calibration: \d+\.\d+ MHz$"
                        r"|^APIC calibration not consistent with PM-Timer: \d+ms instead of 100ms$"
                        r"|^APIC delta adjusted to PM-Timer: \d+ \(\d+\)$"
                        r"|^PM-Timer running at invalid rate: \d+% of normal - aborting\.$")
TSC_LATE = re.compile(r"^PM-Timer running at invalid rate: |^tsc: Refined TSC clocksource calibration: ")


def check_log(path, text):
    """The console's lines, time stamps removed, against the file's: the same
    lines in the same order, none missing and none added.  A wanted line
    starting with "~ " is printed from an interrupt (the first timer tick,
    say), so its place among the others is not fixed: it must appear once,
    anywhere; its text must be unique in the file, or it could take the place
    of a line of the fixed order.  Stack words and a trace's "?" entries are
    not compared.  Returns the differences as a unified diff, or an empty list."""
    want = read_expected_log(path)
    floating = [w[2:] for w in want if w.startswith("~ ")]
    want = [w for w in want if not w.startswith("~ ")]
    clashes = [f for f in floating if sum(log_matches(f, w) for w in want + floating) > 1]
    if clashes:
        return ["floating line not unique in the file: " + c for c in clashes]
    got = [TIME_STAMP.sub("", line) for line in text.splitlines()]
    # A boot slow enough for the TSC's delayed re-calibration, or one that
    # dropped the PM timer, may switch to the TSC before it ends.
    tsc_late = any(TSC_LATE.match(g) for g in got)
    got = [g for g in got if not STACK_NOISE.match(g) and not LOAD_NOISE.match(g)
           and not (tsc_late and g == "Switched to clocksource tsc")]
    missing = []
    for f in floating:
        at = next((i for i, g in enumerate(got) if log_matches(f, g)), None)
        if at is None:
            missing.append("~ " + f)
        else:
            del got[at]
    if not missing and len(want) == len(got) and all(log_matches(w, g) for w, g in zip(want, got)):
        return []
    # Show prefix lines as the line they matched, so that only real
    # differences appear in the diff.
    shown = [g if g is not None and log_matches(w, g) else w
             for w, g in itertools.zip_longest(want, got) if w is not None]
    return ["missing, anywhere: " + m for m in missing] + \
        list(difflib.unified_diff(shown, got, path, "console", lineterm="", n=2))


def check_stamps(start, text):
    """From the first line containing start on, every time stamp must be
    nonzero and none smaller than the one before.  Returns the faults."""
    faults, prev, seen = [], None, False
    for line in text.splitlines():
        seen = seen or start in line
        m = re.match(r"^\[ *(\d+)\.(\d+)\] ", line)
        if not seen or not m:
            continue
        ts = int(m.group(1)) * 1000000 + int(m.group(2))
        if ts == 0:
            faults.append(f"stamp 0: {line}")
        elif prev is not None and ts < prev:
            faults.append(f"stamp went back: {line}")
        prev = ts
    if not seen:
        faults.append(f"no line contains {start!r}")
    return faults


def add_net_arguments(ap):
    """The network options, shared with the shell sessions."""
    ap.add_argument("--nic", metavar="MODEL[,PROPS]",
                    help="a network card on QEMU's user-mode network instead of -net none: ne2k_pci, or "
                         "ne2k_isa (at iobase=0x300,irq=10 unless PROPS say otherwise)")
    ap.add_argument("--hostfwd", action="append", metavar="PROTO:PORT",
                    help="with --nic: forward a free host port on 127.0.0.1, picked at run time, to the "
                         "guest's PORT (tcp or udp); the ports are printed and kept in $TOVIX_HOSTFWD "
                         "as 'tcp:PORT=HOSTPORT ...'")
    ap.add_argument("--net-dump", metavar="FILE",
                    help="with --nic: QEMU writes the card's traffic to FILE (pcap)")


# The first lines of a kernel report, and where its trace ends.
REPORT_START = re.compile(r"\] (BUG: |WARNING: |Oops: |int3: |general protection fault|divide error: |invalid opcode: |"
                          r"Kernel panic - |kernel BUG at |INFO: task .* blocked|INFO: rcu_\w+ (self-)?detected stall)")
REPORT_END = re.compile(r"---\[ end trace |---\[ end Kernel panic")


# The lines a report's call trace is made of.
TRACE_LINE = re.compile(r"\] ( \[<[0-9a-f]+>\]| <IRQ>| <EOI>|Code: |EIP: |---\[ end )")


def first_report(lines, limit=120):
    """(start, end) of the console's first kernel report, or None: it ends
    with its "end trace" line, or else where its call trace ends."""
    for i, line in enumerate(lines):
        if not REPORT_START.search(line):
            continue
        end, in_trace = i + 1, False
        while end < len(lines) and end - i < limit:
            line = lines[end]
            if in_trace and not TRACE_LINE.search(line):
                break
            in_trace = in_trace or "Call Trace:" in line
            end += 1
            if REPORT_END.search(line):
                break
        return i, end
    return None


def main():
    started = time.monotonic()
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd")
    ap.add_argument("--append", default="")
    ap.add_argument("--timeout", type=float, default=300,
                    help="seconds until a run without a verdict counts as a hang")
    ap.add_argument("--smp", default="1",
                    help="QEMU's -smp value: a count, or with its properties, e.g. 4,maxcpus=8")
    ap.add_argument("--memory", default="256M")
    ap.add_argument("--machine", default="pc", help="QEMU's machine and its properties, e.g. q35 or pc,x-oem-id=IBM")
    ap.add_argument("--qemu-arg", action="append", metavar="ARG",
                    help="an extra QEMU option with its value in one word, e.g. '-no-hpet' or '-device loader,file=F,addr=A'")
    ap.add_argument("--efi", nargs="?", const=OVMF_DIR, metavar="DIR",
                    help="boot through the 32-bit UEFI firmware (q35 with SMM) whose two images are in DIR "
                         "(the build's by default); --kernel names a .efi image")
    ap.add_argument("--efi-vars", metavar="FILE",
                    help="keep the variable store in FILE across runs (made from the template when missing)")
    ap.add_argument("--rtc", metavar="BASE", help="the CMOS clock's start, e.g. 2014-05-06T07:08:09 (UTC)")
    ap.add_argument("--smbios", metavar="FIELDS",
                    help="SMBIOS strings for the firmware, e.g. 'type=1,manufacturer=Tovix Test'")
    ap.add_argument("--cpu", default=CPU)
    ap.add_argument("--interactive", action="store_true")
    ap.add_argument("--display", choices=("none", "window"), default="none",
                    help="with --interactive: the VGA screen in QEMU's window (VNC without a display)")
    ap.add_argument("--serial2", metavar="FILE",
                    help="connect the second UART (ttyS1) to this file instead of nothing")
    ap.add_argument("--allow-reboot", action="store_true",
                    help="a reset boots the machine again in the same run (no -no-reboot); "
                         "the run then ends with a power-off")
    ap.add_argument("--expect-failure", action="store_true",
                    help="the run must fail (a deliberate fault)")
    ap.add_argument("--expect-status", type=int, default=PASS_STATUS,
                    help="the QEMU exit status that counts as a pass (a deliberate panic's, for one)")
    ap.add_argument("--expect-output", action="append", default=[],
                    help="a regular expression the console output must match")
    ap.add_argument("--reject-output", action="append", default=[],
                    help="a regular expression the console output must not match")
    ap.add_argument("--expect-log", metavar="FILE",
                    help="the console's lines, without time stamps, must be this file's lines in "
                         "this order ('#' lines and blank lines skipped; '...' in a line stands "
                         "for any text; stack words and a trace's '?' entries are not compared)")
    ap.add_argument("--expect-stamps-from", metavar="TEXT",
                    help="from the first line containing TEXT on, every time stamp is nonzero and "
                         "never smaller than the one before")
    ap.add_argument("--init-verdict", action="store_true",
                    help="the verdict is PID 1's exit code, read from the panic at its exit "
                         "(a user-space test run: 0 passes)")
    ap.add_argument("--tail", type=int, default=60, help="console lines shown on failure")
    ap.add_argument("--verbose", action="store_true", help="always print the console")
    ap.add_argument("--icount", type=int, metavar="SHIFT",
                    help="run with -icount shift=SHIFT (instruction counting; 0 for benchmarks)")
    ap.add_argument("--quiet-after-fatal", type=float, metavar="SECONDS",
                    help="after a fatal report, end the run once the console was silent this long "
                         f"(default {QUIET_AFTER_FATAL:g}; longer for a deliberate panic that waits)")
    ap.add_argument("--icount-sleep-off", action="store_true",
                    help="with --icount: sleep=off, guest time skips idle periods")
    ap.add_argument("--monitor-after", action="append", metavar="TEXT=COMMAND",
                    help="once the console printed TEXT, send COMMAND to QEMU's human monitor "
                         "(e.g. 'waiting for NMI=nmi'); repeatable, the commands go in this order")
    ap.add_argument("--monitor-from-guest", metavar="PREFIX",
                    help="send the rest of every console line holding PREFIX to QEMU's human monitor, "
                         "once each, in the order printed (test runs only)")
    ap.add_argument("--qmp-after", action="append", metavar="TEXT=JSON",
                    help="once the console printed TEXT, send the JSON object JSON as a command on "
                         "QEMU's QMP socket (e.g. 'ready={\"execute\": \"device_del\", \"arguments\": "
                         "{\"id\": \"hp1\"}}'); repeatable, the commands go in this order; a command "
                         "QEMU refuses fails the run")
    ap.add_argument("--disk-file", metavar="FILE",
                    help="an ivshmem-plain device whose 64 MiB memory is FILE (created when missing): "
                         "the test block driver's disk that survives a power-off (tbd.ivshmem=1)")
    ap.add_argument("--fresh-disk", action="store_true",
                    help="with --disk-file: start from a new file of zeros (the first boot of a pair)")
    ap.add_argument("--wake-after", type=float, metavar="SECONDS",
                    help="wake the guest (the monitor's system_wakeup) once 'info status' has read "
                         "'paused (suspended)' for SECONDS; every sleep is woken")
    ap.add_argument("--show", metavar="REGEX",
                    help="print the console lines (time stamps removed) that match")
    add_net_arguments(ap)
    args = ap.parse_args()

    passed, reason, text = run(args)
    if last_qemu_status == EMULATOR_CRASH and not args.interactive:
        print("run-qemu: QEMU itself crashed (SIGSEGV); running it once more", flush=True)
        passed, reason, text = run(args)
    missing = [p for p in args.expect_output if not output_found(p, text)]
    unwanted = [p for p in args.reject_output if re.search(p, text, re.M)]
    log_diff = check_log(args.expect_log, text) if args.expect_log else []
    stamp_faults = check_stamps(args.expect_stamps_from, text) if args.expect_stamps_from else []
    ok = (not passed if args.expect_failure else passed) and not missing and not unwanted and not log_diff \
        and not stamp_faults
    if args.verbose or not ok:
        lines = text.splitlines()
        shown = lines if args.verbose else lines[-args.tail:]
        print("---- console" + ("" if args.verbose else f" (last {len(shown)} lines)") + " ----")
        print("\n".join(shown))
        print("----")
        # A failed case far above the tail: its report lines, wherever they
        # are (a kernel suite's, or a user program's on its console).
        if not args.verbose:
            failed = [l for l in lines if re.search(r"ktest: (FAIL |  )|^FAIL |\] FAIL ", l)]
            if failed and not set(failed) <= set(shown):
                print("---- failed cases ----")
                print("\n".join(failed))
                print("----")
            # A later report may only be the fallout of the first (a task
            # killed holding a lock, a page freed twice): the first is shown
            # whole when it lies above the tail.
            first = first_report(lines)
            if first and first[0] < len(lines) - len(shown):
                start, end = first
                print(f"---- the first kernel report (lines {start + 1}-{end}) ----")
                print("\n".join(lines[start:end]))
                print("----")
    if args.show:
        for line in text.splitlines():
            line = TIME_STAMP.sub("", line)
            if re.search(args.show, line):
                print(line)
    verdict = "pass" if passed else f"fail ({reason})"
    print(f"run-qemu: {os.path.basename(args.kernel)}: {verdict}")
    # What the guest cost the host: a run that is mostly waiting on the
    # guest's clock shows far less CPU than wall time (CI's planning).
    used = os.times()
    print(f"run-qemu: host time {time.monotonic() - started:.0f} s, "
          f"CPU {used.children_user + used.children_system:.0f} s")
    for p in missing:
        print(f"run-qemu: expected output not found: {p}")
    for p in unwanted:
        print(f"run-qemu: output that must not appear: {p}")
    if log_diff:
        print(f"run-qemu: the console's lines differ from {args.expect_log}:")
        print("\n".join(log_diff))
    for f in stamp_faults:
        print(f"run-qemu: time stamps: {f}")
    if args.expect_failure:
        print("run-qemu: a failure was expected: " + ("it failed as it should" if not passed else "it passed"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
