# Socket diagnostics and netlink rings from user space.
