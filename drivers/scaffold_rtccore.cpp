// The per-clock user interfaces now live in drivers/rtc/rtc-{dev,sysfs,proc}.cpp.
