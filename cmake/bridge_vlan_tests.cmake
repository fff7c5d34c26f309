# Bridge messages of the routing netlink protocol (family 7) and the VLAN
# core: the "rtnl_bridge" and "vlan" kernel suites, on one and two CPUs.
tovix_boot_test(kernel.rtnl_bridge APPEND "${TOVIX_TEST_CONSOLE} ktest=rtnl_bridge")
tovix_boot_test(kernel.rtnl_bridge-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=rtnl_bridge")
tovix_boot_test(kernel.vlan APPEND "${TOVIX_TEST_CONSOLE} ktest=vlan")
tovix_boot_test(kernel.vlan-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=vlan")

# From user space, on lo (a device without bridge operations): family-7
# port requests refused without a notification, entries kept in lo's
# address lists, announced and listed, the refused entry requests.
tovix_user_program(t_bridge SOURCES ${user_src}/rtnl/bridge_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/bridge_user.list ${TOVIX_USER_DIR}/bridge_user.list COPYONLY)
tovix_newc_archive(bridge_user_archive ${TOVIX_USER_DIR}/bridge_user.list ${TOVIX_USER_DIR}/bridge_user.cpio.gz
    COMPRESS gzip)
add_dependencies(bridge_user_archive user_t_bridge)
add_custom_target(bridge_user_tests ALL DEPENDS bridge_user_archive)
tovix_user_test(user.bridge INITRD ${TOVIX_USER_DIR}/bridge_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_bridge" EXTRA --init-verdict)

# VLAN-tagged frames on lo as packet sockets see them: the tag in the
# auxiliary data of the taps, gone for the inner protocol's sockets; on
# one and two CPUs.
tovix_user_program(t_packet_vlan SOURCES ${user_src}/packet/vlan_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/packet_vlan_user.list ${TOVIX_USER_DIR}/packet_vlan_user.list COPYONLY)
tovix_newc_archive(packet_vlan_user_archive ${TOVIX_USER_DIR}/packet_vlan_user.list
    ${TOVIX_USER_DIR}/packet_vlan_user.cpio.gz COMPRESS gzip)
add_dependencies(packet_vlan_user_archive user_t_packet_vlan)
add_custom_target(packet_vlan_user_tests ALL DEPENDS packet_vlan_user_archive)
tovix_user_test(user.packet_vlan INITRD ${TOVIX_USER_DIR}/packet_vlan_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_packet_vlan" EXTRA --init-verdict)
tovix_user_test(user.packet_vlan.smp2 INITRD ${TOVIX_USER_DIR}/packet_vlan_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_packet_vlan" EXTRA --init-verdict --smp 2)
