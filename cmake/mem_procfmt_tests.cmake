# ---- The memory reports of /proc seen from user space
# (tests/user/mem/procfmt_test.cpp): vmstat, zoneinfo, buddyinfo,
# pagetypeinfo and slabinfo parsed field by field, slabinfo's re-tuning
# writes (also while other CPUs allocate), the dirty limit against a writer
# of 32 MiB to a partition of a slow disk (each request of the test block
# driver completes 2 ms late), and laptop mode's write-out.
tovix_user_program(t_procfmt SOURCES ${user_src}/mem/procfmt_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/mem_procfmt_user.list ${TOVIX_USER_DIR}/mem_procfmt_user.list COPYONLY)
tovix_newc_archive(mem_procfmt_user_archive ${TOVIX_USER_DIR}/mem_procfmt_user.list
    ${TOVIX_USER_DIR}/mem_procfmt_user.cpio.gz COMPRESS gzip)
add_dependencies(mem_procfmt_user_archive user_t_procfmt)
add_custom_target(mem_procfmt_user_tests ALL DEPENDS mem_procfmt_user_archive)
set(procfmt_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_procfmt tbd.nr=1 tbd.size_mb=40 tbd.mode=sq tbd.slow_us=2000")
tovix_user_test(user.mem.procfmt INITRD ${TOVIX_USER_DIR}/mem_procfmt_user.cpio.gz
    APPEND "${procfmt_append}" EXTRA --init-verdict --memory 128M)
tovix_user_test(user.mem.procfmt-smp2 INITRD ${TOVIX_USER_DIR}/mem_procfmt_user.cpio.gz
    APPEND "${procfmt_append}" EXTRA --init-verdict --memory 128M --smp 2)
