// CPU identification as early start-up needs it: the signature rules, the
// capabilities the page tables depend on, the CPUID-level filter, the
// forced masks and their options, the processor matcher, the capability
// names, and a CPU's own descriptor table.
#include <tovix/ktest.h>
#include <tovix/percpu-alloc.h>
#include <tovix/string.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/desc.h>

namespace {

void signature_decoding(ktest *t)
{
    static const struct {
        u32 sig;
        unsigned int family, model;
    } cases[] = {
        {0x000206a7, 6, 0x2a},  // family 6 takes the extended model
        {0x000506e3, 6, 0x5e},
        {0x00000543, 5, 4},     // family 5 does not
        {0x000f0543, 5, 4},
        {0x00000f43, 15, 4},    // family 15 takes the extended family
        {0x00100f42, 0x10, 4},  // 15 + 1: above 5, so the model may grow
        {0x00610f21, 0x15, 0x12},
        {0x00f00543, 5, 4},     // the extended family counts for 15 only
    };
    for (const auto &c : cases) {
        KT_EXPECT_EQ(t, x86_family(c.sig), c.family);
        KT_EXPECT_EQ(t, x86_model(c.sig), c.model);
    }
}

// Runs fn with boot_cpu_data identified afresh by early_cpu_init, then
// puts back what start-up left there.
template <typename F> void with_early_identification(F fn)
{
    struct cpuinfo_x86 saved = boot_cpu_data;
    u32 saved_set[NCAPINTS];
    memcpy(saved_set, cpu_caps_set, sizeof(saved_set));
    early_cpu_init();
    fn();
    boot_cpu_data = saved;
    memcpy(cpu_caps_set, saved_set, sizeof(saved_set));
}

void early_identification(ktest *t)
{
    KT_EXPECT(t, have_cpuid_p());
    with_early_identification([t] {
        const struct cpuinfo_x86 *c = &boot_cpu_data;
        // What the page tables need must be known before the first one.
        static const unsigned int needed[] = {X86_FEATURE_PAE, X86_FEATURE_NX, X86_FEATURE_PSE,
                                              X86_FEATURE_PGE, X86_FEATURE_PAT, X86_FEATURE_CX8};
        for (unsigned int bit : needed)
            KT_EXPECT(t, cpu_has(c, bit));
        KT_EXPECT(t, cpu_has(c, X86_FEATURE_ALWAYS));
        KT_EXPECT(t, test_bit(X86_FEATURE_ALWAYS, (const bitmap_word *)cpu_caps_set));
        KT_EXPECT(t, c->cpuid_level >= 1);
        KT_EXPECT(t, c->x86 >= 6);
        // Every test processor reports its address widths.
        KT_EXPECT(t, c->x86_phys_bits >= 36);
        KT_EXPECT_EQ(t, c->x86_clflush_size, 64);
        KT_EXPECT_EQ(t, c->x86_cache_alignment, 64);
        // Every test processor is one a vendor descriptor answers for.
        KT_EXPECT(t, c->x86_vendor == X86_VENDOR_INTEL || c->x86_vendor == X86_VENDOR_AMD);
        KT_EXPECT(t, strlen(c->x86_vendor_id) == 12);
        KT_EXPECT_EQ(t, c->wp_works_ok, -1);
    });
}

void cpuid_level_filter(ktest *t)
{
    static const struct {
        int level;
        bool monitor, dca, xsave;
        const char *report;
    } cases[] = {
        {4, false, false, false, "CPU: CPU feature monitor disabled, no CPUID level 0x5\n"},
        {5, true, false, false, "CPU: CPU feature dca disabled, no CPUID level 0x9\n"},
        {9, true, true, false, "CPU: CPU feature xsave disabled, no CPUID level 0xd\n"},
        {0xd, true, true, true, nullptr},
        {-1, false, false, false, "CPU: CPU feature xsave disabled, no CPUID level 0xd\n"},
    };
    for (const auto &c : cases) {
        struct cpuinfo_x86 ci = {};
        ci.cpuid_level = c.level;
        set_cpu_cap(&ci, X86_FEATURE_MONITOR);
        set_cpu_cap(&ci, X86_FEATURE_DCA);
        set_cpu_cap(&ci, X86_FEATURE_XSAVE);
        set_cpu_cap(&ci, X86_FEATURE_PAE);
        ktest_capture_begin();
        filter_cpuid_features(&ci, true);
        const char *out = ktest_capture_end();
        KT_EXPECT_EQ(t, cpu_has(&ci, X86_FEATURE_MONITOR), c.monitor);
        KT_EXPECT_EQ(t, cpu_has(&ci, X86_FEATURE_DCA), c.dca);
        KT_EXPECT_EQ(t, cpu_has(&ci, X86_FEATURE_XSAVE), c.xsave);
        KT_EXPECT(t, cpu_has(&ci, X86_FEATURE_PAE));
        if (c.report)
            KT_EXPECT(t, strstr(out, c.report) != nullptr);
        else
            KT_EXPECT(t, !strstr(out, "CPU feature"));

        // Early identification filters quietly.
        struct cpuinfo_x86 quiet = ci;
        set_cpu_cap(&quiet, X86_FEATURE_XSAVE);
        quiet.cpuid_level = 4;
        ktest_capture_begin();
        filter_cpuid_features(&quiet, false);
        out = ktest_capture_end();
        KT_EXPECT(t, !cpu_has(&quiet, X86_FEATURE_XSAVE));
        KT_EXPECT(t, !strstr(out, "CPU feature"));
    }
}

void processor_match(ktest *t)
{
    with_early_identification([t] {
        const struct cpuinfo_x86 *c = &boot_cpu_data;
        const struct x86_cpu_id empty[] = {{0, 0, 0, 0, 0}};
        KT_EXPECT(t, x86_match_cpu(empty) == nullptr);

        const struct x86_cpu_id any[] = {{X86_VENDOR_ANY, 0, 0, 0, 1}, {0, 0, 0, 0, 0}};
        KT_EXPECT(t, x86_match_cpu(any) == &any[0]);
        // Vendor 0 with nothing else is the end of the table, not "Intel".
        const struct x86_cpu_id ends[] = {{X86_VENDOR_INTEL, 0, 0, 0, 1}, {X86_VENDOR_ANY, 0, 0, 0, 2}, {0, 0, 0, 0, 0}};
        KT_EXPECT(t, x86_match_cpu(ends) == nullptr);

        // The first entry that matches in every field wins.
        const u16 other_vendor = c->x86_vendor == X86_VENDOR_AMD ? X86_VENDOR_CENTAUR : X86_VENDOR_AMD;
        const struct x86_cpu_id table[] = {
            {other_vendor, 0, 0, 0, 1},                              // another vendor
            {X86_VENDOR_ANY, (u16)(c->x86 + 1), 0, 0, 2},           // another family
            {X86_VENDOR_ANY, c->x86, (u16)(c->x86_model + 1), 0, 3}, // another model
            {X86_VENDOR_ANY, 0, 0, X86_FEATURE_LM, 4},               // a bit it lacks (32-bit guest)
            {X86_VENDOR_ANY, c->x86, c->x86_model, X86_FEATURE_PAE, 5},
            {X86_VENDOR_ANY, 0, 0, 0, 6},
            {0, 0, 0, 0, 0},
        };
        const struct x86_cpu_id *m = x86_match_cpu(table);
        KT_EXPECT(t, m != nullptr);
        if (m)
            KT_EXPECT_EQ(t, m->driver_data, cpu_has(c, X86_FEATURE_LM) ? 4 : 5);
    });
}

void capability_names(ktest *t)
{
    static const struct {
        unsigned int bit;
        const char *name;
    } cases[] = {
        {X86_FEATURE_FPU, "fpu"},
        {X86_FEATURE_PAE, "pae"},
        {X86_FEATURE_PBE, "pbe"},
        {X86_FEATURE_NX, "nx"},
        {X86_FEATURE_3DNOW, "3dnow"},
        {X86_FEATURE_LRTI, "lrti"},
        {X86_FEATURE_NONSTOP_TSC_S3, "nonstop_tsc_s3"},
        {X86_FEATURE_TSC_DEADLINE_TIMER, "tsc_deadline_timer"},
        {X86_FEATURE_PMM_EN, "pmm_en"},
        {X86_FEATURE_PERFCTR_L2, "perfctr_l2"},
        {X86_FEATURE_PROC_FEEDBACK, "proc_feedback"},
        {X86_FEATURE_PFTHRESHOLD, "pfthreshold"},
        {X86_FEATURE_AVX512CD, "avx512cd"},
        // Unnamed bits print nothing.
        {0 * 32 + 10, nullptr},
        {X86_FEATURE_ALWAYS, nullptr},
        {9 * 32 + 31, nullptr},
    };
    for (const auto &c : cases) {
        if (c.name)
            KT_EXPECT_STREQ(t, x86_cap_flags[c.bit], c.name);
        else
            KT_EXPECT(t, x86_cap_flags[c.bit] == nullptr);
    }
    unsigned int named = 0;
    for (unsigned int i = 0; i < NCAPINTS * 32; i++)
        named += x86_cap_flags[i] != nullptr;
    KT_EXPECT_EQ(t, named, 168);
}

// "clearcpuid=148 clearcpuid=320 noxsave nordrand" (kernel.cpu.forced-off):
// the bits go from boot_cpu_data and into the mask that every later
// identification applies; a bit number past the last word is refused.
void forced_off(ktest *t)
{
    if (!ktest_cmdline_has("clearcpuid"))
        return;
    static const unsigned int off[] = {X86_FEATURE_SSE4_2, X86_FEATURE_XSAVE, X86_FEATURE_XSAVEOPT, X86_FEATURE_AVX,
                                       X86_FEATURE_AVX2, X86_FEATURE_RDRAND, X86_FEATURE_RDSEED};
    for (unsigned int bit : off) {
        KT_EXPECT(t, test_bit(bit, (const bitmap_word *)cpu_caps_cleared));
        KT_EXPECT(t, !boot_cpu_has(bit));
    }
    unsigned int cleared = 0;
    for (unsigned int i = 0; i < NCAPINTS * 32; i++)
        cleared += test_bit(i, (const bitmap_word *)cpu_caps_cleared);
    KT_EXPECT_EQ(t, cleared, ARRAY_SIZE(off));
}

void own_descriptor_table(ktest *t)
{
    switch_to_new_gdt(0);
    struct __attribute__((packed)) {
        u16 limit;
        u32 base;
    } gdtr;
    __asm__ __volatile__("sgdt %0" : "=m"(gdtr));
    KT_EXPECT_EQ(t, gdtr.limit, 255);
    KT_EXPECT_EQ(t, gdtr.base, (u32)per_cpu(gdt_page, 0).gdt);
    u32 fs, gs;
    __asm__ __volatile__("movl %%fs, %0" : "=r"(fs));
    __asm__ __volatile__("movl %%gs, %0" : "=r"(gs));
    KT_EXPECT_EQ(t, fs & 0xffff, 0xd8);
    KT_EXPECT_EQ(t, gs & 0xffff, 0xe0);
}

} // namespace

KTEST_SUITE(cpuid, KTEST_CASE(signature_decoding), KTEST_CASE(early_identification), KTEST_CASE(cpuid_level_filter),
            KTEST_CASE(processor_match), KTEST_CASE(capability_names), KTEST_CASE(forced_off),
            KTEST_CASE(own_descriptor_table));
