# Tests of this area.
# The 8250 DMA path in the software-bus boot: the suite swb_8250_dma runs a
# port with register-file accessors on the slave channels of the test DMA
# engine dma_test, so the boot gets that engine's module, its SSDT and CSRT
# (the controller TVXD0001 and its FixedDMA consumer) and the memmap
# reserve its window lies in.  The module is built for the platform-bus
# boot; a copy goes where this boot's modprobe looks.
add_custom_command(OUTPUT ${TOVIX_SWB_MODULE_DIR}/dma_test.ko
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVIX_SWB_MODULE_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${TOVIX_PLAT_MODULE_DIR}/dma_test.ko ${TOVIX_SWB_MODULE_DIR}/dma_test.ko
    DEPENDS kmod_dma_test ${TOVIX_PLAT_MODULE_DIR}/dma_test.ko
    COMMENT "dma_test for the software-bus boot" VERBATIM)
add_custom_target(swb_dma_test_module DEPENDS ${TOVIX_SWB_MODULE_DIR}/dma_test.ko)

list(APPEND TOVIX_SWB_SUITES swb_8250_dma)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 7")
list(APPEND TOVIX_SWB_MODULES dma_test)
list(APPEND TOVIX_SWB_QEMU "-acpitable file=${TOVIX_DMA_SSDT}" "-acpitable file=${TOVIX_DMA_CSRT}")
list(APPEND TOVIX_SWB_APPEND "memmap=512K\$0x0E180000")
list(APPEND TOVIX_SWB_DEPENDS plat_dma_tables swb_dma_test_module)
