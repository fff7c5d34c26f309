# ---- Run-time PM (suite "rpm", tests/kernel/power/rpm_ktest.cpp) and PM
# QoS (suite "pm_qos", tests/kernel/power/pm_qos_ktest.cpp) in one boot.
# The guest counts instructions and skips its idle time, so the autosuspend
# timers' jiffies do not depend on how busy the host is.
set(rpm_append "${TOVIX_TEST_CONSOLE} ktest=rpm,pm_qos")
tovix_boot_test(kernel.rpm APPEND "${rpm_append}" RUNNER_ARGS --icount 0 --icount-sleep-off)
tovix_boot_test(kernel.rpm.smp2 SMP 2 APPEND "${rpm_append}" RUNNER_ARGS --icount 0 --icount-sleep-off)

# ---- The QoS device files from user space (t_pmqos,
# tests/user/power/t_pmqos.cpp), and a disk's power/ files under run-time
# PM (t_blkrpm, tests/user/power/t_blkrpm.cpp: tbd0 on a request queue
# with a 200 ms autosuspend delay, in an instruction-counted guest whose
# idle time is skipped).
tovix_user_program(t_pmqos SOURCES ${user_src}/power/t_pmqos.cpp)
tovix_user_program(t_blkrpm SOURCES ${user_src}/power/t_blkrpm.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/pm_pmrpm_user.list ${TOVIX_USER_DIR}/pm_pmrpm_user.list COPYONLY)
tovix_newc_archive(pm_pmrpm_user_archive ${TOVIX_USER_DIR}/pm_pmrpm_user.list
    ${TOVIX_USER_DIR}/pm_pmrpm_user.cpio.gz COMPRESS gzip)
add_dependencies(pm_pmrpm_user_archive user_t_pmqos user_t_blkrpm)
add_custom_target(pm_pmrpm_user_tests ALL DEPENDS pm_pmrpm_user_archive)
tovix_user_test(user.pmqos INITRD ${TOVIX_USER_DIR}/pm_pmrpm_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_pmqos" EXTRA --init-verdict)
tovix_user_test(user.blkrpm INITRD ${TOVIX_USER_DIR}/pm_pmrpm_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_blkrpm tbd.nr=1 tbd.mode=sq tbd.rpm_ms=200"
    EXTRA --init-verdict --icount 0 --icount-sleep-off)
