// Device interrupts around system sleep, wake-up lines and IRQ requests
// tied to a device: which lines the noirq phase disables and which come
// back when, a wake-up interrupt that arrives after the lines were
// suspended ending the suspend, the wake-up count calling the chip on the
// first enable and the last disable only, and managed requests freed with
// their device.
#include <initializer_list>
#include <new>

#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/slab.h>

#include "../irq/irq_ktest_util.h"

using namespace irqtest;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int handled;
irqreturn_t count_handler(int, void *)
{
    handled++;
    return IRQ_HANDLED;
}

struct wake_chip_state {
    int calls;
    int ret;
};
wake_chip_state wk;

int fake_set_wake(struct irq_data *d, unsigned int on)
{
    fake_log(on ? "wake_on" : "wake_off", d);
    wk.calls++;
    return wk.ret;
}

constinit struct irq_chip pm_chip = [] {
    struct irq_chip c = fake_chip_template("fake-pm");
    c.irq_set_wake = fake_set_wake;
    return c;
}();
constinit struct irq_chip mask_on_suspend_chip = [] {
    struct irq_chip c = fake_chip_template("fake-mos");
    c.flags = IRQCHIP_MASK_ON_SUSPEND;
    return c;
}();
constinit struct irq_chip skip_wake_chip = [] {
    struct irq_chip c = fake_chip_template("fake-skip");
    c.flags = IRQCHIP_SKIP_SET_WAKE;
    return c;
}();
constinit struct irq_chip no_wake_chip = fake_chip_template("fake-nowake");

void bind(unsigned int irq, struct irq_chip *chip)
{
    irq_set_chip_and_handler_name(irq, chip, handle_simple_irq, "test");
}

bool suspended(struct irq_desc *d) { return istate_has(d, IRQS_SUSPENDED); }

// Which lines the suspend takes down and how each comes back: plain lines
// are disabled and re-enabled; "no suspend" lines stay on; "force resume"
// lines get the chip's enable at resume even though they were not
// suspended; "early resume" lines come back in the system-core step, and
// the later pass leaves them alone.
void suspend_and_resume_lines(ktest *t)
{
    struct row {
        unsigned int flags;
        unsigned int depth_suspended, depth_early, depth_resumed;
    } rows[] = {
        {0, 1, 1, 0},
        {IRQ_REQ_NO_SUSPEND, 0, 0, 0},
        {IRQ_REQ_NO_SUSPEND | IRQ_REQ_FORCE_RESUME, 0, 0, 0},
        {IRQ_REQ_EARLY_RESUME, 1, 0, 0},
    };
    constexpr int N = sizeof(rows) / sizeof(rows[0]);
    test_irq *lines[N];
    static int cookie[N];
    for (int i = 0; i < N; i++) {
        lines[i] = new (kmalloc(sizeof(test_irq), GFP_KERNEL_CTX)) test_irq(t);
        bind(lines[i]->irq(), &pm_chip);
        KT_EXPECT_EQ(t, request_irq(lines[i]->irq(), count_handler, rows[i].flags, "pmline", &cookie[i]), 0);
    }
    suspend_device_irqs();
    for (int i = 0; i < N; i++) {
        struct irq_desc *d = lines[i]->desc();
        KT_EXPECT_EQ(t, d->depth, rows[i].depth_suspended);
        KT_EXPECT_EQ(t, suspended(d), rows[i].depth_suspended == 1);
    }
    irq_pm_syscore_resume();
    for (int i = 0; i < N; i++)
        KT_EXPECT_EQ(t, lines[i]->desc()->depth, rows[i].depth_early);
    {
        capture cap;
        resume_device_irqs();
        KT_EXPECT(t, !contains(cap.finish(), "Unbalanced enable"));
    }
    for (int i = 0; i < N; i++) {
        struct irq_desc *d = lines[i]->desc();
        KT_EXPECT_EQ(t, d->depth, rows[i].depth_resumed);
        KT_EXPECT(t, !suspended(d));
    }
    for (int i = 0; i < N; i++) {
        free_irq(lines[i]->irq(), &cookie[i]);
        lines[i]->~test_irq();
        kfree(lines[i]);
    }
}

// The force-resume row on its own, since the chip log is shared: a line
// that stayed on is still handed to the chip's enable at resume; without
// the flag it is not touched.
void force_resume_enables(ktest *t)
{
    for (bool force : {false, true}) {
        test_irq ti(t);
        static int cookie;
        bind(ti.irq(), &pm_chip);
        unsigned int flags = IRQ_REQ_NO_SUSPEND | (force ? IRQ_REQ_FORCE_RESUME : 0);
        KT_EXPECT_EQ(t, request_irq(ti.irq(), count_handler, flags, "force", &cookie), 0);
        suspend_device_irqs();
        fake_reset();
        fake.last_irq = ~0u;
        resume_device_irqs();
        // Other lines of the machine may be unmasked too; this line's
        // unmask is the fake chip's, and only this line uses it.
        KT_EXPECT_EQ(t, contains(fake.log, "unmask"), force);
        KT_EXPECT_EQ(t, ti.desc()->depth, 0u);
        free_irq(ti.irq(), &cookie);
    }
}

// A wake-up line that fires after its suspend makes the last check fail;
// before it fired the check passes.  A line that cannot wake, whose chip
// asks for it, is masked by the check.
void wakeup_interrupt_aborts(ktest *t)
{
    test_irq wake(t), other(t);
    static int c1, c2;
    bind(wake.irq(), &pm_chip);
    bind(other.irq(), &mask_on_suspend_chip);
    KT_EXPECT_EQ(t, request_irq(wake.irq(), count_handler, 0, "wake", &c1), 0);
    KT_EXPECT_EQ(t, request_irq(other.irq(), count_handler, 0, "other", &c2), 0);
    wk = wake_chip_state{};
    KT_EXPECT_EQ(t, irq_set_irq_wake(wake.irq(), 1), 0);

    suspend_device_irqs();
    handled = 0;
    {
        unsigned long flags;
        local_irq_save(flags);
        fake_reset();
        KT_EXPECT_EQ(t, check_wakeup_irqs(), 0);
        KT_EXPECT(t, irqd_irq_masked(&other.desc()->irq_data));
        KT_EXPECT(t, !istate_has(wake.desc(), IRQS_PENDING));
        {
            root_stalled rs;
            generic_handle_irq(wake.irq());
        }
        KT_EXPECT_EQ(t, handled, 0); // held pending, not handled
        KT_EXPECT(t, istate_has(wake.desc(), IRQS_PENDING));
        KT_EXPECT_EQ(t, check_wakeup_irqs(), -EBUSY);
        local_irq_restore(flags);
    }
    resume_device_irqs();
    KT_EXPECT_EQ(t, wake.desc()->depth, 0u);
    KT_EXPECT_EQ(t, other.desc()->depth, 0u);
    KT_EXPECT_EQ(t, irq_set_irq_wake(wake.irq(), 0), 0);
    free_irq(wake.irq(), &c1);
    free_irq(other.irq(), &c2);
}

// The wake-up count: the chip hears the first enable and the last disable;
// a refusal leaves the count as it was; unbalanced disables warn.
void wake_counting(ktest *t)
{
    test_irq ti(t);
    bind(ti.irq(), &pm_chip);
    struct irq_desc *d = ti.desc();
    struct step {
        unsigned int on;
        int chip_ret;
        int ret;
        int calls; // chip calls so far
        unsigned int depth;
        bool armed;
        bool warns;
    } steps[] = {
        {1, 0, 0, 1, 1, true, false},
        {1, 0, 0, 1, 2, true, false},
        {0, 0, 0, 1, 1, true, false},
        {0, 0, 0, 2, 0, false, false},
        {0, 0, 0, 2, 0, false, true},
        {1, -EIO, -EIO, 3, 0, false, false},
        {1, 0, 0, 4, 1, true, false},
        {0, -EIO, -EIO, 5, 1, true, false},
        {0, 0, 0, 6, 0, false, false},
    };
    wk = wake_chip_state{};
    for (const step &s : steps) {
        wk.ret = s.chip_ret;
        capture cap;
        KT_EXPECT_EQ(t, irq_set_irq_wake(ti.irq(), s.on), s.ret);
        KT_EXPECT_EQ(t, contains(cap.finish(), "Unbalanced IRQ"), s.warns);
        KT_EXPECT_EQ(t, wk.calls, s.calls);
        KT_EXPECT_EQ(t, d->wake_depth, s.depth);
        KT_EXPECT_EQ(t, irqd_has(d, IRQD_WAKEUP_STATE), s.armed);
    }

    // Chips that wake whatever the line, and chips that cannot say.
    test_irq skip(t), none(t);
    bind(skip.irq(), &skip_wake_chip);
    bind(none.irq(), &no_wake_chip);
    KT_EXPECT_EQ(t, enable_irq_wake(skip.irq()), 0);
    KT_EXPECT(t, irqd_has(skip.desc(), IRQD_WAKEUP_STATE));
    KT_EXPECT_EQ(t, disable_irq_wake(skip.irq()), 0);
    KT_EXPECT_EQ(t, enable_irq_wake(none.irq()), -ENXIO);
    KT_EXPECT_EQ(t, none.desc()->wake_depth, 0u);
    KT_EXPECT_EQ(t, irq_set_irq_wake(IRQ_BITMAP_BITS - 1, 1), -EINVAL);
}

// Managed requests: the nested line reports how it was installed, and the
// device going away frees every request it holds.
void managed_requests(ktest *t)
{
    test_irq plain(t), nested(t), freed(t);
    bind(plain.irq(), &pm_chip);
    bind(nested.irq(), &pm_chip);
    bind(freed.irq(), &pm_chip);
    irq_set_status_flags(nested.irq(), IRQ_NESTED_THREAD);

    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL_CTX));
    device_initialize(dev);
    dev_set_name(dev, "irqpm-devm");
    dev->release = [](struct device *d) { kfree(d); };
    KT_EXPECT_EQ(t, device_add(dev), 0);

    static int c1, c2, c3;
    KT_EXPECT_EQ(t, devm_request_any_context_irq(dev, plain.irq(), count_handler, 0, "devm-plain", &c1),
                 IRQC_IS_HARDIRQ);
    KT_EXPECT_EQ(t, devm_request_any_context_irq(dev, nested.irq(), count_handler, 0, "devm-nested", &c2),
                 IRQC_IS_NESTED);
    KT_EXPECT(t, nested.desc()->action && nested.desc()->action->thread_fn == count_handler);
    KT_EXPECT_EQ(t, devm_request_irq(dev, freed.irq(), count_handler, 0, "devm-freed", &c3), 0);
    KT_EXPECT(t, freed.desc()->action != nullptr);
    devm_free_irq(dev, freed.irq(), &c3);
    KT_EXPECT(t, freed.desc()->action == nullptr);
    // A threaded request on a plain line gets its thread, and goes with
    // the device like the others.
    test_irq threaded(t);
    bind(threaded.irq(), &pm_chip);
    KT_EXPECT_EQ(t, devm_request_threaded_irq(dev, threaded.irq(), nullptr, count_handler, IRQ_REQ_ONESHOT, "thr", &c3),
                 0);
    KT_EXPECT(t, threaded.desc()->action && threaded.desc()->action->thread);
    // A refused request leaves nothing behind on the device.
    KT_EXPECT_EQ(t, devm_request_threaded_irq(dev, IRQ_BITMAP_BITS - 1, count_handler, nullptr, 0, "x", &c3),
                 -EINVAL);

    KT_EXPECT(t, plain.desc()->action && nested.desc()->action);
    device_unregister(dev);
    KT_EXPECT(t, plain.desc()->action == nullptr);
    KT_EXPECT(t, nested.desc()->action == nullptr);
    KT_EXPECT(t, threaded.desc()->action == nullptr);
}

} // namespace

KTEST_SUITE(irq_pm, KTEST_CASE(suspend_and_resume_lines), KTEST_CASE(force_resume_enables),
            KTEST_CASE(wakeup_interrupt_aborts), KTEST_CASE(wake_counting), KTEST_CASE(managed_requests));
