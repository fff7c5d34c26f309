# ---- Wakeup sources in the kernel (suite "wakeup",
# tests/kernel/power/wakeup_ktest.cpp): the shared counter's two halves and
# their 16-bit wrap, the check window that aborts a sleep, timed events in
# jiffies, the log of an aborted sleep, per-device wake-up.  The power
# capping class's registration rules (suite "powercap",
# tests/kernel/power/powercap_ktest.cpp) need nothing of their own: they
# run in the whole-suite boots, on one CPU and on four.

# ---- From user space: t_wakeup (tests/user/power/t_wakeup.cpp), the
# /sys/power/wakeup_count handshake with real events (an eventfd watched
# with EPOLLWAKEUP) and the debugfs "wakeup_sources" lines; t_powercap
# (tests/user/power/t_powercap.cpp), the files of the two zones of the
# power-capping test module, their writes and refusals, and removal.
tovix_module(powercap_test IMAGE vmtovix-test DIR ${TOVIX_MODULE_DIR}/test SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/powercap_test.cpp)
tovix_user_program(t_wakeup SOURCES ${user_src}/power/t_wakeup.cpp)
tovix_user_program(t_powercap SOURCES ${user_src}/power/t_powercap.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/pm_pmwake_user.list ${TOVIX_USER_DIR}/pm_pmwake_user.list COPYONLY)
tovix_newc_archive(pm_pmwake_user_archive ${TOVIX_USER_DIR}/pm_pmwake_user.list
    ${TOVIX_USER_DIR}/pm_pmwake_user.cpio.gz COMPRESS gzip)
add_dependencies(pm_pmwake_user_archive user_t_wakeup user_t_powercap kmod_powercap_test_test)
add_custom_target(pm_pmwake_user_tests ALL DEPENDS pm_pmwake_user_archive)
tovix_user_test(user.wakeup INITRD ${TOVIX_USER_DIR}/pm_pmwake_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_wakeup" EXTRA --init-verdict)
tovix_user_test(user.wakeup.smp4 INITRD ${TOVIX_USER_DIR}/pm_pmwake_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_wakeup" EXTRA --init-verdict --smp 4)
tovix_user_test(user.powercap INITRD ${TOVIX_USER_DIR}/pm_pmwake_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_powercap" EXTRA --init-verdict)
