// The crash half on a machine booted with "crashkernel=32M@64M" and four
// CPUs: the region as reserved and as the memory tree shows it, its size
// file and its shrinking, a CPU's register note where sysfs says it is,
// the VMCOREINFO note and its bounded appends, who an oops hands over to
// the capture kernel, and the crash path that only ever tries the loader's
// lock.  The suite shrinks the region for good: it has a boot of its own.
#include <tovix/cpu.h>
#include <tovix/crash_core.h>
#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/kexec.h>
#include <tovix/kstrtox.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mutex.h>
#include <tovix/page-flags.h>
#include <tovix/panic.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/utsname.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/page.h>
#include <tovix/x86/ptrace.h>

#include "../fs/sysfs_mount.h"

namespace {

constexpr unsigned long long MiB = 1ull << 20;
constexpr unsigned long long kBase = 64 * MiB, kSize = 32 * MiB;

u32 le32(const void *p)
{
    const u8 *b = static_cast<const u8 *>(p);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<u32>(b[3]) << 24;
}

// The node of the memory tree that starts at `start` with this name.
struct resource *find_resource(struct resource *root, unsigned long long start, const char *name)
{
    for (struct resource *r = root->child; r; r = r->sibling) {
        if (r->start == start && r->name && !strcmp(r->name, name))
            return r;
        if (struct resource *found = find_resource(r, start, name))
            return found;
    }
    return nullptr;
}

bool page_reserved(unsigned long long addr) { return PageReserved(pfn_to_page(static_cast<unsigned long>(addr >> PAGE_SHIFT))); }

void region_reserved(ktest *t)
{
    KT_EXPECT_EQ(t, crashk_res.start, kBase);
    KT_EXPECT_EQ(t, crashk_res.end, kBase + kSize - 1);
    KT_EXPECT_EQ(t, crash_get_memory_size(), kSize);
    // In the memory tree (/proc/iomem), inside the RAM that holds it.
    KT_EXPECT(t, find_resource(&iomem_resource, kBase, "Crash kernel") == &crashk_res);
    KT_EXPECT(t, crashk_res.parent && crashk_res.parent->name && !strcmp(crashk_res.parent->name, "System RAM"));
    // The page allocator never got its pages.
    KT_EXPECT(t, page_reserved(kBase));
    KT_EXPECT(t, page_reserved(kBase + kSize - PAGE_SIZE));
    KT_EXPECT(t, !page_reserved(kBase + kSize));

    sysfs_mount sys;
    char buf[64];
    KT_EXPECT(t, sys.mnt != nullptr);
    if (sys.mnt) {
        KT_EXPECT(t, sys.read("kernel/kexec_crash_size", buf, sizeof(buf)) > 0);
        KT_EXPECT_STREQ(t, buf, "33554432\n");
    }
}

// Each step works on the region the steps before it left.
void region_shrinks(ktest *t)
{
    struct step {
        const char *text;
        bool image_loaded;
        ssize_t ret;
        unsigned long long size_after;
    };
    const step steps[] = {
        {"33554432", false, 8, kSize},   // its own size: no change
        {"33558528", false, -EINVAL, kSize}, // growing
        {"0x1000000", true, -ENOENT, kSize}, // never under a loaded image
        {"seven", false, -EINVAL, kSize},
        {"0x1000000", false, 9, 16 * MiB},
        {"16777216", false, 8, 16 * MiB},
    };
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;
    unsigned long ram_before = totalram_pages;
    static struct kimage stand_in_image;
    for (const step &s : steps) {
        struct kimage *saved = kexec_crash_image;
        if (s.image_loaded)
            kexec_crash_image = &stand_in_image;
        ssize_t ret = sys.write("kernel/kexec_crash_size", s.text);
        kexec_crash_image = saved;
        if (ret != s.ret)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": %zd, expected %zd", s.text, ret, s.ret);
        KT_EXPECT_EQ(t, crash_get_memory_size(), s.size_after);
    }
    // The upper 16 MiB went back: free pages, counted, shown as RAM again.
    KT_EXPECT_EQ(t, crashk_res.end, kBase + 16 * MiB - 1);
    KT_EXPECT_EQ(t, totalram_pages - ram_before, (16 * MiB) >> PAGE_SHIFT);
    KT_EXPECT(t, page_reserved(kBase + 16 * MiB - PAGE_SIZE));
    KT_EXPECT(t, !page_reserved(kBase + 16 * MiB));
    KT_EXPECT(t, !page_reserved(kBase + kSize - PAGE_SIZE));
    struct resource *freed = find_resource(&iomem_resource, kBase + 16 * MiB, "System RAM");
    KT_EXPECT(t, freed && freed->end == kBase + kSize - 1);
    char buf[64];
    KT_EXPECT(t, sys.read("kernel/kexec_crash_size", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "16777216\n");
}

void register_note(ktest *t)
{
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt || !crash_notes)
        return;
    const int cpu = 2;
    struct pt_regs regs = {};
    unsigned long *slot = &regs.bx;
    for (unsigned int i = 0; i < sizeof(regs) / sizeof(long); i++)
        slot[i] = 0x5a000000u + 0x10101u * i;
    crash_save_cpu(&regs, cpu);
    // Out of range: ignored, not written past the buffers.
    crash_save_cpu(&regs, -1);
    crash_save_cpu(&regs, static_cast<int>(nr_cpu_ids));

    // Where the loader will look: the address sysfs shows for that CPU.
    char buf[64];
    KT_EXPECT(t, sys.read("devices/system/cpu/cpu2/crash_notes", buf, sizeof(buf)) > 0);
    unsigned long long phys = 0;
    KT_EXPECT_EQ(t, kstrtoull(buf, 16, &phys), 0);
    const u8 *note = static_cast<const u8 *>(per_cpu_ptr(static_cast<u8 *>(crash_notes), cpu));
    KT_EXPECT_EQ(t, phys, per_cpu_ptr_to_phys(const_cast<u8 *>(note)));

    KT_EXPECT_EQ(t, le32(note), 5);
    KT_EXPECT_EQ(t, le32(note + 4), 144);
    KT_EXPECT_EQ(t, le32(note + 8), 1);
    KT_EXPECT(t, !memcmp(note + 12, "CORE", 5));
    const u8 *desc = note + 20;
    KT_EXPECT_EQ(t, le32(desc + 24), current->pid);
    KT_EXPECT_EQ(t, le32(desc + 72), regs.bx);
    KT_EXPECT_EQ(t, le32(desc + 72 + 4 * 7), regs.ds & 0xffff);
    KT_EXPECT_EQ(t, le32(desc + 72 + 4 * 12), regs.ip);
    KT_EXPECT_EQ(t, le32(desc + 72 + 4 * 16), regs.ss & 0xffff);
    static const u8 zeros[12] = {};
    KT_EXPECT(t, !memcmp(note + 164, zeros, sizeof(zeros)));
    // Another CPU's buffer is untouched.
    const u8 *other = static_cast<const u8 *>(per_cpu_ptr(static_cast<u8 *>(crash_notes), 1));
    KT_EXPECT(t, !memcmp(other, zeros, sizeof(zeros)));
    memset(const_cast<u8 *>(note), 0, KEXEC_NOTE_BYTES);
}

void vmcoreinfo_note_content(ktest *t)
{
    const u8 *note = reinterpret_cast<const u8 *>(vmcoreinfo_note);
    KT_EXPECT_EQ(t, le32(note), 11);
    KT_EXPECT_EQ(t, le32(note + 4), vmcoreinfo_size);
    KT_EXPECT_EQ(t, le32(note + 8), 0);
    KT_EXPECT(t, !memcmp(note + 12, "VMCOREINFO", 11));
    const char *data = reinterpret_cast<const char *>(note + 24);
    char line[80];
    snprintf(line, sizeof(line), "OSRELEASE=%s\n", init_uts_ns.name.release);
    KT_EXPECT(t, !strncmp(data, line, strlen(line)));
    KT_EXPECT(t, !memcmp(data, vmcoreinfo_data, vmcoreinfo_size));
    const char *wanted[] = {"PAGESIZE=4096\n", "SYMBOL(swapper_pg_dir)=", "OFFSET(page._count)=16\n",
                            "LENGTH(zone.free_area)=11\n", "NUMBER(PG_head_mask)=16384\n",
                            "NUMBER(PAGE_BUDDY_MAPCOUNT_VALUE)=-128\n", "CONFIG_X86_PAE=y\n",
                            "SYMBOL(node_online_map)=", "SYMBOL(vmap_area_list)=", "SYMBOL(log_buf)=",
                            "SYMBOL(log_first_idx)=", "SIZE(printk_log)=16\n", "OFFSET(printk_log.ts_nsec)=0\n",
                            "OFFSET(printk_log.len)=8\n", "OFFSET(printk_log.text_len)=10\n",
                            "OFFSET(printk_log.dict_len)=12\n"};
    char *text = static_cast<char *>(kzalloc(VMCOREINFO_BYTES + 1, GFP_KERNEL_CTX));
    KT_EXPECT(t, text != nullptr);
    if (text) {
        memcpy(text, vmcoreinfo_data, vmcoreinfo_size);
        for (const char *w : wanted)
            if (!strstr(text, w))
                ktest_fail(t, __FILE__, __LINE__, "no \"%s\" in the note", w);
        kfree(text);
    }
    static const u8 zeros[12] = {};
    KT_EXPECT(t, !memcmp(note + 24 + ((vmcoreinfo_size + 3) & ~3u), zeros, sizeof(zeros)));

    sysfs_mount sys;
    char buf[64], want[64];
    KT_EXPECT(t, sys.mnt != nullptr);
    if (sys.mnt) {
        KT_EXPECT(t, sys.read("kernel/vmcoreinfo", buf, sizeof(buf)) > 0);
        snprintf(want, sizeof(want), "%lx 1024\n", static_cast<unsigned long>(__pa(vmcoreinfo_note)));
        KT_EXPECT_STREQ(t, buf, want);
    }
}

// Appends stop at the buffer's end and at a line's 79 characters; the
// crash time rebuilds the note.
void vmcoreinfo_appends(ktest *t)
{
    u8 *saved = static_cast<u8 *>(kmalloc(VMCOREINFO_BYTES, GFP_KERNEL_CTX));
    KT_EXPECT(t, saved != nullptr);
    if (!saved)
        return;
    size_t saved_size = vmcoreinfo_size;
    memcpy(saved, vmcoreinfo_data, VMCOREINFO_BYTES);

    vmcoreinfo_size = 0;
    char long_line[120];
    memset(long_line, 'x', sizeof(long_line) - 1);
    long_line[sizeof(long_line) - 1] = 0;
    vmcoreinfo_append_str("%s", long_line);
    KT_EXPECT_EQ(t, vmcoreinfo_size, 79);

    vmcoreinfo_size = vmcoreinfo_max_size - 5;
    vmcoreinfo_data[vmcoreinfo_max_size - 1] = 0;
    vmcoreinfo_append_str("ABCDEFGHIJ");
    KT_EXPECT_EQ(t, vmcoreinfo_size, vmcoreinfo_max_size);
    KT_EXPECT(t, !memcmp(&vmcoreinfo_data[vmcoreinfo_max_size - 5], "ABCDE", 5));
    vmcoreinfo_append_str("more");
    KT_EXPECT_EQ(t, vmcoreinfo_size, vmcoreinfo_max_size);

    memcpy(vmcoreinfo_data, saved, VMCOREINFO_BYTES);
    vmcoreinfo_size = saved_size;
    crash_save_vmcoreinfo();
    const char *tail = reinterpret_cast<const char *>(vmcoreinfo_data) + saved_size;
    KT_EXPECT(t, vmcoreinfo_size > saved_size && !strncmp(tail, "CRASHTIME=", 10));
    KT_EXPECT_EQ(t, le32(reinterpret_cast<const u8 *>(vmcoreinfo_note) + 4), vmcoreinfo_size);
    // The crash appends its own time again.
    memcpy(vmcoreinfo_data, saved, VMCOREINFO_BYTES);
    vmcoreinfo_size = saved_size;
    kfree(saved);
}

void oops_hands_over(ktest *t)
{
    struct task_struct *task = static_cast<struct task_struct *>(kzalloc(sizeof(*task), GFP_KERNEL_CTX));
    KT_EXPECT(t, task != nullptr);
    if (!task)
        return;
    struct row {
        int pid;
        int panic_on_oops;
        int want;
    };
    const row rows[] = {{0, 0, 1}, {1, 0, 1}, {100, 0, 0}, {100, 1, 1}};
    int saved = panic_on_oops;
    for (const row &r : rows) {
        task->pid = r.pid;
        panic_on_oops = r.panic_on_oops;
        if (kexec_should_crash(task) != r.want)
            ktest_fail(t, __FILE__, __LINE__, "pid %d panic_on_oops %d: not %d", r.pid, r.panic_on_oops, r.want);
    }
    panic_on_oops = saved;
    kfree(task);
}

// Without an image the crash path returns and leaves the lock free; with
// the lock held (a load in progress) it returns at once even when an image
// is there: it never waits and never takes over a machine it cannot own.
void crash_path_only_tries(ktest *t)
{
    KT_EXPECT(t, kexec_crash_image == nullptr);
    crash_kexec(nullptr);
    KT_EXPECT(t, mutex_trylock(&kexec_mutex));
    static struct kimage stand_in_image;
    kexec_crash_image = &stand_in_image;
    crash_kexec(nullptr);
    kexec_crash_image = nullptr;
    mutex_unlock(&kexec_mutex);
    KT_EXPECT(t, mutex_trylock(&kexec_mutex));
    mutex_unlock(&kexec_mutex);
}

KTEST_SUITE(xk_crash, KTEST_CASE(region_reserved), KTEST_CASE(region_shrinks), KTEST_CASE(register_note),
            KTEST_CASE(vmcoreinfo_note_content), KTEST_CASE(vmcoreinfo_appends), KTEST_CASE(oops_hands_over),
            KTEST_CASE(crash_path_only_tries));

} // namespace
