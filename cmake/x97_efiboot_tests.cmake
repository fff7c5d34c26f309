# Tests of this area.

# The EFI entry's e820 conversion runs in the host test binary
# (tests/host/efi_e820_test.cpp); the PE and setup-header layout of the
# tool's output, over real and hand-made ELF files, here.
add_test(NAME host.mkefi COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-mkefi.py
    $<TARGET_FILE:efi-stub> $<TARGET_FILE:vmtovix-test> ${CMAKE_BINARY_DIR}/vmtovix-test.efi)
set_tests_properties(host.mkefi PROPERTIES LABELS host)

# The EFI boot: the test firmware, four CPUs, the clock in 2030, the
# busybox archive from the firmware's file system.  What the entry handed
# over (xk_efiboot), and the tables the kernel found through it: the
# configuration table's line, the archive, the MADT's four CPUs and the
# HPET.
tovix_boot_test(kernel.xk_efiboot
    APPEND "${TOVIX_TEST_CONSOLE} efiboot.marker=Tovix-7 ktest=xk_efiboot"
    SMP 4 RTC 2030-01-01T00:00:00
    INITRD ${CMAKE_BINARY_DIR}/busybox-archive/busybox.cpio.gz
    RUNNER_ARGS --efi --kernel ${CMAKE_BINARY_DIR}/vmtovix-test.efi
    EXPECT "efi:  SMBIOS=0x[0-9a-f]+  ACPI=0x[0-9a-f]+  ACPI 2\\.0=0x[0-9a-f]+"
           "RAMDISK: .mem 0x[0-9a-f]+-0x"
           "smpboot: Total of 4 processors activated"
           "ACPI: HPET id: 0x[0-9a-f]+ base: 0xfed00000")

# The runner's EFI options: the machine, the flash and the store's copies.
add_test(NAME host.run-qemu-efi COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-run-qemu-efi.py)
set_tests_properties(host.run-qemu-efi PROPERTIES LABELS host)
