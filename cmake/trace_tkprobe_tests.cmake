# ---- Kprobes in the kernel: registration checks, aggregates, the step of
# each instruction kind, jprobes, return probes, faults in handlers, and
# probes coming and going while four CPUs run the probed code.
tovix_boot_test(kernel.kprobes SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=kprobes")
