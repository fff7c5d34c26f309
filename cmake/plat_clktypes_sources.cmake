# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The basic clock types' register arithmetic is portable: the host test
# program builds it too.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/clk/clk-basic-calc.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/clk/clk-fixed-rate.cpp
    drivers/clk/clk-fixed-factor.cpp
    drivers/clk/clk-gate.cpp
    drivers/clk/clk-divider.cpp
    drivers/clk/clk-mux.cpp
    drivers/clk/clk-composite.cpp
    drivers/clk/clk-fractional-divider.cpp
    drivers/clk/x86/clk-lpt.cpp
    drivers/acpi/acpi_lpss.cpp
)
# The arithmetic's tests, in the host test program.
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/clktypes/clk_basic_calc_test.cpp
)
# The basic types' and the LPSS suites (test images only; they run in the
# platform-bus boot).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/plat/clktypes_ktest.cpp
    tests/kernel/plat/lpss_ktest.cpp
)
