# IPv4 fragments: reassembly order, overlaps, limits, eviction, the hash
# chain limit and expiry; fragmentation of datagrams and fragments.  On
# two CPUs as well, where expiry timers and the memory counter's batches
# run on both.
tovix_boot_test(kernel.ipfrag APPEND "${TOVIX_TEST_CONSOLE} ktest=ipfrag")
tovix_boot_test(kernel.ipfrag-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=ipfrag")
