# ---- Breakpoint events from user space, on one CPU and four: t_hwbp
# (tests/user/perf/t_hwbp.cpp) opens write, read-write and execute
# breakpoints with perf_event_open and walks the refusals, then drives the
# same registers as a tracer through the user area.
tovix_user_program(t_hwbp SOURCES ${user_src}/perf/t_hwbp.cpp)
# t_swevent (tests/user/perf/t_swevent.cpp): the software PMU's overflow
# periods, its fault counters' mode filters and the task clock's fixed
# period, in the same archive.
tovix_user_program(t_swevent SOURCES ${user_src}/perf/t_swevent.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/perf_psw_user.list ${TOVIX_USER_DIR}/perf_psw_user.list COPYONLY)
tovix_newc_archive(perf_psw_user_archive ${TOVIX_USER_DIR}/perf_psw_user.list
    ${TOVIX_USER_DIR}/perf_psw_user.cpio.gz COMPRESS gzip)
add_dependencies(perf_psw_user_archive user_t_hwbp user_t_swevent)
add_custom_target(perf_psw_user_tests ALL DEPENDS perf_psw_user_archive)
set(hwbp_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_hwbp")
tovix_user_test(user.hwbp INITRD ${TOVIX_USER_DIR}/perf_psw_user.cpio.gz
    APPEND "${hwbp_append}" EXTRA --init-verdict)
tovix_user_test(user.hwbp.smp4 INITRD ${TOVIX_USER_DIR}/perf_psw_user.cpio.gz
    APPEND "${hwbp_append}" EXTRA --init-verdict --smp 4)
set(swevent_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_swevent")
tovix_user_test(user.swevent INITRD ${TOVIX_USER_DIR}/perf_psw_user.cpio.gz
    APPEND "${swevent_append}" EXTRA --init-verdict)
tovix_user_test(user.swevent.smp4 INITRD ${TOVIX_USER_DIR}/perf_psw_user.cpio.gz
    APPEND "${swevent_append}" EXTRA --init-verdict --smp 4)

# trinity on perf_event_open, ioctl, mmap, read and close, as uid 1000 and
# as root (usr/real-programs/tests/trinity-perf.sh, alone in its boot), on
# four CPUs; t_hwbp then checks that the open still works.
tovix_user_test(real.programs.trinity-perf.smp4 LABEL real TIMEOUT 900 INITRD ${TOVIX_REAL_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} real_only=trinity-perf.sh real_verbose=1"
    EXTRA --init-verdict --smp 4 --memory 512M --tail 80 --expect-output "real: ok trinity-perf.sh")

# ---- Breakpoint events in the kernel (suite "hw_breakpoint",
# tests/kernel/perf/hw_breakpoint_ktest.cpp): wide breakpoints on every
# CPU and the slots they hold, modification, the registers' restore.
set(hw_breakpoint_append "${TOVIX_TEST_CONSOLE} ktest=hw_breakpoint")
tovix_boot_test(kernel.hw_breakpoint APPEND "${hw_breakpoint_append}")
tovix_boot_test(kernel.hw_breakpoint.smp4 SMP 4 APPEND "${hw_breakpoint_append}")
