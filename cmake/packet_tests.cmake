# ---- Packet sockets: the "packet" kernel suite (device unregister,
# device membership counters, the filter's snap length, foreign frames,
# fanout's member array on the test Ethernet device) and the socket calls
# on lo from user space, each on one and two CPUs.
tovix_boot_test(kernel.packet APPEND "${TOVIX_TEST_CONSOLE} ktest=packet")
tovix_boot_test(kernel.packet.smp2 APPEND "${TOVIX_TEST_CONSOLE} ktest=packet" SMP 2)

tovix_user_program(t_packet SOURCES ${user_src}/packet/packet_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/packet_user.list ${TOVIX_USER_DIR}/packet_user.list COPYONLY)
tovix_newc_archive(packet_user_archive ${TOVIX_USER_DIR}/packet_user.list ${TOVIX_USER_DIR}/packet_user.cpio.gz
    COMPRESS gzip)
add_dependencies(packet_user_archive user_t_packet)
add_custom_target(packet_user_tests ALL DEPENDS packet_user_archive)

tovix_user_test(user.packet INITRD ${TOVIX_USER_DIR}/packet_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_packet" EXTRA --init-verdict)
tovix_user_test(user.packet.smp2 INITRD ${TOVIX_USER_DIR}/packet_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_packet" EXTRA --init-verdict --smp 2)

# The rings, from user space: geometry, mapping, the three versions,
# transmit rings; on one and two CPUs.
tovix_user_program(t_packet_ring SOURCES ${user_src}/packet/ring_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/packet_ring_user.list ${TOVIX_USER_DIR}/packet_ring_user.list COPYONLY)
tovix_newc_archive(packet_ring_user_archive ${TOVIX_USER_DIR}/packet_ring_user.list
    ${TOVIX_USER_DIR}/packet_ring_user.cpio.gz COMPRESS gzip)
add_dependencies(packet_ring_user_archive user_t_packet_ring)
add_custom_target(packet_ring_user_tests ALL DEPENDS packet_ring_user_archive)

tovix_user_test(user.packet_ring INITRD ${TOVIX_USER_DIR}/packet_ring_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_packet_ring" EXTRA --init-verdict)
tovix_user_test(user.packet_ring.smp2 INITRD ${TOVIX_USER_DIR}/packet_ring_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_packet_ring" EXTRA --init-verdict --smp 2)
