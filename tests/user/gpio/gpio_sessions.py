#!/usr/bin/env python3
"""The GPIO library's session on busybox: the runner of
tools/shell-session.py with one more script.

  gpio-debugfs  (the test image with the GPIO test SSDT): debugfs "gpio"
                byte for byte before, with and after the gpio_test
                module: its three chips, the two lines its ACPI events
                hold, and nothing once it is removed.
"""
import importlib.util
import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "shell_session", os.path.join(_here, "..", "..", "..", "tools", "shell-session.py"))
ss = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ss)

# The file with gpio_test loaded: one block a chip in number order, the
# blocks after the first opened by an empty line; the event lines (the
# plain chip's too: its event has a handler thread) are inputs nothing
# drives, marked as interrupts.
WITH_MODULE = (
    "GPIOs 0-31, platform/TVXG0001:00, gpio_test:\n"
    " gpio-26  (ACPI:Event          ) in  lo IRQ\n"
    " gpio-27  (ACPI:Event          ) in  lo IRQ\n"
    "\n"
    "GPIOs 32-63, gpio_test_sleep, can sleep:\n"
    "\n"
    "GPIOs 64-95, platform/TVXG0002:00, gpio_test_plain:\n"
    " gpio-67  (ACPI:Event          ) in  lo IRQ\n"
)


def shell_quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


def gpio_debugfs_script(s):
    c = s.check
    c("debugfs", "grep -q ' /sys/kernel/debug ' /proc/mounts || mount -t debugfs none /sys/kernel/debug; "
      "ls -l /sys/kernel/debug/gpio", expect=[r"^-r--r--r-- .* /sys/kernel/debug/gpio$"])
    c("no chip, an empty file", "wc -c < /sys/kernel/debug/gpio", expect=[r"^0$"])
    c("insmod gpio_test.ko", "insmod /root/gpio_test.ko && lsmod", expect=[r"^gpio_test\s"])
    c("the file as it reads", "cat /sys/kernel/debug/gpio",
      expect=[r"^GPIOs 0-31, platform/TVXG0001:00, gpio_test:$",
              r"^ gpio-26  \(ACPI:Event          \) in  lo IRQ$",
              r"^GPIOs 32-63, gpio_test_sleep, can sleep:$",
              r"^GPIOs 64-95, platform/TVXG0002:00, gpio_test_plain:$",
              r"^ gpio-67  \(ACPI:Event          \) in  lo IRQ$"])
    c("byte for byte", "printf '%s' " + shell_quoted(WITH_MODULE) + " > /tmp/gpio.want && "
      "cmp /tmp/gpio.want /sys/kernel/debug/gpio && echo same", expect=[r"^same$"])
    c("rmmod gpio_test", "rmmod gpio_test && wc -c < /sys/kernel/debug/gpio", expect=[r"^0$"])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


ss.SCRIPTS.update({"gpio-debugfs": gpio_debugfs_script})

if __name__ == "__main__":
    ss.main()
