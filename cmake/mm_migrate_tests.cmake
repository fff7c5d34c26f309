# Page-block isolation, compaction, page migration, memory failure and MMU
# notifiers (tests/kernel/mm/{compact,migrate_pages,memory_failure,
# mmu_notifier}_ktest.cpp).  Compaction gets a small machine, so that
# tmpfs pages can fragment all of it quickly.
tovix_boot_test(kernel.compact MEMORY 128M
    APPEND "${TOVIX_TEST_CONSOLE} ktest=compact"
    EXPECT "compact: [0-9]+ large free blocks after")
tovix_boot_test(kernel.migrate_pages
    APPEND "${TOVIX_TEST_CONSOLE} ktest=migrate_pages")
tovix_boot_test(kernel.memory_failure
    APPEND "${TOVIX_TEST_CONSOLE} ktest=memory_failure")
tovix_boot_test(kernel.mmu_notifier
    APPEND "${TOVIX_TEST_CONSOLE} ktest=mmu_notifier")
