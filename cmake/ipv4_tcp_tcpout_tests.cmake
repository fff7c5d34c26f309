# ---- TCP's sending side in the kernel (ktest=tcp_tcpout): options and
# windows, MSS bookkeeping, the write-queue walk, splitting, collapsing,
# retransmission and loss probes, driven on a socket whose transmissions
# are captured; on one and two CPUs.
tovix_boot_test(kernel.tcp_tcpout APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_tcpout")
tovix_boot_test(kernel.tcp_tcpout-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_tcpout")
