# ---- The "cpu" and "cpuacct" controllers from user space
# (tests/user/cgroup_cpu_test.cpp): shares, the fair-class-only moves, CPU
# time by weight on one CPU and over all, the usage reset and the charges
# of ancestors.  Guest time under -icount, idle sleeps skipped; on one CPU
# and four.
tovix_user_program(t_cgroup_cpu SOURCES ${user_src}/cgroup_cpu_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/cgroup_cpu_user.list ${TOVIX_USER_DIR}/cgroup_cpu_user.list COPYONLY)
tovix_newc_archive(cgroup_cpu_user_archive ${TOVIX_USER_DIR}/cgroup_cpu_user.list
    ${TOVIX_USER_DIR}/cgroup_cpu_user.cpio.gz COMPRESS gzip)
add_dependencies(cgroup_cpu_user_archive user_t_cgroup_cpu)
add_custom_target(cgroup_cpu_user_tests ALL DEPENDS cgroup_cpu_user_archive)
set(cgroup_cpu_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_cgroup_cpu")
tovix_user_test(user.cgroup.cpu INITRD ${TOVIX_USER_DIR}/cgroup_cpu_user.cpio.gz
    APPEND "${cgroup_cpu_user_append}" EXTRA --init-verdict --icount 0 --icount-sleep-off)
tovix_user_test(user.cgroup.cpu.smp4 INITRD ${TOVIX_USER_DIR}/cgroup_cpu_user.cpio.gz
    APPEND "${cgroup_cpu_user_append}" EXTRA --init-verdict --smp 4 --icount 0 --icount-sleep-off)
