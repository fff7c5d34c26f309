// Filled in by its subsystem work.
