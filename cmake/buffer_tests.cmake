# Buffer heads and page I/O against an in-suite RAM disk; four CPUs run the
# per-CPU lookup cache and the page completions concurrently with the boot.
tovix_boot_test(kernel.buffer APPEND "${TOVIX_TEST_CONSOLE} ktest=buffer")
tovix_boot_test(kernel.buffer-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=buffer")
