# ---- System sleep's core in the kernel (tests/kernel/power): the freezer
# loop with tasks on every CPU, its failure reports and their outcome
# words; the /sys/power files, state labels, every test level of mem and
# freeze, the platform's order and unwinding, suspend to idle woken by a
# wakeup source, the statistics and the clocks across a sleep; the boot
# option that makes the labels name depths.
tovix_boot_test(kernel.freeze SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=freeze")
tovix_boot_test(kernel.pm_core SMP 2 TIMEOUT 600 APPEND "${TOVIX_TEST_CONSOLE} relative_sleep_states=1 ktest=pm_core")

# ---- From user space (tests/user/power): t_pmfreeze reads and writes the
# /sys/power files and stops a suspend to idle at its freezer level while a
# spinning and a sleeping process run on two CPUs.
tovix_user_program(t_pmfreeze SOURCES ${user_src}/power/pmfreeze_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/pmcore_user.list ${TOVIX_USER_DIR}/pmcore_user.list COPYONLY)
tovix_newc_archive(pmcore_user_archive ${TOVIX_USER_DIR}/pmcore_user.list
    ${TOVIX_USER_DIR}/pmcore_user.cpio.gz COMPRESS gzip)
add_dependencies(pmcore_user_archive user_t_pmfreeze)
add_custom_target(pmcore_user_tests ALL DEPENDS pmcore_user_archive)
tovix_user_test(user.pmfreeze.smp2 INITRD ${TOVIX_USER_DIR}/pmcore_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_pmfreeze" EXTRA --init-verdict --smp 2)
