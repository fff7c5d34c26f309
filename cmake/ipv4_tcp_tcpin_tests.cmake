# ---- Incoming TCP segments in the kernel (ktest=tcp_tcpin): ACK
# processing, the receive queues with SACK and D-SACK, urgent data and the
# receive-buffer arithmetic, driven directly on a socket, on one and two CPUs.
tovix_boot_test(kernel.tcp_tcpin APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_tcpin")
tovix_boot_test(kernel.tcp_tcpin-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_tcpin")
