// Configuration space kept as an array of 4 KiB of bytes, the way the PCI
// host tests fake their functions.
#pragma once

#include <tovix/pci.h>

// Little-endian access to a function's 4 KiB of bytes, for fakes that keep
// them as an array: out of range answers as a missing function does.
inline int cfg_bytes_read(const u8 *cfg, int where, int size, u32 *val)
{
    if (where < 0 || where + size > 4096) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    u32 v = 0;
    for (int i = size - 1; i >= 0; i--)
        v = v << 8 | cfg[where + i];
    *val = v;
    return 0;
}

inline int cfg_bytes_write(u8 *cfg, int where, int size, u32 val)
{
    if (where < 0 || where + size > 4096)
        return PCIBIOS_DEVICE_NOT_FOUND;
    for (int i = 0; i < size; i++)
        cfg[where + i] = (u8)(val >> (8 * i));
    return 0;
}
