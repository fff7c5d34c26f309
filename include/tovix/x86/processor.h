// What the kernel knows about each processor.  Every processor is
// identified once into a `cpuinfo_x86`; the boot processor's,
// `boot_cpu_data`, also holds the capabilities that every processor
// started so far shares (cpufeature.h names the bits).  startup_32 fills
// the first fields of `new_cpu_data`, which setup_arch copies.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/percpu.h>
#include <tovix/types.h>
#include <tovix/x86/thread_struct.h>

struct task_struct;

// CR4 bits cpu_init keeps clear.
#define X86_CR4_VME 0x00000001 // virtual-8086 extensions
#define X86_CR4_PVI 0x00000002 // protected-mode virtual interrupts
#define X86_CR4_TSD 0x00000004 // RDTSC at privilege 0 only
#define X86_CR4_DE 0x00000008  // debugging extensions
#define X86_CR4_SMEP 0x00100000 // no kernel execution of user pages

// Capability words, then bug words.
#define NCAPINTS 10
#define NBUGINTS 1

// Vendor numbers (x86_vendor).
#define X86_VENDOR_INTEL 0
#define X86_VENDOR_CYRIX 1
#define X86_VENDOR_AMD 2
#define X86_VENDOR_UMC 3
#define X86_VENDOR_CENTAUR 5
#define X86_VENDOR_TRANSMETA 7
#define X86_VENDOR_NSC 8
#define X86_VENDOR_NUM 9
#define X86_VENDOR_UNKNOWN 0xff

struct cpuinfo_x86 {
    u8 x86;             // family
    u8 x86_vendor;
    u8 x86_model;
    u8 x86_mask;        // stepping
    char wp_works_ok;   // -1 until the write-protect test ran
    u8 x86_virt_bits;
    u8 x86_phys_bits;
    u8 x86_coreid_bits;
    u32 extended_cpuid_level; // highest 0x8000xxxx leaf, 0 if none
    int cpuid_level;          // highest standard leaf, -1 without CPUID
    u32 x86_capability[NCAPINTS + NBUGINTS];
    char x86_vendor_id[16];
    char x86_model_id[64];
    int x86_cache_size;       // KiB, -1 unknown
    int x86_cache_alignment;
    int x86_power;
    unsigned long loops_per_jiffy;
    u16 x86_max_cores;
    u16 apicid;
    u16 initial_apicid;
    u16 x86_clflush_size;
    u16 booted_cores;
    u16 phys_proc_id;
    u16 cpu_core_id;
    u8 compute_unit_id;
    u16 cpu_index;
    u32 microcode;
};

// A processor-match table entry; a table ends with vendor, family, model
// and feature all 0.
struct x86_cpu_id {
    u16 vendor;  // X86_VENDOR_ANY: any
    u16 family;  // 0: any
    u16 model;   // 0: any
    u16 feature; // a capability bit that must be set; 0: none
    unsigned long driver_data;
};
#define X86_VENDOR_ANY 0xffff

// Last-level TLB sizes, indexed by ENTRIES.
enum tlb_infos {
    ENTRIES,
    NR_INFO,
};

DECLARE_PER_CPU(struct cpuinfo_x86, cpu_info);

// ---- The task-state segment.
//
// Each CPU has one `init_tss`: the hardware TSS, whose sp0 is the stack the
// processor switches to when it enters the kernel from user mode, then the
// I/O permission bitmap (a set bit denies a port; one extra all-ones word
// ends it, as the processor requires), then the small stack the SYSENTER
// entry runs its first instruction on.
#define IO_BITMAP_BITS 65536
#define IO_BITMAP_BYTES (IO_BITMAP_BITS / 8)
#define IO_BITMAP_LONGS (IO_BITMAP_BYTES / sizeof(long))
// An io_bitmap_base beyond the segment's limit: every port access from
// user mode faults.
#define INVALID_IO_BITMAP_OFFSET 0x8000
#define SYSENTER_STACK_WORDS 64

struct x86_hw_tss {
    unsigned short back_link, __blh;
    unsigned long sp0;
    unsigned short ss0, __ss0h;
    unsigned long sp1;
    unsigned short ss1, __ss1h; // caches the SYSENTER CS MSR
    unsigned long sp2;
    unsigned short ss2, __ss2h;
    unsigned long __cr3;
    unsigned long ip;
    unsigned long flags;
    unsigned long ax, cx, dx, bx;
    unsigned long sp, bp, si, di;
    unsigned short es, __esh;
    unsigned short cs, __csh;
    unsigned short ss, __ssh;
    unsigned short ds, __dsh;
    unsigned short fs, __fsh;
    unsigned short gs, __gsh;
    unsigned short ldt, __ldth;
    unsigned short trace;
    unsigned short io_bitmap_base;
} __attribute__((packed));

struct tss_struct {
    struct x86_hw_tss x86_tss;
    unsigned long io_bitmap[IO_BITMAP_LONGS + 1];
    unsigned long stack[SYSENTER_STACK_WORDS];
} __aligned(64);

#ifndef TOVIX_HOST
static_assert(sizeof(x86_hw_tss) == 104);
static_assert(offsetof(x86_hw_tss, sp0) == 4);
static_assert(offsetof(x86_hw_tss, __cr3) == 28);
static_assert(offsetof(x86_hw_tss, ip) == 32);
static_assert(offsetof(x86_hw_tss, es) == 72);
static_assert(offsetof(x86_hw_tss, ldt) == 96);
static_assert(offsetof(x86_hw_tss, io_bitmap_base) == 102);
static_assert(offsetof(tss_struct, io_bitmap) == 104);
static_assert(sizeof(tss_struct) == 8576);
#endif

#define IO_BITMAP_OFFSET offsetof(struct tss_struct, io_bitmap)
// The TSS descriptor's limit covers the bitmap and its closing word.
#define __KERNEL_TSS_LIMIT (IO_BITMAP_OFFSET + IO_BITMAP_BYTES + sizeof(unsigned long) - 1)

DECLARE_PER_CPU(struct tss_struct, init_tss);

// kernel_stack sits this far below the top of the running task's stack
// (entry_32.S finds thread_info from it).
#define KERNEL_STACK_OFFSET 20

// Model-specific registers the task switch writes.
#define MSR_IA32_SYSENTER_CS 0x174
// Where SYSENTER lands: the stack (this CPU's SYSENTER stack) and the entry.
#define MSR_IA32_SYSENTER_ESP 0x175
#define MSR_IA32_SYSENTER_EIP 0x176
// Bit 21 turns the processor serial number off (Pentium III).
#define MSR_IA32_BBL_CR_CTL 0x119
#define MSR_IA32_DEBUGCTLMSR 0x1d9
#define DEBUGCTLMSR_BTF 0x2 // single-step on branches
#define MSR_K8_INT_PENDING_MSG 0xc0010055
#define K8_INTP_C1E_ACTIVE_MASK 0x18000000

static inline u64 rdmsrl(u32 msr)
{
    u32 lo, hi;
    __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return ((u64)hi << 32) | lo;
}
static inline void wrmsrl(u32 msr, u64 v)
{
    __asm__ __volatile__("wrmsr" : : "c"(msr), "a"((u32)v), "d"((u32)(v >> 32)) : "memory");
}

// The kernel stack the processor enters on from user mode, and the SYSENTER
// code selector.  The TSS's unused ss1 word caches the selector last
// written, so that the slow MSR write happens only when it changes.
static inline void load_sp0(struct tss_struct *tss, const struct thread_struct *thread)
{
    tss->x86_tss.sp0 = thread->sp0;
    if (__builtin_expect(tss->x86_tss.ss1 != thread->sysenter_cs, 0)) {
        tss->x86_tss.ss1 = (unsigned short)thread->sysenter_cs;
        wrmsrl(MSR_IA32_SYSENTER_CS, thread->sysenter_cs);
    }
}

extern "C" {
// The task the double-fault task gate switches to (its own stack and
// registers, since the faulting context may have none left).
extern struct tss_struct doublefault_tss;
void doublefault_fn(void);
void doublefault_tss_init(void);
}

// Family and model from the signature (CPUID leaf 1, EAX): the extended
// family counts only for family 15, the extended model from family 6 up.
static constexpr unsigned int x86_family(u32 sig)
{
    unsigned int family = (sig >> 8) & 0xf;
    if (family == 0xf)
        family += (sig >> 20) & 0xff;
    return family;
}
static constexpr unsigned int x86_model(u32 sig)
{
    unsigned int model = (sig >> 4) & 0xf;
    if (x86_family(sig) > 5)
        model += ((sig >> 16) & 0xf) << 4;
    return model;
}

extern "C" {
extern cpuinfo_x86 new_cpu_data;
extern cpuinfo_x86 boot_cpu_data;
extern unsigned long mmu_cr4_features;

extern int smp_num_siblings;
extern u16 tlb_lli_4k[NR_INFO], tlb_lli_2m[NR_INFO], tlb_lli_4m[NR_INFO];
extern u16 tlb_lld_4k[NR_INFO], tlb_lld_2m[NR_INFO], tlb_lld_4m[NR_INFO], tlb_lld_1g[NR_INFO];
// -1: every range flush is a full flush.
extern s8 tlb_flushall_shift;
extern int cachesize_override;
extern int disable_x86_serial_nr;
extern int show_msr;
extern struct cpumask cpu_initialized_mask;

// Identification.
void early_cpu_init(void);
void identify_boot_cpu(void);
void identify_secondary_cpu(struct cpuinfo_x86 *c);
void identify_cpu(struct cpuinfo_x86 *c);
void cpu_detect(struct cpuinfo_x86 *c);
void get_cpu_vendor(struct cpuinfo_x86 *c);
void get_cpu_cap(struct cpuinfo_x86 *c);
void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn);
void init_scattered_cpuid_features(struct cpuinfo_x86 *c);
int have_cpuid_p(void);
void detect_ht(struct cpuinfo_x86 *c);
int detect_extended_topology(struct cpuinfo_x86 *c);
void cpu_detect_cache_sizes(struct cpuinfo_x86 *c);
void cpu_detect_tlb(struct cpuinfo_x86 *c);
void x86_init_rdrand(struct cpuinfo_x86 *c);
void print_cpu_info(struct cpuinfo_x86 *c);
void print_cpu_msr(struct cpuinfo_x86 *c);
const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match);
// The last-level-cache ID of a CPU, which on AMD is its node.
u16 amd_get_nb_id(int cpu);
// 1 on a Pentium Pro whose RAM above 1.75 GiB must be avoided.
int ppro_with_ram_bug(void);

// Per-processor state.
void cpu_init(void);
// Points this CPU's SYSENTER at ia32_sysenter_target on its SYSENTER
// stack; a processor without SEP is left as it is.
void enable_sep_cpu(void);
void ia32_sysenter_target(void);
// The boot processor's bug checks: full identification, then what the
// final features decide (start-up only).
void check_bugs(void);
// Loads this CPU's own GDT and its per-CPU and canary segments.
void switch_to_new_gdt(int cpu);
void load_percpu_segment(int cpu);

// ---- Idle.
//
// One idle routine serves every CPU, chosen at identification unless the
// "idle=" option chose first; each halts through the pipeline, so that
// interrupts logged for the root domain are played rather than slept on.
enum idle_boot_override { IDLE_NO_OVERRIDE = 0, IDLE_HALT, IDLE_NOMWAIT, IDLE_POLL };
extern unsigned long boot_option_idle_override;
extern void (*x86_idle)(void);
extern bool amd_e400_c1e_detected;
void select_idle_routine(const struct cpuinfo_x86 *c);
void default_idle(void);
void amd_e400_idle(void);
void amd_e400_remove_cpu(int cpu);
// The architecture's steps of the generic idle loop.
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
void arch_cpu_idle(void);
void arch_cpu_idle_dead(void);

// The processor's view of a new task: its first frames, its stack walk.
int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long arg, struct task_struct *p);
// Fork's copy of the record, exit's release of ports and FPU, and the
// last check on a reaped task.
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
// The FPU save areas of tasks: the cache (fork_init) and a freed task's area.
void arch_task_cache_init(void);
void arch_release_task_struct(struct task_struct *tsk);
void exit_thread(void);
void release_thread(struct task_struct *dead_task);
}

static inline void cpu_relax() { __asm__ __volatile__("rep; nop" ::: "memory"); }

[[noreturn]] static inline void halt_forever()
{
    for (;;)
        __asm__ __volatile__("cli; hlt");
}

static inline void cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    __asm__ __volatile__("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(op), "2"(count));
}
static inline void cpuid(u32 op, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) { cpuid_count(op, 0, eax, ebx, ecx, edx); }
static inline u32 cpuid_eax(u32 op)
{
    u32 a, b, c, d;
    cpuid(op, &a, &b, &c, &d);
    return a;
}
static inline u32 cpuid_edx(u32 op)
{
    u32 a, b, c, d;
    cpuid(op, &a, &b, &c, &d);
    return d;
}

static inline unsigned long read_cr0()
{
    unsigned long v;
    __asm__ __volatile__("mov %%cr0, %0" : "=r"(v));
    return v;
}
static inline unsigned long read_cr2()
{
    unsigned long v;
    __asm__ __volatile__("mov %%cr2, %0" : "=r"(v));
    return v;
}
static inline unsigned long read_cr3()
{
    unsigned long v;
    __asm__ __volatile__("mov %%cr3, %0" : "=r"(v));
    return v;
}
static inline void write_cr3(unsigned long v) { __asm__ __volatile__("mov %0, %%cr3" ::"r"(v) : "memory"); }
static inline unsigned long read_cr4()
{
    unsigned long v;
    __asm__ __volatile__("mov %%cr4, %0" : "=r"(v));
    return v;
}
static inline void write_cr4(unsigned long v) { __asm__ __volatile__("mov %0, %%cr4" ::"r"(v) : "memory"); }
static inline u64 rdtsc()
{
    u32 lo, hi;
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
    return ((u64)hi << 32) | lo;
}
static inline void local_irq_disable_hw() { __asm__ __volatile__("cli" ::: "memory"); }

#ifndef TOVIX_HOST
// Whether a bit of EFLAGS can be toggled: the ID bit tells whether the
// processor has CPUID, the AC bit a 486 from a 386.
inline bool flag_is_changeable_p(u32 flag)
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
#endif

