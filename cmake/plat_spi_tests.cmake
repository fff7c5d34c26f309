# Tests of this area.
# The SPI core in the platform boot: the loopback controllers of the test
# module, one of them described by an SSDT with SpiSerialBus slaves.
set(TOVIX_SPI_SSDT ${CMAKE_BINARY_DIR}/plat-spi/spi-ssdt.aml)
add_executable(gen_spi_ssdt ${CMAKE_SOURCE_DIR}/tools/aml/gen_spi_ssdt.cpp)
target_compile_options(gen_spi_ssdt PRIVATE -std=gnu++20 -O1 -Wall -Wextra)
add_custom_command(OUTPUT ${TOVIX_SPI_SSDT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/plat-spi
    COMMAND gen_spi_ssdt ${TOVIX_SPI_SSDT}
    DEPENDS gen_spi_ssdt
    COMMENT "The SPI test controller's SSDT" VERBATIM)
add_custom_target(plat_spi_ssdt ALL DEPENDS ${TOVIX_SPI_SSDT})

tovix_module(spi_test IMAGE vmtovix-test DIR ${TOVIX_PLAT_MODULE_DIR}
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/spi_test.cpp)
list(APPEND TOVIX_PLAT_MODULES spi_test)
list(APPEND TOVIX_PLAT_SUITES plat_spi)
math(EXPR TOVIX_PLAT_CASES "${TOVIX_PLAT_CASES} + 19")
list(APPEND TOVIX_PLAT_QEMU "-acpitable file=${TOVIX_SPI_SSDT}")
list(APPEND TOVIX_PLAT_DEPENDS plat_spi_ssdt)
