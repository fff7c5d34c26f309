"""The crash dump as a user sees it: a session of tools/shell-session.py on
a machine booted with "crashkernel=32M@64M" and four CPUs.  The loader
(/root/kexec -p) parks the capture kernel (vmtovix-crash, linked at the
region's base) in the region; a marker program leaves a text in a page
whose physical address it reads from its pagemap; SysRq 'c' on CPU 2
crashes the machine, and the capture kernel, started on that CPU alone,
offers the dead kernel's memory as /proc/vmcore, in the same QEMU run.

register(ss) takes the session runner's helpers and returns the scripts."""

import re

MARKER = "TOVIX-CRASH-MARKER-5e1f"
CONSOLE = "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200"


def register(ss):
    def crash_script(s):
        """The region as start-up reserved it, the capture kernel loaded,
        the crash, and the capture kernel's view of the dead one."""
        c = s.check
        c("the region is reserved at start-up", "dmesg | grep crashkernel",
          expect=[r"Reserving 32MB of memory at 64MB for crashkernel \(System RAM: \d+MB\)"])
        c("/proc/iomem shows the region", "grep 'Crash kernel' /proc/iomem",
          expect=[r"^\s*04000000-05ffffff : Crash kernel$"])
        c("kexec_crash_size is the region's size", "cat /sys/kernel/kexec_crash_size", expect=[r"^33554432$"])
        c("no capture kernel yet", "cat /sys/kernel/kexec_crash_loaded", expect=[r"^0$"])
        c("crash images outside the region are refused", "/root/t_crash", timeout=300)
        # The capture kernel's entry must lie in the region: the running
        # kernel, linked at 1 MiB, is refused.
        c("an image outside the region is refused",
          "/root/kexec -p /root/kexec", status=1,
          expect=[r"^kexec -p: kexec_load: error -99$"])

        out = c("a program leaves a marker in its page",
                f"/root/crash_marker {MARKER} > /tmp/marker & "
                "while ! grep -q 'marker at' /tmp/marker; do :; done; cat /tmp/marker",
                expect=[r"^marker at 0x[0-9a-f]+$"])
        m = re.search(r"marker at (0x[0-9a-f]+)", out or "")
        phys = m.group(1) if m else "0x0"

        c("the loader parks the capture kernel in the region",
          f"/root/kexec -p /root/vmtovix-crash --initrd /root/capture.cpio.gz "
          f"--append '{CONSOLE} nr_cpus=1'",
          timeout=300,
          expect=[r"^kexec -p: loaded \d+ segments, entry 0x[0-9a-f]+, core header at 0x5fff000$"])
        c("a capture kernel is loaded", "cat /sys/kernel/kexec_crash_loaded", expect=[r"^1$"])
        c("the region cannot shrink under a loaded image",
          "echo 0x1000000 > /sys/kernel/kexec_crash_size", status=1,
          expect=[r"No such file or directory"])
        c("the region keeps its size", "cat /sys/kernel/kexec_crash_size", expect=[r"^33554432$"])

        name = "SysRq 'c' on CPU 2 starts the capture kernel"
        if not s.prompt():
            s.note(name, False, "no prompt before the command")
            return
        at = len(s.con.text)
        s.typed("/root/crash_marker -c 2\n")
        booted = s.con.wait_for(r"Tovix version ", at, s.step_timeout)
        s.note(name, booted is not None, "" if booted is not None else s.show(s.con.text[at:]))
        # The crash key's own report (a write through a null pointer in its
        # handler) is the crash asked for; any other report still fails.
        crash = s.con.text[s.con.text.rfind("SysRq : Trigger a crash"):]
        own = re.search(r"SysRq : Trigger a crash.*?BUG: unable to handle kernel NULL pointer dereference"
                        r".*?IP: \[<[0-9a-f]+>\] [^\n]*sysrq_handle_crash.*?CPU: 2 PID", crash, re.S)
        s.note("the crash is the crash key's, on CPU 2", own is not None, s.show(crash))
        if own:
            s.expected_faults = [r"BUG: unable to handle kernel NULL pointer dereference at +\(null\)",
                                 r"Oops: 0002 \[#1\] PREEMPT SMP"]
        if booted is None or not s.start(at, s.con.args.boot_timeout):
            s.note("a shell in the capture kernel", False, s.show(s.con.text[at:]))
            return
        s.note("a shell in the capture kernel", True)
        c("the capture kernel has the loader's command line", "cat /proc/cmdline",
          expect=[r"\bnr_cpus=1\b", r"\belfcorehdr=0x5fff000\b", r"\bmemmap=exactmap\b"])
        c("it runs on one CPU", "cat /sys/devices/system/cpu/online", expect=[r"^0$"])
        c("that CPU is the crashed one (APIC ID 2)", "grep '^apicid' /proc/cpuinfo", expect=[r"^apicid\s*:\s*2$"])
        c("/proc/vmcore is the dead kernel's core file",
          f"/root/crash_vmcore_check {phys} {MARKER}", timeout=300,
          expect=[r"^ELF64 core file$", r'^"CORE" notes: 4$', r"^VMCOREINFO notes: 1$",
                  r"^OSRELEASE=\S+$", r"^CRASHTIME=\d+$", r"^marker found$",
                  r"^log buffer: the crash key's line$"])
        s.end_with("poweroff", 0, expect=[r"reboot: Power down"])

    return {"crash": crash_script}
