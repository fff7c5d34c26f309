// Model-specific register accesses run on other CPUs through the
// cross-CPU call service.  The handlers run on the target with its root
// stage stalled; the caller waits for them, so the request lives on its
// stack.
#include <tovix/export.h>
#include <tovix/percpu.h>
#include <tovix/smp.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/processor.h>

namespace {

// The slot a handler fills or writes from: this CPU's own in a per-CPU
// array, else the request's.
struct msr *slot_of(struct msr_info *rv) { return rv->msrs ? this_cpu_ptr(rv->msrs) : &rv->reg; }

void __rdmsr_on_cpu(void *info)
{
    auto *rv = (struct msr_info *)info;
    slot_of(rv)->q = rdmsrl(rv->msr_no);
}

void __wrmsr_on_cpu(void *info)
{
    auto *rv = (struct msr_info *)info;
    wrmsrl(rv->msr_no, slot_of(rv)->q);
}

void __rdmsr_safe_on_cpu(void *info)
{
    auto *rv = (struct msr_info *)info;
    u64 v = 0;
    rv->err = rdmsrl_safe(rv->msr_no, &v);
    rv->reg.q = v;
}

void __wrmsr_safe_on_cpu(void *info)
{
    auto *rv = (struct msr_info *)info;
    rv->err = wrmsrl_safe(rv->msr_no, rv->reg.q);
}

void __rdmsr_safe_regs_on_cpu(void *info)
{
    auto *rv = (struct msr_regs_info *)info;
    rv->err = rdmsr_safe_regs(rv->regs);
}

void __wrmsr_safe_regs_on_cpu(void *info)
{
    auto *rv = (struct msr_regs_info *)info;
    rv->err = wrmsr_safe_regs(rv->regs);
}

// One register on one CPU; the value travels in rv.reg.  The plain
// handlers leave rv.err at 0, the safe ones set it.
int on_cpu(unsigned int cpu, smp_call_func_t handler, u32 msr_no, struct msr *value)
{
    struct msr_info rv = {};
    rv.msr_no = msr_no;
    rv.reg = *value;
    int err = smp_call_function_single((int)cpu, handler, &rv, 1);
    *value = rv.reg;
    return err ? err : rv.err;
}

int regs_on_cpu(unsigned int cpu, smp_call_func_t handler, u32 *regs)
{
    struct msr_regs_info rv = {regs, -EIO};
    int err = smp_call_function_single((int)cpu, handler, &rv, 1);
    return err ? err : rv.err;
}

// The caller's CPU, when in mask, runs the handler in place: the cross
// call itself skips it.
void rwmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs, smp_call_func_t handler)
{
    struct msr_info rv = {};
    rv.msr_no = msr_no;
    rv.msrs = msrs;
    on_each_cpu_mask(mask, handler, &rv, true);
}

int read_on_cpu(unsigned int cpu, smp_call_func_t handler, u32 msr_no, u64 *q)
{
    struct msr m = {};
    int err = on_cpu(cpu, handler, msr_no, &m);
    *q = m.q;
    return err;
}

int read_halves_on_cpu(unsigned int cpu, smp_call_func_t handler, u32 msr_no, u32 *l, u32 *h)
{
    u64 q;
    int err = read_on_cpu(cpu, handler, msr_no, &q);
    *l = (u32)q;
    *h = (u32)(q >> 32);
    return err;
}

int write_on_cpu(unsigned int cpu, smp_call_func_t handler, u32 msr_no, u64 q)
{
    struct msr m;
    m.q = q;
    return on_cpu(cpu, handler, msr_no, &m);
}

} // namespace

extern "C" {

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
    return read_halves_on_cpu(cpu, __rdmsr_on_cpu, msr_no, l, h);
}
EXPORT_SYMBOL(rdmsr_on_cpu);

int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q) { return read_on_cpu(cpu, __rdmsr_on_cpu, msr_no, q); }
EXPORT_SYMBOL(rdmsrl_on_cpu);

int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
    return write_on_cpu(cpu, __wrmsr_on_cpu, msr_no, (u64)h << 32 | l);
}
EXPORT_SYMBOL(wrmsr_on_cpu);

int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q) { return write_on_cpu(cpu, __wrmsr_on_cpu, msr_no, q); }
EXPORT_SYMBOL(wrmsrl_on_cpu);

void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
    rwmsr_on_cpus(mask, msr_no, msrs, __rdmsr_on_cpu);
}
EXPORT_SYMBOL(rdmsr_on_cpus);

void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
    rwmsr_on_cpus(mask, msr_no, msrs, __wrmsr_on_cpu);
}
EXPORT_SYMBOL(wrmsr_on_cpus);

int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
    return read_halves_on_cpu(cpu, __rdmsr_safe_on_cpu, msr_no, l, h);
}
EXPORT_SYMBOL(rdmsr_safe_on_cpu);

int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
    return read_on_cpu(cpu, __rdmsr_safe_on_cpu, msr_no, q);
}
EXPORT_SYMBOL(rdmsrl_safe_on_cpu);

int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
    return write_on_cpu(cpu, __wrmsr_safe_on_cpu, msr_no, (u64)h << 32 | l);
}
EXPORT_SYMBOL(wrmsr_safe_on_cpu);

int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
    return write_on_cpu(cpu, __wrmsr_safe_on_cpu, msr_no, q);
}
EXPORT_SYMBOL(wrmsrl_safe_on_cpu);

int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[MSR_NR_REGS])
{
    return regs_on_cpu(cpu, __rdmsr_safe_regs_on_cpu, regs);
}
EXPORT_SYMBOL(rdmsr_safe_regs_on_cpu);

int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[MSR_NR_REGS])
{
    return regs_on_cpu(cpu, __wrmsr_safe_regs_on_cpu, regs);
}
EXPORT_SYMBOL(wrmsr_safe_regs_on_cpu);

} // extern "C"
