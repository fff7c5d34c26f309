# SETovix: the module core (hook table, start-up, boot options, shared
# checks), the access vector cache, setovixfs and the netlink
# notifications.  Every SETovix helper adds its kernel suite's name to
# TOVIX_SETOVIX_SUITES: those suites run only in the kernel.setovix boots
# (security=setovix), never in the ktest=all boots.
list(APPEND TOVIX_SETOVIX_SUITES setovix_load setovix_avc)
# The module's start-up is the first security initcall (Kesh's is the
# last): its object goes ahead of the others.
list(PREPEND TOVIX_KERNEL_SOURCES security/setovix/setovix.cpp)
list(APPEND TOVIX_KERNEL_SOURCES
    security/setovix/avc.cpp
    security/setovix/setovixfs.cpp
    security/setovix/netlink.cpp
)
# The first suite loads the test policy; setovix_avc checks the cache.
# setovix_off (the module left out) runs in the ktest=all boots and with
# another module chosen.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/setovix/stx_ktest.cpp
    tests/kernel/setovix/load_ktest.cpp
    tests/kernel/setovix/avc_ktest.cpp
    tests/kernel/setovix/off_ktest.cpp
)
