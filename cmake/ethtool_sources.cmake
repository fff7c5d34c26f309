# The ethtool command interface and the wireless-extensions glue (the
# device ioctls' SIOCETHTOOL and 0x8B00-0x8BFF rows).
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/ethtool.cpp
    net/wireless/wext-core.cpp
    net/wireless/wext-spy.cpp
    net/wireless/wext-proc.cpp
)
