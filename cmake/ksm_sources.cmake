# Same-page merging: ksmd, its trees and /sys/kernel/mm/ksm; the page
# checksum is the kernel's own code in the host tests.
list(APPEND TOVIX_KERNEL_SOURCES
    mm/ksm.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/ksm_checksum_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/ksm_ktest.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/ksm.h tovix/ksm_checksum.h)
