// The co-kernel end to end, through the real interrupt and trap entries:
// tcok takes the PIT's IRQ 0 and the CMOS clock's IRQ 8 ahead of the root
// domain, passes IRQs on to it or keeps them, holds the root domain back
// while its own stage is stalled, and consumes or declines traps raised
// over the head domain.
#include <tovix/extable.h>
#include <tovix/interrupt.h>
#include <tovix/kdebug.h>
#include <tovix/ktest.h>
#include <tovix/notifier.h>
#include <tovix/oflux.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/i8259.h>

#include "../irq/pc_clocks.h"
#include "cokernel_tcok.h"

using namespace pctest;

namespace {

// Hardware interrupts off at the start of each case; the processor's flag
// and the root stage come back as they were, and tcok is gone.
class e2e_env {
public:
    e2e_env()
    {
        hard_flags_ = hard_local_irq_save();
        root_stalled_ = oflux_test_root();
    }
    ~e2e_env()
    {
        hard_local_irq_disable();
        if (tcok::running())
            tcok::stop();
        __oflux_restore_root_nosync(root_stalled_ ? 0 : X86_EFLAGS_IF_BIT);
        hard_local_irq_restore(hard_flags_);
    }

private:
    unsigned long hard_flags_, root_stalled_;
};

// An 8259 line that no root handler asks for, on for the scope through
// the driver; masked again at the end, with the root domain's hold on it
// as it was.
class pic_line {
public:
    explicit pic_line(unsigned int irq)
        : irq_(irq), masked_(cached_irq_mask & (1u << irq)),
          locked_(oflux_root.irqs[irq].control & OFLUX_LOCK_FLAG)
    {
        legacy_pic->unmask(irq_);
    }
    ~pic_line()
    {
        if (masked_)
            legacy_pic->mask(irq_);
        if (!locked_)
            __oflux_unlock_irq(irq_);
    }
    pic_line(const pic_line &) = delete;
    pic_line &operator=(const pic_line &) = delete;

private:
    unsigned int irq_;
    bool masked_, locked_;
};

struct oflux_percpu_domain_data *root_stage() { return __oflux_this_cpu_root_context(); }

// Root interrupts on, hardware interrupts still off.
void root_unstalled_hard_off()
{
    local_irq_enable();
    hard_local_irq_disable();
}

// tcok registers, which prints, and printing from the root domain may turn
// hardware interrupts on: they go off again.
void start_tcok()
{
    tcok::start();
    hard_local_irq_disable();
}

// ---- The root domain's handler of IRQ 0.

volatile int root_calls;
bool check_order;
int order_faults; // root runs that no tcok run of their own came before

irqreturn_t root_pit(int, void *)
{
    if (check_order && tcok::seen.nirqs <= root_calls)
        order_faults++;
    root_calls = root_calls + 1;
    return IRQ_HANDLED;
}

void drop_stale_tick();

// Counting starts with no edge of the PIT waiting at the 8259.
void reset_counts(bool order)
{
    drop_stale_tick();
    tcok::reset();
    root_calls = 0;
    order_faults = 0;
    check_order = order;
}

// ---- IRQ 0 over the head domain.

// IRQ 0 from the PIT, claimed by the head domain, reaches tcok over the
// head domain while the root domain is stalled, and never the root domain.
// The timer's line needs no ending: its acknowledge leaves it unmasked.
void pit_ticks_reach_the_head_domain(ktest *t)
{
    borrowed_tick tick;
    e2e_env env;
    root_unstalled_hard_off();
    start_tcok();
    unsigned long root_irqs_before = root_stage()->irqall[0];
    KT_EXPECT_EQ(t, tcok::claim(0, tcok::RECORD), 0);
    {
        pic_line line(0);
        local_irq_disable();
        pit_periodic(1000);
        hard_local_irq_enable(); // the root stage stays stalled
        KT_EXPECT(t, spin_until([] { return tcok::seen.nirqs >= 5; }));
        hard_local_irq_disable();
    }
    int n = tcok::seen.nirqs;
    KT_EXPECT(t, n >= 5);
    for (int i = 0; i < n && i < 64; i++) {
        KT_EXPECT_EQ(t, tcok::seen.irqs[i].irq, 0u);
        KT_EXPECT(t, tcok::seen.irqs[i].over_head);
        KT_EXPECT(t, tcok::seen.irqs[i].hard_off);
        KT_EXPECT(t, tcok::seen.irqs[i].root_stalled);
    }
    KT_EXPECT_EQ(t, root_stage()->irqall[0], root_irqs_before);
    KT_EXPECT(t, irqs_disabled());
}

// One PIT interrupt, latched at the 8259 with hardware interrupts off
// (and the line on): once they are on it comes in as exactly one, merged
// with any older edge the request register still held.  Ticks one at a
// time, so that none arrives while the last one's handlers still run.
void latch_one_tick()
{
    pit_one_shot(PIT_HZ / 1000);
    spin_until([] { return pit_output_high() && legacy_pic->irq_pending(0); });
}

// The kernel's periodic tick runs on while IRQ 0 is borrowed, and one of
// its edges may still wait at the 8259 once the line is claimed.  A later
// one-shot's edge would merge with it, or reach the 8259 after it was
// taken: two interrupts for one tick.  Reprogramming the PIT lowers its
// line at once, so a request seen while the new count's output is still
// low is an old one: it is let in, and the PIT's last one-shot is taken
// too, leaving the PIT's output high and nothing pending.
void drop_stale_tick()
{
    for (;;) {
        pit_one_shot(PIT_HZ / 1000);
        bool stale = legacy_pic->irq_pending(0);
        if (pit_output_high())
            continue; // the new edge may be in already: look again
        if (!stale)
            break;
        hard_local_irq_enable();
        spin_until([] { return !legacy_pic->irq_pending(0); });
        hard_local_irq_disable();
    }
    spin_until([] { return pit_output_high() && legacy_pic->irq_pending(0); });
    hard_local_irq_enable();
    spin_until([] { return !legacy_pic->irq_pending(0); });
    hard_local_irq_disable();
}

// Lets the latched tick in and waits until count() reaches n.
template <typename F> bool take_tick(int n, F count)
{
    hard_local_irq_enable();
    bool ok = spin_until([&] { return count() >= n; });
    hard_local_irq_disable();
    return ok;
}

int tcok_runs() { return tcok::seen.nirqs; }
int root_runs() { return root_calls; }

// With a root handler on IRQ 0 as well: tcok runs first on every tick, and
// the root handler runs once for each tick tcok passes on, right after it
// in the same interrupt; a tick tcok keeps never reaches the root domain;
// and once tcok is gone, the ticks reach the root handler alone again.
void pit_irq_reaches_root_only_when_passed_on(ktest *t)
{
    borrowed_tick tick;
    e2e_env env;
    static int dev;
    root_unstalled_hard_off();
    KT_EXPECT_EQ(t, request_irq(0, root_pit, 0, "ktest-pit", &dev), 0);
    start_tcok();
    KT_EXPECT_EQ(t, tcok::claim(0, tcok::PASS_ON), 0);
    reset_counts(true);
    for (int i = 1; i <= 3; i++) {
        latch_one_tick();
        KT_EXPECT(t, take_tick(i, tcok_runs));
        KT_EXPECT_EQ(t, tcok::seen.nirqs, i);
        KT_EXPECT_EQ(t, root_calls, i);
    }
    KT_EXPECT_EQ(t, order_faults, 0);
    for (int i = 0; i < tcok::seen.nirqs; i++) {
        KT_EXPECT_EQ(t, tcok::seen.irqs[i].irq, 0u);
        KT_EXPECT(t, tcok::seen.irqs[i].over_head);
        KT_EXPECT(t, !tcok::seen.irqs[i].root_stalled);
    }

    // Kept by tcok.
    tcok::release(0);
    KT_EXPECT_EQ(t, tcok::claim(0, tcok::RECORD), 0);
    reset_counts(false);
    unsigned long root_logged = root_stage()->irqall[0];
    for (int i = 1; i <= 3; i++) {
        latch_one_tick();
        KT_EXPECT(t, take_tick(i, tcok_runs));
    }
    KT_EXPECT_EQ(t, tcok::seen.nirqs, 3);
    KT_EXPECT_EQ(t, root_calls, 0);
    KT_EXPECT_EQ(t, root_stage()->irqall[0], root_logged);

    // tcok gone: the root domain's own path.
    tcok::stop();
    hard_local_irq_disable();
    KT_EXPECT(t, oflux_head_domain == &oflux_root);
    for (int i = 1; i <= 3; i++) {
        latch_one_tick();
        KT_EXPECT(t, take_tick(i, root_runs));
        KT_EXPECT_EQ(t, root_calls, i);
    }
    KT_EXPECT_EQ(t, tcok::seen.nirqs, 3);
    KT_EXPECT_EQ(t, root_stage()->irqall[0], root_logged + 3);

    free_irq(0, &dev);
}

// While the head stage is stalled, ticks are logged in its log and
// nothing runs, neither tcok nor, behind it, the root domain.  Unstalling
// the head stage replays its log (three ticks, one bit: one run), and
// what tcok passed on then reaches the root handler, after tcok.
void stalled_head_holds_back_the_root(ktest *t)
{
    borrowed_tick tick;
    e2e_env env;
    static int dev;
    root_unstalled_hard_off();
    KT_EXPECT_EQ(t, request_irq(0, root_pit, 0, "ktest-pit", &dev), 0);
    start_tcok();
    KT_EXPECT_EQ(t, tcok::claim(0, tcok::PASS_ON), 0);
    reset_counts(true);
    struct oflux_percpu_domain_data *head = __oflux_this_cpu_head_context();
    const unsigned long *logged = &head->irqall[0];
    unsigned long start = *logged;

    KT_EXPECT_EQ(t, __oflux_test_and_stall_head(), 0ul);
    for (int i = 1; i <= 3; i++) {
        latch_one_tick();
        KT_EXPECT(t, take_tick(i, [&] { return (int)(*logged - start); }));
    }
    KT_EXPECT_EQ(t, *logged - start, 3ul);
    KT_EXPECT_EQ(t, tcok::seen.nirqs, 0);
    KT_EXPECT_EQ(t, root_calls, 0);
    KT_EXPECT(t, oflux_log_pending(head));
    KT_EXPECT(t, !oflux_log_pending(root_stage()));

    oflux_unstall_head();
    hard_local_irq_disable();
    KT_EXPECT_EQ(t, tcok::seen.nirqs, 1);
    KT_EXPECT_EQ(t, root_calls, 1);
    KT_EXPECT_EQ(t, order_faults, 0);
    KT_EXPECT(t, !oflux_log_pending(head));
    KT_EXPECT(t, !oflux_log_pending(root_stage()));

    free_irq(0, &dev);
    tcok::stop();
}

// ---- IRQ 8, a slave line claimed by tcok.

void serve_rtc(unsigned int irq)
{
    if (irq == 8)
        rtc_ack();
}

// The early acknowledge masks an 8259 line other than the timer's: a line
// the co-kernel does not end stays masked, and the clock's next request
// waits at the slave; one the co-kernel ends keeps arriving.  The root
// domain sees none of them.
void claimed_slave_line_ended_by_tcok(ktest *t)
{
    e2e_env env;
    root_unstalled_hard_off();
    start_tcok();
    tcok::seen.serve_device = serve_rtc;
    KT_EXPECT_EQ(t, tcok::claim(8, tcok::RECORD), 0);
    unsigned long root_logged = root_stage()->irqall[8];
    {
        pic_line line(8);
        rtc_periodic rtc(RTC_RATE_1024HZ);
        hard_local_irq_enable();
        KT_EXPECT(t, spin_until([] { return tcok::seen.nirqs >= 1 && legacy_pic->irq_pending(8); }));
        hard_local_irq_disable();
        KT_EXPECT_EQ(t, tcok::seen.nirqs, 1);
        KT_EXPECT(t, cached_irq_mask & (1u << 8));

        tcok::release(8);
        KT_EXPECT_EQ(t, tcok::claim(8, tcok::UNMASK_PIC), 0);
        legacy_pic->unmask(8); // the request waiting at the slave comes in
        hard_local_irq_enable();
        KT_EXPECT(t, spin_until([] { return tcok::seen.nirqs >= 10; }));
        // The clock stops with the line on: an edge latched on the way is
        // taken before the line goes.
    }
    hard_local_irq_disable();
    int n = tcok::seen.nirqs;
    KT_EXPECT(t, n >= 10);
    for (int i = 0; i < n && i < 64; i++) {
        KT_EXPECT_EQ(t, tcok::seen.irqs[i].irq, 8u);
        KT_EXPECT(t, tcok::seen.irqs[i].over_head);
    }
    KT_EXPECT_EQ(t, root_stage()->irqall[8], root_logged);
    KT_EXPECT(t, cached_irq_mask & (1u << 8));
}

// ---- Traps over the head domain.

void breakpoint_over_head() { __asm__ __volatile__("int3" ::: "memory"); }

// A breakpoint over the head domain is offered to tcok's trap hook, which
// consumes it: the trap handler returns at once and the code goes on.
void breakpoint_consumed_over_head(ktest *t)
{
    e2e_env env;
    local_irq_enable();
    tcok::start();
    tcok::seen.consume = 1ull << 3;
    tcok::run_over_head(breakpoint_over_head);
    KT_EXPECT_EQ(t, tcok::seen.ntraps, 1);
    KT_EXPECT_EQ(t, tcok::seen.traps[0].trap, 3);
    KT_EXPECT(t, tcok::seen.traps[0].over_head);
    KT_EXPECT(t, __oflux_root_p());
}

// What the root domain's side of a declined trap saw.
int int3_notes;
bool int3_over_root;
unsigned long int3_resume; // the address after the int3
bool root_after_trap;
int fixup_ran;

int take_int3(struct notifier_block *, unsigned long action, void *)
{
    if (action != DIE_INT3)
        return NOTIFY_DONE;
    int3_notes++;
    int3_over_root = __oflux_root_p();
    return NOTIFY_STOP;
}

struct notifier_block int3_nb = {take_int3, nullptr, 0};

void declined_breakpoint()
{
    __asm__ __volatile__("int3\n"
                         "1: movl $1b, %0"
                         : "=m"(int3_resume)
                         :
                         : "memory");
    root_after_trap = __oflux_root_p();
}

void declined_fault_with_fixup()
{
    int f = 0;
    __asm__ __volatile__("1: ud2\n"
                         "2:\n"
                         ".pushsection .fixup, \"ax\"\n"
                         "3: movl $1, %0\n"
                         "   jmp 2b\n"
                         ".popsection\n" _ASM_EXTABLE(1b, 3b)
                         : "+m"(f));
    fixup_ran = f;
    root_after_trap = __oflux_root_p();
}

// A trap over the head domain that tcok's hook declines: the CPU goes
// over to the root domain, which handles the trap and in which the
// interrupted code then goes on.  Without a fixup that is a bug of the
// co-kernel, and said so; a fault with its fixup (a user copy) is not.
void declined_trap_over_head_goes_to_root(ktest *t)
{
    e2e_env env;
    local_irq_enable();
    tcok::start();
    register_die_notifier(&int3_nb);
    int3_notes = 0;
    root_after_trap = false;

    ktest_capture_begin();
    tcok::run_over_head(declined_breakpoint);
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, tcok::seen.ntraps, 1);
    KT_EXPECT_EQ(t, tcok::seen.traps[0].trap, 3);
    KT_EXPECT(t, tcok::seen.traps[0].over_head);
    KT_EXPECT_EQ(t, int3_notes, 1);
    KT_EXPECT(t, int3_over_root);
    KT_EXPECT(t, root_after_trap);
    char line[96];
    snprintf(line, sizeof(line), "BUG: Unhandled exception over domain tcok at 0x%lx - switching to ROOT\n",
             int3_resume);
    KT_EXPECT(t, strstr(out, line) != nullptr);
    unregister_die_notifier(&int3_nb);

    tcok::reset();
    root_after_trap = false;
    fixup_ran = 0;
    ktest_capture_begin();
    tcok::run_over_head(declined_fault_with_fixup);
    out = ktest_capture_end();
    KT_EXPECT_EQ(t, tcok::seen.ntraps, 1);
    KT_EXPECT_EQ(t, tcok::seen.traps[0].trap, 6);
    KT_EXPECT(t, tcok::seen.traps[0].over_head);
    KT_EXPECT_EQ(t, fixup_ran, 1);
    KT_EXPECT(t, root_after_trap);
    KT_EXPECT(t, !strstr(out, "Unhandled exception over domain"));
    KT_EXPECT(t, __oflux_root_p());
}

} // namespace

KTEST_SUITE(cokernel_e2e,
            KTEST_CASE(pit_ticks_reach_the_head_domain),
            KTEST_CASE(pit_irq_reaches_root_only_when_passed_on),
            KTEST_CASE(stalled_head_holds_back_the_root),
            KTEST_CASE(claimed_slave_line_ended_by_tcok),
            KTEST_CASE(breakpoint_consumed_over_head),
            KTEST_CASE(declined_trap_over_head_goes_to_root));
