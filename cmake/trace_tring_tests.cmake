# The trace ring buffer and its clocks on four CPUs: writers in task,
# soft-interrupt, hard-interrupt and NMI context on every CPU against
# consumers and page readers on others; the global clock under contention.
foreach(suite ring_buffer trace_clock)
    tovix_boot_test(kernel.trace.${suite}.smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=${suite}"
        EXPECT "x86: Booted up 1 node, 4 CPUs")
endforeach()
