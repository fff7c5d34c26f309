# Sumivo: the module core (hook table, credentials, mode lookup, policy
# insertion), policy memory and shared names, and the garbage collector.
# Every Sumivo helper adds its kernel suite's name to TOVIX_SUMIVO_SUITES:
# those suites run only in the kernel.sumivo boots (security=sumivo),
# never in the ktest=all boots.
list(APPEND TOVIX_KERNEL_SOURCES
    security/sumivo/sumivo.cpp
    security/sumivo/memory.cpp
    security/sumivo/gc.cpp
)
list(APPEND TOVIX_SUMIVO_SUITES sumivo_core)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/sumivo/core_ktest.cpp
    tests/kernel/sumivo/activate_ktest.cpp
    # sumivo_off (the module left out) runs in the ktest=all boots and
    # with another module chosen.
    tests/kernel/sumivo/off_ktest.cpp
)
