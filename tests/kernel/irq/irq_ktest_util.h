// Shared pieces of the IRQ suites: a controller that records what is done
// to it, a descriptor of its own for each case, and the interrupt state a
// flow handler expects (root stage stalled) put back at the end.
#pragma once

#include "../capture.h"
#include <tovix/console.h>
#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/string.h>

#include "../../../kernel/irq/internals.h"

namespace irqtest {

// What the fake chip saw, as "op op op " (op names below), and what its
// operations answer.
struct fake_chip_state {
    char log[512];
    unsigned int len;
    unsigned int last_irq;
    int set_type_ret;      // answer of irq_set_type
    unsigned int set_type_store; // trigger the chip stores itself (NOCOPY)
    unsigned int retriggers;
};
inline fake_chip_state fake;

inline void fake_log(const char *op, struct irq_data *d)
{
    fake.last_irq = d ? d->irq : ~0u;
    size_t n = strlen(op);
    if (fake.len + n + 1 >= sizeof(fake.log))
        return;
    memcpy(fake.log + fake.len, op, n);
    fake.len += (unsigned int)n;
    fake.log[fake.len++] = ' ';
    fake.log[fake.len] = '\0';
}

inline void fake_reset()
{
    fake.len = 0;
    fake.log[0] = '\0';
    fake.set_type_ret = IRQ_SET_MASK_OK;
    fake.set_type_store = 0;
    fake.retriggers = 0;
}

inline unsigned int fake_startup(struct irq_data *d)
{
    fake_log("startup", d);
    return 0;
}
inline void fake_shutdown(struct irq_data *d) { fake_log("shutdown", d); }
inline void fake_enable(struct irq_data *d) { fake_log("enable", d); }
inline void fake_disable(struct irq_data *d) { fake_log("disable", d); }
inline void fake_ack(struct irq_data *d) { fake_log("ack", d); }
inline void fake_mask(struct irq_data *d) { fake_log("mask", d); }
inline void fake_mask_ack(struct irq_data *d) { fake_log("mask_ack", d); }
inline void fake_unmask(struct irq_data *d) { fake_log("unmask", d); }
inline void fake_eoi(struct irq_data *d) { fake_log("eoi", d); }
inline void fake_hold(struct irq_data *d) { fake_log("hold", d); }
inline void fake_release(struct irq_data *d) { fake_log("release", d); }
inline int fake_retrigger(struct irq_data *d)
{
    fake_log("retrigger", d);
    fake.retriggers++;
    return 1;
}
inline int fake_set_type(struct irq_data *d, unsigned int type)
{
    fake_log("set_type", d);
    if (fake.set_type_ret == IRQ_SET_MASK_OK_NOCOPY)
        d->state_use_accessors = (d->state_use_accessors & ~IRQD_TRIGGER_MASK) | fake.set_type_store;
    (void)type;
    return fake.set_type_ret;
}

// A chip with the operations a test chooses; start from one of these.
constexpr struct irq_chip fake_chip_template(const char *name)
{
    struct irq_chip c{};
    c.name = name;
    c.irq_ack = fake_ack;
    c.irq_mask = fake_mask;
    c.irq_unmask = fake_unmask;
    c.irq_eoi = fake_eoi;
    c.irq_retrigger = fake_retrigger;
    c.irq_set_type = fake_set_type;
    return c;
}

// A dynamically allocated IRQ for one case, freed at the end; every
// action left on it is removed first.
class test_irq {
public:
    explicit test_irq(ktest *t)
    {
        int irq = irq_alloc_desc(0);
        KT_EXPECT(t, irq >= 16);
        irq_ = irq < 0 ? 0 : (unsigned int)irq;
        ok_ = irq >= 0;
    }
    ~test_irq()
    {
        if (!ok_)
            return;
        struct irq_desc *d = desc();
        while (d && d->action) {
            unsigned long flags;
            raw_spin_lock_irqsave(&d->lock, flags);
            d->action = d->action->next; // the cases own their actions
            raw_spin_unlock_irqrestore(&d->lock, flags);
        }
        if (irq_ < OFLUX_NR_XIRQS)
            oflux_root.irqs[irq_].ackfn = nullptr;
        irq_free_desc(irq_);
    }
    test_irq(const test_irq &) = delete;
    test_irq &operator=(const test_irq &) = delete;

    bool ok() const { return ok_; }
    unsigned int irq() const { return irq_; }
    struct irq_desc *desc() const { return irq_to_desc(irq_); }

private:
    unsigned int irq_;
    bool ok_;
};

// The root stage stalled for the scope, as the replay runs flow handlers;
// the previous state comes back without replaying anything.
class root_stalled {
public:
    root_stalled() : hard_(hard_local_irq_save()), was_(oflux_test_root())
    {
        oflux_stall_root();
        hard_local_irq_restore(hard_);
    }
    ~root_stalled()
    {
        unsigned long f = hard_local_irq_save();
        __oflux_restore_root_nosync(was_ ? 0 : X86_EFLAGS_IF_BIT);
        hard_local_irq_restore(f);
    }

private:
    unsigned long hard_;
    unsigned long was_;
};

using ktest_util::capture;

inline bool contains(const char *text, const char *what) { return text && strstr(text, what); }

} // namespace irqtest

namespace irqtest {

// The processor's interrupt flag put back at the end of the scope: cases
// that unstall the root stage turn hardware interrupts on.
class hard_flag_kept {
public:
    hard_flag_kept() : hard_(hard_local_irq_save()) {}
    ~hard_flag_kept() { hard_local_irq_restore(hard_); }
    hard_flag_kept(const hard_flag_kept &) = delete;
    hard_flag_kept &operator=(const hard_flag_kept &) = delete;

private:
    unsigned long hard_;
};

} // namespace irqtest
