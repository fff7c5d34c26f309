# ---- The user-facing TCP calls in the kernel (ktest=tcp_tcpsock): options
# and the connection report, reading and urgent data, queue ioctls, state
# changes, shutdown, disconnect and the orphan and memory limits.
tovix_boot_test(kernel.tcp_tcpsock APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_tcpsock")
tovix_boot_test(kernel.tcp_tcpsock-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_tcpsock")
