// The generic IRQ layer's watchdogs and steering: spurious-interrupt
// detection and misrouted-IRQ polling, autoprobing, affinity setters with
// deferred moves and notifiers, and the /proc/irq directories.  Each case
// works on IRQs of its own, bound to a fake chip that records what is done
// to it.
#include <tovix/bitmap.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/slab.h>
#include <tovix/stop_machine.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>

#include "../irq/irq_ktest_util.h"

using namespace irqtest;

namespace {

// ---- A fake chip that can move lines.

struct affinity_log {
    int calls;
    int ret; // the chip's answer
    cpumask last;
};
affinity_log aff;

int fake_set_affinity(struct irq_data *d, const struct cpumask *dest, bool)
{
    fake_log("set_affinity", d);
    aff.calls++;
    cpumask_copy(&aff.last, dest);
    return aff.ret;
}

void aff_reset()
{
    fake_reset();
    aff = affinity_log{};
    aff.ret = IRQ_SET_MASK_OK;
}

constinit struct irq_chip plain_chip = fake_chip_template("fake");
constinit struct irq_chip moving_chip = [] {
    struct irq_chip c = fake_chip_template("fake-moving");
    c.irq_set_affinity = fake_set_affinity;
    return c;
}();

// ---- Handlers that count and answer what the case says.

struct handler_state {
    unsigned int calls;
    unsigned int none_first; // answer IRQ_NONE for this many calls
    irqreturn_t ret;         // then this
};

irqreturn_t scripted_handler(int, void *dev_id)
{
    auto *h = static_cast<handler_state *>(dev_id);
    h->calls++;
    if (h->calls <= h->none_first)
        return IRQ_NONE;
    return h->ret;
}

struct irqaction make_action(handler_state *h, unsigned int flags, const char *name = "gtest")
{
    struct irqaction a{};
    a.handler = scripted_handler;
    a.dev_id = h;
    a.flags = flags;
    a.name = name;
    return a;
}

// Chip, simple flow and one action, the line enabled.
void bind(struct irq_desc *d, struct irq_chip *chip, struct irqaction *a)
{
    irq_set_chip_and_handler_name(d->irq_data.irq, chip, handle_simple_irq, "test");
    if (a) {
        a->irq = d->irq_data.irq;
        a->next = nullptr;
    }
    d->action = a;
    irqd_clr(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
    d->depth = 0;
    d->irq_count = 0;
    d->irqs_unhandled = 0;
}

// Puts irqfixup back at the end of the case.
class fixup_mode {
public:
    explicit fixup_mode(int mode) : old_(irqfixup) { irqfixup = mode; }
    ~fixup_mode() { irqfixup = old_; }

private:
    int old_;
};

// Runs fn on this CPU while every CPU holds its root stage stalled, so
// that no tick anywhere moves jiffies meanwhile.  Stalling this CPU alone
// is not enough with several: another CPU's tick (or its wake from idle)
// moves jiffies while the host has this one descheduled, and a gap of 25
// jiffies between two unhandled interrupts rightly starts their count
// afresh.
template <typename F> void with_jiffies_held(F fn)
{
    stop_machine([](void *p) { return (*static_cast<F *>(p))(), 0; }, &fn, cpumask_of(raw_smp_processor_id()));
}

// A line disabled as spurious is polled until it is taken off the poll.
void stop_polling(struct irq_desc *d)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&d->lock, flags);
    istate_clr(d, IRQS_SPURIOUS_DISABLED);
    raw_spin_unlock_irqrestore(&d->lock, flags);
    // A poll that looked at the bit before it went finishes meanwhile.
    msleep(20);
}

// ---- Spurious detection.

// One window of 100,000 interrupts, `unhandled` of them unanswered, all
// within one jiffy: more than 99,900 disable the line, which is then
// polled.
void window_disables_a_stuck_line(ktest *t)
{
    struct {
        unsigned int unhandled;
        bool disabled;
    } cases[] = {{99901, true}, {99900, false}, {100000, true}, {0, false}};
    for (auto &c : cases) {
        test_irq ti(t);
        struct irq_desc *d = ti.desc();
        handler_state h{0, c.unhandled, IRQ_HANDLED};
        struct irqaction a = make_action(&h, IRQ_REQ_SHARED);
        bind(d, &plain_chip, &a);

        capture cap;
        with_jiffies_held([&] {
            root_stalled s;
            for (unsigned int i = 0; i < 100000; i++)
                generic_handle_irq(ti.irq());
        });
        const char *log = cap.finish();
        // With "irqpoll" every tick since may have tried the shared line too.
        KT_EXPECT(t, h.calls >= 100000u);
        KT_EXPECT_EQ(t, istate_has(d, IRQS_SPURIOUS_DISABLED), c.disabled);
        KT_EXPECT_EQ(t, irqd_has(d, IRQD_IRQ_DISABLED), c.disabled);
        KT_EXPECT_EQ(t, d->depth, c.disabled ? 1u : 0u);
        KT_EXPECT_EQ(t, d->irq_count, 0u);
        KT_EXPECT_EQ(t, d->irqs_unhandled, 0u);
        char msg[48];
        snprintf(msg, sizeof(msg), "Disabling IRQ #%u\n", ti.irq());
        KT_EXPECT_EQ(t, contains(log, msg), c.disabled);
        snprintf(msg, sizeof(msg), "irq %u: nobody cared", ti.irq());
        KT_EXPECT_EQ(t, contains(log, msg), c.disabled);

        if (!c.disabled)
            continue;
        // Polled every 25 jiffies from now on, disabled as it is.  The
        // bound is only there to end a broken run.
        unsigned int before = h.calls;
        for (int i = 0; i < 100 && h.calls < before + 2; i++)
            msleep(50);
        KT_EXPECT(t, h.calls >= before + 2);
        KT_EXPECT(t, irqd_has(d, IRQD_IRQ_DISABLED));
        stop_polling(d);
    }
}

// Unhandled interrupts more than 25 jiffies apart start the count afresh.
void sparse_unhandled_do_not_accumulate(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    handler_state h{0, ~0u, IRQ_NONE};
    struct irqaction a = make_action(&h, 0);
    bind(d, &plain_chip, &a);
    for (int i = 0; i < 3; i++) {
        {
            root_stalled s;
            generic_handle_irq(ti.irq());
        }
        KT_EXPECT_EQ(t, d->irqs_unhandled, 1u);
        msleep(110); // at least 27 jiffies at 250 Hz
    }
    // Two close together do add up.
    with_jiffies_held([&] {
        root_stalled s;
        generic_handle_irq(ti.irq());
        generic_handle_irq(ti.irq());
    });
    KT_EXPECT_EQ(t, d->irqs_unhandled, 2u);
}

// A handler answering 4 is reported with the value, and not counted; the
// reports stop after 100.
void bogus_return_values_are_reported_a_hundred_times(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    handler_state h{0, 0, (irqreturn_t)4};
    struct irqaction a = make_action(&h, 0);
    bind(d, &plain_chip, &a);
    char msg[48];
    snprintf(msg, sizeof(msg), "irq event %u: bogus return value 4\n", ti.irq());

    unsigned int reports = 0;
    bool last_printed = true;
    for (int i = 0; i < 101; i++) {
        capture cap;
        {
            root_stalled s;
            generic_handle_irq(ti.irq());
        }
        last_printed = contains(cap.finish(), msg);
        reports += last_printed;
    }
    KT_EXPECT_EQ(t, reports, 100u);
    KT_EXPECT(t, !last_printed);
    KT_EXPECT_EQ(t, d->irq_count, 0u);
    KT_EXPECT_EQ(t, d->irqs_unhandled, 0u);
}

// A line whose primary handler only wakes its thread is judged by what
// the thread did by the next interrupt.
void thread_only_lines_are_judged_by_their_thread(ktest *t)
{
    struct {
        bool thread_handles;
        bool disabled;
    } cases[] = {{true, false}, {false, true}};
    for (auto &c : cases) {
        test_irq ti(t);
        struct irq_desc *d = ti.desc();
        bind(d, &plain_chip, nullptr);
        capture cap;
        unsigned int count_after_first = ~0u;
        with_jiffies_held([&] {
            root_stalled s;
            // The first interrupt only defers the check.
            note_interrupt(ti.irq(), d, IRQ_WAKE_THREAD);
            count_after_first = d->irq_count;
            for (unsigned int i = 0; i < 100000; i++) {
                if (c.thread_handles)
                    atomic_inc(&d->threads_handled);
                note_interrupt(ti.irq(), d, IRQ_WAKE_THREAD);
            }
        });
        KT_EXPECT_EQ(t, count_after_first, 0u);
        KT_EXPECT_EQ(t, istate_has(d, IRQS_SPURIOUS_DISABLED), c.disabled);
        if (c.disabled)
            stop_polling(d);
    }
}

// ---- Misrouted interrupts.

void misrouted_search_tries_other_shared_lines(ktest *t)
{
    struct {
        const char *what;
        int fixup;
        bool irq0;            // the interrupt is IRQ 0's
        irqreturn_t a_ret;    // what the line's own chain said
        unsigned int a_flags; // its first action's flags
        unsigned int b_flags; // the other line's
        bool b_disabled, b_inprogress;
        irqreturn_t b_ret;
        unsigned int b_calls;
        bool b_pending;
        unsigned int a_unhandled;
    } cases[] = {
        {"off", 0, false, IRQ_NONE, 0, IRQ_REQ_SHARED, false, false, IRQ_HANDLED, 0, false, 1},
        {"fixup finds it", 1, false, IRQ_NONE, 0, IRQ_REQ_SHARED, false, false, IRQ_HANDLED, 1, false, 0},
        {"fixup, nobody", 1, false, IRQ_NONE, 0, IRQ_REQ_SHARED, false, false, IRQ_NONE, 1, false, 1},
        {"fixup, handled", 1, false, IRQ_HANDLED, 0, IRQ_REQ_SHARED, false, false, IRQ_HANDLED, 0, false, 0},
        {"poll, IRQPOLL line", 2, false, IRQ_HANDLED, IRQ_REQ_IRQPOLL, IRQ_REQ_SHARED, false, false, IRQ_HANDLED, 1,
         false, 0},
        {"poll, plain line", 2, false, IRQ_HANDLED, 0, IRQ_REQ_SHARED, false, false, IRQ_HANDLED, 0, false, 0},
        {"poll, IRQ 0", 2, true, IRQ_HANDLED, 0, IRQ_REQ_SHARED, false, false, IRQ_HANDLED, 1, false, 0},
        {"not shared", 1, false, IRQ_NONE, 0, 0, false, false, IRQ_HANDLED, 0, false, 1},
        {"a timer", 1, false, IRQ_NONE, 0, IRQ_REQ_SHARED | IRQ_REQ_TIMER, false, false, IRQ_HANDLED, 0, false, 1},
        {"disabled", 1, false, IRQ_NONE, 0, IRQ_REQ_SHARED, true, false, IRQ_HANDLED, 0, false, 1},
        {"in progress", 1, false, IRQ_NONE, 0, IRQ_REQ_SHARED, false, true, IRQ_HANDLED, 0, true, 1},
    };
    for (auto &c : cases) {
        fixup_mode fm(c.fixup);
        test_irq ta(t), tb(t);
        handler_state ha{0, 0, IRQ_HANDLED}, hb{0, 0, c.b_ret};
        struct irqaction a = make_action(&ha, c.a_flags), b = make_action(&hb, c.b_flags);
        // Stalled from binding to the checks: with "irqpoll" a tick would
        // try the other line on its own.
        root_stalled s;
        bind(ta.desc(), &plain_chip, &a);
        bind(tb.desc(), &plain_chip, &b);
        if (c.b_disabled)
            irqd_set(tb.desc(), IRQD_IRQ_DISABLED);
        if (c.b_inprogress)
            irqd_set(tb.desc(), IRQD_IRQ_INPROGRESS);

        unsigned int irq = c.irq0 ? 0 : ta.irq();
        struct irq_desc *d = irq_to_desc(irq);
        unsigned int unhandled0 = d->irqs_unhandled;
        note_interrupt(irq, d, c.a_ret);
        if (hb.calls != c.b_calls || istate_has(tb.desc(), IRQS_PENDING) != c.b_pending)
            ktest_fail(t, __FILE__, __LINE__, "%s: other line ran %u times, pending %d", c.what, hb.calls,
                       istate_has(tb.desc(), IRQS_PENDING));
        if (!c.irq0 && d->irqs_unhandled != c.a_unhandled)
            ktest_fail(t, __FILE__, __LINE__, "%s: unhandled %u", c.what, d->irqs_unhandled);
        if (c.irq0)
            d->irqs_unhandled = unhandled0;
        irqd_clr(tb.desc(), IRQD_IRQ_INPROGRESS);
        KT_EXPECT(t, !istate_has(tb.desc(), IRQS_POLL_INPROGRESS));
    }
}

// ---- Autoprobing.

// Every other line is kept out of the probe, so that only the case's two
// lines can answer whatever the machine does meanwhile.
class probe_fixture {
public:
    probe_fixture(ktest *t, unsigned int a, unsigned int b)
    {
        words_ = BITS_TO_LONGS((unsigned int)nr_irqs);
        had_ = static_cast<bitmap_word *>(kzalloc(words_ * sizeof(bitmap_word), GFP_KERNEL_CTX));
        KT_EXPECT(t, had_ != nullptr);
        n_ = (unsigned int)nr_irqs;
        for (unsigned int i = 0; had_ && i < n_; i++) {
            struct irq_desc *d = irq_to_desc(i);
            if (!d || i == a || i == b)
                continue;
            if (irq_settings_has(d, IRQ_NOPROBE))
                set_bit(i, had_);
            else
                irq_set_noprobe(i);
        }
    }
    ~probe_fixture()
    {
        for (unsigned int i = 0; had_ && i < n_; i++)
            if (irq_to_desc(i) && !test_bit(i, had_))
                irq_set_probe(i);
        kfree(had_);
    }

private:
    bitmap_word *had_ = nullptr;
    unsigned int words_ = 0, n_ = 0;
};

void probe_finds_the_line_that_fired(ktest *t)
{
    struct {
        bool fire_a, fire_b;
        int expect; // 1: a, 2: b, -1: minus the lower, 0: none
    } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 2}, {true, true, -1}};
    for (auto &c : cases) {
        test_irq ta(t), tb(t);
        test_irq *lines[] = {&ta, &tb};
        for (auto *ti : lines) {
            bind(ti->desc(), &plain_chip, nullptr);
            irq_set_probe(ti->irq());
        }
        probe_fixture pf(t, ta.irq(), tb.irq());
        fake_reset();

        unsigned long mask = probe_irq_on();
        KT_EXPECT(t, istate_has(ta.desc(), IRQS_AUTODETECT));
        KT_EXPECT(t, istate_has(tb.desc(), IRQS_AUTODETECT));
        if (ta.irq() < 32)
            KT_EXPECT(t, mask & (1ul << ta.irq()));
        {
            root_stalled s;
            if (c.fire_a)
                generic_handle_irq(ta.irq());
            if (c.fire_b)
                generic_handle_irq(tb.irq());
        }
        int got = probe_irq_off(mask);
        unsigned int lo = ta.irq() < tb.irq() ? ta.irq() : tb.irq();
        int want = c.expect == 1 ? (int)ta.irq() : c.expect == 2 ? (int)tb.irq() : c.expect < 0 ? -(int)lo : 0;
        KT_EXPECT_EQ(t, got, want);
        KT_EXPECT(t, !istate_has(ta.desc(), IRQS_AUTODETECT));
        KT_EXPECT(t, !istate_has(tb.desc(), IRQS_AUTODETECT));
    }
}

// ---- Affinity.

cpumask mask_of(unsigned int bits)
{
    cpumask m;
    cpumask_clear(&m);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (bits & (1u << cpu))
            cpumask_set_cpu(cpu, &m);
    return m;
}

unsigned int bits_of(const cpumask *m) { return m->bits[0] & 0xffu; }

void set_all(cpumask *m) { cpumask_setall(m); }

// A line that may move from process context moves now; the chip's answer
// says whether the layer records the mask.
void set_affinity_moves_now_by_the_chips_answer(ktest *t)
{
    struct {
        int chip_ret;
        int ret;
        bool copied;
    } cases[] = {{IRQ_SET_MASK_OK, 0, true}, {IRQ_SET_MASK_OK_NOCOPY, 0, false}, {-ENOSPC, -ENOSPC, false}};
    for (auto &c : cases) {
        test_irq ti(t);
        struct irq_desc *d = ti.desc();
        bind(d, &moving_chip, nullptr);
        irq_set_status_flags(ti.irq(), IRQ_MOVE_PCNTXT);
        irqd_set(d, IRQD_MOVE_PCNTXT);
        set_all(&d->irq_data.affinity);
        aff_reset();
        aff.ret = c.chip_ret;
        cpumask m = mask_of(1);
        KT_EXPECT_EQ(t, irq_set_affinity(ti.irq(), &m), c.ret);
        KT_EXPECT_EQ(t, aff.calls, 1);
        KT_EXPECT_EQ(t, bits_of(&d->irq_data.affinity), c.copied ? 1u : 0xffu);
        KT_EXPECT(t, irqd_has(d, IRQD_AFFINITY_SET));
        KT_EXPECT(t, !irqd_has(d, IRQD_SETAFFINITY_PENDING));
    }
}

// Without process-context moves the mask waits for the next interrupt's
// acknowledge, which moves the line while it is masked.
void deferred_move_happens_at_the_next_interrupt(ktest *t)
{
    struct {
        const char *what;
        unsigned int pending;
        bool masked, disabled;
        const char *log;
        bool still_pending;
        unsigned int affinity;
    } cases[] = {
        {"unmasked", 0x1, false, false, "mask set_affinity unmask ", false, 0x1},
        {"masked", 0x1, true, false, "set_affinity ", false, 0x1},
        {"disabled", 0x1, false, true, "", true, 0xff},
        {"offline CPUs only", 0x80, false, false, "mask unmask ", false, 0xff},
    };
    for (auto &c : cases) {
        test_irq ti(t);
        struct irq_desc *d = ti.desc();
        bind(d, &moving_chip, nullptr);
        set_all(&d->irq_data.affinity);
        aff_reset();
        cpumask m = mask_of(c.pending);
        KT_EXPECT_EQ(t, irq_set_affinity(ti.irq(), &m), 0);
        KT_EXPECT_EQ(t, aff.calls, 0);
        KT_EXPECT(t, irqd_has(d, IRQD_SETAFFINITY_PENDING));
        KT_EXPECT_EQ(t, bits_of(&d->pending_mask), c.pending);

        if (c.masked)
            irqd_set(d, IRQD_IRQ_MASKED);
        if (c.disabled)
            irqd_set(d, IRQD_IRQ_DISABLED);
        {
            unsigned long flags;
            raw_spin_lock_irqsave(&d->lock, flags);
            irq_move_irq(&d->irq_data);
            raw_spin_unlock_irqrestore(&d->lock, flags);
        }
        if (strcmp(fake.log, c.log) || irqd_has(d, IRQD_SETAFFINITY_PENDING) != c.still_pending ||
            bits_of(&d->irq_data.affinity) != c.affinity)
            ktest_fail(t, __FILE__, __LINE__, "%s: chip saw \"%s\", pending %d, affinity %x", c.what, fake.log,
                       irqd_has(d, IRQD_SETAFFINITY_PENDING), bits_of(&d->irq_data.affinity));
    }
}

void only_balanced_lines_with_a_moving_chip_can_be_set(ktest *t)
{
    struct {
        struct irq_chip *chip;
        unsigned int irqd;
        bool can;
    } cases[] = {
        {&moving_chip, 0, true},
        {&plain_chip, 0, false},
        {&moving_chip, IRQD_PER_CPU, false},
        {&moving_chip, IRQD_NO_BALANCING, false},
    };
    for (auto &c : cases) {
        test_irq ti(t);
        bind(ti.desc(), c.chip, nullptr);
        irqd_set(ti.desc(), c.irqd);
        KT_EXPECT_EQ(t, irq_can_set_affinity(ti.irq()), c.can ? 1 : 0);
    }
    // The setter refuses a chip that cannot move lines, and a missing IRQ.
    test_irq ti(t);
    bind(ti.desc(), &plain_chip, nullptr);
    cpumask m = mask_of(1);
    KT_EXPECT_EQ(t, irq_set_affinity(ti.irq(), &m), -EINVAL);
    KT_EXPECT_EQ(t, irq_set_affinity(IRQ_BITMAP_BITS, &m), -EINVAL);
    KT_EXPECT_EQ(t, irq_set_affinity_hint(IRQ_BITMAP_BITS, &m), -EINVAL);
    KT_EXPECT_EQ(t, irq_set_affinity_hint(ti.irq(), &m), 0);
    KT_EXPECT(t, ti.desc()->affinity_hint == &m);
    irq_set_affinity_hint(ti.irq(), nullptr);
}

// The notifier hears the mask in force and is released exactly once,
// however many changes were queued.
struct notify_log {
    struct irq_affinity_notify n;
    int notified;
    unsigned int last;
    int released;
};
notify_log nl;

void on_notify(struct irq_affinity_notify *, const struct cpumask *mask)
{
    nl.notified++;
    nl.last = bits_of(mask);
}
void on_release(struct kref *) { nl.released++; }

void affinity_notifier_hears_changes_and_is_released_once(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    bind(d, &moving_chip, nullptr);
    irqd_set(d, IRQD_MOVE_PCNTXT);
    aff_reset();
    nl = notify_log{};
    nl.n.notify = on_notify;
    nl.n.release = on_release;
    KT_EXPECT_EQ(t, irq_set_affinity_notifier(ti.irq(), &nl.n), 0);

    // Two changes before the work can run: the second finds it queued.
    cpumask m = mask_of(1);
    preempt_disable();
    irq_set_affinity(ti.irq(), &m);
    irq_set_affinity(ti.irq(), &m);
    preempt_enable();
    flush_work(&nl.n.work);
    KT_EXPECT(t, nl.notified >= 1);
    KT_EXPECT_EQ(t, nl.last, 1u);
    KT_EXPECT_EQ(t, nl.released, 0);

    KT_EXPECT_EQ(t, irq_set_affinity_notifier(ti.irq(), nullptr), 0);
    flush_work(&nl.n.work);
    KT_EXPECT_EQ(t, nl.released, 1);
    KT_EXPECT_EQ(t, irq_set_affinity_notifier(IRQ_BITMAP_BITS, &nl.n), -EINVAL);
}

// The first request picks the CPUs: an earlier choice while one of its
// CPUs is online, else the default set, always cut to online CPUs.
void first_request_chooses_online_cpus(ktest *t)
{
    // The default set is every CPU: without an earlier choice that still
    // has an online CPU, the choice is whichever are online.
    const unsigned int online = bits_of(cpu_online_mask);
    struct {
        unsigned int earlier; // 0: none
        unsigned int chosen;
        bool kept;
    } cases[] = {{0, 0, false}, {0x3, 0, false}, {0x80, 0, false}};
    for (auto &c : cases) {
        c.kept = (c.earlier & online) != 0;
        c.chosen = c.kept ? c.earlier & online : online;
        test_irq ti(t);
        struct irq_desc *d = ti.desc();
        bind(d, &moving_chip, nullptr);
        irqd_set(d, IRQD_MOVE_PCNTXT);
        if (c.earlier) {
            cpumask m = mask_of(c.earlier);
            cpumask_copy(&d->irq_data.affinity, &m);
            irqd_set(d, IRQD_AFFINITY_SET);
        }
        aff_reset();
        handler_state h{0, 0, IRQ_HANDLED};
        KT_EXPECT_EQ(t, request_irq(ti.irq(), scripted_handler, 0, "gtest", &h), 0);
        KT_EXPECT_EQ(t, aff.calls, 1);
        KT_EXPECT_EQ(t, bits_of(&aff.last), c.chosen);
        KT_EXPECT_EQ(t, irqd_has(d, IRQD_AFFINITY_SET), c.kept);
        // User space asking for "no CPU" gets the same choice again.
        aff_reset();
        cpumask scratch;
        KT_EXPECT_EQ(t, irq_select_affinity_usr(ti.irq(), &scratch), 0);
        KT_EXPECT_EQ(t, bits_of(&aff.last), c.chosen);
        free_irq(ti.irq(), &h);
    }
}

// ---- /proc/irq.

// A requested line gets its directory and one per handler name; a second
// handler of the same name shares the first one's.
void handler_directories_follow_requests(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    bind(d, &plain_chip, nullptr);
    handler_state h1{}, h2{}, h3{};
    KT_EXPECT_EQ(t, request_irq(ti.irq(), scripted_handler, IRQ_REQ_SHARED, "same", &h1), 0);
    KT_EXPECT_EQ(t, request_irq(ti.irq(), scripted_handler, IRQ_REQ_SHARED, "same", &h2), 0);
    KT_EXPECT_EQ(t, request_irq(ti.irq(), scripted_handler, IRQ_REQ_SHARED, "other", &h3), 0);
    KT_EXPECT(t, d->dir != nullptr);
    struct irqaction *a = d->action;
    KT_EXPECT(t, a && a->dir != nullptr);
    KT_EXPECT(t, a && a->next && a->next->dir == nullptr);
    KT_EXPECT(t, a && a->next && a->next->next && a->next->next->dir != nullptr);
    free_irq(ti.irq(), &h1);
    free_irq(ti.irq(), &h2);
    free_irq(ti.irq(), &h3);

    // A line without a chip gets no directory.
    test_irq bare(t);
    register_irq_proc(bare.irq(), bare.desc());
    KT_EXPECT(t, bare.desc()->dir == nullptr);
}

} // namespace

KTEST_SUITE(genirq,
            KTEST_CASE(window_disables_a_stuck_line),
            KTEST_CASE(sparse_unhandled_do_not_accumulate),
            KTEST_CASE(bogus_return_values_are_reported_a_hundred_times),
            KTEST_CASE(thread_only_lines_are_judged_by_their_thread),
            KTEST_CASE(misrouted_search_tries_other_shared_lines),
            KTEST_CASE(probe_finds_the_line_that_fired),
            KTEST_CASE(set_affinity_moves_now_by_the_chips_answer),
            KTEST_CASE(deferred_move_happens_at_the_next_interrupt),
            KTEST_CASE(only_balanced_lines_with_a_moving_chip_can_be_set),
            KTEST_CASE(affinity_notifier_hears_changes_and_is_released_once),
            KTEST_CASE(first_request_chooses_online_cpus),
            KTEST_CASE(handler_directories_follow_requests));
