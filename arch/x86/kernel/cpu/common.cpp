// Identifying the processor: the early identification of the boot CPU
// that the page tables need (NX, PSE, PGE, PAT must be known before the
// first kernel mapping is built), the capability words and the boot
// options that force bits off, and loading a CPU's own descriptor table.
//
// Only the generic descriptor exists so far: the vendor descriptors (and
// with them full identification, topology and the TLB sizes) come with
// the CPU-features work.  Everything here runs on the boot CPU during
// start-up, before any other CPU is started.
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/sched.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/not_built.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/page.h>

#include "cpu.h"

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

// Whether a bit of EFLAGS can be toggled: the ID bit tells whether the
// processor has CPUID, the AC bit a 486 from a 386.
bool flag_is_changeable_p(u32 flag)
{
    u32 f1, f2;
    __asm__ __volatile__("pushfl\n\t"
                         "pushfl\n\t"
                         "popl %0\n\t"
                         "movl %0, %1\n\t"
                         "xorl %2, %0\n\t"
                         "pushl %0\n\t"
                         "popfl\n\t"
                         "pushfl\n\t"
                         "popl %0\n\t"
                         "popfl\n\t"
                         : "=&r"(f1), "=&r"(f2)
                         : "ir"(flag));
    return ((f1 ^ f2) & flag) != 0;
}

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
    // The vendor descriptors (Intel, AMD and the rest) register through
    // the .x86_cpu_dev.init section; none is built yet.
    NOT_BUILT("vendor CPU descriptors");
    int count = 0;
    for (const struct cpu_dev *const *cdev = __x86_cpu_dev_start; cdev < __x86_cpu_dev_end; cdev++) {
        if (count >= X86_VENDOR_NUM)
            break;
        cpu_devs[count++] = *cdev;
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

    // Virtual-8086 extensions, RDTSC only at privilege 0, and the I/O
    // debug extension all stay off.
    if (boot_cpu_has(X86_FEATURE_VME) || boot_cpu_has(X86_FEATURE_TSC) || boot_cpu_has(X86_FEATURE_DE))
        write_cr4(read_cr4() & ~(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE));

    load_idt(&idt_descr);
    switch_to_new_gdt(cpu);

    // The stack a user-mode entry lands on: the running task's, whose
    // user frame ends 8 bytes below its top.
    NOT_BUILT("init_mm as the boot CPU's lazy address space");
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
