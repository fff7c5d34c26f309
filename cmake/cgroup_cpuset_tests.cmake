# ---- Cpusets from user space (tests/user/cpuset_test.cpp): the
# configuration rules, affinity following the cpuset, CPU 3 taken offline,
# the legacy "cpuset" filesystem and the /proc lines; on four CPUs, and on
# one for the rows that need no more.
tovix_user_program(t_cpuset SOURCES ${user_src}/cpuset_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/cpuset_user.list ${TOVIX_USER_DIR}/cpuset_user.list COPYONLY)
tovix_newc_archive(cpuset_user_archive ${TOVIX_USER_DIR}/cpuset_user.list ${TOVIX_USER_DIR}/cpuset_user.cpio.gz
    COMPRESS gzip)
add_dependencies(cpuset_user_archive user_t_cpuset)
add_custom_target(cpuset_user_tests ALL DEPENDS cpuset_user_archive)
set(cpuset_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_cpuset")
tovix_user_test(user.cpuset INITRD ${TOVIX_USER_DIR}/cpuset_user.cpio.gz
    APPEND "${cpuset_user_append}" EXTRA --init-verdict)
tovix_user_test(user.cpuset.smp4 INITRD ${TOVIX_USER_DIR}/cpuset_user.cpio.gz
    APPEND "${cpuset_user_append}" EXTRA --init-verdict --smp 4)
