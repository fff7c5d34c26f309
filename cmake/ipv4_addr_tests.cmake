# ---- IPv4 addresses, policy rules, neighbours and per-device settings
# from user space on lo: rtnetlink address, rule, neighbour, neighbour
# table and netconf messages, the address ioctls, the routing tables'
# lookup socket, short requests, and bad user pointers through every IPv4
# socket option, message and ioctl.  On two CPUs as well, where the
# lifetime work runs beside the requests and addresses change on one CPU
# while the other lists them.
tovix_user_program(t_addr SOURCES ${user_src}/ipv4/addr_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/addr_user.list ${TOVIX_USER_DIR}/addr_user.list COPYONLY)
tovix_newc_archive(addr_user_archive ${TOVIX_USER_DIR}/addr_user.list ${TOVIX_USER_DIR}/addr_user.cpio.gz
    COMPRESS gzip)
add_dependencies(addr_user_archive user_t_addr)
add_custom_target(addr_user_tests ALL DEPENDS addr_user_archive)
tovix_user_test(user.addr INITRD ${TOVIX_USER_DIR}/addr_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_addr" EXTRA --init-verdict)
tovix_user_test(user.addr.smp2 INITRD ${TOVIX_USER_DIR}/addr_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_addr" EXTRA --init-verdict --smp 2)
