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
