// Model-specific registers: accesses that may fault, on this CPU or on
// others, and the cache write-back on one CPU or all.
//
// A "safe" access is covered by the exception table: a register the model
// lacks (or a value it refuses) makes it answer -EIO instead of oopsing.
// The plain accesses (rdmsrl and wrmsrl of processor.h, and the _on_cpu
// forms without "safe") are for registers every supported model has.
//
// The _on_cpu and _on_cpus forms run the access on the target CPUs through
// the cross-CPU call service and return when every target has run it; the
// remote side runs with its root stage stalled.  They must not be called
// with interrupts disabled.  Nothing here serialises two callers' changes
// of the same register.
#pragma once

#include <tovix/errno.h>
#include <tovix/extable.h>
#include <tovix/types.h>

struct cpumask;

extern "C" {

// One register's value, whole or as its low and high halves.
struct msr {
    union {
        struct {
            u32 l;
            u32 h;
        };
        u64 q;
    };
};

// A remote access's request and answer: msrs, when set, is a per-CPU
// array (msrs_alloc) and each CPU uses its own slot, else reg.
struct msr_info {
    u32 msr_no;
    struct msr reg;
    struct msr *msrs;
    int err;
};

// The register-image forms: regs points at eight words, in the order
// eax, ecx, edx, ebx, esp (neither loaded nor stored), ebp, esi, edi;
// ecx names the register, edx:eax carries the value.
struct msr_regs_info {
    u32 *regs;
    int err;
};

enum : unsigned int {
    MSR_REG_EAX,
    MSR_REG_ECX,
    MSR_REG_EDX,
    MSR_REG_EBX,
    MSR_REG_ESP,
    MSR_REG_EBP,
    MSR_REG_ESI,
    MSR_REG_EDI,
    MSR_NR_REGS,
};

// ---- This CPU

// Reads the register into *m: 0, or -EIO when the read faults (*m is then
// left alone).
int msr_read(u32 msr, struct msr *m);
// Writes *m: 0 or -EIO.
int msr_write(u32 msr, struct msr *m);
// Sets (clears) bit 0..63: 1 after a change, 0 when the bit already had
// that value (nothing is written), -EINVAL for a bit above 63 (nothing is
// read), or the read's or the write's error.
int msr_set_bit(u32 msr, u8 bit);
int msr_clear_bit(u32 msr, u8 bit);
// Loads every register of the image, reads (writes) the MSR, stores every
// register back: 0, or -EIO, with the image as it was loaded.
int rdmsr_safe_regs(u32 regs[MSR_NR_REGS]);
int wrmsr_safe_regs(u32 regs[MSR_NR_REGS]);

// ---- Other CPUs

// A per-CPU array of values, or NULL (with a warning).
struct msr *msrs_alloc(void);
void msrs_free(struct msr *msrs);

// Unprotected accesses on cpu: the cross call's error (-ENXIO for an
// offline CPU), else 0.
int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
// Each CPU of mask, the caller's included, reads (writes) its own slot of
// the per-CPU array msrs.
void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);
void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);
// Protected accesses on cpu: the cross call's error, else the access's 0
// or -EIO.  The read forms store their outputs even after a fault (their
// values are then meaningless).
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[MSR_NR_REGS]);
int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[MSR_NR_REGS]);

// Writes back and invalidates the caches of cpu (of every online CPU),
// returning when each has done it.
void wbinvd_on_cpu(int cpu);
int wbinvd_on_all_cpus(void);

} // extern "C"

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(struct msr) == 8 && alignof(struct msr) == 4);
static_assert(sizeof(struct msr_info) == 20 && offsetof(struct msr_info, reg) == 4 &&
              offsetof(struct msr_info, msrs) == 12 && offsetof(struct msr_info, err) == 16);
static_assert(sizeof(struct msr_regs_info) == 8 && offsetof(struct msr_regs_info, err) == 4);
#endif

// The exception-table-covered instructions themselves, inline for the
// callers on hot or early paths.
static inline int rdmsrl_safe(u32 msr, u64 *v)
{
    u32 lo = 0, hi = 0;
    int err = 0;
    __asm__ __volatile__("1: rdmsr\n"
                         "2:\n"
                         " .section .fixup, \"ax\"\n"
                         "3: movl %[fault], %[err]\n"
                         " jmp 2b\n"
                         " .previous\n" _ASM_EXTABLE(1b, 3b)
                         : [err] "+r"(err), "+a"(lo), "+d"(hi)
                         : "c"(msr), [fault] "i"(-EIO)
                         : "memory");
    *v = (u64)hi << 32 | lo;
    return err;
}

static inline int wrmsrl_safe(u32 msr, u64 v)
{
    int err = 0;
    __asm__ __volatile__("1: wrmsr\n"
                         "2:\n"
                         " .section .fixup, \"ax\"\n"
                         "3: movl %[fault], %[err]\n"
                         " jmp 2b\n"
                         " .previous\n" _ASM_EXTABLE(1b, 3b)
                         : [err] "+r"(err)
                         : "c"(msr), "a"((u32)v), "d"((u32)(v >> 32)), [fault] "i"(-EIO)
                         : "memory");
    return err;
}
