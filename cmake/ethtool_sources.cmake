# The ethtool command interface (the device ioctls' SIOCETHTOOL row).
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/ethtool.cpp
)
