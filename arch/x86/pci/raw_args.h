// The address check every raw configuration mechanism makes before it
// touches hardware.
#pragma once

#include <tovix/types.h>

// Whether bus, device-function and register offset name a register a
// mechanism whose registers end at `last_reg` can reach.
static inline bool pci_raw_reaches(unsigned int bus, unsigned int devfn, int reg, int last_reg)
{
    return bus <= 255 && devfn <= 255 && reg >= 0 && reg <= last_reg;
}
