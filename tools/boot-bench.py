#!/usr/bin/env python3
"""The start-up's cost for `make bench`: guest instructions from the
kernel's first instruction to the first instruction of /init, with the
start-up steps that cost most.

Boots `vmtovix` with the busybox archive under -icount shift=0,sleep=off
(halted time jumps to the next timer rather than following the host's
clock), as `make run` boots it without a network, plus "initcall_debug
loglevel=8" so that every initcall's cost is on the console.  The kernel
keeps the time-stamp counter of its first instruction (startup_32) and of the moment the first
program's execution succeeded in `boot_tsc_stamps`; once busybox's shell
has said it runs, gdb reads the pair through QEMU's gdb stub.  Under
-icount shift=0 the counter counts guest instructions (and the
nanoseconds of virtual time the processor spends halted), so the
difference is the figure, printed as "bench-data: boot FIGURE 0".

The steps: each initcall by its "initcall ... after N usecs" line (N is
nanoseconds shifted right by 10, and the clock runs at the counter's
1 GHz: N * 1024 instructions), and, outside the initcalls, the stretches
between two console lines by their time stamps (named by the line that
ends them), and the stretch before the kernel's clock started (all of the
figure that the time stamps do not cover).  The debug lines add their own
printing to the figure; the steps' figures do not hold it.

    tools/boot-bench.py                 # the figure and the top ten
    tools/boot-bench.py -n 25 --console
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import threading
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# As `make run` boots the busybox archive with NET=none.
APPEND = "earlyprintk=serial,ttyS0,115200 initcall_debug loglevel=8 console=ttyS0,115200"
# busybox's shell prints this once /init (busybox init) has started it.
SHELL_UP = "built-in shell"

STAMP = re.compile(r"^\[ *(\d+)\.(\d+)\] (.*)$")
RETURNED = re.compile(r"^initcall (.+?)(?:\+0x[0-9a-f]+/0x[0-9a-f]+)? returned (-?\d+) after (-?\d+) usecs$")
CALLING = re.compile(r"^calling  (.+?)(?:\+0x[0-9a-f]+/0x[0-9a-f]+)? @ \d+$")


def run_qemu_module():
    import importlib.util
    spec = importlib.util.spec_from_file_location("run_qemu", os.path.join(HERE, "run-qemu.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def address_of(image, name):
    out = subprocess.run(["nm", image], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    sys.exit(f"boot-bench: {image} has no symbol {name}")


def steps(lines, figure):
    """(instructions, what) of every step the console shows: the initcalls,
    the stretches between lines outside them, and the part before the
    kernel's clock started."""
    out = []
    inside = False
    last = None
    for line in lines:
        m = STAMP.match(line)
        if not m:
            continue
        ns = int(m.group(1)) * 1000000000 + int(m.group(2).ljust(9, "0")[:9])
        text = m.group(3).strip()
        r = RETURNED.match(text)
        if r:
            out.append((int(r.group(3)) * 1024, f"initcall {r.group(1)}"))
            inside = False
        elif CALLING.match(text):
            inside = True
        elif not inside and last is not None and ns > last:
            out.append((ns - last, f"before the line '{text[:70]}'"))
        last = ns
    if last is not None:
        # The time stamps count from the clock's start; the figure from
        # the first instruction.  The last line comes shortly before /init.
        out.append((figure - last, "before the kernel's clock started (startup_32 to the TSC's set-up)"))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("-n", "--top", type=int, default=10, help="steps shown")
    ap.add_argument("--timeout", type=float, default=900, help="seconds until the shell must be up")
    ap.add_argument("--append", default=APPEND, help="the kernel's command line")
    ap.add_argument("--console", action="store_true", help="print the guest's console at the end")
    args = ap.parse_args()
    if not shutil.which("gdb"):
        sys.exit("boot-bench: needs gdb (for QEMU's gdb stub)")
    kernel = os.path.join(args.build, "vmtovix")
    initrd = os.path.join(args.build, "busybox-archive", "busybox.cpio.gz")
    stamps = address_of(kernel, "boot_tsc_stamps")
    rq = run_qemu_module()
    port = rq.free_port("tcp")
    qargs = types.SimpleNamespace(
        machine=None, cpu=rq.CPU, memory="256M", smp=1, kernel=kernel, initrd=initrd, append=args.append,
        qemu_arg=[f"-gdb tcp:127.0.0.1:{port}"], rtc=None, smbios=None, icount=0, icount_sleep_off=True,
        interactive=False, serial2=None, nic=None, hostfwd=[], net_dump=None)
    cmd = rq.qemu_command(qargs)
    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines, up = [], threading.Event()

    def reader():
        for raw in qemu.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            lines.append(line)
            if SHELL_UP in line:
                up.set()
    t = threading.Thread(target=reader, daemon=True)
    t.start()
    try:
        if not up.wait(args.timeout):
            print("\n".join(lines[-40:]))
            sys.exit(f"boot-bench: busybox's shell did not start within {args.timeout:.0f} s")
        gdb = subprocess.run(["gdb", "-nx", "-batch", "-ex", "set architecture i386",
                              "-ex", f"target remote 127.0.0.1:{port}", "-ex", f"x/4wx {stamps:#x}",
                              "-ex", "detach"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=120)
    finally:
        qemu.kill()
        qemu.wait()
        t.join(5)
    m = re.search(r":\s*(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)", gdb.stdout)
    if not m:
        print(gdb.stdout[-2000:], gdb.stderr[-2000:])
        sys.exit("boot-bench: gdb could not read the kernel's stamps")
    words = [int(w, 16) for w in m.groups()]
    start, end = words[0] | words[1] << 32, words[2] | words[3] << 32
    if not end or end < start:
        sys.exit(f"boot-bench: no stamp for /init's start (stamps {start:#x}, {end:#x})")
    figure = end - start
    if args.console:
        print("\n".join(lines))
    mhz = next((l.split("Detected ")[1] for l in lines if "tsc: Detected" in l), "?")
    print(f"bench-data: boot {figure} 0")
    print(f"boot-bench: {figure} instructions from startup_32 to /init (the counter at {mhz})")
    top = sorted(steps(lines, figure), key=lambda s: -s[0])[:args.top]
    for n, what in top:
        print(f"boot-step: {n:12d}  {100 * n / figure:5.1f}%  {what}")


if __name__ == "__main__":
    main()
