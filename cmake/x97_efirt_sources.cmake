# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The EFI glue: the efi record and its configuration-table scan, the
# variable-store check, the EFI clock and the memory-map lookups are
# portable (the host tests run them over a fake firmware).
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/firmware/efi/efi_tables.cpp
    arch/x86/platform/efi/efi_glue.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/efi/efi_glue_test.cpp
)
