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
    print("test-shell-session: " + ("pass" if not failures else f"{failures} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
