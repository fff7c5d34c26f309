# The software PCI bus's kernel suites ("swb_*": AGP, the serial boards'
# quirks and DMA, CompactPCI) in one boot with their test modules and the
# memmap= reserves of the software devices' BARs
# (cmake/module_suite_boot.cmake).
include(cmake/module_suite_boot.cmake)
tovix_module_suite_boot(TOVIX_SWB swb kernel.swbus)
