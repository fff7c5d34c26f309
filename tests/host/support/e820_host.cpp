// Stand-ins for what the boot memory map and the BIOS memory map call
// outside themselves: the boot-protocol page, the
// CPU capability masks, the platform table's memory_setup slot, the
// temporary early mappings of set-up data, and the firmware-map and
// hibernation registrations (recorded).
#include <cstdint>
#include <vector>

#include "host_support.h"


#include <tovix/bootmem.h>
#include <tovix/mm.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/x86_init.h>

extern "C" {

struct boot_params boot_params;
cpuinfo_x86 boot_cpu_data;
u32 cpu_caps_cleared[NCAPINTS];
struct x86_init_ops x86_init = {.resources = {.memory_setup = default_machine_specific_memory_setup}};

// Host memory stands for physical memory at its address less
// PAGE_OFFSET (see the tests' backed buffers): the mapping is __va.
void *early_memremap(phys_addr_t phys_addr, unsigned long) { return __va(phys_addr); }
void early_iounmap(void *, unsigned long) {}

} // extern "C"

std::vector<host_fw_map_range> &host_fw_map()
{
    static std::vector<host_fw_map_range> v;
    return v;
}

extern "C" int firmware_map_add_early(u64 start, u64 end, const char *type)
{
    host_fw_map().push_back({start, end, type});
    return 0;
}

extern "C" {
// The ACPI sleep code's record of non-volatile ranges: nothing to keep here.
int acpi_nvs_register(u64, u64) { return 0; }
}
