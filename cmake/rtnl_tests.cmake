# The routing netlink protocol: the "rtnl" kernel suite (the handler
# table's fallbacks, policy rules with a test family), on one and on two
# CPUs.
tovix_boot_test(kernel.rtnl APPEND "${TOVIX_TEST_CONSOLE} ktest=rtnl")
tovix_boot_test(kernel.rtnl-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=rtnl")

# The protocol from user space: link dumps and queries, lo brought up with
# its notification, the refused requests, the families without tables.
tovix_user_program(t_rtnl SOURCES ${user_src}/rtnl/rtnl_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/rtnl_user.list ${TOVIX_USER_DIR}/rtnl_user.list COPYONLY)
tovix_newc_archive(rtnl_user_archive ${TOVIX_USER_DIR}/rtnl_user.list ${TOVIX_USER_DIR}/rtnl_user.cpio.gz
    COMPRESS gzip)
add_dependencies(rtnl_user_archive user_t_rtnl)
add_custom_target(rtnl_user_tests ALL DEPENDS rtnl_user_archive)
tovix_user_test(user.rtnl INITRD ${TOVIX_USER_DIR}/rtnl_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_rtnl" EXTRA --init-verdict)

# busybox ip (usr/real-programs/tests/ip-link.sh) alone in its boot; the
# whole real-programs run has it too.
tovix_user_test(real.ip-link LABEL real INITRD ${TOVIX_REAL_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} real_only=ip-link.sh real_verbose=1"
    EXTRA --init-verdict --memory 512M --tail 80 --reject-output "segfault at"
          --expect-output "real: ok ip-link.sh")
