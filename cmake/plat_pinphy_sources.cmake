# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The pin-control core and the generic PHY framework.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/pinctrl/core.cpp
    drivers/pinctrl/pinctrl-utils.cpp
    drivers/phy/phy-core.cpp
    drivers/base/scaffold_pinphy.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/pinctrl/pinctrl.h tovix/pinctrl/machine.h tovix/pinctrl/consumer.h
    tovix/pinctrl/devinfo.h tovix/phy/phy.h)
