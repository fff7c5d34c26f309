# Tests of this area.

# ---- /dev/hpet from user space (tests/user/hpet).  On pc the free
# comparator cannot be routed an interrupt: the opens, frequencies,
# refusals and the register page, which a bare "hpet_mmap" leaves
# mappable.  On q35 it gets GSI 16, and the expiry cases run as well,
# reading the comparator's configuration through the page; the four-CPU
# q35 boot turns the mapping off with "hpet_mmap=0" instead.
tovix_user_program(t_hpet SOURCES ${user_src}/hpet/hpet_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/dev_hpet_user.list ${TOVIX_USER_DIR}/dev_hpet_user.list COPYONLY)
tovix_newc_archive(dev_hpet_user_archive ${TOVIX_USER_DIR}/dev_hpet_user.list
    ${TOVIX_USER_DIR}/dev_hpet_user.cpio.gz COMPRESS gzip)
add_dependencies(dev_hpet_user_archive user_t_hpet)
add_custom_target(dev_hpet_user_tests ALL DEPENDS dev_hpet_user_archive)

foreach(cpus 1 4)
    if(cpus EQUAL 1)
        set(suffix "")
    else()
        set(suffix ".smp${cpus}")
    endif()
    tovix_user_test(user.dev_hpet.pc${suffix} INITRD ${TOVIX_USER_DIR}/dev_hpet_user.cpio.gz
        APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_hpet hpet_mmap"
        EXTRA --init-verdict --smp ${cpus}
              --expect-output "hpet0: at MMIO 0xfed00000, IRQs 2, 8, 0\n"
              --expect-output "hpet0: 3 comparators, 64-bit 100.000000 MHz counter\n"
              --expect-output "HPET mmap enabled\n")
endforeach()
tovix_user_test(user.dev_hpet.q35 INITRD ${TOVIX_USER_DIR}/dev_hpet_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_hpet"
    EXTRA --init-verdict --machine q35 --reject-output "HPET mmap")
tovix_user_test(user.dev_hpet.q35.smp4 INITRD ${TOVIX_USER_DIR}/dev_hpet_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_hpet hpet_mmap=0"
    EXTRA --init-verdict --smp 4 --machine q35 --expect-output "HPET mmap disabled\n")

# ---- The tick arithmetic on the host: the same header as the driver.
if(TARGET tovix_host_lib)
    add_executable(host_hpet_ticks ${CMAKE_SOURCE_DIR}/tests/host/hpet/hpet_ticks_test.cpp)
    target_link_libraries(host_hpet_ticks PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(host_hpet_ticks)
endif()
