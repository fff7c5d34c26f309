# The OOM killer's suite on a small machine, and with several CPUs.
tovix_boot_test(kernel.mm.oom MEMORY 64M APPEND "${TOVIX_TEST_CONSOLE} ktest=oom")
tovix_boot_test(kernel.mm.oom-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=oom")
