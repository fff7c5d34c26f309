// Installing and removing handlers: the refusals, the sharing rules, the
// start of a line with its first handler and its shut-down after the
// last, nested disabling and enabling, and trigger changes.
#include <tovix/errno.h>
#include <tovix/preempt.h>
#include <tovix/slab.h>
#include <tovix/vsprintf.h>

#include "irq_ktest_util.h"

using namespace irqtest;

namespace {

constinit struct irq_chip life_chip = [] {
    struct irq_chip c = fake_chip_template("life");
    c.irq_startup = fake_startup;
    c.irq_shutdown = fake_shutdown;
    return c;
}();
constinit struct irq_chip masked_type_chip = [] {
    struct irq_chip c = fake_chip_template("masked-type");
    c.flags = IRQCHIP_SET_TYPE_MASKED;
    return c;
}();

int dev_a, dev_b, dev_c;
irqreturn_t nop_handler(int, void *) { return IRQ_HANDLED; }

void bind(unsigned int irq, struct irq_chip *chip)
{
    irq_set_chip_and_handler_name(irq, chip, handle_edge_irq, "test");
}

void refusals(ktest *t)
{
    test_irq unbound(t), bound(t), noreq(t), percpu(t);
    bind(bound.irq(), &life_chip);
    bind(noreq.irq(), &life_chip);
    irq_set_status_flags(noreq.irq(), IRQ_NOREQUEST);
    bind(percpu.irq(), &life_chip);
    irq_set_percpu_devid(percpu.irq());

    struct {
        unsigned int irq;
        irq_handler_t handler;
        irq_handler_t thread_fn;
        unsigned long flags;
        void *dev;
        int ret;
    } cases[] = {
        {IRQ_BITMAP_BITS - 1, nop_handler, nullptr, 0, &dev_a, -EINVAL}, // no descriptor
        {unbound.irq(), nop_handler, nullptr, 0, &dev_a, -ENOSYS},       // no chip
        {bound.irq(), nop_handler, nullptr, IRQ_REQ_SHARED, nullptr, -EINVAL},
        {noreq.irq(), nop_handler, nullptr, 0, &dev_a, -EINVAL},
        {percpu.irq(), nop_handler, nullptr, 0, &dev_a, -EINVAL},
        {bound.irq(), nullptr, nullptr, 0, &dev_a, -EINVAL},
        // A thread without oneshot on a chip that needs it: the line
        // would fire again before the thread ran.
        {bound.irq(), nullptr, nop_handler, 0, &dev_a, -EINVAL},
        {bound.irq(), nullptr, nop_handler, IRQ_REQ_SHARED, &dev_a, -EINVAL},
    };
    for (auto &c : cases) {
        fake_reset();
        KT_EXPECT_EQ(t, request_threaded_irq(c.irq, c.handler, c.thread_fn, c.flags, "x", c.dev), c.ret);
    }
    KT_EXPECT(t, bound.desc()->action == nullptr);
    KT_EXPECT_EQ(t, bound.desc()->depth, 1u); // never started
    kfree(percpu.desc()->percpu_enabled);
    percpu.desc()->percpu_enabled = nullptr;
}

void first_starts_last_shuts_down(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    bind(ti.irq(), &life_chip);
    fake_reset();
    KT_EXPECT_EQ(t, request_irq(ti.irq(), nop_handler, IRQ_REQ_SHARED, "a", &dev_a), 0);
    KT_EXPECT_STREQ(t, fake.log, "startup ");
    KT_EXPECT_EQ(t, d->depth, 0u);
    KT_EXPECT(t, !irqd_irq_disabled(&d->irq_data));
    KT_EXPECT(t, !istate_has(d, OFLUX_IRQS_NEEDS_STARTUP));
    KT_EXPECT_EQ(t, d->action->irq, ti.irq());
    KT_EXPECT_EQ(t, can_request_irq(ti.irq(), IRQ_REQ_SHARED), 1);
    KT_EXPECT_EQ(t, can_request_irq(ti.irq(), 0), 0);

    KT_EXPECT_EQ(t, request_irq(ti.irq(), nop_handler, IRQ_REQ_SHARED, "b", &dev_b), 0);
    KT_EXPECT(t, d->action->next && d->action->next->dev_id == &dev_b);

    // A dev_id nobody installed: a warning, the chain as it was.
    capture cap;
    free_irq(ti.irq(), &dev_c);
    KT_EXPECT(t, contains(cap.finish(), "Trying to free already-free IRQ"));
    KT_EXPECT(t, d->action && d->action->next);

    fake_reset();
    free_irq(ti.irq(), &dev_a);
    KT_EXPECT_STREQ(t, fake.log, "");
    KT_EXPECT(t, d->action && d->action->dev_id == &dev_b && !d->action->next);
    free_irq(ti.irq(), &dev_b);
    KT_EXPECT_STREQ(t, fake.log, "shutdown ");
    KT_EXPECT(t, d->action == nullptr);
    KT_EXPECT_EQ(t, d->depth, 1u);
    KT_EXPECT(t, irqd_irq_disabled(&d->irq_data) && irqd_irq_masked(&d->irq_data));
    KT_EXPECT(t, istate_has(d, OFLUX_IRQS_NEEDS_STARTUP));
}

void sharing_rules(ktest *t)
{
    test_irq ti(t);
    unsigned int irq = ti.irq();
    bind(irq, &life_chip);
    KT_EXPECT_EQ(t, request_irq(irq, nop_handler, IRQ_REQ_SHARED | IRQ_TYPE_EDGE_RISING, "a", &dev_a), 0);
    KT_EXPECT_EQ(t, irq_settings_get_trigger_mask(ti.desc()), IRQ_TYPE_EDGE_RISING);

    char want[96];
    snprintf(want, sizeof(want), "genirq: Flags mismatch irq %u. %08x (b) vs. %08x (a)", irq,
             IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, IRQ_REQ_SHARED | IRQ_TYPE_EDGE_RISING);
    struct {
        unsigned long flags;
        bool message;
    } refused[] = {
        {IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, true},                                      // trigger
        {IRQ_REQ_SHARED | IRQ_TYPE_EDGE_RISING | IRQ_REQ_ONESHOT, true},                   // oneshot
        {IRQ_TYPE_EDGE_RISING, true},                                                      // not shared
        {IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH | IRQ_REQ_PROBE_SHARED, false},              // probing: quiet
    };
    for (auto &r : refused) {
        capture cap;
        KT_EXPECT_EQ(t, request_irq(irq, nop_handler, r.flags, "b", &dev_b), -EBUSY);
        const char *out = cap.finish();
        KT_EXPECT_EQ(t, contains(out, "genirq: Flags mismatch irq"), r.message);
        if (r.flags == (IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH))
            KT_EXPECT(t, contains(out, want));
    }

    // The line's type changed since; a request that agrees with the first
    // action is taken, with a word about the line.
    KT_EXPECT_EQ(t, irq_set_irq_type(irq, IRQ_TYPE_LEVEL_HIGH), 0);
    capture cap;
    KT_EXPECT_EQ(t, request_irq(irq, nop_handler, IRQ_REQ_SHARED | IRQ_TYPE_EDGE_RISING, "b", &dev_b), 0);
    snprintf(want, sizeof(want), "genirq: irq %u uses trigger mode 4; requested 1", irq);
    KT_EXPECT(t, contains(cap.finish(), want));

    free_irq(irq, &dev_a);
    free_irq(irq, &dev_b);
}

void oneshot_actions_get_their_own_bits(ktest *t)
{
    test_irq ti(t);
    bind(ti.irq(), &life_chip);
    unsigned long f = IRQ_REQ_SHARED | IRQ_REQ_ONESHOT;
    KT_EXPECT_EQ(t, request_irq(ti.irq(), nop_handler, f, "a", &dev_a), 0);
    KT_EXPECT_EQ(t, request_irq(ti.irq(), nop_handler, f, "b", &dev_b), 0);
    struct irq_desc *d = ti.desc();
    KT_EXPECT_EQ(t, d->action->thread_mask, 1ul);
    KT_EXPECT_EQ(t, d->action->next->thread_mask, 2ul);
    KT_EXPECT(t, istate_has(d, IRQS_ONESHOT));
    free_irq(ti.irq(), &dev_a);
    // The freed bit is the lowest free one again.
    KT_EXPECT_EQ(t, request_irq(ti.irq(), nop_handler, f, "c", &dev_c), 0);
    KT_EXPECT_EQ(t, d->action->next->thread_mask, 1ul);
    free_irq(ti.irq(), &dev_b);
    free_irq(ti.irq(), &dev_c);

    // A chip that needs no oneshot masking drops the flag.
    struct irq_chip safe = life_chip;
    safe.flags = IRQCHIP_ONESHOT_SAFE;
    bind(ti.irq(), &safe);
    KT_EXPECT_EQ(t, request_irq(ti.irq(), nop_handler, IRQ_REQ_ONESHOT, "a", &dev_a), 0);
    KT_EXPECT_EQ(t, d->action->flags & IRQ_REQ_ONESHOT, 0u);
    free_irq(ti.irq(), &dev_a);
}

void caller_owned_actions_and_noautoen(ktest *t)
{
    test_irq ti(t);
    bind(ti.irq(), &life_chip);
    irq_set_status_flags(ti.irq(), IRQ_NOAUTOEN);
    static struct irqaction own;
    own = irqaction{};
    own.handler = nop_handler;
    own.name = "own";
    own.dev_id = &dev_a;
    fake_reset();
    KT_EXPECT_EQ(t, setup_irq(ti.irq(), &own), 0);
    KT_EXPECT_STREQ(t, fake.log, ""); // left for the driver to enable
    KT_EXPECT_EQ(t, ti.desc()->depth, 1u);
    KT_EXPECT(t, ti.desc()->action == &own);
    enable_irq(ti.irq());
    KT_EXPECT_EQ(t, ti.desc()->depth, 0u);
    remove_irq(ti.irq(), &own);
    KT_EXPECT(t, ti.desc()->action == nullptr);
    KT_EXPECT_STREQ(t, fake.log, "unmask shutdown ");
    KT_EXPECT_EQ(t, setup_irq(IRQ_BITMAP_BITS - 1, &own), -EINVAL);
}

void free_from_interrupt_context_warns(ktest *t)
{
    test_irq ti(t);
    bind(ti.irq(), &life_chip);
    KT_EXPECT_EQ(t, request_irq(ti.irq(), nop_handler, 0, "a", &dev_a), 0);
    capture cap;
    preempt_count_add((int)HARDIRQ_OFFSET);
    free_irq(ti.irq(), &dev_a);
    preempt_count_sub((int)HARDIRQ_OFFSET);
    char want[64];
    snprintf(want, sizeof(want), "Trying to free IRQ %u from IRQ context!", ti.irq());
    KT_EXPECT(t, contains(cap.finish(), want));
    KT_EXPECT(t, ti.desc()->action == nullptr);
}

void disable_enable_nest(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    bind(ti.irq(), &life_chip);
    KT_EXPECT_EQ(t, request_irq(ti.irq(), nop_handler, 0, "a", &dev_a), 0);
    disable_irq(ti.irq());
    disable_irq(ti.irq());
    fake_reset();
    enable_irq(ti.irq());
    KT_EXPECT_EQ(t, d->depth, 1u);
    KT_EXPECT(t, irqd_irq_disabled(&d->irq_data));
    KT_EXPECT_STREQ(t, fake.log, "");
    enable_irq(ti.irq());
    KT_EXPECT_EQ(t, d->depth, 0u);
    KT_EXPECT(t, !irqd_irq_disabled(&d->irq_data));
    KT_EXPECT_STREQ(t, fake.log, "unmask ");
    KT_EXPECT(t, irq_settings_has(d, IRQ_NOPROBE));

    // One enable too many: a warning and nothing else.
    capture cap;
    fake_reset();
    enable_irq(ti.irq());
    char want[48];
    snprintf(want, sizeof(want), "Unbalanced enable for IRQ %u", ti.irq());
    KT_EXPECT(t, contains(cap.finish(), want));
    KT_EXPECT_EQ(t, d->depth, 0u);
    KT_EXPECT_STREQ(t, fake.log, "");
    free_irq(ti.irq(), &dev_a);
}

void trigger_changes(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    bind(ti.irq(), &life_chip);

    // The chip stores the type itself: the level setting follows it.
    fake_reset();
    fake.set_type_ret = IRQ_SET_MASK_OK_NOCOPY;
    fake.set_type_store = IRQ_TYPE_LEVEL_LOW;
    KT_EXPECT_EQ(t, irq_set_irq_type(ti.irq(), IRQ_TYPE_LEVEL_LOW), 0);
    KT_EXPECT(t, irq_settings_has(d, IRQ_LEVEL) && irqd_is_level_type(&d->irq_data));
    KT_EXPECT_EQ(t, irq_settings_get_trigger_mask(d), IRQ_TYPE_LEVEL_LOW);
    fake.set_type_store = IRQ_TYPE_EDGE_FALLING;
    KT_EXPECT_EQ(t, irq_set_irq_type(ti.irq(), IRQ_TYPE_EDGE_FALLING), 0);
    KT_EXPECT(t, !irq_settings_has(d, IRQ_LEVEL) && !irqd_is_level_type(&d->irq_data));

    // A refusal is reported and returned.
    fake.set_type_ret = -EINVAL;
    capture cap;
    KT_EXPECT_EQ(t, irq_set_irq_type(ti.irq(), IRQ_TYPE_EDGE_RISING), -EINVAL);
    char want[64];
    snprintf(want, sizeof(want), "genirq: Setting trigger mode 1 for irq %u failed", ti.irq());
    KT_EXPECT(t, contains(cap.finish(), want));

    // A chip that changes type only masked: a disabled line stays masked,
    // an enabled one is unmasked again.
    bind(ti.irq(), &masked_type_chip);
    fake_reset();
    KT_EXPECT_EQ(t, irq_set_irq_type(ti.irq(), IRQ_TYPE_EDGE_RISING), 0);
    KT_EXPECT_STREQ(t, fake.log, "mask set_type ");
    KT_EXPECT_EQ(t, irqd_get_trigger_type(&d->irq_data), IRQ_TYPE_EDGE_RISING);
    KT_EXPECT_EQ(t, request_irq(ti.irq(), nop_handler, 0, "a", &dev_a), 0);
    fake_reset();
    KT_EXPECT_EQ(t, irq_set_irq_type(ti.irq(), IRQ_TYPE_EDGE_FALLING), 0);
    KT_EXPECT_STREQ(t, fake.log, "mask set_type unmask ");
    free_irq(ti.irq(), &dev_a);
}

} // namespace

KTEST_SUITE(irqreq,
            KTEST_CASE(refusals),
            KTEST_CASE(first_starts_last_shuts_down),
            KTEST_CASE(sharing_rules),
            KTEST_CASE(oneshot_actions_get_their_own_bits),
            KTEST_CASE(caller_owned_actions_and_noautoen),
            KTEST_CASE(free_from_interrupt_context_warns),
            KTEST_CASE(disable_enable_nest),
            KTEST_CASE(trigger_changes));
