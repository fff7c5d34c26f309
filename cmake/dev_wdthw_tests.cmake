# Tests of this area.
# The kernel suites "hwmon" and "watchdog" (cmake/dev_wdthw_sources.cmake)
# run in the whole-suite boots.

# ---- From user space: t_wdt (tests/user/wdt/t_wdt.cpp), the watchdog
# device files over the test module wdt_test's timer and plain dogs:
# magic close, single open, the commands and their refusals, a held misc
# minor, unregistration under an open file; and the hardware-monitoring
# class over hwmon_test: refused names, the chips' files, unloading.  On
# one CPU and on four.
tovix_module(wdt_test IMAGE vmtovix-test DIR ${TOVIX_MODULE_DIR}/test SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/wdt_test.cpp)
tovix_module(hwmon_test IMAGE vmtovix-test DIR ${TOVIX_MODULE_DIR}/test SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/hwmon_test.cpp)
tovix_user_program(t_wdt SOURCES ${user_src}/wdt/t_wdt.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/dev_wdthw_user.list ${TOVIX_USER_DIR}/dev_wdthw_user.list COPYONLY)
tovix_newc_archive(dev_wdthw_user_archive ${TOVIX_USER_DIR}/dev_wdthw_user.list
    ${TOVIX_USER_DIR}/dev_wdthw_user.cpio.gz COMPRESS gzip)
add_dependencies(dev_wdthw_user_archive user_t_wdt kmod_wdt_test_test kmod_hwmon_test_test)
add_custom_target(dev_wdthw_user_tests ALL DEPENDS dev_wdthw_user_archive)
tovix_user_test(user.wdt INITRD ${TOVIX_USER_DIR}/dev_wdthw_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_wdt" EXTRA --init-verdict)
tovix_user_test(user.wdt.smp4 INITRD ${TOVIX_USER_DIR}/dev_wdthw_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_wdt" EXTRA --init-verdict --smp 4)

# ---- QEMU's ib700 under busybox's watchdog (tools/shell-session.py, the
# "wdt-ib700" script): the busybox archive with the test module laid over
# it (usr/dev_wdthw_session.list), the two concatenated into one RAM disk.
# QEMU's standard error, where the board's "watchdog: timer fired" goes,
# is part of the session's console text.
configure_file(${CMAKE_SOURCE_DIR}/usr/dev_wdthw_session.list ${TOVIX_USER_DIR}/dev_wdthw_session.list COPYONLY)
set(wdthw_session_top ${TOVIX_USER_DIR}/dev_wdthw_session_top.cpio.gz)
tovix_newc_archive(dev_wdthw_session_top ${TOVIX_USER_DIR}/dev_wdthw_session.list ${wdthw_session_top}
    COMPRESS gzip)
add_dependencies(dev_wdthw_session_top kmod_wdt_test_test)
set(wdthw_session_archive ${TOVIX_USER_DIR}/dev_wdthw_session.cpio.gz)
add_custom_command(OUTPUT ${wdthw_session_archive}
    COMMAND sh -c "cat \"$1\" \"$2\" >\"$3\"" sh ${TOVIX_BUSYBOX_ARCHIVE} ${wdthw_session_top} ${wdthw_session_archive}
    DEPENDS busybox_archive dev_wdthw_session_top ${TOVIX_BUSYBOX_ARCHIVE} ${wdthw_session_top}
    COMMENT "Laying the watchdog test module over the busybox archive"
    VERBATIM)
add_custom_target(dev_wdthw_session ALL DEPENDS ${wdthw_session_archive})
add_test(NAME real.session.wdt-ib700
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix-test> --initrd ${wdthw_session_archive}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script wdt-ib700
            "--qemu-arg=-device ib700" "--qemu-arg=-watchdog-action debug")
set_tests_properties(real.session.wdt-ib700 PROPERTIES LABELS real TIMEOUT 900)
