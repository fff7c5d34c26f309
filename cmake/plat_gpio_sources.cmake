# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The GPIO library, its ACPI binding and, portable for the host tests, the
# binding's event-method and region-access choices.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/gpio/gpiolib.cpp
    drivers/gpio/gpiolib-acpi.cpp
)
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/gpio/gpiolib-acpi-calc.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/gpio/gpio_acpi_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/plat/gpio_ktest.cpp
)
# The value path's benchmark (`make bench`).
list(APPEND TOVIX_KTEST_SOURCES
    bench/gpio_bench.cpp
)
