# Tests of this area.

# ---- Intel host bridges on the software bus (suite swb_intelgtt of the
# one software-bus boot, kernel.swbus and kernel.swbus.smp4): a G41 with
# its graphics function as the fake-AGP bridge, an 845 with an AGP port,
# and the bridges the driver refuses.
list(APPEND TOVIX_SWB_SUITES swb_intelgtt)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 5")

# The chips QEMU never shows are host tests (cmake/pci_intelgtt_sources.cmake).
