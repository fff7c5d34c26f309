# SETovix: the module core (hook table, start-up, boot options, shared
# checks), the access vector cache, setovixfs and the netlink
# notifications.  Every SETovix helper adds its kernel suite's name to
# TOVIX_SETOVIX_SUITES: those suites run only in the kernel.setovix boots
# (security=setovix), never in the ktest=all boots.
list(APPEND TOVIX_SETOVIX_SUITES setovix_avc)
list(APPEND TOVIX_KERNEL_SOURCES
    security/setovix/setovix.cpp
    security/setovix/avc.cpp
    security/setovix/setovixfs.cpp
    security/setovix/netlink.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
)
