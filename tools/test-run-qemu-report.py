#!/usr/bin/env python3
"""Expected output is found in a line a kernel message cut into; the
runner's failure output names the console's first kernel report:
where it starts (the first report line, not a later one that is only its
fallout), and where its trace ends."""
import importlib.util
import os
import sys

_spec = importlib.util.spec_from_file_location(
    "run_qemu", os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-qemu.py"))
run_qemu = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_qemu)

CASES = [
    # (name, console lines, expected (start, end) or None)
    ("none", ["[    0.1] Linux", "ktest: ok a", "real: ok BUG: not a report"], None),
    ("the first of two", ["[    1.0] x", "[    2.0] BUG: Bad page state in process t  pfn:01234",
                          "[    2.0] page:c1000000", "[    2.1] ---[ end trace 1a ]---",
                          "[    3.0] int3: 0000 [#2] PREEMPT SMP", "[    3.1] ---[ end trace 1b ]---"], (1, 4)),
    ("a panic's end", ["[    5.0] Kernel panic - not syncing: Fatal exception", "[    5.0] x",
                       "[    5.0] ---[ end Kernel panic - not syncing: Fatal exception"], (0, 3)),
    ("a warning without an end ends with its call trace",
     ["[    0.0] WARNING: This combination of AMD processors is not suitable for SMP.", "[    0.0] CPU: 1 PID: 0",
      "[    0.0] Call Trace:", "[    0.0]  [<c03ea5ae>] dump_stack+0xde/0x120", "[    0.0]  <IRQ> ",
      "[    0.0]  [<c0171b83>] init_amd+0x723/0x7e0", "[    0.2]  #2", "[    0.3] x"], (0, 6)),
    ("a report without an end stops at the limit", ["[    1.0] WARNING: CPU: 0 PID: 1"] + ["[    1.0] y"] * 500,
     (0, 120)),
]


# (console, pattern, found?): a kernel line cutting into a program's line.
OUTPUT_CASES = [
    ("real: ok [    2.677374] tsc: Refined TSC clocksource calibration: 2245.780 MHz\nacct.sh (0 s)\n",
     "real: ok acct.sh", True),
    ("real: ok acct.sh (0 s)\n", "real: ok acct.sh", True),
    # A message at the start of a line is not a cut-in: nothing joins.
    ("real: ok\n[    2.6] tsc: x\nacct.sh\n", "real: ok acct.sh", False),
    ("real: fail acct.sh\n", "real: ok acct.sh", False),
]


def main():
    failures = 0
    for text, pattern, want in OUTPUT_CASES:
        if run_qemu.output_found(pattern, text) != want:
            print(f"FAIL output {pattern!r} in {text!r}: expected found={want}")
            failures += 1
    for name, lines, want in CASES:
        got = run_qemu.first_report(lines)
        if got != want:
            print(f"FAIL {name}: {got} != {want}")
            failures += 1
    print("run-qemu report: " + ("ok" if not failures else f"{failures} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
