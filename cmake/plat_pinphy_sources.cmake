# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The pin-control core and the generic PHY framework.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/pinctrl/core.cpp
    drivers/pinctrl/pinctrl-utils.cpp
    drivers/phy/phy-core.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/pinctrl/pinctrl.h tovix/pinctrl/machine.h tovix/pinctrl/consumer.h
    tovix/pinctrl/devinfo.h tovix/phy/phy.h)
# The suites plat_pinctrl and plat_phy run in the platform boot
# (cmake/plat_pinphy_tests.cmake) with their test modules.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/plat/pinctrl_ktest.cpp
    tests/kernel/plat/phy_ktest.cpp
)
