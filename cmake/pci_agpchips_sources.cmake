# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The AGP chipset drivers, each a PCI driver registered at start-up, and
# the two-level translation table three of them share.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/char/agp/twolevel-agp.cpp
    drivers/char/agp/via-agp.cpp
    drivers/char/agp/ati-agp.cpp
    drivers/char/agp/amd-k7-agp.cpp
    drivers/char/agp/amd64-agp.cpp
    drivers/char/agp/ali-agp.cpp
    drivers/char/agp/sis-agp.cpp
    drivers/char/agp/nvidia-agp.cpp
    drivers/char/agp/sworks-agp.cpp
    drivers/char/agp/efficeon-agp.cpp
)
# The chipset suite of the software-bus boot (test image only).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/swbus/agpchips_ktest.cpp)
