# Ostrand's securityfs tree: the policy control files, the features tree
# and the per-namespace and per-profile directories.
list(APPEND TOVIX_KERNEL_SOURCES
    security/ostrand/ostrandfs.cpp
    security/ostrand/scaffold_osfs.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/fs_ktest.cpp
)
list(APPEND TOVIX_OSTRAND_SUITES ostrand_fs)
# It wants the module chosen: its own boots (cmake/ostrand_fs_tests.cmake).
string(APPEND TOVIX_OWN_BOOT_SUITES ",-ostrand_fs")
