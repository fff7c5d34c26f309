// Stand-ins for what the boot memory map and the BIOS memory map call
// outside themselves: the page allocator's hand-over entry (recorded, so
// a test sees which frames were released), the boot-protocol page, the
// CPU capability masks, the platform table's memory_setup slot, the
// temporary early mappings of set-up data, and the firmware-map and
// hibernation registrations (recorded).
#include <cstdint>
#include <vector>

#include "e820_host.h"

#include <tovix/bootmem.h>
#include <tovix/mm.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/x86_init.h>

namespace {
std::vector<unsigned long> g_released_pfns;
// Records for the first frames, enough for the tests' small maps.
struct page g_pages[HOST_MEM_MAP_FRAMES];
}

std::vector<unsigned long> &host_released_pfns() { return g_released_pfns; }

extern "C" {

struct page *mem_map = g_pages;
unsigned long totalram_pages;

void __free_pages_bootmem(struct page *page, unsigned int order)
{
    const unsigned long pfn = (unsigned long)(page - mem_map);
    for (unsigned long i = 0; i < (1ul << order); i++)
        g_released_pfns.push_back(pfn + i);
}

struct boot_params boot_params;
cpuinfo_x86 boot_cpu_data;
u32 cpu_caps_cleared[NCAPINTS];
struct x86_init_ops x86_init = {.resources = {.memory_setup = default_machine_specific_memory_setup}};

// Host memory stands for physical memory at its address less
// PAGE_OFFSET (see the tests' backed buffers): the mapping is __va.
void *early_memremap(phys_addr_t phys_addr, unsigned long) { return __va(phys_addr); }
void early_iounmap(void *, unsigned long) {}

} // extern "C"
