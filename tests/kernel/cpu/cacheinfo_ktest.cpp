// The cache directories and /proc/cpuinfo's size on QEMU's SandyBridge:
// L1d and L1i 32K 8-way, L2 4096K 16-way, L3 16384K 16-way, 64-byte lines,
// each private but the L3, which every CPU of the package shares.  A CPU
// taken offline loses its directories and leaves the others' L3 masks,
// and gets both back when it returns.
#include <tovix/binfmts.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/cacheinfo.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>
#include <uapi/tovix/fcntl.h>

#include "../fs/path_ops.h"

namespace {

constexpr const char *kSys = "/cacheinfo_sys";
constexpr const char *kProc = "/cacheinfo_proc";

// The file's text, NUL-terminated, or null when it cannot be opened.
char *read_whole(const char *name)
{
    struct file *f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return nullptr;
    constexpr size_t cap = 16384;
    char *text = static_cast<char *>(kzalloc(cap, GFP_KERNEL_CTX));
    size_t at = 0;
    while (text && at + 1 < cap) {
        int n = kernel_read(f, (loff_t)at, text + at, (unsigned long)(cap - 1 - at));
        if (n <= 0)
            break;
        at += (size_t)n;
    }
    filp_close(f, nullptr);
    return text;
}

struct Mounts {
    path_ops::kernel_ds_scope ds;
    bool ok = false;
    Mounts()
    {
        path_ops::do_mkdir(kSys);
        path_ops::do_mkdir(kProc);
        const long s = path_ops::do_mount("sysfs", kSys, "sysfs", 0);
        const long p = s ? 0 : path_ops::do_mount("proc", kProc, "proc", 0);
        if (!s && p)
            path_ops::do_umount(kSys);
        ok = !s && !p;
        if (!ok)
            pr_info("cacheinfo: mounts answer %ld, %ld\n", s, p);
    }
    ~Mounts()
    {
        // The files read are released late; the unmounts wait for them.
        path_ops::settle();
        if (ok) {
            path_ops::do_umount(kProc);
            path_ops::do_umount(kSys);
        }
        path_ops::do_rmdir(kProc);
        path_ops::do_rmdir(kSys);
    }
};

void expect_file(ktest *t, unsigned int cpu, unsigned int index, const char *file, const char *want)
{
    char name[128];
    snprintf(name, sizeof(name), "%s/devices/system/cpu/cpu%u/cache/index%u/%s", kSys, cpu, index, file);
    char *text = read_whole(name);
    if (!text || strcmp(text, want))
        ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", want \"%s\"", name, text ? text : "(none)", want);
    kfree(text);
}

bool index_exists(unsigned int cpu, unsigned int index)
{
    char name[96];
    snprintf(name, sizeof(name), "%s/devices/system/cpu/cpu%u/cache/index%u", kSys, cpu, index);
    return path_ops::exists(name);
}

struct Leaf {
    const char *type, *level, *ways, *sets, *size;
    bool shared;
};
const Leaf kLeaves[] = {
    {"Data\n", "1\n", "8\n", "64\n", "32K\n", false},
    {"Instruction\n", "1\n", "8\n", "64\n", "32K\n", false},
    {"Unified\n", "2\n", "16\n", "4096\n", "4096K\n", false},
    {"Unified\n", "3\n", "16\n", "16384\n", "16384K\n", true},
};

void expect_cpu_leaves(ktest *t, unsigned int cpu, const cpumask *l3_sharers)
{
    char map[64], list[64], own_map[64], own_list[64];
    cpumask own;
    cpumask_clear(&own);
    cpumask_set_cpu(cpu, &own);
    snprintf(map + cpumask_scnprintf(map, 60, l3_sharers), 4, "\n");
    snprintf(list + cpulist_scnprintf(list, 60, l3_sharers), 4, "\n");
    snprintf(own_map + cpumask_scnprintf(own_map, 60, &own), 4, "\n");
    snprintf(own_list + cpulist_scnprintf(own_list, 60, &own), 4, "\n");
    for (unsigned int i = 0; i < 4; i++) {
        const Leaf &l = kLeaves[i];
        expect_file(t, cpu, i, "type", l.type);
        expect_file(t, cpu, i, "level", l.level);
        expect_file(t, cpu, i, "coherency_line_size", "64\n");
        expect_file(t, cpu, i, "physical_line_partition", "1\n");
        expect_file(t, cpu, i, "ways_of_associativity", l.ways);
        expect_file(t, cpu, i, "number_of_sets", l.sets);
        expect_file(t, cpu, i, "size", l.size);
        expect_file(t, cpu, i, "shared_cpu_map", l.shared ? map : own_map);
        expect_file(t, cpu, i, "shared_cpu_list", l.shared ? list : own_list);
    }
    KT_EXPECT(t, !index_exists(cpu, 4));
}

void sandybridge_only(ktest *, bool *run)
{
    *run = boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6 &&
           boot_cpu_data.x86_model == 0x2a;
    if (!*run)
        pr_info("cacheinfo: not QEMU's SandyBridge, the measured values do not apply\n");
}

void every_online_cpu_has_its_leaves(ktest *t)
{
    bool run;
    sandybridge_only(t, &run);
    if (!run)
        return;
    KT_EXPECT_EQ(t, (int)num_cache_leaves, 4);
    Mounts m;
    KT_EXPECT(t, m.ok);
    if (!m.ok)
        return;
    unsigned int cpu;
    for_each_online_cpu(cpu)
        expect_cpu_leaves(t, cpu, cpu_online_mask);
}

void proc_cpuinfo_reports_the_l3_size(ktest *t)
{
    bool run;
    sandybridge_only(t, &run);
    if (!run)
        return;
    Mounts m;
    KT_EXPECT(t, m.ok);
    if (!m.ok)
        return;
    char proc[64];
    snprintf(proc, sizeof(proc), "%s/cpuinfo", kProc);
    char *text = read_whole(proc);
    KT_EXPECT(t, text != nullptr);
    int seen = 0;
    for (const char *p = text; p && (p = strstr(p, "cache size\t: ")); p++) {
        KT_EXPECT(t, !strncmp(p, "cache size\t: 16384 KB\n", 22));
        seen++;
    }
    KT_EXPECT_EQ(t, seen, (int)num_online_cpus());
    kfree(text);
}

// Offline and back: the leaving CPU's directories go and the remaining
// CPUs' L3 masks drop it; on return both come back as before.
void hotplug_removes_and_restores(ktest *t)
{
    bool run;
    sandybridge_only(t, &run);
    if (!run)
        return;
    if (num_online_cpus() < 2) {
        pr_info("cacheinfo: hot-plug needs two CPUs\n");
        return;
    }
    Mounts m;
    KT_EXPECT(t, m.ok);
    if (!m.ok)
        return;
    unsigned int victim = 0, c;
    for_each_online_cpu(c)
        victim = c;
    KT_EXPECT_EQ(t, cpu_down(victim), 0);
    KT_EXPECT(t, !index_exists(victim, 0));
    cpumask rest;
    cpumask_copy(&rest, cpu_online_mask);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        expect_cpu_leaves(t, cpu, &rest);
    KT_EXPECT_EQ(t, cpu_up(victim), 0);
    for_each_online_cpu(cpu)
        expect_cpu_leaves(t, cpu, cpu_online_mask);
}

// QEMU's -cpu max is AMD without topology extensions: four leaves emulated
// from 0x80000005/6, an L3 among them, each private (no sharers counted).
void amd_emulated_leaves(ktest *t)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_has(X86_FEATURE_TOPOEXT))
        return;
    u32 a, b, c5, d5, c6, d6;
    cpuid(0x80000005, &a, &b, &c5, &d5);
    cpuid(0x80000006, &a, &b, &c6, &d6);
    pr_info("cacheinfo: 0x80000005 ecx %#x edx %#x, 0x80000006 ecx %#x edx %#x\n", c5, d5, c6, d6);
    KT_EXPECT_EQ(t, (int)num_cache_leaves, (d6 & 0xf000) ? 4 : 3);
    Mounts m;
    KT_EXPECT(t, m.ok);
    if (!m.ok)
        return;
    const char *types[] = {"Data\n", "Instruction\n", "Unified\n", "Unified\n"};
    const char *levels[] = {"1\n", "1\n", "2\n", "3\n"};
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        for (unsigned int i = 0; i < num_cache_leaves; i++) {
            _cpuid4_info_regs leaf{};
            KT_EXPECT_EQ(t, cpuid4_cache_lookup_regs((int)i, &leaf), 0);
            char size[16];
            snprintf(size, sizeof(size), "%luK\n", leaf.size / 1024);
            expect_file(t, cpu, i, "type", types[i]);
            expect_file(t, cpu, i, "level", levels[i]);
            expect_file(t, cpu, i, "size", size);
            expect_file(t, cpu, i, "coherency_line_size", "64\n");
        }
        KT_EXPECT(t, !index_exists(cpu, num_cache_leaves));
    }
}

} // namespace

KTEST_SUITE(cacheinfo, KTEST_CASE(amd_emulated_leaves), KTEST_CASE(every_online_cpu_has_its_leaves), KTEST_CASE(proc_cpuinfo_reports_the_l3_size),
            KTEST_CASE(hotplug_removes_and_restores));
