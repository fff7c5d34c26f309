"""Register maps' debugfs files read by busybox: the busybox session of
tools/shell-session.py with the register-map test bus (regmap_test.ko)
laid over the archive.  The module's own map, "regmap-test-cached"
(registers 0x00-0x3f of 8 bits, 0x0c precious, 0x3f volatile, an rbtree
cache with defaults for 0x00-0x03), shows its files in their exact texts;
reads at file offsets start at whole lines; unloading the module takes
the directory away.

Usage: regmap-session.py [shell-session options]
"""
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "..", "tools")

_found = importlib.util.spec_from_file_location("shell_session", os.path.join(TOOLS, "shell-session.py"))
session = importlib.util.module_from_spec(_found)
_found.loader.exec_module(session)

ROOT = "/sys/kernel/debug/regmap"
D = ROOT + "/regmap-test-cached"


def regmap_script(s):
    c = s.check
    c("debugfs and the test bus", f"grep -q ' /sys/kernel/debug ' /proc/mounts || mount -t debugfs none /sys/kernel/debug; "
      f"insmod /root/regmap_test.ko && ls -1 {ROOT}", expect=[r"^regmap-test-cached$"])
    c("the map's files", f"ls -1 {D}",
      expect=[r"^access\ncache_bypass\ncache_dirty\ncache_only\nname\nrange\nrbtree\nregisters$"])
    c("no driver: an empty name", f"wc -c < {D}/name", expect=[r"^1$"])
    c("the printable blocks", f"cat {D}/range", expect=[r"^0-b\nd-3f$"])
    c("the flags", f"cat {D}/cache_only {D}/cache_dirty {D}/cache_bypass", expect=[r"^N\nN\nN$"])
    c("the first registers", f"head -n 5 {D}/registers", expect=[r"^00: 10\n01: 11\n02: 12\n03: 13\n04: 14$"])
    c("63 lines of 7 bytes, the precious register left out",
      f"wc -c < {D}/registers; grep -c '^0c:' {D}/registers || true; tail -n 1 {D}/registers",
      expect=[r"^441\n0\n3f: 4f$"])
    c("a read at offset 14 starts at the third line", f"dd if={D}/registers bs=7 skip=2 count=1 2>/dev/null",
      expect=[r"^02: 12$"])
    c("past the precious register", f"dd if={D}/registers bs=7 skip=12 count=1 2>/dev/null", expect=[r"^0d: 1d$"])
    c("access: every register, 12 bytes a line", f"wc -c < {D}/access; sed -n '1p;13p;64p' {D}/access",
      expect=[r"^768\n00: y y n n\n0c: y y n y\n3f: y y y n$"])
    # The dump read every printable register once: all but the volatile
    # one are cached now, in one block that spans the precious one too.
    c("the cache's blocks", f"cat {D}/rbtree",
      expect=[r"^0-3e \(63\)\n1 nodes, 63 registers, average 63 registers, used 107 bytes$"])
    c("unloading takes the directory", f"rmmod regmap_test && ls -1 {ROOT} | wc -l", expect=[r"^0$"])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


def main():
    session.SCRIPTS["regmap"] = regmap_script
    session.main()


if __name__ == "__main__":
    main()
