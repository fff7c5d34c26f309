# ---- The IPv4 family, ICMP and raw sockets from user space, and IPv4 in
# busybox.

# lo-up: lo up at boot in the busybox archive (usr/busybox/inittab), its
# MTU when asked.
tovix_user_program(lo-up SOURCES ${user_src}/ipv4/lo_up.cpp)
add_dependencies(busybox_archive user_lo-up)

# A shell session: lo's address, ping, addresses, routes, rules,
# neighbours, the counters and a fragmented echo.
add_test(NAME real.session.ipv4
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script ipv4)
set_tests_properties(real.session.ipv4 PROPERTIES LABELS real TIMEOUT 900)

# t_inet: the family's socket types, ICMP, raw sockets, the IPv4 socket
# options and control messages, the error queue and /proc/net/raw.
tovix_user_program(t_inet SOURCES ${user_src}/ipv4/inet_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/inet_user.list ${TOVIX_USER_DIR}/inet_user.list COPYONLY)
tovix_newc_archive(inet_user_archive ${TOVIX_USER_DIR}/inet_user.list ${TOVIX_USER_DIR}/inet_user.cpio.gz
    COMPRESS gzip)
add_dependencies(inet_user_archive user_t_inet)
add_custom_target(inet_user_tests ALL DEPENDS inet_user_archive)
tovix_user_test(user.inet INITRD ${TOVIX_USER_DIR}/inet_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_inet" EXTRA --init-verdict)
tovix_user_test(user.inet.smp2 INITRD ${TOVIX_USER_DIR}/inet_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_inet" EXTRA --init-verdict --smp 2)
