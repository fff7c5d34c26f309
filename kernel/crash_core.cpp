// The crash half of kexec: the reserved region ("Crash kernel") and its
// shrinking, the per-CPU register notes, the VMCOREINFO note, and the start
// of the capture kernel from panic and oops.
//
// crash_kexec runs on a dying machine: it never sleeps, never waits for a
// lock (kexec_mutex is only tried) and allocates nothing.  Everything it
// writes (the notes) was allocated at start-up at an address the loader
// read from sysfs and put into the capture kernel's core header.
#include <tovix/crash_core.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/kexec.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmzone.h>
#include <tovix/mutex.h>
#include <tovix/nodemask.h>
#include <tovix/page-flags.h>
#include <tovix/panic.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/utsname.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <tovix/hugetlb.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/ptrace.h>
#include <uapi/tovix/elfcore.h>

#include "printk/logbuf.h"

extern char _stext[];

// The record the register note's bytes stand for, on this target.
static_assert(sizeof(struct elf_prstatus) == KEXEC_CORE_NOTE_DESC_BYTES);
static_assert(offsetof(struct elf_prstatus, pr_pid) == CRASH_PRSTATUS_PID_OFFSET);
static_assert(offsetof(struct elf_prstatus, pr_reg) == CRASH_PRSTATUS_REGS_OFFSET);
static_assert(KEXEC_NOTE_BYTES == CRASH_NOTE_BYTES);

struct resource crashk_res = {
    .start = 0,
    .end = 0,
    .name = "Crash kernel",
    .flags = IORESOURCE_BUSY | IORESOURCE_MEM,
    .parent = nullptr,
    .sibling = nullptr,
    .child = nullptr,
};

unsigned char vmcoreinfo_data[VMCOREINFO_BYTES];
size_t vmcoreinfo_size;
size_t vmcoreinfo_max_size = sizeof(vmcoreinfo_data);
u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];

namespace {

// The registers in note order.
void regs_to_note_order(const struct pt_regs *regs, u32 out[CRASH_PRSTATUS_NREGS])
{
    const unsigned long in[CRASH_PRSTATUS_NREGS] = {regs->bx, regs->cx, regs->dx,      regs->si, regs->di, regs->bp,
                                                    regs->ax, regs->ds, regs->es,      regs->fs, regs->gs, regs->orig_ax,
                                                    regs->ip, regs->cs, regs->flags, regs->sp, regs->ss};
    for (unsigned int i = 0; i < CRASH_PRSTATUS_NREGS; i++)
        out[i] = static_cast<u32>(in[i]);
}

void update_vmcoreinfo_note(void)
{
    if (!vmcoreinfo_size)
        return;
    u8 *buf = reinterpret_cast<u8 *>(vmcoreinfo_note);
    u8 *end = crash_append_note(buf, 0, "VMCOREINFO", vmcoreinfo_data, vmcoreinfo_size);
    crash_final_note(end);
}

} // namespace

extern "C" {

void crash_save_cpu(struct pt_regs *regs, int cpu)
{
    if (cpu < 0 || cpu >= static_cast<int>(nr_cpu_ids) || !crash_notes)
        return;
    u8 *buf = static_cast<u8 *>(per_cpu_ptr(crash_notes, cpu));
    if (!buf)
        return;
    u32 words[CRASH_PRSTATUS_NREGS];
    regs_to_note_order(regs, words);
    crash_build_register_note(buf, current->pid, words);
}

void vmcoreinfo_append_str(const char *fmt, ...)
{
    char buf[VMCOREINFO_LINE_BYTES];
    va_list args;
    va_start(args, fmt);
    int r = vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    size_t len = static_cast<size_t>(r);
    if (len > vmcoreinfo_max_size - vmcoreinfo_size)
        len = vmcoreinfo_max_size - vmcoreinfo_size;
    memcpy(&vmcoreinfo_data[vmcoreinfo_size], buf, len);
    vmcoreinfo_size += len;
}

void crash_save_vmcoreinfo(void)
{
    vmcoreinfo_append_str("CRASHTIME=%ld\n", static_cast<long>(get_seconds()));
    update_vmcoreinfo_note();
}

unsigned long paddr_vmcoreinfo_note(void) { return __pa(vmcoreinfo_note); }

void crash_map_reserved_pages(void) {}
void crash_unmap_reserved_pages(void) {}

int kexec_should_crash(struct task_struct *p)
{
    if (in_interrupt() || in_nmi() || p->pid == 0 || p->pid == 1 || panic_on_oops)
        return 1;
    return 0;
}

void crash_kexec(struct pt_regs *regs)
{
    // A load in progress holds the mutex: then this crash is not ours to
    // take over, and panic goes on as without an image.
    if (!mutex_trylock(&kexec_mutex))
        return;
    if (kexec_crash_image) {
        struct pt_regs fixed_regs;
        crash_setup_regs(&fixed_regs, regs);
        crash_save_vmcoreinfo();
        machine_crash_shutdown(&fixed_regs);
        machine_kexec(kexec_crash_image);
    }
    mutex_unlock(&kexec_mutex);
}

size_t crash_get_memory_size(void)
{
    size_t size = 0;
    mutex_lock(&kexec_mutex);
    if (crashk_res.end != crashk_res.start)
        size = static_cast<size_t>(resource_size(&crashk_res));
    mutex_unlock(&kexec_mutex);
    return size;
}

int crash_shrink_memory(unsigned long new_size)
{
    int ret = 0;
    mutex_lock(&kexec_mutex);
    do {
        if (kexec_crash_image) {
            ret = -ENOENT;
            break;
        }
        unsigned long long start = crashk_res.start, end = crashk_res.end;
        unsigned long long old_size = end == 0 ? 0 : end - start + 1;
        if (new_size >= old_size) {
            ret = new_size == old_size ? 0 : -EINVAL;
            break;
        }
        struct resource *ram_res = static_cast<struct resource *>(kzalloc(sizeof(*ram_res), GFP_KERNEL_CTX));
        if (!ram_res) {
            ret = -ENOMEM;
            break;
        }
        unsigned long long new_end = ((start + 4095) & ~4095ull) + new_size;
        new_end = (new_end + 4095) & ~4095ull;

        // The pages above the new end go back to the page allocator.
        for (unsigned long long addr = new_end; addr < end; addr += PAGE_SIZE) {
            struct page *page = pfn_to_page(static_cast<unsigned long>(addr >> PAGE_SHIFT));
            ClearPageReserved(page);
            init_page_count(page);
            __free_page(page);
            adjust_managed_page_count(page, 1);
        }

        if (start == new_end && crashk_res.parent)
            release_resource(&crashk_res);

        ram_res->start = new_end;
        ram_res->end = end;
        ram_res->flags = IORESOURCE_BUSY | IORESOURCE_MEM;
        ram_res->name = "System RAM";
        crashk_res.end = new_end - 1;
        insert_resource(&iomem_resource, ram_res);
    } while (false);
    mutex_unlock(&kexec_mutex);
    return ret;
}

} // extern "C"

namespace {

int __init crash_notes_memory_init(void)
{
    // The buffers themselves come with the CPU subsystem (its sysfs files
    // show their addresses); here only their absence is reported.
    if (!crash_notes) {
        pr_warn("Kexec: Memory allocation for saving cpu register states failed\n");
        return -ENOMEM;
    }
    return 0;
}
subsys_initcall(crash_notes_memory_init);

#define CRASH_OFFSET(type, tname, field, fname)                                                                        \
    vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", tname, fname, static_cast<unsigned long>(offsetof(type, field)))

// What a dump reader needs to walk the ring of a dead kernel.
void log_buf_kexec_setup(void)
{
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_buf", reinterpret_cast<unsigned long>(&log_buf));
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_buf_len", reinterpret_cast<unsigned long>(&log_buf_len));
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_first_idx", reinterpret_cast<unsigned long>(&log_first_idx));
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_next_idx", reinterpret_cast<unsigned long>(&log_next_idx));
    vmcoreinfo_append_str("SIZE(%s)=%lu\n", "printk_log", static_cast<unsigned long>(sizeof(struct printk_log)));
    CRASH_OFFSET(struct printk_log, "printk_log", ts_nsec, "ts_nsec");
    CRASH_OFFSET(struct printk_log, "printk_log", len, "len");
    CRASH_OFFSET(struct printk_log, "printk_log", text_len, "text_len");
    CRASH_OFFSET(struct printk_log, "printk_log", dict_len, "dict_len");
}

int __init crash_save_vmcoreinfo_init(void)
{
    vmcoreinfo_append_str("OSRELEASE=%s\n", init_uts_ns.name.release);
    vmcoreinfo_append_str("PAGESIZE=%ld\n", static_cast<long>(PAGE_SIZE));

    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "init_uts_ns", reinterpret_cast<unsigned long>(&init_uts_ns));
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "node_online_map", reinterpret_cast<unsigned long>(&node_online_map));
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "swapper_pg_dir", reinterpret_cast<unsigned long>(swapper_pg_dir));
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "_stext", reinterpret_cast<unsigned long>(_stext));
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "vmap_area_list", reinterpret_cast<unsigned long>(&vmap_area_list));
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "mem_map", reinterpret_cast<unsigned long>(&mem_map));
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "contig_page_data", reinterpret_cast<unsigned long>(&contig_page_data));

    vmcoreinfo_append_str("SIZE(%s)=%lu\n", "page", static_cast<unsigned long>(sizeof(struct page)));
    vmcoreinfo_append_str("SIZE(%s)=%lu\n", "pglist_data", static_cast<unsigned long>(sizeof(struct pglist_data)));
    vmcoreinfo_append_str("SIZE(%s)=%lu\n", "zone", static_cast<unsigned long>(sizeof(struct zone)));
    vmcoreinfo_append_str("SIZE(%s)=%lu\n", "free_area", static_cast<unsigned long>(sizeof(struct free_area)));
    vmcoreinfo_append_str("SIZE(%s)=%lu\n", "list_head", static_cast<unsigned long>(sizeof(struct list_head)));
    vmcoreinfo_append_str("SIZE(%s)=%lu\n", "nodemask_t", static_cast<unsigned long>(sizeof(nodemask_t)));

    CRASH_OFFSET(struct page, "page", flags, "flags");
    CRASH_OFFSET(struct page, "page", _count, "_count");
    CRASH_OFFSET(struct page, "page", mapping, "mapping");
    CRASH_OFFSET(struct page, "page", lru, "lru");
    CRASH_OFFSET(struct page, "page", _mapcount, "_mapcount");
    CRASH_OFFSET(struct page, "page", private_, "private");
    CRASH_OFFSET(struct pglist_data, "pglist_data", node_zones, "node_zones");
    CRASH_OFFSET(struct pglist_data, "pglist_data", nr_zones, "nr_zones");
    CRASH_OFFSET(struct pglist_data, "pglist_data", node_mem_map, "node_mem_map");
    CRASH_OFFSET(struct pglist_data, "pglist_data", node_start_pfn, "node_start_pfn");
    CRASH_OFFSET(struct pglist_data, "pglist_data", node_spanned_pages, "node_spanned_pages");
    CRASH_OFFSET(struct pglist_data, "pglist_data", node_id, "node_id");
    CRASH_OFFSET(struct zone, "zone", free_area, "free_area");
    CRASH_OFFSET(struct zone, "zone", vm_stat, "vm_stat");
    CRASH_OFFSET(struct zone, "zone", spanned_pages, "spanned_pages");
    CRASH_OFFSET(struct free_area, "free_area", free_list, "free_list");
    CRASH_OFFSET(struct list_head, "list_head", next, "next");
    CRASH_OFFSET(struct list_head, "list_head", prev, "prev");
    CRASH_OFFSET(struct vmap_area, "vmap_area", va_start, "va_start");
    CRASH_OFFSET(struct vmap_area, "vmap_area", list, "list");
#undef CRASH_OFFSET
    vmcoreinfo_append_str("LENGTH(%s)=%lu\n", "zone.free_area", static_cast<unsigned long>(MAX_ORDER));
    log_buf_kexec_setup();
    vmcoreinfo_append_str("LENGTH(%s)=%lu\n", "free_area.free_list", static_cast<unsigned long>(MIGRATE_TYPES));

    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "NR_FREE_PAGES", static_cast<long>(NR_FREE_PAGES));
    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PG_lru", static_cast<long>(PG_lru));
    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PG_private", static_cast<long>(PG_private));
    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PG_swapcache", static_cast<long>(PG_swapcache));
    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PG_slab", static_cast<long>(PG_slab));
    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PG_hwpoison", static_cast<long>(PG_hwpoison));
    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PG_head_mask", static_cast<long>(1L << PG_head));
    vmcoreinfo_append_str("NUMBER(%s)=%ld\n", "PAGE_BUDDY_MAPCOUNT_VALUE", -128L);
    vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "free_huge_page", reinterpret_cast<unsigned long>(&free_huge_page));

    arch_crash_save_vmcoreinfo();
    update_vmcoreinfo_note();
    return 0;
}
subsys_initcall(crash_save_vmcoreinfo_init);

} // namespace
