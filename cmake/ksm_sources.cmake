# Same-page merging: ksmd, its trees and /sys/kernel/mm/ksm (its host
# test program is in cmake/ksm_tests.cmake).
list(APPEND TOVIX_KERNEL_SOURCES
    mm/ksm.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/mm/ksm_ktest.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/ksm.h tovix/ksm_checksum.h)
