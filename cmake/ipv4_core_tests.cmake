# IPv4 receive: the header checks and their counters, the protocol table.
tovix_boot_test(kernel.ipcore APPEND "${TOVIX_TEST_CONSOLE} ktest=ipcore")
