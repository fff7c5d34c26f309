#!/usr/bin/env python3
"""The CMOS clock's sessions on busybox: the runner of
tools/shell-session.py with two more scripts.

  rtc-real  (QEMU's clock started at 2030-01-01T00:00:00): hwclock reads
            the date the boot set the system clock from; date -s,
            hwclock -w and hwclock -s carry a time each way.
  rtc-wake  (the host clock): the CMOS alarm wakes a suspended machine,
            for "wakealarm" and for a CLOCK_BOOTTIME_ALARM timer.  The
            sleep is measured on the clock's own seconds.
"""
import importlib.util
import os
import re
import sys

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "shell_session", os.path.join(_here, "..", "..", "..", "..", "tools", "shell-session.py"))
ss = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ss)


def rtc_real_script(s):
    c = s.check
    c("the boot took its time from the CMOS clock", "dmesg",
      expect=[r"rtc_cmos 00:06: rtc core: registered rtc_cmos as rtc0",
              r"rtc_cmos 00:06: alarms up to one day, y3k, 242 bytes nvram, hpet irqs",
              r"setting system clock to 2030-01-01 00:00:\d\d UTC"])
    c("hctosys reads 1", "cat /sys/class/rtc/rtc0/hctosys", expect=[r"^1$"])
    c("the clock is rtc_cmos", "cat /sys/class/rtc/rtc0/name", expect=[r"^rtc_cmos$"])
    c("hwclock -r prints the start", "hwclock -r -u", expect=[r"Jan\s+1 00:0\d:\d\d 2030"])
    # Each row: what is done, then what must be read back.
    # (A 32-bit time_t ends in 2038: 2070's refusal is the kernel suite's.)
    rows = [
        ("system clock to the CMOS clock",
         "date -u -s '2031-06-15 10:20:00' >/dev/null && hwclock -w -u && hwclock -r -u",
         r"Jun\s+15 10:2[01]:\d\d 2031"),
        ("the CMOS clock's date in sysfs", "cat /sys/class/rtc/rtc0/date", r"^2031-06-15$"),
        ("system clock away, then back from the CMOS clock",
         "date -u -s '2035-01-01 00:00:00' >/dev/null && hwclock -s -u && date -u '+%Y-%m-%d %H:%M'",
         r"^2031-06-15 10:2[01]$"),
        ("1999 fits the two digits", "date -u -s '1999-12-31 12:00:00' >/dev/null && hwclock -w -u && hwclock -r -u",
         r"Dec\s+31 12:0\d:\d\d 1999"),
    ]
    for name, cmd, want in rows:
        c(name, cmd + " 2>&1; true", expect=[want])
    c("the CMOS clock's lines in /proc/driver/rtc", "cat /proc/driver/rtc",
      expect=[r"^HPET_emulated\t: yes$", r"^BCD\t\t: yes$", r"^periodic_freq\t: 1024$",
              r"^batt_status\t: okay$"])
    c("nvram is 242 bytes", "wc -c < /sys/class/rtc/rtc0/device/nvram", expect=[r"^242$"])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


def rtc_seconds(s, name):
    out = s.check(name, "cat /sys/class/rtc/rtc0/since_epoch", expect=[r"^\d+$"])
    m = re.search(r"^(\d+)$", out or "", re.M)
    return int(m.group(1)) if m else None


def rtc_wake_script(s):
    c = s.check
    # The suspend and resume messages ("Restarting tasks ... done.") share
    # the terminal with the programs: quiet the console so that they cannot
    # cut into a line read here (the log itself is read from dmesg below).
    c("quiet console", "dmesg -n 1")
    c("the alarm can wake the machine", "cat /sys/class/rtc/rtc0/device/power/wakeup", expect=[r"^enabled$"])
    before = rtc_seconds(s, "the clock before the sleep")
    c("wakealarm five seconds ahead", "echo +5 > /sys/class/rtc/rtc0/wakealarm && cat /sys/class/rtc/rtc0/wakealarm",
      expect=[r"^\d+$"])
    c("suspend to RAM, woken by the alarm", "echo mem > /sys/power/state", timeout=120)
    after = rtc_seconds(s, "the clock after the sleep")
    s.note("the sleep lasted at least 5 of the clock's seconds",
           before is not None and after is not None and after - before >= 5, f"{before} -> {after}")
    # Kernel messages may land in the output: only a line of digits is an
    # armed alarm.
    c("the wake alarm is spent", "cat /sys/class/rtc/rtc0/wakealarm", reject=[r"^\d+$"])
    # A wake-up alarm timer armed before the sleep wakes the machine and is
    # delivered.
    c("boottime alarm timer 4 s ahead across a sleep",
      "t_alarm_wake 4 & p=$!; sleep 1; echo mem > /sys/power/state; wait $p; echo status $?",
      timeout=120, expect=[r"alarm delivered", r"^status 0$"])
    c("the log of the sleeps", "dmesg",
      expect=[r"ACPI: Waking up from system sleep state S3"],
      reject=[r"PM: Device .* failed", r"PM: Some devices failed"])
    s.end_with("poweroff", 0, expect=[r"reboot: Power down"])


ss.SCRIPTS.update({"rtc-real": rtc_real_script, "rtc-wake": rtc_wake_script})

if __name__ == "__main__":
    ss.main()
