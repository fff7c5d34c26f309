# ---- TCP's core in the kernel (ktest=tcpcore): the congestion-control
# registry after boot and a fresh socket's defaults, on one and two CPUs.
tovix_boot_test(kernel.tcpcore APPEND "${TOVIX_TEST_CONSOLE} ktest=tcpcore")
tovix_boot_test(kernel.tcpcore-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=tcpcore")
