# ---- Control groups in the kernel: css_set sharing and freeing with the
# populated counts, the sibling walk past a released css, a move into the
# own group, the teardown stages; on one CPU and four.
set(cgroup_append "${TOVIX_TEST_CONSOLE} ktest=cgroup")
tovix_boot_test(kernel.cgroup APPEND "${cgroup_append}")
tovix_boot_test(kernel.cgroup-smp4 SMP 4 APPEND "${cgroup_append}")

# ---- Control groups from user space (tests/user/cgroup_test.cpp): mounts,
# directories, task lists and moves, /proc lines, the release agent (the
# program itself), the default hierarchy; on one CPU and four.
tovix_user_program(t_cgroup SOURCES ${user_src}/cgroup_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/cgroup_user.list ${TOVIX_USER_DIR}/cgroup_user.list COPYONLY)
tovix_newc_archive(cgroup_user_archive ${TOVIX_USER_DIR}/cgroup_user.list ${TOVIX_USER_DIR}/cgroup_user.cpio.gz
    COMPRESS gzip)
add_dependencies(cgroup_user_archive user_t_cgroup)
add_custom_target(cgroup_user_tests ALL DEPENDS cgroup_user_archive)
set(cgroup_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_cgroup")
tovix_user_test(user.cgroup INITRD ${TOVIX_USER_DIR}/cgroup_user.cpio.gz
    APPEND "${cgroup_user_append}" EXTRA --init-verdict)
tovix_user_test(user.cgroup.smp4 INITRD ${TOVIX_USER_DIR}/cgroup_user.cpio.gz
    APPEND "${cgroup_user_append}" EXTRA --init-verdict --smp 4)
# "cgroup_disable=" with a controller and an unknown word: the controller
# is logged as disabled and shows so in /proc/cgroups.
tovix_user_test(user.cgroup.disable INITRD ${TOVIX_USER_DIR}/cgroup_user.cpio.gz
    APPEND "${cgroup_user_append} cgroup_disable=freezer,bogus freezer_disabled_at_boot"
    EXTRA --init-verdict --expect-output "Disabling freezer control group subsystem")
