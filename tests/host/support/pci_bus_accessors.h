// The bus-level configuration accessors of the PCI core, for a host test
// program that fakes configuration space.  The including file (one per
// program) defines, before it includes this,
//     int cfg_read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val);
//     int cfg_write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val);
// over its fake functions: size is 1, 2 or 4, and a missing function
// answers PCIBIOS_DEVICE_NOT_FOUND.
#pragma once

#include <tovix/pci.h>

extern "C" {

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val)
{
    u32 v;
    int r = cfg_read(bus, devfn, where, 1, &v);
    *val = (u8)v;
    return r;
}
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val)
{
    u32 v;
    int r = cfg_read(bus, devfn, where, 2, &v);
    *val = (u16)v;
    return r;
}
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val)
{
    return cfg_read(bus, devfn, where, 4, val);
}
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val)
{
    return cfg_write(bus, devfn, where, 1, val);
}
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val)
{
    return cfg_write(bus, devfn, where, 2, val);
}
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val)
{
    return cfg_write(bus, devfn, where, 4, val);
}

} // extern "C"
