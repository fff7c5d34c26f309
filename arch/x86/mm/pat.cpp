// Memory types: the page attribute table (PAT) and the record of which
// caching mode each physical range is mapped with.
//
// The PAT is programmed so that the two cache bits of an entry mean
// write-back, write-combining, uncached-minus and uncached.  RAM pages
// keep their type in two page flags (changed with a compare-exchange, no
// lock); reservations of everything else are nodes of the interval tree
// (pat_rbtree.cpp) under memtype_lock.  The legacy ISA window is never
// tracked.  The memory-type range registers are not read yet, so a
// write-back request for device memory is granted uncached-minus:
// correct, only slower.
#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/debugfs.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/page-flags.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <uapi/tovix/fcntl.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/x86_init.h>

#include "pat_internal.h"

extern "C" {

int pat_enabled = 1;
u64 boot_pat_state;
int pat_debug_enable;
DEFINE_SPINLOCK(memtype_lock);

}

namespace {

// Entries 0-7: write-back, write-combining, uncached-minus, uncached,
// and the same again, so that PAT bit 7 changes nothing.
constexpr u64 PAT_VALUE = 0x0007010600070106ull;

void pat_disable(const char *reason)
{
    pat_enabled = 0;
    pr_info("%s\n", reason);
}

int nopat(char *)
{
    pat_disable("PAT support disabled.");
    return 0;
}

int pat_debug_setup(char *)
{
    pat_debug_enable = 1;
    return 0;
}

bool is_untracked(u64 start, u64 end) { return x86_platform.is_untracked_pat_range(start, end); }

struct pagerange_state {
    unsigned long cur_pfn;
    int ram;
    int not_ram;
};

int pagerange_is_ram_callback(unsigned long initial_pfn, unsigned long nr_pages, void *arg)
{
    auto *state = static_cast<pagerange_state *>(arg);
    state->not_ram |= initial_pfn > state->cur_pfn;
    state->ram |= nr_pages > 0;
    state->cur_pfn = initial_pfn + nr_pages;
    return state->ram && state->not_ram;
}

// 1: all RAM, 0: none, -1: mixed.  The first megabyte never counts as
// RAM, so /dev/mem users can map the BIOS and video areas.
int pat_pagerange_is_ram(u64 start, u64 end)
{
    unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);
    unsigned long end_pfn = (unsigned long)((end + PAGE_SIZE - 1) >> PAGE_SHIFT);
    constexpr unsigned long ISA_END_PFN = 0x100000 >> PAGE_SHIFT;
    if (start_pfn < ISA_END_PFN)
        start_pfn = ISA_END_PFN;
    if (start_pfn >= end_pfn)
        return 0;
    pagerange_state state = {start_pfn, 0, 0};
    int ret = walk_system_ram_range(start_pfn, end_pfn - start_pfn, &state, pagerange_is_ram_callback);
    if (ret > 0)
        return -1;
    return state.ram ? 1 : 0;
}

constexpr unsigned long PG_ARCH_1_BIT = 1ul << PG_arch_1;
constexpr unsigned long PG_UNCACHED_BIT = 1ul << PG_uncached;
constexpr unsigned long PG_MEMTYPE_MASK = PG_ARCH_1_BIT | PG_UNCACHED_BIT;

// -1 when the page has no type.
long get_page_memtype(struct page *pg)
{
    unsigned long pg_flags = READ_ONCE(pg->flags) & PG_MEMTYPE_MASK;
    if (pg_flags == PG_ARCH_1_BIT)
        return _PAGE_CACHE_WC;
    if (pg_flags == PG_UNCACHED_BIT)
        return _PAGE_CACHE_UC_MINUS;
    if (pg_flags == PG_MEMTYPE_MASK)
        return _PAGE_CACHE_WB;
    return -1;
}

void set_page_memtype(struct page *pg, long memtype)
{
    unsigned long memtype_flags;
    switch (memtype) {
    case _PAGE_CACHE_WC:
        memtype_flags = PG_ARCH_1_BIT;
        break;
    case _PAGE_CACHE_UC_MINUS:
        memtype_flags = PG_UNCACHED_BIT;
        break;
    case _PAGE_CACHE_WB:
        memtype_flags = PG_MEMTYPE_MASK;
        break;
    default:
        memtype_flags = 0;
        break;
    }
    unsigned long old_flags = READ_ONCE(pg->flags);
    for (;;) {
        unsigned long new_flags = (old_flags & ~PG_MEMTYPE_MASK) | memtype_flags;
        unsigned long seen = __sync_val_compare_and_swap(&pg->flags, old_flags, new_flags);
        if (seen == old_flags)
            break;
        old_flags = seen;
    }
}

// One reservation per page: a RAM page is either free to take or taken.
int reserve_ram_pages_type(u64 start, u64 end, unsigned long req_type, unsigned long *new_type)
{
    if (req_type == _PAGE_CACHE_UC) {
        // Strong uncached is not supported for RAM.
        WARN_ON_ONCE(1);
        req_type = _PAGE_CACHE_UC_MINUS;
    }
    for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn) {
        long type = get_page_memtype(pfn_to_page((unsigned long)pfn));
        if (type != -1) {
            pr_info("reserve_ram_pages_type failed [mem %#010Lx-%#010Lx], track 0x%lx, req 0x%lx\n", start,
                    end - 1, (unsigned long)type, req_type);
            if (new_type)
                *new_type = (unsigned long)type;
            return -EBUSY;
        }
    }
    if (new_type)
        *new_type = req_type;
    for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn)
        set_page_memtype(pfn_to_page((unsigned long)pfn), (long)req_type);
    return 0;
}

int free_ram_pages_type(u64 start, u64 end)
{
    for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn)
        set_page_memtype(pfn_to_page((unsigned long)pfn), -1);
    return 0;
}

// A write-back request for device memory is write-back only where the
// range registers say so.
unsigned long pat_x_mtrr_type(u64 start, u64 end, unsigned long req_type)
{
    if (req_type == _PAGE_CACHE_WB) {
        u8 mtrr_type = mtrr_type_lookup(start, end);
        if (mtrr_type != MTRR_TYPE_WRBACK)
            return _PAGE_CACHE_UC_MINUS;
        return _PAGE_CACHE_WB;
    }
    return req_type;
}

int reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *vma_prot, int strict_prot)
{
    int is_ram = pat_pagerange_is_ram(paddr, paddr + size);
    unsigned long want_flags = (unsigned long)(pgprot_val(*vma_prot) & _PAGE_CACHE_MASK);
    unsigned long flags = want_flags;

    if (is_ram) {
        if (!pat_enabled)
            return 0;
        flags = lookup_memtype(paddr);
        if (want_flags != flags) {
            pr_warn("%s:%d map pfn RAM range req %s for [mem %#010Lx-%#010Lx], got %s\n", current->comm,
                    current->pid, cattr_name(want_flags), paddr, paddr + size - 1, cattr_name(flags));
            *vma_prot = __pgprot((pgprot_val(*vma_prot) & ~(pgprotval_t)_PAGE_CACHE_MASK) | flags);
        }
        return 0;
    }

    int ret = reserve_memtype(paddr, paddr + size, want_flags, &flags);
    if (ret)
        return ret;
    if (flags != want_flags) {
        if (strict_prot || !is_new_memtype_allowed(paddr, size, want_flags, flags)) {
            free_memtype(paddr, paddr + size);
            pr_err("%s:%d map pfn expected mapping type %s for [mem %#010Lx-%#010Lx], got %s\n", current->comm,
                   current->pid, cattr_name(want_flags), paddr, paddr + size - 1, cattr_name(flags));
            return -EINVAL;
        }
        *vma_prot = __pgprot((pgprot_val(*vma_prot) & ~(pgprotval_t)_PAGE_CACHE_MASK) | flags);
    }
    if (kernel_map_sync_memtype(paddr, size, flags) < 0) {
        free_memtype(paddr, paddr + size);
        return -EINVAL;
    }
    return 0;
}

void free_pfn_range(u64 paddr, unsigned long size)
{
    int is_ram = pat_pagerange_is_ram(paddr, paddr + size);
    if (is_ram == 0)
        free_memtype(paddr, paddr + size);
}

// The physical address and protection of the page at address in a
// raw-frame area.
int follow_phys_of(struct vm_area_struct *vma, unsigned long address, u64 *paddr, pgprot_t *prot)
{
    unsigned long prot_bits;
    resource_size_t phys;
    if (follow_phys(vma, address, 0, &prot_bits, &phys))
        return -EINVAL;
    *paddr = phys;
    *prot = __pgprot(prot_bits);
    return 0;
}

// ---- debugfs: pat_memtype_list

memtype *memtype_get_idx(loff_t pos)
{
    memtype *print_entry = static_cast<memtype *>(kzalloc(sizeof(memtype), GFP_KERNEL_CTX));
    if (!print_entry)
        return nullptr;
    spin_lock(&memtype_lock);
    int ret = rbt_memtype_copy_nth_element(print_entry, pos);
    spin_unlock(&memtype_lock);
    if (!ret)
        return print_entry;
    kfree(print_entry);
    return nullptr;
}

// Position 0 is the heading, position n the n-th reservation.
void *memtype_seq_start(struct seq_file *, loff_t *pos)
{
    if (*pos == 0)
        return SEQ_START_TOKEN;
    return memtype_get_idx(*pos);
}

// Each record is a copy of its own, freed as the walk moves past it.
void *memtype_seq_next(struct seq_file *, void *v, loff_t *pos)
{
    if (v != SEQ_START_TOKEN)
        kfree(v);
    ++*pos;
    return memtype_get_idx(*pos);
}

void memtype_seq_stop(struct seq_file *, void *v)
{
    if (v != SEQ_START_TOKEN)
        kfree(v);
}

int memtype_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "PAT memtype list:\n");
        return 0;
    }
    auto *print_entry = static_cast<memtype *>(v);
    seq_printf(seq, "%s @ 0x%Lx-0x%Lx\n", cattr_name(print_entry->type), print_entry->start, print_entry->end);
    return 0;
}

const struct seq_operations memtype_seq_ops = {
    .start = memtype_seq_start,
    .stop = memtype_seq_stop,
    .next = memtype_seq_next,
    .show = memtype_seq_show,
};

int memtype_seq_open(struct inode *, struct file *file) { return seq_open(file, &memtype_seq_ops); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations memtype_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = memtype_seq_open,
    .release = seq_release,
};
#pragma GCC diagnostic pop

int pat_memtype_list_init(void)
{
    if (pat_enabled) {
        struct dentry *dir = arch_debugfs_dir();
        debugfs_create_file("pat_memtype_list", 0400, dir, nullptr, &memtype_fops);
    }
    return 0;
}

} // namespace

early_param("nopat", nopat);
early_param("debugpat", pat_debug_setup);
late_initcall(pat_memtype_list_init);

extern "C" {

// The architecture's directory in debugfs, made on first use.
struct dentry *arch_debugfs_dir(void)
{
    static struct dentry *dir;
    static DEFINE_SPINLOCK(dir_lock);
    if (READ_ONCE(dir))
        return dir;
    struct dentry *made = debugfs_create_dir("x86", nullptr);
    spin_lock(&dir_lock);
    if (!dir && made && !IS_ERR(made))
        dir = made;
    spin_unlock(&dir_lock);
    return dir;
}

void pat_init(void)
{
    if (!pat_enabled)
        return;
    bool boot_cpu = !boot_pat_state;
    if (!boot_cpu_has(X86_FEATURE_PAT)) {
        if (boot_cpu) {
            pat_disable("PAT not supported by CPU.");
            return;
        }
        pr_err("PAT enabled, but not supported by secondary CPU\n");
        BUG();
    }
    if (boot_cpu)
        boot_pat_state = rdmsrl(MSR_IA32_CR_PAT);
    wrmsrl(MSR_IA32_CR_PAT, PAT_VALUE);
    if (boot_cpu)
        pr_info("x86 PAT enabled: cpu %d, old 0x%Lx, new 0x%Lx\n", raw_smp_processor_id(), boot_pat_state, PAT_VALUE);
}

// A request for uncached-minus or write-combining granted write-back
// would map device memory cached.
bool is_new_memtype_allowed(u64 paddr, unsigned long size, unsigned long req_type, unsigned long new_type)
{
    if (is_untracked(paddr, paddr + size))
        return true;
    if ((req_type == _PAGE_CACHE_UC_MINUS && new_type == _PAGE_CACHE_WB) ||
        (req_type == _PAGE_CACHE_WC && new_type == _PAGE_CACHE_WB))
        return false;
    return true;
}

const char *cattr_name(unsigned long flags)
{
    switch (flags & _PAGE_CACHE_MASK) {
    case _PAGE_CACHE_UC:
        return "uncached";
    case _PAGE_CACHE_UC_MINUS:
        return "uncached-minus";
    case _PAGE_CACHE_WB:
        return "write-back";
    case _PAGE_CACHE_WC:
        return "write-combining";
    default:
        return "broken";
    }
}

int reserve_memtype(u64 start, u64 end, unsigned long req_type, unsigned long *new_type)
{
    BUG_ON(start >= end);

    if (!pat_enabled) {
        if (new_type) {
            if (req_type == _PAGE_CACHE_WC)
                *new_type = _PAGE_CACHE_UC_MINUS;
            else
                *new_type = req_type & _PAGE_CACHE_MASK;
        }
        return 0;
    }
    if (is_untracked(start, end)) {
        if (new_type)
            *new_type = _PAGE_CACHE_WB;
        return 0;
    }

    unsigned long actual_type = pat_x_mtrr_type(start, end, req_type & _PAGE_CACHE_MASK);
    if (new_type)
        *new_type = actual_type;

    int is_range_ram = pat_pagerange_is_ram(start, end);
    if (is_range_ram == 1)
        return reserve_ram_pages_type(start, end, req_type, new_type);
    if (is_range_ram < 0)
        return -EINVAL;

    memtype *node = static_cast<memtype *>(kzalloc(sizeof(memtype), GFP_KERNEL_CTX));
    if (!node)
        return -ENOMEM;
    node->start = start;
    node->end = end;
    node->type = actual_type;

    spin_lock(&memtype_lock);
    int err = rbt_memtype_check_insert(node, new_type);
    if (err) {
        pr_info("reserve_memtype failed [mem %#010Lx-%#010Lx], track %s, req %s\n", start, end - 1,
                cattr_name(node->type), cattr_name(req_type));
        kfree(node);
        spin_unlock(&memtype_lock);
        return err;
    }
    spin_unlock(&memtype_lock);

    dprintk("reserve_memtype added [mem %#010Lx-%#010Lx], track %s, req %s, ret %s\n", start, end - 1,
            cattr_name(node->type), cattr_name(req_type), new_type ? cattr_name(*new_type) : "-");
    return 0;
}

int free_memtype(u64 start, u64 end)
{
    if (!pat_enabled)
        return 0;
    if (is_untracked(start, end))
        return 0;

    int is_range_ram = pat_pagerange_is_ram(start, end);
    if (is_range_ram == 1)
        return free_ram_pages_type(start, end);
    if (is_range_ram < 0)
        return -EINVAL;

    spin_lock(&memtype_lock);
    memtype *entry = rbt_memtype_erase(start, end);
    spin_unlock(&memtype_lock);
    if (!entry) {
        pr_info("%s:%d freeing invalid memtype [mem %#010Lx-%#010Lx]\n", current->comm, current->pid, start,
                end - 1);
        return -EINVAL;
    }
    kfree(entry);
    dprintk("free_memtype request [mem %#010Lx-%#010Lx]\n", start, end - 1);
    return 0;
}

unsigned long lookup_memtype(u64 paddr)
{
    if (is_untracked(paddr, paddr + PAGE_SIZE))
        return _PAGE_CACHE_WB;

    if (pat_pagerange_is_ram(paddr, paddr + PAGE_SIZE)) {
        long rettype = get_page_memtype(pfn_to_page((unsigned long)(paddr >> PAGE_SHIFT)));
        // Untracked RAM is write-back.
        return rettype == -1 ? _PAGE_CACHE_WB : (unsigned long)rettype;
    }

    unsigned long rettype = _PAGE_CACHE_UC_MINUS;
    spin_lock(&memtype_lock);
    memtype *entry = rbt_memtype_lookup(paddr);
    if (entry)
        rettype = entry->type;
    spin_unlock(&memtype_lock);
    return rettype;
}

int io_reserve_memtype(resource_size_t start, resource_size_t end, unsigned long *type)
{
    resource_size_t size = end - start;
    unsigned long req_type = *type;
    unsigned long new_type;

    WARN_ON_ONCE(iomem_map_sanity_check(start, (unsigned long)size));

    int ret = reserve_memtype(start, end, req_type, &new_type);
    if (ret)
        return ret;
    if (!is_new_memtype_allowed(start, (unsigned long)size, req_type, new_type))
        goto out_free;
    if (kernel_map_sync_memtype(start, (unsigned long)size, new_type) < 0)
        goto out_free;
    *type = new_type;
    return 0;
out_free:
    free_memtype(start, end);
    return -EBUSY;
}

void io_free_memtype(resource_size_t start, resource_size_t end) { free_memtype(start, end); }

int kernel_map_sync_memtype(u64 base, unsigned long size, unsigned long flags)
{
    u64 last_low = (u64)__pa(high_memory) - 1;
    if (base > last_low)
        return 0;
    // Holes such as PCI space have no direct mapping.
    if (!page_is_ram((unsigned long)(base >> PAGE_SHIFT)))
        return 0;
    unsigned long id_sz = (unsigned long)(base + size > last_low + 1 ? last_low + 1 - base : size);
    if (ioremap_change_attr((unsigned long)__va((unsigned long)base), id_sz, flags) < 0) {
        pr_info("%s:%d ioremap_change_attr failed %s for [mem %#010Lx-%#010Lx]\n", current->comm, current->pid,
                cattr_name(flags), base, base + size - 1);
        return -EINVAL;
    }
    return 0;
}

pgprot_t pgprot_writecombine(pgprot_t prot)
{
    pgprotval_t v = pgprot_val(prot) & ~(pgprotval_t)_PAGE_CACHE_MASK;
    if (pat_enabled)
        return __pgprot(v | _PAGE_CACHE_WC);
    if (boot_cpu_data.x86 > 3)
        return __pgprot(v | _PAGE_CACHE_UC_MINUS);
    return prot;
}

pgprot_t pgprot_noncached(pgprot_t prot)
{
    if (boot_cpu_data.x86 > 3)
        return __pgprot((pgprot_val(prot) & ~(pgprotval_t)_PAGE_CACHE_MASK) | _PAGE_CACHE_UC_MINUS);
    return prot;
}

pgprot_t phys_mem_access_prot(struct file *, unsigned long, unsigned long, pgprot_t vma_prot) { return vma_prot; }

int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long, pgprot_t *vma_prot)
{
    unsigned long flags = _PAGE_CACHE_WB;
    if (file->f_flags & O_DSYNC)
        flags = _PAGE_CACHE_UC_MINUS;
    // Without PAT or any range registers, memory above low memory is
    // mapped uncached: nothing else can say it is device memory.
    if (!pat_enabled && !boot_cpu_has(X86_FEATURE_MTRR) && !boot_cpu_has(X86_FEATURE_K6_MTRR) &&
        !boot_cpu_has(X86_FEATURE_CYRIX_ARR) && !boot_cpu_has(X86_FEATURE_CENTAUR_MCR) &&
        pfn >= (unsigned long)(__pa(high_memory) >> PAGE_SHIFT))
        flags = _PAGE_CACHE_UC;
    *vma_prot = __pgprot((pgprot_val(*vma_prot) & ~(pgprotval_t)_PAGE_CACHE_MASK) | flags);
    return 1;
}

int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn, unsigned long addr,
                    unsigned long size)
{
    u64 paddr = (u64)pfn << PAGE_SHIFT;
    if (addr == vma->vm_start && size == vma->vm_end - vma->vm_start) {
        int ret = reserve_pfn_range(paddr, size, prot, 0);
        if (!ret)
            vma->vm_flags |= VMA_MEMTYPE;
        return ret;
    }
    if (!pat_enabled)
        return 0;
    // Part of an area: every page must already have one type.
    unsigned long flags = lookup_memtype(paddr);
    for (unsigned long i = PAGE_SIZE; i < size; i += PAGE_SIZE)
        if (lookup_memtype(paddr + i) != flags)
            return -EINVAL;
    *prot = __pgprot((pgprot_val(*prot) & ~(pgprotval_t)_PAGE_CACHE_MASK) | flags);
    return 0;
}

int track_pfn_insert(struct vm_area_struct *, pgprot_t *prot, unsigned long pfn)
{
    if (!pat_enabled)
        return 0;
    unsigned long flags = lookup_memtype((u64)pfn << PAGE_SHIFT);
    *prot = __pgprot((pgprot_val(*prot) & ~(pgprotval_t)_PAGE_CACHE_MASK) | flags);
    return 0;
}

int track_pfn_copy(struct vm_area_struct *vma)
{
    if (!(vma->vm_flags & VMA_MEMTYPE))
        return 0;
    unsigned long vma_size = vma->vm_end - vma->vm_start;
    u64 paddr;
    pgprot_t pgprot;
    if (follow_phys_of(vma, vma->vm_start, &paddr, &pgprot)) {
        WARN_ON_ONCE(1);
        return -EINVAL;
    }
    return reserve_pfn_range(paddr, vma_size, &pgprot, 1);
}

void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size)
{
    if (!(vma->vm_flags & VMA_MEMTYPE))
        return;
    u64 paddr = (u64)pfn << PAGE_SHIFT;
    if (!paddr && !size) {
        pgprot_t prot;
        if (follow_phys_of(vma, vma->vm_start, &paddr, &prot)) {
            WARN_ON_ONCE(1);
            return;
        }
        size = vma->vm_end - vma->vm_start;
    }
    free_pfn_range(paddr, size);
    vma->vm_flags &= ~VMA_MEMTYPE;
}

int pat_memtype_seq_show(struct seq_file *seq)
{
    seq_puts(seq, "PAT memtype list:\n");
    for (loff_t pos = 1;; pos++) {
        memtype *entry = memtype_get_idx(pos);
        if (!entry)
            break;
        memtype_seq_show(seq, entry);
        kfree(entry);
    }
    return 0;
}

} // extern "C"

// ---- Secondary CPUs.  The range registers' set-up would program the PAT
// as part of bringing a new CPU's caches in line with the boot CPU; until
// it exists, the new CPU programs it while it starts, before it is online
// and before anything it runs could use a write-combining mapping.
namespace {

int pat_cpu_notify(struct notifier_block *, unsigned long action, void *)
{
    if ((action & ~CPU_TASKS_FROZEN) == CPU_STARTING)
        pat_init(); // on the starting CPU itself
    return NOTIFY_OK;
}

struct notifier_block pat_cpu_nb = {.notifier_call = pat_cpu_notify, .next = nullptr, .priority = 0};

int pat_cpu_notifier_init(void)
{
    register_cpu_notifier(&pat_cpu_nb);
    return 0;
}
early_initcall(pat_cpu_notifier_init);

} // namespace
