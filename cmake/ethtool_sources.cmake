# The ethtool command interface and the wireless-extensions glue (the
# device ioctls' SIOCETHTOOL and 0x8B00-0x8BFF rows).
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/ethtool.cpp
    net/wireless/wext-core.cpp
    net/wireless/wext-spy.cpp
    net/wireless/wext-proc.cpp
)

# The "ethtool" and "wext" kernel suites (test Ethernet device, a test
# ethtool table and a test wireless handler table).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/net/ethtool_ktest.cpp
    tests/kernel/net/wext_ktest.cpp
)
