# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The EFI variable store library is portable: the host tests run it over a
# fake firmware store.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/firmware/efi/vars.cpp)
# The library over the firmware's real store: the "xk_efivars" suite (EFI
# boots only).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/efi/efivars_ktest.cpp)
# The library's host tests go into the one host test program.
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/efivars/efivars_fake_store.cpp
    tests/host/efivars/efivars_validate_test.cpp
    tests/host/efivars/efivars_store_test.cpp)
