# Tests of this area.

# ---- The "misc97" suite runs in the whole-suite boots: the DMA channel
# registry and /proc/dma, PnP's DMA check, user-return notifiers, the
# 8237's resume hook, /proc/oflux.  "xk_misc97_hooks" needs a second CPU
# still running a hook: a boot of its own with two.
# (Their sources: cmake/x97_misc_sources.cmake.)
tovix_boot_test(kernel.misc97.hooks SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} ktest=xk_misc97_hooks")

# ---- A panic names the kernel's offset from its link address: the test
# build's panic notifier ("ktest.panic_exit") ends QEMU with status 37
# after the report.
add_test(NAME kernel.misc97.kernel-offset
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --expect-status 37
            --append "${TOVIX_TEST_CONSOLE} ktest.panic_exit ktest.panic ktest=panic"
            --expect-output "Kernel panic - not syncing: ktest: deliberate panic 37\\n(.*\\n)*.*Kernel Offset: 0x0 from 0xc0100000 \\(relocation range: 0xc0000000-0x[0-9a-f]{8}\\)$")
set_tests_properties(kernel.misc97.kernel-offset PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})

# ---- kcmp and the execution-domain registry from user space: t_kcmp
# (tests/user/kcmp/t_kcmp.cpp) with the test module execdomain_test, one
# boot on two CPUs.
tovix_module(execdomain_test IMAGE vmtovix-test DIR ${TOVIX_MODULE_DIR}/test SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/execdomain_test.cpp)
tovix_user_program(t_kcmp SOURCES ${user_src}/kcmp/t_kcmp.cpp)
configure_file(${CMAKE_SOURCE_DIR}/tests/user/kcmp/kcmp_user.list ${TOVIX_USER_DIR}/kcmp_user.list COPYONLY)
tovix_newc_archive(kcmp_user_archive ${TOVIX_USER_DIR}/kcmp_user.list
    ${TOVIX_USER_DIR}/kcmp_user.cpio.gz COMPRESS gzip)
add_dependencies(kcmp_user_archive user_t_kcmp kmod_execdomain_test_test)
add_custom_target(kcmp_user_tests ALL DEPENDS kcmp_user_archive)
tovix_user_test(user.kcmp INITRD ${TOVIX_USER_DIR}/kcmp_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_kcmp" EXTRA --init-verdict --smp 2)

# ---- The firmware restart: "reboot=b" with busybox's `reboot -f` goes
# back to real mode and through the firmware's reset vector; QEMU's log of
# processor resets shows the firmware asked for the reset, and the machine
# boots again (tests/kernel/misc97/restart_session.py).
add_test(NAME real.session.restart-bios
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/kernel/misc97/restart_session.py
            --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE} --script restart-bios
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 reboot=b"
            --step-timeout 120)
set_tests_properties(real.session.restart-bios PROPERTIES LABELS real TIMEOUT 600)
