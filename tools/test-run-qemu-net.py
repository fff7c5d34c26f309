#!/usr/bin/env python3
"""The runner's network options: a run that asks for no card keeps
-net none; a card sits on netdev n0 of the user-mode network with its host
forwards on distinct free ports, kept for the session and the
environment and told in one line each, and its dump file's commas
escaped."""
import argparse
import importlib.util
import os
import socket
import sys

_spec = importlib.util.spec_from_file_location(
    "run_qemu", os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-qemu.py"))
run_qemu = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_qemu)


def ns(**kw):
    base = dict(cpu=run_qemu.CPU, memory="256M", smp=1, kernel="k", append="", initrd=None, rtc=None,
                icount=None, interactive=False, serial2=None, smbios=None, machine="pc")
    base.update(kw)
    return argparse.Namespace(**base)


def after(cmd, opt):
    return [cmd[i + 1] for i, a in enumerate(cmd) if a == opt]


def main():
    failures = []

    def check(name, ok):
        if not ok:
            failures.append(name)
            print(f"FAIL {name}")

    plain = run_qemu.qemu_command(ns())
    check("no card: -net none", after(plain, "-net") == ["none"] and "-netdev" not in plain)
    check("no card, no forward asked", run_qemu.qemu_command(ns(nic=None, hostfwd=None, net_dump=None)) == plain)

    args = ns(nic="ne2k_pci", hostfwd=["tcp:5001", "udp:5002", "tcp:5003"], net_dump="/tmp/a,b.pcap")
    cmd = run_qemu.qemu_command(args)
    ports = args.hostfwd_ports
    check("card: no -net none", "-net" not in cmd)
    check("card on n0", after(cmd, "-device")[0] == "ne2k_pci,netdev=n0")
    check("forwards", sorted(ports) == ["tcp:5001", "tcp:5003", "udp:5002"]
          and len(set(ports.values())) == 3
          and after(cmd, "-netdev") == ["user,id=n0" + "".join(
              f",hostfwd={k[:3]}:127.0.0.1:{ports[k]}-:{k[4:]}" for k in sorted(ports))])
    check("environment", os.environ.get("TOVIX_HOSTFWD") ==
          " ".join(f"{k}={ports[k]}" for k in sorted(ports)))
    # The ports are free: each can be bound now.
    for key, port in ports.items():
        kind = socket.SOCK_DGRAM if key.startswith("udp") else socket.SOCK_STREAM
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                check(f"{key} free", False)
    check("dump", after(cmd, "-object") == ["filter-dump,id=d0,netdev=n0,file=/tmp/a,,b.pcap"])
    # A second command line for the same run (QEMU started again) keeps them.
    check("ports kept", run_qemu.qemu_command(args) == cmd)

    # What a user of the forwards is told before the boot log.
    check("forward lines", run_qemu.forward_lines({"udp:53": 40124, "tcp:80": 40123, "tcp:5001": 40125}) ==
          ["forwarded: tcp 127.0.0.1:40125 -> guest:5001", "forwarded: tcp 127.0.0.1:40123 -> guest:80",
           "forwarded: udp 127.0.0.1:40124 -> guest:53"])

    isa = run_qemu.qemu_command(ns(nic="ne2k_isa"))
    check("ISA card at 0x300, IRQ 10", after(isa, "-device")[0] == "ne2k_isa,netdev=n0,iobase=0x300,irq=10")
    isa = run_qemu.qemu_command(ns(nic="ne2k_isa,iobase=0x280,irq=9"))
    check("ISA card elsewhere", after(isa, "-device")[0] == "ne2k_isa,netdev=n0,iobase=0x280,irq=9")
    for bad in (ns(hostfwd=["tcp:5001"]), ns(net_dump="x.pcap"), ns(nic="ne2k_pci", hostfwd=["sctp:1"]),
                ns(nic="ne2k_pci", hostfwd=["tcp:0"])):
        try:
            run_qemu.qemu_command(bad)
            check(f"refused: {bad}", False)
        except SystemExit:
            pass
    print("test-run-qemu-net: " + ("pass" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
