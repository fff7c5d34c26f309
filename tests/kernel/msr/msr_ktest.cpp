// Model-specific register helpers on this CPU and on others, and the cache
// write-back on every CPU.
//
// The register each case reads on every CPU is SYSENTER's stack pointer,
// which each CPU points at the end of its own TSS: the right value differs
// per CPU and is known.  The cases write it too (and put it back): nothing
// enters through SYSENTER while the suites run, before the first program.
//
// The emulator answers a read of any register number, even one no model
// has, so no read here can fault; a refused write can.  PKRS takes only
// its low 32 bits: a write with bit 32 set faults on a processor with
// supervisor protection keys, and on one without them so does every
// access to the register.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/smp.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>

#include "../smp/smp_util.h"

namespace {

using smp_ktest::wait_until;

constexpr u32 kSysenterSp = MSR_IA32_SYSENTER_ESP;
constexpr u32 kPkrs = 0x6e1;
constexpr u64 kRefused = 1ull << 32; // a value PKRS refuses
// A number no vendor has given a register.
constexpr u32 kNoSuchMsr = 0x4d5a0001;
constexpr u64 kPoison = 0xdeadbeefcafef00dull;

u64 own_sysenter_sp(unsigned int cpu) { return per_cpu(init_tss, cpu).x86_tss.sp1; }

bool have_sysenter(ktest *t)
{
    KT_EXPECT(t, boot_cpu_has(X86_FEATURE_SEP));
    return boot_cpu_has(X86_FEATURE_SEP);
}

// "ktest.msr_cpus=N": the boot started N CPUs (else the cases that need
// several would pass without them).
void expected_cpus_online(ktest *t)
{
    for (unsigned int n = 2; n <= NR_CPUS; n++) {
        char opt[] = "ktest.msr_cpus=N";
        opt[sizeof(opt) - 2] = (char)('0' + n);
        if (ktest_cmdline_has(opt))
            KT_EXPECT_EQ(t, num_online_cpus(), n);
    }
}

// ---- Every form, on every CPU

struct reader {
    const char *name;
    bool safe;
    int (*read)(unsigned int cpu, u32 msr, u64 *v);
};
const reader readers[] = {
    {"rdmsr_on_cpu", false,
     [](unsigned int cpu, u32 msr, u64 *v) {
         u32 l = 0, h = 0;
         int err = rdmsr_on_cpu(cpu, msr, &l, &h);
         *v = (u64)h << 32 | l;
         return err;
     }},
    {"rdmsrl_on_cpu", false, rdmsrl_on_cpu},
    {"rdmsr_safe_on_cpu", true,
     [](unsigned int cpu, u32 msr, u64 *v) {
         u32 l = 0, h = 0;
         int err = rdmsr_safe_on_cpu(cpu, msr, &l, &h);
         *v = (u64)h << 32 | l;
         return err;
     }},
    {"rdmsrl_safe_on_cpu", true, rdmsrl_safe_on_cpu},
    {"rdmsr_safe_regs_on_cpu", true,
     [](unsigned int cpu, u32 msr, u64 *v) {
         u32 regs[MSR_NR_REGS] = {};
         regs[MSR_REG_ECX] = msr;
         int err = rdmsr_safe_regs_on_cpu(cpu, regs);
         *v = (u64)regs[MSR_REG_EDX] << 32 | regs[MSR_REG_EAX];
         return err;
     }},
};

struct writer {
    const char *name;
    bool safe;
    int (*write)(unsigned int cpu, u32 msr, u64 v);
};
const writer writers[] = {
    {"wrmsr_on_cpu", false,
     [](unsigned int cpu, u32 msr, u64 v) { return wrmsr_on_cpu(cpu, msr, (u32)v, (u32)(v >> 32)); }},
    {"wrmsrl_on_cpu", false, wrmsrl_on_cpu},
    {"wrmsr_safe_on_cpu", true,
     [](unsigned int cpu, u32 msr, u64 v) { return wrmsr_safe_on_cpu(cpu, msr, (u32)v, (u32)(v >> 32)); }},
    {"wrmsrl_safe_on_cpu", true, wrmsrl_safe_on_cpu},
    {"wrmsr_safe_regs_on_cpu", true,
     [](unsigned int cpu, u32 msr, u64 v) {
         u32 regs[MSR_NR_REGS] = {};
         regs[MSR_REG_ECX] = msr;
         regs[MSR_REG_EAX] = (u32)v;
         regs[MSR_REG_EDX] = (u32)(v >> 32);
         return wrmsr_safe_regs_on_cpu(cpu, regs);
     }},
};

void every_form_reaches_the_cpu_it_names(ktest *t)
{
    if (!have_sysenter(t))
        return;
    unsigned int cpu;
    for (const reader &r : readers) {
        for_each_online_cpu(cpu) {
            u64 v = kPoison;
            KT_EXPECT_EQ(t, r.read(cpu, kSysenterSp, &v), 0);
            if (v != own_sysenter_sp(cpu))
                ktest_fail(t, __FILE__, __LINE__, "%s on CPU%u read %llx, not %lx", r.name, cpu, v,
                           per_cpu(init_tss, cpu).x86_tss.sp1);
        }
        // No such CPU: the cross call's error, whatever the access.
        u64 v = 0;
        KT_EXPECT_EQ(t, r.read(nr_cpu_ids, kSysenterSp, &v), -ENXIO);
    }
    for (const writer &w : writers) {
        for_each_online_cpu(cpu) {
            const u64 own = own_sysenter_sp(cpu);
            KT_EXPECT_EQ(t, w.write(cpu, kSysenterSp, own + 0x40), 0);
            u64 v = 0;
            KT_EXPECT_EQ(t, rdmsrl_safe_on_cpu(cpu, kSysenterSp, &v), 0);
            if (v != own + 0x40)
                ktest_fail(t, __FILE__, __LINE__, "%s on CPU%u left %llx", w.name, cpu, v);
            KT_EXPECT_EQ(t, w.write(cpu, kSysenterSp, own), 0);
            KT_EXPECT_EQ(t, rdmsrl_safe_on_cpu(cpu, kSysenterSp, &v), 0);
            KT_EXPECT_EQ(t, v, own);
        }
        KT_EXPECT_EQ(t, w.write(nr_cpu_ids, kSysenterSp, 0), -ENXIO);
    }
}

// The safe forms turn the target's fault into -EIO; their answer for a
// register is the one the target's own safe access gives.
struct local_read {
    u32 msr;
    int err;
};

void read_here(void *info)
{
    auto *r = (local_read *)info;
    u64 v;
    r->err = rdmsrl_safe(r->msr, &v);
}

void refused_accesses_give_eio_on_every_cpu(ktest *t)
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        for (const writer &w : writers) {
            if (!w.safe)
                continue;
            int err = w.write(cpu, kPkrs, kRefused);
            if (err != -EIO)
                ktest_fail(t, __FILE__, __LINE__, "%s of a refused value on CPU%u: %d", w.name, cpu, err);
        }
        local_read here = {kNoSuchMsr, 1};
        KT_EXPECT_EQ(t, smp_call_function_single((int)cpu, read_here, &here, 1), 0);
        KT_EXPECT(t, here.err == 0 || here.err == -EIO);
        for (const reader &r : readers) {
            if (!r.safe)
                continue;
            u64 v;
            int err = r.read(cpu, kNoSuchMsr, &v);
            if (err != here.err)
                ktest_fail(t, __FILE__, __LINE__, "%s of MSR %x on CPU%u: %d, the CPU says %d", r.name,
                           kNoSuchMsr, cpu, err, here.err);
        }
    }
}

// ---- Many CPUs at once

struct slots {
    struct msr *msrs;
    void poison()
    {
        unsigned int cpu;
        for_each_possible_cpu(cpu)
            per_cpu_ptr(msrs, cpu)->q = kPoison;
    }
    u64 of(unsigned int cpu) const { return per_cpu_ptr(msrs, cpu)->q; }
};

// Each CPU of the mask fills its own slot, the caller's CPU as well; the
// others keep what they held.
void check_slots(ktest *t, const slots &s, const struct cpumask *mask, u64 (*want)(unsigned int), const char *what)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        u64 expect = cpumask_test_cpu(cpu, mask) && cpu_online(cpu) ? want(cpu) : kPoison;
        if (s.of(cpu) != expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: CPU%u's slot %llx, not %llx", what, cpu, s.of(cpu), expect);
    }
}

void rdmsr_on_cpus_fills_every_slot_of_the_mask(ktest *t)
{
    if (!have_sysenter(t))
        return;
    slots s = {msrs_alloc()};
    KT_EXPECT(t, s.msrs);
    if (!s.msrs)
        return;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        KT_EXPECT_EQ(t, (unsigned long)per_cpu_ptr(s.msrs, cpu) % 4, 0);

    s.poison();
    rdmsr_on_cpus(cpu_online_mask, kSysenterSp, s.msrs);
    check_slots(t, s, cpu_online_mask, own_sysenter_sp, "every online CPU");

    // The caller alone, and everyone but the caller.
    preempt_disable();
    const unsigned int self = (unsigned int)raw_smp_processor_id();
    s.poison();
    rdmsr_on_cpus(cpumask_of(self), kSysenterSp, s.msrs);
    check_slots(t, s, cpumask_of(self), own_sysenter_sp, "the caller alone");
    cpumask others;
    cpumask_andnot(&others, cpu_online_mask, cpumask_of(self));
    s.poison();
    rdmsr_on_cpus(&others, kSysenterSp, s.msrs);
    check_slots(t, s, &others, own_sysenter_sp, "all but the caller");
    preempt_enable();

    // Each CPU writes its own slot's value.
    for_each_possible_cpu(cpu)
        per_cpu_ptr(s.msrs, cpu)->q = own_sysenter_sp(cpu) + 0x40 * (cpu + 1);
    wrmsr_on_cpus(cpu_online_mask, kSysenterSp, s.msrs);
    s.poison();
    rdmsr_on_cpus(cpu_online_mask, kSysenterSp, s.msrs);
    check_slots(t, s, cpu_online_mask, [](unsigned int c) { return own_sysenter_sp(c) + 0x40 * (c + 1); },
                "after writing each its own");
    for_each_possible_cpu(cpu)
        per_cpu_ptr(s.msrs, cpu)->q = own_sysenter_sp(cpu);
    wrmsr_on_cpus(cpu_online_mask, kSysenterSp, s.msrs);
    s.poison();
    rdmsr_on_cpus(cpu_online_mask, kSysenterSp, s.msrs);
    check_slots(t, s, cpu_online_mask, own_sysenter_sp, "put back");
    msrs_free(s.msrs);
}

// ---- One bit, on this CPU

void bit_changes_write_only_a_change(ktest *t)
{
    if (!have_sysenter(t))
        return;
    preempt_disable();
    const u64 v = own_sysenter_sp((unsigned int)raw_smp_processor_id());
    const u8 clear = (u8)__builtin_ctzll(~v), set = (u8)__builtin_ctzll(v);
    const u64 bit = 1ull << clear;
    // PAT's high half has clear bits whatever its programming (its types'
    // top bits are reserved), and set ones unless its four types are all 0.
    const u64 pat = rdmsrl(MSR_IA32_CR_PAT);
    const u32 pat_hi = (u32)(pat >> 32);
    const u8 pat_clear = (u8)(32 + __builtin_ctz(~pat_hi));
    const u8 pat_set = pat_hi ? (u8)(32 + __builtin_ctz(pat_hi)) : pat_clear;
    struct {
        u32 msr;
        bool set;
        u8 bit;
        int ret;
        u64 after; // SYSENTER's register afterwards
    } rows[] = {
        {kSysenterSp, true, clear, 1, v | bit},
        {kSysenterSp, true, clear, 0, v | bit},
        {kSysenterSp, false, clear, 1, v},
        {kSysenterSp, false, clear, 0, v},
        {kSysenterSp, true, set, 0, v},
        {kSysenterSp, true, 64, -EINVAL, v},
        {kSysenterSp, false, 64, -EINVAL, v},
        {kSysenterSp, true, 255, -EINVAL, v},
        // Bits 32-63 are the high half: a refused write of bit 32 says the
        // change was tried there, and no write is tried when the bit is as
        // wanted already.
        {kPkrs, true, 32, -EIO, v},
        {MSR_IA32_CR_PAT, pat_hi != 0, pat_set, 0, v},
        {MSR_IA32_CR_PAT, false, pat_clear, 0, v},
    };
    for (auto &r : rows) {
        int ret = r.set ? msr_set_bit(r.msr, r.bit) : msr_clear_bit(r.msr, r.bit);
        u64 now = rdmsrl(kSysenterSp);
        if (ret != r.ret || now != r.after)
            ktest_fail(t, __FILE__, __LINE__, "%s bit %u of %x: %d, %llx (not %d, %llx)", r.set ? "set" : "clear",
                       r.bit, r.msr, ret, now, r.ret, r.after);
    }
    KT_EXPECT_EQ(t, rdmsrl(MSR_IA32_CR_PAT), pat);

    struct msr m = {};
    m.q = kPoison;
    KT_EXPECT_EQ(t, msr_read(MSR_IA32_APICBASE, &m), 0);
    KT_EXPECT_EQ(t, m.q, rdmsrl(MSR_IA32_APICBASE));
    m.q = kRefused;
    KT_EXPECT_EQ(t, msr_write(kPkrs, &m), -EIO);
    m.q = v;
    KT_EXPECT_EQ(t, msr_write(kSysenterSp, &m), 0);
    preempt_enable();
}

// ---- Register images

void register_images_round_trip(ktest *t)
{
    if (!have_sysenter(t))
        return;
    const u32 pattern[MSR_NR_REGS] = {0x11111111, 0, 0x22222222, 0x33333333,
                                      0x44444444, 0x55555555, 0x66666666, 0x77777777};
    auto image = [&](u32 msr, u32 *regs) {
        for (unsigned int i = 0; i < MSR_NR_REGS; i++)
            regs[i] = pattern[i];
        regs[MSR_REG_ECX] = msr;
    };
    auto same_but = [&](const u32 *regs, u32 msr, bool value) {
        for (unsigned int i = 0; i < MSR_NR_REGS; i++) {
            if (i == MSR_REG_ECX || (value && (i == MSR_REG_EAX || i == MSR_REG_EDX)))
                continue;
            if (regs[i] != pattern[i])
                ktest_fail(t, __FILE__, __LINE__, "MSR %x: word %u of the image is %x, was %x", msr, i, regs[i],
                           pattern[i]);
        }
        KT_EXPECT_EQ(t, regs[MSR_REG_ECX], msr);
    };
    u32 regs[MSR_NR_REGS];

    preempt_disable();
    image(MSR_IA32_APICBASE, regs);
    KT_EXPECT_EQ(t, rdmsr_safe_regs(regs), 0);
    KT_EXPECT_EQ(t, (u64)regs[MSR_REG_EDX] << 32 | regs[MSR_REG_EAX], rdmsrl(MSR_IA32_APICBASE));
    same_but(regs, MSR_IA32_APICBASE, true);

    // A refused write: -EIO, and the image as it was loaded.
    image(kPkrs, regs);
    regs[MSR_REG_EAX] = 0;
    regs[MSR_REG_EDX] = 1;
    KT_EXPECT_EQ(t, wrmsr_safe_regs(regs), -EIO);
    KT_EXPECT_EQ(t, regs[MSR_REG_EAX], 0u);
    KT_EXPECT_EQ(t, regs[MSR_REG_EDX], 1u);
    same_but(regs, kPkrs, true);

    const u64 sp = rdmsrl(kSysenterSp);
    image(kSysenterSp, regs);
    regs[MSR_REG_EAX] = (u32)sp;
    regs[MSR_REG_EDX] = 0;
    KT_EXPECT_EQ(t, wrmsr_safe_regs(regs), 0);
    KT_EXPECT_EQ(t, regs[MSR_REG_EAX], (u32)sp);
    same_but(regs, kSysenterSp, true);
    KT_EXPECT_EQ(t, rdmsrl(kSysenterSp), sp);
    preempt_enable();

    // On each CPU: its own APIC base, whose BSP flag only the boot CPU has.
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        image(MSR_IA32_APICBASE, regs);
        KT_EXPECT_EQ(t, rdmsr_safe_regs_on_cpu(cpu, regs), 0);
        u64 base = 0;
        KT_EXPECT_EQ(t, rdmsrl_on_cpu(cpu, MSR_IA32_APICBASE, &base), 0);
        KT_EXPECT_EQ(t, (u64)regs[MSR_REG_EDX] << 32 | regs[MSR_REG_EAX], base);
        KT_EXPECT_EQ(t, !!(base & MSR_IA32_APICBASE_BSP), cpu == 0);
        same_but(regs, MSR_IA32_APICBASE, true);

        image(kPkrs, regs);
        regs[MSR_REG_EAX] = 0;
        regs[MSR_REG_EDX] = 1;
        KT_EXPECT_EQ(t, wrmsr_safe_regs_on_cpu(cpu, regs), -EIO);
        KT_EXPECT_EQ(t, regs[MSR_REG_EDX], 1u);
        same_but(regs, kPkrs, true);
    }
    image(MSR_IA32_APICBASE, regs);
    KT_EXPECT_EQ(t, rdmsr_safe_regs_on_cpu(nr_cpu_ids, regs), -ENXIO);
    same_but(regs, MSR_IA32_APICBASE, false);
}

// ---- Cache write-back

// Holds a CPU in a cross call, root stalled, for a fixed time (by the
// TSC), then records that it let go.
struct holder {
    call_single_data csd;
    u64 cycles;
    bool started, done;
};

void hold(void *info)
{
    auto *h = (holder *)info;
    __atomic_store_n(&h->started, true, __ATOMIC_SEQ_CST);
    const u64 end = rdtsc() + h->cycles;
    while (rdtsc() < end)
        cpu_relax();
    __atomic_store_n(&h->done, true, __ATOMIC_SEQ_CST);
}

// The write-back returns only once the held CPU has run it, which it can
// do only after the hold: a call that returned without waiting for it
// finds the hold unfinished.  (A host that stalls QEMU past the hold only
// makes the case easier to pass, never fail.)
template <typename Call> void waits_for_held_cpu(ktest *t, unsigned int cpu, Call call, const char *what)
{
    holder h = {};
    h.csd.func = hold;
    h.csd.info = &h;
    h.cycles = (u64)tsc_khz * 200;
    KT_EXPECT_EQ(t, smp_call_function_single_async((int)cpu, &h.csd), 0);
    KT_EXPECT(t, wait_until([&] { return __atomic_load_n(&h.started, __ATOMIC_SEQ_CST); }));
    call();
    if (!__atomic_load_n(&h.done, __ATOMIC_SEQ_CST))
        ktest_fail(t, __FILE__, __LINE__, "%s returned while CPU%u was still held", what, cpu);
    KT_EXPECT(t, wait_until([&] { return !(smp_ktest::csd_flags_of(&h.csd) & CSD_FLAG_LOCK); }));
}

void wbinvd_waits_for_every_cpu(ktest *t)
{
    KT_EXPECT_EQ(t, wbinvd_on_all_cpus(), 0);
    wbinvd_on_cpu(raw_smp_processor_id());
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if ((int)cpu == raw_smp_processor_id())
            continue;
        waits_for_held_cpu(t, cpu, [&] { KT_EXPECT_EQ(t, wbinvd_on_all_cpus(), 0); }, "wbinvd_on_all_cpus");
        waits_for_held_cpu(t, cpu, [&] { wbinvd_on_cpu((int)cpu); }, "wbinvd_on_cpu");
    }
}

} // namespace

KTEST_SUITE(msr, KTEST_CASE(expected_cpus_online), KTEST_CASE(every_form_reaches_the_cpu_it_names),
            KTEST_CASE(refused_accesses_give_eio_on_every_cpu), KTEST_CASE(rdmsr_on_cpus_fills_every_slot_of_the_mask),
            KTEST_CASE(bit_changes_write_only_a_change), KTEST_CASE(register_images_round_trip),
            KTEST_CASE(wbinvd_waits_for_every_cpu));
