# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The SPI core; its message check is portable and shared with the host tests.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/spi/spi.cpp
)
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/spi/spi-validate.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/spi/spi_validate_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/plat/spi_ktest.cpp)
list(APPEND TOVIX_KTEST_SOURCES bench/spi_bench.cpp)
