// The SFI core's reach into physical memory: temporary early mappings
// during boot, ordinary cached mappings once sfi_init_late switched over;
// and the platform's reading of the CPU and interrupt-controller tables.
#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/not_built.h>
#include <tovix/sfi.h>
#include <tovix/x86/early_ioremap.h>

void *sfi_map_memory(u64 phys, u32 size)
{
    if (!phys || !size)
        return nullptr;
    if (sfi_use_ioremap)
        return (void *)ioremap_cache((resource_size_t)phys, size);
    return early_memremap((phys_addr_t)phys, size);
}

void sfi_unmap_memory(void *virt, u32 size)
{
    if (!virt || !size)
        return;
    if (sfi_use_ioremap)
        iounmap(virt);
    else
        early_iounmap(virt, size);
}

int sfi_platform_init(void)
{
    // The x86 platform's CPU and interrupt-controller tables: without them
    // SFI cannot describe the machine, so it stays off.
    NOT_BUILT("sfi_platform_init (the SFI CPU and I/O APIC tables)");
    return -ENOSYS;
}
