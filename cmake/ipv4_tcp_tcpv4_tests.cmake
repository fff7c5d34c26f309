# ---- TCP over IPv4 in the kernel (ktest=tcp_tcpv4): timer limits and
# back-off, TIME-WAIT verdicts, replies without a socket, and the states a
# real socket passes through as its peer's hand-made segments arrive, on
# one and two CPUs.
tovix_boot_test(kernel.tcp_tcpv4 APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_tcpv4")
tovix_boot_test(kernel.tcp_tcpv4-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_tcpv4")
