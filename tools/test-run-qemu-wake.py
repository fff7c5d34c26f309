#!/usr/bin/env python3
"""The runner's wake-up of a sleeping guest and its disk file: every sleep
is woken once, only after the guest was seen suspended for the time asked
(counted from the first look that saw it asleep), never while it runs or
is merely paused; a disk file is made when missing and an existing one
keeps its bytes."""
import importlib.util
import os
import sys
import tempfile

_spec = importlib.util.spec_from_file_location(
    "run_qemu", os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-qemu.py"))
run_qemu = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_qemu)

ECHO = "i\x1b[K\x1b[Dinfo status\x1b[K\r\n"

# (reply, the state it names)
STATUS_CASES = [
    (ECHO + "VM status: paused (suspended)\r\n(qemu) ", "paused (suspended)"),
    (ECHO + "VM status: running\r\n(qemu) ", "running"),
    (ECHO + "VM status: paused (prelaunch)\r\n(qemu) ", "paused (prelaunch)"),
    ("(qemu) ", None),
]

R, S, P = "running", "paused (suspended)", "paused (prelaunch)"

# (name, after, [(time of the look, the status it reads)], times at which a wake-up must be sent)
WAKE_CASES = [
    ("woken once it slept long enough", 3, [(0, R), (1, S), (2, S), (3.9, S), (4.1, S), (4.4, S), (5, R)], [4.1]),
    # The guest still reads suspended right after the wake-up: no second
    # wake-up until it was seen running and went to sleep again.
    ("one wake-up per sleep", 1, [(0, S), (1, S), (1.2, S), (5, S), (6, R), (7, S), (7.5, S), (8, S)], [1, 8]),
    ("a running or paused guest is left alone", 0, [(0, R), (1, P), (2, R), (3, P)], []),
    # A sleep that ended by itself (another wake-up source) is not woken,
    # and the next one is timed from its own start.
    ("each sleep timed from its start", 2, [(0, S), (1, R), (2, S), (3, S), (4, S)], [4]),
    ("without a time only by hand", None, [(0, S), (100, S)], []),
]


def run_wake_case(after, looks):
    at = [0.0]
    replies = []
    sent = []

    def ask(command):
        if command == "system_wakeup":
            sent.append(at[0])
            return "(qemu) "
        return replies.pop(0)

    w = run_qemu.Waker("/nonexistent", after, clock=lambda: at[0], ask=ask)
    for t, status in looks:
        at[0] = t
        replies.append(f"{ECHO}VM status: {status}\r\n(qemu) ")
        w.poll()
        # A look between the waker's own intervals asks nothing.
        replies.clear()
    return sent, w


def main():
    failures = 0
    for reply, want in STATUS_CASES:
        got = run_qemu.vm_status(reply)
        if got != want:
            print(f"FAIL status of {reply!r}: {got!r}, wanted {want!r}")
            failures += 1
    for name, after, looks, want in WAKE_CASES:
        sent, w = run_wake_case(after, looks)
        if sent != want:
            print(f"FAIL {name}: wake-ups at {sent}, wanted {want}")
            failures += 1
        elif w.wakeups != len(want):
            print(f"FAIL {name}: counted {w.wakeups} wake-ups")
            failures += 1
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "disk,1")
        opts = run_qemu.disk_options(path)
        if os.path.getsize(path) != run_qemu.DISK_SIZE:
            print(f"FAIL a new disk file is {os.path.getsize(path)} bytes")
            failures += 1
        # A comma in the path is doubled, or QEMU would read an option.
        if "mem-path=" + path.replace(",", ",,") + ",share=on" not in opts[1] or opts[2:] != \
                ["-device", "ivshmem-plain,memdev=m"]:
            print(f"FAIL options {opts}")
            failures += 1
        with open(path, "r+b") as f:
            f.seek(4096)
            f.write(b"SWAPSPACE2")
        run_qemu.disk_options(path)
        with open(path, "rb") as f:
            f.seek(4096)
            if f.read(10) != b"SWAPSPACE2":
                print("FAIL an existing disk file lost its bytes")
                failures += 1
        # A fresh disk is zeros again.
        run_qemu.disk_options(path, fresh=True)
        with open(path, "rb") as f:
            f.seek(4096)
            if f.read(10) != bytes(10) or os.path.getsize(path) != run_qemu.DISK_SIZE:
                print("FAIL a fresh disk file kept old bytes")
                failures += 1
    print("test-run-qemu-wake: " + ("pass" if not failures else f"{failures} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
