// Virtually contiguous kernel memory: ranges of the vmalloc area
// (VMALLOC_START to VMALLOC_END, pgtable.h) with pages mapped into them.
//
// Ranges are `vmap_area` records in an address-ordered tree and list
// under `vmap_area_lock`; the areas handed to callers are `vm_struct`
// descriptors, each followed by one unmapped guard page.  Freed ranges are
// unmapped at once but flushed from the TLBs lazily, many at a time; the
// range is reused only after that flush.  New mappings are made present
// in every page directory before they are returned (the co-kernel must
// never fault on them).
//
// Nothing here may be called from hard-interrupt context except vfree,
// which defers the work.
#pragma once

#include <tovix/list.h>
#include <tovix/rbtree.h>
#include <tovix/rcupdate.h>
#include <tovix/types.h>
#include <tovix/x86/pgtable.h>

struct page;
struct vm_area_struct;

// vm_struct.flags
#define VM_AREA_IOREMAP 0x00000001
#define VM_AREA_ALLOC 0x00000002   // vmalloc
#define VM_AREA_MAP 0x00000004     // vmap
#define VM_AREA_USERMAP 0x00000008 // may be mapped to user space
#define VM_AREA_VPAGES 0x00000010  // `pages` itself came from vmalloc

// vmap_area.flags
#define VA_LAZY_FREE 0x01    // freed, waiting for the lazy purge
#define VA_LAZY_FREEING 0x02 // taken by a running purge
#define VA_HAS_VM 0x04       // `vm` points to a vm_struct

extern "C" {

struct vm_struct {
    struct vm_struct *next; // the boot-time list only
    void *addr;
    unsigned long size;     // the guard page included while allocated
    unsigned long flags;
    struct page **pages;
    unsigned int nr_pages;
    phys_addr_t phys_addr;  // ioremap
    const void *caller;
};

struct vmap_area {
    unsigned long va_start;
    unsigned long va_end;
    unsigned long flags;
    struct rb_node rb_node;   // in vmap_area_root, by address
    struct list_head list;    // in vmap_area_list, address order; RCU readers
    struct list_head purge_list;
    struct vm_struct *vm;
    struct callback_head rcu_head;
};

extern struct list_head vmap_area_list;

struct vmalloc_info {
    unsigned long used;
    unsigned long largest_chunk;
};

// ---- Memory (sizes rounded up to pages; null on failure)
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_user(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *vmalloc_exec(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot);
void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, pgprot_t prot, int node,
                     const void *caller);
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, pgprot_t prot, int node, const void *caller);
// Null is ignored; from interrupt context the free is deferred.
void vfree(const void *addr);

// ---- Mappings of caller pages and bare areas
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                       unsigned long end, const void *caller);
// The area starting at or containing addr.
struct vm_struct *find_vm_area(const void *addr);
// Unmapped and detached; the caller frees the descriptor.
struct vm_struct *remove_vm_area(const void *addr);
struct vm_struct *alloc_vm_area(size_t size, pte_t **ptes);
void free_vm_area(struct vm_struct *area);
int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page ***pages);
// Pages mapped, or -ENOMEM; pins the range in every page directory.
int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot, struct page **pages);
int map_kernel_range_noflush(unsigned long start, unsigned long size, pgprot_t prot, struct page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);
int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr,
                                unsigned long size);
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);

// ---- Lookups and reports
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
bool is_vmalloc_or_module_addr(const void *x);
long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);
void get_vmalloc_info(struct vmalloc_info *vmi);

// ---- Lazy TLB flushing
void purge_vmap_area_lazy(void);
void set_iounmap_nonlazy(void);
// Flushes every lazily kept translation of the vmalloc area.
void vm_unmap_aliases(void);

// ---- Small short-lived mappings (per-CPU vmap blocks)
void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot);
void vm_unmap_ram(const void *mem, unsigned int count);

// ---- The per-CPU allocator's congruent ranges
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
                                     size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);

// ---- Start-up
void vm_area_register_early(struct vm_struct *vm, size_t align);
void vm_area_add_early(struct vm_struct *vm);
void vmalloc_init(void);

} // extern "C"

static inline bool is_vmalloc_addr(const void *x)
{
    unsigned long addr = (unsigned long)x;
    return addr >= VMALLOC_START && addr < VMALLOC_END;
}
