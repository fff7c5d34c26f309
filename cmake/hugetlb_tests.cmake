# Huge-page pools, reservations and faults: the pool filled at boot.
tovix_boot_test(kernel.hugetlb MEMORY 256M
    APPEND "${TOVIX_TEST_CONSOLE} hugepages=8 ktest=hugetlb"
    EXPECT "HugeTLB registered 2 MB page size, pre-allocated 8 pages")
tovix_boot_test(kernel.hugetlb-smp2 SMP 2 MEMORY 256M
    APPEND "${TOVIX_TEST_CONSOLE} hugepages=8 ktest=hugetlb")
# A second count without a size named in between keeps the first.
tovix_boot_test(kernel.hugetlb-twice MEMORY 256M
    APPEND "${TOVIX_TEST_CONSOLE} hugepages=8 hugepages=3 ktest=hugetlb"
    EXPECT "hugepages= specified twice without interleaving hugepagesz=, ignoring")

# ---- Huge pages from user space (tests/user/huge): a hugetlbfs mount, the
# meminfo and sysfs counts, MAP_HUGETLB and SHM_HUGETLB.  The program runs
# alone as the first process.
tovix_user_program(t_huge SOURCES ${user_src}/huge/huge_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/huge_user.list ${TOVIX_USER_DIR}/huge_user.list COPYONLY)
tovix_newc_archive(huge_user_archive ${TOVIX_USER_DIR}/huge_user.list ${TOVIX_USER_DIR}/huge_user.cpio.gz COMPRESS gzip)
add_dependencies(huge_user_archive user_t_huge)
add_custom_target(huge_user_tests ALL DEPENDS huge_user_archive)
tovix_user_test(user.huge INITRD ${TOVIX_USER_DIR}/huge_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_huge hugepages=8" EXTRA --init-verdict
    --expect-output "hugetlbfs: Bad value 'M' for mount option 'size=M'"
    --expect-output "hugetlbfs: Unsupported page size 4 MB")
tovix_user_test(user.huge.smp2 INITRD ${TOVIX_USER_DIR}/huge_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_huge hugepages=8" EXTRA --init-verdict --smp 2)
tovix_user_test(user.huge.smp4 INITRD ${TOVIX_USER_DIR}/huge_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_huge hugepages=8" EXTRA --init-verdict --smp 4)
