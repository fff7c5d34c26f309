# ---- The network driver modules from user space (t_netmod): dummy's
# devices, link kind, counters, unloading and alias, nscore's exports and
# its users.  The modules are built again against the test image, into a
# directory of their own; busybox is the modprobe a link request runs.
tovix_module(dummy IMAGE vmtovix-test DIR ${TOVIX_MODULE_DIR}/test SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/drivers/net/dummy.cpp)

tovix_user_program(t_netmod SOURCES ${user_src}/netmod/netmod_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/netmod_user.list ${TOVIX_USER_DIR}/netmod_user.list COPYONLY)
tovix_newc_archive(netmod_user_archive ${TOVIX_USER_DIR}/netmod_user.list ${TOVIX_USER_DIR}/netmod_user.cpio.gz
    COMPRESS gzip)
add_dependencies(netmod_user_archive user_t_netmod kmod_dummy_test)
add_custom_target(netmod_user_tests ALL DEPENDS netmod_user_archive)

tovix_user_test(user.netmod INITRD ${TOVIX_USER_DIR}/netmod_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_netmod" EXTRA --init-verdict)
tovix_user_test(user.netmod.smp4 INITRD ${TOVIX_USER_DIR}/netmod_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_netmod" EXTRA --init-verdict --smp 4)
