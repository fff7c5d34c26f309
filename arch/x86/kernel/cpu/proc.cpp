// The text of /proc/cpuinfo: one block per online processor, from its
// identification record.
#include <tovix/cpumask.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/seq_file.h>
#include <tovix/smp.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>

namespace {

// Names of the bits of CPUID 0x80000007 EDX; bit 8 has an empty name,
// bits from 11 up none.
const char *const x86_power_flags[32] = {
    "ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate", "", "cpb", "eff_freq_ro",
};

// The processor-bug bits of the boot processor's record.
constexpr unsigned int BUG_FDIV = NCAPINTS * 32 + 0;
constexpr unsigned int BUG_F00F = NCAPINTS * 32 + 1;
constexpr unsigned int BUG_COMA = NCAPINTS * 32 + 2;

struct cpuinfo_x86 *cpu_record(int cpu);

// Processors of the same package count as siblings.
int siblings_of(const struct cpuinfo_x86 *c)
{
    int n = 0;
    int cpu;
    for_each_online_cpu(cpu) {
        if (cpu_record(cpu)->phys_proc_id == c->phys_proc_id)
            n++;
    }
    return n;
}

int show_cpuinfo(struct seq_file *m, void *v)
{
    auto *c = static_cast<struct cpuinfo_x86 *>(v);
    unsigned int cpu = c->cpu_index;

    seq_printf(m,
               "processor\t: %u\n"
               "vendor_id\t: %s\n"
               "cpu family\t: %d\n"
               "model\t\t: %u\n"
               "model name\t: %s\n",
               cpu, c->x86_vendor_id[0] ? c->x86_vendor_id : "unknown", c->x86, c->x86_model,
               c->x86_model_id[0] ? c->x86_model_id : "unknown");

    if (c->x86_mask || c->cpuid_level >= 0)
        seq_printf(m, "stepping\t: %d\n", c->x86_mask);
    else
        seq_puts(m, "stepping\t: unknown\n");
    if (c->microcode)
        seq_printf(m, "microcode\t: 0x%x\n", c->microcode);

    if (cpu_has(c, X86_FEATURE_TSC))
        seq_printf(m, "cpu MHz\t\t: %u.%03u\n", tsc_khz / 1000, tsc_khz % 1000);

    if (c->x86_cache_size >= 0)
        seq_printf(m, "cache size\t: %d KB\n", c->x86_cache_size);

    seq_printf(m, "physical id\t: %d\n", c->phys_proc_id);
    seq_printf(m, "siblings\t: %d\n", siblings_of(c));
    seq_printf(m, "core id\t\t: %d\n", c->cpu_core_id);
    seq_printf(m, "cpu cores\t: %d\n", c->booted_cores);
    seq_printf(m, "apicid\t\t: %d\n", c->apicid);
    seq_printf(m, "initial apicid\t: %d\n", c->initial_apicid);

    seq_printf(m,
               "fdiv_bug\t: %s\n"
               "f00f_bug\t: %s\n"
               "coma_bug\t: %s\n"
               "fpu\t\t: %s\n"
               "fpu_exception\t: %s\n"
               "cpuid level\t: %d\n"
               "wp\t\t: %s\n",
               boot_cpu_has(BUG_FDIV) ? "yes" : "no", boot_cpu_has(BUG_F00F) ? "yes" : "no",
               boot_cpu_has(BUG_COMA) ? "yes" : "no", boot_cpu_has(X86_FEATURE_FPU) ? "yes" : "no",
               boot_cpu_has(X86_FEATURE_FPU) ? "yes" : "no", c->cpuid_level, c->wp_works_ok ? "yes" : "no");

    seq_puts(m, "flags\t\t:");
    for (unsigned int i = 0; i < 32 * NCAPINTS; i++) {
        if (cpu_has(c, i) && x86_cap_flags[i] != nullptr)
            seq_printf(m, " %s", x86_cap_flags[i]);
    }

    // The tick is 250 Hz.
    seq_printf(m, "\nbogomips\t: %lu.%02lu\n", c->loops_per_jiffy / 2000, (c->loops_per_jiffy / 20) % 100);

    seq_printf(m, "clflush size\t: %u\n", c->x86_clflush_size);
    seq_printf(m, "cache_alignment\t: %d\n", c->x86_cache_alignment);
    seq_printf(m, "address sizes\t: %u bits physical, %u bits virtual\n", c->x86_phys_bits, c->x86_virt_bits);

    seq_puts(m, "power management:");
    for (unsigned int i = 0; i < 32; i++) {
        if (c->x86_power & (1U << i)) {
            if (i < sizeof(x86_power_flags) / sizeof(x86_power_flags[0]) && x86_power_flags[i])
                seq_printf(m, "%s%s", x86_power_flags[i][0] ? " " : "", x86_power_flags[i]);
            else
                seq_printf(m, " [%d]", i);
        }
    }

    seq_puts(m, "\n\n");
    return 0;
}

// The record of one processor.  The boot processor's per-CPU copy is
// stored by the SMP set-up, which is not built yet; until it is (family 0
// never describes a real processor), its record is the boot record.
struct cpuinfo_x86 *cpu_record(int cpu)
{
    struct cpuinfo_x86 *c = &per_cpu(cpu_info, cpu);
    if (c->x86 == 0 && cpu == 0)
        return &boot_cpu_data;
    return c;
}

void *c_start(struct seq_file *, loff_t *pos)
{
    *pos = cpumask_next(static_cast<int>(*pos) - 1, cpu_online_mask);
    if (static_cast<unsigned long long>(*pos) < nr_cpu_ids)
        return cpu_record(static_cast<int>(*pos));
    return nullptr;
}

void *c_next(struct seq_file *m, void *, loff_t *pos)
{
    (*pos)++;
    return c_start(m, pos);
}

void c_stop(struct seq_file *, void *) {}

} // namespace

extern "C" const struct seq_operations cpuinfo_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_cpuinfo,
};
