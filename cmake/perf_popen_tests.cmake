# ---- perf_event_open from user space (tests/user/perf/t_perf*.cpp): the
# attribute rules, counting with the software and clock events, group
# reads, every ioctl, inheritance, prctl, the paranoid levels as uid 1000,
# cgroup-mode and per-CPU events; the ring's cases when their file is
# there.  On one CPU and four.
set(t_perf_sources ${user_src}/perf/t_perf.cpp ${user_src}/perf/t_perf_open.cpp)
if(EXISTS ${user_src}/perf/t_perf_ring.cpp)
    list(APPEND t_perf_sources ${user_src}/perf/t_perf_ring.cpp)
endif()
tovix_user_program(t_perf SOURCES ${t_perf_sources})
configure_file(${CMAKE_SOURCE_DIR}/usr/perf_user.list ${TOVIX_USER_DIR}/perf_user.list COPYONLY)
tovix_newc_archive(perf_user_archive ${TOVIX_USER_DIR}/perf_user.list
    ${TOVIX_USER_DIR}/perf_user.cpio.gz COMPRESS gzip)
add_dependencies(perf_user_archive user_t_perf)
add_custom_target(perf_user_tests ALL DEPENDS perf_user_archive)
set(perf_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_perf")
tovix_user_test(user.perf INITRD ${TOVIX_USER_DIR}/perf_user.cpio.gz
    APPEND "${perf_user_append}" EXTRA --init-verdict)
tovix_user_test(user.perf.smp4 INITRD ${TOVIX_USER_DIR}/perf_user.cpio.gz
    APPEND "${perf_user_append}" EXTRA --init-verdict --smp 4)
