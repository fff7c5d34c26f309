#!/usr/bin/env python3
"""`make run`'s variables as the Makefile turns them into the runner's
arguments (`make run-args`, which builds nothing): the defaults, each
variable's effect, the ISA card's place told alike to QEMU and to the
driver, values refused before any build, `make help`'s table against what
the defaults really are, and (given the build directory) the RAM disks
named being the ones the build makes."""
import importlib.util
import os
import re
import sys

_spec = importlib.util.spec_from_file_location(
    "shell_session", os.path.join(os.path.dirname(os.path.abspath(__file__)), "shell-session.py"))
ss = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ss)


def parsed(variables):
    """run-args as {option: [values]} and the append's words."""
    got = ss.make("run-args", variables)
    if got.returncode != 0:
        return None, got.stderr
    lines = got.stdout.splitlines()
    opts = {}
    for opt, val in zip(lines[::2], lines[1::2]):
        opts.setdefault(opt, []).append(val)
    return opts, opts.get("--append", [""])[0].split()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else None
    base = [f"BUILD={build}"] if build else []
    failures = []

    def check(name, ok, why=""):
        if not ok:
            failures.append(name)
            print(f"FAIL {name}" + (f": {why}" if why else ""))

    opts, words = parsed(base)
    check("defaults: run-args", opts is not None, words)
    if opts is None:
        return 1
    check("defaults: 2 CPUs, 512 MiB", opts.get("--smp") == ["2"] and opts.get("--memory") == ["512M"], opts)
    check("defaults: ne2k_pci, no forwards", opts.get("--nic") == ["ne2k_pci"] and "--hostfwd" not in opts, opts)
    check("defaults: the busybox archive", opts["--initrd"][0].endswith("/busybox-archive/busybox.cpio.gz"), opts)
    check("defaults: the kernel", opts["--kernel"][0].endswith("/vmtovix"), opts)
    # The early console first; console= last, so that ttyS0 stays
    # /dev/console whatever APPEND adds; the start-up's option between.
    check("defaults: the boot line", words[0] == "earlyprintk=serial,ttyS0,115200"
          and words[-1] == "console=ttyS0,115200" and "netstart=ne2kfront" in words
          and not any(w.startswith("rdinit=") for w in words), words)

    # Each variable against the defaults: what it changes (a table).
    cases = [
        (["NET=none"], lambda o, w: "--nic" not in o and not any(x.startswith("netstart=") for x in w)),
        (["SMP=4", "MEM=1G"], lambda o, w: o["--smp"] == ["4"] and o["--memory"] == ["1G"]),
        (["FWD=tcp:80,udp:53"], lambda o, w: o.get("--hostfwd") == ["tcp:80", "udp:53"]),
        (["FWD=tcp:80 udp:53"], lambda o, w: o.get("--hostfwd") == ["tcp:80", "udp:53"]),
        (["ARCHIVE=real"], lambda o, w: o["--initrd"][0].endswith("/busybox-archive/real-shell.cpio.gz")
         and "rdinit=/sbin/init" in w),
        (["ARCHIVE=busybox"], lambda o, w: o["--initrd"] == opts["--initrd"]),
        # The screen: QEMU's window (or VNC) only when asked for.
        (["VGA=1"], lambda o, w: o.get("--display") == ["window"] and o["--initrd"] == opts["--initrd"]),
        (["VGA=0"], lambda o, w: "--display" not in o),
        # The firmware: the EFI image through the UEFI firmware, else the
        # plain image under SeaBIOS.
        (["EFI=1"], lambda o, w: o["--kernel"][0].endswith("/vmtovix.efi")
         and o.get("--efi", [""])[0].endswith("/ovmf/root/usr/share/OVMF") and o["--initrd"] == opts["--initrd"]),
        (["EFI=0"], lambda o, w: o == opts),
        # After make run's own options (a later option of the same name
        # replaces an earlier one), before console=.
        (["APPEND=netstart= loglevel=8"], lambda o, w: w[-3:] == ["netstart=", "loglevel=8", "console=ttyS0,115200"]
         and w.index("netstart=ne2kfront") < w.index("netstart=")),
    ]
    for variables, ok in cases:
        o, w = parsed(base + variables)
        check(" ".join(variables), o is not None and ok(o, w), o if o is not None else w)

    # The ISA card is where the driver is told to look.
    o, w = parsed(base + ["NIC=ne2k_isa"])
    if o is None:
        check("NIC=ne2k_isa", False, w)
    else:
        m = re.fullmatch(r"ne2k_isa,iobase=(\w+),irq=(\d+)", o["--nic"][0])
        check("NIC=ne2k_isa: the card and the driver agree", bool(m) and f"ne2kfront.io={m.group(1)}" in w
              and f"ne2kfront.irq={m.group(2)}" in w, (o["--nic"], w))

    for variables, word in [(["NIC=e1000"], "NIC"), (["NET=tap"], "NET"), (["ARCHIVE=debian"], "ARCHIVE"),
                            (["VGA=yes"], "VGA"), (["EFI=2"], "EFI"),
                            (["NET=none", "FWD=tcp:80"], "FWD")]:
        got = ss.make("run-args", base + variables)
        check(f"refused: {' '.join(variables)}", got.returncode != 0 and word in got.stderr and not got.stdout,
              got.stderr.strip())

    # `make help`'s table: every variable, and its defaults are the
    # Makefile's (run-args with them given is run-args without).
    got = ss.make("help", [])
    table = dict(re.findall(r"^\s+([A-Z]+)=(\S*)\s", got.stdout, re.M))
    want = {"SMP", "MEM", "NET", "NIC", "FWD", "APPEND", "ARCHIVE", "VGA", "EFI"}
    check("make help lists the variables", set(table) == want, sorted(table))
    if set(table) == want:
        o, _ = parsed(base + [f"{k}={v}" for k, v in table.items()])
        check("make help's defaults are the defaults", o == opts, (table, o))

    if build:
        for variables in ([], ["ARCHIVE=real"]):
            o, _ = parsed(base + variables)
            for path in (o or {}).get("--kernel", []) + (o or {}).get("--initrd", []):
                check(f"built: {path}", os.path.isfile(path))
    print("test-make-run: " + ("pass" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
