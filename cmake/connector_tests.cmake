# ---- The netlink connector in the kernel: its registry, the checks of a
# received message, sending to a callback's group; on one and four CPUs.
tovix_boot_test(kernel.connector APPEND "${TOVIX_TEST_CONSOLE} ktest=connector")
tovix_boot_test(kernel.connector.smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=connector")
