# ---- Device sleep phases and device interrupts around sleep (test images):
# "dpm" walks a tree of logging test devices through every phase (order
# with and without asynchronous devices, callback sources, failures and
# their unwinding, the list's edges); "irq_pm" suspends and resumes lines
# of a fake chip, arms wake-up lines and tries managed requests.  Both run
# the whole machine's devices through the phases, so they boot alone, on
# one CPU and on four (asynchronous devices in parallel).
set(pm_pmdev_append "${TOVIX_TEST_CONSOLE} ktest=dpm,irq_pm")
tovix_boot_test(kernel.pm.dpm APPEND "${pm_pmdev_append}")
tovix_boot_test(kernel.pm.dpm.smp4 SMP 4 APPEND "${pm_pmdev_append}")
# ---- The power/ directory of a platform device from user space: t_pmsysfs
# (tests/user/power/t_pmsysfs.cpp) reads every file of serial8250's
# power/ and writes the switches, the refused words among them.
tovix_user_program(t_pmsysfs SOURCES ${user_src}/power/t_pmsysfs.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/pm_pmdev_user.list ${TOVIX_USER_DIR}/pm_pmdev_user.list COPYONLY)
tovix_newc_archive(pm_pmdev_user_archive ${TOVIX_USER_DIR}/pm_pmdev_user.list
    ${TOVIX_USER_DIR}/pm_pmdev_user.cpio.gz COMPRESS gzip)
add_dependencies(pm_pmdev_user_archive user_t_pmsysfs)
add_custom_target(pm_pmdev_user_tests ALL DEPENDS pm_pmdev_user_archive)
tovix_user_test(user.pmsysfs INITRD ${TOVIX_USER_DIR}/pm_pmdev_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_pmsysfs" EXTRA --init-verdict)
