# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES kernel/irq/percpu.cpp)
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/irq/irqthread_ktest.cpp)
