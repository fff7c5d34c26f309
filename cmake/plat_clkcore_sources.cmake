# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The clock tree and the lookup table are portable: the host tests drive
# them against providers of their own.  Managed clocks need the device
# model's managed resources and stay in the image only.  (The device
# clock list, drivers/base/power/clock_ops.cpp, is listed with the rest of
# device power management.)
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/clk/clk.cpp
    drivers/clk/clkdev.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/clk/clk-devres.cpp
)
list(APPEND TOVIX_HOST_SUPPORT_SOURCES
    tests/host/clk/clk_host_support.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/clk/clk_core_test.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/clk.h tovix/clk-provider.h tovix/clkdev.h)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/plat/clk_ktest.cpp
)
