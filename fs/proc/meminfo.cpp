// /proc/meminfo: memory totals and the global page counters, in kB.
#include <tovix/hugetlb.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/memory-failure.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/mmzone.h>
#include <tovix/not_built.h>
#include <tovix/percpu_counter.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/swap.h>
#include <tovix/vmalloc.h>
#include <tovix/vmstat.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/pgtable.h>
#include <uapi/tovix/sysinfo.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

inline unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

// Counters are summed per CPU and may read negative for a moment.
inline unsigned long page_state(enum zone_stat_item item) { return global_page_state(item); }

int meminfo_proc_show(struct seq_file *m, void *)
{
    struct sysinfo i;
    unsigned long pages[NR_LRU_LISTS];
    struct vmalloc_info vmi;
    struct zone *zone;

    si_meminfo(&i);
    si_swapinfo(&i);
    unsigned long swapcached = total_swapcache_pages();
    long committed = static_cast<long>(percpu_counter_read_positive(&vm_committed_as));
    // Buffer pages belong to block devices, which do not exist yet.
    long cached = static_cast<long>(page_state(NR_FILE_PAGES)) - static_cast<long>(swapcached) -
                  static_cast<long>(i.bufferram);
    if (cached < 0)
        cached = 0;

    get_vmalloc_info(&vmi);

    for (int lru = LRU_INACTIVE_ANON; lru < NR_LRU_LISTS; lru++)
        pages[lru] = page_state(static_cast<enum zone_stat_item>(NR_LRU_BASE + lru));

    unsigned long wmark_low = 0;
    for_each_zone(zone)
        wmark_low += zone->watermark[WMARK_LOW];

    // What could be had without swapping: free pages above the reserve,
    // plus the part of the page cache and reclaimable slab that reclaim
    // would give up.
    long available = static_cast<long>(i.freeram) - static_cast<long>(wmark_low);
    unsigned long pagecache = pages[LRU_ACTIVE_FILE] + pages[LRU_INACTIVE_FILE];
    pagecache -= pagecache / 2 < wmark_low ? pagecache / 2 : wmark_low;
    available += static_cast<long>(pagecache);
    unsigned long slab_reclaimable = page_state(NR_SLAB_RECLAIMABLE);
    available += static_cast<long>(slab_reclaimable) -
                 static_cast<long>(slab_reclaimable / 2 < wmark_low ? slab_reclaimable / 2 : wmark_low);
    if (available < 0)
        available = 0;

    seq_printf(m,
               "MemTotal:       %8lu kB\n"
               "MemFree:        %8lu kB\n"
               "MemAvailable:   %8lu kB\n"
               "Buffers:        %8lu kB\n"
               "Cached:         %8lu kB\n"
               "SwapCached:     %8lu kB\n"
               "Active:         %8lu kB\n"
               "Inactive:       %8lu kB\n"
               "Active(anon):   %8lu kB\n"
               "Inactive(anon): %8lu kB\n"
               "Active(file):   %8lu kB\n"
               "Inactive(file): %8lu kB\n"
               "Unevictable:    %8lu kB\n"
               "Mlocked:        %8lu kB\n"
               "HighTotal:      %8lu kB\n"
               "HighFree:       %8lu kB\n"
               "LowTotal:       %8lu kB\n"
               "LowFree:        %8lu kB\n"
               "SwapTotal:      %8lu kB\n"
               "SwapFree:       %8lu kB\n"
               "Dirty:          %8lu kB\n"
               "Writeback:      %8lu kB\n"
               "AnonPages:      %8lu kB\n"
               "Mapped:         %8lu kB\n"
               "Shmem:          %8lu kB\n"
               "Slab:           %8lu kB\n"
               "SReclaimable:   %8lu kB\n"
               "SUnreclaim:     %8lu kB\n"
               "KernelStack:    %8lu kB\n"
               "PageTables:     %8lu kB\n"
               "NFS_Unstable:   %8lu kB\n"
               "Bounce:         %8lu kB\n"
               "WritebackTmp:   %8lu kB\n"
               "CommitLimit:    %8lu kB\n"
               "Committed_AS:   %8lu kB\n"
               "VmallocTotal:   %8lu kB\n"
               "VmallocUsed:    %8lu kB\n"
               "VmallocChunk:   %8lu kB\n"
               "HardwareCorrupted: %5lu kB\n",
               K(i.totalram), K(i.freeram), K(static_cast<unsigned long>(available)), K(i.bufferram),
               K(static_cast<unsigned long>(cached)), K(swapcached), K(pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]),
               K(pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]), K(pages[LRU_ACTIVE_ANON]),
               K(pages[LRU_INACTIVE_ANON]), K(pages[LRU_ACTIVE_FILE]), K(pages[LRU_INACTIVE_FILE]),
               K(pages[LRU_UNEVICTABLE]), K(page_state(NR_MLOCK)), K(i.totalhigh), K(i.freehigh),
               K(i.totalram - i.totalhigh), K(i.freeram - i.freehigh), K(i.totalswap), K(i.freeswap),
               K(page_state(NR_FILE_DIRTY)), K(page_state(NR_WRITEBACK)), K(page_state(NR_ANON_PAGES)),
               K(page_state(NR_FILE_MAPPED)), K(page_state(NR_SHMEM)),
               K(page_state(NR_SLAB_RECLAIMABLE) + page_state(NR_SLAB_UNRECLAIMABLE)),
               K(page_state(NR_SLAB_RECLAIMABLE)), K(page_state(NR_SLAB_UNRECLAIMABLE)),
               page_state(NR_KERNEL_STACK) * (THREAD_SIZE / 1024), K(page_state(NR_PAGETABLE)),
               K(page_state(NR_UNSTABLE_NFS)), K(page_state(NR_BOUNCE)), K(page_state(NR_WRITEBACK_TEMP)),
               K(vm_commit_limit()), K(static_cast<unsigned long>(committed < 0 ? 0 : committed)),
               (VMALLOC_END - VMALLOC_START) >> 10, vmi.used >> 10, vmi.largest_chunk >> 10,
               // The pages memory-failure handling took out of use.
               K(static_cast<unsigned long>(atomic_long_read(&num_poisoned_pages))));

    hugetlb_report_meminfo(m);
    arch_report_meminfo(m);
    return 0;
}

int meminfo_proc_open(struct inode *, struct file *file) { return single_open(file, meminfo_proc_show, nullptr); }

const struct file_operations meminfo_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = meminfo_proc_open,
    .release = single_release,
};

int __init proc_meminfo_init(void)
{
    proc_create("meminfo", 0, nullptr, &meminfo_proc_fops);
    return 0;
}

} // namespace

fs_initcall(proc_meminfo_init);
