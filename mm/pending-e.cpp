// Stand-ins for what the per-CPU areas call in parts of memory bring-up
// that are not built yet.  Each reports itself and gives the failure
// answer its interface allows (or stops where there is none); each goes
// when the real one arrives.  The variables are those parts' state, left
// at their "nothing set up" value.
#include <tovix/bootmem.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/not_built.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tlbflush.h>

extern "C" {

// ---- the page allocator
struct page *__alloc_pages_nodemask(gfp_t, unsigned int, struct zonelist *, nodemask_t *)
{
    NOT_BUILT("__alloc_pages_nodemask (waits for the page allocator)");
    return nullptr;
}
void __free_pages(struct page *, unsigned int) { NOT_BUILT_HALT("__free_pages (waits for the page allocator)"); }

// ---- vmalloc
void *vzalloc(unsigned long)
{
    NOT_BUILT("vzalloc (waits for vmalloc)");
    return nullptr;
}
void vfree(const void *) { NOT_BUILT_HALT("vfree (waits for vmalloc)"); }
struct page *vmalloc_to_page(const void *) { NOT_BUILT_HALT("vmalloc_to_page (waits for vmalloc)"); }
int map_kernel_range_noflush(unsigned long, unsigned long, pgprot_t, struct page **)
{
    NOT_BUILT("map_kernel_range_noflush (waits for vmalloc)");
    return -ENOSYS;
}
void unmap_kernel_range_noflush(unsigned long, unsigned long)
{
    NOT_BUILT_HALT("unmap_kernel_range_noflush (waits for vmalloc)");
}
struct vm_struct **pcpu_get_vm_areas(const unsigned long *, const size_t *, int, size_t)
{
    NOT_BUILT("pcpu_get_vm_areas (waits for vmalloc)");
    return nullptr;
}
void pcpu_free_vm_areas(struct vm_struct **, int) { NOT_BUILT_HALT("pcpu_free_vm_areas (waits for vmalloc)"); }
void vm_area_register_early(struct vm_struct *, size_t)
{
    NOT_BUILT_HALT("vm_area_register_early (waits for vmalloc)");
}

} // extern "C"
