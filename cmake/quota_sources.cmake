# Disk quota: the record cache and quota state, charging and warnings, the
# "VFS_DQUOT" netlink family and quotactl; the record conversions are
# portable (the host tests run them).
list(APPEND TOVIX_PORTABLE_SOURCES
    fs/quota/quota_conv.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    fs/quota/dquot.cpp
    fs/quota/dquot_acct.cpp
    fs/quota/netlink.cpp
    fs/quota/quota.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/quota_conv_test.cpp
)
# The quota cache on tbfs (test images only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fs/quota_ktest.cpp
)
