# ---- The hibernation image on a swap area ("swsusp"): a stream of known
# pages written and read back, compressed (three workers at four CPUs) and
# page for page, the disk's view of the mark and the map chain, and the
# disk's faults on writes and reads.  Bio mode makes each page its own
# request, so a fault rule can name the Nth write.
tovix_boot_test(kernel.swsusp SMP 4 MEMORY 256M
    APPEND "${TOVIX_TEST_CONSOLE} ktest=swsusp tbd.mode=bio")

# ---- A disk that survives the machine: disk 0 in an ivshmem BAR over a
# file.  The first boot writes a pattern through the block layer, the
# second, over the same file, reads it back.
set(swsusp_disk_file ${CMAKE_BINARY_DIR}/swsusp-ivshmem.disk)
set(ivshmem_append "${TOVIX_TEST_CONSOLE} ktest=tbd_ivshmem tbd.nr=1 tbd.ivshmem=1")
tovix_boot_test(kernel.tbd_ivshmem.write APPEND "${ivshmem_append} ktest.ivshmem_write"
    RUNNER_ARGS --disk-file ${swsusp_disk_file} --fresh-disk)
tovix_boot_test(kernel.tbd_ivshmem.read APPEND "${ivshmem_append} ktest.ivshmem_read"
    RUNNER_ARGS --disk-file ${swsusp_disk_file})
set_tests_properties(kernel.tbd_ivshmem.write PROPERTIES FIXTURES_SETUP swsusp_ivshmem_disk)
set_tests_properties(kernel.tbd_ivshmem.read PROPERTIES FIXTURES_REQUIRED swsusp_ivshmem_disk)
