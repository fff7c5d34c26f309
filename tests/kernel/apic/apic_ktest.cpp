// The local APIC and its drivers on the live machine: the boot CPU's
// set-up (or the no-op driver under "nolapic"), the spurious and error
// vectors reached by self-IPIs and counted in /proc/interrupts, suspend
// and resume of every register, the extended-LVT reservations, and the
// IPI senders' ICR writes seen through a recording copy of the driver.
#include <tovix/clockchips.h>
#include <tovix/cpumask.h>
#include <tovix/ioport.h>
#include <tovix/tick.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/user_namespace.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/irq_vectors.h>

#include "../capture.h"
#include "../text_buf.h"

using ktest_util::capture;

namespace {

bool contains(const char *hay, const char *needle) { return strstr(hay, needle) != nullptr; }

bool apic_usable() { return !disable_apic && boot_cpu_has(X86_FEATURE_APIC); }

// Waits (sleeping) until cond holds; a generous bound, since only a lost
// interrupt should ever reach it.
template <typename F> bool wait_for(F cond)
{
    for (int i = 0; i < 1000; i++) {
        if (cond())
            return true;
        msleep(1);
    }
    return cond();
}

// ---- /proc/interrupts' architecture rows


// The first count of the row labelled `label` (CPU 0's column, or the
// total for ERR); -1 when the row is missing.
long long proc_row(const char *label)
{
    text_buf tb;
    arch_show_interrupts(&tb.m, 3);
    const char *s = tb.str();
    char key[8];
    snprintf(key, sizeof(key), "%3s:", label);
    const char *p = strstr(s, key);
    if (!p)
        return -1;
    p += strlen(key);
    while (*p == ' ')
        p++;
    long long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

// ---- a recording copy of the driver in force

struct icr_write {
    u32 reg;
    u32 val;
};

struct recorder {
    icr_write w[32];
    int nw;
    int safe_waits;
    int mask_calls;
    unsigned long mask_bits;
    int mask_vector;
    int abs_calls;
    unsigned long abs_bits;
    // Register values the fake read answers (0 for the rest).
    u32 reg_val[0x60];
    // IPIs go out for real (a handler's printk raises IRQ work).
    bool pass_icr;
    // Ends of interrupt are recorded instead of reaching the APIC.  Off
    // unless a case looks at them: a level-triggered IRQ replayed while a
    // case prints ends with one, and swallowing it would leave the vector
    // in service and add a write the case never made.
    bool record_eoi;
};

recorder *rec;

struct apic *real_driver;

// The driver is one for every CPU: only the swapping CPU's accesses are
// recorded; the others' go on to their own APIC (an end of interrupt
// lost there would block that CPU's lower interrupts).
int rec_cpu = -1;
bool recorded_here() { return raw_smp_processor_id() == READ_ONCE(rec_cpu); }

u32 rec_read(u32 reg)
{
    if (!recorded_here())
        return real_driver->read(reg);
    return reg / 16 < 0x60 ? rec->reg_val[reg / 16] : 0;
}
void rec_write(u32 reg, u32 v);
void rec_eoi_write(u32 reg, u32 v)
{
    if (!recorded_here()) {
        real_driver->eoi_write(reg, v);
        return;
    }
    rec_write(reg, v);
}
void rec_write(u32 reg, u32 v)
{
    if (!recorded_here()) {
        real_driver->write(reg, v);
        return;
    }
    // The tick's own programming on the way out of an interrupt (the
    // handlers end with irq_exit) goes to the real timer, unrecorded.
    if (reg == APIC_TMICT || reg == APIC_LVTT || reg == APIC_TDCR || (reg == APIC_EOI && !rec->record_eoi) ||
        (rec->pass_icr && (reg == APIC_ICR || reg == APIC_ICR2))) {
        real_driver->write(reg, v);
        return;
    }
    if (rec->nw < 32)
        rec->w[rec->nw] = {reg, v};
    rec->nw++;
    // Writing the error status latches new errors; it reads back what
    // it held, not what was written.
    if (reg / 16 < 0x60 && reg != APIC_ESR)
        rec->reg_val[reg / 16] = v;
}
u32 rec_safe_wait(void)
{
    if (!recorded_here())
        return real_driver->safe_wait_icr_idle();
    rec->safe_waits++;
    return 0;
}
void rec_mask(const struct cpumask *m, int vector)
{
    if (!recorded_here()) {
        real_driver->send_IPI_mask(m, vector);
        return;
    }
    rec->mask_calls++;
    rec->mask_bits = cpumask_bits(m)[0];
    rec->mask_vector = vector;
}
void rec_mask_abs(const struct cpumask *m, int vector)
{
    if (!recorded_here()) {
        real_driver->send_IPI_mask_allbutself(m, vector);
        return;
    }
    rec->abs_calls++;
    rec->abs_bits = cpumask_bits(m)[0];
    rec->mask_vector = vector;
}

// The recording driver's table: static, since another CPU may still call
// through it just after it is swapped out.
struct apic recording_driver;

// Swaps the recording driver in with hardware interrupts off: nothing
// else on this CPU may reach the APIC through it meanwhile.
class fake_driver {
public:
    fake_driver() : saved_(apic), flags_(hard_local_irq_save())
    {
        memset(&r_, 0, sizeof(r_));
        real_driver = saved_;
        struct apic &drv = recording_driver;
        drv = *saved_;
        drv.read = rec_read;
        drv.write = rec_write;
        drv.eoi_write = rec_eoi_write;
        drv.safe_wait_icr_idle = rec_safe_wait;
        drv.send_IPI_mask = rec_mask;
        drv.send_IPI_mask_allbutself = rec_mask_abs;
        rec = &r_;
        WRITE_ONCE(rec_cpu, raw_smp_processor_id());
        barrier(); // stores reach other CPUs in order here
        apic = &drv;
    }
    ~fake_driver()
    {
        apic = saved_;
        barrier(); // stores reach other CPUs in order here
        rec = nullptr;
        hard_local_irq_restore(flags_);
    }
    recorder &r() { return r_; }
    fake_driver(const fake_driver &) = delete;
    fake_driver &operator=(const fake_driver &) = delete;

private:
    struct apic *saved_;
    unsigned long flags_;
    recorder r_;
};

// ---- cases

void driver_and_boot_cpu_setup(ktest *t)
{
    if (!apic_usable()) {
        // "nolapic"/"disableapic": nothing touches the APIC, the 8259
        // and its tick carry on.
        KT_EXPECT(t, apic == &apic_noop);
        KT_EXPECT_EQ(t, apic_read(APIC_SPIV), 0u);
        unsigned int irq0 = kstat_irqs(0);
        unsigned long j = jiffies;
        KT_EXPECT(t, wait_for([&] { return time_after(jiffies, j + 2) && kstat_irqs(0) > irq0; }));
        return;
    }
    KT_EXPECT(t, apic == &apic_default);
    KT_EXPECT_STREQ(t, apic->name, "default");
    KT_EXPECT(t, apic_phys == APIC_DEFAULT_PHYS_BASE);
    KT_EXPECT_EQ(t, (int)read_apic_id(), boot_cpu_physical_apicid);
    KT_EXPECT_EQ(t, safe_smp_processor_id(), 0);
    KT_EXPECT(t, apic_pm_state.active);

    // Enabled on the spurious vector, accepting every priority, flat
    // logical ID bit 0, NMIs on LINT1 and the error vector armed.
    u32 spiv = apic_read(APIC_SPIV);
    KT_EXPECT(t, spiv & APIC_SPIV_APIC_ENABLED);
    KT_EXPECT_EQ(t, spiv & 0xffu, (u32)SPURIOUS_APIC_VECTOR);
    KT_EXPECT_EQ(t, apic_read(APIC_TASKPRI) & 0xffu, 0u);
    KT_EXPECT_EQ(t, apic_read(APIC_DFR), APIC_DFR_FLAT);
    KT_EXPECT_EQ(t, GET_APIC_LOGICAL_ID(apic_read(APIC_LDR)), 1u);
    KT_EXPECT_EQ(t, x86_cpu_to_logical_apicid[0], 1);
    KT_EXPECT_EQ(t, cpu0_logical_apicid, 1);
    // LINT0 carries the 8259 until the I/O APIC takes the legacy IRQs.
    const bool pic_in_charge = !io_apic_irqs || timer_through_8259;
    KT_EXPECT_EQ(t, apic_read(APIC_LVT0) & (APIC_LVT_MASKED | APIC_MODE_MASK),
                 APIC_DM_EXTINT | (pic_in_charge ? 0 : APIC_LVT_MASKED));
    KT_EXPECT_EQ(t, apic_read(APIC_LVT1) & (APIC_LVT_MASKED | APIC_MODE_MASK), APIC_DM_NMI);
    KT_EXPECT_EQ(t, apic_read(APIC_LVTERR), (u32)ERROR_APIC_VECTOR);
    KT_EXPECT(t, verify_local_APIC());
    KT_EXPECT(t, lapic_get_maxlvt() >= 3);

    // The register page is claimed in the I/O memory tree.
    bool claimed = false;
    for (struct resource *r = iomem_resource.child; r; r = r->sibling) {
        if (r->name && strcmp(r->name, "Local APIC") == 0) {
            claimed = r->start == APIC_DEFAULT_PHYS_BASE && r->end == APIC_DEFAULT_PHYS_BASE + 0xfff;
            break;
        }
    }
    KT_EXPECT(t, claimed);
}

void spurious_vector_counts_spu(ktest *t)
{
    if (!apic_usable())
        return;
    // A spurious vector raised for real: it is in service, so the
    // handler ends it, counts it and says so.
    unsigned int before = this_cpu_read(irq_stat.irq_spurious_count);
    long long row = proc_row("SPU");
    KT_EXPECT(t, row >= 0);
    capture cap;
    apic->send_IPI_self(SPURIOUS_APIC_VECTOR);
    KT_EXPECT(t, wait_for([&] { return this_cpu_read(irq_stat.irq_spurious_count) == before + 1; }));
    KT_EXPECT(t, contains(cap.finish(), "spurious APIC interrupt on CPU#0, should never happen."));
    KT_EXPECT_EQ(t, proc_row("SPU"), row + 1);
    // Nothing left in service: a lost EOI would block every lower vector.
    KT_EXPECT_EQ(t, apic_read(APIC_ISR + 0x70) & 0x80000000u, 0u);

    // One that is not in service gets no EOI but is counted all the same.
    // The handler may let interrupts in on its way out: the task priority
    // holds back every APIC-delivered one, whose EOI the recording driver
    // would otherwise swallow.
    const u32 tpr = apic_read(APIC_TASKPRI);
    apic_write(APIC_TASKPRI, 0xff);
    {
        fake_driver f;
        f.r().pass_icr = true;
        f.r().record_eoi = true;
        smp_spurious_interrupt(nullptr);
        KT_EXPECT_EQ(t, f.r().nw, 0);
        f.r().reg_val[(APIC_ISR + 0x70) / 16] = 0x80000000u;
        smp_spurious_interrupt(nullptr);
        KT_EXPECT_EQ(t, f.r().nw, 1);
        KT_EXPECT_EQ(t, f.r().w[0].reg, (u32)APIC_EOI);
    }
    apic_write(APIC_TASKPRI, tpr);
    KT_EXPECT_EQ(t, this_cpu_read(irq_stat.irq_spurious_count), before + 3);
}

void error_vector_counts_err(ktest *t)
{
    if (!apic_usable())
        return;
    // QEMU's APIC neither flags an illegal vector nor raises its error
    // entry, so the error vector is raised by a self-IPI: the path from
    // the vector through the pipeline to the handler and its counts is
    // the real one.
    int before = atomic_read(&irq_err_count);
    long long row = proc_row("ERR");
    bool debug = apic_verbosity >= APIC_DEBUG;
    {
        capture cap;
        apic->send_IPI_self(ERROR_APIC_VECTOR);
        KT_EXPECT(t, wait_for([&] { return atomic_read(&irq_err_count) == before + 1; }));
        KT_EXPECT_EQ(t, contains(cap.finish(), "APIC error on CPU0: 00\n"), debug);
    }
    KT_EXPECT_EQ(t, proc_row("ERR"), row + 1);

    // The reasons by name, from the error status the handler clears and
    // reads; printed only at debug verbosity, counted always.
    {
        capture cap;
        const u32 tpr = apic_read(APIC_TASKPRI);
        apic_write(APIC_TASKPRI, 0xff);
        {
            fake_driver f;
            f.r().pass_icr = true;
            f.r().reg_val[APIC_LVR / 16] = 0x50014; // integrated, maxlvt 5
            f.r().reg_val[APIC_ESR / 16] = 0x60;
            smp_error_interrupt(nullptr);
            KT_EXPECT_EQ(t, f.r().nw, 1);
            KT_EXPECT_EQ(t, f.r().w[0].reg, (u32)APIC_ESR);
            f.r().nw = 0;
            f.r().reg_val[APIC_LVR / 16] = 0x30010; // maxlvt 3: no clear
            f.r().reg_val[APIC_ESR / 16] = 0x60;
            smp_error_interrupt(nullptr);
            KT_EXPECT_EQ(t, f.r().nw, 0);
        }
        apic_write(APIC_TASKPRI, tpr);
        const char *log = cap.finish();
        KT_EXPECT_EQ(t, contains(log, "APIC error on CPU0: 60 : Send illegal vector : Received illegal vector\n"),
                     debug);
    }
    KT_EXPECT_EQ(t, atomic_read(&irq_err_count), before + 3);
}

void suspend_resume_restores_every_register(ktest *t)
{
    if (!apic_usable())
        return;
    static const u32 regs[] = {APIC_ID,   APIC_TASKPRI, APIC_LDR,   APIC_DFR,  APIC_SPIV,
                               APIC_LVTT, APIC_LVTPC,   APIC_LVT0,  APIC_LVT1, APIC_LVTERR,
                               APIC_TDCR, APIC_TMICT,   APIC_LVTTHMR};
    const int n = sizeof(regs) / sizeof(regs[0]);
    const int maxlvt = lapic_get_maxlvt();
    u32 before[n], after[n];

    // The I/O APIC's entries are masked by the resume and come back
    // through their own resume; likewise the 8259's masks.
    const bool ioapic_saved = nr_ioapics && save_ioapic_entries() == 0;
    unsigned long flags = hard_local_irq_save();
    // A task priority of our own, so that a register restored from the
    // wrong slot shows (class 1 blocks no vector in use).  The timer's
    // registers are the live tick's and stay as they are.
    const u32 tpr = apic_read(APIC_TASKPRI);
    apic_write(APIC_TASKPRI, 0x10);
    for (int i = 0; i < n; i++)
        before[i] = apic_read(regs[i]);

    KT_EXPECT_EQ(t, lapic_suspend(), 0);
    // Suspended: software-disabled, every LVT masked.
    u32 spiv_off = apic_read(APIC_SPIV);
    u32 lvt0_off = apic_read(APIC_LVT0);
    lapic_resume();
    for (int i = 0; i < n; i++)
        after[i] = apic_read(regs[i]);
    legacy_pic->restore_mask();
    if (ioapic_saved)
        restore_ioapic_entries();
    apic_write(APIC_TASKPRI, tpr);
    // A one-shot tick device lost its pending event with the timer's
    // mode change: program it again, as resuming clock events would.
    struct clock_event_device *dev = per_cpu(tick_cpu_device, 0).evtdev;
    if (dev && dev->mode == CLOCK_EVT_MODE_ONESHOT && dev->next_event != KTIME_MAX)
        clockevents_program_event(dev, dev->next_event, true);
    hard_local_irq_restore(flags);

    KT_EXPECT_EQ(t, spiv_off & APIC_SPIV_APIC_ENABLED, 0u);
    KT_EXPECT(t, lvt0_off & APIC_LVT_MASKED);
    for (int i = 0; i < n; i++) {
        if (regs[i] == APIC_LVTPC && maxlvt < 4)
            continue;
        if (regs[i] == APIC_LVTTHMR && maxlvt < 5)
            continue;
        if (before[i] != after[i])
            ktest_fail(t, __FILE__, __LINE__, "register %#x: %#x before suspend, %#x after resume", regs[i],
                       before[i], after[i]);
    }

    // Interrupts still arrive: a self-IPI, and the tick through LINT0.
    unsigned int spu = this_cpu_read(irq_stat.irq_spurious_count);
    apic->send_IPI_self(SPURIOUS_APIC_VECTOR);
    KT_EXPECT(t, wait_for([&] { return this_cpu_read(irq_stat.irq_spurious_count) == spu + 1; }));
    unsigned long j = jiffies;
    KT_EXPECT(t, wait_for([&] { return time_after(jiffies, j + 2); }));
}

void eilvt_reservations(ktest *t)
{
    // The register page of this machine has no extended LVT: the fake
    // driver stands in for it, the reservations are the real ones.
    struct step {
        u8 offset, vector, msg, mask;
        u32 cpu_reg; // what this CPU's register holds before (reset: masked)
        int result;
        const char *says;
    };
    constexpr u32 M = APIC_EILVT_MASKED;
    static const step steps[] = {
        // Beyond the four offsets.
        {4, 0xf0, APIC_EILVT_MSG_FIX, 0, M, -EINVAL, "[Firmware Bug]"},
        // A first reservation, then the same entry again (this CPU's
        // register already holding it).
        {3, 0xf0, APIC_EILVT_MSG_FIX, 0, M, 0, "LVT offset 3 assigned for vector 0xf0"},
        {3, 0xf0, APIC_EILVT_MSG_FIX, 0, 0xf0, 0, nullptr},
        // Another vector while the first holds: refused system-wide.
        {3, 0xf1, APIC_EILVT_MSG_NMI, 0, M, -EINVAL, "already in use for vector 0xf0 on another cpu"},
        // The same entry masked may always replace it ...
        {3, 0xf0, APIC_EILVT_MSG_FIX, 1, 0xf0, 0, nullptr},
        // ... and a masked reservation gives way to any other.
        {3, 0xf1, APIC_EILVT_MSG_NMI, 0, M, 0, "LVT offset 3 assigned for vector 0x4f1"},
        // This CPU's register holds a live different entry.
        {2, 0xf2, APIC_EILVT_MSG_FIX, 0, 0xf3, -EBUSY, "on this cpu"},
        // "Masked" alone is always accepted, whatever is there.
        {3, 0, 0, 1, 0x4f1, 0, nullptr},
    };
    for (const step &s : steps) {
        int r;
        u32 written;
        const char *log;
        capture cap;
        {
            fake_driver f;
            f.r().reg_val[APIC_EILVTn(s.offset) / 16] = s.cpu_reg;
            r = setup_APIC_eilvt(s.offset, s.vector, s.msg, s.mask);
            written = f.r().nw ? f.r().w[0].val : ~0u;
        }
        log = cap.finish();
        KT_EXPECT_EQ(t, r, s.result);
        if (r == 0)
            KT_EXPECT_EQ(t, written, ((u32)s.mask << 16) | ((u32)s.msg << 8) | s.vector);
        else
            KT_EXPECT_EQ(t, written, ~0u);
        if (s.says)
            KT_EXPECT(t, contains(log, s.says));
        else
            KT_EXPECT(t, !contains(log, "LVT offset"));
        if (r != s.result)
            ktest_fail(t, __FILE__, __LINE__, "offset %u vector %#x: %d", s.offset, s.vector, r);
    }
}

// What one ICR sequence wrote: pairs (high, low) or a lone low word.
void expect_writes(ktest *t, const recorder &r, const icr_write *want, int n)
{
    KT_EXPECT_EQ(t, r.nw, n);
    for (int i = 0; i < n && i < r.nw; i++) {
        KT_EXPECT_EQ(t, r.w[i].reg, want[i].reg);
        KT_EXPECT_EQ(t, r.w[i].val, want[i].val);
    }
}

void ipi_senders(ktest *t)
{
    const int saved_nb = no_broadcast;
    struct cpumask none, cpu0, two;
    cpumask_clear(&none);
    cpumask_clear(&cpu0);
    cpumask_set_cpu(0, &cpu0);
    cpumask_clear(&two);
    cpumask_set_cpu(0, &two);
    cpumask_set_cpu(1, &two);
    const u32 dl = APIC_DEST_LOGICAL;
    // The sequences walk CPUs below nr_cpu_ids: on a one-CPU boot CPU 1
    // is counted in (interrupts are off around each use, see fake_driver).
    const unsigned int saved_ids = nr_cpu_ids;

    {
        // An empty mask sends nothing at all.
        fake_driver f;
        default_send_IPI_mask_logical(&none, 0x41);
        default_send_IPI_mask_sequence_logical(&none, 0x41);
        default_send_IPI_mask_sequence_phys(&none, 0x41);
        KT_EXPECT_EQ(t, f.r().nw, 0);
    }
    {
        // Flat: one IPI, the logical destination in ICR high first.
        fake_driver f;
        default_send_IPI_mask_logical(&cpu0, 0x41);
        const icr_write w[] = {{APIC_ICR2, 1u << 24}, {APIC_ICR, dl | 0x41}};
        expect_writes(t, f.r(), w, 2);
        KT_EXPECT_EQ(t, f.r().safe_waits, 0);
    }
    {
        // An NMI: delivery mode NMI instead of the vector, and the bounded
        // wait for the ICR.
        fake_driver f;
        default_send_IPI_mask_logical(&cpu0, NMI_VECTOR);
        const icr_write w[] = {{APIC_ICR2, 1u << 24}, {APIC_ICR, dl | APIC_DM_NMI}};
        expect_writes(t, f.r(), w, 2);
        KT_EXPECT_EQ(t, f.r().safe_waits, 1);
    }
    {
        // Self always by shortcut: ICR low only.
        fake_driver f;
        default_send_IPI_self(0x42);
        const icr_write w[] = {{APIC_ICR, APIC_DEST_SELF | dl | 0x42}};
        expect_writes(t, f.r(), w, 1);
    }
    {
        // Physical sequence: one IPI per CPU, addressed by APIC ID.
        fake_driver f;
        const int id1 = x86_cpu_to_apicid[1];
        x86_cpu_to_apicid[1] = 0x5;
        nr_cpu_ids = saved_ids < 2 ? 2 : saved_ids;
        default_send_IPI_mask_sequence_phys(&two, 0x43);
        nr_cpu_ids = saved_ids;
        x86_cpu_to_apicid[1] = id1;
        const icr_write w[] = {{APIC_ICR2, (u32)x86_cpu_to_apicid[0] << 24},
                               {APIC_ICR, 0x43},
                               {APIC_ICR2, 0x5u << 24},
                               {APIC_ICR, 0x43}};
        expect_writes(t, f.r(), w, 4);
    }
    {
        // All: per CPU while broadcasts are off, or for an NMI; by the
        // all-including shortcut otherwise.
        struct row {
            int nb, vector;
            bool by_mask;
        };
        static const row rows[] = {{1, 0x44, true}, {1, NMI_VECTOR, true}, {0, NMI_VECTOR, true}, {0, 0x44, false}};
        for (const row &rw : rows) {
            fake_driver f;
            no_broadcast = rw.nb;
            default_send_IPI_all(rw.vector);
            no_broadcast = saved_nb;
            KT_EXPECT_EQ(t, f.r().mask_calls, rw.by_mask ? 1 : 0);
            if (rw.by_mask) {
                KT_EXPECT_EQ(t, f.r().mask_bits, cpumask_bits(cpu_online_mask)[0]);
                KT_EXPECT_EQ(t, f.r().mask_vector, rw.vector);
                KT_EXPECT_EQ(t, f.r().nw, 0);
            } else {
                const icr_write w[] = {{APIC_ICR, APIC_DEST_ALLINC | dl | 0x44}};
                expect_writes(t, f.r(), w, 1);
            }
        }
    }
    {
        // All but self: nothing with one CPU online.
        fake_driver f;
        if (num_online_cpus() == 1) {
            default_send_IPI_allbutself(0x45);
            KT_EXPECT_EQ(t, f.r().nw + f.r().abs_calls, 0);
        }
    }
    {
        // With a second CPU marked online (interrupts are off, nothing
        // runs meanwhile): the default no_broadcast sends to it alone,
        // one IPI by its logical ID; broadcasts on, the shortcut.
        fake_driver f;
        const bool was_online = cpu_online(1);
        const bool was_active = cpu_active(1);
        const int lid1 = x86_cpu_to_logical_apicid[1];
        nr_cpu_ids = saved_ids < 2 ? 2 : saved_ids;
        set_cpu_online(1, true);
        x86_cpu_to_logical_apicid[1] = 2;

        no_broadcast = 1;
        default_send_IPI_allbutself(0x46);
        KT_EXPECT_EQ(t, f.r().abs_calls, 1);
        KT_EXPECT_EQ(t, f.r().abs_bits & 3ul, 3ul);
        KT_EXPECT_EQ(t, f.r().nw, 0);

        default_send_IPI_mask_allbutself_logical(&two, 0x46);
        const icr_write w[] = {{APIC_ICR2, 2u << 24}, {APIC_ICR, dl | 0x46}};
        expect_writes(t, f.r(), w, 2);

        f.r().nw = 0;
        no_broadcast = 0;
        default_send_IPI_allbutself(0x46);
        const icr_write ws[] = {{APIC_ICR, APIC_DEST_ALLBUT | dl | 0x46}};
        expect_writes(t, f.r(), ws, 1);
        f.r().nw = 0;
        f.r().abs_calls = 0;
        default_send_IPI_allbutself(NMI_VECTOR);
        KT_EXPECT_EQ(t, f.r().abs_calls, 1);
        KT_EXPECT_EQ(t, f.r().nw, 0);

        no_broadcast = saved_nb;
        x86_cpu_to_logical_apicid[1] = lid1;
        set_cpu_online(1, was_online);
        set_cpu_active(1, was_active);
        nr_cpu_ids = saved_ids;
    }
}

void driver_tables(ktest *t)
{
    // The destinations each driver computes for the same masks.
    struct cpumask m, online1;
    cpumask_clear(&m);
    cpumask_set_cpu(0, &m);
    cpumask_set_cpu(3, &m);
    cpumask_copy(&online1, cpu_online_mask);
    unsigned int id = 0x1234;
    KT_EXPECT_EQ(t, apic_default.cpu_mask_to_apicid_and(&m, &online1, &id), 0);
    KT_EXPECT_EQ(t, id, (unsigned int)(cpumask_bits(cpu_online_mask)[0] & 0x9));
    KT_EXPECT_EQ(t, apic_bigsmp.cpu_mask_to_apicid_and(&m, &online1, &id), 0);
    KT_EXPECT_EQ(t, id, (unsigned int)x86_cpu_to_apicid[0]);
    struct cpumask none;
    cpumask_clear(&none);
    KT_EXPECT_EQ(t, default_cpu_mask_to_apicid_and(&m, &none, &id), -EINVAL);

    // Vector domains: all 8 CPUs in flat mode, the CPU alone in physical.
    struct cpumask dom;
    apic_default.vector_allocation_domain(2, &dom, &m);
    KT_EXPECT_EQ(t, cpumask_bits(&dom)[0], 0xfful);
    apic_bigsmp.vector_allocation_domain(2, &dom, &m);
    KT_EXPECT_EQ(t, cpumask_bits(&dom)[0], 0x4ul);

    KT_EXPECT_EQ(t, apic_default.x86_32_early_logical_apicid(3), 8);
    KT_EXPECT_EQ(t, apic_bigsmp.get_apic_id(0xab000000ul), 0xabu);
    KT_EXPECT_EQ(t, apic_default.apic_id_mask, 0x0f000000ul);
    KT_EXPECT_EQ(t, apic_bigsmp.apic_id_mask, 0xff000000ul);
    // The list probes bigsmp first; this machine is none of its two.
    KT_EXPECT(t, apic_drivers[0] == &apic_bigsmp && apic_drivers[1] == &apic_default);
    KT_EXPECT_EQ(t, setup_profiling_timer(1), -EINVAL);
    // Only a name from the command line sets cmdline_apic; an unknown
    // word leaves the verbosity alone.
    KT_EXPECT_EQ(t, cmdline_apic, apic == &apic_bigsmp ? 1 : 0);
}

// The dump of another CPU's APIC (for a CPU that did not answer its
// wake-up): nothing below debug verbosity; an xAPIC, whose remote-read
// mode is reserved, gets no remote read; an older integrated APIC gets one
// per register, aimed at the APIC asked for, and a read that never turns
// valid is reported as failed without waiting for ever.
void remote_apic_inquiry(ktest *t)
{
    if (!apic_usable())
        return;
    static constexpr struct {
        const char *name;
        int verbosity;
        u32 version;
        int reads;
        const char *line;
    } rows[] = {
        {"quiet", APIC_QUIET, 0x30011, 0, nullptr},
        {"xAPIC", APIC_DEBUG, 0x50014, 0, "... APIC 0x5: this APIC has no remote read\n"},
        {"P6 APIC", APIC_DEBUG, 0x30011, 3, "... APIC 0x5 SPIV: failed\n"},
    };
    static constexpr u32 want_regs[] = {APIC_ID, APIC_LVR, APIC_SPIV};
    const int saved = apic_verbosity;
    for (const auto &row : rows) {
        apic_verbosity = row.verbosity;
        capture cap;
        int reads = 0;
        bool aimed = true;
        {
            fake_driver f;
            f.r().reg_val[APIC_LVR / 16] = row.version;
            default_inquire_remote_apic(5);
            for (int i = 0; i < f.r().nw && i < 32; i++) {
                const icr_write &w = f.r().w[i];
                if (w.reg != APIC_ICR || (w.val & APIC_MODE_MASK) != APIC_DM_REMRD)
                    continue;
                aimed = aimed && i > 0 && f.r().w[i - 1].reg == APIC_ICR2 &&
                        f.r().w[i - 1].val == SET_APIC_DEST_FIELD(5u) && reads < 3 &&
                        (w.val & APIC_VECTOR_MASK) == want_regs[reads] >> 4;
                reads++;
            }
        }
        const char *log = cap.finish();
        if (reads != row.reads || !aimed || (row.line ? !contains(log, row.line) : log[0] != 0))
            ktest_fail(t, __FILE__, __LINE__, "%s: %d remote reads (aimed right: %d), log \"%s\"", row.name, reads,
                       aimed, log);
    }
    apic_verbosity = saved;
}

} // namespace

KTEST_SUITE(apic, KTEST_CASE(driver_and_boot_cpu_setup), KTEST_CASE(spurious_vector_counts_spu),
            KTEST_CASE(error_vector_counts_err), KTEST_CASE(suspend_resume_restores_every_register),
            KTEST_CASE(eilvt_reservations), KTEST_CASE(ipi_senders), KTEST_CASE(driver_tables),
            KTEST_CASE(remote_apic_inquiry));
