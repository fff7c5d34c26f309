#!/usr/bin/env python3
"""The firmware restart on busybox: the runner of tools/shell-session.py
with one more script.

  restart-bios  ("reboot=b"): `reboot -f` goes back to real mode and
                jumps to the firmware's reset vector; the firmware resets
                the machine, which boots the kernel a second time; that
                boot powers off.

The machine may reboot here (no -no-reboot), and QEMU logs each processor
reset with the processor's state just before it (-d cpu_reset).  The
reset after `reboot -f` must have been asked for by code in the
firmware's area (0xE0000-0xFFFFF, real mode or the firmware's own
protected mode): the kernel's own restarts (keyboard controller, reset
register, triple fault) show the kernel's code segment, a fault in the
real-mode blob the blob's segment below 1 MiB.
"""
import importlib.util
import os
import re
import sys
import tempfile

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "shell_session", os.path.join(_here, "..", "..", "..", "tools", "shell-session.py"))
ss = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ss)

# A reset boots the machine again in the same run.
_qemu_command = ss.run_qemu.qemu_command


def qemu_command_rebooting(ns):
    return [a for a in _qemu_command(ns) if a != "-no-reboot"]


ss.run_qemu.qemu_command = qemu_command_rebooting

BANNER = r"Kernel command line: "


def restart_bios_script(s):
    s.check("the boot line asks for the firmware restart", "cat /proc/cmdline", expect=[r"reboot=b"])
    name = "reboot -f comes back through the firmware"
    if not s.prompt():
        s.note(name, False, "no prompt before the command")
        return
    start = len(s.con.text)
    s.typed("reboot -f\n")
    m = s.con.wait_for(r"reboot: Restarting system", start, s.step_timeout)
    if not m:
        s.note(name, False, "no restart message")
        return
    second = s.con.wait_for(BANNER, m.end(), s.step_timeout)
    if not second:
        s.note(name, False, f"no second boot within {s.step_timeout} s")
        return
    s.note(name, True)
    if not s.start(second.end(), s.step_timeout):
        s.note("the second boot's shell", False, "no prompt")
        return
    # The second boot powers the machine off, so that QEMU ends by itself
    # and its log is complete.
    s.end_with("poweroff -f", 0, expect=[r"reboot: Power down"])


ss.SCRIPTS["restart-bios"] = restart_bios_script

# One logged reset: the processor's EIP, code selector and base.
ENTRY = re.compile(r"CPU Reset \(CPU 0\)\n(?:.*\n)*?EIP=([0-9a-f]{8}) .*\n(?:.*\n)*?CS =([0-9a-f]{4}) ([0-9a-f]{8})")


def firmware_requested(log):
    """Whether the reset after the first boot came from the firmware: the
    log's first two entries are QEMU's own at power-on."""
    found = ENTRY.findall(log)
    if len(found) < 3:
        return False, f"{len(found)} resets logged, no restart"
    eip, sel, base = found[2]
    where = (int(base, 16) + int(eip, 16)) & 0xFFFFFFFF
    if not 0xE0000 <= where <= 0xFFFFF:
        return False, f"the reset came from {where:#x} (CS {sel}), not from the firmware"
    return True, f"reset requested at {where:#x} (CS {sel})"


if __name__ == "__main__":
    log_dir = tempfile.mkdtemp(prefix="tovix-restart-")
    keep = os.environ.get("RESTART_KEEP_LOG")
    log_path = os.path.join(log_dir, "reset.log")
    sys.argv += ["--qemu-arg=-d cpu_reset", f"--qemu-arg=-D {log_path}"]
    try:
        ss.main()
        status = 0
    except SystemExit as e:
        status = e.code or 0
    text = open(log_path, errors="replace").read() if os.path.exists(log_path) else ""
    ok, why = firmware_requested(text)
    print(f"restart-session: {'ok' if ok else 'FAIL'}: {why}", flush=True)
    if keep:
        print(f"restart-session: log kept in {log_path}")
    else:
        if os.path.exists(log_path):
            os.unlink(log_path)
        os.rmdir(log_dir)
    sys.exit(status if status else (0 if ok else 1))
