# Tests of this area.
# The DMA-engine suite in the platform-bus boot: the test engines of
# dma_test (memcpy channels over plain memory, and slave channels of the
# ACPI controller TVXD0001 whose window lies in the reserve at 0x0E180000),
# the SSDT that describes that controller and a FixedDMA consumer, and the
# CSRT that gives the controller its request lines.
set(TOVIX_DMA_TABLE_DIR ${CMAKE_BINARY_DIR}/plat-dma)
set(TOVIX_DMA_SSDT ${TOVIX_DMA_TABLE_DIR}/dma-ssdt.aml)
set(TOVIX_DMA_CSRT ${TOVIX_DMA_TABLE_DIR}/dma-csrt.aml)
add_executable(gen_dma_ssdt ${CMAKE_SOURCE_DIR}/tools/aml/gen_dma_ssdt.cpp)
target_compile_options(gen_dma_ssdt PRIVATE -std=gnu++20 -O1 -Wall -Wextra)
add_custom_command(OUTPUT ${TOVIX_DMA_SSDT} ${TOVIX_DMA_CSRT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVIX_DMA_TABLE_DIR}
    COMMAND gen_dma_ssdt ${TOVIX_DMA_SSDT} ${TOVIX_DMA_CSRT}
    DEPENDS gen_dma_ssdt
    COMMENT "The DMA engine's test SSDT and CSRT" VERBATIM)
add_custom_target(plat_dma_tables ALL DEPENDS ${TOVIX_DMA_SSDT} ${TOVIX_DMA_CSRT})

tovix_module(dma_test IMAGE vmtovix-test DIR ${TOVIX_PLAT_MODULE_DIR}
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/dma_test.cpp)

list(APPEND TOVIX_PLAT_SUITES plat_dma)
math(EXPR TOVIX_PLAT_CASES "${TOVIX_PLAT_CASES} + 14")
list(APPEND TOVIX_PLAT_MODULES dma_test)
list(APPEND TOVIX_PLAT_QEMU "-acpitable file=${TOVIX_DMA_SSDT}" "-acpitable file=${TOVIX_DMA_CSRT}")
list(APPEND TOVIX_PLAT_APPEND "memmap=512K\$0x0E180000")
list(APPEND TOVIX_PLAT_DEPENDS plat_dma_tables)
