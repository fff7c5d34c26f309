# Tests of this area.

# ---- The AGP core on the software bus (suite swb_agp of the one
# software-bus boot, kernel.swbus and kernel.swbus.smp4).
list(APPEND TOVIX_SWB_SUITES swb_agp)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 8")

# ---- /dev/agpgart from user space (tests/user/agp): the program loads
# agp_swb_test, whose bridge on the software bus brings the device, and
# runs the device file's commands and mappings on it.  One CPU is enough:
# every operation runs under the device's one mutex.
tovix_module(agp_swb_test IMAGE vmtovix-test DIR ${TOVIX_MODULE_DIR}/test SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/agp_swb_test.cpp)
tovix_user_program(t_agpgart SOURCES ${user_src}/agp/agpgart_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/pci_agpcore_user.list ${TOVIX_USER_DIR}/pci_agpcore_user.list COPYONLY)
tovix_newc_archive(pci_agpcore_user_archive ${TOVIX_USER_DIR}/pci_agpcore_user.list
    ${TOVIX_USER_DIR}/pci_agpcore_user.cpio.gz COMPRESS gzip)
add_dependencies(pci_agpcore_user_archive user_t_agpgart kmod_agp_swb_test_test)
add_custom_target(pci_agpcore_user_tests ALL DEPENDS pci_agpcore_user_archive)
tovix_user_test(user.agpgart INITRD ${TOVIX_USER_DIR}/pci_agpcore_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} memmap=16M$0x0D000000 rdinit=/bin/t_agpgart"
    EXTRA --init-verdict --expect-output "AGP aperture is 4M @ 0xd000000"
          --reject-output "Oops|BUG:|WARNING:")
