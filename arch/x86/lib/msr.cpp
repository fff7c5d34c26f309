// Model-specific register accesses on the calling CPU: the value and
// single-bit forms, the register-image forms, and the per-CPU value
// arrays the many-CPU forms fill.
#include <tovix/export.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/x86/msr.h>

namespace {

int msr_change_bit(u32 msr, u8 bit, bool set)
{
    if (bit > 63)
        return -EINVAL;
    struct msr old;
    int err = msr_read(msr, &old);
    if (err)
        return err;
    struct msr m = old;
    if (set)
        m.q |= 1ull << bit;
    else
        m.q &= ~(1ull << bit);
    // Writing an unchanged value is no free no-op: some registers act on
    // every write.
    if (m.q == old.q)
        return 0;
    err = msr_write(msr, &m);
    return err ? err : 1;
}

} // namespace

// The image forms load all of ebx, esi, edi and ebp, which leaves the
// compiler no register for the image's address or the result: both wait
// on the stack.  The frame pointer is saved there first and restored last;
// nothing in between touches the stack through it.  At a fault every
// register still holds what was loaded, so the fix-up only marks the
// result and goes on to store the image back as the normal path does.
#define MSR_SAFE_REGS(insn)                                                            \
    int err;                                                                           \
    __asm__ __volatile__("pushl %%ebp\n"                                               \
                         "pushl $0\n"                                                  \
                         "pushl %%eax\n"                                               \
                         "movl 4(%%eax), %%ecx\n"                                      \
                         "movl 8(%%eax), %%edx\n"                                      \
                         "movl 12(%%eax), %%ebx\n"                                     \
                         "movl 20(%%eax), %%ebp\n"                                     \
                         "movl 24(%%eax), %%esi\n"                                     \
                         "movl 28(%%eax), %%edi\n"                                     \
                         "movl (%%eax), %%eax\n"                                       \
                         "1: " insn "\n"                                               \
                         "2: xchgl %%eax, (%%esp)\n"                                   \
                         "movl %%ecx, 4(%%eax)\n"                                      \
                         "movl %%edx, 8(%%eax)\n"                                      \
                         "movl %%ebx, 12(%%eax)\n"                                     \
                         "movl %%ebp, 20(%%eax)\n"                                     \
                         "movl %%esi, 24(%%eax)\n"                                     \
                         "movl %%edi, 28(%%eax)\n"                                     \
                         "popl (%%eax)\n"                                              \
                         "popl %%eax\n"                                                \
                         "popl %%ebp\n"                                                \
                         " .section .fixup, \"ax\"\n"                                  \
                         "3: movl %[fault], 4(%%esp)\n"                                \
                         " jmp 2b\n"                                                   \
                         " .previous\n" _ASM_EXTABLE(1b, 3b)                           \
                         : "=a"(err)                                                   \
                         : "a"(regs), [fault] "i"(-EIO)                                \
                         : "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");         \
    return err

extern "C" {

int msr_read(u32 msr, struct msr *m)
{
    u64 v;
    int err = rdmsrl_safe(msr, &v);
    if (!err)
        m->q = v;
    return err;
}
EXPORT_SYMBOL(msr_read);

int msr_write(u32 msr, struct msr *m) { return wrmsrl_safe(msr, m->q); }
EXPORT_SYMBOL(msr_write);

int msr_set_bit(u32 msr, u8 bit) { return msr_change_bit(msr, bit, true); }
EXPORT_SYMBOL(msr_set_bit);

int msr_clear_bit(u32 msr, u8 bit) { return msr_change_bit(msr, bit, false); }
EXPORT_SYMBOL(msr_clear_bit);

int rdmsr_safe_regs(u32 regs[MSR_NR_REGS]) { MSR_SAFE_REGS("rdmsr"); }
EXPORT_SYMBOL(rdmsr_safe_regs);

int wrmsr_safe_regs(u32 regs[MSR_NR_REGS]) { MSR_SAFE_REGS("wrmsr"); }
EXPORT_SYMBOL(wrmsr_safe_regs);

struct msr *msrs_alloc(void)
{
    auto *msrs = (struct msr *)__alloc_percpu(sizeof(struct msr), 4);
    if (!msrs)
        pr_warn("%s: error allocating msrs\n", __func__);
    return msrs;
}
EXPORT_SYMBOL(msrs_alloc);

void msrs_free(struct msr *msrs) { free_percpu(msrs); }
EXPORT_SYMBOL(msrs_free);

} // extern "C"
