# Tests of this area.

# ---- Host: the machine-check log's lock-free writers, its full state and
# the drain into a decoder; the source is the kernel's.
if(TOVIX_HOST_TESTS)
    add_executable(mce_log_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/mce/log_test.cpp
        ${CMAKE_SOURCE_DIR}/arch/x86/kernel/cpu/mcheck/mce-log.cpp)
    target_include_directories(mce_log_host_tests PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(mce_log_host_tests PRIVATE
        -include ${CMAKE_SOURCE_DIR}/tests/host/serio/uapi_types_host.h)
    target_link_libraries(mce_log_host_tests PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>" GTest::gtest
                          GTest::gtest_main)
    tovix_host_test_program(mce_log_host_tests)
endif()

# ---- The machine-check session: QEMU's monitor injects the errors the
# program prints on four CPUs, broadcast as on real machines; the boots
# that end in a panic are their own.
tovix_user_program(t_mce_session SOURCES ${user_src}/mce/session_test.cpp)
tovix_user_program(t_mce_trigger SOURCES ${user_src}/mce/trigger.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/cpu_mcecore_user.list ${TOVIX_USER_DIR}/cpu_mcecore_user.list COPYONLY)
tovix_newc_archive(cpu_mcecore_user_archive ${TOVIX_USER_DIR}/cpu_mcecore_user.list
    ${TOVIX_USER_DIR}/cpu_mcecore_user.cpio.gz COMPRESS gzip)
add_dependencies(cpu_mcecore_user_archive user_t_mce_session user_t_mce_trigger)
add_custom_target(cpu_mcecore_user_tests ALL DEPENDS cpu_mcecore_user_archive)
set(mce_session_initrd ${TOVIX_USER_DIR}/cpu_mcecore_user.cpio.gz)
# The action-required case spins with interrupts masked until its machine
# check lands, which holds off any stop_machine meanwhile; the switch to the
# TSC clocksource, a second or two after boot, is one, and its CPUs would
# then starve the task that asks for the error.  The clock stays the HPET.
tovix_user_test(user.mce.session INITRD ${mce_session_initrd}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_mce_session clocksource=hpet"
    EXTRA --init-verdict --smp 4 --monitor-from-guest "tovix-monitor:"
          --expect-output "mce: \\[Hardware Error\\]: Machine check events logged"
          --expect-output "mce: Uncorrected hardware memory error in user-access at"
          --reject-output "Machine check from unknown source")
tovix_user_test(user.mce.session.fatal INITRD ${mce_session_initrd}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_mce_session mce_session=fatal"
    EXTRA --expect-failure --smp 4 --monitor-from-guest "tovix-monitor:"
          --expect-output "mce: \\[Hardware Error\\]: CPU 2: Machine Check Exception: 5 Bank 1: b200000000000000"
          --expect-output "mce: \\[Hardware Error\\]: Machine check: Processor context corrupt"
          --expect-output "Kernel panic - not syncing: Fatal Machine check")
tovix_user_test(user.mce.session.timeout INITRD ${mce_session_initrd}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_mce_session mce_session=timeout"
    EXTRA --expect-failure --smp 4 --monitor-from-guest "tovix-monitor:"
          --expect-output "Timeout synchronizing machine check over CPUs")
