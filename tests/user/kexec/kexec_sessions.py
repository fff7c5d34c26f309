"""kexec as a user sees it: sessions of tools/shell-session.py.  The loader
(/root/kexec) loads a stripped copy of the running kernel with the busybox
archive (the loader laid over it) and a marked command line; reboot's kexec
command starts it, and the second boot's shell answers in the same QEMU run.

register(ss) takes the session runner's helpers and returns the scripts."""

MARKER = "kexec.marker=second-boot"


def register(ss):
    def kexec_script(s):
        """The refusals first (t_kexec), then the load and the jump: "Starting
        new kernel", and a second boot on four CPUs with the loader's
        command line and no image loaded, where the sysctl switch
        kernel.kexec_load_disabled then refuses loading for good."""
        c = s.check
        c("kexec_load's refusals leave the loaded image", "/root/t_kexec", timeout=300)
        c("nothing loaded at first", "cat /sys/kernel/kexec_loaded /sys/kernel/kexec_crash_loaded",
          expect=[r"^0\n0$"])
        c("the loader loads this kernel",
          f"/root/kexec -l /root/vmtovix --initrd /root/initrd.cpio.gz "
          f"--append 'earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 {MARKER}'",
          timeout=300, expect=[r"^kexec: loaded \d+ segments, entry 0x[0-9a-f]+$"])
        c("an image is loaded", "cat /sys/kernel/kexec_loaded /sys/kernel/kexec_crash_loaded",
          expect=[r"^1\n0$"])

        name = "reboot's kexec command starts the new kernel"
        if not s.prompt():
            s.note(name, False, "no prompt before the command")
            return
        at = len(s.con.text)
        s.typed("/root/kexec -e\n")
        if s.con.wait_for(r"Starting new kernel", at, s.step_timeout) is None:
            s.note(name, False, "no \"Starting new kernel\"" + s.show(s.con.text[at:]))
            return
        s.note(name, True)
        booted = s.con.wait_for(r"Tovix version ", at, s.step_timeout)
        s.note("the second kernel prints its banner", booted is not None)
        if booted is None or not s.start(at, s.con.args.boot_timeout):
            s.note("a shell on the second boot", False, s.show(s.con.text[at:]))
            return
        s.note("a shell on the second boot", True)
        c("the second boot has the loader's command line", "cat /proc/cmdline", expect=[rf"\b{MARKER}\b"])
        c("the second boot runs four CPUs", "cat /sys/devices/system/cpu/online", expect=[r"^0-3$"])
        c("nothing loaded in the second boot", "cat /sys/kernel/kexec_loaded", expect=[r"^0$"])
        # The switch is one-way: once 1, loading is refused and 0 cannot
        # be written back.  (The loader itself is the ELF file loaded: it
        # never gets as far as running.)
        c("kexec_load_disabled refuses loading",
          "echo 1 > /proc/sys/kernel/kexec_load_disabled && cat /proc/sys/kernel/kexec_load_disabled && "
          "/root/kexec -l /root/kexec", status=1,
          expect=[r"^1$", r"^kexec: kexec_load: error -1$"])
        c("kexec_load_disabled stays set", "echo 0 > /proc/sys/kernel/kexec_load_disabled; "
          "cat /proc/sys/kernel/kexec_load_disabled", expect=[r"^1$"])
        s.end_with("poweroff", 0, expect=[r"reboot: Power down"])

    return {"kexec": kexec_script}
