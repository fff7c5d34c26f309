# ---- IPv4 given packets lo's own traffic never carries: options a reply
# echoes, sums no device checked, a TCP peer's hand-made segments (frames
# sent onto lo through a packet socket).  One archive; each program runs
# as /init's stand-in.
configure_file(${CMAKE_SOURCE_DIR}/usr/wire_user.list ${TOVIX_USER_DIR}/wire_user.list COPYONLY)
tovix_newc_archive(wire_user_archive ${TOVIX_USER_DIR}/wire_user.list
    ${TOVIX_USER_DIR}/wire_user.cpio.gz COMPRESS gzip)

# t_dgramrx: UDP, UDP-Lite, raw and ping sockets: the reply-options record
# of a queued datagram, and sums checked once, read every way.
tovix_user_program(t_dgramrx SOURCES ${user_src}/ipv4/dgram_rx_test.cpp)
add_dependencies(wire_user_archive user_t_dgramrx)
add_custom_target(wire_user_tests ALL DEPENDS wire_user_archive)
tovix_user_test(user.dgramrx INITRD ${TOVIX_USER_DIR}/wire_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_dgramrx" EXTRA --init-verdict)
tovix_user_test(user.dgramrx.smp2 INITRD ${TOVIX_USER_DIR}/wire_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_dgramrx" EXTRA --init-verdict --smp 2)

# t_tcp_tinymss: a TCP peer played through lo that asks for 48-byte
# segments with timestamps and SACK, and loses two first transmissions.
tovix_user_program(t_tcp_tinymss SOURCES ${user_src}/ipv4/tcp_tiny_mss_test.cpp)
add_dependencies(wire_user_archive user_t_tcp_tinymss kmod_dummy_test)
tovix_user_test(user.tcp_tinymss INITRD ${TOVIX_USER_DIR}/wire_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_tcp_tinymss" EXTRA --init-verdict)
tovix_user_test(user.tcp_tinymss.smp2 INITRD ${TOVIX_USER_DIR}/wire_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_tcp_tinymss" EXTRA --init-verdict --smp 2)
