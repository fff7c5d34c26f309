# Tests of this area.

# ---- The EFI boot (the test firmware, four CPUs, the clock in 2030): the
# tables, /sys/firmware/efi, the freed boot-services memory and the
# runtime services in virtual mode; the store check's fault case with and
# without the paranoia; and "reboot=e" ending through ResetSystem.  Only
# where the EFI image and the firmware are built.
if(TARGET vmtovix-test_efi AND DEFINED TOVIX_OVMF_CODE)
    set(efirt_efi_args --kernel ${CMAKE_BINARY_DIR}/vmtovix-test.efi --efi --smp 4
        --rtc 2030-01-01T00:00:00 --timeout ${TOVIX_QEMU_LIMIT})
    add_test(NAME kernel.xk_efi.services
        COMMAND ${TOVIX_RUNNER} ${efirt_efi_args}
                --append "${TOVIX_TEST_CONSOLE} ktest=xk_efi"
                --expect-output "efi:  SMBIOS=0x")
    add_test(NAME kernel.xk_efi.no_paranoia
        COMMAND ${TOVIX_RUNNER} ${efirt_efi_args}
                --append "${TOVIX_TEST_CONSOLE} efi_no_storage_paranoia ktest=xk_efi")
    add_test(NAME kernel.xk_efi.reset
        COMMAND ${TOVIX_RUNNER} ${efirt_efi_args}
                --append "${TOVIX_TEST_CONSOLE} reboot=e ktest=xk_efi_reset"
                --expect-status 0
                --expect-output "efi test: ResetSystem type 0"
                --reject-output "efi test: ResetSystem returned")
    # The early console on the frame buffer the EFI entry found, and the
    # display's own picture of it (a screendump read with the font).
    add_test(NAME kernel.xk_efi_early.efi
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/kernel/efi/early_screendump_run.py
                --ppm ${CMAKE_BINARY_DIR}/xk_efi_early.ppm --fbfont $<TARGET_FILE:fbfont> --
                ${TOVIX_RUNNER} ${efirt_efi_args}
                --append "console=ttyS0,115200 noisapnp video=efifb:off earlyprintk=efi,keep ktest.efi_screendump ktest=xk_efi_early")
    set_tests_properties(kernel.xk_efi.services kernel.xk_efi.no_paranoia kernel.xk_efi.reset
        kernel.xk_efi_early.efi PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
endif()

# ---- "earlyprintk=efi,keep" over a 32-bit linear frame buffer; the only
# early console of the boot, so the serial one is left out.
tovix_boot_test(kernel.xk_efi_early
    QEMU "-vga std"
    APPEND "console=ttyS0,115200 noisapnp handoff.video=1024x768x32 video=vesafb:off video=efifb:off earlyprintk=efi,keep ktest=xk_efi_early"
    EXPECT "ktest: 2 passed, 0 failed")
