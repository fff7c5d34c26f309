// Weak stand-ins for what the architecture's ACPI boot code and the
// device-memory mappings provide; the real definitions replace them.
#include <tovix/acpi.h>
#include <tovix/io.h>
#include <tovix/not_built.h>

extern "C" {
__attribute__((weak)) int acpi_disabled;
__attribute__((weak)) int acpi_pci_disabled;
__attribute__((weak)) int acpi_noirq;
__attribute__((weak)) int acpi_strict;
__attribute__((weak)) int acpi_ioapic;
__attribute__((weak)) u16 acpi_sci_flags;
__attribute__((weak)) u32 acpi_sci_override_gsi;
__attribute__((weak)) void acpi_pic_sci_set_trigger(unsigned int, u16) { NOT_BUILT("acpi_pic_sci_set_trigger"); }
__attribute__((weak)) void __iomem *ioremap_cache(resource_size_t, unsigned long)
{
    NOT_BUILT("ioremap_cache");
    return nullptr;
}
__attribute__((weak)) void iounmap(volatile void __iomem *) {}
}
