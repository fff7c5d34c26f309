# ---- TCP loss recovery in the kernel (ktest=tcp_loss): the SACK
# scoreboard and the recovery state machine driven on hand-built
# sockets, on one and two CPUs.
tovix_boot_test(kernel.tcp_loss APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_loss")
tovix_boot_test(kernel.tcp_loss-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_loss")
