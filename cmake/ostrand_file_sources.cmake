# Ostrand's path names and file mediation, and their kernel suites.
list(APPEND TOVIX_KERNEL_SOURCES
    security/ostrand/path.cpp
    security/ostrand/file.cpp
)

# The suites' profiles, compiled at build time into the test image
# (ostrand_file_ktest_policy_start and _end).
ostrand_ktest_profile(NAME ostrand_file_ktest_policy SOURCE tests/kernel/ostrand/file_ktest.profile)

list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/path_ktest.cpp
    tests/kernel/ostrand/file_ktest.cpp
)
list(APPEND TOVIX_OSTRAND_SUITES ostrand_path ostrand_file)
