# Hibernation control, the snapshot device and resume at boot.
