// Stand-ins for what other parts of the sleep code provide: none are
// needed once the system-sleep core is merged (it has /sys/power and its
// wakeup_count file).
