#!/usr/bin/env python3
"""The session tool's reading of the console: a position taken between two
pieces of output must stay valid once the rest arrives, wherever QEMU's
output happens to be cut."""
import importlib.util
import os
import re
import sys

_spec = importlib.util.spec_from_file_location(
    "shell_session", os.path.join(os.path.dirname(os.path.abspath(__file__)), "shell-session.py"))
ss = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ss)


class FakeConsole(ss.Console):
    def __init__(self):  # no QEMU: only the text handling
        self.raw = bytearray()
        self.text = ""
        self.fatal = None


def main():
    failures = 0
    # The prompt, busybox's cursor query after it, then the echo of what
    # was typed once the prompt showed; cut at every byte of the query.
    prompt, query, echo = b"TVX# ", b"\x1b[6n", b"cat\r\n"
    for cut in range(len(query) + 1):
        c = FakeConsole()
        c.take(prompt + query[:cut])
        start = len(c.text)  # where the harness expects the echo
        c.take(query[cut:] + echo)
        if not re.compile(r"cat$", re.M).search(c.text, start) or c.text != "TVX# cat\n":
            print(f"FAIL cut {cut}: text {c.text!r}, echo searched from {start}")
            failures += 1
    # Sequences that are complete, and text that only looks like one, are
    # never held back.
    for raw, text in [(b"a\x1b[0mb", "ab"), (b"x\x1b(B", "x"), (b"50%[", "50%[")]:
        c = FakeConsole()
        c.take(raw)
        if c.text != text:
            print(f"FAIL {raw!r}: text {c.text!r}, wanted {text!r}")
            failures += 1
    # A kernel message that broke into the shell's greeting: the greeting
    # is still found, and the position after it in the console's own text
    # is right after its last character, before the prompt that follows.
    for text in ["x\nBusyBox built-in shell (a[    4.085418] tsc: Refined\nsh)\nEnter\n/ # ",
                 "x\nBusyBox built-in shell (ash)\nEnter\n/ # ",
                 "x\nBusy[    1.000000] a\nBox built-in shell (ash)[    2.000000] b\n\nEnter\n/ # "]:
        cleaned = ss.KERNEL_LINE.sub("", text[2:])
        m = re.search(ss.GREETING, cleaned)
        at = m and ss.raw_offset(text, 2, m.end())
        if not m or text[at - 1] != ")" or "/ # " not in text[at:]:
            print(f"FAIL greeting in {text!r}: at {at}")
            failures += 1
    print("test-shell-session: " + ("pass" if not failures else f"{failures} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
