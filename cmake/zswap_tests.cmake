# ---- Compressed swap.  The suites swap to disks of the test block driver
# they make themselves, booted with zswap on; the four-CPU boot also asks
# for a compressor that does not exist, which falls back to lzo.
set(zswap_append "${TOVIX_TEST_CONSOLE} ktest=zbud,zswap zswap.enabled=1")
tovix_boot_test(kernel.zswap APPEND "${zswap_append} tbd.mode=bio"
    EXPECT "zbud: loaded" "zswap: loading zswap" "zswap: using lzo compressor")
tovix_boot_test(kernel.zswap-smp4 SMP 4 APPEND "${zswap_append} zswap.compressor=nosuch tbd.mode=sq"
    EXPECT "zswap: nosuch compressor not available" "zswap: using lzo compressor")
# Without the option nothing of it starts.
tovix_boot_test(kernel.zswap-off APPEND "${TOVIX_TEST_CONSOLE} ktest=zbud,zswap tbd.mode=bio"
    EXPECT "zbud: loaded" REJECT "zswap:")

# The pool's chunk arithmetic on the host.
if(TOVIX_HOST_TESTS)
    add_executable(zbud_host_tests ${CMAKE_SOURCE_DIR}/tests/host/zbud_chunks_test.cpp)
    target_link_libraries(zbud_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(zbud_host_tests)
endif()

# ---- The swap round trip with zswap on (tests/user/zswap_test.cpp): a
# 64 MiB kernel, swap on p2 of the round-trip tests' disk in the 128 MiB
# "memmap=" keeps out of it.
tovix_user_program(t_zswap SOURCES ${user_src}/zswap_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/zswap_user.list ${TOVIX_USER_DIR}/zswap_user.list COPYONLY)
tovix_newc_archive(zswap_user_archive ${TOVIX_USER_DIR}/zswap_user.list ${TOVIX_USER_DIR}/zswap_user.cpio.gz
    COMPRESS gzip)
add_dependencies(zswap_user_archive user_t_zswap swap_rt_user_tests)
add_custom_target(zswap_user_tests ALL DEPENDS zswap_user_archive)
set(zswap_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_zswap memmap=128M$64M tbd.nr=1 tbd.phys=64M,128M tbd.image=/disk.img zswap.enabled=1")
tovix_user_test(user.zswap INITRD ${TOVIX_USER_DIR}/zswap_user.cpio.gz
    APPEND "${zswap_user_append} tbd.mode=bio" EXTRA --init-verdict --memory 192M
    --reject-output "Out of memory" --expect-output "zswap: using lzo compressor")
tovix_user_test(user.zswap.smp4 INITRD ${TOVIX_USER_DIR}/zswap_user.cpio.gz
    APPEND "${zswap_user_append} zswap.compressor=nosuch tbd.mode=mq" EXTRA --init-verdict --memory 192M --smp 4
    --reject-output "Out of memory" --expect-output "zswap: nosuch compressor not available")
