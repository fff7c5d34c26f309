// The pipeline's x86 layer: hardware vectors into IRQ numbers, the root
// handlers of hardware IRQs and their synthetic frame, the trap prologue,
// the idle halt and the system information.
#include <tovix/ktest.h>
#include <tovix/cpumask.h>
#include <tovix/extable.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/oflux.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/io.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/segment.h>

extern "C" void smp_apic_timer_interrupt(struct pt_regs *);
extern "C" void smp_spurious_interrupt(struct pt_regs *);
extern "C" void smp_irq_move_cleanup_interrupt(struct pt_regs *);

namespace {

// Each case leaves the root stage, the current stage, the head domain and
// the processor's interrupt flag as it found them.  The cases stand in
// their own head domain and current stage, so no device interrupt may come
// in meanwhile: the 8259 driver masks every line and then gives its masks
// back (unstalling enables hardware interrupts).
class x86_env {
public:
    x86_env()
    {
        hard_flags_ = hard_local_irq_save();
        legacy_pic->mask_all();
        root_stalled_ = oflux_test_root();
        head_ = oflux_head_domain;
        curr_ = __oflux_current_context();
    }
    ~x86_env()
    {
        hard_local_irq_disable();
        oflux_head_domain = head_;
        __oflux_set_current_context(curr_);
        __oflux_restore_root_nosync(root_stalled_ ? 0 : X86_EFLAGS_IF_BIT);
        legacy_pic->restore_mask();
        hard_local_irq_restore(hard_flags_);
    }

private:
    unsigned long hard_flags_, root_stalled_;
    struct oflux_domain *head_;
    struct oflux_percpu_domain_data *curr_;
};

// One IRQ's root handler, replaced for a case and put back after it.
class borrowed_irq {
public:
    borrowed_irq(unsigned int irq, oflux_irq_handler_t handler, void *cookie, oflux_irq_ackfn_t ack)
        : irq_(irq), saved_(oflux_root.irqs[irq])
    {
        oflux_free_irq(&oflux_root, irq);
        oflux_request_irq(&oflux_root, irq, handler, cookie, ack);
    }
    ~borrowed_irq()
    {
        oflux_free_irq(&oflux_root, irq_);
        oflux_root.irqs[irq_] = saved_;
    }

private:
    unsigned int irq_;
    struct oflux_irqdesc saved_;
};

// One vector's entry in this CPU's table, set for a case.
class borrowed_vector {
public:
    borrowed_vector(unsigned int vector, int irq) : entry_(&(*this_cpu_ptr(&vector_irq))[vector]), saved_(*entry_)
    {
        *entry_ = irq;
    }
    ~borrowed_vector() { *entry_ = saved_; }
    int value() const { return *entry_; }

private:
    int *entry_;
    int saved_;
};

// A head domain of the test's own, current on this CPU for a case.
struct oflux_domain test_head;

void enter_test_head()
{
    test_head.name = "ktest-head";
    test_head.context_offset = offsetof(struct oflux_percpu_data, head);
    oflux_head_domain = &test_head;
    struct oflux_percpu_domain_data *p = __oflux_this_cpu_head_context();
    memset(p, 0, sizeof(*p));
    p->domain = &test_head;
    __oflux_set_current_context(p);
}

int nhandled, nacked;
unsigned int last_irq;
struct pt_regs *last_regs;
unsigned long last_orig_ax;
bool handler_hard_off, handler_root_stalled;

void reset()
{
    nhandled = nacked = 0;
    last_irq = ~0u;
    last_regs = nullptr;
}

void count_handler(unsigned int irq, void *)
{
    nhandled++;
    last_irq = irq;
}

void count_ack(unsigned int irq, struct irq_desc *)
{
    nacked++;
    last_irq = irq;
}

// A hardware interrupt on vector, as its stub hands it over.
int arrive(unsigned int vector, unsigned long flags = X86_EFLAGS_IF, unsigned long cs = __KERNEL_CS)
{
    struct pt_regs regs = {};
    regs.orig_ax = ~(unsigned long)vector;
    regs.cs = cs;
    regs.flags = flags;
    regs.ip = 0xc0101234;
    regs.bp = 0x5a5a0000 | vector;
    hard_local_irq_disable();
    int ret = __oflux_handle_irq(&regs);
    return ret;
}

constexpr unsigned int kVector = 0x80;
constexpr unsigned int kIrq = 100;

// ---- Hardware vectors.

// A vector's IRQ is acknowledged early and handled; a software-raised one is
// never acknowledged.  The answer says whether exit work may run.
void vector_dispatch_and_ack(ktest *t)
{
    x86_env env;
    borrowed_irq b(kIrq, count_handler, nullptr, count_ack);
    borrowed_vector v(kVector, kIrq);
    reset();

    oflux_stall_root();
    KT_EXPECT_EQ(t, arrive(kVector), 0); // logged, root stalled: no exit work
    KT_EXPECT_EQ(t, nacked, 1);
    KT_EXPECT_EQ(t, nhandled, 0);
    KT_EXPECT(t, oflux_log_test(__oflux_this_cpu_root_context(), kIrq));
    oflux_unstall_root();
    KT_EXPECT_EQ(t, nhandled, 1);

    hard_local_irq_disable();
    __oflux_restore_root_nosync(X86_EFLAGS_IF_BIT);
    KT_EXPECT_EQ(t, arrive(kVector), 1); // handled at once
    KT_EXPECT_EQ(t, nacked, 2);
    KT_EXPECT_EQ(t, nhandled, 2);
    KT_EXPECT_EQ(t, last_irq, kIrq);

    oflux_raise_irq(kIrq);
    KT_EXPECT_EQ(t, nacked, 2);
    KT_EXPECT_EQ(t, nhandled, 3);
}

// A vector with no IRQ on this CPU is reported and counted, and nothing is
// dispatched; one marked re-raised elsewhere is forgotten without a word.
void unassigned_vectors_stop_nothing(ktest *t)
{
    x86_env env;
    borrowed_irq b(kIrq, count_handler, nullptr, count_ack);
    reset();
    __oflux_restore_root_nosync(X86_EFLAGS_IF_BIT);

    {
        borrowed_vector v(kVector, VECTOR_UNDEFINED);
        int errs = atomic_read(&irq_err_count);
        ktest_capture_begin();
        int ret = arrive(kVector);
        const char *out = ktest_capture_end();
        KT_EXPECT_EQ(t, ret, 1);
        KT_EXPECT_EQ(t, atomic_read(&irq_err_count), errs + 1);
        KT_EXPECT(t, strstr(out, "do_IRQ: 0.128 No irq handler for vector (irq -1)") != nullptr);
        KT_EXPECT_EQ(t, v.value(), VECTOR_UNDEFINED);
        KT_EXPECT(t, !irqs_disabled()); // the report left the stage as it was
    }
    {
        borrowed_vector v(kVector, VECTOR_RETRIGGERED);
        int errs = atomic_read(&irq_err_count);
        ktest_capture_begin();
        arrive(kVector);
        const char *out = ktest_capture_end();
        KT_EXPECT_EQ(t, atomic_read(&irq_err_count), errs);
        KT_EXPECT(t, strstr(out, "No irq handler") == nullptr);
        KT_EXPECT_EQ(t, v.value(), VECTOR_UNDEFINED);
    }
    KT_EXPECT_EQ(t, nhandled + nacked, 0);
    KT_EXPECT(t, !oflux_log_pending(__oflux_this_cpu_root_context()));
}

// The frame of the pipeline timer's interrupt (or of every interrupt while
// there is none) is what root-domain tick code sees; over the head domain
// it shows interrupts off.
void tick_regs_follow_the_timer(ktest *t)
{
    x86_env env;
    borrowed_irq b(kIrq, count_handler, nullptr, nullptr);
    borrowed_vector v(kVector, kIrq);
    struct oflux_percpu_data *pd = __oflux_this_cpu_data();
    int hrtimer_irq = pd->hrtimer_irq;
    reset();
    oflux_stall_root();

    pd->hrtimer_irq = -1;
    arrive(kVector);
    KT_EXPECT_EQ(t, pd->tick_regs.bp, 0x5a5a0000ul | kVector);
    KT_EXPECT_EQ(t, pd->tick_regs.ip, 0xc0101234ul);
    KT_EXPECT_EQ(t, pd->tick_regs.cs, (unsigned long)__KERNEL_CS);
    KT_EXPECT(t, pd->tick_regs.flags & X86_EFLAGS_IF);

    pd->tick_regs.bp = 0;
    pd->hrtimer_irq = kIrq + 1; // another IRQ is the timer
    arrive(kVector);
    KT_EXPECT_EQ(t, pd->tick_regs.bp, 0ul);

    pd->hrtimer_irq = kIrq;
    enter_test_head();
    arrive(kVector);
    __oflux_set_current_context(__oflux_this_cpu_root_context());
    KT_EXPECT_EQ(t, pd->tick_regs.bp, 0x5a5a0000ul | kVector);
    KT_EXPECT(t, !(pd->tick_regs.flags & X86_EFLAGS_IF));

    pd->hrtimer_irq = hrtimer_irq;
    oflux_log_clear(__oflux_this_cpu_root_context(), kIrq);
}

// ---- Root handlers of hardware IRQs.

void record_cookie(struct pt_regs *regs)
{
    nhandled++;
    last_regs = regs;
    last_orig_ax = regs->orig_ax;
    handler_hard_off = hard_irqs_disabled();
    handler_root_stalled = oflux_test_root();
}

// The C routine gets the CPU's tick_regs with the IRQ's vector, and control
// comes back to the replay loop through the interrupt return.
void do_irq_calls_the_cookie_on_tick_regs(ktest *t)
{
    x86_env env;
    constexpr unsigned int irq = OFLUX_FIRST_APIC_IRQ + 5; // vector 0xf3
    borrowed_irq b(irq, __oflux_do_IRQ, (void *)record_cookie, nullptr);
    reset();
    local_irq_enable();
    for (int i = 1; i <= 3; i++) {
        oflux_raise_irq(irq);
        KT_EXPECT_EQ(t, nhandled, i);
    }
    KT_EXPECT(t, last_regs == &__oflux_this_cpu_data()->tick_regs);
    KT_EXPECT_EQ(t, last_orig_ax, ~0xf3ul);
    KT_EXPECT(t, handler_root_stalled);
    KT_EXPECT(t, !irqs_disabled());
    KT_EXPECT(t, !hard_irqs_disabled());
}

void record_and_log(struct pt_regs *regs)
{
    record_cookie(regs);
    __oflux_set_irq_pending(&oflux_root, kIrq);
}

// From the entry, an IRQ whose root handler is __oflux_do_IRQ runs its C
// routine at once on tick_regs, the root stage stalled meanwhile and on
// again after.  The answer sends a kernel frame straight to the preemption
// check (2) and any other frame through the whole return path (1); an IRQ
// logged by the routine is replayed before the entry returns, and the
// answer is then the general one.
void entry_runs_the_c_routine_at_once(ktest *t)
{
    x86_env env;
    constexpr unsigned int irq = OFLUX_FIRST_APIC_IRQ + 5;
    borrowed_irq b(irq, __oflux_do_IRQ, (void *)record_cookie, nullptr);
    borrowed_irq logged(kIrq, count_handler, nullptr, nullptr);
    borrowed_vector v(kVector, (int)irq);
    hard_local_irq_disable();
    oflux_head_domain = &oflux_root; // the root domain alone, whatever else is registered
    __oflux_restore_root_nosync(X86_EFLAGS_IF_BIT);

    struct frame {
        unsigned long flags, cs;
        int answer;
    };
    const frame frames[] = {
        {X86_EFLAGS_IF, __KERNEL_CS, 2},
        {X86_EFLAGS_IF, __USER_CS, 1},
        {X86_EFLAGS_IF | X86_EFLAGS_VM, 0x1230, 1}, // vm86: the selector's low bits mean nothing
    };
    for (const frame &f : frames) {
        reset();
        KT_EXPECT_EQ(t, arrive(kVector, f.flags, f.cs), f.answer);
        KT_EXPECT_EQ(t, nhandled, 1);
        KT_EXPECT(t, last_regs == &__oflux_this_cpu_data()->tick_regs);
        KT_EXPECT_EQ(t, last_orig_ax, ~(unsigned long)kVector);
        KT_EXPECT(t, handler_root_stalled);
        KT_EXPECT(t, !oflux_test_root());
        KT_EXPECT(t, __oflux_current_context() == __oflux_this_cpu_root_context());
    }

    oflux_free_irq(&oflux_root, irq);
    oflux_request_irq(&oflux_root, irq, __oflux_do_IRQ, (void *)record_and_log, nullptr);
    reset();
    KT_EXPECT_EQ(t, arrive(kVector), 1);
    KT_EXPECT_EQ(t, nhandled, 2); // the routine, then the IRQ it logged
    KT_EXPECT_EQ(t, last_irq, kIrq);
    KT_EXPECT(t, !oflux_log_pending(__oflux_this_cpu_root_context()));
    KT_EXPECT(t, !oflux_test_root());
}

// Start-up gave every hardware IRQ its root handler and its C routine.
void pipeline_enabled_for_every_irq(ktest *t)
{
    struct check {
        unsigned int irq;
        const void *cookie;
        oflux_irq_ackfn_t ack;
    };
    const check checks[] = {
        {OFLUX_APIC_TIMER_IRQ, (const void *)smp_apic_timer_interrupt, __oflux_ack_apic},
        {OFLUX_SPURIOUS_APIC_IRQ, (const void *)smp_spurious_interrupt, __oflux_noack_apic},
        {OFLUX_HRTIMER_IPI, (const void *)smp_spurious_interrupt, __oflux_ack_apic},
        {OFLUX_SERVICE_IPI0, (const void *)smp_spurious_interrupt, __oflux_ack_apic},
        {OFLUX_PLATFORM_IPI, (const void *)smp_x86_platform_ipi, __oflux_ack_apic},
        {IRQ_MOVE_CLEANUP_IRQ, (const void *)smp_irq_move_cleanup_interrupt, __oflux_ack_apic},
    };
    for (const check &c : checks) {
        const struct oflux_irqdesc *d = &oflux_root.irqs[c.irq];
        KT_EXPECT(t, d->handler == __oflux_do_IRQ);
        KT_EXPECT(t, d->cookie == c.cookie);
        KT_EXPECT(t, d->ackfn == c.ack);
        KT_EXPECT_EQ(t, d->control, OFLUX_HANDLE_FLAG);
    }
    unsigned int wrong = 0;
    for (unsigned int irq = 0; irq < OFLUX_NR_XIRQS; irq++) {
        const struct oflux_irqdesc *d = &oflux_root.irqs[irq];
        if (irq != IRQ_MOVE_CLEANUP_IRQ && (d->handler != __oflux_do_IRQ || d->cookie != (void *)do_IRQ))
            wrong++;
    }
    KT_EXPECT_EQ(t, wrong, 0u);
    // The pipeline's own IRQs keep theirs.
    KT_EXPECT(t, oflux_root.irqs[OFLUX_CRITICAL_IPI].handler == __oflux_do_critical_sync);
    KT_EXPECT(t, oflux_root.irqs[OFLUX_POSTED_INTR_IPI].handler == nullptr);
}

// ---- The trap prologue.

// Over the root domain: the stall bit mirrors a hard-off processor, *flags
// keeps the stage's state before the trap, and the frame's IF is set only
// where both the processor and the root stage had interrupts on.
void trap_prologue_over_root(ktest *t)
{
    x86_env env;
    for (int c = 0; c < 8; c++) {
        bool hard_on = c & 1, stalled = c & 2, frame_if = c & 4;
        int failures = t->failures;
        hard_local_irq_disable();
        __oflux_restore_root_nosync(stalled ? 0 : X86_EFLAGS_IF_BIT);
        struct pt_regs regs = {};
        regs.cs = __KERNEL_CS;
        regs.flags = frame_if ? X86_EFLAGS_IF | 0x46 : 0x46;
        unsigned long flags = 0x1234;
        if (hard_on)
            hard_local_irq_enable();
        int ret = __oflux_trap_prologue(&regs, 13, &flags);
        bool now_stalled = oflux_test_root();
        hard_local_irq_disable();

        KT_EXPECT_EQ(t, ret, 0);
        KT_EXPECT_EQ(t, flags, stalled ? 0ul : X86_EFLAGS_IF_BIT);
        KT_EXPECT_EQ(t, now_stalled, stalled || !hard_on);
        KT_EXPECT_EQ(t, regs.flags & X86_EFLAGS_IF, (frame_if && !stalled) ? (unsigned long)X86_EFLAGS_IF : 0ul);
        KT_EXPECT_EQ(t, regs.flags & ~(unsigned long)X86_EFLAGS_IF, 0x46ul);
        if (t->failures != failures) {
            ktest_fail(t, __FILE__, __LINE__, "hard %s, root %s, frame IF %d", hard_on ? "on" : "off",
                       stalled ? "stalled" : "unstalled", frame_if);
            break;
        }
    }
}

// The faulting address of a page fault is kept before anything else can
// fault; other traps leave the saved one alone.
void trap_prologue_keeps_cr2(ktest *t)
{
    x86_env env;
    unsigned long saved = read_cr2();
    struct pt_regs regs = {};
    regs.cs = __KERNEL_CS;
    unsigned long flags;
    __asm__ __volatile__("mov %0, %%cr2" : : "r"(0xdead1000ul));
    __oflux_trap_prologue(&regs, 14, &flags);
    KT_EXPECT_EQ(t, this_cpu_read(__oflux_cr2), 0xdead1000ul);
    __asm__ __volatile__("mov %0, %%cr2" : : "r"(0xbeef2000ul));
    __oflux_trap_prologue(&regs, 13, &flags);
    KT_EXPECT_EQ(t, this_cpu_read(__oflux_cr2), 0xdead1000ul);
    __asm__ __volatile__("mov %0, %%cr2" : : "r"(saved));
}

// A trap over the head domain that the co-kernel leaves alone moves the CPU
// to the root domain, with the report unless kernel code has a fix-up for
// it.
void trap_over_head_domain_falls_to_root(ktest *t)
{
    const unsigned long fixable = ex_insn_addr(&__start___ex_table[0]);
    const struct {
        unsigned long ip;
        unsigned long cs;
        bool reported;
    } cases[] = {
        {0xc0100000ul, __KERNEL_CS, true},
        {fixable, __KERNEL_CS, false},
        {fixable, __USER_CS, true},
    };
    KT_EXPECT(t, search_exception_tables(fixable) != nullptr);
    for (const auto &c : cases) {
        // The capture takes the console lock, which may sleep while
        // another CPU prints: it starts and ends outside the hard-off
        // stretch.
        ktest_capture_begin();
        int ret;
        bool root_now, hard_off;
        unsigned long flags = 0x1234, cr2;
        {
            x86_env env;
            hard_local_irq_disable();
            enter_test_head();
            struct pt_regs regs = {};
            regs.ip = c.ip;
            regs.cs = c.cs;
            regs.flags = X86_EFLAGS_IF;
            __asm__ __volatile__("mov %0, %%cr2" : : "r"(0xfeed3000ul));
            // A wake-up from another CPU may have asked for a reschedule:
            // the report must not take it.
            set_tsk_need_resched(current);
            ret = __oflux_trap_prologue(&regs, 14, &flags);
            root_now = __oflux_current_context() == __oflux_this_cpu_root_context();
            hard_off = hard_irqs_disabled();
            // Printed with a head domain present and interrupts off, the
            // report waits in the pipeline's buffer for the root domain to
            // flush it.
            oflux_head_domain = &oflux_root;
            __oflux_restore_root_nosync(X86_EFLAGS_IF_BIT);
            __oflux_root_sync();
            hard_local_irq_disable();
            cr2 = this_cpu_read(__oflux_cr2);
        }
        const char *out = ktest_capture_end();
        KT_EXPECT_EQ(t, ret, -1);
        KT_EXPECT(t, root_now);
        KT_EXPECT(t, hard_off);
        KT_EXPECT_EQ(t, flags, 0x1234ul);
        KT_EXPECT_EQ(t, cr2, 0xfeed3000ul);
        char want[96];
        snprintf(want, sizeof(want), "BUG: Unhandled exception over domain ktest-head at 0x%lx - switching to ROOT",
                 c.ip);
        KT_EXPECT_EQ(t, strstr(out, want) != nullptr, c.reported);
        // The reschedule asked for above, taken here.
        schedule();
    }
}

// ---- The idle halt.

// With something logged the halt replays it and does not halt (nothing
// would wake the CPU here: a halt would hang the case).
void halt_replays_instead_of_halting(ktest *t)
{
    x86_env env;
    unsigned int virq = oflux_alloc_virq();
    KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, virq, count_handler, nullptr, nullptr), 0);
    reset();
    local_irq_disable();
    oflux_raise_irq(virq);
    KT_EXPECT_EQ(t, nhandled, 0);
    __oflux_halt_root();
    KT_EXPECT_EQ(t, nhandled, 1);
    KT_EXPECT(t, !irqs_disabled());
    KT_EXPECT(t, !hard_irqs_disabled());
    oflux_free_irq(&oflux_root, virq);
    oflux_free_virq(virq);
}

// ---- Through the APIC driver.

// A driver of the test's own in force for a case: it records the register
// writes and IPIs of the test's CPU.  The driver is global, so the other
// CPUs go on running through it meanwhile: their calls must reach the real
// one, or an end of interrupt they write is lost and their local APIC
// blocks that priority class for good (no more ticks there).
struct apic_write {
    u32 reg, value;
};
apic_write writes[8];
int nwrites, nipis, ipi_vector;
struct cpumask ipi_mask;
struct apic *real_apic;
int recording_cpu = -1;
// Not on the stack: another CPU may still be calling through it just
// after the case put the real driver back.
struct apic recording_driver;

bool recording_here() { return raw_smp_processor_id() == READ_ONCE(recording_cpu); }

void record_write(u32 reg, u32 value)
{
    if (!recording_here()) {
        real_apic->write(reg, value);
        return;
    }
    if (nwrites < (int)ARRAY_SIZE(writes))
        writes[nwrites] = {reg, value};
    nwrites++;
}

void record_eoi_write(u32 reg, u32 value)
{
    if (!recording_here()) {
        real_apic->eoi_write(reg, value);
        return;
    }
    record_write(reg, value);
}

void record_ipi(const struct cpumask *mask, int vector)
{
    if (!recording_here()) {
        real_apic->send_IPI_mask(mask, vector);
        return;
    }
    nipis++;
    ipi_vector = vector;
    cpumask_copy(&ipi_mask, mask);
}

class test_apic_driver {
public:
    // Hardware interrupts are off on this CPU (x86_env), so it stays the
    // recording one for the whole case.
    test_apic_driver() : saved_(apic)
    {
        recording_driver = *saved_;
        recording_driver.name = "ktest";
        recording_driver.write = record_write;
        recording_driver.eoi_write = record_eoi_write;
        recording_driver.send_IPI_mask = record_ipi;
        real_apic = saved_;
        nwrites = nipis = 0;
        WRITE_ONCE(recording_cpu, raw_smp_processor_id());
        __atomic_store_n(&apic, &recording_driver, __ATOMIC_RELEASE);
    }
    ~test_apic_driver()
    {
        __atomic_store_n(&apic, saved_, __ATOMIC_RELEASE);
        WRITE_ONCE(recording_cpu, -1);
    }

private:
    struct apic *saved_;
};

// End of interrupt is a write of 0 to register 0xb0; a vector that names
// no IRQ still gets one when the local APIC delivered it.
void apic_end_of_interrupt(ktest *t)
{
    x86_env env;
    test_apic_driver drv;
    __oflux_noack_apic(OFLUX_SPURIOUS_APIC_IRQ, nullptr);
    KT_EXPECT_EQ(t, nwrites, 0);
    __oflux_ack_apic(OFLUX_APIC_TIMER_IRQ, nullptr);
    KT_EXPECT_EQ(t, nwrites, 1);
    KT_EXPECT_EQ(t, writes[0].reg, 0xb0u);
    KT_EXPECT_EQ(t, writes[0].value, 0u);

    oflux_stall_root();
    {
        borrowed_vector v(kVector, VECTOR_RETRIGGERED);
        arrive(kVector);
    }
    KT_EXPECT_EQ(t, nwrites, 2);
    KT_EXPECT_EQ(t, writes[1].reg, 0xb0u);
}

// An IPI goes to the CPUs of the mask but never to the sender; a mask of
// the sender alone sends nothing.
void ipis_skip_the_sender(ktest *t)
{
    x86_env env;
    test_apic_driver drv;
    unsigned int self = raw_smp_processor_id();
    struct cpumask mask;
    cpumask_clear(&mask);
    cpumask_set_cpu(self, &mask);
    oflux_send_ipi(OFLUX_RESCHEDULE_IRQ, &mask);
    KT_EXPECT_EQ(t, nipis, 0);

    cpumask_set_cpu(self ^ 1, &mask);
    cpumask_set_cpu(self ^ 2, &mask);
    oflux_send_ipi(OFLUX_RESCHEDULE_IRQ, &mask);
    KT_EXPECT_EQ(t, nipis, 1);
    KT_EXPECT_EQ(t, ipi_vector, 0xfd);
    KT_EXPECT(t, !cpumask_test_cpu(self, &ipi_mask));
    KT_EXPECT(t, cpumask_test_cpu(self ^ 1, &ipi_mask));
    KT_EXPECT(t, cpumask_test_cpu(self ^ 2, &ipi_mask));
    KT_EXPECT(t, hard_irqs_disabled()); // as the env left it
}

int naffinity;
bool affinity_forced;
struct cpumask affinity_seen;

int record_affinity(struct irq_data *, const struct cpumask *dest, bool force)
{
    naffinity++;
    affinity_forced = force;
    cpumask_copy(&affinity_seen, dest);
    return 0;
}

// The chip gets the online part of the mask, forced; a mask without an
// online CPU changes nothing.
void irq_affinity_through_the_chip(ktest *t)
{
    struct irq_desc *desc = irq_to_desc(3);
    struct irq_chip *saved = desc->irq_data.chip;
    struct irq_chip chip = *saved;
    chip.irq_set_affinity = record_affinity;
    desc->irq_data.chip = &chip;
    naffinity = 0;

    struct cpumask mask, expected;
    cpumask_clear(&mask);
    cpumask_clear(&expected);
    unsigned int offline = NR_CPUS;
    for (unsigned int cpu = 0; cpu < NR_CPUS && offline == NR_CPUS; cpu++) {
        if (!cpu_online(cpu))
            offline = cpu;
    }
    if (offline < NR_CPUS) {
        cpumask_set_cpu(offline, &mask);
        oflux_set_irq_affinity(3, &mask);
        KT_EXPECT_EQ(t, naffinity, 0);
    }

    // This CPU and, with others online, the last of them.
    unsigned int self = raw_smp_processor_id();
    cpumask_set_cpu(self, &mask);
    cpumask_set_cpu(self, &expected);
    unsigned int other = self;
    unsigned int cpu;
    for_each_online_cpu(cpu) other = cpu;
    cpumask_set_cpu(other, &mask);
    cpumask_set_cpu(other, &expected);
    oflux_set_irq_affinity(3, &mask);
    KT_EXPECT_EQ(t, naffinity, 1);
    KT_EXPECT(t, affinity_forced);
    KT_EXPECT(t, cpumask_equal(&affinity_seen, &expected));
    desc->irq_data.chip = saved;
}

// ---- What a co-kernel learns.

void sysinfo_describes_the_machine(ktest *t)
{
    struct oflux_sysinfo info;
    memset(&info, 0xa5, sizeof(info));
    KT_EXPECT_EQ(t, oflux_get_sysinfo(&info), 0);
    KT_EXPECT_EQ(t, info.sys_nr_cpus, (int)num_online_cpus());
    KT_EXPECT_EQ(t, info.sys_hrtimer_irq, per_cpu(oflux_percpu, 0).hrtimer_irq);
    KT_EXPECT_EQ(t, info.sys_hrclock_freq, info.sys_cpu_freq);
}

} // namespace

KTEST_SUITE(oflux_x86,
            KTEST_CASE(vector_dispatch_and_ack),
            KTEST_CASE(unassigned_vectors_stop_nothing),
            KTEST_CASE(tick_regs_follow_the_timer),
            KTEST_CASE(do_irq_calls_the_cookie_on_tick_regs),
            KTEST_CASE(entry_runs_the_c_routine_at_once),
            KTEST_CASE(pipeline_enabled_for_every_irq),
            KTEST_CASE(trap_prologue_over_root),
            KTEST_CASE(trap_prologue_keeps_cr2),
            KTEST_CASE(trap_over_head_domain_falls_to_root),
            KTEST_CASE(halt_replays_instead_of_halting),
            KTEST_CASE(apic_end_of_interrupt),
            KTEST_CASE(ipis_skip_the_sender),
            KTEST_CASE(irq_affinity_through_the_chip),
            KTEST_CASE(sysinfo_describes_the_machine));
