// Memory types: the page attribute table and the record of which caching
// mode each physical range is used with.
//
// Two mappings of one physical page with different caching modes can
// corrupt data, so every mapping with a caching mode of its own reserves
// that mode here first.  RAM pages keep their type in two page flags;
// everything else (device memory) is a node of an interval tree under
// memtype_lock.  The legacy ISA window is never tracked: it is always
// write-back through the direct mapping.
#pragma once

#include <tovix/types.h>
#include <tovix/x86/pgtable_types.h>

struct file;
struct vm_area_struct;
struct seq_file;
struct dentry;

// Cache types: the caching bits of an entry, given their meaning by the
// PAT value written at start-up.
#define _PAGE_CACHE_MASK (_PAGE_PCD | _PAGE_PWT)
#define _PAGE_CACHE_WB 0x00ul
#define _PAGE_CACHE_WC 0x08ul
#define _PAGE_CACHE_UC_MINUS 0x10ul
#define _PAGE_CACHE_UC 0x18ul
// Every cache-attribute bit of a last-level or large entry.
#define _PAGE_CACHE_ATTR_MASK 0x1098ull

// The PAT's own type numbers.
enum {
    PAT_UC = 0,
    PAT_WC = 1,
    PAT_WT = 4,
    PAT_WP = 5,
    PAT_WB = 6,
    PAT_UC_MINUS = 7,
};

#define MSR_IA32_CR_PAT 0x277

// Kernel protections of each cache type (no-execute, masked when used).
#define __PAGE_KERNEL_WC (__PAGE_KERNEL | _PAGE_CACHE_WC)
#define __PAGE_KERNEL_UC_MINUS (__PAGE_KERNEL | _PAGE_CACHE_UC_MINUS)
#define __PAGE_KERNEL_NOCACHE (__PAGE_KERNEL | _PAGE_CACHE_UC)
#define __PAGE_KERNEL_IO (__PAGE_KERNEL | 0x400ull)
#define __PAGE_KERNEL_IO_NOCACHE (__PAGE_KERNEL_IO | _PAGE_CACHE_UC)
#define __PAGE_KERNEL_IO_UC_MINUS (__PAGE_KERNEL_IO | _PAGE_CACHE_UC_MINUS)
#define __PAGE_KERNEL_IO_WC (__PAGE_KERNEL_IO | _PAGE_CACHE_WC)
#define PAGE_KERNEL_IO __pgprot(__PAGE_KERNEL_IO)
#define PAGE_KERNEL_IO_NOCACHE __pgprot(__PAGE_KERNEL_IO_NOCACHE)
#define PAGE_KERNEL_IO_UC_MINUS __pgprot(__PAGE_KERNEL_IO_UC_MINUS)
#define PAGE_KERNEL_IO_WC __pgprot(__PAGE_KERNEL_IO_WC)

// A tracked reservation of non-RAM memory, [start, end).
struct memtype;

extern "C" {

// 1 while the PAT is programmed and types are tracked; "nopat" or a CPU
// without PAT clears it.
extern int pat_enabled;
// The PAT value the boot CPU had before start-up reprogrammed it.
extern u64 boot_pat_state;
extern int pat_debug_enable;

// Programs the PAT on the calling CPU (boot CPU first, each secondary
// CPU as it starts).
void pat_init(void);

// "write-back", "write-combining", "uncached-minus", "uncached" or "broken".
const char *cattr_name(unsigned long flags);

// Reserves [start, end) with req_type.  new_type null: only exactly
// req_type is acceptable; otherwise it receives the type granted (which
// may be an existing compatible one).  0, -EBUSY, -EINVAL or -ENOMEM.
// May sleep.
int reserve_memtype(u64 start, u64 end, unsigned long req_type, unsigned long *new_type);
// Frees the reservation of exactly [start, end); 0 or -EINVAL.
int free_memtype(u64 start, u64 end);
// The type in force for the page at paddr.
unsigned long lookup_memtype(u64 paddr);

// Whether a grant of new_type for a req_type request may be used: an
// uncached-minus or write-combining request granted write-back may not
// (outside untracked ranges).
bool is_new_memtype_allowed(u64 paddr, unsigned long size, unsigned long req_type, unsigned long new_type);

// Reserve and make the direct mapping agree: for atomic I/O mappings.
int io_reserve_memtype(resource_size_t start, resource_size_t end, unsigned long *type);
void io_free_memtype(resource_size_t start, resource_size_t end);
// Gives the direct mapping of the RAM in [base, base + size) the type.
int kernel_map_sync_memtype(u64 base, unsigned long size, unsigned long flags);

pgprot_t pgprot_writecombine(pgprot_t prot);
pgprot_t pgprot_noncached(pgprot_t prot);

// /dev/mem's caching mode.
pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size, pgprot_t vma_prot);
int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size, pgprot_t *vma_prot);

// Hooks of the raw-frame mappings into user space.
int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn, unsigned long addr,
                    unsigned long size);
int track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn);
int track_pfn_copy(struct vm_area_struct *vma);
void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size);

// The memory-type range registers are not read yet: 0xFF ("no answer").
u8 mtrr_type_lookup(u64 start, u64 end);
#define MTRR_TYPE_WRBACK 6
#define MTRR_TYPE_INVALID 0xFF

// The memtype list as /sys/kernel/debug/x86/pat_memtype_list prints it.
int pat_memtype_seq_show(struct seq_file *seq);

// The architecture's directory in debugfs ("x86"), made on first use.
struct dentry *arch_debugfs_dir(void);

// The interval tree, under memtype_lock (pat_rbtree.cpp).
int rbt_memtype_check_insert(struct memtype *new_node, unsigned long *ret_type);
struct memtype *rbt_memtype_erase(u64 start, u64 end);
struct memtype *rbt_memtype_lookup(u64 addr);
int rbt_memtype_copy_nth_element(struct memtype *out, loff_t pos);

} // extern "C"
