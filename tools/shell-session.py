#!/usr/bin/env python3
"""Boots Tovix with busybox as init and types a scripted shell session into
ttyS0, checking what each command prints.

Each command is typed as `COMMAND; echo M$?:N`: the line that answers it,
"M<status>:N", is the command's end and its exit status, and what came
between the typed line and that marker is its output.  The line editor's
escape sequences and carriage returns are dropped before matching.  A step
waits for the shell's prompt before typing, so that a command reading the
terminal never swallows the next one.  A step that fails is reported and
the session goes on (a command that hangs gets ^C), so one run tells every
command that works from every one that does not.  The session ends with
`reboot -f`, whose reset ends QEMU (-no-reboot).

With --make-run the machine is the one `make run` boots: the runner's
arguments come from `make run-args` (with the --make-var variables), so
that what is tested is the Makefile's own command line.
"""
import argparse
import importlib.util
import os
import re
import select
import socket
import subprocess
import shutil
import sys
import tempfile
import time
import urllib.request

# The machine and the fatal reports are the test runner's.
_spec = importlib.util.spec_from_file_location(
    "run_qemu", os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-qemu.py"))
run_qemu = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_qemu)
# The host's end of the network sessions' traffic.
_spec = importlib.util.spec_from_file_location(
    "netpeer", os.path.join(os.path.dirname(os.path.abspath(__file__)), "netpeer.py"))
netpeer = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(netpeer)

# After one of these the kernel goes no further.
FATAL = re.compile(r"Kernel panic - not syncing|PANIC: double fault|BUG: Int \d+|not built: .*: halting")
# Reports after which the session may go on, but the run has failed.
FAULT = re.compile(r"^.*(?:BUG: |WARNING: |: [0-9a-f]{4} \[#\d+\] ).*$", re.M)
# A console message of the kernel that broke into a line of the session:
# its time stamp, its text and its line end, after which the interrupted
# line goes on.  (Whole lines that start with a time stamp stay: they may
# be dmesg's output.)
KERNEL_LINE = re.compile(r"(?<=[^\n])\[ *\d+\.\d{6}\] [^\n]*\n?")


def raw_offset(text, start, pos):
    """Where `pos`, an offset into text[start:] with its cut-in kernel
    messages taken out (KERNEL_LINE), lies in `text` itself."""
    removed = 0
    for m in KERNEL_LINE.finditer(text, start):
        if pos <= m.start() - start - removed:
            break
        removed += m.end() - m.start()
    return start + pos + removed


# A marker line's end: the line's end, or a kernel message right after it.
MARK_END = r"(?=$|\[ *\d+\.\d{6}\] )"
# What a terminal would act on rather than show: control sequences (CSI,
# two-byte escapes, charset selection), carriage returns, bells, backspaces.
ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]|\x1b[=>78cDEHMZ]|[\r\x07\x08]")
# The start of an escape sequence whose end has not come yet.  It stays out
# of the text until it is complete: taken in, it would count as text
# until the sequence is whole and stripped, and a position measured
# meanwhile (where a command's echo begins) would then point past it.
# busybox's line editor sends one after every prompt (ESC [ 6 n).
PARTIAL_ESCAPE = re.compile(rb"\x1b(?:\[[0-9;?]*[ -/]*|[()])?$")
PROMPT = "TVX# "
# The interactive shell's greeting, before its first prompt.
GREETING = r"built-in shell \(ash\)"
CTRL_C, CTRL_Z, CTRL_D = "\x03", "\x1a", "\x04"


class Console:
    """ttyS0 of a QEMU machine: what it printed so far, and typing into it."""

    def __init__(self, args):
        self.args = args
        # The waker's monitor is always there: a session may wake a
        # sleeping guest itself (Session.wake) even without --wake-after.
        self.wakedir = tempfile.mkdtemp(prefix="tovix-wake-")
        waker_socket = os.path.join(self.wakedir, "monitor")
        ns = argparse.Namespace(cpu=run_qemu.CPU, memory=args.memory, smp=args.smp, kernel=args.kernel,
                                append=args.append, initrd=args.initrd, rtc=None, icount=None,
                                interactive=False, serial2=None, smbios=args.smbios, machine=args.machine,
                                nic=args.nic, hostfwd=args.hostfwd, net_dump=args.net_dump,
                                qemu_arg=args.qemu_arg, disk_file=getattr(args, "disk_file", None),
                                fresh_disk=getattr(args, "fresh_disk", False),
                                waker_socket=waker_socket)
        cmd = run_qemu.qemu_command(ns)
        self.waker = run_qemu.Waker(waker_socket, getattr(args, "wake_after", None))
        # The host ports QEMU forwards to the guest's, {"tcp:5001": 40123}.
        self.hostfwd_ports = getattr(ns, "hostfwd_ports", None) or {}
        for line in run_qemu.forward_lines(self.hostfwd_ports):
            print(f"shell-session: {line}", flush=True)
        self.net_dump = args.net_dump
        # The extra QEMU options (a hub port's filter-dump file, say).
        self.qemu_args = list(args.qemu_arg or [])
        if args.no_debug_exit:
            # Only the machine's own power-off or reset can end the run.
            at = cmd.index("isa-debug-exit,iobase=0xf4,iosize=0x04")
            del cmd[at - 1:at + 1]
        # ttyS0 on this program's pipes instead of stdio's terminal
        # handling; no ^C from QEMU itself.
        at = cmd.index("-serial")
        cmd[at:at + 2] = ["-chardev", "stdio,id=s0,signal=off", "-serial", "chardev:s0"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.raw = bytearray()
        self.text = ""
        self.fatal = None

    def pump(self, wait):
        """Reads what arrived within `wait` seconds; False once QEMU has ended."""
        if self.waker.after is not None and self.proc.poll() is None:
            try:
                self.waker.poll()
            except OSError:
                pass   # QEMU is ending: its monitor went with it
        r, _, _ = select.select([self.proc.stdout], [], [], wait)
        if r:
            chunk = self.proc.stdout.read()
            if chunk:
                self.take(chunk)
                return True
        return self.proc.poll() is None

    def take(self, chunk):
        """Adds what QEMU printed to the raw bytes and the text."""
        self.raw += chunk
        raw = bytes(self.raw)
        held = PARTIAL_ESCAPE.search(raw, max(0, len(raw) - 32))
        if held:
            raw = raw[:held.start()]
        self.text = ESCAPES.sub(b"", raw).decode("utf-8", "replace")
        if self.fatal is None:
            m = FATAL.search(self.text)
            if m:
                self.fatal = m.group(0)

    def wait_for(self, pattern, start, timeout, clean=False):
        """The first match of `pattern` in the text from `start` on, or None
        after `timeout` seconds, at a fatal report or when QEMU ends.  With
        `clean`, kernel messages that broke into a line are taken out first
        (the match then only tells whether it is there)."""
        deadline = run_qemu.Deadline(timeout, self.proc.pid)
        rx = re.compile(pattern, re.M)

        def search():
            if clean:
                return rx.search(KERNEL_LINE.sub("", self.text[start:]))
            return rx.search(self.text, start)

        while True:
            m = search()
            if m:
                return m
            left = deadline.left()
            if self.fatal or left <= 0:
                return None
            if not self.pump(min(0.2, left)):
                return search()

    def type(self, s):
        try:
            self.proc.stdin.write(s.encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass

    def ended(self, timeout):
        deadline = run_qemu.Deadline(timeout, self.proc.pid)
        while self.proc.poll() is None and not deadline.passed():
            self.pump(0.2)
        if self.proc.poll() is None:
            return False
        # QEMU's last lines can still sit in the pipe when its exit is seen.
        while self.pump(0):
            pass
        return True

    def asleep(self, timeout):
        """Waits until the guest is suspended (the monitor's "info
        status"); True when it is, False at a fatal report, when QEMU ended
        or after `timeout` seconds."""
        deadline = run_qemu.Deadline(timeout, self.proc.pid)
        while not self.fatal and self.proc.poll() is None and not deadline.passed():
            try:
                if self.waker.status() == run_qemu.SUSPENDED:
                    return True
            except OSError:
                return False
            self.pump(0.2)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # The rest of what it printed.
        while self.pump(0):
            pass
        self.waker.close()
        shutil.rmtree(self.wakedir, ignore_errors=True)


class Stuck(Exception):
    """The shell is gone or does not answer: the session ends."""


class Session:
    def __init__(self, console, step_timeout, greeting=GREETING):
        self.con = console
        self.step_timeout = step_timeout
        # What a new shell prints before its first prompt.
        self.greeting = greeting
        self.n = 0
        self.prompt_at = 0   # where the last prompt was found
        self.results = []    # (name, ok, why)
        self.earlier = []    # the consoles of the boots before this one

    def note(self, name, ok, why=""):
        self.results.append((name, ok, why))
        print(f"shell-session: {'ok' if ok else 'FAIL'} {name}" + (f": {why}" if why else ""), flush=True)

    def prompt(self, timeout=None):
        """Waits for a prompt after what was typed last; True when it came."""
        if self.con.fatal or self.con.proc.poll() is not None:
            raise Stuck(self.con.fatal or "QEMU ended")
        m = self.con.wait_for(re.escape(PROMPT), self.prompt_at, timeout or self.step_timeout)
        return m is not None

    def typed(self, s):
        """Types `s`: a prompt from now on answers it."""
        self.prompt_at = len(self.con.text)
        self.con.type(s)

    def wake(self, name, after, timeout=None):
        """The guest, asleep, is woken once it has been seen suspended for
        `after` seconds; True when the wake-up was sent."""
        if not self.con.asleep(timeout or self.step_timeout):
            self.note(name, False, "the guest never went to sleep" + self.show(self.con.text[self.prompt_at:]))
            return False
        start = time.monotonic()
        while time.monotonic() - start < after:
            self.con.pump(0.2)
        self.con.waker.wake_now()
        return True

    def next_boot(self, **changes):
        """The machine is started again (the last one has ended or is
        stopped) with the same arguments but `changes` (append, memory,
        smp ...); the disk file stays.  The session goes on with the new
        console: the shell it talks to is whichever one answers there (a
        resumed image's, for one).  The earlier consoles are kept."""
        self.con.stop()
        self.earlier.append(self.con.text)
        args = argparse.Namespace(**vars(self.con.args))
        for key, value in changes.items():
            setattr(args, key, value)
        # The disk file is what the boots share.
        args.fresh_disk = False
        self.con = Console(args)
        self.prompt_at = 0

    # The machine's keyboard, mouse and screen, through QEMU's monitor:
    # what a user at the PC would do, beside the shell on ttyS0.
    def sendkey(self, keys):
        """One key or chord in QEMU's names ("ret", "alt-f2")."""
        return self.con.waker.sendkey(keys)

    def type_on_screen(self, text):
        """Types `text` on the PC keyboard, into the foreground console."""
        self.con.waker.type_keys(text)

    def mouse_move(self, dx, dy):
        return self.con.waker.mouse_move(dx, dy)

    def mouse_button(self, state):
        return self.con.waker.mouse_button(state)

    def screendump(self, path):
        """The screen as a binary PPM; the path it was written to."""
        return self.con.waker.screendump(path)

    def texts(self):
        """Every console of the session, the first boot's first."""
        return self.earlier + [self.con.text]

    def hostport(self, proto, guest_port):
        """The host port on 127.0.0.1 that QEMU forwards to the guest's port."""
        return self.con.hostfwd_ports[f"{proto}:{guest_port}"]

    def run(self, line, timeout=None, on=None):
        """Types `line` with its marker; returns (status, output) or None.
        With `on`, a (pattern, action) pair: once the command's output
        matches the pattern, action() is called (a host peer started once
        the guest listens, say) and the wait for the marker goes on."""
        self.n += 1
        start = len(self.con.text)
        # A line that ends in "&" is already a complete list.
        sep = " " if line.rstrip().endswith("&") else "; "
        self.con.type(f"{line}{sep}echo M$?:{self.n}\n")
        if on is not None:
            # The pattern must be one the typed line's echo cannot match
            # (output of the shell's arithmetic, say).
            pattern, action = on
            if self.con.wait_for(pattern, start, timeout or self.step_timeout, clean=True):
                action()
        m = self.con.wait_for(rf"^M(\d+):{self.n}" + MARK_END, start, timeout or self.step_timeout)
        if not m:
            return None
        self.prompt_at = m.end()
        return int(m.group(1)), self.con.text[start:m.start()]

    def recover(self):
        """A command that never ended: ^C, then the prompt again, or the
        session cannot go on."""
        at = self.prompt_at
        self.typed(CTRL_C + "\n")
        if self.prompt(30):
            return
        # A shell that died is started again by init (respawn).
        if re.compile(self.greeting, re.M).search(self.con.text, at):
            self.note("the shell lives on", False, "it ended and init started another")
            if self.start(at, self.step_timeout):
                return
        raise Stuck(self.con.fatal or "no prompt after ^C: the shell does not answer")

    def start(self, at, timeout):
        """Waits for a new shell's greeting and prompt after `at` and gives
        it our prompt; True when it took it."""
        # A kernel message can break into the greeting itself.
        m = self.con.wait_for(self.greeting, at, timeout, clean=True)
        m = m and self.con.wait_for(r"[#$] ", raw_offset(self.con.text, at, m.end()), self.step_timeout)
        if not m:
            return False
        self.prompt_at = m.end()
        got = self.run(f"PS1='{PROMPT}'")
        return got is not None and got[0] == 0

    def check(self, name, line, status=0, expect=(), timeout=None, reject=(), on=None):
        """One command: its status, the lines its output must have and those it must not.
        Returns the output when the step passed, else None (`on`: see run)."""
        if not self.prompt():
            self.note(name, False, "no prompt before the command")
            self.recover()
            return None
        got = self.run(line, timeout, on)
        if got is None:
            self.note(name, False, f"no end marker within {timeout or self.step_timeout} s")
            self.recover()
            return None
        st, out = got
        # The kernel's console messages may land at the end of a
        # command's output line; they are no part of it.
        out = KERNEL_LINE.sub("", out)
        missing = [e for e in expect if not re.search(e, out, re.M)]
        unwanted = [e for e in reject if re.search(e, out, re.M)]
        if st != status:
            self.note(name, False, f"status {st}, wanted {status}" + self.show(out))
        elif missing:
            self.note(name, False, "output lacks " + ", ".join(repr(e) for e in missing) + self.show(out))
        elif unwanted:
            self.note(name, False, "output has " + ", ".join(repr(e) for e in unwanted) + self.show(out))
        else:
            self.note(name, True)
            return out
        return None

    @staticmethod
    def show(out):
        lines = out.strip("\n").splitlines()[-8:]
        return "".join("\n    | " + l for l in lines)

    def foreground(self, name, line, token):
        """Starts `line` (a command reading the terminal) in the foreground
        and makes sure it runs: the terminal echoes `token` and the command
        writes it back, so the token shows twice.  Returns where the text
        stood before, or None."""
        if not self.prompt():
            self.note(name, False, "no prompt before the command")
            self.recover()
            return None
        start = len(self.con.text)
        self.typed(line + "\n")
        # The command line's echo first; a little later the token, which
        # the command reads only once it holds the terminal.
        if not self.con.wait_for(re.escape(line) + "$", start, self.step_timeout, clean=True):
            # What did come shows which side stalled: nothing at all, a
            # part of the echo, or the echo that only the ^C pushed out.
            seen = self.con.text[start:]
            self.recover()
            self.note(name, False, "the command line was not echoed" + self.show(seen)
                      + "\n    after ^C:" + self.show(self.con.text[start + len(seen):]))
            return None
        # Typed while the line editor still had the terminal, the token
        # would not be echoed: give the shell a moment to start the command.
        time.sleep(1)
        after = len(self.con.text)
        self.typed(token + "\n")
        if not self.con.wait_for(rf"^{token}\n{token}$", after, self.step_timeout, clean=True):
            self.note(name, False, f"{line!r} did not copy a line back" + self.show(self.con.text[start:]))
            self.recover()
            return None
        return start

    def status_is(self, name, status, what):
        """The status of the last foreground command, typed as `true` would be."""
        self.n += 1
        start = len(self.con.text)
        self.con.type(f"echo M$?:{self.n}\n")
        m = self.con.wait_for(rf"^M(\d+):{self.n}" + MARK_END, start, self.step_timeout)
        if not m:
            self.note(name, False, f"no marker after {what}")
            self.recover()
            return False
        self.prompt_at = m.end()
        if int(m.group(1)) != status:
            self.note(name, False, f"status {m.group(1)} after {what}, wanted {status}")
            return False
        return True

    def interrupt(self):
        """^C ends a foreground cat: status 130 (SIGINT)."""
        name = "^C on a foreground cat"
        if self.foreground(name, "cat", "ping1") is None:
            return
        self.typed(CTRL_C)
        if not self.prompt():
            self.note(name, False, "no prompt after ^C")
            self.recover()
            return
        if self.status_is(name, 130, "^C"):
            self.note(name, True)

    def suspend(self):
        """^Z stops a foreground cat (148: SIGTSTP), `fg` resumes it, ^D ends it."""
        name = "^Z and fg on a foreground cat"
        if self.foreground(name, "cat", "ping2") is None:
            return
        start = len(self.con.text)
        self.typed(CTRL_Z)
        if not self.con.wait_for(r"Stopped", start, self.step_timeout, clean=True) or not self.prompt():
            self.note(name, False, "no stop report and prompt after ^Z" + self.show(self.con.text[start:]))
            self.recover()
            return
        if not self.status_is(name, 148, "^Z"):
            return
        if not self.prompt():
            self.note(name, False, "no prompt after the status")
            return
        start = len(self.con.text)
        self.typed("fg\n")
        if not self.con.wait_for(r"^cat$", start, self.step_timeout, clean=True):
            self.note(name, False, "fg did not name the job" + self.show(self.con.text[start:]))
            self.recover()
            return
        time.sleep(1)
        after = len(self.con.text)
        self.typed("pong2\n")
        if not self.con.wait_for(r"^pong2\npong2$", after, self.step_timeout, clean=True):
            self.note(name, False, "the resumed cat did not copy a line back" + self.show(self.con.text[start:]))
            self.recover()
            return
        self.typed(CTRL_D)
        if not self.prompt():
            self.note(name, False, "no prompt after ^D")
            self.recover()
            return
        if self.status_is(name, 0, "^D"):
            self.note(name, True)

    def reboot(self):
        name = "reboot -f"
        if not self.prompt():
            self.note(name, False, "no prompt before the command")
            return
        self.typed("reboot -f\n")
        if self.con.ended(self.step_timeout):
            self.note(name, True)
        else:
            self.note(name, False, f"QEMU still runs {self.step_timeout} s later")


    def end_with(self, line, status, expect=()):
        """Types `line`, which must end QEMU by itself with `status`, printing `expect` on the way."""
        if not self.prompt():
            self.note(line, False, "no prompt before the command")
            return
        start = len(self.con.text)
        self.typed(line + "\n")
        if not self.con.ended(self.step_timeout):
            self.note(line, False, f"QEMU still runs {self.step_timeout} s later")
            return
        got = self.con.proc.returncode
        missing = [e for e in expect if not re.search(e, self.con.text[start:], re.M)]
        if got != status:
            self.note(line, False, f"QEMU exited with status {got}, wanted {status}")
        elif missing:
            self.note(line, False, "missing: " + ", ".join(missing))
        else:
            self.note(line, True)


def acpi_checks(s):
    """/sys/firmware/acpi and /proc/acpi/wakeup as a program sees them."""
    c = s.check
    c("ACPI tables", "ls /sys/firmware/acpi/tables", expect=[r"\bDSDT\b", r"\bFACP\b", r"\bdynamic\b"])
    # The file is as long as the table says it is.
    c("DSDT length", "[ $(wc -c < /sys/firmware/acpi/tables/DSDT) -eq "
      "$(dd if=/sys/firmware/acpi/tables/DSDT bs=1 skip=4 count=4 2>/dev/null | od -An -tu4) ] && echo whole",
      expect=[r"^whole$"])
    c("SCI counter", "cat /sys/firmware/acpi/interrupts/sci", expect=[r"^\s+\d+$"])
    c("power button counter", "cat /sys/firmware/acpi/interrupts/ff_pwr_btn", expect=[r"^\s+0\s+invalid$"])
    c("/proc/acpi/wakeup", "cat /proc/acpi/wakeup", expect=[r"^Device\s+S-state\s+Status\s+Sysfs node"])
    c("ACPI device objects", "ls /sys/bus/acpi/devices",
      expect=[r"\bLNXSYSTM:00\b", r"\bPNP0A03:00\b", r"\bLNXPWRBN:00\b", r"\bPNP0C0F:03\b"])
    c("host bridge object", "cat /sys/bus/acpi/devices/PNP0A03:00/hid /sys/bus/acpi/devices/PNP0A03:00/path "
      "/sys/bus/acpi/devices/PNP0A03:00/modalias", expect=[r"^PNP0A03$", r"^\\_SB_\.PCI0$", r"^acpi:PNP0A03:$"])


def poweroff_script(s):
    """busybox's poweroff: init's shutdown, then S5 ends QEMU with status 0."""
    acpi_checks(s)
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


def poweroff_f_script(s):
    """busybox's poweroff -f: S5 at once, QEMU's status 0."""
    s.end_with("poweroff -f", 0, expect=[r"reboot: Power down"])


def reboot_acpi_script(s):
    """busybox's reboot on q35: the FADT's reset register (0xCF9), whose reset ends QEMU (-no-reboot)."""
    s.end_with("reboot", 0, expect=[r"ACPI MEMORY or I/O RESET_REG\."])


def script(s):
    c = s.check
    # Output the command line's echo cannot match: it shows the shell's
    # arithmetic, not its result.
    c("pipeline of three", "yes | head -c 100000 | wc -c", expect=[r"^\s*100000$"])
    c("> and >>", "echo a$((1+1)) >/tmp/f; echo b$((2+1)) >>/tmp/f; cat /tmp/f", expect=[r"^a2\nb3$"])
    c("<", "wc -l </tmp/f", expect=[r"^\s*2$"])
    c("2>&1", "ls /nonexistent >/tmp/e 2>&1; cat /tmp/e; test -s /tmp/e",
      expect=[r"/nonexistent: No such file or directory$"])
    c("background job", "sleep 100 &")
    c("jobs", "jobs", expect=[r"^\[1\]\+\s+Running\s+sleep 100"])
    c("kill %1 and wait", "kill %1; wait %1", status=143)
    s.interrupt()
    s.suspend()
    # init, and the login shell init keeps on ttyS0.
    c("ps", "ps", expect=[r"^\s*1 root\s+.*init$", r"^\s*\d+ root\s+-/bin/sh$"])
    c("/proc/meminfo", "cat /proc/meminfo", expect=[r"^MemTotal:\s+\d+ kB$", r"^MemFree:\s+\d+ kB$"])
    c("mount lists proc", "mount", expect=[r"^proc on /proc type proc "])
    c("mount -t ramfs", "mount -t ramfs ramfs /mnt && echo r$((4*4)) >/mnt/x && cat /mnt/x && "
      "grep ' /mnt ' /proc/mounts && umount /mnt && test ! -e /mnt/x",
      expect=[r"^r16$", r"^ramfs /mnt ramfs "])
    c("ls -l /dev", "ls -l /dev", expect=[r"^crw.* 4, +64 .*ttyS0$", r"^crw.* 1, +3 .*null$",
                                          r"^crw.* 5, +1 .*console$"])
    c("a FIFO between two processes", "mkfifo /tmp/p && (echo f$((6*7)) >/tmp/p &) && cat /tmp/p && rm /tmp/p",
      expect=[r"^f42$"])
    c("dmesg", "dmesg", expect=[r"Tovix version "])
    c("uname -a", "uname -a", expect=[r"3\.16\.0-9-vesk-686-pae"])
    c("sysctl kernel.hostname", "sysctl kernel.hostname", expect=[r"^kernel\.hostname = \S+$"])
    # passwd rewrites /etc/passwd under a whole-file record lock and only
    # warns when it cannot take one.  busybox's own user lookup refuses an
    # empty password field, so the old file comes back for the later steps.
    c("passwd -d root", "cp /etc/passwd /tmp/pw && passwd -d root && grep '^root::0:0:' /etc/passwd && "
      "cp /tmp/pw /etc/passwd && whoami",
      expect=[r"^root::0:0:", r"^root$"], reject=[r"can't lock"])
    c("cat /proc/locks", "cat /proc/locks")
    c("sleep 1", "sleep 1")
    c("free", "free", expect=[r"^Mem:\s+\d+\s+\d+\s+\d+"])
    # The shell reports the dump from the wait status; the file is an ELF core.
    c("core dump", "cd /tmp; ulimit -c unlimited; sh -c 'kill -SEGV $$'; head -c 4 core | od -c; rm core; cd /",
      expect=[r"\(core dumped\)", r"177\s+E\s+L\s+F"])
    c("top -b -n 1", "top -b -n 1", expect=[r"^Mem: \d+K used", r"^Load average: ", r"^\s*1\s+0 .*init$"])
    # One busy task lifts the one-minute load past 0.20 in about 15 s of
    # the kernel's time (a sample every 5 s, decay e^(-5/60)); the loop
    # gives it 90 half-second looks, room for samples a busy host delays.
    # top and uptime read the same figure while the loop still runs.
    c("load average under a busy loop",
      "(while :; do :; done) & b=$!; i=0; "
      "while [ $i -lt 90 ] && ! awk '{ exit !($1 > 0.20) }' /proc/loadavg; do sleep 0.5; i=$((i+1)); done; "
      "cat /proc/loadavg; top -b -n 1 | head -12; uptime; kill $b; wait $b; [ $i -lt 90 ]",
      status=0, timeout=120,
      expect=[r"^(0\.[2-9]\d|[1-9]\.\d\d) \d+\.\d\d \d+\.\d\d \d+/\d+ \d+$",
              r"^Load average: (0\.[2-9]\d|[1-9]\.\d\d) ",
              r"^\s*\d+\s+\d+\s+root\s+R\s+.*sh",
              r"up .*load average: (0\.[2-9]\d|[1-9]\.\d\d), "])
    s.reboot()


def devices_script(s):
    """The device model as busybox sees it: /sys (PCI functions among it), devtmpfs, mdev, the uevent
    helper, debugfs and the pty count (QEMU given -smbios type=1 strings)."""
    c = s.check
    c("ls /sys/class/tty", "ls /sys/class/tty",
      expect=[r"\bconsole\b", r"\bptmx\b", r"\btty\b", r"\bttyS0\b", r"\bttyS1\b", r"\bttyS2\b", r"\bttyS3\b"])
    c("cpu online", "cat /sys/devices/system/cpu/online", expect=[r"^0$"])
    c("DMI system vendor", "cat /sys/class/dmi/id/sys_vendor", expect=[r"^Tovix Test$"])
    c("DMI product name", "cat /sys/class/dmi/id/product_name", expect=[r"^T1$"])
    c("DMI structures", "ls /sys/firmware/dmi/entries", expect=[r"\b0-0\b", r"\b1-0\b", r"\b127-0\b"])
    c("firmware memory map", "cat /sys/firmware/memmap/*/type", expect=[r"^System RAM$", r"^reserved$"])
    # QEMU's pc without a network card: host bridge, PIIX3 with its IDE and
    # power-management functions, VGA.
    c("PCI functions in sysfs", "ls /sys/bus/pci/devices; cat /sys/bus/pci/devices/*/vendor | sort | uniq -c",
      expect=[r"\b0000:00:00\.0\b", r"\b0000:00:01\.0\b", r"\b0000:00:01\.1\b", r"\b0000:00:01\.3\b",
              r"\b0000:00:02\.0\b", r"^\s*4 0x8086$", r"^\s*1 0x1234$"])
    # ACPI describes the root bridge: bus 0 is scanned through it with the
    # windows of its _CRS, and the BIOS-era probe of the buses stays idle.
    c("PCI in the boot log",
      "dmesg | grep -e 'PCI: Using configuration type 1 for base access' "
      "-e 'host bridge windows from ACPI' -e 'PCI Root Bridge' "
      "-e 'Limiting direct PCI/PCI transfers' -e 'Enabling Passive Release' -e 'ISA DMA hang workarounds' "
      "-e 'claimed by PIIX4 ACPI'",
      expect=[r"PCI: Using configuration type 1 for base access$",
              r'PCI: Using host bridge windows from ACPI; if necessary, use "pci=nocrs" and report a bug$',
              r"ACPI: PCI Root Bridge \[PCI0\] \(domain 0000 \[bus 00-ff\]\)$",
              r"0000:00:00\.0: Limiting direct PCI/PCI transfers$", r"0000:00:01\.0: PIIX3: Enabling Passive Release$",
              r"0000:00:01\.0: Activating ISA DMA hang workarounds$", r"0000:00:01\.3: quirk: .* claimed by PIIX4 ACPI$"])
    c("no BIOS-era PCI probe", "dmesg | grep -c 'Probing PCI hardware'", status=1, expect=[r"^0$"])
    c("ls -l /dev", "ls -l /dev", expect=[r"^crw.* 4, +65 .*ttyS1$", r"^crw.* 1, +3 .*null$",
                                          r"^crw.* 5, +2 .*ptmx$", r"^crw.* 5, +1 .*console$"])
    c("mdev -s from /sys", "mount -t tmpfs tmpfs /dev && mdev -s && ls -l /dev/ttyS1 && umount /dev",
      expect=[r"^crw.* 4, +65 .*ttyS1$"])
    c("uevent helper recreates a node",
      "echo /bin/mdev > /sys/kernel/uevent_helper && rm /dev/ttyS1 && "
      "echo add > /sys/class/tty/ttyS1/uevent && sleep 1 && ls -l /dev/ttyS1",
      expect=[r"^crw.* 4, +65 .*ttyS1$"])
    c("uevent helper off", "echo > /sys/kernel/uevent_helper && cat /sys/kernel/uevent_helper", expect=[r"^$"])
    c("mount debugfs", "mount -t debugfs none /sys/kernel/debug && grep debugfs /proc/mounts",
      expect=[r"^none /sys/kernel/debug debugfs "])
    c("pty count", "cat /proc/sys/kernel/pty/nr", expect=[r"^\d+$"])
    s.reboot()


def ipc_script(s):
    """System V and POSIX IPC as busybox sees them (it has no ipcs): the
    /proc/sysvipc tables and the "mqueue" filesystem."""
    c = s.check
    c("shared memory table", "cat /proc/sysvipc/shm",
      expect=[r"^ +key +shmid perms +size +cpid +lpid nattch +uid +gid +cuid +cgid +atime +dtime +ctime +rss +swap$"])
    c("mount mqueue", "mkdir -p /dev/mqueue && mount -t mqueue none /dev/mqueue && grep mqueue /proc/mounts",
      expect=[r"^none /dev/mqueue mqueue "])
    c("ls /dev/mqueue", "ls -1a /dev/mqueue", expect=[r"^\.$", r"^\.\.$"])
    s.reboot()


def ipv4_script(s):
    """IPv4 from busybox: lo's address at boot, ping over a raw socket,
    addresses, routes, rules and neighbours over rtnetlink, the route
    ioctls' table, the counters, a fragmented echo at MTU 1500, the link
    commands over a UDP socket, and syslogd forwarding over UDP."""
    c = s.check
    c("lo's address", "ip addr show lo", expect=[r"inet 127\.0\.0\.1/8 scope host lo"])
    c("ping lo", "ping -c 3 127.0.0.1", expect=[r"3 packets transmitted, 3 packets received, 0% packet loss"],
      timeout=60)
    c("add an address", "ip addr add 10.1.1.1/24 dev lo && ip addr show lo",
      expect=[r"inet 10\.1\.1\.1/24 scope global lo"])
    c("add a route", "ip route add 10.9.0.0/16 dev lo && ip route", expect=[r"^10\.9\.0\.0/16 dev lo"])
    c("local table", "ip route show table local",
      expect=[r"^local 127\.0\.0\.1 dev lo", r"^local 10\.1\.1\.1 dev lo"])
    c("rules", "ip rule", expect=[r"^0:\s+from all lookup local", r"^32766:\s+from all lookup main",
                                  r"^32767:\s+from all lookup default"])
    c("neighbours", "ip neigh")
    c("route -n", "route -n", expect=[r"^Kernel IP routing table", r"^10\.9\.0\.0 +0\.0\.0\.0 +255\.255\.0\.0 "])
    c("snmp", "cat /proc/net/snmp", expect=[r"^Ip: Forwarding DefaultTTL", r"^Icmp: InMsgs", r"^IcmpMsg: "])
    c("delete both", "ip route del 10.9.0.0/16 dev lo && ip addr del 10.1.1.1/24 dev lo")
    c("lists restored", "ip route; ip addr show lo; ip route show table local",
      expect=[r"inet 127\.0\.0\.1/8 scope host lo"], reject=[r"^10\.9\.", r"10\.1\.1\."])
    c("lo at MTU 1500", "/sbin/lo-up mtu 1500 && ip link show lo", expect=[r"mtu 1500"])
    c("fragmented echo", "ping -c 1 -s 3000 127.0.0.1", expect=[r"1 packets transmitted, 1 packets received"],
      timeout=60)
    # busybox reaches the link ioctls through a UDP socket.
    c("ip link set over UDP", "ip link set lo mtu 65536 && ip link show lo", expect=[r"mtu 65536"])
    c("ifconfig lo", "ifconfig lo", expect=[r"inet addr:127\.0\.0\.1", r"UP LOOPBACK RUNNING"])
    # syslogd forwards what logger writes to a UDP receiver; netstat lists
    # the receiver from /proc/net/udp while it waits.
    c("UDP receiver", "/sbin/udp-sink 5140 > /tmp/udp.out & for i in $(seq 200); do "
      "netstat -uan | grep -q 127.0.0.1:5140 && break; usleep 100000; done; netstat -uan",
      expect=[r"^udp +0 +0 127\.0\.0\.1:5140 +0\.0\.0\.0:\*"])
    c("a wait for /proc/net/unix", UNIXWAIT)
    c("syslogd forwards", "syslogd -R 127.0.0.1:5140 && unixwait /dev/log && logger hello && wait; cat /tmp/udp.out",
      expect=[r"hello"], timeout=60)
    s.reboot()


def ipv6_script(s):
    """IPv6 routes, rules and addresses from busybox on lo: ::1 in the
    local table, the two default rules, a route through lo that the kernel
    makes an unreachable route, a lookup, the route table as route -A
    inet6 reads it, an address added and deleted with its prefix route,
    the counters, and ::1 in a fresh network namespace."""
    c = s.check
    c("local table", "ip -6 route show table local", expect=[r"^local ::1 dev lo"])
    c("rules", "ip -6 rule", expect=[r"^0:\s+from all lookup local", r"^32766:\s+from all lookup main"])
    c("add through lo", "ip -6 route add 2001:db8::/64 dev lo && ip -6 route",
      expect=[r"^unreachable 2001:db8::/64 dev lo"])
    c("lookup", "ip -6 route get 2001:db8::1", expect=[r"^unreachable 2001:db8::1 "])
    # route lists the routes that are up: ::1, not the reject route.
    c("route -A inet6", "route -A inet6", expect=[r"^Kernel IPv6 routing table", r"^::1/128 .* lo\s*$"])
    c("delete", "ip -6 route del 2001:db8::/64 dev lo && ip -6 route; cat /proc/net/ipv6_route",
      reject=[r"^unreachable 2001:db8::/64", r"^20010db8000000000000000000000000 40 "])
    # Addresses: lo's ::1, one added (lo needs no duplicate detection, so
    # it is not tentative), as ifconfig reads it from /proc/net/if_inet6,
    # and its prefix route gone with it.
    c("lo's ::1", "ip -6 addr show lo", expect=[r"inet6 ::1/128 scope host\s*$"])
    c("add an address", "ip -6 addr add 2001:db8::5/64 dev lo && ip -6 addr show lo",
      expect=[r"inet6 2001:db8::5/64 scope global\s*$"], reject=[r"tentative"])
    c("ifconfig lo", "ifconfig lo", expect=[r"inet6 addr: 2001:db8::5/64 Scope:Global", r"inet6 addr: ::1/128 Scope:Host"])
    c("its prefix route", "cat /proc/net/ipv6_route", expect=[r"^20010db8000000000000000000000000 40 "])
    c("delete the address", "ip -6 addr del 2001:db8::5/64 dev lo && ip -6 addr show lo; cat /proc/net/ipv6_route",
      expect=[r"inet6 ::1/128 scope host"], reject=[r"inet6 2001:db8::5/64", r"^20010db8000000000000000000000000 40 "])
    c("snmp6", "cat /proc/net/snmp6", expect=[r"^Ip6InReceives\s+\d+$", r"^Icmp6OutEchoReplies\s+\d+$",
                                            r"^Udp6InDatagrams\s+0$"])
    c("a new namespace's lo", "unshare -n sh -c 'ip link set lo up; ip -6 route show table local'",
      expect=[r"^local ::1 dev lo"])
    s.reboot()


def tcp_script(s):
    """TCP from busybox over lo: nc copies a file whole, an echo server
    answers through nc -e, a closed port refuses, and netstat reads
    LISTEN, ESTABLISHED and TIME_WAIT rows from /proc/net/tcp."""
    c = s.check
    c("lo's address", "ifconfig lo", expect=[r"inet addr:127\.0\.0\.1", r"UP LOOPBACK RUNNING"])
    # Ports in hex: 5001-5004 are 1389-138C.
    c("a wait for /proc/net/tcp", TCPWAIT)
    # nc sends its input, shuts its sending half and waits for the
    # listener's close, which comes after the listener has read the end.
    # The listener starts on the same line as the client: a background nc
    # polls the terminal once connected, and must find nothing typed there.
    c("nc copies /bin/busybox", "nc -l -p 5001 >/tmp/out & s=$!; "
      "tcpwait ' 0*:1389 0*:0000 0A ' && nc 127.0.0.1 5001 </bin/busybox && wait $s",
      timeout=300)
    c("cmp", "cmp /bin/busybox /tmp/out && ls -l /tmp/out", expect=[r"^-.* /tmp/out$"])
    c("md5sum", "md5sum /bin/busybox /tmp/out; "
      "[ $(md5sum /bin/busybox /tmp/out | cut -d' ' -f1 | uniq | wc -l) -eq 1 ]",
      expect=[r"^[0-9a-f]{32}  /bin/busybox$", r"^[0-9a-f]{32}  /tmp/out$"])
    # The client closes first (its input ends), so its end waits in
    # TIME_WAIT; both tables are read on the exchange's own line, well
    # within the 60 s that TIME_WAIT lasts.
    c("echo server, LISTEN and TIME_WAIT", "nc -l -p 5002 -e /bin/cat & s=$!; "
      "tcpwait ' 0*:138A 0*:0000 0A ' && netstat -tan && echo hi | nc 127.0.0.1 5002 && wait $s && "
      "netstat -tan",
      timeout=120,
      expect=[r"^Active Internet connections \(servers and established\)$",
              r"^Proto Recv-Q Send-Q Local Address +Foreign Address +State *$",
              r"^tcp +0 +0 (0\.0\.0\.0|::):5002 +(0\.0\.0\.0|::):\* +LISTEN *$",
              r"^hi$",
              r"^tcp +0 +0 127\.0\.0\.1:\d+ +127\.0\.0\.1:5002 +TIME_WAIT *$"])
    c("closed port refuses", "nc 127.0.0.1 5009 </dev/null", status=1, expect=[r"Connection refused"])
    # An idle connection stays up while netstat looks: the client's input
    # is a sleep that never writes, the listener's end a cat.  Without -a
    # netstat leaves listeners out, so a third nc listens meanwhile.
    c("ESTABLISHED in netstat -tuwn", "nc -l -p 5004 & l=$!; "
      "nc -l -p 5003 -e /bin/cat & tcpwait ' 0*:138B 0*:0000 0A ' && "
      "{ sleep 1000 | nc 127.0.0.1 5003 >/dev/null & } && "
      "tcpwait ' [0F]*0100007F:138B [0F]*0100007F:[0-9A-F]* 01 ' && tcpwait ' 0*:138C 0*:0000 0A ' && "
      "netstat -tuwn",
      timeout=120,
      expect=[r"^Active Internet connections \(w/o servers\)$",
              r"^tcp +0 +0 (::ffff:)?127\.0\.0\.1:5003 +(::ffff:)?127\.0\.0\.1:\d+ +ESTABLISHED *$",
              r"^tcp +0 +0 127\.0\.0\.1:\d+ +127\.0\.0\.1:5003 +ESTABLISHED *$"],
      reject=[r"LISTEN"])
    c("netstat -tan lists them all", "netstat -tan",
      expect=[r"^tcp +0 +0 (0\.0\.0\.0|::):5004 +(0\.0\.0\.0|::):\* +LISTEN *$",
              r"^tcp +0 +0 (::ffff:)?127\.0\.0\.1:5003 +(::ffff:)?127\.0\.0\.1:\d+ +ESTABLISHED *$"])
    # Ending the client's job closes the connection from its side, which
    # then waits in TIME_WAIT; the cat behind the listener sees the end and
    # goes too.  The idle listener is ended with it.
    c("connections end", "kill %sleep $l; wait; "
      "tcpwait ' 0100007F:[0-9A-F]* 0100007F:138B 06 ' && ! cat /proc/net/tcp /proc/net/tcp6 | grep -q ' 01 ' && "
      "! cat /proc/net/tcp /proc/net/tcp6 | grep -q ':138C 0*:0000 0A '",
      timeout=120)
    # Every segment over lo carries a right checksum or none to check: a
    # bad one means a header was built wrong (as when a SYN left with zero
    # addresses and its reset failed the check, so connects hung on
    # retransmission).  Every connect of the session is counted.
    c("no checksum errors over lo", "awk '/^Tcp:/ { if (h) { for (i = 2; i <= NF; i++) print n[i], $i } "
      "else { h = 1; for (i = 2; i <= NF; i++) n[i] = $i } }' /proc/net/snmp",
      expect=[r"^InCsumErrors 0$", r"^InErrs 0$", r"^ActiveOpens 4$", r"^AttemptFails 1$"])
    s.reboot()


# The modules' directory in the busybox archive, as a shell word.
MODULES = "/lib/modules/$(uname -r)"
# tcpwait PATTERN: until a line of /proc/net/tcp or /proc/net/tcp6 matches
# (two minutes of the machine's time at most), so that no peer connects
# before its listener is there.  A program that listens on the IPv6
# wildcard (busybox httpd does when it can) shows only in tcp6.
TCPWAIT = ("tcpwait() { i=0; until cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | grep -q \"$1\"; do i=$((i+1)); "
           "[ $i -lt 1200 ] || return 1; usleep 100000; done; }")
# unixwait PATH: until /proc/net/unix lists a socket bound to PATH, as
# long at most.  busybox syslogd binds /dev/log only after it has forked
# into the background, and logger drops its line without a word when
# nothing is bound there yet.  The socket file alone is not enough: bind
# makes the file before the socket can be found through it.
UNIXWAIT = ("unixwait() { i=0; until grep -q \" $1\\$\" /proc/net/unix; do i=$((i+1)); "
            "[ $i -lt 1200 ] || return 1; usleep 100000; done; }")


def modules_script(s):
    """Modules from busybox's tools: dummy.ko loaded with a parameter,
    used and counted, removed with every device it made, refused with a
    foreign version magic, and loaded again by the kernel itself through
    modprobe when a link of its kind is asked for."""
    c = s.check
    c("the modules' directory", f"M={MODULES}; ls $M", expect=[r"\bdummy\.ko\b"])
    c("insmod dummy.ko numdummies=2", "insmod $M/dummy.ko numdummies=2")
    c("lsmod", "lsmod", expect=[r"^dummy\s+\d+\s+0\b"])
    c("dummy0 and dummy1", "ls /sys/class/net", expect=[r"\bdummy0\b", r"\bdummy1\b"], reject=[r"\bdummy2\b"])
    c("ip link add dummy9 type dummy", "ip link add dummy9 type dummy && ip link show dummy9",
      expect=[r"^\d+: dummy9: <BROADCAST,NOARP> mtu 1500 "])
    c("ifconfig dummy0 10.9.0.1 up", "ifconfig dummy0 10.9.0.1 up && ip addr show dummy0",
      expect=[r"^\d+: dummy0: <BROADCAST,NOARP,UP,LOWER_UP> ", r"inet 10\.9\.0\.1/8 "])
    # A field of a device's line in /proc/net/dev: 2 and 3 are the bytes
    # and packets received, 10 and 11 those sent.
    c("dummy0's counters before", "nd() { sed 's/:/ /' /proc/net/dev | awk -v d=\"$1\" -v f=\"$2\" '$1 == d { print $f }'; }; "
      "t0=$(nd dummy0 11) && [ -n \"$t0\" ]")
    # The echoes leave through dummy0, which drops them: no reply, ever.
    c("ping through dummy0", "ping -c 2 -W 1 10.9.0.2", status=1,
      expect=[r"2 packets transmitted, 0 packets received, 100% packet loss"], timeout=120)
    c("tx counts the echoes, rx nothing",
      "echo tx=$(($(nd dummy0 11) - t0)) rx=$(nd dummy0 3) txb=$(nd dummy0 10) rxb=$(nd dummy0 2)",
      expect=[r"^tx=([2-9]|[1-9]\d+) rx=0 txb=[1-9]\d* rxb=0$"])
    # The module's exit deletes the links of its kind, the one ip made too.
    c("rmmod dummy", "rmmod dummy && lsmod", reject=[r"^dummy\b"])
    c("its three devices gone", "ls /sys/class/net; ip -o link | grep -c dummy", status=1,
      expect=[r"^0$"], reject=[r"\bdummy[019]\b"])
    # A copy of dummy.ko whose version magic says PREEMPT; insmod's status
    # is the error number, ENOEXEC.
    c("a foreign version magic", "insmod /root/dummy-badmagic.ko", status=8,
      expect=[r"invalid module format"])
    c("the loader says why", "dmesg | tail -n 20",
      expect=[r"dummy: version magic '3\.16\.0-9-vesk-686-pae SMP PREEMPT mod_unload modversions 686 ' "
              r"should be '3\.16\.0-9-vesk-686-pae SMP preempt mod_unload modversions 686 '$"])
    c("and nothing is loaded", "lsmod", reject=[r"^dummy\b"])
    # The tables are depmod's own, not the archive's copies.
    c("depmod", "rm $M/modules.dep $M/modules.alias && depmod && cat $M/modules.dep && grep dummy $M/modules.alias",
      expect=[r"^(\S*/)?dummy\.ko:", r"^alias rtnl-link-dummy dummy$"])
    # The kernel asks /sbin/modprobe for "rtnl-link-dummy".
    c("ip link add d9 type dummy loads dummy", "ip link add d9 type dummy && lsmod && ip link show d9",
      expect=[r"^dummy\s+\d+\s+0\b", r"^\d+: d9: <BROADCAST,NOARP> mtu 1500 "], timeout=120)
    c("with its default device", "ls /sys/class/net", expect=[r"\bdummy0\b", r"\bd9\b"],
      reject=[r"\bdummy1\b"])
    c("rmmod dummy again", "rmmod dummy && ls /sys/class/net", reject=[r"\bdummy0\b", r"\bd9\b"])
    s.reboot()


def sha_of(out, path):
    """The digest sha256sum printed for path, or None."""
    m = re.search(r"^([0-9a-f]{64})  " + re.escape(path) + "$", out or "", re.M)
    return m and m.group(1)


def peer_result(s, name, peer, want=None, timeout=600):
    """The peer's end: its digest, against `want` when given (False: the
    guest's step failed, so the peer gets only a short while)."""
    if want is False:
        timeout = 5
    try:
        size, sha = peer.wait(timeout)
    except Exception as e:
        s.note(name, False, f"the host's {peer.kind}: {e}")
        return None
    if want is False:
        s.note(name, False, f"the guest's side failed; the host's {peer.kind} had {size} bytes")
        return None
    if want is not None and sha != want:
        s.note(name, False, f"the host's {peer.kind} got {size} bytes, sha256 {sha}; the guest's is {want}")
        return None
    s.note(name, True)
    return sha


def ne2k_up(s, insmod_args="", card=r"0000:00:03\.0 eth0: NE2000 at 0x[0-9a-f]+, IRQ \d+"):
    """nscore and ne2kfront loaded, eth0 configured by udhcpc from QEMU's
    DHCP server; `card` is the driver's line for the card it found."""
    c = s.check
    c("insmod nscore.ko", f"M={MODULES}; insmod $M/nscore.ko")
    c("insmod ne2kfront.ko makes eth0", f"insmod $M/ne2kfront.ko{insmod_args} && ip link show eth0 && "
      "dmesg | grep NE2000",
      expect=[r"^\d+: eth0: <BROADCAST,MULTICAST> mtu 1500 ", r"link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff",
              card + r", 52:54:00:12:34:56$"])
    c("udhcpc -i eth0 -n -q", "udhcpc -i eth0 -n -q", timeout=180,
      expect=[r"lease of 10\.0\.2\.15 obtained", r"^udhcpc: eth0 is 10\.0\.2\.15/255\.255\.255\.0 via 10\.0\.2\.2$"])
    # Up, the card has the default discipline.
    c("the lease's address and route", "ip addr show eth0; ip route; cat /etc/resolv.conf",
      expect=[r"^\d+: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc pfifo_fast ",
              r"inet 10\.0\.2\.15/24 brd 10\.0\.2\.255 scope global eth0",
              r"^default via 10\.0\.2\.2 dev eth0", r"^10\.0\.2\.0/24 dev eth0 ",
              r"^nameserver 10\.0\.2\.3$"])
    c("ping -c 3 10.0.2.2", "ping -c 3 10.0.2.2", timeout=120,
      expect=[r"3 packets transmitted, 3 packets received, 0% packet loss"])


def check_dump(s, path):
    """The card's traffic as QEMU dumped it: the DHCP discovery from the
    guest's address, a broadcast to UDP port 67, is among the frames."""
    name = "the packet dump has the card's frames"
    if not path:
        return
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        s.note(name, False, str(e))
        return
    if len(data) < 24 or data[:4] != b"\xd4\xc3\xb2\xa1" or int.from_bytes(data[20:24], "little") != 1:
        s.note(name, False, "no little-endian Ethernet pcap header")
        return
    frames, discover, at = 0, False, 24
    while at + 16 <= len(data):
        caplen = int.from_bytes(data[at + 8:at + 12], "little")
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        frames += 1
        # Ethernet, IPv4 (IHL 5), UDP to port 67 from 52:54:00:12:34:56.
        if (len(frame) >= 38 and frame[0:6] == b"\xff" * 6 and frame[6:12] == bytes.fromhex("525400123456")
                and frame[12:14] == b"\x08\x00" and frame[23] == 17 and frame[36:38] == b"\x00\x43"):
            discover = True
    if not discover:
        s.note(name, False, f"{frames} frames, no DHCP request from the card")
    else:
        s.note(name, True)


def net_script(s):
    """ne2k_pci on QEMU's user network: the two modules and their use
    count, a DHCP lease, ping to the gateway and the name server, the
    default queueing discipline, 1 MiB each way over TCP with the host's
    peer and one wget, with the same digests at both ends, UDP from the
    host, and the driver removed under an open connection, then loaded
    again."""
    c = s.check
    ne2k_up(s)
    c("rmmod nscore refused", "rmmod nscore", status=1,
      expect=[r"can't unload module 'nscore': Resource temporarily unavailable"])
    c("lsmod: ne2kfront uses nscore", "lsmod", expect=[r"^nscore\s+\d+\s+1 ne2kfront\b", r"^ne2kfront\s+\d+\s+0\b"])
    c("ping -c 1 10.0.2.3", "ping -c 1 10.0.2.3", timeout=60, expect=[r"1 packets transmitted, 1 packets received"])
    c("tc qdisc show dev eth0", "tc qdisc show dev eth0",
      expect=[r"^qdisc pfifo_fast 0: (dev eth0 )?root refcnt \d+ bands 3 priomap\s+1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1\s*$"])
    c("a wait for /proc/net/tcp", TCPWAIT)

    # Guest to host: the guest's digest first, the sink's once nc ends.
    out = c("1 MiB file", "dd if=/dev/urandom of=/tmp/up bs=1024 count=1024 2>/dev/null; sha256sum /tmp/up",
            expect=[r"^[0-9a-f]{64}  /tmp/up$"])
    sink = netpeer.Sink().start()
    sent = c("nc sends 1 MiB to the host", f"nc 10.0.2.2 {sink.port} </tmp/up", timeout=600)
    peer_result(s, "the host got the same 1 MiB", sink, (sent is not None and sha_of(out, "/tmp/up")) or False)

    # Host to guest through the forward of guest port 5001: the host
    # connects once the guest's nc listens.
    src = netpeer.Source(1 << 20, connect=("127.0.0.1", s.hostport("tcp", 5001)))
    want = netpeer.digest(src.data)
    got = c("nc gets 1 MiB from the host", "nc -l -p 5001 >/tmp/down & l=$!; "
            "tcpwait ' 0*:1389 0*:0000 0A ' && echo listening-$((6*7)); wait $l; sha256sum /tmp/down",
            on=(r"^listening-42$", src.start), timeout=600, expect=[rf"^{want}  /tmp/down$"])
    if src.started():
        peer_result(s, "the host sent that 1 MiB", src, got is not None and want)

    web = netpeer.Http(1 << 20).start()
    c("wget from the host", f"wget -O /tmp/w http://10.0.2.2:{web.port}/blob && sha256sum /tmp/w",
      timeout=600, expect=[rf"^{web.sha256}  /tmp/w$"])
    web.stop()
    # 2 MiB in (nc's and wget's), 1 MiB out, with their headers: eth0's
    # counters in /proc/net/dev (fields 2 and 10 of its line).
    c("eth0 counted the bytes", "sed 's/:/ /' /proc/net/dev | "
      "awk '$1 == \"eth0\" { print \"in\", ($2 > 2097152), \"out\", ($10 > 1048576) }'",
      expect=[r"^in 1 out 1$"])

    # UDP through the forward of guest port 5002: the host sends one
    # datagram each second until the guest's receiver (bound on every
    # address, no busybox applet listens on UDP) has taken one.
    udp = netpeer.Udp(("127.0.0.1", s.hostport("udp", 5002)), 1000, repeat=1.0)
    c("a datagram from the host", "udp-sink 5002 0.0.0.0 >/tmp/dgram & l=$!; i=0; "
      "until grep -q ' 00000000:138A 00000000:0000 07 ' /proc/net/udp || [ $i -ge 600 ]; do usleep 100000; "
      "i=$((i+1)); done; echo bound-$((6*7)); wait $l && head -c 1000 /tmp/dgram | sha256sum",
      on=(r"^bound-42$", udp.start), timeout=120, expect=[rf"^{netpeer.digest(udp.data)}  -$"])
    if udp.started():
        udp.stop()

    # The driver leaves under an open connection (the host holds the other
    # end), then comes back.
    hold = netpeer.Sink()
    hold.start()
    c("a connection open", f"sleep 1000 | nc 10.0.2.2 {hold.port} & "
      f"tcpwait ' 0F02000A:[0-9A-F]* 0202000A:{hold.port:04X} 01 ' && echo open-$((6*7))",
      expect=[r"^open-42$"], timeout=120)
    c("rmmod ne2kfront under it", "rmmod ne2kfront && ! ip link show eth0 2>/dev/null && lsmod",
      reject=[r"^ne2kfront\b"], timeout=120)
    c("the connection's job ends", "kill %sleep; wait", timeout=120)
    c("insmod ne2kfront.ko again", "insmod $M/ne2kfront.ko && udhcpc -i eth0 -n -q && ping -c 2 10.0.2.2",
      timeout=240, expect=[r"lease of 10\.0\.2\.15 obtained", r"2 packets transmitted, 2 packets received"])
    c("rmmod ne2kfront nscore", "rmmod ne2kfront && rmmod nscore && lsmod", reject=[r"^(ne2kfront|nscore)\b"])
    check_dump(s, s.con.net_dump)
    s.reboot()


def net_isa_script(s):
    """ne2k_isa at I/O port 0x300, IRQ 10: a DHCP lease, ping, and a
    wget's stream of interrupts on the ISA line."""
    ne2k_up(s, " io=0x300 irq=10", card=r"eth0: NE2000 at 0x300, IRQ 10")
    web = netpeer.Http(1 << 20).start()
    s.check("wget from the host", f"wget -O /tmp/w http://10.0.2.2:{web.port}/blob && sha256sum /tmp/w",
            timeout=600, expect=[rf"^{web.sha256}  /tmp/w$"])
    web.stop()
    s.check("IRQ 10 took them", "grep ' 10: ' /proc/interrupts; "
            "awk '$1 == \"10:\" { print \"many\", ($2 > 500) }' /proc/interrupts",
            expect=[r"^\s*10: .*\bne2kfront$", r"^many 1$"])
    check_dump(s, s.con.net_dump)
    s.reboot()


def pcap_frames(path):
    """The frames of a little-endian Ethernet pcap file, or None (an
    unreadable file, another format)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if len(data) < 24 or data[:4] != b"\xd4\xc3\xb2\xa1" or int.from_bytes(data[20:24], "little") != 1:
        return None
    frames, at = [], 24
    while at + 16 <= len(data):
        caplen = int.from_bytes(data[at + 8:at + 12], "little")
        if at + 16 + caplen > len(data):
            break  # a record QEMU is still writing
        frames.append(data[at + 16:at + 16 + caplen])
        at += 16 + caplen
    return frames


# pktcap's line for a captured frame: its kind (0 to this host, 4 sent by
# it), its length and its bytes.
CAPTURED = re.compile(r"^frame (\d+) (\d+) ([0-9a-f]+)$", re.M)
PACKET_HOST, PACKET_OUTGOING = 0, 4
# READY: until pktcap made its file (two minutes of the machine's time at
# most), so that no traffic starts before its socket is bound.
READY = ("ready() { i=0; until [ -e \"$1\" ]; do i=$((i+1)); [ $i -lt 1200 ] || return 1; "
         "usleep 100000; done; }")


def icmp_echo(frame):
    """(type, identifier, sequence) of an ICMP echo frame over IPv4, or None."""
    if len(frame) < 42 or frame[12:14] != b"\x08\x00" or frame[23] != 1:
        return None
    at = 14 + (frame[14] & 15) * 4
    if frame[at] not in (0, 8):
        return None
    return frame[at], frame[at + 2:at + 4], frame[at + 6:at + 8]


def captured(out):
    return [(int(k), bytes.fromhex(h)) for k, n, h in CAPTURED.findall(out or "") if int(n) * 2 == len(h)]


def check_capture_against_dump(s, name, out, path, count):
    """The frames pktcap printed are the dump's, byte for byte: each
    request it saw leave and each reply it saw come is in the pcap, and the
    pcap has no frame of that ping the capture missed."""
    got = captured(out)
    frames = pcap_frames(path)
    if frames is None:
        s.note(name, False, f"no pcap in {path}")
        return
    echoes = [(k, f, icmp_echo(f)) for k, f in got]
    if len(got) != count or any(e is None for _, _, e in echoes):
        s.note(name, False, f"{len(got)} ICMP echo frames printed, {count} wanted")
        return
    ids = {e[1] for _, _, e in echoes}
    dumped = [f for f in frames if (icmp_echo(f) or (0, None))[1] in ids]
    wrong = [f"{e} as kind {k}" for k, f, e in echoes
             if k != (PACKET_OUTGOING if e[0] == 8 else PACKET_HOST)]
    missing = [e for _, f, e in echoes if f not in frames]
    unseen = [icmp_echo(f) for f in dumped if f not in [g for _, g in got]]
    if wrong or missing or unseen:
        s.note(name, False, f"kinds wrong: {wrong}; not in the dump: {missing}; dumped, not captured: {unseen}")
    else:
        s.note(name, True)


def check_loopback_capture(s, name, out):
    """On lo the guest's own ping shows each frame twice, leaving and
    arriving, with the same bytes: the request and the reply."""
    got = captured(out)
    kinds = {}
    for k, f in got:
        kinds.setdefault(f, set()).add(k)
    types = sorted(icmp_echo(f)[0] for f in kinds if icmp_echo(f))
    if types != [0, 8] or any(v != {PACKET_HOST, PACKET_OUTGOING} for v in kinds.values()):
        s.note(name, False, f"{len(got)} frames: echo types {types}, kinds {[sorted(v) for v in kinds.values()]}")
    else:
        s.note(name, True)


def check_short_frame(s, name, path):
    """The 59-byte frame left padded to 60, the 1514-byte one whole, and
    nothing of the refused 2000 bytes."""
    frames = pcap_frames(path)
    if frames is None:
        s.note(name, False, f"no pcap in {path}")
        return
    dst = bytes.fromhex("020000000059")
    ours = [f for f in frames if f[:6] == dst]
    short = [f for f in ours if f[14:31] == b"tovix-short-frame"]
    # pktcap's frames carry a source address of their own.
    want = dst + bytes.fromhex("021122334455") + b"\x88\xb5" + b"tovix-short-frame" + b"p" * (59 - 31)
    lens = sorted(len(f) for f in ours)
    if len(short) != 1 or len(short[0]) != 60 or short[0][:59] != want or lens != [60, 1514]:
        s.note(name, False, f"frames to {dst.hex()} in the dump: lengths {lens}")
    else:
        s.note(name, True)


def netpoll_payloads(count):
    """The datagrams netpoll_test.ko sends: "netpoll N" in eight digits,
    then letters, 100 bytes each."""
    out = []
    for n in range(count):
        head = f"netpoll {n:08d}".encode()
        out.append(head + bytes(ord("a") + (n + i) % 26 for i in range(len(head), 100)))
    return out


def netpoll_case(s, count=20):
    """netpoll_test.ko sends `count` datagrams through netpoll to the
    gateway's address at load; the host's receiver (10.0.2.2:P is its
    127.0.0.1:P) gets them all, and the dump has them as 142-byte frames."""
    c = s.check
    sink = netpeer.UdpSink(count, timeout=300).start()
    # The gateway's address the earlier pings resolved.
    c("insmod netpoll_test.ko sends through netpoll",
      "mac=$(awk '$1 == \"10.0.2.2\" { print $4 }' /proc/net/arp); echo gw $mac; [ -n \"$mac\" ] && "
      f"insmod /root/netpoll_test.ko count={count} target=6665@10.0.2.15/eth0,{sink.port}@10.0.2.2/$mac && "
      "dmesg | tail -n 8", timeout=120, expect=[rf"netpoll_test: sent {count} datagrams$"])
    want = b"".join(netpoll_payloads(count))
    peer_result(s, f"the host got the {count} datagrams", sink, netpeer.digest(want), timeout=300)
    c("rmmod netpoll_test", "rmmod netpoll_test && lsmod", reject=[r"^netpoll_test\b"])
    name = "netpoll's frames are 142 bytes"
    frames = pcap_frames(s.con.net_dump) or []
    port = sink.port.to_bytes(2, "big")
    ours = [f for f in frames if len(f) >= 42 and f[12:14] == b"\x08\x00" and f[23] == 17
            and f[34:36] == (6665).to_bytes(2, "big") and f[36:38] == port]
    if len(ours) != count or any(len(f) != 142 for f in ours):
        s.note(name, False, f"{len(ours)} frames to port {sink.port}, lengths {sorted({len(f) for f in ours})}")
    else:
        s.note(name, True)


def netcap_script(s):
    """Packet sockets on ne2k_pci: a capture of a ping matches QEMU's dump
    byte for byte (and lo shows the guest's own ping both ways), a classic
    filter passes one UDP port and not the next, a version-3 ring accounts
    for every datagram of a host burst in its blocks or its drops, and a
    59-byte frame leaves padded while 2000 bytes are refused."""
    c = s.check
    ne2k_up(s)
    c("a wait for pktcap", READY)
    out = c("pktcap sees ping's frames on eth0",
            "rm -f /tmp/r1; pktcap icmp eth0 4 /tmp/r1 >/tmp/cap1 & p=$!; ready /tmp/r1 && ping -c 2 10.0.2.2; "
            "wait $p; st=$?; cat /tmp/cap1; [ $st = 0 ]", timeout=240)
    # The dump's records of those frames were written as they passed.
    check_capture_against_dump(s, "the capture is the dump's frames", out, s.con.net_dump, 4)
    out = c("pktcap sees the guest's own ping on lo",
            "rm -f /tmp/r2; pktcap icmp lo 4 /tmp/r2 >/tmp/cap2 & p=$!; ready /tmp/r2 && ping -c 1 127.0.0.1; "
            "wait $p; st=$?; cat /tmp/cap2; [ $st = 0 ]", timeout=240)
    check_loopback_capture(s, "lo shows each frame leaving and arriving", out)

    # Datagrams from the host to guest ports 5003 and 5004 every half
    # second, until the filtered socket's verdict.
    p, q = (netpeer.Udp(("127.0.0.1", s.hostport("udp", port)), 32, repeat=0.5) for port in (5003, 5004))

    def both():
        p.start()
        q.start()
    c("a filter for UDP port 5003 passes it, not 5004",
      "rm -f /tmp/r3; pktcap filter eth0 5003 /tmp/r3 & p=$!; ready /tmp/r3 && echo bound-$((6*7)); wait $p",
      on=(r"^bound-42$", both), timeout=300,
      expect=[r"^unfiltered port [3-9]", r"^unfiltered port\+1 [3-9]", r"^filtered port [1-9]\d*$",
              r"^filtered port\+1 0$"])
    for peer in (p, q):
        if peer.started():
            peer.stop()

    # One burst of 200 datagrams to guest port 5005, a millisecond apart.
    burst = netpeer.Udp(("127.0.0.1", s.hostport("udp", 5005)), 64, count=200, gap=0.001)
    c("a version-3 ring takes a 200-datagram burst",
      "rm -f /tmp/r4; pktcap ring eth0 5005 200 /tmp/r4 & p=$!; ready /tmp/r4 && echo ring-$((6*7)); wait $p",
      on=(r"^ring-42$", burst.start), timeout=300,
      expect=[r"^ring packets \d+$", r"^ring strangers 0$"])
    if burst.started():
        peer_result(s, "the host sent the burst", burst)

    netpoll_case(s)

    c("59 bytes go out, 2000 are refused", "pktcap send eth0",
      expect=[r"^sent 59: 59$", r"^sent 2000: error 90$", r"^sent 1514: 1514$"])
    # The card's dump has the frame once the session read it back.
    c("the frames reached the wire", "ping -c 1 10.0.2.2", timeout=60)
    check_short_frame(s, "the 59-byte frame left as 60 bytes", s.con.net_dump)
    s.reboot()


def net_hub_script(s):
    """Two ne2k_pci cards on one QEMU hub, without addresses: each sends
    through a packet socket and the other card's socket checks its
    multicast filter (a group not joined stays out, one joined through
    PACKET_ADD_MEMBERSHIP comes in), promiscuous mode through a membership
    (unicast for another address comes in only then) and a tagged frame's
    tag in the auxiliary data."""
    c = s.check
    c("insmod nscore.ko ne2kfront.ko: two cards", f"M={MODULES}; insmod $M/nscore.ko && insmod $M/ne2kfront.ko && "
      "ip link show eth0 && ip link show eth1",
      expect=[r"link/ether 52:54:00:12:34:61 ", r"link/ether 52:54:00:12:34:62 "])
    c("both up", "ip link set eth0 up && ip link set eth1 up && ip link show",
      expect=[r"^\d+: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> ", r"^\d+: eth1: <BROADCAST,MULTICAST,UP,LOWER_UP> "])
    for tx, rx in (("eth0", "eth1"), ("eth1", "eth0")):
        c(f"{tx} sends, {rx} filters", f"pktcap hub {tx} {rx}", timeout=600,
          expect=[r"^ok multicast to a group not joined stays out$", r"^ok multicast to the joined group comes in$",
                  r"^ok multicast after leaving stays out$",
                  r"^ok unicast for another address stays out$",
                  r"^ok promiscuous: unicast for another address comes in$", r"^ok not promiscuous again$",
                  r"^vlan status 81$", r"^vlan tci 8197$", r"^vlan tpid 33024$",
                  r"^ok a tagged frame arrives with its tag in the auxiliary data$"],
          reject=[r"^FAIL "])
    c("neither card stays promiscuous", "ip link show eth0 && ip link show eth1",
      expect=[r"^\d+: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> ", r"^\d+: eth1: <BROADCAST,MULTICAST,UP,LOWER_UP> "],
      reject=[r"PROMISC"])
    s.reboot()


def net_bench_script(s, size=4 << 20):
    """A figure, not a test of speed: `size` bytes from the guest to the
    host's sink over TCP through ne2k_pci, timed by the guest's own clock
    (/proc/uptime), printed as bytes per second of guest time; then the
    same file over IPv6, to the user network's fec0::2, which hands it to
    a sink on the host's ::1.  Only the digests must match."""
    c = s.check
    ne2k_up(s)
    out = c("a file to send", f"dd if=/dev/urandom of=/tmp/up bs=4096 count={size // 4096} 2>/dev/null; "
            "sha256sum /tmp/up", expect=[r"^[0-9a-f]{64}  /tmp/up$"])
    want = sha_of(out, "/tmp/up")
    timed_upload(s, "", "10.0.2.2", netpeer.Sink().start(), size, want)
    c("a wait for settled addresses", V6SETTLED)
    c("eth0's addresses from the router's advertisement", "v6settled eth0 2; ip -6 addr show dev eth0",
      timeout=300, expect=[rf"inet6 {V6_SITE}/64 scope (global|site)"], reject=[r"tentative", r"dadfailed"])
    timed_upload(s, " over IPv6", "fec0::2", netpeer.Sink(host="::1").start(), size, want)
    s.reboot()


def timed_upload(s, how, host, sink, size, want):
    """/tmp/up sent with nc to `host` at the sink's port, timed by the
    guest's clock; the figure printed once the sink has the same bytes."""
    got = s.check(f"nc sends it to the host{how}, timed",
                  f"t0=$(cut -d' ' -f1 /proc/uptime); nc {host} {sink.port} </tmp/up && "
                  "t1=$(cut -d' ' -f1 /proc/uptime) && echo guest-time $t0 $t1", timeout=900,
                  expect=[r"^guest-time \d+\.\d+ \d+\.\d+$"])
    if peer_result(s, f"the host got the same bytes{how}", sink, (got is not None and want) or False,
                   timeout=900) and got:
        t0, t1 = map(float, re.search(r"^guest-time (\S+) (\S+)$", got, re.M).groups())
        # /proc/uptime counts hundredths: a transfer shorter than one
        # shows as one.
        secs = max(t1 - t0, 0.01)
        print(f"net-bench: ne2k_pci TCP guest to host{how}: {size} bytes in {secs:.2f} s of guest time, "
              f"{size / secs:.0f} bytes/s", flush=True)


# The lines of `make run`'s start-up: the lease (its udhcpc hook's) and
# the lease that never came.  Printed from the background, they may follow
# a prompt on its line.
LEASE_LINE = r"udhcpc: eth0 is 10\.0\.2\.15/255\.255\.255\.0 via 10\.0\.2\.2$"
NO_LEASE_LINE = r"netstart: no DHCP lease on eth0: the network stays down$"


def host_get(url, timeout):
    """The body of a GET from the host, straight to the address (no proxy
    of the host's environment in between)."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=timeout) as r:
        return r.read()


def make_run_checks(s):
    """What `make run` gives without anything typed: two CPUs and 512 MiB,
    eth0 leased by the start-up (10.0.2.15/24 and the default route), the
    gateway's replies, a page from the host's server, and a guest httpd
    the host reaches through the FWD=tcp:80 forward."""
    c = s.check
    # Waited for on the console before anything else is asked, so that
    # the background lease's line never lands among a command's output.
    name = "the lease came by itself"
    if s.con.wait_for(LEASE_LINE, 0, 300, clean=True):
        s.note(name, True)
    else:
        s.note(name, False, "no lease line within 300 s")
    c("two CPUs", "nproc", expect=[r"^2$"])
    # What the kernel keeps for itself is far less than 64 MiB.
    c("512 MiB", "awk '$1 == \"MemTotal:\" { print \"mem\", ($2 > 448 * 1024 && $2 <= 512 * 1024) }' /proc/meminfo",
      expect=[r"^mem 1$"])
    c("ip addr show eth0", "ip addr show eth0",
      expect=[r"^\d+: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> ", r"inet 10\.0\.2\.15/24 brd 10\.0\.2\.255 scope global eth0"])
    c("the default route", "ip route", expect=[r"^default via 10\.0\.2\.2 dev eth0"])
    c("ping -c 2 10.0.2.2", "ping -c 2 10.0.2.2", timeout=120,
      expect=[r"2 packets transmitted, 2 packets received, 0% packet loss"])
    web = netpeer.Http(256 << 10).start()
    c("wget -O - from the host", f"wget -O - http://10.0.2.2:{web.port}/ | sha256sum", timeout=300,
      expect=[rf"^{web.sha256}  -$"])
    web.stop()
    c("a wait for /proc/net/tcp", TCPWAIT)
    # httpd goes to the background once it listens; the host asks for
    # "/" (the directory's index.html) once the listener shows
    # (port 80 is 0050).
    page = "/tmp/www/index.html"
    out = c("busybox httpd -p 80", f"mkdir -p /tmp/www && dd if=/dev/urandom of={page} bs=1024 count=256 "
            f"2>/dev/null && sha256sum {page} && busybox httpd -p 80 -h /tmp/www && "
            "tcpwait ' 0*:0050 0*:0000 0A '", expect=[rf"^[0-9a-f]{{64}}  {page}$"])
    name = "the host fetches from the guest's httpd"
    want = sha_of(out, page)
    if want:
        url = f"http://127.0.0.1:{s.hostport('tcp', 80)}/"
        try:
            got = netpeer.digest(host_get(url, 300))
        except Exception as e:
            s.note(name, False, f"GET {url}: {e}")
        else:
            s.note(name, got == want, "" if got == want else f"sha256 {got}, the guest's {want}")
    else:
        s.note(name, False, "the guest's httpd did not start")


def make_run_script(s):
    """`make run FWD=tcp:80`, the busybox archive."""
    make_run_checks(s)
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


def make_run_real_script(s):
    """`make run ARCHIVE=real FWD=tcp:80`: the same machine with dash as
    the shell, and the real programs at work."""
    c = s.check
    make_run_checks(s)
    c("dash is the shell", "dash -c 'echo $0'; echo \"sh is $(readlink /bin/sh)\"",
      expect=[r"^dash$", r"^sh is dash$"])
    c("strace -f", "strace -f -o /tmp/t true && cat /tmp/t", expect=[r'execve\("[^"]*/true", \["true"\]'])
    c("stress-ng --cpu 2", "stress-ng --cpu 2 --timeout 2s --metrics-brief", timeout=300,
      expect=[r"^stress-ng: metrc: \[\d+\] cpu +[1-9]\d* ", r"successful run completed"])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


def make_run_no_net_script(s):
    """`make run NET=none`: no card on the PCI bus, no driver and no
    udhcpc, nothing said about a network; the rest of the machine as
    ever."""
    c = s.check
    # The PCI vendor of QEMU's NE2000 card is 0x10ec.
    c("no card", "cat /sys/bus/pci/devices/*/vendor; ls /sys/class/net", expect=[r"^lo$"],
      reject=[r"^0x10ec$", r"^eth0$"])
    c("no driver, no udhcpc", "lsmod; pidof udhcpc", status=1, reject=[r"^(ne2kfront|nscore)\b"])
    c("two CPUs", "nproc", expect=[r"^2$"])
    name = "the start-up said nothing"
    said = re.findall(rf"netstart: .*$|{LEASE_LINE}", KERNEL_LINE.sub("", s.con.text), re.M)
    s.note(name, not said, "; ".join(said))
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


def make_run_no_lease_script(s):
    """The start-up with a card that no DHCP server answers: udhcpc gives
    up in the background, one line says so, and the shell answers with
    no udhcpc left behind and eth0 without an address."""
    c = s.check
    name = "one line for the lease that never came"
    if not s.con.wait_for(NO_LEASE_LINE, 0, 300, clean=True):
        s.note(name, False, "no such line within 300 s")
    else:
        n = len(re.findall(NO_LEASE_LINE, KERNEL_LINE.sub("", s.con.text), re.M))
        s.note(name, n == 1, "" if n == 1 else f"{n} such lines")
    c("eth0 without an address, no udhcpc", "ip addr show eth0; pidof udhcpc", status=1,
      expect=[r"^\d+: eth0: "], reject=[r"inet "])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


SCRIPTS = {"modules": modules_script, "net": net_script, "netcap": netcap_script, "net-hub": net_hub_script, "net-bench": net_bench_script, "net-isa": net_isa_script, "shell": script, "ipv4": ipv4_script, "ipv6": ipv6_script, "tcp": tcp_script, "devices": devices_script, "ipc": ipc_script, "poweroff": poweroff_script,
           "poweroff-f": poweroff_f_script, "reboot": reboot_acpi_script, "make-run": make_run_script,
           "make-run-real": make_run_real_script, "make-run-no-net": make_run_no_net_script,
           "make-run-no-lease": make_run_no_lease_script}


# ---- IPv6 on the network: make run's machine configuring itself from
# the user network's router advertisement, and two hosts on one hub in
# two namespaces.

# The card's addresses on the user network (52:54:00:12:34:56), and the
# user network's router (fe80::2, also fec0::2, at 52:56:00:00:00:02).
V6_LL = "fe80::5054:ff:fe12:3456"
V6_SITE = "fec0::5054:ff:fe12:3456"
V6_ROUTER_MAC = "52:56:00:00:00:02"
# v6settled DEV N [CMD...]: until DEV has N IPv6 addresses, none of them
# tentative (flag 0x40 in /proc/net/if_inet6) or failed (0x08), as CMD
# (nsenter into a namespace) reads the file; polled for two minutes of the
# machine's time at most.
V6SETTLED = ("v6settled() { d=$1; n=$2; shift 2; i=0; "
             "until \"$@\" cat /proc/net/if_inet6 | awk -v d=\"$d\" -v n=\"$n\" "
             "'$6 == d { a++; if ($5 !~ /^[0-389ab][0-7]$/) b++ } END { exit !(a == n && !b) }'; "
             "do i=$((i+1)); [ $i -lt 1200 ] || return 1; usleep 100000; done; }")


# s6 NAME: a counter of /proc/net/snmp6 (as CMD, nsenter into a
# namespace, reads the file).
SNMP6 = "s6() { k=$1; shift; \"$@\" cat /proc/net/snmp6 | awk -v k=\"$k\" '$1 == k { print $2 }'; }"
# The IPv6 wildcard and ::1 as /proc/net/tcp6 and udp6 print them.
ANY6 = "0" * 32
LOOP6 = "0" * 24 + "01000000"


def ipv6_frames(frames):
    """(source, destination, next header, the bytes after the fixed
    header) of each IPv6 frame."""
    out = []
    for f in frames or []:
        if len(f) >= 54 and f[12:14] == b"\x86\xdd":
            out.append((f[22:38], f[38:54], f[20], f[54:]))
    return out


def icmp6_type(nexthdr, rest):
    """The ICMPv6 type of a packet, past one hop-by-hop header; with it,
    whether that header carried a router alert of value 0 (MLD)."""
    alert = False
    if nexthdr == 0 and len(rest) >= 8:
        hlen = (rest[1] + 1) * 8
        opts, at = rest[2:hlen], 0
        while at < len(opts):
            if opts[at] == 0:
                at += 1
                continue
            if at + 1 >= len(opts):
                break
            if opts[at] == 5 and opts[at + 1] == 2 and opts[at + 2:at + 4] == b"\x00\x00":
                alert = True
            at += 2 + opts[at + 1]
        nexthdr, rest = rest[0], rest[hlen:]
    if nexthdr != 58 or not rest:
        return None, alert
    return rest[0], alert


def check_ipv6_autoconf_dump(s, path):
    """The dump has what configuration sends: duplicate-detection
    solicitations from :: for both addresses, a router solicitation to
    ff02::2, and MLDv2 reports to ff02::16 behind a router alert."""
    frames = ipv6_frames(pcap_frames(path))
    unspec = bytes(16)
    solicited = bytes.fromhex("ff0200000000000000000001ff123456")
    dad = [f for f in frames if f[0] == unspec and f[1] == solicited and icmp6_type(f[2], f[3])[0] == 135]
    # the target of each: the tentative address it checks
    targets = {bytes(f[3][8:24]) for f in dad if len(f[3]) >= 24}
    want = {bytes.fromhex("fe800000000000005054" + "00fffe123456"), bytes.fromhex("fec00000000000005054" + "00fffe123456")}
    s.note("the dump: duplicate detection from :: for both addresses", want <= targets,
           f"{len(dad)} solicitations from ::, targets {sorted(t.hex() for t in targets)}")
    rs = [f for f in frames if f[1] == bytes.fromhex("ff020000000000000000000000000002")
          and icmp6_type(f[2], f[3])[0] == 133]
    s.note("the dump: a router solicitation to ff02::2", bool(rs), f"{len(frames)} IPv6 frames, none")
    mld = [f for f in frames if f[1] == bytes.fromhex("ff020000000000000000000000000016")
           and icmp6_type(f[2], f[3]) == (143, True)]
    s.note("the dump: MLDv2 reports to ff02::16 with the router alert", bool(mld),
           f"{len(frames)} IPv6 frames, none")


def ipv6_slirp_script(s, count=20):
    """`make run` on the user network: eth0 configures itself from the
    router's advertisement (link-local and fec0:: addresses out of
    duplicate detection, the default route through fe80::2, the router in
    the neighbour table), what it sent is in the dump, and netpoll sends
    to fec0::2 from the card's own address, where the host's receiver on
    ::1 gets the datagrams."""
    c = s.check
    leased = bool(s.con.wait_for(LEASE_LINE, 0, 300, clean=True))
    s.note("the lease came by itself", leased, "" if leased else "no lease line within 300 s")
    c("a wait for settled addresses", V6SETTLED)
    c("eth0's addresses out of duplicate detection", "v6settled eth0 2; ip -6 addr show dev eth0; "
      "cat /proc/net/if_inet6", timeout=300,
      expect=[rf"inet6 {V6_SITE}/64 scope (global|site)", rf"inet6 {V6_LL}/64 scope link"],
      reject=[r"tentative", r"dadfailed"])
    c("the default route from the advertisement", "ip -6 route show", expect=[r"^default via fe80::2 dev eth0 "])
    c("the router in the neighbour table", "ip -6 neigh show",
      expect=[rf"^fe80::2 dev eth0 lladdr {V6_ROUTER_MAC} router\b"])
    check_ipv6_autoconf_dump(s, s.con.net_dump)

    sink = netpeer.UdpSink(count, timeout=300, host="::1").start()
    c("netpoll to fec0::2 from the card's address",
      f"insmod /root/netpoll_test.ko count={count} target=6665@/eth0,{sink.port}@fec0::2/{V6_ROUTER_MAC} && "
      "dmesg | tail -n 12", timeout=120,
      expect=[rf"local IPv6 (address )?{V6_SITE}$", r"remote IPv6 address fec0::2$",
              rf"netpoll_test: sent {count} datagrams$"])
    want = b"".join(netpoll_payloads(count))
    peer_result(s, f"the host got the {count} datagrams on ::1", sink, netpeer.digest(want), timeout=300)
    c("rmmod netpoll_test", "rmmod netpoll_test")
    name = "netpoll's frames leave from the card's address"
    site = bytes.fromhex("fec00000000000005054" + "00fffe123456")
    port = sink.port.to_bytes(2, "big")
    ours = [f for f in ipv6_frames(pcap_frames(s.con.net_dump)) if f[0] == site and f[2] == 17
            and f[3][2:4] == port]
    s.note(name, len(ours) == count, f"{len(ours)} UDP frames from {V6_SITE} to port {sink.port}")
    ipv6_slirp_sockets(s)
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


def ipv6_slirp_sockets(s, size=1 << 20):
    """busybox's programs over IPv6 to the host through the user network:
    ping6 to its router, `size` bytes each way with nc to and from the
    host's peers on ::1 (fec0::2 to the guest) with the same digests at
    both ends, a wget from the host's server on ::1, and the host's
    forwarded port reaching a guest nc listening on the IPv6 wildcard."""
    c = s.check
    c("ping6 -c 3 fec0::2", "ping6 -c 3 fec0::2", timeout=120,
      expect=[r"3 packets transmitted, 3 packets received, 0% packet loss"])
    c("a wait for /proc/net/tcp", TCPWAIT)
    out = c("a file to send", f"dd if=/dev/urandom of=/tmp/up bs=1024 count={size >> 10} 2>/dev/null; "
            "sha256sum /tmp/up", expect=[r"^[0-9a-f]{64}  /tmp/up$"])
    sink = netpeer.Sink(host="::1").start()
    sent = c("nc sends it to the host's ::1", f"nc fec0::2 {sink.port} </tmp/up", timeout=600)
    peer_result(s, "the host's ::1 got the same bytes", sink, (sent is not None and sha_of(out, "/tmp/up")) or False)
    src = netpeer.Source(size, host="::1").start()
    want = netpeer.digest(src.data)
    got = c("nc gets as much from the host's ::1", f"nc fec0::2 {src.port} </dev/null >/tmp/down; sha256sum /tmp/down",
            timeout=600, expect=[rf"^{want}  /tmp/down$"])
    peer_result(s, "the host's ::1 sent those bytes", src, got is not None and want)
    web = netpeer.Http(size, host="::1").start()
    c("wget from the host's ::1", f"wget -O /tmp/w http://[fec0::2]:{web.port}/blob && sha256sum /tmp/w",
      timeout=600, expect=[rf"^{web.sha256}  /tmp/w$"])
    web.stop()
    # The forward is IPv4 on the host's side: the guest's [::] listener
    # takes it as a mapped peer.
    fwd = netpeer.Source(size >> 2, connect=("127.0.0.1", s.hostport("tcp", 5001)))
    want = netpeer.digest(fwd.data)
    got = c("the forwarded port reaches nc -l on [::]", "nc -l -p 5001 >/tmp/fwd & l=$!; "
            f"tcpwait ' {ANY6}:1389 {ANY6}:0000 0A ' && echo listening-$((6*7)); wait $l; sha256sum /tmp/fwd",
            on=(r"^listening-42$", fwd.start), timeout=600, expect=[rf"^{want}  /tmp/fwd$"])
    if fwd.started():
        peer_result(s, "the host sent through the forward", fwd, got is not None and want)


# Two hosts: eth0 here, eth1 in the namespace of a sleeping process.
V6_NS = "ns=$(cat /tmp/ns.pid); nsenter -t $ns -n"


def ipv6_hub_script(s):
    """Two ne2k_pci cards on one hub, the second in a namespace of its
    own: a static address both claim is found duplicate by the second
    (tentative, failed), different addresses both settle, and a frame to
    the second host's solicited-node group reaches its card without
    promiscuous mode while the address exists, and not once it is gone."""
    c = s.check
    c("insmod nscore.ko ne2kfront.ko: two cards", f"M={MODULES}; insmod $M/nscore.ko && insmod $M/ne2kfront.ko && "
      "ip link show eth0 && ip link show eth1",
      expect=[r"link/ether 52:54:00:12:34:61 ", r"link/ether 52:54:00:12:34:62 "])
    c("a wait for pktcap", READY)
    # The shell marks the namespace made before it becomes the sleep.
    c("eth1 in a namespace of its own", "rm -f /tmp/nsup; unshare -n sh -c 'touch /tmp/nsup; exec sleep 3000' & "
      f"echo $! >/tmp/ns.pid; ready /tmp/nsup && ip link set eth1 netns $(cat /tmp/ns.pid) && "
      f"! ip link show eth1 2>/dev/null && {V6_NS} ip link show eth1", expect=[r"^\d+: eth1: "])
    c("both up", f"ip link set eth0 up && {V6_NS} ip link set lo up && {V6_NS} ip link set eth1 up && "
      f"{V6_NS} ip link show eth1", expect=[r"^\d+: eth1: <BROADCAST,MULTICAST,UP,LOWER_UP> "])
    c("a wait for settled addresses", V6SETTLED)
    c("the link-local addresses settle", f"v6settled eth0 1 && {V6_NS} true && v6settled eth1 1 nsenter -t $ns -n && "
      f"ip -6 addr show dev eth0 && {V6_NS} ip -6 addr show dev eth1", timeout=300,
      expect=[r"inet6 fe80::5054:ff:fe12:3461/64 scope link", r"inet6 fe80::5054:ff:fe12:3462/64 scope link"])

    # The same address on both: the second to claim it finds it taken.
    c("2001:db8::1 on eth0", "ip -6 addr add 2001:db8::1/64 dev eth0 && v6settled eth0 2", timeout=300)
    out = c("2001:db8::1 on eth1 too: duplicate",
            f"{V6_NS} ip -6 addr add 2001:db8::1/64 dev eth1; i=0; until dmesg | grep -q 'duplicate address'; "
            "do i=$((i+1)); [ $i -lt 1200 ] || break; usleep 100000; done; dmesg | grep 'duplicate address'; "
            f"{V6_NS} cat /proc/net/if_inet6", timeout=300,
            expect=[r"IPv6 duplicate address 2001:db8::1 .*detected!",
                    r"^20010db8000000000000000000000001 \w+ 40 00 [4-7c-f][89a-f] +eth1$"])
    c("eth0 keeps its address", "cat /proc/net/if_inet6",
      expect=[r"^20010db8000000000000000000000001 \w+ 40 00 [0-389ab][0-7] +eth0$"])
    c("different addresses both settle",
      f"{V6_NS} ip -6 addr del 2001:db8::1/64 dev eth1 && {V6_NS} ip -6 addr add 2001:db8::2/64 dev eth1 && "
      f"v6settled eth1 2 nsenter -t $ns -n && v6settled eth0 2 && cat /proc/net/if_inet6 && "
      f"{V6_NS} cat /proc/net/if_inet6", timeout=300,
      expect=[r"^20010db8000000000000000000000001 \w+ 40 00 [0-389ab][0-7] +eth0$",
              r"^20010db8000000000000000000000002 \w+ 40 00 [0-389ab][0-7] +eth1$"])

    # 2001:db8::2's solicited-node group ff02::1:ff00:2 is 33:33:ff:00:00:02.
    group = "33:33:ff:00:00:02"
    for state, want in (("exists", r"^solicited frames [1-9]\d*$"), ("was deleted", r"^solicited frames 0$")):
        if state == "was deleted":
            c("2001:db8::2 deleted", f"{V6_NS} ip -6 addr del 2001:db8::2/64 dev eth1 && {V6_NS} ip -6 addr show dev eth1",
              reject=[r"inet6 2001:db8::2/"])
        c(f"frames to {group} while the address {state}",
          f"rm -f /tmp/r6 /tmp/d6; {V6_NS} pktcap mcsink eth1 /tmp/r6 /tmp/d6 >/tmp/cap6 & p=$!; ready /tmp/r6 && "
          f"pktcap mcsend eth0 {group} /tmp/d6; wait $p; st=$?; cat /tmp/cap6; {V6_NS} ip link show eth1; [ $st = 0 ]",
          timeout=300, expect=[want], reject=[r"PROMISC"])
    ipv6_routed_hosts(s)
    s.reboot()


# The three hosts of the two hubs, each in the namespace of a sleeping
# process: A (eth0, on hub 0), the router R (eth1 on hub 0, the namespace
# of the two-card steps, and eth2 on hub 1) and B (eth3, on hub 1).
V6_HOSTS = ("mkns() { rm -f /tmp/$1.up; unshare -n sh -c \"touch /tmp/$1.up; exec sleep 3000\" & "
            "echo $! >/tmp/$1.pid; ready /tmp/$1.up; }; "
            "inA() { nsenter -t $(cat /tmp/A.pid) -n \"$@\"; }; inR() { nsenter -t $(cat /tmp/ns.pid) -n \"$@\"; }; "
            "inB() { nsenter -t $(cat /tmp/B.pid) -n \"$@\"; }")
# nswait PATTERN CMD...: until a line of /proc/net/tcp6 or udp6, as CMD
# reads them, matches (two minutes of the machine's time at most).
NSWAIT = ("nswait() { p=$1; shift; i=0; until \"$@\" cat /proc/net/tcp6 /proc/net/udp6 | grep -q \"$p\"; do "
          "i=$((i+1)); [ $i -lt 1200 ] || return 1; usleep 100000; done; }")
# filewait PATTERN FILE: until a line of FILE matches, as long at most.
FILEWAIT = ("filewait() { i=0; until grep -q \"$1\" \"$2\"; do i=$((i+1)); [ $i -lt 1200 ] || return 1; "
            "usleep 100000; done; }")
V6_A, V6_RA, V6_RB, V6_B = "2001:db8:1::1", "2001:db8:1::2", "2001:db8:2::2", "2001:db8:2::1"


def hub_dump(s):
    """The file of the filter-dump on the session's QEMU options, or None."""
    for a in s.con.qemu_args:
        m = re.search(r"filter-dump,.*\bfile=([^,]+)", a)
        if m:
            return m.group(1)
    return None


def ipv6_routed_hosts(s):
    """Host A, router R and host B on two hubs, each in a namespace of its
    own: A's echo to B resolves the neighbours on both links; a 4000-byte
    echo crosses 1500-byte links as fragments and comes back whole;
    traceroute6 shows R as the first hop; with R's card on B's hub at MTU
    1280 a TCP transfer from A learns the path's MTU from R's packet too
    big and arrives whole; and a datagram A sends to ff12::1234 reaches a
    receiver joined on R's card of A's hub, and no longer once it left.
    Comes after ipv6_hub_script's steps: their namespace holds eth1 and
    becomes R's, and their shell functions (ready, v6settled) are used."""
    c = s.check
    c("helpers for three hosts", f"{V6_HOSTS}; {NSWAIT}; {FILEWAIT}; {SNMP6}")
    c("A and B in namespaces of their own, R with two cards",
      "mkns A && mkns B && ip link set eth0 netns $(cat /tmp/A.pid) && ip link set eth2 netns $(cat /tmp/ns.pid) && "
      "ip link set eth3 netns $(cat /tmp/B.pid) && inA ip link show eth0 && inR ip link show eth2 && "
      "inB ip link show eth3",
      expect=[r"link/ether 52:54:00:12:34:61 ", r"link/ether 52:54:00:12:34:63 ", r"link/ether 52:54:00:12:34:64 "])
    c("addresses, routes and R's forwarding",
      f"inA ip link set lo up && inA ip link set eth0 up && inA ip -6 addr add {V6_A}/64 dev eth0 && "
      f"inR sysctl -w net.ipv6.conf.all.forwarding=1 && inR ip link set eth2 up && "
      f"inR ip -6 addr add {V6_RA}/64 dev eth1 && inR ip -6 addr add {V6_RB}/64 dev eth2 && "
      f"inB ip link set lo up && inB ip link set eth3 up && inB ip -6 addr add {V6_B}/64 dev eth3 && "
      "v6settled eth0 2 inA && v6settled eth1 2 inR && v6settled eth2 2 inR && v6settled eth3 2 inB && "
      f"inA ip -6 route add default via {V6_RA} && inB ip -6 route add default via {V6_RB} && inA ip -6 route",
      timeout=300, expect=[rf"^default via {V6_RA} dev eth0"])
    # Both ends learnt R's card on their hub from its advertisement.
    c("ping6 A to B resolves the neighbours", f"inA ping6 -c 3 {V6_B} && inA ip -6 neigh && inB ip -6 neigh",
      timeout=120, expect=[r"3 packets transmitted, 3 packets received, 0% packet loss",
                           rf"^{V6_RA} dev eth0 lladdr 52:54:00:12:34:62 .*REACHABLE",
                           rf"^{V6_RB} dev eth3 lladdr 52:54:00:12:34:63 .*REACHABLE"])
    c("ping6 -s 4000 across 1500-byte links", "a0=$(s6 Ip6ReasmOKs inA) b0=$(s6 Ip6ReasmOKs inB); "
      f"inA ping6 -c 1 -s 4000 {V6_B} && echo reassembled A $(($(s6 Ip6ReasmOKs inA) - a0)) "
      "B $(($(s6 Ip6ReasmOKs inB) - b0))", timeout=120,
      expect=[r"1 packets transmitted, 1 packets received", r"^reassembled A 1 B 1$"])
    dump = hub_dump(s)
    a, b = socket_addr(V6_A), socket_addr(V6_B)
    frames = ipv6_frames(pcap_frames(dump)) if dump else []
    ways = {(src, dst): len([f for f in frames if (f[0], f[1], f[2]) == (src, dst, 44)]) for src, dst in ((a, b), (b, a))}
    s.note("the dump: the echo's fragments both ways on A's hub", min(ways.values()) >= 3,
           f"{dump}: fragments A to B {ways[(a, b)]}, B to A {ways[(b, a)]}")
    c("traceroute6 A to B: R first", f"inA traceroute6 -n {V6_B}", timeout=300,
      expect=[rf"^ *1 +{V6_RA} ", rf"^ *2 +{V6_B} "])

    # The path's MTU: R's card on B's hub at 1280, B's at 1500.
    c("R's eth2 at MTU 1280", "inR ip link set eth2 mtu 1280 && inR ip link show eth2", expect=[r" mtu 1280 "])
    out = c("a file for B", "dd if=/dev/urandom of=/tmp/ab bs=1024 count=256 2>/dev/null; sha256sum /tmp/ab",
            expect=[r"^[0-9a-f]{64}  /tmp/ab$"])
    want = sha_of(out, "/tmp/ab")
    c("TCP from A to B learns the path's MTU",
      "t0=$(s6 Icmp6InPktTooBigs inA); inB nc -l -p 5003 >/tmp/ab.out & l=$!; "
      f"nswait ' {ANY6}:138B {ANY6}:0000 0A ' inB && inA nc {V6_B} 5003 </tmp/ab && wait $l; "
      "sha256sum /tmp/ab.out; echo too-big $(($(s6 Icmp6InPktTooBigs inA) - t0))", timeout=600,
      expect=[rf"^{want}  /tmp/ab.out$" if want else r"^no digest$", r"^too-big [1-9]\d*$"])
    check_path_mtu_dump(s, dump)

    # ff12::1234: R joins it on eth1 (the group joined before the port
    # shows bound); "leave" makes it leave, "end" ends it.  "after" goes
    # out before "end" on the same wire, so it came first had it come.
    c("a receiver joined to ff12::1234 on R's eth1",
      "x=$(inR ip -o link show eth1 | cut -d: -f1); inR udp6-sink 5300 :: ff12::1234 $x >/tmp/mc & m=$!; "
      f"nswait ' {ANY6}:14B4 {ANY6}:0000 07 ' inR && inR cat /proc/net/igmp6",
      expect=[r"\beth1 +ff120000000000000000000000001234 "])
    c("A's datagram to ff12::1234 reaches it",
      "y=$(inA ip -o link show eth0 | cut -d: -f1); "
      "inA udp6-sink -s ff12::1234 5300 joined-$((6*7)) $y && filewait joined-42 /tmp/mc; cat /tmp/mc",
      expect=[r"^joined-42$"])
    c("R leaves the group", f"inA udp6-sink -s {V6_RA} 5300 leave && filewait '^left$' /tmp/mc && "
      "inR cat /proc/net/igmp6", expect=[r"\beth1 +ff020000000000000000000000000001 "],
      reject=[r"ff120000000000000000000000001234"])
    c("and no longer gets A's datagrams to it",
      f"inA udp6-sink -s ff12::1234 5300 after-$((6*7)) $y && inA udp6-sink -s {V6_RA} 5300 end && wait $m; "
      "cat /tmp/mc", timeout=180, expect=[r"^joined-42$", r"^left$", r"^end$"], reject=[r"^after-42$"])


def socket_addr(text):
    """The 16 bytes of an IPv6 address's text."""
    return socket.inet_pton(socket.AF_INET6, text)


def check_path_mtu_dump(s, path):
    """On A's hub: R's packet too big to A says 1280, and A's TCP segments
    to B change size once, after it: every one of more than 1280 bytes
    (those in flight when it came among them) leaves before the first
    full one of 1280."""
    name = "the dump: R's packet too big, then segments that fit"
    frames = ipv6_frames(pcap_frames(path)) if path else []
    a, b, ra = socket_addr(V6_A), socket_addr(V6_B), socket_addr(V6_RA)
    big = [i for i, f in enumerate(frames) if f[0] == ra and f[1] == a and f[2] == 58 and len(f[3]) >= 8
           and f[3][0] == 2 and int.from_bytes(f[3][4:8], "big") == 1280]
    if not big:
        s.note(name, False, f"{path}: no packet too big of MTU 1280 from {V6_RA} among {len(frames)} frames")
        return
    sizes = [(i, 40 + len(f[3])) for i, f in enumerate(frames) if (f[0], f[1], f[2]) == (a, b, 6)]
    over = [i for i, n in sizes if n > 1280]
    fit = [i for i, n in sizes if n == 1280]
    ok = over and fit and over[0] < big[0] < fit[0] and over[-1] < fit[0]
    s.note(name, bool(ok), f"packets too big at {big[:3]}..., segments over 1280 at {over[:1]}..{over[-1:]}, "
           f"of 1280 from {fit[:1]} ({len(fit)})")


SCRIPTS.update({"ipv6-slirp": ipv6_slirp_script, "ipv6-hub": ipv6_hub_script})


def ipv6_busybox_script(s):
    """busybox's IPv6 programs over lo: ping6 and a fragmented echo at MTU
    1500 (both ways fragmented and reassembled), traceroute6, nc copying a
    file through a listener on the IPv6 wildcard that IPv4 clients reach
    too, httpd and wget, syslogd forwarding to a UDP receiver on ::1, and
    nslookup's query to a port nobody has, counted as such."""
    c = s.check
    c("ping6 -c 3 ::1", "ping6 -c 3 ::1", timeout=60,
      expect=[r"3 packets transmitted, 3 packets received, 0% packet loss"])
    c("a counter of /proc/net/snmp6", SNMP6)
    c("lo at MTU 1500", "/sbin/lo-up mtu 1500 && ip link show lo", expect=[r"mtu 1500"])
    # 3008 bytes of ICMPv6 leave as three fragments each way.
    c("ping6 -s 3000: fragmented and reassembled",
      "f0=$(s6 Ip6FragCreates) r0=$(s6 Ip6ReasmOKs); ping6 -c 1 -s 3000 ::1 && "
      "echo frags $(($(s6 Ip6FragCreates) - f0)) reassembled $(($(s6 Ip6ReasmOKs) - r0))", timeout=60,
      expect=[r"1 packets transmitted, 1 packets received", r"^frags ([6-9]|[1-9]\d+) reassembled ([2-9]|[1-9]\d+)$"])
    c("traceroute6 ::1", "traceroute6 ::1", timeout=120, expect=[r"^traceroute6? to ::1 ", r"^ *1 +.*::1\b"],
      reject=[r"\*"])
    c("a wait for /proc/net/tcp", TCPWAIT)
    # Ports in hex: 5001 is 1389, 8080 1F90.
    listen = f" {ANY6}:{{port}} {ANY6}:0000 0A "
    c("nc -l on [::], nc ::1 copies /bin/busybox", "nc -l -p 5001 >/tmp/out & s=$!; "
      f"tcpwait '{listen.format(port='1389')}' && grep ':1389 ' /proc/net/tcp6 && "
      "nc ::1 5001 </bin/busybox && wait $s", timeout=300,
      expect=[rf"^ *\d+: {ANY6}:1389 {ANY6}:0000 0A "])
    c("cmp", "cmp /bin/busybox /tmp/out && ls -l /tmp/out", expect=[r"^-.* /tmp/out$"])
    # The same port again: an IPv4 client reaches the IPv6 wildcard.
    c("nc 127.0.0.1 to a new [::] listener", "nc -l -p 5001 >/tmp/out4 & s=$!; "
      f"tcpwait '{listen.format(port='1389')}' && echo v4-$((6*7)) | nc 127.0.0.1 5001 && wait $s; cat /tmp/out4",
      timeout=120, expect=[r"^v4-42$"])
    c("httpd -p 8080, wget -O - http://[::1]:8080/",
      "mkdir -p /tmp/www && echo page-$((6*7)) >/tmp/www/index.html && httpd -p 8080 -h /tmp/www && "
      f"tcpwait '{listen.format(port='1F90')}' && wget -O - http://[::1]:8080/", timeout=120,
      expect=[r"^page-42$"])
    # syslogd forwards what logger writes to a receiver on [::1]:5140 (1414).
    c("a UDP receiver on ::1", "udp6-sink 5140 ::1 >/tmp/udp6.out & i=0; "
      f"until grep -q ' {LOOP6}:1414 ' /proc/net/udp6 || [ $i -ge 1200 ]; do usleep 100000; i=$((i+1)); done; "
      "cat /proc/net/udp6", expect=[rf"^ *\d+: {LOOP6}:1414 {ANY6}:0000 07 "])
    c("a wait for /proc/net/unix", UNIXWAIT)
    c("syslogd -R [::1]:5140", "syslogd -R [::1]:5140 && unixwait /dev/log && logger hello-$((6*7)) && wait; "
      "cat /tmp/udp6.out", timeout=180, expect=[r"hello-42"])
    # Nothing listens on [::1]:53: the query is refused, and counted.
    c("nslookup x ::1 fails, Udp6NoPorts rises",
      "u0=$(s6 Udp6NoPorts); nslookup x ::1; st=$?; echo noports $(($(s6 Udp6NoPorts) - u0)); [ $st != 0 ]",
      timeout=180, expect=[r"^noports [1-9]\d*$"])
    s.reboot()


SCRIPTS.update({"ipv6-busybox": ipv6_busybox_script})


# IPsec between two hosts, A (eth0) and B (eth1), each in a namespace of
# its own on one hub.  km CMD... writes a command to the test key manager
# as the caller's namespace (inA, inB) sees it.
IPSEC_HOSTS = (V6_HOSTS + "; km() { \"$@\" sh -c 'echo \"$0\" >/sys/kernel/debug/xfrm_test_km/ctl' \"$KM\"; }; "
               "kmboth() { KM=\"$1\"; km inA && km inB; }")
IPSEC_A4, IPSEC_B4, IPSEC_A6, IPSEC_B6 = "10.9.0.1", "10.9.0.2", "2001:db8:9::1", "2001:db8:9::2"
# The SPIs of the four states: A to B and B to A, per family.
IPSEC_SPI = {("4", "ab"): 0x4001, ("4", "ba"): 0x4002, ("6", "ab"): 0x6001, ("6", "ba"): 0x6002}


def ipsec_tunnel(family, key=0x1234):
    """The key manager's lines for a tunnel of FAMILY ("4" or "6") between
    A and B: the two states, known to both hosts, and each host's output and input
    policies through them, for the one host pair each way: what the two
    hosts send each other goes through the tunnel, what they send to a
    group (neighbour discovery) does not."""
    fam, a, b = ("2", IPSEC_A4, IPSEC_B4) if family == "4" else ("10", IPSEC_A6, IPSEC_B6)
    states = []
    for way, dst, src in (("ab", b, a), ("ba", a, b)):
        states.append(f"state-add family={fam} proto=50 spi={IPSEC_SPI[(family, way)]} dst={dst} src={src} "
                      f"mode=1 reqid={IPSEC_SPI[(family, way)]} window=32 key={key}")
    # Each host's output and input, the one host pair each way.
    tmpl = "policy-add family={} dir={} action=0 tproto=50 tmode=1 treqid={} dst={} src={} sel=1"
    ab, ba = IPSEC_SPI[(family, "ab")], IPSEC_SPI[(family, "ba")]
    pol = {"A": [tmpl.format(fam, 1, ab, b, a), tmpl.format(fam, 0, ba, a, b)],
           "B": [tmpl.format(fam, 1, ba, a, b), tmpl.format(fam, 0, ab, b, a)]}
    return states, pol


def ipsec_frames(frames):
    """(IP version, protocol or next header, source, destination) of each
    IP frame of a dump (a fragment's that of what it carries), neighbour
    discovery left out (it takes no policy here)."""
    out = []
    for f in frames or []:
        if len(f) >= 34 and f[12:14] == b"\x08\x00":
            out.append((4, f[23], f[26:30], f[30:34]))
        elif len(f) >= 54 and f[12:14] == b"\x86\xdd":
            if f[20] == 58 and len(f) > 54 and 133 <= f[54] <= 137:
                continue
            # A fragment counts as what it carries.
            nh = f[54] if f[20] == 44 and len(f) > 54 else f[20]
            out.append((6, nh, f[22:38], f[38:54]))
    return out


def ipsec_script(s):
    """IPsec in tunnel mode between two hosts on a hub with the test key
    manager, transform types and modes: over IPv6 and IPv4, ping6, ping
    and nc carry their data whole, and the hub sees the hosts' traffic to
    each other only as ESP."""
    c = s.check
    c("insmod nscore.ko ne2kfront.ko: two cards", f"M={MODULES}; insmod $M/nscore.ko && insmod $M/ne2kfront.ko && "
      "ip link show eth0 && ip link show eth1",
      expect=[r"link/ether 52:54:00:12:34:61 ", r"link/ether 52:54:00:12:34:62 "])
    c("helpers", f"{READY}; {V6SETTLED}; {IPSEC_HOSTS}; {FILEWAIT}")
    c("debugfs", "grep -q ' /sys/kernel/debug ' /proc/mounts || mount -t debugfs debugfs /sys/kernel/debug; "
      "ls -1 /sys/kernel/debug/xfrm_test_km", expect=[r"^ctl$", r"^events$"])
    c("A and B in namespaces of their own",
      "mkns A && mkns B && ip link set eth0 netns $(cat /tmp/A.pid) && ip link set eth1 netns $(cat /tmp/B.pid) && "
      "inA ip link show eth0 && inB ip link show eth1",
      expect=[r"link/ether 52:54:00:12:34:61 ", r"link/ether 52:54:00:12:34:62 "])
    c("addresses", f"inA ip link set lo up && inA ip link set eth0 up && inA ip addr add {IPSEC_A4}/24 dev eth0 && "
      f"inA ip -6 addr add {IPSEC_A6}/64 dev eth0 && inB ip link set lo up && inB ip link set eth1 up && "
      f"inB ip addr add {IPSEC_B4}/24 dev eth1 && inB ip -6 addr add {IPSEC_B6}/64 dev eth1 && "
      "v6settled eth0 2 inA && v6settled eth1 2 inB", timeout=300)
    c("the neighbours, in clear", f"inA ping6 -c 1 {IPSEC_B6} && inA ping -c 1 {IPSEC_B4}", timeout=120,
      expect=[r"1 packets transmitted, 1 packets received"])
    c("the key manager and the test types", "echo km-register >/sys/kernel/debug/xfrm_test_km/ctl && "
      "echo test-types >/sys/kernel/debug/xfrm_test_km/ctl")
    # The modes come as a module that the first state asks for by alias.
    c("the test modes' module where modprobe looks, under its aliases",
      "d=/lib/modules/$(uname -r) && cp /root/xfrm_test_mode.ko $d/ && echo xfrm_test_mode.ko: >>$d/modules.dep && "
      "for m in 2-0 2-1 2-4 10-0 10-1 10-2 10-4; do echo alias xfrm-mode-$m xfrm_test_mode >>$d/modules.alias; done && "
      "! grep -q '^xfrm_test_mode ' /proc/modules")
    for family in ("6", "4"):
        states, pol = ipsec_tunnel(family)
        for line in states:
            c(f"IPv{family} state on both: {line.split()[3]}", f"kmboth '{line}'")
        c(f"IPv{family} policies", " && ".join(f"KM='{line}' km in{h}" for h in "AB" for line in pol[h]))
    c("the states' tunnel mode was loaded on request", "grep '^xfrm_test_mode ' /proc/modules",
      expect=[r"^xfrm_test_mode \d+ "])
    c("ping6 through the tunnel", f"inA ping6 -c 3 {IPSEC_B6}", timeout=120,
      expect=[r"3 packets transmitted, 3 packets received, 0% packet loss"])
    c("ping through the tunnel", f"inA ping -c 3 {IPSEC_B4}", timeout=120,
      expect=[r"3 packets transmitted, 3 packets received, 0% packet loss"])
    # Echoes above the card's MTU: IPv6 fragments the inner packet before
    # the tunnel's transform, IPv4 the transformed one.
    c("a 3000-byte ping6 through the tunnel, fragmented before it is transformed",
      f"inA ping6 -c 2 -s 3000 {IPSEC_B6}", timeout=120,
      expect=[r"2 packets transmitted, 2 packets received, 0% packet loss"])
    c("a 3000-byte ping through the tunnel", f"inA ping -c 2 -s 3000 {IPSEC_B4}", timeout=120,
      expect=[r"2 packets transmitted, 2 packets received, 0% packet loss"])
    out = c("a 1 MiB file", "dd if=/dev/urandom of=/tmp/mib bs=1024 count=1024 2>/dev/null; sha256sum /tmp/mib",
            expect=[r"^[0-9a-f]{64}  /tmp/mib$"])
    want = sha_of(out, "/tmp/mib")
    for family, dst, port, hexport in (("6", IPSEC_B6, 5006, "138E"), ("4", IPSEC_B4, 5004, "138C")):
        # busybox's nc listens on [::] for both families.
        table = "/proc/net/tcp /proc/net/tcp6"
        c(f"nc over the IPv{family} tunnel", f"rm -f /tmp/mib.{family}; inB nc -l -p {port} >/tmp/mib.{family} & l=$!; "
          f"i=0; until inB cat {table} | grep -q ':{hexport} [0:]* 0A '; do i=$((i+1)); [ $i -lt 1200 ] || break; "
          f"usleep 100000; done; inA nc {dst} {port} </tmp/mib && wait $l; sha256sum /tmp/mib.{family}",
          timeout=600, expect=[rf"^{want}  /tmp/mib.{family}$" if want else r"^no digest$"])
    dump = hub_dump(s)
    frames = ipsec_frames(pcap_frames(dump)) if dump else []
    hosts = {socket.inet_aton(IPSEC_A4), socket.inet_aton(IPSEC_B4), socket_addr(IPSEC_A6), socket_addr(IPSEC_B6)}
    between = [f for f in frames if f[2] in hosts and f[3] in hosts]
    # From the tunnels on: the echoes in clear that resolved the neighbours came before.
    first = next((i for i, f in enumerate(between) if f[1] == 50), len(between))
    between = between[first:]
    kinds = sorted({(v, p) for v, p, _, _ in between})
    s.note("the dump: the hosts' traffic to each other only as protocol 50",
           kinds == [(4, 50), (6, 50)] and len(between) >= 700,
           f"{dump}: {len(between)} packets between the hosts, (version, protocol) {kinds}")
    ipsec_faults(s)
    s.reboot()


def ipsec_faults(s):
    """After ipsec_script's tunnels: a wrong key, a replayed frame, states
    deleted under xfrm_larval_drop 1, and a packet hook's error."""
    c = s.check
    six_ab = IPSEC_SPI[("6", "ab")]
    right, wrong = ipsec_tunnel("6")[0][0], ipsec_tunnel("6", key=0x5678)[0][0]
    gone = f"state-delete family=10 proto=50 spi={six_ab} dst={IPSEC_B6}"
    c("B takes A's IPv6 state with another key", f"KM='{gone}' km inB && KM='{wrong}' km inB")
    c("ping6 is dropped at B with SA-icv-failure records",
      f"inA ping6 -c 3 -W 2 {IPSEC_B6}; dmesg | grep -c 'op=SA-icv-failure'", status=0, timeout=120,
      expect=[r"3 packets transmitted, 0 packets received, 100% packet loss", r"^[1-9]\d*$"])
    c("the right key again", f"KM='{gone}' km inB && KM='{right}' km inB && inA ping6 -c 1 {IPSEC_B6}",
      timeout=120, expect=[r"1 packets transmitted, 1 packets received"])
    c("an ESP frame replayed by a packet socket is dropped with SA-replayed-pkt",
      f"rm -f /tmp/rp; inA espreplay eth0 /tmp/rp >/tmp/rp.out & p=$!; ready /tmp/rp && "
      f"inA ping -c 1 {IPSEC_B4} && wait $p && cat /tmp/rp.out; i=0; "
      "until dmesg | grep -q 'op=SA-replayed-pkt'; do i=$((i+1)); [ $i -lt 1200 ] || break; usleep 100000; done; "
      "dmesg | grep 'op=SA-replayed-pkt'", timeout=180,
      expect=[r"^replayed spi 0x4001 seq \d+$", r"op=SA-replayed-pkt .*spi=16385\(0x4001\)"])
    four_ab = IPSEC_SPI[("4", "ab")]
    c("xfrm_larval_drop 1 and A's IPv4 state deleted: the flow drops, the key manager has the acquire",
      f"inA sysctl -w net.core.xfrm_larval_drop=1 && "
      f"KM='state-delete family=2 proto=50 spi={four_ab} dst={IPSEC_B4}' km inA && "
      f"! inA ping -c 2 -W 2 {IPSEC_B4}; cat /sys/kernel/debug/xfrm_test_km/events", timeout=120,
      expect=[r"2 packets transmitted, 0 packets received", rf"^acquire seq \d+ proto 50 reqid {four_ab}$"],
      reject=[r"[1-9]\d* packets received", r"sendto: "])
    c("a zk_test rule drops A's IPv6 echo requests at local output with error 13",
      "inA sh -c 'echo \"add ipv6 3 0 drop 13 proto 58 icmp 128\" >/sys/kernel/debug/zk_test/rules' && "
      f"! inA ping6 -c 1 {IPSEC_B6}; inA sh -c 'echo clear >/sys/kernel/debug/zk_test/rules'", timeout=120,
      expect=[r"Permission denied"])


SCRIPTS.update({"ipsec": ipsec_script})


# The variables of `make run`; from the environment they would change what
# the Makefile prints, so only --make-var sets them.
MAKE_RUN_VARIABLES = ("SMP", "MEM", "NET", "NIC", "FWD", "APPEND", "ARCHIVE", "BUILD")


def make(target, variables):
    """`make TARGET VAR=VALUE...` in the source tree, as a CompletedProcess
    with its text.  An enclosing make's flags and the variables' values in
    the environment stay out of it."""
    drop = set(MAKE_RUN_VARIABLES) | {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"}
    env = {k: v for k, v in os.environ.items() if k not in drop}
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return subprocess.run(["make", "-s", "--no-print-directory", "-C", root, target] + list(variables),
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def make_run_args(variables):
    """The runner's arguments `make run` passes with these VAR=VALUE
    settings, from `make run-args` (which builds nothing)."""
    got = make("run-args", variables)
    if got.returncode != 0:
        raise SystemExit(f"shell-session: make run-args {' '.join(variables)} failed: {got.stderr.strip()}")
    return got.stdout.splitlines()


# The demo program's refusal in enforcing mode, as the kernel logs it.
SETOVIX_DEMO_AVC = (r'avc:  denied  \{ read \} for  pid=\d+ comm="stx-demo" .*'
                    r'scontext=system_u:system_r:demo_t tcontext=system_u:object_r:root_t tclass=file permissive=0')


def setovix_checks(s):
    """What both archives show under `security=setovix enforcing=1`: the
    start-up loaded the policy, the shell is unconfined and works, the demo
    program runs in its domain and is refused /etc/passwd with its avc
    record."""
    c = s.check
    c("the policy is in force", "cat /sys/fs/setovix/enforce; echo; cat /proc/self/attr/current; echo",
      expect=[r"^1$", r"^system_u:system_r:kernel_t"])
    c("the shell works", "echo hi > /tmp/f && cat /tmp/f && ls /proc/self/attr", expect=[r"^hi$", r"current"])
    c("the demo is refused", "/tmp/stx-demo", status=1,
      expect=[r"running as system_u:system_r:demo_t", r"refused -13"])
    s.note("its avc record", re.search(SETOVIX_DEMO_AVC, s.con.text) is not None, "no avc line")


def setovix_script(s):
    """`make run APPEND='security=setovix enforcing=1'` (busybox): the
    common checks, then permissive mode records the access without
    refusing it."""
    setovix_checks(s)
    s.check("permissive", "echo 0 > /sys/fs/setovix/enforce; /tmp/stx-demo",
            expect=[r"allowed"])
    s.note("permissive record", re.search(r"avc:  denied  \{ read \} for .*comm=\"stx-demo\" .*permissive=1",
                                          s.con.text) is not None, "no avc line")
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


def setovix_real_script(s):
    """The same with ARCHIVE=real: getfattr and setfattr show and change
    labels, and an audit rule on the demo domain's type records its calls
    with their subject, also after the policy is loaded again.  auditd takes
    the records (the console's copies are rate-limited): the session waits,
    bounded, for each one in its output."""
    c = s.check
    setovix_checks(s)
    c("getfattr shows labels", "getfattr -n security.setovix /tmp/stx-demo /tmp",
      expect=[r'security.setovix="system_u:object_r:demo_exec_t', r'security.setovix="system_u:object_r:tmp_t'])
    c("setfattr changes one", "echo x > /tmp/g && setfattr -n security.setovix -v system_u:object_r:file_t /tmp/g"
      " && getfattr -n security.setovix /tmp/g", expect=[r'security.setovix="system_u:object_r:file_t'])
    until = ("i=0; while [ \"$({0})\" {1} ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done; {0}")
    c("auditd takes the records", "auditctl -e 1 >/dev/null; auditd -f > /tmp/auditd.out 2>&1 & " +
      until.format("auditctl -s | grep -c '^pid [1-9]'", "= 0"), expect=[r"^1$"])
    c("an audit rule on subj_type", "auditctl -a always,exit -F arch=b32 -S open -F subj_type=demo_t -F key=stxdemo")
    # Each run of the demo makes two open calls.
    count = "grep 'type=SYSCALL' /tmp/auditd.out | grep 'subj=system_u:system_r:demo_t' | grep -c 'key=\"stxdemo\"'"
    c("the demo's calls are recorded", "/tmp/stx-demo; " + until.format(count, "-lt 2"), expect=[r"^2$"])
    c("load the policy again", "dd if=/etc/setovix/tovix.pol of=/sys/fs/setovix/load bs=1M 2>/dev/null && " +
      until.format("grep -c 'type=MAC_POLICY_LOAD' /tmp/auditd.out", "= 0"), expect=[r"^1$"])
    c("recorded after the reload", "/tmp/stx-demo; " + until.format(count, "-lt 4"), expect=[r"^4$"])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


def setovix_off_script(s):
    """With another module chosen SETovix stays out: no setovixfs, and the
    start-up does nothing."""
    s.check("no setovixfs", "ls -d /sys/fs/setovix; grep -c setovixfs /proc/filesystems", status=1,
            expect=[r"^0$"])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


SCRIPTS.update({"setovix": setovix_script, "setovix-real": setovix_real_script,
                "setovix-off": setovix_off_script})


# Sumivo's control files, where the session mounts securityfs.
SUMIVO_DIR = "/sys/kernel/security/sumivo"


def sumivo_script(s):
    """`make run APPEND='security=sumivo Sumivo_trigger=/init'` (busybox):
    the kernel ran the archive's loader at /init and activated the module;
    the shell works in its own domain; the demo copy of busybox runs in its
    enforcing domain and is refused /etc/passwd (EPERM) with the record in
    the audit file; the policy reads back, and the shell (the policy's
    manager) writes it back and grants the demo the file, while a program
    that is no manager is refused."""
    c = s.check
    c("the loader ran and the module is active",
      "dmesg | grep -e 'Calling /sbin/sumivo-init' -e 'Mandatory Access Control activated.'",
      expect=[r"Calling /sbin/sumivo-init to load policy\. Please wait\.", r"Mandatory Access Control activated\."])
    c("the loader left no mount behind", "grep -c securityfs /proc/mounts", status=1, expect=[r"^0$"])
    c("securityfs", f"mount -t securityfs securityfs /sys/kernel/security && cat {SUMIVO_DIR}/version; echo",
      expect=[r"^2\.5\.0$"])
    c("the shell works", "echo hi > /tmp/f && cat /tmp/f", expect=[r"^hi$"])
    c("the shell's domain", f"cat {SUMIVO_DIR}/self_domain; echo", expect=[r"^<kernel> /init /bin/sh$"])
    c("the demo may read a little", "/usr/demo/busybox cat /etc/group", expect=[r"^root:"])
    c("the demo is refused", "/usr/demo/busybox cat /etc/passwd", status=1,
      expect=[r"can't open '/etc/passwd': Operation not permitted"])
    c("its audit record", f"cat {SUMIVO_DIR}/audit | tr '\\000' '\\n'",
      expect=[r"mode=enforcing granted=no", r"^<kernel> /usr/demo/busybox$", r"^file read /etc/passwd$"])
    c("the policy reads back", f"cat {SUMIVO_DIR}/domain_policy > /tmp/dp && cat /tmp/dp",
      expect=[r"^<kernel> /usr/demo/busybox$", r"^use_profile 3$", r"^file read /etc/group$"])
    c("no manager: refused", f"echo '<kernel> /usr/demo/busybox' | /bin/busybox cat > {SUMIVO_DIR}/domain_policy", status=1,
      expect=[r"Operation not permitted"])
    c("its log line", "dmesg | grep 'is not permitted to update policies'",
      expect=[r"<kernel> /init /bin/sh /bin/busybox \( /bin/busybox \) is not permitted to update policies\."])
    # The shell itself writes (a builtin loop, no child): the manager.
    c("the manager writes it back", "while IFS= read -r l; do echo \"$l\"; done < /tmp/dp > "
      f"{SUMIVO_DIR}/domain_policy && {{ echo '<kernel> /usr/demo/busybox'; echo 'file read /etc/passwd'; }} "
      f"> {SUMIVO_DIR}/domain_policy && grep -c '^file read /etc/passwd$' {SUMIVO_DIR}/domain_policy",
      expect=[r"^1$"])
    c("the demo is granted", "/usr/demo/busybox cat /etc/passwd", expect=[r"^root:"])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


def sumivo_off_script(s):
    """With another module chosen Sumivo stays out: no "sumivo" directory
    in securityfs, and no loader ran."""
    s.check("no sumivo directory", "mount -t securityfs securityfs /sys/kernel/security; "
            "ls /sys/kernel/security; ls -d /sys/kernel/security/sumivo", status=1, reject=[r"^sumivo$"])
    s.check("no loader", "dmesg | grep -c 'sumivo-init'", status=1, expect=[r"^0$"])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


SCRIPTS.update({"sumivo": sumivo_script, "sumivo-off": sumivo_off_script})


# Ostrand's securityfs directory, which the start-up leaves mounted.
OSTRAND_DIR = "/sys/kernel/security/ostrand"
# The demo's refusal of /etc/passwd, as the kernel logs it.
OSTRAND_DEMO_DENIED = (r'ostrand="DENIED" operation="open" profile="/demo/busybox" name="/etc/passwd" pid=\d+ '
                       r'comm="busybox" requested_mask="r" denied_mask="r" fsuid=0 ouid=0')


def ostrand_script(s):
    """`make run APPEND=security=ostrand` (busybox): the start-up loaded the
    demo profile, the shell stays unconfined and works, the copy of busybox
    at /demo/busybox runs under its profile and is refused /etc/passwd with
    its "DENIED" record; the listing and the profile's directory show it;
    the same profile in complain mode written to .replace holds from the
    demo's next exec, which reads the file with an "ALLOWED" record."""
    c = s.check
    s.note("the start-up loaded the profiles", "ostrand: profiles loaded" in s.con.text, "no start-up line")
    c("the module is in force", "dmesg | grep -e 'Ostrand initialized' -e 'Ostrand Filesystem Enabled'",
      expect=[r"Ostrand initialized", r"Ostrand Filesystem Enabled"])
    c("profiles lists the demo", f"cat {OSTRAND_DIR}/profiles", expect=[r"^/demo/busybox \(enforce\)$"])
    c("its directory", f"cat {OSTRAND_DIR}/policy/profiles/demo.busybox.0/name "
      f"{OSTRAND_DIR}/policy/profiles/demo.busybox.0/mode", expect=[r"^/demo/busybox$", r"^enforce$"])
    c("the shell works, unconfined", "echo hi > /tmp/f && cat /tmp/f && cat /proc/self/attr/current",
      expect=[r"^hi$", r"^unconfined$"])
    c("the demo runs confined", "/demo/busybox cat /proc/self/attr/current", expect=[r"^/demo/busybox \(enforce\)$"])
    c("the demo may read /etc/group", "/demo/busybox cat /etc/group", expect=[r"^root:"])
    c("the demo is refused", "/demo/busybox cat /etc/passwd", status=1,
      expect=[r"can't open '/etc/passwd': Permission denied"])
    c("its DENIED line", "dmesg | grep 'ostrand=\"DENIED\"'", expect=[OSTRAND_DEMO_DENIED])
    c("a second load is refused", f"dd if=/etc/ostrand/demo.bin of={OSTRAND_DIR}/.load bs=64k count=1",
      status=1, expect=[r"File exists"])
    c("a live .replace", "b=/etc/ostrand/demo-complain.bin; "
      f"dd if=$b of={OSTRAND_DIR}/.replace bs=$(($(wc -c < $b) + 1)) count=1 2>/dev/null && "
      f"cat {OSTRAND_DIR}/profiles {OSTRAND_DIR}/policy/profiles/demo.busybox.0/mode",
      expect=[r"^/demo/busybox \(complain\)$", r"^complain$"], reject=[r"\(enforce\)"])
    c("holds from the next exec", "/demo/busybox cat /proc/self/attr/current /etc/passwd",
      expect=[r"^/demo/busybox \(complain\)$", r"^root:"])
    c("its ALLOWED line", "dmesg | grep 'ostrand=\"ALLOWED\"'",
      expect=[r'ostrand="ALLOWED" operation="open" profile="/demo/busybox" name="/etc/passwd" pid=\d+ '
              r'comm="busybox" requested_mask="r" denied_mask="r"'])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


def ostrand_off_script(s):
    """With another module chosen Ostrand stays out: its start-up says so,
    securityfs has no "ostrand" directory, and the start-up left no mount."""
    s.check("disabled at boot", "dmesg | grep 'Ostrand'", expect=[r"Ostrand disabled by boot time parameter"],
            reject=[r"Ostrand initialized"])
    s.check("the start-up left no mount", "grep -c securityfs /proc/mounts", status=1, expect=[r"^0$"])
    s.check("no ostrand directory", "mount -t securityfs securityfs /sys/kernel/security; "
            "ls /sys/kernel/security; ls -d /sys/kernel/security/ostrand", status=1, reject=[r"^ostrand$"])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


SCRIPTS.update({"ostrand": ostrand_script, "ostrand-off": ostrand_off_script})



# ---- Hibernation over two boots of one disk file (tbd.ivshmem=1, resume=
# on tbd0): the first boot's shell makes a swap area, starts a counting
# job, notes a file's digest and writes "disk"; QEMU must end by itself
# with status 0.  The next boot loads the image and the first boot's
# shell goes on.
HIB_DEV = "/dev/tbd0"
# The image's signature in the swap area's header page.
HIB_SIG_AT = 4086
HIB_CRC_AT = 4060


def hib_prepare(s, mode):
    """The first boot up to the write of "disk": (digest, date) or None."""
    c = s.check
    if c("a swap area on tbd0", f"mkswap {HIB_DEV} >/dev/null && swapon {HIB_DEV} && grep -c '^{HIB_DEV} ' /proc/swaps",
         expect=[r"^1$"]) is None:
        return None
    c("the counting job", "(i=0; while :; do i=$((i+1)); echo $i > /tmp/count; sleep 1; done) & echo started",
      expect=[r"^started$"])
    out = c("a tmpfs file's digest", "mkdir -p /tmp/hib && mount -t tmpfs hib /tmp/hib && "
            "dd if=/dev/urandom of=/tmp/hib/f.bin bs=1024 count=768 2>/dev/null && "
            "sha256sum /tmp/hib/f.bin", expect=[r"^[0-9a-f]{64}  /tmp/hib/f\.bin$"])
    c("the power-down mode", f"echo {mode} > /sys/power/disk && cat /sys/power/disk", expect=[rf"\[{mode}\] "])
    when = hib_clocks(s, "the clocks before")
    if out is None or when is None:
        return None
    return re.search(r"^([0-9a-f]{64})", out, re.M).group(1), when


# How long the machine stays off between the two boots of a pair: the wall
# clock and the boot-time clock must go on by at least this much.
HIB_OFF_SECONDS = 3


def hib_clocks(s, name):
    """The clocks read by pmclocks: (realtime s, monotonic ms, boottime ms)."""
    out = s.check(name, "pmclocks", expect=[r"^clocks: realtime=\d+ monotonic=\d+ boottime=\d+$"])
    if out is None:
        return None
    m = re.search(r"^clocks: realtime=(\d+) monotonic=(\d+) boottime=(\d+)$", out, re.M)
    return int(m.group(1)), int(m.group(2)), int(m.group(3))


def hib_write(s):
    """Writes "disk": the machine powers itself down (QEMU's status 0)."""
    s.end_with("echo disk > /sys/power/state", 0, expect=[r"PM: Syncing filesystems"])
    return s.results[-1][1]


def hib_resumed(s, digest, when):
    """The next boot: the image is loaded and the first boot's shell goes on
    with its files, its job and its swap area."""
    c = s.check
    delay = re.search(r"\bresumedelay=(\d+)", s.con.args.append)
    if delay:
        hib_seen(s, "the resume waited as told", rf"Waiting {delay.group(1)}sec before reading resume device\.\.\.")
    if not s.con.wait_for(r"PM: Image loading done\.", 0, 300):
        s.note("the image is loaded", False, "no 'PM: Image loading done.'" + s.show(s.con.text))
        return
    s.note("the image is loaded", True)
    # The next boot's own /init never runs: its shell's greeting would say so.
    c("the first boot's shell", "echo $(( 6 * 7 ))", expect=[r"^42$"])
    c("the file's digest", "grep -c ' /tmp/hib tmpfs ' /proc/mounts; sha256sum /tmp/hib/f.bin",
      expect=[r"^1$", rf"^{digest}  /tmp/hib/f\.bin$"])
    # The job goes on counting: its count moves (a bounded wait, no timing).
    c("the job still counts", "a=$(cat /tmp/count); n=0; "
      "while [ \"$(cat /tmp/count)\" = \"$a\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done; "
      "[ \"$(cat /tmp/count)\" -gt \"$a\" ] && echo counting", expect=[r"^counting$"])
    # As after a sleep in RAM: the wall clock and the boot-time clock went
    # on while the machine was off, the monotonic clock did not (the gap
    # between the two grew by the time off, to the persistent clock's
    # second).
    after = hib_clocks(s, "the clocks after")
    if after is not None:
        real0, mono0, boot0 = when
        real1, mono1, boot1 = after
        slept = (boot1 - mono1) - (boot0 - mono0)
        ok = real1 - real0 >= HIB_OFF_SECONDS and slept >= (HIB_OFF_SECONDS - 1) * 1000 and mono1 >= mono0
        s.note("the clocks went on as after a sleep", ok,
               f"realtime {real0} -> {real1}, monotonic {mono0} -> {mono1} ms, boottime {boot0} -> {boot1} ms")
    # The header page has its swap signature back: the area is a plain swap
    # area again.
    c("the swap area again", f"swapoff {HIB_DEV} && swapon {HIB_DEV} && grep -c '^{HIB_DEV} ' /proc/swaps",
      expect=[r"^1$"])
    c("the log has no failure", "dmesg | grep -c -E 'PM: (Failed|Device .* failed)'", status=1, expect=[r"^0$"])


def hib_seen(s, name, pattern, timeout=300):
    """The console of this boot prints `pattern` (a whole line's text), within
    a bound that means "never"."""
    ok = s.con.wait_for(pattern, 0, timeout) is not None
    s.note(name, ok, "" if ok else f"the log lacks {pattern!r}")


def hib_logged(s, name, text, pattern):
    ok = re.search(pattern, text, re.M) is not None
    s.note(name, ok, "" if ok else f"the log lacks {pattern!r}")


def hibernate_pair(s, mode="shutdown", compressed=True, highmem=False, **next_boot):
    if highmem:
        s.check("high memory", "grep HighTotal /proc/meminfo", expect=[r"^HighTotal:\s+[1-9]\d* kB$"])
    got = hib_prepare(s, mode)
    if got is None or not hib_write(s):
        return
    # The stream is compressed unless "hibernate=nocompress" said otherwise.
    hib_logged(s, "the image written " + ("compressed" if compressed else "page for page"), s.con.text,
               r"PM: Compressing and saving image data" if compressed else r"PM: Saving image data pages")
    # Off for a while: the next boot's clocks must show it.
    time.sleep(HIB_OFF_SECONDS)
    s.next_boot(**next_boot)
    hib_resumed(s, *got)
    hib_logged(s, "the image read " + ("compressed" if compressed else "page for page"), s.con.text,
               r"PM: Loading and decompressing image data" if compressed else r"PM: Loading image data pages")
    s.end_with("poweroff -f", 0, expect=[r"reboot: Power down"])


def hib_fresh(s, why):
    """The next boot started on its own: its /init's shell greets."""
    at = 0
    if not s.start(at, 300):
        s.note(why, False, "no fresh shell" + s.show(s.con.text))
        raise Stuck(s.con.fatal or "no shell after the boot")
    s.note(why, True)


def hib_signature(s, name, want):
    s.check(name, f"dd if={HIB_DEV} bs=1 skip={HIB_SIG_AT} count=10 2>/dev/null | tr -d '\\000'; echo",
            expect=[rf"^{want}$"])


def hibernate_noresume_script(s):
    """"noresume": the next boot starts afresh and leaves the image alone;
    the boot after it, without the option, resumes from that image."""
    got = hib_prepare(s, "shutdown")
    if got is None or not hib_write(s):
        return
    append = s.con.args.append
    s.next_boot(append=append + " noresume")
    hib_fresh(s, "noresume boots afresh")
    hib_signature(s, "the image is left", "S1SUSPEND")
    s.end_with("poweroff -f", 0)
    time.sleep(HIB_OFF_SECONDS)
    s.next_boot(append=append)
    hib_resumed(s, *got)
    s.end_with("poweroff -f", 0)


def hibernate_bad_crc_script(s):
    """A changed CRC in the signature page: the image is refused, the boot
    goes on afresh and the area is a plain swap area again."""
    if hib_prepare(s, "shutdown") is None or not hib_write(s):
        return
    path = s.con.args.disk_file
    with open(path, "r+b") as f:
        f.seek(HIB_CRC_AT)
        crc = f.read(1)
        f.seek(HIB_CRC_AT)
        f.write(bytes([crc[0] ^ 0x5a]))
    s.next_boot()
    if not s.con.wait_for(r"PM: Invalid image CRC32!", 0, 300):
        s.note("the CRC is checked", False, "no 'PM: Invalid image CRC32!'")
    else:
        s.note("the CRC is checked", True)
    hib_fresh(s, "a normal boot after the refused image")
    hib_signature(s, "the swap signature is back", "SWAPSPACE2")
    s.check("swapon takes the area", f"swapon {HIB_DEV} && echo on", expect=[r"^on$"])
    s.end_with("poweroff -f", 0)


def hibernate_memory_script(s, memory="320M"):
    """A next boot with another memory size refuses the image."""
    if hib_prepare(s, "shutdown") is None or not hib_write(s):
        return
    s.next_boot(memory=memory)
    if not s.con.wait_for(r"PM: Image mismatch: memory size", 0, 300):
        s.note("the memory size is checked", False, "no 'PM: Image mismatch: memory size'")
    else:
        s.note("the memory size is checked", True)
    hib_fresh(s, "a normal boot after the refused image")
    s.end_with("poweroff -f", 0)


def hibernate_test_levels_script(s):
    """Every test level of "disk" stops short of an image, waits and comes
    back: the write answers 0, the machine stays up, nothing is on disk."""
    c = s.check
    c("a swap area on tbd0", f"mkswap {HIB_DEV} >/dev/null && swapon {HIB_DEV} && echo on", expect=[r"^on$"])
    for level in ("freezer", "devices", "platform", "processors", "core"):
        c(f"pm_test {level}", f"echo {level} > /sys/power/pm_test && echo disk > /sys/power/state && echo back",
          expect=[r"^back$"], timeout=180)
        hib_signature(s, f"no image after {level}", "SWAPSPACE2")
    c("a pause at each level", "dmesg | grep -c 'hibernation debug: Waiting for 5 seconds'", expect=[r"^5$"])
    c("pm_test none", "echo none > /sys/power/pm_test && cat /sys/power/pm_test", expect=[r"\[none\]"])
    s.end_with("poweroff -f", 0)


def hibernate_fault_script(s):
    """A failed write of the signature page, then of the image's header
    page (the test disk's fault rules, set once the swap area is made):
    "disk" fails with EIO, the machine stays up and the area stays a plain
    swap area that swapoff and swapon take."""
    c = s.check
    c("a swap area on tbd0", f"mkswap {HIB_DEV} >/dev/null && swapon {HIB_DEV} && echo on", expect=[r"^on$"])
    c("debugfs", "mount -t debugfs none /sys/kernel/debug 2>/dev/null; ls /sys/kernel/debug/tbd/tbd0/fail",
      expect=[r"fail$"])
    # The signature page is page 0 (sectors 0-7); the header page is the
    # image's first write (bio mode: one request per page).
    for what, rule in (("the signature page", "0-7:w:1"), ("the header page", "*:w:1")):
        c(f"a fault on {what}", f"echo -n '{rule}' > /sys/kernel/debug/tbd/tbd0/fail && echo set",
          expect=[r"^set$"])
        c(f"disk fails on {what}", "echo disk > /sys/power/state", status=1,
          expect=[r"I/O error|Input/output error"], timeout=300)
        c(f"still up after {what}", "echo $(( 6 * 7 ))", expect=[r"^42$"])
        c(f"the rule was used on {what}", "echo -n clear > /sys/kernel/debug/tbd/tbd0/fail && echo cleared",
          expect=[r"^cleared$"])
        hib_signature(s, f"a plain swap area after {what}", "SWAPSPACE2")
    c("swapoff and swapon", f"swapoff {HIB_DEV} && swapon {HIB_DEV} && echo on", expect=[r"^on$"])
    s.end_with("poweroff -f", 0)


def hibernate_suspend_script(s):
    """The "suspend" mode: the image is written, then the machine sleeps in
    RAM; woken from there (the monitor's wake-up, --wake-after) the system
    simply goes on, and the area is a plain swap area again."""
    got = hib_prepare(s, "suspend")
    if got is None:
        return
    s.check("disk, then a sleep in RAM", "echo disk > /sys/power/state && echo back", expect=[r"^back$"],
            timeout=300)
    hib_logged(s, "the image was written", s.con.text, r"PM: Image saving done\.")
    hib_logged(s, "the machine slept in RAM", s.con.text, r"ACPI: Preparing to enter system sleep state S3")
    if s.con.waker.wakeups < 1:
        s.note("woken from RAM", False, "the guest never slept")
    s.check("the file's digest", "sha256sum /tmp/hib/f.bin", expect=[rf"^{got[0]}  /tmp/hib/f\.bin$"])
    hib_signature(s, "the image is dropped", "SWAPSPACE2")
    s.check("the swap area again", f"swapoff {HIB_DEV} && swapon {HIB_DEV} && echo on", expect=[r"^on$"])
    s.end_with("poweroff -f", 0)


def hibernate_manual_script(s):
    """A next boot without "resume=" starts afresh; its shell names the
    resume device in /sys/power/resume, and the image is loaded from there:
    the first boot's shell goes on."""
    got = hib_prepare(s, "shutdown")
    if got is None or not hib_write(s):
        return
    s.next_boot(append=re.sub(r"\bresume=\S+", "", s.con.args.append))
    hib_fresh(s, "a boot without resume= starts afresh")
    if not s.prompt():
        s.note("a manual resume", False, "no prompt")
        return
    # The write never returns in this shell: the image's shell answers.
    s.typed(f"echo {HIB_DEV} > /sys/power/resume\n")
    hib_seen(s, "a manual resume", r"PM: Starting manual resume from disk")
    s.prompt_at = len(s.con.text)
    hib_resumed(s, *got)
    s.end_with("poweroff -f", 0, expect=[r"reboot: Power down"])


SCRIPTS.update({
    "hibernate": hibernate_pair,
    "hibernate-manual": hibernate_manual_script,
    "hibernate-suspend": hibernate_suspend_script,
    "hibernate-nocompress-reboot": lambda s: hibernate_pair(s, "reboot", compressed=False),
    "hibernate-highmem-platform": lambda s: hibernate_pair(s, "platform", highmem=True),
    "hibernate-noresume": hibernate_noresume_script,
    "hibernate-bad-crc": hibernate_bad_crc_script,
    "hibernate-memory": hibernate_memory_script,
    "hibernate-test-levels": hibernate_test_levels_script,
    "hibernate-fault": hibernate_fault_script,
})


CLOCKS = re.compile(r"^clocks: realtime=\d+ monotonic=(\d+) boottime=(\d+)$", re.M)


def s3_cycle(s, n, woken_after=3):
    """One suspend to RAM from the shell, woken `woken_after` seconds after
    the guest was seen suspended: the wall clock and CLOCK_BOOTTIME moved
    by the sleep, CLOCK_MONOTONIC did not (it moves only by the few
    seconds the transition itself takes, far less than the sleep)."""
    out = s.check(f"clocks before sleep {n}", "date +%s; pmclocks", expect=[r"^\d+$", CLOCKS.pattern])
    before = (int(re.search(r"^(\d+)$", out, re.M).group(1)), CLOCKS.search(out)) if out else None
    s.check(f"suspend to RAM {n}", "echo mem > /sys/power/state", timeout=240)
    # The guest answered, so it runs: the waker looks now, and a next
    # sleep, however soon, counts as a new one.
    if s.con.waker.after is not None:
        s.con.waker.next_look = 0
        s.con.waker.poll()
    out = s.check(f"clocks after sleep {n}", "date +%s; pmclocks", expect=[r"^\d+$", CLOCKS.pattern])
    if before and out:
        wall = int(re.search(r"^(\d+)$", out, re.M).group(1)) - before[0]
        m = CLOCKS.search(out)
        # pmclocks gives milliseconds; the checks count whole seconds read.
        mono = int(m.group(1)) // 1000 - int(before[1].group(1)) // 1000
        boot = int(m.group(2)) // 1000 - int(before[1].group(2)) // 1000
        # The sleep is what the persistent clock measures, in whole seconds
        # read at each end, and the suspend side keeps its earlier offset
        # to the wall clock while the two agree within that rounding (so
        # short sleeps in a row do not add up the error): a sleep of just
        # over three seconds may count two.  Without the sleep both clocks
        # would move by the monotonic clock's second at most.
        s.note(f"the wall clock moved by the sleep {n}", wall >= woken_after - 1, f"{wall} s")
        s.note(f"CLOCK_BOOTTIME counted the sleep {n}", boot >= woken_after - 1, f"{boot} s")
        # What the monotonic clock misses is the sleep: it lags the boot
        # clock by the time the guest was seen suspended, as the persistent
        # clock measures it.
        s.note(f"CLOCK_MONOTONIC did not count the sleep {n}", boot - mono >= woken_after - 1,
               f"monotonic {mono} s, boottime {boot} s")


def interrupts_total(out):
    """The sum of every CPU column of /proc/interrupts."""
    total = 0
    for line in out.splitlines():
        parts = line.split()
        if len(parts) > 1 and parts[0].endswith(":"):
            for p in parts[1:]:
                if not p.isdigit():
                    break
                total += int(p)
    return total


def s3_script(s, cycles=1):
    """Suspend to RAM from busybox: the sleep states offered, one sleep
    (or several) woken by the monitor, then the machine as it was: the
    shell answers, every CPU online, interrupts counting, the log's lines
    and the sleep statistics."""
    s.check("sleep states", "cat /sys/power/state", expect=[r"^freeze mem disk$"])
    s.check("debugfs", "mount -t debugfs debugfs /sys/kernel/debug")
    cpus = s.check("CPUs online", "cat /sys/devices/system/cpu/online", expect=[r"^\d"])
    s.check("callback times on", "echo 1 > /sys/power/pm_print_times; cat /sys/power/pm_print_times",
            expect=[r"^1$"])
    for n in range(1, cycles + 1):
        s3_cycle(s, n)
    s.check("the shell answers", "echo still here", expect=[r"^still here$"])
    if cpus:
        s.check("all CPUs online again", "cat /sys/devices/system/cpu/online",
                expect=["^" + re.escape(cpus.strip().splitlines()[-1]) + "$"])
    a = s.check("interrupts", "cat /proc/interrupts", expect=[r"LOC:|timer"])
    s.check("a pause", "sleep 1")
    b = s.check("interrupts again", "cat /proc/interrupts", expect=[r"LOC:|timer"])
    if a and b:
        s.note("interrupts go on counting", interrupts_total(b) > interrupts_total(a))
    s.check("the log of the sleep", "dmesg",
            expect=[r"PM: Syncing filesystems", r"ACPI: Preparing to enter system sleep state S3",
                    r"ACPI: Low-level resume complete", r"ACPI: Waking up from system sleep state S3",
                    r"Restarting tasks \.\.\. done\."],
            reject=[r"PM: Device .* failed", r"PM: Some devices failed"])
    s.check("sleep statistics", "cat /sys/kernel/debug/suspend_stats",
            expect=[rf"^success: {cycles}$", r"^fail: 0$"])
    out = s.check("sleep lengths", "cat /sys/kernel/debug/sleep_time", expect=[r"time \(secs\)\s+count"])
    if out:
        counts = [int(m.group(3)) for m in re.finditer(r"^\s*(\d+) - (\d+)\s+(\d+)\s*$", out, re.M)]
        s.note("sleep_time counts every sleep", sum(counts) == cycles, f"{counts}")
    log = s.check("callback times", "dmesg | grep -E 'calling  |call .* returned'", expect=[r"calling  "])
    if log:
        called = re.findall(r"calling  (\S+)\+ @", log)
        returned = re.findall(r"call (\S+)\+ returned (-?\d+) after", log)
        bad = [f"{d} returned {r}" for d, r in returned if r != "0"]
        unanswered = sorted(set(called) - {d for d, _ in returned})
        # PCI functions and the serial ports are among the devices with
        # callbacks on this machine.
        s.note("every callback logged and answered 0",
               called and not bad and not unanswered and any(d.startswith("0000:00:") for d in called)
               and any(d.startswith("serial8250") for d in called),
               f"{len(set(called))} devices; " + "; ".join(bad + [f"{d} never returned" for d in unanswered])[:500])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


def s3_ten_script(s):
    """Ten sleeps in a row."""
    s3_script(s, cycles=10)


def s3_net_script(s):
    """ne2k_pci up with its lease, one suspend to RAM, then the card
    still works: its PCI header, its interrupt line and the link came
    back, and ping reaches the gateway and the name server."""
    c = s.check
    ne2k_up(s)
    c("ping before the sleep", "ping -c 1 10.0.2.2", timeout=60, expect=[r"1 packets transmitted, 1 packets received"])
    s3_cycle(s, 1)
    c("ping the gateway after the sleep", "ping -c 3 10.0.2.2", timeout=60,
      expect=[r"3 packets transmitted, 3 packets received"])
    c("ping the name server after the sleep", "ping -c 1 10.0.2.3", timeout=60,
      expect=[r"1 packets transmitted, 1 packets received"])
    c("no device failed", "dmesg", expect=[r"ACPI: Waking up from system sleep state S3"],
      reject=[r"PM: Device .* failed", r"PM: Some devices failed"])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


SCRIPTS.update({"s3": s3_script, "s3-ten": s3_ten_script, "s3-net": s3_net_script})


# ---- QEMU's ib700 watchdog through the watchdog core and the test
# module's ib700 back end, with -watchdog-action debug: QEMU says
# "watchdog: timer fired" on its standard error (merged into the console
# text here) and the guest runs on.
WDT_PARAMS = "/sys/module/wdt_test/parameters"


def wdt_ib700_script(s):
    """busybox watchdog -T 2 -t 1 keeps the board quiet while the guest
    pings it six times (counted by the driver, not timed by the host)
    and stops it with 'V' on SIGTERM; then a close without 'V' leaves it
    running, the kernel says so and the board fires."""
    c = s.check
    c("the ib700 back end is watchdog0 and /dev/watchdog",
      "insmod /root/wdt_test.ko ib700=1 && cat /sys/class/watchdog/watchdog0/dev && ls -1 /dev/watchdog /dev/watchdog0",
      expect=[r"^\d+:0$", r"^/dev/watchdog$", r"^/dev/watchdog0$"])
    start = len(s.con.text)
    c("busybox watchdog started", "busybox watchdog -F -T 2 -t 1 /dev/watchdog & WPID=$!; echo started $WPID",
      expect=[r"^started \d+$"])
    c("six pings", f"while [ $(cat {WDT_PARAMS}/ib_pings) -lt 6 ]; do sleep 0.2; done; "
      f"cat {WDT_PARAMS}/ib_code {WDT_PARAMS}/ib_stops", timeout=120, expect=[r"^14\n0$"])
    c("SIGTERM: the daemon stops the board and goes",
      f"kill -TERM $WPID; wait $WPID; cat {WDT_PARAMS}/ib_stops", timeout=60, expect=[r"^[1-9]\d*$"])
    c("stopped with the magic character", "dmesg", reject=[r"watchdog did not stop!"])
    s.note("the board stayed quiet", "watchdog: timer fired" not in s.con.text[start:])

    start = len(s.con.text)
    c("a close without 'V' leaves it running", "exec 3>/dev/watchdog; exec 3>&-; dmesg | tail -n 5",
      expect=[r"watchdog: watchdog0: watchdog did not stop!"])
    fired = s.con.wait_for(r"watchdog: timer fired", start, s.step_timeout)
    s.note("QEMU: watchdog: timer fired", fired is not None)
    c("the guest runs on", "echo alive", expect=[r"^alive$"])
    c("stopped for good with 'V'", f"b=$(cat {WDT_PARAMS}/ib_stops); printf V >/dev/watchdog; "
      f"echo stops $(( $(cat {WDT_PARAMS}/ib_stops) - b ))", expect=[r"^stops 1$"])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


SCRIPTS.update({"wdt-ib700": wdt_ib700_script})


# ---- The virtual consoles from the PC's own keyboard and screen: keys
# typed through the monitor's sendkey, the screen read back with
# screendump and compared with /dev/vcsa, the mouse through mouse_move.

def _vga_screendump_module():
    spec = importlib.util.spec_from_file_location(
        "vga_screendump", os.path.join(os.path.dirname(os.path.abspath(__file__)), "vga-screendump.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def guest_bytes(s, name, path):
    """The bytes of a guest file, read over ttyS0 through od; None when
    the step failed."""
    out = s.check(name, f"od -An -tx1 -v {path}", timeout=max(s.step_timeout, 120))
    if out is None:
        return None
    return _vga_screendump_module().od_to_bytes(out)


def wait_in_guest(s, name, condition, tries=600):
    """A guest-side condition, looked at every tenth of a second until it
    holds; the bound only says "it never came"."""
    return s.check(name, f"i=0; until {condition}; do i=$((i+1)); [ $i -ge {tries} ] && break; "
                         f"usleep 100000; done; {condition}", timeout=max(s.step_timeout, tries / 10 + 60))


def on_tty1_shell(s):
    """Logs root in on tty1 by typing on the keyboard; True once the shell
    there answers."""
    if wait_in_guest(s, "getty on tty1 asks for a name", "grep -q 'login:' /dev/vcs1") is None:
        return False
    s.type_on_screen("root\n")
    # The shell's prompt on tty1 shows the user's name and a "#".
    # The shell's prompt is then the last text on the screen.
    return wait_in_guest(s, "root's shell on tty1", "grep -q '# *$' /dev/vcs1") is not None


def typed_marker(s, name, line, marker):
    """Types `line` on tty1's keyboard; the marker must reach ttyS0."""
    start = len(s.con.text)
    s.type_on_screen(line + "\n")
    # The marker can land right after the serial shell's prompt, on its
    # line, where the search begins (hence a look behind, not a line start).
    m = s.con.wait_for(rf"(?:^|(?<=# )){re.escape(marker)}\s*$", start, s.step_timeout)
    why = ""
    if m is None:
        # What the keyboard typed, as the screen shows it.
        got = s.run("fold -w 80 /dev/vcs1 | grep -v '^ *$' | tail -n 3")
        why = "the marker never reached ttyS0; tty1 ends: " + (repr(got[1].strip()) if got else "(unread)")
    s.note(name, m is not None, why)
    return m is not None


def screen_agrees(s, name, font_path="/tmp/font", expect_agree=True, font=None):
    """The screen dump, read with the guest's font, against /dev/vcsa1."""
    vs = _vga_screendump_module()
    tmp = tempfile.mkdtemp(prefix="tovix-screen-")
    try:
        if font is None:
            if s.check(f"{name}: the console's font", f"vtfont /dev/tty1 {font_path}",
                       expect=[r"^vtfont: 8x16 (256|512)$"]) is None:
                return False
            font = guest_bytes(s, f"{name}: font bytes", font_path)
            if font is None:
                return False
        ppm = s.screendump(os.path.join(tmp, "screen.ppm"))
        cells = guest_bytes(s, f"{name}: /dev/vcsa1", "/dev/vcsa1")
        if cells is None:
            return False
        glyphs, height = vs.read_font(font)
        with open(ppm, "rb") as f:
            screen = vs.read_ppm(f.read())
        problems = vs.compare(screen, glyphs, height, vs.read_vcsa(cells))
        ok = (not problems) == expect_agree
        s.note(name, ok, "" if ok else ("; ".join(problems[:5]) if problems else "the screen matched"))
        return ok
    except (vs.DumpError, OSError, RuntimeError) as e:
        s.note(name, False, str(e))
        return False
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def psf1_with_glyph(font, ch, rows):
    """A 256-glyph, 16-line PSF1 font of the raw font `font` (32-byte
    slots) with glyph `ch` replaced by `rows`."""
    body = bytearray()
    for g in range(256):
        body += bytes(rows) if g == ch else font[32 * g:32 * g + 16]
    return b"\x36\x04\x00\x10" + bytes(body)


def send_file(s, name, path, data, chunk=192):
    """Writes `data` to a guest file with printf's octal escapes, a chunk
    a command."""
    if s.check(f"{name}: empty {path}", f": > {path}") is None:
        return False
    for at in range(0, len(data), chunk):
        esc = "".join(f"\\{b:03o}" for b in data[at:at + chunk])
        if s.check(f"{name}: bytes {at}-", f"printf '{esc}' >> {path}") is None:
            return False
    return s.check(f"{name}: size", f"wc -c < {path}", expect=[rf"^\s*{len(data)}$"]) is not None


def vt_script(s):
    c = s.check
    c("the VGA console", "dmesg", expect=[r"Console: colour VGA\+ 80x25"])
    c("tty0 and the first consoles", "ls /sys/class/tty/tty0 /sys/class/tty/tty1 /dev/vcs1 /dev/vcsa1 >/dev/null")
    if not on_tty1_shell(s):
        return
    typed_marker(s, "typed on tty1 reaches ttyS0", "echo typed-on-tty1 > /dev/ttyS0", "typed-on-tty1")
    screen_agrees(s, "screen dump equals /dev/vcsa1")

    # Switching by keyboard and back by chvt.
    s.sendkey("alt-f2")
    wait_in_guest(s, "alt-f2 shows tty2", "grep -qx tty2 /sys/class/tty/tty0/active")
    c("chvt 1", "chvt 1 && cat /sys/class/tty/tty0/active", expect=[r"^tty1$"])

    # A program on a new console, and the console let go again.
    # The child leads a session on tty3; its exit hangs tty3 up, so
    # busybox's openvt, switching back through its own tty3 descriptor,
    # gets EIO and exits 1 (the kernel is right): the switch back is
    # chvt's.
    c("openvt on tty3", "openvt -c 3 -s -w -- sh -c 'echo on-tty3 > /dev/ttyS0'", status=1,
      expect=[r"^on-tty3$"])
    c("deallocvt 3", "chvt 1; deallocvt 3 && ! test -e /sys/class/vc/vcs3 && cat /sys/class/tty/tty0/active",
      expect=[r"^tty1$"])

    # The keymap written out and read back in: typing still works.
    c("dumpkmap and loadkmap", "dumpkmap > /tmp/k && loadkmap < /tmp/k && test -s /tmp/k")
    typed_marker(s, "typing after loadkmap", "echo after-loadkmap > /dev/ttyS0", "after-loadkmap")

    # A font of the test's own with another "A": the next dump shows it.
    c("As on tty1", "echo AAAA > /dev/tty1")
    if c("the font before", "vtfont /dev/tty1 /tmp/font0", expect=[r"^vtfont: 8x16 256$"]) is not None:
        old = guest_bytes(s, "the font before: bytes", "/tmp/font0")
        if old is not None:
            new_a = [0xff, 0x81, 0xbd, 0xa5, 0xa5, 0xbd, 0x81, 0xff] * 2
            psf = psf1_with_glyph(old, ord("A"), new_a)
            if send_file(s, "the test's font", "/tmp/a.psf", psf):
                c("loadfont", "loadfont < /tmp/a.psf")
                screen_agrees(s, "the dump shows the new A", font=psf)
                screen_agrees(s, "the old font no longer fits", expect_agree=False, font=old)
                back = psf1_with_glyph(old, ord("A"), old[32 * ord("A"):32 * ord("A") + 16])
                if send_file(s, "the first font", "/tmp/old.psf", back):
                    c("the first font back", "loadfont < /tmp/old.psf")
                    screen_agrees(s, "the dump shows the first A again", font=old)

    c("setkeycodes e001 130", "setkeycodes e001 130")

    # SysRq: the keyboard's is masked by default, the trigger file is not.
    # (The kernel's own lines are read back with dmesg: the session's
    # console text keeps them apart from the commands' output.)
    c("no refusal yet", "! dmesg | grep -q 'This sysrq operation is disabled'")
    s.sendkey("alt-sysrq-t")
    wait_in_guest(s, "alt-sysrq-t is disabled", "dmesg | grep -q 'SysRq : This sysrq operation is disabled\\.'")
    c("sysrq-trigger t", "echo t > /proc/sysrq-trigger; dmesg | tail -200",
      expect=[r"task\s+PC stack\s+pid father", r"^.*\binit\b"], timeout=120)
    # The mouse (mouse_move, mouse_button) is left to the serial I/O bus's
    # suite: the image the sessions boot has no PS/2 mouse driver.


def vt_kbd_script(s):
    """kbd's own tools on tty1 (the real-programs archive)."""
    c = s.check
    c("the VGA console", "dmesg", expect=[r"Console: colour VGA\+ 80x25"])
    c("fgconsole", "fgconsole < /dev/tty1", expect=[r"^1$"])
    c("screendump 1", "echo written-to-tty1 > /dev/tty1; screendump 1", expect=[r"written-to-tty1"])
    for mode, word in (("-s", "raw \\(scancode\\)"), ("-k", "mediumraw \\(keycode\\)"), ("-u", "Unicode \\(UTF-8\\)")):
        # -f: kbd_mode asks for it before leaving a raw mode.
        c(f"kbd_mode {mode}", f"kbd_mode -f {mode} -C /dev/tty1 && kbd_mode -C /dev/tty1", expect=[rf"{word}"])
    c("setleds +num", "setleds -D +num < /dev/tty1 && setleds < /dev/tty1", expect=[r"NumLock on"])
    # A 512-glyph PSF2 with a Unicode table: written back the same.
    c("setfont of a 512-glyph PSF2", "setfont -O /tmp/orig.psf -C /dev/tty1 && "
      # Random glyphs, but a blank space (setfont checks glyph 32).
      "dd if=/dev/urandom of=/tmp/g bs=8192 count=1 2>/dev/null && "
      "dd if=/dev/zero of=/tmp/g bs=16 seek=32 count=1 conv=notrunc 2>/dev/null && "
      # PSF2: magic, version 0, header 32, no table yet, 512 glyphs of 16
      # bytes, 16 lines of 8 pixels.
      "printf '\\162\\265\\112\\206\\000\\000\\000\\000\\040\\000\\000\\000\\000\\000\\000\\000"
      "\\000\\002\\000\\000\\020\\000\\000\\000\\020\\000\\000\\000\\010\\000\\000\\000' > /tmp/big.psf && "
      "cat /tmp/g >> /tmp/big.psf && i=0; : > /tmp/tab; while [ $i -lt 512 ]; do "
      "printf '0x%03x U+%04x\\n' $i $((0x4e00 + i)) >> /tmp/tab; i=$((i+1)); done && "
      "psfaddtable /tmp/big.psf /tmp/tab /tmp/big-u.psf && setfont -C /dev/tty1 /tmp/big-u.psf && "
      "setfont -C /dev/tty1 -O /tmp/back.psf && psfgettable /tmp/big-u.psf /tmp/t1 && psfgettable /tmp/back.psf /tmp/t2 && "
      "cmp /tmp/t1 /tmp/t2 && off=33 && { [ \"$(od -An -tx1 -N2 /tmp/back.psf | tr -d ' ')\" != 3604 ] || off=5; } && "
      "tail -c +$off /tmp/back.psf | head -c 8192 | cmp - /tmp/g && echo glyphs-and-pairs-back", timeout=180,
      expect=[r"^glyphs-and-pairs-back$"])
    c("the first font back", "setfont -C /dev/tty1 /tmp/orig.psf")
    c("setvtrgb", "i=0; : > /tmp/pal; for l in r g b; do echo 0,170,0,170,0,170,0,170,85,255,85,255,85,255,85,255 >> /tmp/pal; done; "
      "setvtrgb -C /dev/tty1 /tmp/pal")
    c("one-line keymap", "echo 'keycode 59 = F12' > /tmp/km && loadkeys -C /dev/tty1 /tmp/km && "
      "dumpkeys -C /dev/tty1 | grep '^keycode  59 = F12'", expect=[r"^keycode\s+59 = F12"])
    if "console=tty0" in s.con.args.append:
        c("setlogcons 2", "setlogcons 2 < /dev/tty1 && echo log-on-tty2 > /dev/kmsg && grep -q log-on-tty2 /dev/vcs2 && echo on-tty2",
          expect=[r"^on-tty2$"])
    # The device stressor's helper threads leave only when its time is up,
    # whatever the operation count: the four files are stressed side by
    # side, each run waited for and its status kept.
    files = ["/dev/tty0", "/dev/tty2", "/dev/vcsa1", "/dev/input/mice"]
    c("stress-ng --dev", " ".join(f"stress-ng --dev 2 --dev-file {f} --dev-ops 200 -t 30 & p{i}=$!;"
                                  for i, f in enumerate(files)) +
      " st=0; " + " ".join(f"wait $p{i} || st=$?;" for i in range(len(files))) + " exit_st() { return $1; }; exit_st $st",
      timeout=600, expect=[r"dev: 1 of 1 devices opened and exercised", r"successful run completed"], reject=[r"failed: [1-9]", r"unsuccessful run"])


def vt_none_script(s):
    """No display adapter (-vga none): the dummy console keeps the
    consoles, whose text the screen-memory devices still show."""
    c = s.check
    c("the dummy console", "dmesg", expect=[r"Console: colour dummy device 80x25"],
      reject=[r"Console: colour VGA"])
    c("text kept without a screen", "echo kept-without-a-screen > /dev/tty1 && grep -c kept-without-a-screen /dev/vcs1",
      expect=[r"^1$"])


def vt_mouse_script(s):
    """QEMU's PS/2 mouse behind the mouse device: the test image's `tps2m`
    drives the AUX port, and what the monitor's mouse does reaches a
    reader of /dev/input/mice as 3-byte PS/2 packets."""
    c = s.check
    if not c("the PS/2 mouse behind the mouse device", "cat /proc/bus/input/devices",
             expect=[r"tps2m PS/2 mouse", r"H: Handlers=.*mouse0"]):
        return
    # The shell holds the mouse device open, so what the mouse does from
    # now on is queued for it; the read below waits for the packets.
    if not c("the mouse device opened", "exec 3</dev/input/mice"):
        return
    s.mouse_move(10, 0)
    s.mouse_button(1)
    s.mouse_button(0)
    out = c("three packets of three bytes", "dd bs=3 count=3 <&3 2>/dev/null | od -An -tu1 -v -w3",
            expect=[r"^\s*\d+\s+\d+\s+\d+\s*$"])
    c("the mouse device closed", "exec 3<&-")
    if out is None:
        return
    packets = [[int(v) for v in line.split()] for line in out.splitlines()
               if re.fullmatch(r"\s*\d+\s+\d+\s+\d+\s*", line)]
    name = "a motion to the right, then the left button down and up"
    ok = (len(packets) == 3 and all(len(p) == 3 and p[0] & 0x08 for p in packets)
          and 0 < packets[0][1] < 128 and packets[0][0] & 0x07 == 0
          and packets[1][0] & 0x07 == 1 and packets[2][0] & 0x07 == 0)
    s.note(name, ok, f"packets {packets}")


SCRIPTS.update({"vt": vt_script, "vt-kbd": vt_kbd_script, "vt-none": vt_none_script,
                "vt-mouse": vt_mouse_script})


# Sessions kept beside the tests they belong to: each module's
# register(helpers) returns its scripts; the helpers are this file's
# functions and names (it may be loaded under any module name).
def _session_modules(*paths):
    helpers = argparse.Namespace(**globals())
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    for path in paths:
        spec = importlib.util.spec_from_file_location(
            "sessions_" + os.path.basename(os.path.dirname(path)), os.path.join(root, path))
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        SCRIPTS.update(mod.register(helpers))


_session_modules("tests/user/fb/sess/fb_sessions.py", "tests/user/kexec/kexec_sessions.py",
                 "tests/user/kexec/crash_sessions.py")

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--append", default="")
    ap.add_argument("--memory", default="256M")
    ap.add_argument("--smp", default="1",
                    help="QEMU's -smp value: a count, or with its properties, e.g. 4,maxcpus=8")
    ap.add_argument("--boot-timeout", type=float, default=300, help="seconds to the first prompt")
    ap.add_argument("--step-timeout", type=float, default=60, help="seconds for each command")
    ap.add_argument("--tail", type=int, default=60, help="console lines shown on failure")
    ap.add_argument("--verbose", action="store_true", help="always print the console")
    ap.add_argument("--script", choices=sorted(SCRIPTS), default="shell", help="the session to type")
    ap.add_argument("--smbios", help="SMBIOS strings QEMU gives the firmware (type=1,...)")
    ap.add_argument("--machine", default="pc", help="QEMU's machine, e.g. q35")
    ap.add_argument("--no-debug-exit", action="store_true",
                    help="no isa-debug-exit device: the session's own power-off or reset ends QEMU")
    ap.add_argument("--qemu-arg", action="append", metavar="ARG",
                    help="an extra QEMU option with its value in one word, e.g. "
                         "'-netdev hubport,hubid=0,id=h1' (a second card on a hub)")
    ap.add_argument("--greeting", default=GREETING,
                    help="a regular expression for what the shell prints before its first prompt "
                         "(default: busybox ash's greeting)")
    ap.add_argument("--disk-file", metavar="FILE",
                    help="an ivshmem-plain device whose 64 MiB memory is FILE (created when missing): "
                         "the test block driver's disk that survives a power-off (tbd.ivshmem=1)")
    ap.add_argument("--fresh-disk", action="store_true",
                    help="with --disk-file: start from a new file of zeros (a later boot of the "
                         "session keeps it)")
    ap.add_argument("--wake-after", type=float, metavar="SECONDS",
                    help="wake the guest (the monitor's system_wakeup) once it has been suspended "
                         "for SECONDS; every sleep is woken")
    ap.add_argument("--make-run", action="store_true",
                    help="boot what `make run` boots: the runner's arguments of `make run-args` come first, "
                         "the options given here after them; no isa-debug-exit device, as there")
    ap.add_argument("--make-var", action="append", default=[], metavar="VAR=VALUE",
                    help="with --make-run: a variable of make run's (BUILD=DIR, ARCHIVE=real, FWD=tcp:80, ...)")
    run_qemu.add_net_arguments(ap)
    # --kernel and the like may come from make: its two options first.
    pre = argparse.ArgumentParser(add_help=False)
    pre.add_argument("--make-run", action="store_true")
    pre.add_argument("--make-var", action="append", default=[])
    first, _ = pre.parse_known_args()
    if first.make_run:
        args = ap.parse_args(make_run_args(first.make_var) + sys.argv[1:])
        args.no_debug_exit = True
    else:
        args = ap.parse_args()

    con = Console(args)
    s = Session(con, args.step_timeout, args.greeting)
    why = None
    try:
        if not s.start(0, args.boot_timeout):
            why = con.fatal or f"no shell prompt within {args.boot_timeout} s"
        else:
            try:
                SCRIPTS[args.script](s)
            except Stuck as e:
                why = str(e)
            if s.con.fatal:
                why = s.con.fatal
    finally:
        s.con.stop()
    # A session over two boots (hibernation) shows both consoles.
    text = "\n---- the next boot ----\n".join(s.texts())
    # A script that crashes the kernel on purpose names the report it
    # checked (Session.expected_faults); every other report still fails.
    faults = [f for f in FAULT.findall(text)
              if not any(re.search(p, f) for p in getattr(s, "expected_faults", ()))]
    failed = [r for r in s.results if not r[1]]
    ok = why is None and not failed and not faults
    if args.verbose or not ok:
        lines = text.splitlines()
        shown = lines if args.verbose else lines[-args.tail:]
        print("---- console" + ("" if args.verbose else f" (last {len(shown)} lines)") + " ----")
        print("\n".join(shown))
        print("----")
    for f in faults:
        print(f"shell-session: kernel report: {f.strip()}")
    for name, _, reason in failed:
        print(f"shell-session: failed: {name}: {reason.splitlines()[0]}")
    if why:
        print(f"shell-session: {why}")
    print(f"shell-session: {len(s.results) - len(failed)} of {len(s.results)} steps passed; "
          + ("pass" if ok else "fail"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

