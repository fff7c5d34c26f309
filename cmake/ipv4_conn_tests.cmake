# Connection sockets: bind sharing rules, connect's port search, lookups,
# TIME-WAIT socks and the death row, accept and the SYN table, through a
# test protocol with its own tables.  On two CPUs as well, where the
# death row's timers and work run beside the test.
tovix_boot_test(kernel.conn APPEND "${TOVIX_TEST_CONSOLE} ktest=conn")
tovix_boot_test(kernel.conn-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=conn")
