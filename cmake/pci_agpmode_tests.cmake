# AGP mode negotiation and the AGP 3.5 isochronous set-up on the software
# PCI bus (suite swb_agpmode, in the bus's one boot): the negotiations'
# commands and lines, the legacy fall-back's control register, the
# isochronous split and its fall-back shares, the refusals.  The rules and
# the split as arithmetic are host tests (cmake/pci_agpmode_sources.cmake).
list(APPEND TOVIX_SWB_SUITES swb_agpmode)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 6")
