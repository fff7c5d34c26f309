# ---- The network driver modules from user space (t_netmod): dummy's
# devices, link kind, counters, unloading and alias, nscore's exports and
# its users.  The modules are built again against the test image, into a
# directory of their own; busybox is the modprobe a link request runs.
set(netmod_dir ${TOVIX_MODULE_DIR}/test)
tovix_module(dummy IMAGE vmtovix-test DIR ${netmod_dir} SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/drivers/net/dummy.cpp)
tovix_module(nscore IMAGE vmtovix-test DIR ${netmod_dir} SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/drivers/net/nscore.cpp)
tovix_module(ne2kfront IMAGE vmtovix-test DIR ${netmod_dir} SUFFIX _test USES nscore
    SOURCES ${CMAKE_SOURCE_DIR}/drivers/net/ne2kfront.cpp)
# A second owner of one of nscore's exports.
tovix_module(modtest_ei IMAGE vmtovix-test DIR ${netmod_dir} SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/modtest_ei.cpp)

tovix_user_program(t_netmod SOURCES ${user_src}/netmod/netmod_test.cpp)
tovix_user_program(t_ne2k SOURCES ${user_src}/netmod/ne2k_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/netmod_user.list ${TOVIX_USER_DIR}/netmod_user.list COPYONLY)
tovix_newc_archive(netmod_user_archive ${TOVIX_USER_DIR}/netmod_user.list ${TOVIX_USER_DIR}/netmod_user.cpio.gz
    COMPRESS gzip)
add_dependencies(netmod_user_archive user_t_netmod user_t_ne2k kmod_dummy_test kmod_nscore_test kmod_ne2kfront_test
    kmod_modtest_ei_test busybox_archive)
add_custom_target(netmod_user_tests ALL DEPENDS netmod_user_archive)

tovix_user_test(user.netmod INITRD ${TOVIX_USER_DIR}/netmod_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_netmod" EXTRA --init-verdict)
tovix_user_test(user.netmod.smp4 INITRD ${TOVIX_USER_DIR}/netmod_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_netmod" EXTRA --init-verdict --smp 4)

# The NE2000 front end on QEMU's PCI card (slot 3, I/O at 0xc000, IRQ 11)
# and on its ISA card, each behind QEMU's user network: the gateway
# answers ARP through the card.
tovix_user_test(user.netmod.ne2k-pci INITRD ${TOVIX_USER_DIR}/netmod_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ne2k ne2k_pci"
    EXTRA --init-verdict --smp 2 --qemu-arg "-netdev user,id=n0" --qemu-arg "-device ne2k_pci,netdev=n0")
tovix_user_test(user.netmod.ne2k-isa INITRD ${TOVIX_USER_DIR}/netmod_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ne2k ne2k_isa"
    EXTRA --init-verdict --qemu-arg "-netdev user,id=n0" --qemu-arg "-device ne2k_isa,netdev=n0,iobase=0x300,irq=10")

# ---- nscore on the host, against a register file of the test's own: its
# ports are the test's nscore_inb and nscore_outb, the network core's
# calls land in the test's stand-ins.
if(TOVIX_HOST_TESTS)
    add_executable(nscore_host_test ${CMAKE_SOURCE_DIR}/tests/host/nscore_test.cpp
        ${CMAKE_SOURCE_DIR}/drivers/net/nscore.cpp)
    target_link_libraries(nscore_host_test PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    # The interface headers the device headers include spell their widths
    # __u32 and so on, which the host build takes from the host C library:
    # <sys/stat.h> brings them before anything else.
    target_compile_options(nscore_host_test PRIVATE -include sys/stat.h)
    # Built as the module is, entry points and parameter included.
    target_compile_definitions(nscore_host_test PRIVATE MODULE=1 KBUILD_MODNAME="nscore")
    tovix_host_test_program(nscore_host_test)
endif()
