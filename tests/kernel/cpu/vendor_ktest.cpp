// The vendor descriptors: which one a vendor string picks, the set-up the
// chosen one did on the processor QEMU shows, the size and errata tables,
// and the TSC's standing that follows from the vendor.
#include <tovix/clocksource.h>
#include <tovix/delay.h>
#include <tovix/percpu-alloc.h>
#include <tovix/timer.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/tsc.h>

#include "../../../arch/x86/kernel/cpu/cpu.h"
#include "../capture.h"

namespace {

const struct cpu_dev *registered(int vendor)
{
    for (const struct cpu_dev *dev : cpu_devs)
        if (dev && dev->c_x86_vendor == vendor)
            return dev;
    return nullptr;
}

int count_of(const char *text, const char *needle)
{
    int n = 0;
    for (const char *p = strstr(text, needle); p; p = strstr(p + 1, needle))
        n++;
    return n;
}

// Every vendor string picks its own descriptor by exact match; anything
// else gets the generic one, and the first such string of the boot is
// reported, once.  (The boot's own processor is known: nothing reported
// an unknown vendor before this case.)
void vendor_string_picks_descriptor(ktest *t)
{
    static const struct {
        const char *ident;
        int vendor;
        const char *name;
    } cases[] = {
        {"GenuineIntel", X86_VENDOR_INTEL, "Intel"},
        {"AuthenticAMD", X86_VENDOR_AMD, "AMD"},
        {"CentaurHauls", X86_VENDOR_CENTAUR, "Centaur"},
        {"GenuineTMx86", X86_VENDOR_TRANSMETA, "Transmeta"},
        {"TransmetaCPU", X86_VENDOR_TRANSMETA, "Transmeta"},
        {"CyrixInstead", X86_VENDOR_CYRIX, "Cyrix"},
        {"Geode by NSC", X86_VENDOR_NSC, "NSC"},
        {"UMC UMC UMC", X86_VENDOR_UMC, "UMC"},
        // Near misses: a prefix, another case, a longer string, nothing.
        {"GenuineInte", X86_VENDOR_UNKNOWN, "Unknown"},
        {"genuineintel", X86_VENDOR_UNKNOWN, "Unknown"},
        {"AuthenticAMDx", X86_VENDOR_UNKNOWN, "Unknown"},
        {"", X86_VENDOR_UNKNOWN, "Unknown"},
        {"UMC UMC UMC ", X86_VENDOR_UNKNOWN, "Unknown"},
    };
    KT_EXPECT(t, boot_cpu_data.x86_vendor != X86_VENDOR_UNKNOWN);
    const struct cpu_dev *saved = this_cpu;
    struct cpuinfo_x86 c{};
    ktest_util::capture log;
    for (const auto &k : cases) {
        // Only the vendors this kernel has descriptors for are asked.
        if (k.vendor != X86_VENDOR_UNKNOWN && !registered(k.vendor))
            continue;
        strcpy(c.x86_vendor_id, k.ident);
        c.x86_vendor = 0x7e;
        get_cpu_vendor(&c);
        KT_EXPECT_EQ(t, c.x86_vendor, k.vendor);
        KT_EXPECT_STREQ(t, this_cpu->c_vendor, k.name);
    }
    const char *text = log.finish();
    this_cpu = saved;
    KT_EXPECT(t, strstr(text, "CPU: vendor_id 'GenuineInte' unknown, using generic init.\n") != nullptr);
    KT_EXPECT_EQ(t, count_of(text, "CPU: Your system may be unstable.\n"), 1);
    KT_EXPECT_EQ(t, count_of(text, "using generic init."), 1);

    // Intel and AMD are always there, first and in that order.
    KT_EXPECT(t, cpu_devs[0] != nullptr && cpu_devs[0]->c_x86_vendor == X86_VENDOR_INTEL);
    KT_EXPECT(t, cpu_devs[1] != nullptr && cpu_devs[1]->c_x86_vendor == X86_VENDOR_AMD);
}

// What the chosen descriptor did to the processor QEMU shows: the boot
// CPU's record and every online CPU's agree on the vendor's bits.
void set_up_by_vendor(ktest *t)
{
    const struct cpuinfo_x86 *c = &boot_cpu_data;
    KT_EXPECT(t, c->x86_vendor == X86_VENDOR_INTEL || c->x86_vendor == X86_VENDOR_AMD);
    KT_EXPECT_STREQ(t, this_cpu->c_vendor, c->x86_vendor == X86_VENDOR_INTEL ? "Intel" : "AMD");

    if (c->x86_vendor == X86_VENDOR_INTEL) {
        // Family 6 from model 0xE on ticks at a constant rate; family 6
        // is P3 class; SSE2 makes LFENCE order RDTSC.
        if (c->x86 == 6 && c->x86_model >= 0xe)
            KT_EXPECT(t, boot_cpu_has(X86_FEATURE_CONSTANT_TSC));
        if (c->x86 == 6) {
            KT_EXPECT(t, boot_cpu_has(X86_FEATURE_P3));
            KT_EXPECT(t, !boot_cpu_has(X86_FEATURE_P4));
            // Only the early family-6 models lose PAT.
            KT_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_PAT), c->x86_model >= 15);
        }
        if (boot_cpu_has(X86_FEATURE_SSE2))
            KT_EXPECT(t, boot_cpu_has(X86_FEATURE_LFENCE_RDTSC));
        KT_EXPECT(t, !boot_cpu_has(X86_FEATURE_K7) && !boot_cpu_has(X86_FEATURE_K8));
        KT_EXPECT(t, !boot_cpu_has(X86_FEATURE_MFENCE_RDTSC));
        // Sandy Bridge and the like: the default shift.
        if (c->x86 == 6 && c->x86_model == 0x2a)
            KT_EXPECT_EQ(t, tlb_flushall_shift, 6);
        // The cap on CPUID leaves is lifted.
        if (c->x86 == 6 && c->x86_model >= 0xd)
            KT_EXPECT_EQ(t, rdmsrl(MSR_IA32_MISC_ENABLE) & (1ull << 22), 0ull);
    } else {
        KT_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_K7), c->x86 == 6);
        KT_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_K8), c->x86 >= 0xf);
        KT_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_FXSAVE_LEAK), c->x86 >= 6);
        if (boot_cpu_has(X86_FEATURE_SSE2))
            KT_EXPECT(t, boot_cpu_has(X86_FEATURE_MFENCE_RDTSC));
        KT_EXPECT(t, !boot_cpu_has(X86_FEATURE_P3) && !boot_cpu_has(X86_FEATURE_LFENCE_RDTSC));
        // Bit 31 of word 0 means 3DNow! here, which word 1 carries.
        KT_EXPECT(t, !boot_cpu_has(0 * 32 + 31));
    }
    // The invariant TSC is always taken up.
    if (c->x86_power & (1 << 8))
        KT_EXPECT(t, boot_cpu_has(X86_FEATURE_CONSTANT_TSC) && boot_cpu_has(X86_FEATURE_NONSTOP_TSC));

    // Each CPU identified itself with the same descriptor.
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        const struct cpuinfo_x86 *o = &per_cpu(cpu_info, cpu);
        KT_EXPECT_EQ(t, o->x86_vendor, c->x86_vendor);
        KT_EXPECT_EQ(t, cpu_has(o, X86_FEATURE_CONSTANT_TSC), boot_cpu_has(X86_FEATURE_CONSTANT_TSC));
    }
}

// The L2 corrections and legacy names, on made-up records.
void size_and_name_tables(ktest *t)
{
    static const struct {
        int vendor;
        u8 family, model, stepping;
        unsigned int reported, corrected;
    } sizes[] = {
        {X86_VENDOR_INTEL, 6, 11, 1, 0, 256},   // Tualatin reporting nothing
        {X86_VENDOR_INTEL, 6, 11, 1, 512, 512}, // ... or something
        {X86_VENDOR_INTEL, 6, 10, 0, 0, 0},
        {X86_VENDOR_AMD, 6, 3, 0, 1, 64},       // Duron stepping 0
        {X86_VENDOR_AMD, 6, 3, 1, 1, 1},
        {X86_VENDOR_AMD, 6, 4, 0, 64, 256},     // Thunderbird A/B
        {X86_VENDOR_AMD, 6, 4, 1, 64, 256},
        {X86_VENDOR_AMD, 6, 4, 2, 64, 64},
        {X86_VENDOR_AMD, 15, 4, 0, 64, 64},
    };
    for (const auto &k : sizes) {
        const struct cpu_dev *dev = registered(k.vendor);
        KT_EXPECT(t, dev != nullptr && dev->legacy_cache_size != nullptr);
        if (!dev || !dev->legacy_cache_size)
            continue;
        struct cpuinfo_x86 c{};
        c.x86 = k.family;
        c.x86_model = k.model;
        c.x86_mask = k.stepping;
        KT_EXPECT_EQ(t, dev->legacy_cache_size(&c, k.reported), k.corrected);
    }

    static const struct {
        int vendor;
        int family, model;
        const char *name; // null: none
    } names[] = {
        {X86_VENDOR_INTEL, 4, 8, "486 DX/4"},
        {X86_VENDOR_INTEL, 5, 4, "Pentium MMX"},
        {X86_VENDOR_INTEL, 5, 5, nullptr},
        {X86_VENDOR_INTEL, 6, 5, "Pentium II (Deschutes)"},
        {X86_VENDOR_INTEL, 6, 11, "Pentium III (Tualatin)"},
        {X86_VENDOR_INTEL, 15, 5, "Pentium 4 (Foster)"},
        {X86_VENDOR_INTEL, 15, 6, nullptr},
        {X86_VENDOR_INTEL, 7, 0, nullptr},
        {X86_VENDOR_AMD, 4, 15, "Am5x86-WB"},
        {X86_VENDOR_AMD, 4, 0, nullptr},
        {X86_VENDOR_AMD, 5, 3, nullptr},
        {X86_VENDOR_UMC, 4, 2, "U5S"},
    };
    for (const auto &k : names) {
        const struct cpu_dev *dev = registered(k.vendor);
        if (!dev)
            continue;
        const char *found = nullptr;
        for (const auto &info : dev->legacy_models) {
            if (!info.family)
                break;
            if (info.family == k.family)
                found = info.model_names[k.model];
        }
        if (k.name)
            KT_EXPECT(t, found && !strcmp(found, k.name));
        else
            KT_EXPECT(t, found == nullptr);
    }
}

// The AMD errata by family range, for processors without the firmware's
// workaround report.
void amd_errata_by_range(ktest *t)
{
    static const struct {
        u8 family, model, stepping;
        bool e400, e383;
    } cases[] = {
        {0x10, 0x0, 0x0, false, true}, // family 10h before model 2 stepping 1
        {0x10, 0x2, 0x0, false, true},
        {0x10, 0x2, 0x1, true, true},
        {0x10, 0xf, 0xf, true, true},
        {0x0f, 0x41, 0x1, false, false},
        {0x0f, 0x41, 0x2, true, false},
        {0x0f, 0xff, 0xf, true, false},
        {0x11, 0x3, 0x1, false, false},
        {0x06, 0x6, 0x3, false, false},
    };
    for (const auto &k : cases) {
        struct cpuinfo_x86 c{};
        c.x86 = k.family;
        c.x86_model = k.model;
        c.x86_mask = k.stepping;
        c.x86_vendor = X86_VENDOR_AMD;
        KT_EXPECT_EQ(t, cpu_has_amd_erratum(&c, amd_erratum_400), k.e400);
        KT_EXPECT_EQ(t, cpu_has_amd_erratum(&c, amd_erratum_383), k.e383);
    }
}

// On Intel the counters of all CPUs tick together: the TSC is kept and,
// once its rate is refined, becomes the clock.  Elsewhere the vendor's
// set-up decides, and an SMP boot without a constant-rate TSC gives it up.
void tsc_standing_follows_vendor(ktest *t)
{
    if (!boot_cpu_has(X86_FEATURE_TSC))
        return;
    const bool trusted = boot_cpu_data.x86_vendor == X86_VENDOR_INTEL ||
                         boot_cpu_has(X86_FEATURE_CONSTANT_TSC) || num_possible_cpus() == 1;
    if (!trusted) {
        KT_EXPECT(t, unsynchronized_tsc());
        return;
    }
    KT_EXPECT_EQ(t, unsynchronized_tsc(), 0);
    KT_EXPECT_EQ(t, check_tsc_unstable(), 0);
    if (!ktest_cmdline_has("ktest.tsc_clock"))
        return;
    // The switch to the TSC waits for its refined calibration, a delayed
    // work item: wait for it generously.
    unsigned long deadline = jiffies + 120 * HZ;
    while (strcmp(READ_ONCE(curr_clocksource)->name, "tsc") && time_before(jiffies, deadline))
        msleep(50);
    KT_EXPECT_STREQ(t, READ_ONCE(curr_clocksource)->name, "tsc");
}

} // namespace

KTEST_SUITE(cpu_vendor, KTEST_CASE(vendor_string_picks_descriptor),
            KTEST_CASE(set_up_by_vendor), KTEST_CASE(size_and_name_tables), KTEST_CASE(amd_errata_by_range),
            KTEST_CASE(tsc_standing_follows_vendor));
