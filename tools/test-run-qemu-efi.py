#!/usr/bin/env python3
"""The runner's EFI boot: q35 with SMM whatever machine is left at its
default, the firmware's code read-only and its store writable with the
secure flash, S3 off; a fresh copy of the store for every run, or with
--efi-vars one file kept across runs; a plain run without any of it; and
the refusals (another machine, a directory without the images)."""
import argparse
import importlib.util
import os
import sys
import tempfile

_spec = importlib.util.spec_from_file_location(
    "run_qemu", os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-qemu.py"))
run_qemu = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_qemu)


def ns(**kw):
    base = dict(cpu=run_qemu.CPU, memory="256M", smp=1, kernel="k.efi", append="", initrd=None, rtc=None,
                icount=None, interactive=False, serial2=None, smbios=None, machine="pc", efi=None,
                efi_vars=None)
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

    with tempfile.TemporaryDirectory() as fw:
        for name, content in ((run_qemu.OVMF_CODE, b"code"), (run_qemu.OVMF_VARS, b"fresh store")):
            with open(os.path.join(fw, name), "wb") as f:
                f.write(content)

        plain = run_qemu.qemu_command(ns())
        check("plain: pc, no flash", after(plain, "-M") == ["pc"] and "-drive" not in plain
              and not any("pflash" in a for a in plain))

        # A fresh store per run: a run's writes never reach the next one.
        stores = []
        for _ in range(2):
            args = ns(efi=fw)
            tmp = run_qemu.prepare_efi_store(args)
            cmd = run_qemu.qemu_command(args)
            drives = after(cmd, "-drive")
            globals_ = after(cmd, "-global")
            check("efi: q35 with SMM", after(cmd, "-M") == ["q35,smm=on"])
            check("efi: code read-only, unit 0",
                  f"if=pflash,format=raw,unit=0,readonly=on,file={os.path.join(fw, run_qemu.OVMF_CODE)}" in drives)
            check("efi: the store writable, unit 1, a copy",
                  f"if=pflash,format=raw,unit=1,file={args.efi_store}" in drives
                  and args.efi_store != os.path.join(fw, run_qemu.OVMF_VARS))
            check("efi: secure flash, S3 off", "driver=cfi.pflash01,property=secure,value=on" in globals_
                  and "ICH9-LPC.disable_s3=1" in globals_)
            with open(args.efi_store, "rb") as f:
                check("efi: the store starts fresh", f.read() == b"fresh store")
            with open(args.efi_store, "wb") as f:
                f.write(b"written by the guest")
            stores.append(args.efi_store)
            run_qemu.shutil.rmtree(tmp)
        check("efi: each run its own copy", stores[0] != stores[1])
        with open(os.path.join(fw, run_qemu.OVMF_VARS), "rb") as f:
            check("efi: the template untouched", f.read() == b"fresh store")

        # --efi-vars: made once from the template, then kept.
        kept = os.path.join(fw, "kept.fd")
        for round_ in range(2):
            args = ns(efi=fw, efi_vars=kept, machine="q35,x-oem-id=TOVIX")
            check(f"efi-vars round {round_}: no temporary directory", run_qemu.prepare_efi_store(args) is None)
            cmd = run_qemu.qemu_command(args)
            check("efi: a q35 machine's own properties kept", after(cmd, "-M") == ["q35,x-oem-id=TOVIX,smm=on"])
            with open(kept, "rb") as f:
                data = f.read()
            check(f"efi-vars round {round_}: contents",
                  data == (b"fresh store" if round_ == 0 else b"written by the first boot"))
            with open(kept, "wb") as f:
                f.write(b"written by the first boot")

        for what, args in (("another machine", ns(efi=fw, machine="isapc")),
                           ("no images", ns(efi=os.path.join(fw, "none")))):
            try:
                run_qemu.prepare_efi_store(args)
                run_qemu.qemu_command(args)
                check(f"refused: {what}", False)
            except SystemExit as e:
                check(f"refused: {what}: says why", "run-qemu:" in str(e))

    print("test-run-qemu-efi: " + ("pass" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
