# Tests of this area.

# ---- The AGP core on the software bus (suite swb_agp of the one
# software-bus boot, kernel.swbus and kernel.swbus.smp4).
list(APPEND TOVIX_SWB_SUITES swb_agp)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 9")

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
    APPEND "${TOVIX_TEST_CONSOLE} memmap=64M$0x0A000000 rdinit=/bin/t_agpgart"
    EXTRA --init-verdict --expect-output "AGP aperture is 4M @ 0xa000000"
          --reject-output "Oops|BUG:|WARNING:")

# ---- Plain machines: QEMU's pc and q35 have no AGP bridge.  The core
# announces itself, the chipset drivers find nothing, no bridge registers
# (so no aperture line and no device file: the suite agp_boot checks the
# core's state); "agp=off" silences all of it.
set(agp_plain_expect "Tovix agpgart interface v0\\.103")
if(EXISTS ${CMAKE_SOURCE_DIR}/drivers/char/agp/amd64-agp.cpp)
    list(APPEND agp_plain_expect "agpgart: No supported AGP bridge found\\."
                                 "agpgart: You can boot with agp=try_unsupported")
endif()
foreach(machine pc q35)
    tovix_boot_test(kernel.agp_plain.${machine} MACHINE ${machine}
        APPEND "${TOVIX_TEST_CONSOLE} ktest=agp_boot"
        EXPECT ${agp_plain_expect}
        REJECT "AGP aperture is" "agp_frontend_initialize" "unable to get minor")
    tovix_boot_test(kernel.agp_plain.${machine}.off MACHINE ${machine}
        APPEND "${TOVIX_TEST_CONSOLE} agp=off ktest=agp_boot"
        EXPECT "ktest: 1 passed, 0 failed"
        REJECT "agpgart" "AGP aperture")
endforeach()
# "agp=try_unsupported" reaches the core (the suite sees the flag); the
# hint to use it is no longer given.
tovix_boot_test(kernel.agp_plain.pc.try_unsupported
    APPEND "${TOVIX_TEST_CONSOLE} agp=try_unsupported ktest=agp_boot"
    EXPECT "Tovix agpgart interface v0\\.103" "ktest: 1 passed, 0 failed"
    REJECT "You can boot with agp=try_unsupported" "AGP aperture is")
