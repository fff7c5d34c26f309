# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The EFI glue: start-up from what the EFI entry hands over, the switch of
# the runtime services to virtual addresses and their wrappers, the
# physical-mode call, the early console on the EFI frame buffer, and
# /sys/firmware/efi with its runtime map.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/platform/efi/efi.cpp
    arch/x86/platform/efi/efi_stub_32.S
    arch/x86/platform/efi/early_printk.cpp
    drivers/firmware/efi/efi.cpp
    drivers/firmware/efi/runtime-map.cpp
)
# The efi record and its configuration-table scan, the variable-store
# check, the EFI clock and the memory-map lookups are portable: the host
# tests run them over a fake firmware.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/firmware/efi/efi_tables.cpp
    arch/x86/platform/efi/efi_glue.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/efi/efi_glue_test.cpp
)
# The suites: efi_bios in every boot without EFI (kernel.all), xk_efi and
# xk_efi_reset in the EFI boots of cmake/x97_efirt_tests.cmake.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/efi/efi_ktest.cpp
    tests/kernel/efi/efi_early_ktest.cpp
)
# The EFI header stands on its own, in the kernel and on the host.
list(APPEND TOVIX_CHECKED_HEADERS tovix/efi.h)
