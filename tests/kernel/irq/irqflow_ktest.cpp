// Chip binding and the flow handlers: which acknowledge and end routines
// the pipeline gets for each flow, and what each flow does to the line
// around the handler chain.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/preempt.h>
#include <tovix/vsprintf.h>

#include "irq_ktest_util.h"

using namespace irqtest;

namespace {

constinit struct irq_chip fake_chip = fake_chip_template("fake");
constinit struct irq_chip fake_hold_chip = [] {
    struct irq_chip c = fake_chip_template("fake-hold");
    c.irq_hold = fake_hold;
    c.irq_release = fake_release;
    return c;
}();
constinit struct irq_chip fake_mask_ack_chip = [] {
    struct irq_chip c = fake_chip_template("fake-mask-ack");
    c.irq_mask_ack = fake_mask_ack;
    c.irq_startup = fake_startup;
    c.irq_enable = fake_enable;
    return c;
}();

// Handlers that count their calls and answer what the case set.
struct handler_log {
    int calls[2];
    irqreturn_t ret[2];
    bool stalled_seen[2];
    // Run once from inside the first handler: an interrupt that another
    // CPU takes while this chain runs.
    void (*nested)(unsigned int irq);
    unsigned int irq;
};
handler_log hl;

irqreturn_t counting_handler(int irq, void *dev_id)
{
    int i = dev_id == &hl.calls[1] ? 1 : 0;
    hl.calls[i]++;
    hl.stalled_seen[i] = oflux_test_root() != 0;
    if (i == 0 && hl.nested) {
        auto fn = hl.nested;
        hl.nested = nullptr;
        fn((unsigned int)irq);
    }
    return hl.ret[i];
}

struct irqaction make_action(int which, unsigned int flags = 0)
{
    struct irqaction a{};
    a.handler = counting_handler;
    a.dev_id = &hl.calls[which];
    a.flags = flags;
    a.name = which ? "second" : "first";
    return a;
}

void reset_handlers()
{
    hl = handler_log{};
    hl.ret[0] = hl.ret[1] = IRQ_HANDLED;
}

// Binds chip and flow and installs one action without going through the
// request path, so each flow can be driven from a known line state.
void bind(struct irq_desc *d, struct irq_chip *chip, irq_flow_handler_t flow, struct irqaction *a)
{
    irq_set_chip_and_handler_name(d->irq_data.irq, chip, flow, "test");
    a->irq = d->irq_data.irq;
    a->next = nullptr;
    d->action = a;
    irqd_clr(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
    d->depth = 0;
}

void run_flow(struct irq_desc *d)
{
    root_stalled s;
    d->handle_irq(d->irq_data.irq, d);
}

// A flow handler the binding knows nothing about.
void other_flow(unsigned int, struct irq_desc *) {}

// The demultiplexer of a chained IRQ: runs as the acknowledge step.
struct irq_desc *demux_desc;
unsigned int demux_calls;
void demux(unsigned int, struct irq_desc *desc)
{
    demux_desc = desc;
    demux_calls++;
}

// ---- Binding.

void binding_picks_the_pipeline_routines(ktest *t)
{
    struct {
        struct irq_chip *chip;
        irq_flow_handler_t flow;
        oflux_irq_ackfn_t ack;
        oflux_irq_ackfn_t end;
    } cases[] = {
        {&fake_chip, handle_simple_irq, __oflux_nop_irq, __oflux_nop_irq},
        {&fake_chip, handle_level_irq, __oflux_ack_level_irq, __oflux_end_level_irq},
        {&fake_chip, handle_edge_irq, __oflux_ack_edge_irq, __oflux_nop_irq},
        {&fake_chip, handle_fasteoi_irq, __oflux_ack_fasteoi_irq, __oflux_end_fasteoi_irq},
        {&fake_hold_chip, handle_percpu_irq, __oflux_ack_fasteoi_irq, __oflux_end_fasteoi_irq},
        {&fake_hold_chip, handle_percpu_devid_irq, __oflux_ack_fasteoi_irq, __oflux_end_fasteoi_irq},
        {&fake_chip, handle_percpu_irq, __oflux_ack_percpu_irq, __oflux_nop_irq},
        {&fake_chip, handle_percpu_devid_irq, __oflux_ack_percpu_irq, __oflux_nop_irq},
        {&fake_chip, other_flow, __oflux_ack_bad_irq, __oflux_nop_irq},
        {&fake_chip, handle_bad_irq, __oflux_ack_bad_irq, __oflux_nop_irq},
    };
    for (auto &c : cases) {
        test_irq ti(t);
        struct irq_desc *d = ti.desc();
        fake_reset();
        irq_set_chip_and_handler_name(ti.irq(), c.chip, c.flow, "test");
        KT_EXPECT(t, d->handle_irq == c.flow);
        KT_EXPECT(t, d->oflux_ack == c.ack);
        KT_EXPECT(t, d->oflux_end == c.end);
        KT_EXPECT(t, oflux_root.irqs[ti.irq()].ackfn == c.ack);
        KT_EXPECT_STREQ(t, d->name, "test");
    }

    // Unbinding (NULL) masks and acknowledges the line and disables it; on
    // a line without chip it touches nothing.
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    irq_set_handler(ti.irq(), nullptr);
    KT_EXPECT(t, d->oflux_ack == __oflux_nop_irq);
    irq_set_chip_and_handler_name(ti.irq(), &fake_chip, handle_level_irq, "test");
    fake_reset();
    irq_set_handler(ti.irq(), nullptr);
    KT_EXPECT(t, d->handle_irq == handle_bad_irq);
    KT_EXPECT(t, d->oflux_ack == __oflux_ack_bad_irq);
    KT_EXPECT_STREQ(t, fake.log, "mask ack ");
    KT_EXPECT(t, irqd_irq_disabled(&d->irq_data) && irqd_irq_masked(&d->irq_data));
    KT_EXPECT_EQ(t, d->depth, 1u);

    // The chained marker and the no-op end keep addresses of their own.
    KT_EXPECT(t, (void *)__oflux_chained_irq != (void *)__oflux_nop_irq);
}

void flow_on_a_line_without_chip_is_refused(ktest *t)
{
    test_irq ti(t);
    capture cap;
    irq_set_handler(ti.irq(), handle_level_irq);
    const char *out = cap.finish();
    KT_EXPECT(t, ti.desc()->handle_irq == handle_bad_irq);
    KT_EXPECT(t, contains(out, "WARNING:"));
}

// The dispatcher finds the descriptor: the acknowledge routine gets it, and
// a chained IRQ is demultiplexed there and never logged.
void dispatch_acks_with_the_descriptor(ktest *t)
{
    test_irq chained(t), level(t);
    fake_reset();
    irq_set_chip(chained.irq(), &fake_mask_ack_chip);
    irq_set_chained_handler(chained.irq(), demux);
    struct irq_desc *cd = chained.desc();
    KT_EXPECT(t, cd->handle_irq == __oflux_chained_irq);
    KT_EXPECT(t, cd->oflux_ack == demux);
    KT_EXPECT_EQ(t, cd->status_use_accessors & 0x10c00u, 0x10c00u);
    KT_EXPECT_STREQ(t, fake.log, "startup ");
    KT_EXPECT_EQ(t, cd->depth, 0u);

    irq_set_chip_and_handler_name(level.irq(), &fake_mask_ack_chip, handle_level_irq, "test");
    struct oflux_percpu_domain_data *root = __oflux_this_cpu_root_context();
    demux_calls = 0;
    demux_desc = nullptr;
    fake_reset();
    {
        root_stalled s;
        unsigned long f = hard_local_irq_save();
        __oflux_dispatch_irq(chained.irq(), 0);
        __oflux_dispatch_irq(level.irq(), 0);
        KT_EXPECT(t, !oflux_log_test(root, chained.irq()));
        KT_EXPECT(t, oflux_log_test(root, level.irq()));
        oflux_log_clear(root, level.irq());
        hard_local_irq_restore(f);
    }
    KT_EXPECT_EQ(t, demux_calls, 1u);
    KT_EXPECT(t, demux_desc == cd);
    KT_EXPECT_STREQ(t, fake.log, "mask_ack ");
    KT_EXPECT_EQ(t, fake.last_irq, level.irq());
    KT_EXPECT(t, irqd_irq_masked(&level.desc()->irq_data));
}

// ---- The flows.

void level_flow(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    struct irqaction a = make_action(0);
    bind(d, &fake_chip, handle_level_irq, &a);
    irq_modify_status(ti.irq(), 0, IRQ_LEVEL);
    reset_handlers();

    // Acknowledged at arrival, handled, unmasked after the chain.
    fake_reset();
    unsigned long f = hard_local_irq_save();
    d->oflux_ack(ti.irq(), d);
    hard_local_irq_restore(f);
    run_flow(d);
    KT_EXPECT_STREQ(t, fake.log, "mask ack unmask ");
    KT_EXPECT_EQ(t, hl.calls[0], 1);
    KT_EXPECT(t, hl.stalled_seen[0]);
    KT_EXPECT_EQ(t, kstat_irqs(ti.irq()), 1u);
    KT_EXPECT(t, !irqd_irq_masked(&d->irq_data));

    // Disabled: the line stays masked with the interrupt pending.
    disable_irq_nosync(ti.irq());
    fake_reset();
    f = hard_local_irq_save();
    d->oflux_ack(ti.irq(), d);
    hard_local_irq_restore(f);
    run_flow(d);
    KT_EXPECT_STREQ(t, fake.log, "mask ack ");
    KT_EXPECT_EQ(t, hl.calls[0], 1);
    KT_EXPECT(t, istate_has(d, IRQS_PENDING));

    // Enabling unmasks it; a level line needs no resend, it is still
    // asserted.
    fake_reset();
    enable_irq(ti.irq());
    KT_EXPECT_STREQ(t, fake.log, "unmask ");
    KT_EXPECT(t, !istate_has(d, IRQS_PENDING));
    KT_EXPECT_EQ(t, fake.retriggers, 0u);

    // A oneshot thread still pending keeps the line masked.
    d->threads_oneshot = 1;
    fake_reset();
    f = hard_local_irq_save();
    d->oflux_ack(ti.irq(), d);
    hard_local_irq_restore(f);
    run_flow(d);
    KT_EXPECT_STREQ(t, fake.log, "mask ack ");
    KT_EXPECT_EQ(t, hl.calls[0], 2);
    d->threads_oneshot = 0;
}

void other_cpu_takes_the_edge(unsigned int irq) { handle_edge_irq(irq, irq_to_desc(irq)); }

void edge_flow(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    struct irqaction a = make_action(0);
    bind(d, &fake_chip, handle_edge_irq, &a);
    reset_handlers();

    // An edge that comes in while the chain runs: the second taker masks
    // and acknowledges it, the running one unmasks and runs the chain again.
    hl.nested = other_cpu_takes_the_edge;
    fake_reset();
    run_flow(d);
    KT_EXPECT_EQ(t, hl.calls[0], 2);
    KT_EXPECT_STREQ(t, fake.log, "mask ack unmask ");
    KT_EXPECT(t, !istate_has(d, IRQS_PENDING));
    KT_EXPECT_EQ(t, kstat_irqs(ti.irq()), 1u);

    // A disabled edge line remembers the edge, and gets it back from the
    // chip once when it is enabled; not again while that replay is due.
    disable_irq(ti.irq());
    fake_reset();
    run_flow(d);
    KT_EXPECT_EQ(t, hl.calls[0], 2);
    KT_EXPECT_STREQ(t, fake.log, "mask ack ");
    fake_reset();
    enable_irq(ti.irq());
    KT_EXPECT_EQ(t, fake.retriggers, 1u);
    KT_EXPECT(t, istate_has(d, IRQS_REPLAY));
    // An edge noted by a path that leaves the replay mark alone (a poller
    // meeting the line in progress) is covered by the replay under way.
    disable_irq(ti.irq());
    istate_set(d, IRQS_PENDING);
    enable_irq(ti.irq());
    KT_EXPECT_EQ(t, fake.retriggers, 1u);
    // The flow clears the replay mark when the resent edge arrives.
    run_flow(d);
    KT_EXPECT(t, !istate_has(d, IRQS_REPLAY));
    KT_EXPECT_EQ(t, hl.calls[0], 3);
}

void fasteoi_flow(ktest *t)
{
    struct irq_chip eoi_if_handled = fake_hold_chip;
    eoi_if_handled.flags = IRQCHIP_EOI_IF_HANDLED;
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    struct irqaction a = make_action(0);
    bind(d, &fake_hold_chip, handle_fasteoi_irq, &a);
    reset_handlers();

    fake_reset();
    run_flow(d);
    KT_EXPECT_STREQ(t, fake.log, "release ");
    // A pending oneshot thread owes the release.
    d->threads_oneshot = 1;
    fake_reset();
    run_flow(d);
    KT_EXPECT_STREQ(t, fake.log, "");
    d->threads_oneshot = 0;
    KT_EXPECT_EQ(t, hl.calls[0], 2);

    // Nobody to run it: masked, pending, and ended at the chip unless the
    // chip ends only handled interrupts.
    d->action = nullptr;
    fake_reset();
    run_flow(d);
    KT_EXPECT_STREQ(t, fake.log, "mask eoi ");
    KT_EXPECT(t, istate_has(d, IRQS_PENDING));
    d->irq_data.chip = &eoi_if_handled;
    fake_reset();
    run_flow(d);
    KT_EXPECT_STREQ(t, fake.log, "mask ");
    d->irq_data.chip = &fake_hold_chip;
}

void simple_and_percpu_flows(ktest *t)
{
    test_irq simple(t), percpu(t);
    struct irqaction a = make_action(0), b = make_action(1);
    bind(simple.desc(), &fake_chip, handle_simple_irq, &a);
    bind(percpu.desc(), &fake_hold_chip, handle_percpu_irq, &b);
    reset_handlers();

    fake_reset();
    run_flow(simple.desc());
    KT_EXPECT_EQ(t, hl.calls[0], 1);
    disable_irq_nosync(simple.irq());
    run_flow(simple.desc());
    KT_EXPECT_EQ(t, hl.calls[0], 1);
    KT_EXPECT(t, istate_has(simple.desc(), IRQS_PENDING));
    KT_EXPECT_STREQ(t, fake.log, ""); // the simple flow never touches the chip

    // The per-CPU flow ends the line through the pipeline's end routine,
    // but not while the line is masked.
    fake_reset();
    run_flow(percpu.desc());
    KT_EXPECT_EQ(t, hl.calls[1], 1);
    KT_EXPECT_STREQ(t, fake.log, "release ");
    irqd_set(percpu.desc(), IRQD_IRQ_MASKED);
    fake_reset();
    run_flow(percpu.desc());
    KT_EXPECT_EQ(t, hl.calls[1], 2);
    KT_EXPECT_STREQ(t, fake.log, "");
}

// A handler that unstalls the root stage is reported once per boot; the
// rest of the chain runs stalled all the same.
irqreturn_t unstalling_handler(int, void *)
{
    unsigned long f = hard_local_irq_save();
    __oflux_restore_root_nosync(X86_EFLAGS_IF_BIT);
    hard_local_irq_restore(f);
    return IRQ_NONE;
}

void handler_that_unstalls_is_repaired(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    struct irqaction first = make_action(0), second = make_action(1);
    first.handler = unstalling_handler;
    bind(d, &fake_chip, handle_simple_irq, &first);
    first.next = &second;
    reset_handlers();
    hl.ret[1] = IRQ_HANDLED;

    capture cap;
    run_flow(d);
    const char *out = cap.finish();
    KT_EXPECT_EQ(t, hl.calls[1], 1);
    KT_EXPECT(t, hl.stalled_seen[1]);
    KT_EXPECT(t, contains(out, "handler (anonymous namespace)::unstalling_handler+0x0/"));
    KT_EXPECT(t, contains(out, "enabled interrupts"));

    capture again;
    run_flow(d);
    KT_EXPECT(t, !contains(again.finish(), "enabled interrupts"));
    KT_EXPECT_EQ(t, hl.calls[1], 2);
}

void chain_results_are_ored(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    struct irqaction first = make_action(0, IRQ_REQ_SHARED), second = make_action(1, IRQ_REQ_SHARED);
    bind(d, &fake_chip, handle_simple_irq, &first);
    first.next = &second;
    reset_handlers();
    hl.ret[0] = IRQ_NONE;
    hl.ret[1] = IRQ_HANDLED;
    irqreturn_t r;
    {
        root_stalled s;
        r = handle_irq_event_percpu(d, d->action);
    }
    KT_EXPECT_EQ(t, (int)r, IRQ_HANDLED);
    KT_EXPECT_EQ(t, hl.calls[0], 1);
    KT_EXPECT_EQ(t, hl.calls[1], 1);

    // Asking for a thread that does not exist is reported once per action.
    hl.ret[0] = IRQ_WAKE_THREAD;
    capture cap;
    {
        root_stalled s;
        r = handle_irq_event_percpu(d, d->action);
        handle_irq_event_percpu(d, d->action);
    }
    const char *out = cap.finish();
    KT_EXPECT_EQ(t, (int)r, IRQ_HANDLED | IRQ_WAKE_THREAD);
    const char *msg = "device first returned IRQ_WAKE_THREAD but no thread function available.";
    const char *at = strstr(out, msg);
    KT_EXPECT(t, at != nullptr);
    KT_EXPECT(t, at && !strstr(at + 1, msg));
}

void modify_status_derives_the_state(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    irq_modify_status(ti.irq(), 0, IRQ_LEVEL | IRQ_TYPE_EDGE_RISING | IRQ_NO_BALANCING | IRQ_REQ_SHARED);
    KT_EXPECT(t, irqd_has(d, IRQD_LEVEL | IRQD_NO_BALANCING));
    KT_EXPECT_EQ(t, irqd_get_trigger_type(&d->irq_data), IRQ_TYPE_EDGE_RISING);
    KT_EXPECT(t, !(d->status_use_accessors & IRQ_REQ_SHARED)); // outside the modifiable bits
    irq_modify_status(ti.irq(), IRQ_LEVEL | IRQ_TYPE_SENSE_MASK, IRQ_PER_CPU);
    KT_EXPECT(t, !irqd_has(d, IRQD_LEVEL));
    KT_EXPECT(t, irqd_has(d, IRQD_PER_CPU | IRQD_NO_BALANCING));
    KT_EXPECT_EQ(t, irqd_get_trigger_type(&d->irq_data), 0u);
}

void co_kernel_enable_starts_once(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    irq_set_chip_and_handler_name(ti.irq(), &fake_mask_ack_chip, handle_edge_irq, "test");
    fake_reset();
    oflux_enable_irq(ti.irq());
    oflux_enable_irq(ti.irq());
    KT_EXPECT_STREQ(t, fake.log, "startup enable ");
    KT_EXPECT(t, !istate_has(d, OFLUX_IRQS_NEEDS_STARTUP));
    KT_EXPECT_EQ(t, d->depth, 1u); // the co-kernel's enable is its own
}

void bad_irq_is_reported_and_counted(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    irq_set_chip(ti.irq(), &fake_chip);
    irq_modify_status(ti.irq(), 0, IRQ_LEVEL | IRQ_NOPROBE);
    capture cap;
    {
        root_stalled s;
        generic_handle_irq(ti.irq());
    }
    const char *out = cap.finish();
    char head[40];
    snprintf(head, sizeof(head), "irq %u, desc: ", ti.irq());
    KT_EXPECT(t, contains(out, head));
    KT_EXPECT(t, contains(out, "->handle_irq():  "));
    KT_EXPECT(t, contains(out, "handle_bad_irq"));
    KT_EXPECT(t, contains(out, "     IRQ_LEVEL set\n"));
    KT_EXPECT(t, contains(out, "   IRQ_NOPROBE set\n"));
    KT_EXPECT(t, !contains(out, "IRQ_PER_CPU set"));
    KT_EXPECT_EQ(t, kstat_irqs(ti.irq()), 1u);
    (void)d;
}

} // namespace

KTEST_SUITE(irqflow,
            KTEST_CASE(binding_picks_the_pipeline_routines),
            KTEST_CASE(flow_on_a_line_without_chip_is_refused),
            KTEST_CASE(dispatch_acks_with_the_descriptor),
            KTEST_CASE(level_flow),
            KTEST_CASE(edge_flow),
            KTEST_CASE(fasteoi_flow),
            KTEST_CASE(simple_and_percpu_flows),
            KTEST_CASE(handler_that_unstalls_is_repaired),
            KTEST_CASE(chain_results_are_ored),
            KTEST_CASE(modify_status_derives_the_state),
            KTEST_CASE(co_kernel_enable_starts_once),
            KTEST_CASE(bad_irq_is_reported_and_counted));
