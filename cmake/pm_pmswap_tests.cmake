# ---- The hibernation image on a swap area ("swsusp"): a stream of known
# pages written and read back, compressed (three workers at four CPUs) and
# page for page, the disk's view of the mark and the map chain, and the
# disk's faults on writes and reads.  Bio mode makes each page its own
# request, so a fault rule can name the Nth write.
tovix_boot_test(kernel.swsusp SMP 4 MEMORY 256M
    APPEND "${TOVIX_TEST_CONSOLE} ktest=swsusp tbd.mode=bio"
    REJECT "Bad page" "WARNING:")

# ---- A disk that survives the machine: disk 0 in an ivshmem BAR over a
# file, two boots over one file.  "tbd_ivshmem": the first boot finds the
# fresh file's zeros and writes a pattern through the block layer in the
# disk's upper half, the second reads it back.  "swsusp_pair": the first
# boot writes a compressed hibernation image into the lower half (one
# worker at two CPUs), the second finds it by device number alone, reads
# it whole and gets a plain swap area back.
set(swsusp_pair_file ${CMAKE_BINARY_DIR}/swsusp-pair.disk)
set(swsusp_pair_append
    "${TOVIX_TEST_CONSOLE} ktest=tbd_ivshmem,swsusp_pair tbd.nr=1 tbd.ivshmem=1 tbd.mode=bio")
tovix_boot_test(kernel.swsusp_pair.write SMP 2
    APPEND "${swsusp_pair_append} ktest.ivshmem_write ktest.swsusp_write"
    RUNNER_ARGS --disk-file ${swsusp_pair_file} --fresh-disk)
tovix_boot_test(kernel.swsusp_pair.read SMP 2
    APPEND "${swsusp_pair_append} ktest.ivshmem_read ktest.swsusp_read"
    RUNNER_ARGS --disk-file ${swsusp_pair_file})
set_tests_properties(kernel.swsusp_pair.write PROPERTIES FIXTURES_SETUP swsusp_pair_disk)
set_tests_properties(kernel.swsusp_pair.read PROPERTIES FIXTURES_REQUIRED swsusp_pair_disk)
