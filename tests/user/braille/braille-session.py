#!/usr/bin/env python3
"""A braille display on the second serial port: the busybox session of
tools/shell-session.py with QEMU's ttyS1 written to a host file, which
this script reads as the display.

The boot names "console=brl=2" (refused: no port name), "console=brl,ttyS1"
and the ordinary serial console.  The session checks that ttyS1 is no
ordinary console, that text written to the foreground terminal arrives as
frames (STX '>' 40 cells, checksum, closing byte) with the right checksum,
and that the PC keyboard's Insert shows the screen window and Right moves
it.

Usage: braille-session.py --display FILE [shell-session options]
"""
import importlib.util
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "..", "tools")

_spec = importlib.util.spec_from_file_location("shell_session", os.path.join(TOOLS, "shell-session.py"))
session = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(session)

WIDTH = 40
# A generous bound for a frame to arrive: it means "never".
FRAME_WAIT = 60


def frames(data):
    """The frames in the display's bytes, in order: (cells, checksum good).
    The serial console turns a newline byte into carriage return and
    newline; the cells never hold a newline, the checksum may."""
    data = data.replace(b"\r\n", b"\n")
    out = []
    i = 0
    while i + 1 < len(data):
        if data[i] != 0x02 or data[i + 1] != ord(">"):
            i += 1
            continue
        j = i + 2
        vals = []
        while j < len(data) and len(vals) < WIDTH + 1:
            c = data[j]
            j += 1
            if c == 0x01:
                if j >= len(data):
                    break
                c = data[j] & ~0x40
                j += 1
            vals.append(c)
        if len(vals) < WIDTH + 1 or j >= len(data):
            break                       # the rest has not arrived yet
        if data[j] != 0x02:
            out.append((None, False))   # no frame: counted as a bad one
            i += 1
            continue
        cells = bytes(vals[:WIDTH])
        want = ord(">")
        for c in cells:
            want ^= c
        out.append((cells.decode("latin-1"), vals[WIDTH] == want))
        i = j + 1
    return out


class Display:
    def __init__(self, path):
        self.path = path

    def frames(self):
        try:
            with open(self.path, "rb") as f:
                return frames(f.read())
        except FileNotFoundError:
            return []

    def wait_line(self, s, line, after=0):
        """Waits until a frame from number `after` on shows `line`; the
        frames seen, or None."""
        line = line.ljust(WIDTH)
        deadline = time.monotonic() + FRAME_WAIT
        while True:
            got = self.frames()
            if any(cells == line for cells, _ in got[after:]):
                return got
            if time.monotonic() > deadline:
                return None
            s.con.pump(0.2)


def braille_script(s, display):
    c = s.check
    c("ttyS1 is no ordinary console", "cat /proc/consoles",
      reject=[r"^ttyS1\b"])
    c("the braille console took ttyS1", "dmesg",
      expect=[r"braille: need port name after brl=$"],
      reject=[r"console \[ttyS1\] enabled"])

    # Console mode: the last line the foreground terminal was given.
    n = len(display.frames())
    text = "hello braille"
    if c("text on the foreground terminal", f"printf '\\n{text}\\n' > /dev/tty1") is not None:
        got = display.wait_line(s, text, n)
        s.note("a frame shows the line", got is not None,
               "" if got else f"frames: {[f for f, _ in display.frames()[n:]][-5:]}")
        if got is not None:
            # Each character gives a frame of the line so far.
            shown = [cells for cells, _ in got[n:]]
            s.note("the line grows one character a frame",
                   all(text[:k].ljust(WIDTH) in shown for k in range(1, len(text) + 1)),
                   repr([f.rstrip() for f in shown]))
    bad = [f for f, ok in display.frames() if not ok]
    s.note("every frame's checksum is right", not bad and display.frames(), repr(bad[:3]))

    # Review mode: Insert shows the window where the cursor is, Right
    # moves it 40 columns on.  The screen is cleared and a line of 60
    # characters written; the cursor goes back to its start.
    row = "".join(chr(ord("A") + i % 26) for i in range(60))
    if c("a screen to review", f"printf '\\033[H\\033[J{row}\\r' > /dev/tty1") is not None:
        n = len(display.frames())
        s.sendkey("insert")
        s.note("insert shows the screen window", display.wait_line(s, row[:WIDTH], n) is not None)
        n = len(display.frames())
        s.sendkey("right")
        s.note("right moves the window", display.wait_line(s, row[WIDTH:], n) is not None)
        n = len(display.frames())
        s.sendkey("left")
        s.note("left moves it back", display.wait_line(s, row[:WIDTH], n) is not None)
        # Back to console mode; the lock keys beep (the boot turns the
        # sound on) and leave the line alone.
        s.sendkey("insert")
        s.sendkey("caps_lock")
        s.sendkey("caps_lock")
    bad = [f for f, ok in display.frames() if not ok]
    s.note("every frame's checksum is still right", not bad, repr(bad[:3]))
    c("no kernel faults", "dmesg | grep -c -e 'BU[G]: ' -e 'WARNIN[G]: '", status=1, expect=[r"^0$"])
    s.reboot()


def main():
    args = sys.argv[1:]
    if "--display" not in args:
        sys.exit("braille-session.py: --display FILE is needed")
    at = args.index("--display")
    path = os.path.abspath(args[at + 1])
    del args[at:at + 2]
    if os.path.exists(path):
        os.unlink(path)
    # QEMU's second serial port writes to the display file.
    qemu_command = session.run_qemu.qemu_command

    def with_display(ns):
        ns.serial2 = path
        return qemu_command(ns)
    session.run_qemu.qemu_command = with_display
    display = Display(path)
    session.SCRIPTS["braille"] = lambda s: braille_script(s, display)
    sys.argv = [sys.argv[0]] + args + ["--script", "braille"]
    session.main()


if __name__ == "__main__":
    main()
