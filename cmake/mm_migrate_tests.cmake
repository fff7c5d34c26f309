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
# A dirty page of a file on a disk of the test block driver leaves the
# cache instead of staying there poisoned.
tovix_boot_test(kernel.memory_failure_tbfs
    APPEND "${TOVIX_TEST_CONSOLE} ktest=memory_failure_tbfs tbd.mode=sq")
tovix_boot_test(kernel.mmu_notifier
    APPEND "${TOVIX_TEST_CONSOLE} ktest=mmu_notifier")

# ---- Compaction from user space (tests/user/mem/compact_test.cpp): on a
# small machine, fragment memory, write "compact_memory", grow the
# huge-page pool.  The program runs alone as the first process.
tovix_user_program(t_compact SOURCES ${user_src}/mem/compact_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/mem_compact_user.list ${TOVIX_USER_DIR}/mem_compact_user.list COPYONLY)
tovix_newc_archive(mem_compact_user_archive ${TOVIX_USER_DIR}/mem_compact_user.list
    ${TOVIX_USER_DIR}/mem_compact_user.cpio.gz COMPRESS gzip)
add_dependencies(mem_compact_user_archive user_t_compact)
add_custom_target(mem_compact_user_tests ALL DEPENDS mem_compact_user_archive)
tovix_user_test(user.mem.compact INITRD ${TOVIX_USER_DIR}/mem_compact_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_compact" EXTRA --init-verdict --memory 128M)
