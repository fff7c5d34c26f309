// Identifying the processor: the early identification of the boot CPU
// that the page tables need (NX, PSE, PGE, PAT must be known before the
// first kernel mapping is built), the capability words and the boot
// options that force bits off, and loading a CPU's own descriptor table.
// The vendor descriptors (intel.cpp, amd.cpp and the rest) register
// through the .x86_cpu_dev.init section; a vendor none answers for gets
// the generic one.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/mmu_context.h>
#include <tovix/sched.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/not_built.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/x86/mce.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/delay.h>
#include <tovix/preempt.h>
#include <tovix/x86/hypervisor.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/archrandom.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/vdso.h>
#include <tovix/x86/microcode.h>
#include <tovix/x86/mtrr.h>

#include "cpu.h"
#ifdef CONFIG_KTEST
#include <tovix/ktest.h>
#endif

extern "C" {

u32 cpu_caps_cleared[NCAPINTS];
u32 cpu_caps_set[NCAPINTS];

int smp_num_siblings = 1;
u16 tlb_lli_4k[NR_INFO], tlb_lli_2m[NR_INFO], tlb_lli_4m[NR_INFO];
u16 tlb_lld_4k[NR_INFO], tlb_lld_2m[NR_INFO], tlb_lld_4m[NR_INFO], tlb_lld_1g[NR_INFO];
s8 tlb_flushall_shift = -1;
int cachesize_override = -1;
int disable_x86_serial_nr = 1;
int show_msr;
struct cpumask cpu_initialized_mask;

const struct cpu_dev *cpu_devs[X86_VENDOR_NUM];
const struct cpu_dev *this_cpu;

} // extern "C"

DEFINE_PER_CPU(struct cpuinfo_x86, cpu_info);

namespace {
// Until a task switch loads its own: the boot stack's top, the kernel
// stack segment, and an I/O bitmap that denies every port.
constexpr struct tss_struct make_init_tss()
{
    struct tss_struct t{};
    t.x86_tss.sp0 = 0;
    t.x86_tss.ss0 = __KERNEL_DS;
    t.x86_tss.ss1 = __KERNEL_CS;
    t.x86_tss.io_bitmap_base = INVALID_IO_BITMAP_OFFSET;
    for (unsigned long &w : t.io_bitmap)
        w = ~0ul;
    return t;
}
} // namespace

constinit DEFINE_PER_CPU(struct tss_struct, init_tss) = make_init_tss();

namespace {

void default_init(struct cpuinfo_x86 *c)
{
    // Without CPUID all we know is the family early identification found.
    if (c->cpuid_level == -1) {
        if (c->x86 == 4)
            strcpy(c->x86_model_id, "486");
        else if (c->x86 == 3)
            strcpy(c->x86_model_id, "386");
    }
}

constexpr struct cpu_dev default_cpu = {
    .c_vendor = "Unknown",
    .c_ident = {nullptr, nullptr},
    .c_early_init = nullptr,
    .c_bsp_init = nullptr,
    .c_init = default_init,
    .c_identify = nullptr,
    .c_detect_tlb = nullptr,
    .c_x86_vendor = X86_VENDOR_UNKNOWN,
    .legacy_cache_size = nullptr,
    .legacy_models = {},
};

// Capabilities that need a CPUID leaf the processor may not have.
struct cpuid_dependent_feature {
    u32 feature;
    u32 level;
};

constexpr cpuid_dependent_feature cpuid_dependent_features[] = {
    {X86_FEATURE_MONITOR, 0x00000005},
    {X86_FEATURE_DCA, 0x00000009},
    {X86_FEATURE_XSAVE, 0x0000000d},
};


// Without CPUID: a 486 can toggle AC, a 386 cannot.  A vendor hook may
// then find the vendor (and even switch CPUID on).
void identify_cpu_without_cpuid(struct cpuinfo_x86 *c)
{
    c->x86 = flag_is_changeable_p(X86_EFLAGS_AC) ? 4 : 3;
    for (const struct cpu_dev *dev : cpu_devs) {
        if (!dev)
            break;
        if (dev->c_identify) {
            c->x86_vendor_id[0] = 0;
            dev->c_identify(c);
            if (c->x86_vendor_id[0]) {
                get_cpu_vendor(c);
                break;
            }
        }
    }
}

// The brand string of leaves 0x80000002-4.  Some processors pad it on the
// left: the name is moved to the start and the rest of its 48 bytes
// cleared.
void get_model_name(struct cpuinfo_x86 *c)
{
    if (c->extended_cpuid_level < 0x80000004)
        return;
    u32 v[12];
    cpuid(0x80000002, &v[0], &v[1], &v[2], &v[3]);
    cpuid(0x80000003, &v[4], &v[5], &v[6], &v[7]);
    cpuid(0x80000004, &v[8], &v[9], &v[10], &v[11]);
    constexpr unsigned int kLen = sizeof(v);
    memcpy(c->x86_model_id, v, kLen);
    c->x86_model_id[kLen] = '\0';

    unsigned int lead = 0;
    while (c->x86_model_id[lead] == ' ')
        lead++;
    if (lead) {
        memmove(c->x86_model_id, c->x86_model_id + lead, kLen + 1 - lead);
        memset(c->x86_model_id + kLen + 1 - lead, 0, lead);
    }
}

// What every processor with CPUID reports about itself, before any
// vendor code has looked at it.
void generic_identify(struct cpuinfo_x86 *c)
{
    if (!have_cpuid_p())
        identify_cpu_without_cpuid(c);
    // A vendor hook may just have switched CPUID on.
    if (!have_cpuid_p())
        return;
    cpu_detect(c);
    get_cpu_vendor(c);
    get_cpu_cap(c);
    if (c->cpuid_level >= 0x00000001) {
        u32 eax, ebx, ecx, edx;
        cpuid(0x00000001, &eax, &ebx, &ecx, &edx);
        c->initial_apicid = (u16)((ebx >> 24) & 0xff);
        c->apicid = (u16)apic->phys_pkg_id(c->initial_apicid, 0);
        c->phys_proc_id = c->initial_apicid;
    }
    get_model_name(c);
    // Only vendor code that has proved the long NOPs work may claim them.
    clear_cpu_cap(c, X86_FEATURE_NOPL);
}

// The bits boot options and start-up code forced off and on.
void apply_forced_caps(struct cpuinfo_x86 *c)
{
    for (int i = 0; i < NCAPINTS; i++) {
        c->x86_capability[i] &= ~cpu_caps_cleared[i];
        c->x86_capability[i] |= cpu_caps_set[i];
    }
}

// The Pentium III serial number stays off unless "serialnumber" asked
// for it; switching it off lowers the highest CPUID leaf.
void squash_the_stupid_serial_number(struct cpuinfo_x86 *c)
{
    if (!cpu_has(c, X86_FEATURE_PN) || !disable_x86_serial_nr)
        return;
    wrmsrl(MSR_IA32_BBL_CR_CTL, rdmsrl(MSR_IA32_BBL_CR_CTL) | (1ull << 21));
    pr_notice("CPU serial number disabled.\n");
    clear_cpu_cap(c, X86_FEATURE_PN);
    c->cpuid_level = (int)cpuid_eax(0);
}

void set_cr4_feature(unsigned long mask)
{
    mmu_cr4_features |= mask;
    write_cr4(read_cr4() | mask);
}

// A name for a processor without a brand string, from its vendor's table
// of old models.
const char *table_lookup_model(const struct cpuinfo_x86 *c)
{
    if (c->x86_model >= 16 || !this_cpu)
        return nullptr;
    for (const struct legacy_cpu_model_info &info : this_cpu->legacy_models) {
        if (!info.family)
            break;
        if (info.family == c->x86)
            return info.model_names[c->x86_model];
    }
    return nullptr;
}

constexpr int kRdrandChecks = 16384;

} // namespace

extern "C" {

int have_cpuid_p(void) { return flag_is_changeable_p(X86_EFLAGS_ID); }

void cpu_detect(struct cpuinfo_x86 *c)
{
    u32 level, vendor[3];
    cpuid(0x00000000, &level, &vendor[0], &vendor[2], &vendor[1]);
    c->cpuid_level = (int)level;
    memcpy(c->x86_vendor_id, vendor, sizeof(vendor));
    c->x86_vendor_id[12] = '\0';

    c->x86 = 4;
    if (c->cpuid_level >= 0x00000001) {
        u32 tfms, misc, junk, cap0;
        cpuid(0x00000001, &tfms, &misc, &junk, &cap0);
        c->x86 = x86_family(tfms);
        c->x86_model = x86_model(tfms);
        c->x86_mask = tfms & 0xf;
        if (cap0 & (1u << (X86_FEATURE_CLFLUSH & 31))) {
            c->x86_clflush_size = (u16)(((misc >> 8) & 0xff) * 8);
            c->x86_cache_alignment = c->x86_clflush_size;
        }
    }
}

void get_cpu_vendor(struct cpuinfo_x86 *c)
{
    static bool reported;
    for (const struct cpu_dev *dev : cpu_devs) {
        if (!dev)
            break;
        for (const char *ident : dev->c_ident) {
            if (ident && !strcmp(c->x86_vendor_id, ident)) {
                this_cpu = dev;
                c->x86_vendor = (u8)dev->c_x86_vendor;
                return;
            }
        }
    }
    if (!reported) {
        reported = true;
        pr_err("CPU: vendor_id '%s' unknown, using generic init.\n"
               "CPU: Your system may be unstable.\n",
               c->x86_vendor_id);
    }
    c->x86_vendor = X86_VENDOR_UNKNOWN;
    this_cpu = &default_cpu;
}

void get_cpu_cap(struct cpuinfo_x86 *c)
{
    u32 eax, ebx, ecx, edx;
    if (c->cpuid_level >= 0x00000001) {
        cpuid(0x00000001, &eax, &ebx, &ecx, &edx);
        c->x86_capability[0] = edx;
        c->x86_capability[4] = ecx;
    }
    if (c->cpuid_level >= 0x00000007) {
        cpuid_count(0x00000007, 0, &eax, &ebx, &ecx, &edx);
        c->x86_capability[9] = ebx;
    }

    u32 xlvl = cpuid_eax(0x80000000);
    c->extended_cpuid_level = xlvl;
    if ((xlvl & 0xffff0000) == 0x80000000 && xlvl > 0x80000000) {
        cpuid(0x80000001, &eax, &ebx, &ecx, &edx);
        c->x86_capability[1] = edx;
        c->x86_capability[6] = ecx;
    }
    if (c->extended_cpuid_level > 0x80000007) {
        eax = cpuid_eax(0x80000008);
        c->x86_phys_bits = eax & 0xff;
        c->x86_virt_bits = (eax >> 8) & 0xff;
    } else {
        c->x86_phys_bits = 36;
    }
    if (c->extended_cpuid_level > 0x80000006)
        c->x86_power = (int)cpuid_edx(0x80000007);

    init_scattered_cpuid_features(c);
}

void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn)
{
    for (const auto &df : cpuid_dependent_features) {
        if (!cpu_has(c, df.feature))
            continue;
        // An extended leaf is compared with the extended level (unsigned),
        // a standard one with cpuid_level (signed: -1 has none).
        bool missing = (s32)df.level < 0 ? df.level > c->extended_cpuid_level
                                         : (s32)df.level > c->cpuid_level;
        if (!missing)
            continue;
        clear_cpu_cap(c, df.feature);
        if (warn)
            pr_warn("CPU: CPU feature %s disabled, no CPUID level 0x%x\n", x86_cap_flags[df.feature],
                    df.level);
    }
}

void early_cpu_init(void)
{
    // The registration section is start-up data, freed after boot: a
    // later run (the checks of this code do one) keeps the table it made.
    if (!cpu_devs[0]) {
        int count = 0;
        for (const struct cpu_dev *const *cdev = __x86_cpu_dev_start; cdev < __x86_cpu_dev_end; cdev++) {
            if (count >= X86_VENDOR_NUM)
                break;
            cpu_devs[count++] = *cdev;
        }
    }

    struct cpuinfo_x86 *c = &boot_cpu_data;
    memset(c->x86_capability, 0, sizeof(c->x86_capability));
    c->x86_clflush_size = 32;
    c->x86_phys_bits = 32;
    c->x86_virt_bits = 32;
    c->x86_cache_alignment = 32;
    c->extended_cpuid_level = 0;
    // Nothing has tested write protection yet (mem_init does).
    c->wp_works_ok = -1;

    if (!have_cpuid_p())
        identify_cpu_without_cpuid(c);
    if (have_cpuid_p()) {
        cpu_detect(c);
        get_cpu_vendor(c);
        get_cpu_cap(c);
        fpu_detect(c);
        if (this_cpu->c_early_init)
            this_cpu->c_early_init(c);
        c->cpu_index = 0;
        filter_cpuid_features(c, false);
        if (this_cpu->c_bsp_init)
            this_cpu->c_bsp_init(c);
    }

    setup_force_cpu_cap(X86_FEATURE_ALWAYS);
}

// Full identification of the processor this runs on.
void identify_cpu(struct cpuinfo_x86 *c)
{
    c->loops_per_jiffy = loops_per_jiffy;
    c->x86_cache_size = -1;
    c->x86_vendor = X86_VENDOR_UNKNOWN;
    c->x86_model = 0;
    c->x86_mask = 0;
    c->x86_vendor_id[0] = '\0';
    c->x86_model_id[0] = '\0';
    c->x86_max_cores = 1;
    c->x86_coreid_bits = 0;
    c->cpuid_level = -1;
    c->x86_clflush_size = 32;
    c->x86_phys_bits = 32;
    c->x86_virt_bits = 32;
    c->x86_cache_alignment = c->x86_clflush_size;
    memset(c->x86_capability, 0, sizeof(c->x86_capability));
    c->extended_cpuid_level = 0;

    generic_identify(c);
    if (this_cpu->c_identify)
        this_cpu->c_identify(c);
    // Vendor code may rely on the forced bits, and may clear some itself.
    apply_forced_caps(c);
    if (this_cpu->c_init)
        this_cpu->c_init(c);

    squash_the_stupid_serial_number(c);

    if (cpu_has(c, X86_FEATURE_SMEP))
        set_cr4_feature(X86_CR4_SMEP);
    // SMAP would refuse every kernel access to user memory that is not
    // bracketed by STAC/CLAC, and those are patched into the user-access
    // routines by feature: the processor's offer is not taken up yet.
    if (cpu_has(c, X86_FEATURE_SMAP))
        NOT_BUILT("SMAP (STAC/CLAC in the user-access routines)");

    filter_cpuid_features(c, true);

    if (!c->x86_model_id[0]) {
        const char *p = table_lookup_model(c);
        if (p)
            strcpy(c->x86_model_id, p);
        else
            snprintf(c->x86_model_id, sizeof(c->x86_model_id), "%02x/%02x", c->x86, c->x86_model);
    }

    init_hypervisor(c);
    x86_init_rdrand(c);

    // The vendor's c_init may have set bits the options forbid.
    apply_forced_caps(c);

    // The system's view is what every processor has.
    if (c != &boot_cpu_data) {
        for (int i = 0; i < NCAPINTS; i++)
            boot_cpu_data.x86_capability[i] &= c->x86_capability[i];
        for (int i = NCAPINTS; i < NCAPINTS + NBUGINTS; i++)
            c->x86_capability[i] |= boot_cpu_data.x86_capability[i];
    }

    mcheck_cpu_init(c);
    select_idle_routine(c);
}

void identify_boot_cpu(void)
{
    // The capability words are rebuilt from nothing: no code that tests
    // them (the FPU switch, the idle routine) may run on this CPU
    // meanwhile.
    unsigned long flags;
    local_irq_save(flags);
    identify_cpu(&boot_cpu_data);
    local_irq_restore(flags);
    // amd_e400_c1e_mask is a static mask: nothing to allocate.
    sysenter_setup();
    enable_sep_cpu();
    cpu_detect_tlb(&boot_cpu_data);
    // The range registers' set-up would program the PAT inside its own
    // sequence; until it exists the boot CPU programs it here.
    pat_init();
}

// A secondary CPU's own look at itself, on that CPU, as it comes up.
void identify_secondary_cpu(struct cpuinfo_x86 *c)
{
    BUG_ON(c == &boot_cpu_data);
    identify_cpu(c);
    enable_sep_cpu();
    mtrr_ap_init();
}

void enable_sep_cpu(void)
{
    if (!boot_cpu_has(X86_FEATURE_SEP))
        return;
    preempt_disable();
    struct tss_struct *tss = this_cpu_ptr(&init_tss);
    // SYSENTER lands on the stack at the end of this CPU's TSS, a fixed
    // distance above sp0 (which the entry loads first).
    unsigned long sysenter_sp = (unsigned long)(tss->stack + SYSENTER_STACK_WORDS);
    tss->x86_tss.ss1 = __KERNEL_CS;
    tss->x86_tss.sp1 = sysenter_sp;
    // The code selector last: the context switch may write it on its own,
    // and with it set SYSENTER enters at whatever the other two hold.
    wrmsrl(MSR_IA32_SYSENTER_ESP, sysenter_sp);
    wrmsrl(MSR_IA32_SYSENTER_EIP, (unsigned long)ia32_sysenter_target);
    wrmsrl(MSR_IA32_SYSENTER_CS, __KERNEL_CS);
    preempt_enable();
}

void cpu_detect_tlb(struct cpuinfo_x86 *c)
{
    if (this_cpu->c_detect_tlb)
        this_cpu->c_detect_tlb(c);
#ifdef CONFIG_KTEST
    // The emulator's processor models report no TLB sizes, which makes
    // every range flush a full one: "ktest.tlb_sizes" gives the figures of
    // a processor with a 512-entry second-level TLB, so that short ranges
    // are shot down page by page as on real hardware.  Sizes the vendor
    // code did find are kept.
    if (ktest_cmdline_has("ktest.tlb_sizes")) {
        constexpr u16 kEntries4k = 512;
        if (!tlb_lld_4k[ENTRIES])
            tlb_lld_4k[ENTRIES] = kEntries4k;
        if (!tlb_lli_4k[ENTRIES])
            tlb_lli_4k[ENTRIES] = kEntries4k;
        if (tlb_flushall_shift == -1)
            tlb_flushall_shift = 6;
    }
#endif
    pr_info("Last level iTLB entries: 4KB %d, 2MB %d, 4MB %d\n"
            "Last level dTLB entries: 4KB %d, 2MB %d, 4MB %d, 1GB %d\n"
            "tlb_flushall_shift: %d\n",
            tlb_lli_4k[ENTRIES], tlb_lli_2m[ENTRIES], tlb_lli_4m[ENTRIES], tlb_lld_4k[ENTRIES],
            tlb_lld_2m[ENTRIES], tlb_lld_4m[ENTRIES], tlb_lld_1g[ENTRIES], tlb_flushall_shift);
}

// A processor whose RDRAND keeps failing is not trusted with it.
void x86_init_rdrand(struct cpuinfo_x86 *c)
{
    if (!cpu_has(c, X86_FEATURE_RDRAND))
        return;
    for (int i = 0; i < kRdrandChecks; i++) {
        unsigned long tmp;
        if (!rdrand_long(&tmp)) {
            clear_cpu_cap(c, X86_FEATURE_RDRAND);
            return;
        }
    }
}

// The cache sizes the AMD-style extended leaves report, which other
// vendors borrow: L1 data plus instruction, then L2 if the processor
// says.
void cpu_detect_cache_sizes(struct cpuinfo_x86 *c)
{
    if (c->extended_cpuid_level < 0x80000005)
        return;
    u32 eax, ebx, ecx, edx;
    cpuid(0x80000005, &eax, &ebx, &ecx, &edx);
    c->x86_cache_size = (int)((ecx >> 24) + (edx >> 24));

    if (c->extended_cpuid_level < 0x80000006)
        return;
    cpuid(0x80000006, &eax, &ebx, &ecx, &edx);
    unsigned int l2size = ecx >> 16;
    if (this_cpu->legacy_cache_size)
        l2size = this_cpu->legacy_cache_size(c, l2size);
    if (cachesize_override != -1)
        l2size = (unsigned int)cachesize_override;
    if (l2size)
        c->x86_cache_size = (int)l2size;
}

namespace {
void print_topology_once(const struct cpuinfo_x86 *c)
{
    static bool printed;
    if (printed)
        return;
    printed = true;
    pr_info("CPU: Physical Processor ID: %d\n", c->phys_proc_id);
    if (c->x86_max_cores > 1)
        pr_info("CPU: Processor Core ID: %d\n", c->cpu_core_id);
}
} // namespace

// The topology leaf 0xB: thread and core fields of the x2APIC ID.
int detect_extended_topology(struct cpuinfo_x86 *c)
{
    if (c->cpuid_level < 0xb)
        return -1;
    u32 eax, ebx, ecx, edx;
    cpuid_count(0xb, 0, &eax, &ebx, &ecx, &edx);
    // Leaf 0xB must exist and start with the thread level.
    if (ebx == 0 || ((ecx >> 8) & 0xff) != 1)
        return -1;

    set_cpu_cap(c, X86_FEATURE_XTOPOLOGY);
    c->initial_apicid = (u16)edx;
    unsigned int ht_shift = eax & 0x1f;
    smp_num_siblings = (int)(ebx & 0xffff);
    unsigned int core_shift = ht_shift;
    unsigned int core_siblings = (unsigned int)smp_num_siblings;

    for (u32 sub = 1;; sub++) {
        cpuid_count(0xb, sub, &eax, &ebx, &ecx, &edx);
        unsigned int type = (ecx >> 8) & 0xff;
        if (type == 2) {
            core_shift = eax & 0x1f;
            core_siblings = ebx & 0xffff;
            break;
        }
        if (type == 0)
            break;
    }

    unsigned int core_select_mask = (~(~0u << core_shift)) >> ht_shift;
    c->cpu_core_id = (u16)(apic->phys_pkg_id(c->initial_apicid, (int)ht_shift) & core_select_mask);
    c->phys_proc_id = (u16)apic->phys_pkg_id(c->initial_apicid, (int)core_shift);
    c->apicid = (u16)apic->phys_pkg_id(c->initial_apicid, 0);
    c->x86_max_cores = (u16)(smp_num_siblings ? core_siblings / (unsigned int)smp_num_siblings : 1);
    print_topology_once(c);
    return 0;
}

// Threads and cores from the logical count of leaf 1, for processors
// without leaf 0xB.
void detect_ht(struct cpuinfo_x86 *c)
{
    if (!cpu_has(c, X86_FEATURE_HT))
        return;
    if (!cpu_has(c, X86_FEATURE_CMP_LEGACY)) {
        if (cpu_has(c, X86_FEATURE_XTOPOLOGY))
            return;
        u32 eax, ebx, ecx, edx;
        cpuid(1, &eax, &ebx, &ecx, &edx);
        smp_num_siblings = (int)((ebx >> 16) & 0xff);
        if (smp_num_siblings == 1) {
            static bool said;
            if (!said) {
                said = true;
                pr_info("CPU0: Hyper-Threading is disabled\n");
            }
        } else if (smp_num_siblings > 1) {
            unsigned int index_msb = count_order((unsigned int)smp_num_siblings);
            c->phys_proc_id = (u16)apic->phys_pkg_id(c->initial_apicid, (int)index_msb);
            smp_num_siblings /= c->x86_max_cores ? c->x86_max_cores : 1;
            index_msb = count_order((unsigned int)smp_num_siblings);
            unsigned int core_bits = count_order(c->x86_max_cores);
            c->cpu_core_id = (u16)(apic->phys_pkg_id(c->initial_apicid, (int)index_msb) &
                                   ((1u << core_bits) - 1));
        }
    }
    if (c->x86_max_cores * smp_num_siblings > 1)
        print_topology_once(c);
}

bool __static_cpu_has_safe(u16 bit) { return boot_cpu_has(bit); }

const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match)
{
    const struct cpuinfo_x86 *c = &boot_cpu_data;
    for (const struct x86_cpu_id *m = match; m->vendor | m->family | m->model | m->feature; m++) {
        if (m->vendor != X86_VENDOR_ANY && m->vendor != c->x86_vendor)
            continue;
        if (m->family && m->family != c->x86)
            continue;
        if (m->model && m->model != c->x86_model)
            continue;
        if (m->feature && !cpu_has(c, m->feature))
            continue;
        return m;
    }
    return nullptr;
}

// ---- A CPU's own descriptor table and per-CPU segments

void load_percpu_segment(int cpu)
{
    (void)cpu;
    __asm__ __volatile__("movl %0, %%fs" ::"r"(__KERNEL_PERCPU) : "memory");
    __asm__ __volatile__("movl %0, %%gs" ::"r"(__KERNEL_STACK_CANARY) : "memory");
}

void __set_tss_desc(unsigned int cpu, unsigned int entry, const void *addr)
{
    unsigned long limit = entry == GDT_ENTRY_TSS ? __KERNEL_TSS_LIMIT : sizeof(struct tss_struct) - 1;
    per_cpu(gdt_page, cpu).gdt[entry] = pack_tss_desc((unsigned long)addr, limit);
}

// Each CPU's own set-up of the processor state the kernel relies on: the
// control-register features, the descriptor tables (IDT, GDT, this CPU's
// TSS with the running task's stack, the double-fault task), the debug
// registers and the FPU.  Runs once per CPU; a second run means the CPU
// came up twice, and it is parked.
void cpu_init(void)
{
    int cpu = raw_smp_processor_id();
    struct tss_struct *t = &per_cpu(init_tss, cpu);

    if (cpumask_test_and_set_cpu(cpu, &cpu_initialized_mask)) {
        pr_warn("CPU#%d already initialized!\n", cpu);
        for (;;)
            hard_local_irq_enable();
    }
    pr_info("Initializing CPU#%d\n", cpu);
    show_ucode_info_early();

    // Virtual-8086 extensions, RDTSC only at privilege 0, and the I/O
    // debug extension all stay off.
    if (boot_cpu_has(X86_FEATURE_VME) || boot_cpu_has(X86_FEATURE_TSC) || boot_cpu_has(X86_FEATURE_DE))
        write_cr4(read_cr4() & ~(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE));

    load_idt(&idt_descr);
    switch_to_new_gdt(cpu);

    // The stack a user-mode entry lands on: the running task's, whose
    // user frame ends 8 bytes below its top.
    // This CPU's first task borrows the kernel's address space, as every
    // kernel thread does; a secondary's idle task starts without one.
    atomic_inc(&init_mm.mm_count);
    current->active_mm = &init_mm;
    BUG_ON(current->mm);
    enter_lazy_tlb(&init_mm, current);
    // The boot task keeps it, so that a switch back to it loads it again.
    unsigned long sp0 = current->thread.sp0;
    if (!sp0) {
        sp0 = (unsigned long)current->stack + THREAD_SIZE - 8;
        current->thread.sp0 = sp0;
    }
    t->x86_tss.sp0 = sp0;
    __set_tss_desc(cpu, GDT_ENTRY_TSS, t);
    load_tr_desc();
    __asm__ __volatile__("lldt %w0" ::"q"(0));
    t->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET;

    doublefault_tss_init();
    __set_tss_desc(cpu, GDT_ENTRY_DOUBLEFAULT_TSS, &doublefault_tss);

    // Nothing armed: a breakpoint register left over from firmware would
    // trap at a random kernel address.
    __asm__ __volatile__("movl %0, %%db0\n\t"
                         "movl %0, %%db1\n\t"
                         "movl %0, %%db2\n\t"
                         "movl %0, %%db3\n\t"
                         "movl %0, %%db6\n\t"
                         "movl %0, %%db7" ::"r"(0ul));

    fpu_init();
}

void switch_to_new_gdt(int cpu)
{
    struct __attribute__((packed)) {
        u16 size;
        u32 address;
    } descr = {GDT_SIZE - 1, (u32)per_cpu(gdt_page, cpu).gdt};
    __asm__ __volatile__("lgdt %0" ::"m"(descr) : "memory");
    load_percpu_segment(cpu);
}

} // extern "C"

// ---- Boot options forcing capabilities off

namespace {

int setup_disablecpuid(char *arg)
{
    unsigned int bit;
    if (!arg || kstrtouint(arg, 0, &bit) || bit >= NCAPINTS * 32)
        return -EINVAL;
    setup_clear_cpu_cap(bit);
    return 0;
}

int x86_noclflush_setup(char *)
{
    setup_clear_cpu_cap(X86_FEATURE_CLFLUSH);
    setup_clear_cpu_cap(X86_FEATURE_CLFLUSHOPT);
    return 0;
}

int setup_disable_smap(char *)
{
    setup_clear_cpu_cap(X86_FEATURE_SMAP);
    return 0;
}

int setup_disable_smep(char *)
{
    setup_clear_cpu_cap(X86_FEATURE_SMEP);
    return 0;
}

int x86_sep_setup(char *)
{
    setup_clear_cpu_cap(X86_FEATURE_SEP);
    return 0;
}

int x86_fxsr_setup(char *)
{
    setup_clear_cpu_cap(X86_FEATURE_FXSR);
    setup_clear_cpu_cap(X86_FEATURE_SSE);
    return 0;
}

int x86_xsave_setup(char *)
{
    setup_clear_cpu_cap(X86_FEATURE_XSAVE);
    setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
    setup_clear_cpu_cap(X86_FEATURE_AVX);
    setup_clear_cpu_cap(X86_FEATURE_AVX2);
    return 0;
}

int x86_xsaveopt_setup(char *)
{
    setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
    return 0;
}

int x86_rdrand_setup(char *)
{
    setup_clear_cpu_cap(X86_FEATURE_RDRAND);
    setup_clear_cpu_cap(X86_FEATURE_RDSEED);
    return 0;
}

int x86_serial_nr_setup(char *)
{
    disable_x86_serial_nr = 0;
    return 0;
}

int cachesize_setup(char *str)
{
    int size;
    if (!str || kstrtoint(str, 0, &size))
        return -EINVAL;
    cachesize_override = size;
    return 0;
}

int setup_show_msr(char *arg)
{
    int num;
    if (!arg || kstrtoint(arg, 0, &num))
        return -EINVAL;
    if (num > 0)
        show_msr = num;
    return 0;
}

} // namespace

early_param("clearcpuid", setup_disablecpuid);
early_param("noclflush", x86_noclflush_setup);
early_param("nosmap", setup_disable_smap);
early_param("nosmep", setup_disable_smep);
early_param("nosep", x86_sep_setup);
early_param("nofxsr", x86_fxsr_setup);
early_param("noxsave", x86_xsave_setup);
early_param("noxsaveopt", x86_xsaveopt_setup);
early_param("nordrand", x86_rdrand_setup);
early_param("serialnumber", x86_serial_nr_setup);
early_param("cachesize", cachesize_setup);
early_param("show_msr", setup_show_msr);

extern "C" void print_cpu_info(struct cpuinfo_x86 *c)
{
    const char *vendor = nullptr;
    if (c->x86_vendor < X86_VENDOR_NUM) {
        for (const struct cpu_dev *dev : cpu_devs) {
            if (dev && dev->c_x86_vendor == c->x86_vendor) {
                vendor = dev->c_vendor;
                break;
            }
        }
    } else if (c->cpuid_level >= 0) {
        vendor = c->x86_vendor_id;
    }
    if (vendor && !strstr(c->x86_model_id, vendor))
        printk(KERN_CONT "%s ", vendor);
    if (c->x86_model_id[0])
        printk(KERN_CONT "%s", strim(c->x86_model_id));
    else
        printk(KERN_CONT "%d86", c->x86);
    printk(KERN_CONT " (fam: %02x, model: %02x", c->x86, c->x86_model);
    if (c->x86_mask || c->cpuid_level >= 0)
        printk(KERN_CONT ", stepping: %02x)\n", c->x86_mask);
    else
        printk(KERN_CONT ")\n");
    print_cpu_msr(c);
}

// The registers of this CPU that read without a fault, for the first
// show_msr CPUs: the architectural block and the vendors' extended ones.
extern "C" void print_cpu_msr(struct cpuinfo_x86 *c)
{
    static constexpr struct {
        u32 start, end;
    } ranges[] = {
        {0x00000000, 0x00000418},
        {0xc0000000, 0xc000040b},
        {0xc0010000, 0xc0010142},
        {0xc0011000, 0xc001103b},
    };
    if (c->cpu_index >= show_msr)
        return;
    for (const auto &r : ranges) {
        for (u32 index = r.start; index < r.end; index++) {
            u64 val;
            if (!rdmsrl_safe(index, &val))
                pr_info(" MSR%08x: %016llx\n", index, val);
        }
    }
}
