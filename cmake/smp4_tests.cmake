# Every suite a second time with four CPUs online: the kernel suites in one
# boot, the user programs, and the busybox session.  The real programs'
# four-CPU run is in real-programs.cmake.
tovix_boot_test(kernel.all.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_PIT_MACHINE} ktest=all,${TOVIX_8259_SUITES},${TOVIX_OWN_BOOT_SUITES}"
    TIMEOUT ${TOVIX_QEMU_LIMIT_ALL} EXPECT "x86: Booted up 1 node, 4 CPUs")
tovix_user_test(user.all.smp4 INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz APPEND "${user_append}"
    EXTRA --smp 4 --init-verdict --expect-output "x86: Booted up 1 node, 4 CPUs")
add_test(NAME real.session.smp4
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE} --smp 4
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200")
set_tests_properties(real.session.smp4 PROPERTIES LABELS real TIMEOUT 900)
# The other vendor's processor on four CPUs: its TSC is not trusted there,
# so time runs on the HPET.
tovix_boot_test(kernel.all.cpu-max.smp4 SMP 4 CPU max
    APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_PIT_MACHINE} ktest=all,${TOVIX_8259_SUITES},${TOVIX_OWN_BOOT_SUITES}"
    TIMEOUT ${TOVIX_QEMU_LIMIT_ALL} EXPECT "x86: Booted up 1 node, 4 CPUs")
tovix_user_test(user.all.cpu-max.smp4 CPU max INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz APPEND "${user_append}"
    EXTRA --smp 4 --init-verdict --expect-output "x86: Booted up 1 node, 4 CPUs")
