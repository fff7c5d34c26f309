// Stand-ins for what the boot memory map and setup_arch call in code that
// other parts of the memory bring-up build.  Each function reports itself
// and gives the failure answer its interface allows; each object is only
// the storage its owner defines.  Every entry goes when its owner's real
// definition arrives (a duplicate symbol points at it); the file goes
// when empty.
#include <tovix/bootmem.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/x86/smp.h>

extern "C" {

// ---- the zones and the page allocator

// Owned by the zone set-up; nothing reads them before it exists.
struct page *mem_map;
unsigned long totalram_pages;

void __free_pages_bootmem(struct page *, unsigned int)
{
    NOT_BUILT("__free_pages_bootmem (waits for the page allocator)");
}

void set_dma_reserve(unsigned long)
{
    NOT_BUILT("set_dma_reserve (waits for the zone set-up)");
}

} // extern "C"
