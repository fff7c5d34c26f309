# ---- TCP loss recovery in the kernel (ktest=tcp_loss): the SACK
# scoreboard and the recovery state machine driven on hand-built
# sockets, on one and two CPUs.
tovix_boot_test(kernel.tcp_loss APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_loss")
tovix_boot_test(kernel.tcp_loss-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_loss")
# Loss recovery end to end (ktest=tcp_lossnet): real sockets over lo with
# the test image's transmit faults dropping, delaying and holding chosen
# segments.
tovix_boot_test(kernel.tcp_lossnet APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_lossnet")
tovix_boot_test(kernel.tcp_lossnet-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_lossnet")
# What a connection over lo holds of memory, given back when it ends
# (ktest=tcp_lomem): the writer's page fragment, the pool, the counts.
tovix_boot_test(kernel.tcp_lomem APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_lomem")
tovix_boot_test(kernel.tcp_lomem-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=tcp_lomem")
