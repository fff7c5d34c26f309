// /proc/kpagecount and /proc/kpageflags: one 64-bit entry per page frame,
// the frame's map count and a set of flags whose bit numbers never change
// with the kernel's own page-flag layout.  The page structures are read
// without locks: an entry may mix two moments of a changing page.
#include <tovix/bootmem.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kcore.h>
#include <tovix/mm.h>
#include <tovix/page-flags.h>
#include <tovix/proc_fs.h>
#include <tovix/uaccess.h>

#include "internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr size_t KPMSIZE = sizeof(u64);

// The stable bit numbers.
enum {
    KPF_LOCKED = 0,
    KPF_ERROR = 1,
    KPF_REFERENCED = 2,
    KPF_UPTODATE = 3,
    KPF_DIRTY = 4,
    KPF_LRU = 5,
    KPF_ACTIVE = 6,
    KPF_SLAB = 7,
    KPF_WRITEBACK = 8,
    KPF_RECLAIM = 9,
    KPF_BUDDY = 10,
    KPF_MMAP = 11,
    KPF_ANON = 12,
    KPF_SWAPCACHE = 13,
    KPF_SWAPBACKED = 14,
    KPF_COMPOUND_HEAD = 15,
    KPF_COMPOUND_TAIL = 16,
    KPF_HUGE = 17,
    KPF_UNEVICTABLE = 18,
    KPF_HWPOISON = 19,
    KPF_NOPAGE = 20,
    KPF_KSM = 21,
    KPF_RESERVED = 32,
    KPF_MLOCKED = 33,
    KPF_MAPPEDTODISK = 34,
    KPF_PRIVATE = 35,
    KPF_PRIVATE_2 = 36,
    KPF_OWNER_PRIVATE = 37,
    KPF_ARCH = 38,
    KPF_UNCACHED = 39,
};

// Page flags copied as they are: kernel bit, stable bit.
constexpr struct {
    unsigned char pg, kpf;
} copied_flags[] = {
    {PG_locked, KPF_LOCKED},       {PG_error, KPF_ERROR},
    {PG_referenced, KPF_REFERENCED}, {PG_uptodate, KPF_UPTODATE},
    {PG_dirty, KPF_DIRTY},         {PG_lru, KPF_LRU},
    {PG_active, KPF_ACTIVE},       {PG_slab, KPF_SLAB},
    {PG_writeback, KPF_WRITEBACK}, {PG_reclaim, KPF_RECLAIM},
    {PG_swapcache, KPF_SWAPCACHE}, {PG_swapbacked, KPF_SWAPBACKED},
    {PG_unevictable, KPF_UNEVICTABLE}, {PG_hwpoison, KPF_HWPOISON},
    {PG_reserved, KPF_RESERVED},   {PG_mlocked, KPF_MLOCKED},
    {PG_mappedtodisk, KPF_MAPPEDTODISK}, {PG_private, KPF_PRIVATE},
    {PG_private_2, KPF_PRIVATE_2}, {PG_owner_priv_1, KPF_OWNER_PRIVATE},
    {PG_arch_1, KPF_ARCH},         {PG_uncached, KPF_UNCACHED},
};

// The frame's page structure, or null where the frame has none.
struct page *frame_page(unsigned long pfn) { return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr; }

// The count a read may deliver from *ppos: a multiple of 8, cut at the
// end of the array (0 at the end; a position past it is not cut), or
// -EINVAL.
ssize_t entries_count(size_t count, loff_t pos)
{
    if (pos % KPMSIZE)
        return -EINVAL;
    loff_t end = static_cast<loff_t>(max_pfn) * KPMSIZE;
    if (pos <= end && static_cast<loff_t>(count) > end - pos)
        count = static_cast<size_t>(end - pos);
    if (count % KPMSIZE)
        return -EINVAL;
    return static_cast<ssize_t>(count);
}

template <u64 (*Entry)(struct page *)>
ssize_t read_entries(char __user *buf, size_t count, loff_t *ppos)
{
    ssize_t n = entries_count(count, *ppos);
    if (n <= 0)
        return n;
    unsigned long pfn = static_cast<unsigned long>(*ppos / KPMSIZE);
    u64 __user *out = reinterpret_cast<u64 __user *>(buf);
    ssize_t ret = 0;
    for (ssize_t left = n; left > 0; left -= KPMSIZE, pfn++) {
        u64 v = Entry(frame_page(pfn));
        if (copy_to_user(out, &v, sizeof(v))) {
            ret = -EFAULT;
            break;
        }
        out++;
        *ppos += KPMSIZE;
        cond_resched();
    }
    if (!ret)
        ret = n;
    return ret;
}

u64 page_count_entry(struct page *page)
{
    if (!page || PageSlab(page))
        return 0;
    return static_cast<u64>(static_cast<s64>(page_mapcount(page)));
}

ssize_t kpagecount_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
    return read_entries<page_count_entry>(buf, count, ppos);
}

ssize_t kpageflags_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
    return read_entries<stable_page_flags>(buf, count, ppos);
}

const struct file_operations proc_kpagecount_operations = {
    .llseek = mem_lseek,
    .read = kpagecount_read,
};

const struct file_operations proc_kpageflags_operations = {
    .llseek = mem_lseek,
    .read = kpageflags_read,
};

int __init proc_page_init(void)
{
    proc_create("kpagecount", S_IRUSR, nullptr, &proc_kpagecount_operations);
    proc_create("kpageflags", S_IRUSR, nullptr, &proc_kpageflags_operations);
    return 0;
}

} // namespace

fs_initcall(proc_page_init);

extern "C" u64 stable_page_flags(struct page *page)
{
    if (!page)
        return 1ull << KPF_NOPAGE;

    unsigned long k = READ_ONCE(page->flags);
    u64 u = 0;

    // Mapped by page tables: a slab page's map counter holds other data.
    if (!PageSlab(page) && page_mapped(page))
        u |= 1ull << KPF_MMAP;
    unsigned long mapping = reinterpret_cast<unsigned long>(READ_ONCE(page->mapping));
    if (mapping & PAGE_MAPPING_ANON)
        u |= 1ull << KPF_ANON;
    if ((mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_FLAGS)
        u |= 1ull << KPF_KSM;
    if (k & (1ul << PG_head))
        u |= 1ull << KPF_COMPOUND_HEAD;
    if (k & (1ul << PG_tail))
        u |= 1ull << KPF_COMPOUND_TAIL;
    // KPF_HUGE stays clear: no huge-page pool exists to own a page.
    if (PageBuddy(page))
        u |= 1ull << KPF_BUDDY;
    for (const auto &f : copied_flags)
        if (k & (1ul << f.pg))
            u |= 1ull << f.kpf;
    return u;
}
