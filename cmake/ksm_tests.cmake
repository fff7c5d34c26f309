# ---- Same-page merging.  The page checksum on fixed pages, the kernel's
# own header in a host program of its own.
if(TOVIX_HOST_TESTS)
    add_executable(ksm_host_tests ${CMAKE_SOURCE_DIR}/tests/host/ksm_checksum_test.cpp)
    target_link_libraries(ksm_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(ksm_host_tests)
endif()

# The scanner driven batch by batch inside a borrowed address space
# (tests/kernel/mm/ksm_ktest.cpp), on one CPU and on four.
tovix_boot_test(kernel.ksm APPEND "${TOVIX_TEST_CONSOLE} ktest=ksm" REJECT "Bad rss-counter state" "BUG: " "Oops")
tovix_boot_test(kernel.ksm-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=ksm" REJECT "Bad rss-counter state" "BUG: " "Oops")

# ---- Same-page merging from user space (tests/user/ksm_test.cpp): a 64 MiB
# kernel with the swap round trips' disk beside it in the range "memmap="
# keeps out (its p2 the swap partition), on one CPU and on four (ksmd
# merging while four CPUs fault).
tovix_user_program(t_ksm SOURCES ${user_src}/ksm_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/ksm_user.list ${TOVIX_USER_DIR}/ksm_user.list COPYONLY)
tovix_newc_archive(ksm_user_archive ${TOVIX_USER_DIR}/ksm_user.list ${TOVIX_USER_DIR}/ksm_user.cpio.gz
    COMPRESS gzip)
add_dependencies(ksm_user_archive user_t_ksm swap_rt_user_tests)
add_custom_target(ksm_user_tests ALL DEPENDS ksm_user_archive)
set(ksm_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ksm memmap=128M$64M tbd.nr=1 tbd.phys=64M,128M tbd.image=/disk.img tbd.mode=bio")
tovix_user_test(user.ksm INITRD ${TOVIX_USER_DIR}/ksm_user.cpio.gz APPEND "${ksm_user_append}"
    EXTRA --init-verdict --memory 192M --reject-output "Bad rss-counter state" --reject-output "Out of memory"
    --reject-output "Oops" --reject-output "BUG: ")
tovix_user_test(user.ksm.smp4 INITRD ${TOVIX_USER_DIR}/ksm_user.cpio.gz APPEND "${ksm_user_append}"
    EXTRA --init-verdict --memory 192M --smp 4 --reject-output "Bad rss-counter state"
    --reject-output "Out of memory" --reject-output "Oops" --reject-output "BUG: ")
