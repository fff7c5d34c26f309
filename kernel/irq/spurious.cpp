// Spurious-interrupt detection and misrouted-IRQ polling.
//
// Every handler chain's outcome is counted per line; a line whose
// interrupts nobody handles (stuck or misrouted) is disabled after a window
// of 100,000 interrupts with more than 99,900 unhandled, and from then on a
// timer polls it every 25 jiffies.  With "irqfixup" an unhandled interrupt
// tries the handlers of every other shared line, since the device that
// raised it may be wired elsewhere; "irqpoll" also does so on every
// interrupt of IRQ 0 and of lines requested with IRQ_REQ_IRQPOLL.
#include "internals.h"

#include <tovix/bug.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/moduleparam.h>
#include <tovix/printk.h>
#include <tovix/smp.h>
#include <tovix/timer.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "spurious."

extern "C" {
int irqfixup;
}

namespace {

constexpr unsigned int SPURIOUS_WINDOW = 100000;
constexpr unsigned int SPURIOUS_LIMIT = 99900;
// 100 ms at 250 Hz: both the poll period and the gap after which an
// unhandled interrupt starts the count afresh.
constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10;
// Bit 31 of threads_handled_last: the check of a thread-only interrupt
// waits for the next interrupt, when the thread has had time to run.
constexpr int SPURIOUS_DEFERRED = (int)0x80000000u;

atomic_t irq_poll_active;
int irq_poll_cpu = -1;
// Reports of handlers returning no irqreturn code.
int bogus_report_budget = 100;

void poll_spurious_irqs(unsigned long);
struct timer_list poll_spurious_irq_timer;
bool poll_timer_ready;

// Arms the poll; before the timer exists (start-up) its initcall does.
void arm_poll_timer()
{
    if (__atomic_load_n(&poll_timer_ready, __ATOMIC_ACQUIRE))
        mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

// The line's handlers, under its lock: the chain may change meanwhile.
void __report_bad_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
    if (action_ret != IRQ_HANDLED && action_ret != IRQ_NONE && action_ret != IRQ_WAKE_THREAD &&
        action_ret != (IRQ_HANDLED | IRQ_WAKE_THREAD))
        printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, (unsigned int)action_ret);
    else
        printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
    dump_stack();
    printk(KERN_ERR "handlers:\n");

    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    for (struct irqaction *action = desc->action; action; action = action->next) {
        printk(KERN_ERR "[<%p>] %pf", (void *)action->handler, (void *)action->handler);
        if (action->thread_fn)
            printk(KERN_CONT " threaded [<%p>] %pf", (void *)action->thread_fn, (void *)action->thread_fn);
        printk(KERN_CONT "\n");
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
}

bool bad_action_ret(irqreturn_t action_ret) { return (unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD); }

// One line tried on behalf of another (lock taken with the root stage
// already stalled).  True if one of its runs handled an interrupt.
bool try_one_irq(unsigned int, struct irq_desc *desc, bool force)
{
    bool ret = false;
    raw_spin_lock(&desc->lock);

    // Per-CPU lines belong to their CPU; nested and polled lines have no
    // chain of their own to run here.
    if (irq_settings_has(desc, IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_IS_POLLED))
        goto out;
    // A disabled line is left alone, unless it was disabled as spurious and
    // this is its poll.
    if (irqd_has(desc, IRQD_IRQ_DISABLED) && !force)
        goto out;
    {
        // Only shared lines can have picked up a misrouted device, and a
        // timer's handler must not run early.
        struct irqaction *action = desc->action;
        if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER))
            goto out;
    }
    // Its own CPU runs it: that run will see the pending bit.
    if (irqd_has(desc, IRQD_IRQ_INPROGRESS)) {
        istate_set(desc, IRQS_PENDING);
        goto out;
    }

    istate_set(desc, IRQS_POLL_INPROGRESS);
    do {
        if (handle_irq_event(desc) == IRQ_HANDLED)
            ret = true;
    } while (istate_has(desc, IRQS_PENDING) && desc->action);
    istate_clr(desc, IRQS_POLL_INPROGRESS);
out:
    raw_spin_unlock(&desc->lock);
    return ret;
}

// Every other line's handlers, for an interrupt of irq (root stalled).
bool misrouted_irq(unsigned int irq)
{
    bool ok = false;
    if (atomic_add_return(1, &irq_poll_active) != 1)
        goto out;
    __atomic_store_n(&irq_poll_cpu, raw_smp_processor_id(), __ATOMIC_RELAXED);

    unsigned int i;
    for_each_active_irq(i)
    {
        if (!i || i == irq)
            continue;
        struct irq_desc *desc = irq_to_desc(i);
        if (desc && try_one_irq(i, desc, false))
            ok = true;
    }
out:
    atomic_dec(&irq_poll_active);
    return ok;
}

void poll_spurious_irqs(unsigned long)
{
    if (atomic_add_return(1, &irq_poll_active) != 1)
        goto out;
    __atomic_store_n(&irq_poll_cpu, raw_smp_processor_id(), __ATOMIC_RELAXED);

    unsigned int i;
    for_each_active_irq(i)
    {
        if (!i)
            continue;
        struct irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        // A racy look: a line disabled meanwhile is polled next time.
        unsigned int state = __atomic_load_n(&desc->core_internal_state__do_not_mess_with_it, __ATOMIC_RELAXED);
        if (!(state & IRQS_SPURIOUS_DISABLED))
            continue;
        unsigned long flags;
        local_irq_save(flags);
        try_one_irq(i, desc, true);
        local_irq_restore(flags);
    }
out:
    atomic_dec(&irq_poll_active);
    mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

bool try_misrouted_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
    if (!irqfixup)
        return false;
    if (action_ret == IRQ_NONE)
        return true;
    if (irqfixup < 2)
        return false;
    if (!irq)
        return true;
    struct irqaction *action = __atomic_load_n(&desc->action, __ATOMIC_ACQUIRE);
    return action && (action->flags & IRQ_REQ_IRQPOLL);
}

int irqfixup_setup(char *)
{
    irqfixup = 1;
    printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
    printk(KERN_WARNING "This may impact system performance.\n");
    return 1;
}

int irqpoll_setup(char *)
{
    irqfixup = 2;
    printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
    printk(KERN_WARNING "This may significantly impact system performance\n");
    return 1;
}

} // namespace

extern "C" {

int noirqdebug_setup(char *)
{
    noirqdebug = true;
    printk(KERN_INFO "IRQ lockup detection disabled\n");
    return 1;
}

// After every handler chain, without the descriptor lock: the flow
// handler serialises the line, so the counters need none.
void note_interrupt(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
    // A poller's run of this line, or a line only ever polled: not counted.
    if (istate_has(desc, IRQS_POLL_INPROGRESS) || irq_settings_has(desc, IRQ_IS_POLLED))
        return;

    if (bad_action_ret(action_ret)) {
        if (__atomic_fetch_sub(&bogus_report_budget, 1, __ATOMIC_RELAXED) > 0)
            __report_bad_irq(irq, desc, action_ret);
        return;
    }

    if (action_ret & IRQ_WAKE_THREAD) {
        if (action_ret == IRQ_WAKE_THREAD) {
            // Only threads were woken: their verdict shows at the next
            // interrupt, in threads_handled.
            if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
                desc->threads_handled_last |= SPURIOUS_DEFERRED;
                return;
            }
            int handled = atomic_read(&desc->threads_handled) | SPURIOUS_DEFERRED;
            if (handled != desc->threads_handled_last) {
                action_ret = IRQ_HANDLED;
                desc->threads_handled_last = handled;
            } else {
                action_ret = IRQ_NONE;
            }
        } else {
            // A primary handler handled it.
            desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
        }
    }

    if (action_ret == IRQ_NONE) {
        if (time_after(jiffies, desc->last_unhandled + POLL_SPURIOUS_IRQ_INTERVAL))
            desc->irqs_unhandled = 1;
        else
            desc->irqs_unhandled++;
        desc->last_unhandled = jiffies;
    }

    if (try_misrouted_irq(irq, desc, action_ret)) {
        bool ok = misrouted_irq(irq);
        if (action_ret == IRQ_NONE && ok)
            desc->irqs_unhandled--;
    }

    if (++desc->irq_count < SPURIOUS_WINDOW)
        return;
    desc->irq_count = 0;
    if (desc->irqs_unhandled > SPURIOUS_LIMIT) {
        __report_bad_irq(irq, desc, action_ret);
        printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        istate_set(desc, IRQS_SPURIOUS_DISABLED);
        desc->depth++;
        irq_disable(desc);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        arm_poll_timer();
    }
    desc->irqs_unhandled = 0;
}

// A flow handler met its line in a poller's hands (desc->lock held): wait
// for the poller, and run the line itself only if it is still live.
bool irq_wait_for_poll(struct irq_desc *desc)
{
    int cpu = raw_smp_processor_id();
    if (WARN_ONCE(__atomic_load_n(&irq_poll_cpu, __ATOMIC_RELAXED) == cpu,
                  "irq poll in progress on cpu %d for irq %d\n", cpu, desc->irq_data.irq))
        return false;
    do {
        raw_spin_unlock(&desc->lock);
        while (irqd_has(desc, IRQD_IRQ_INPROGRESS))
            arch_cpu_relax();
        raw_spin_lock(&desc->lock);
    } while (irqd_has(desc, IRQD_IRQ_INPROGRESS));
    return !irqd_has(desc, IRQD_IRQ_DISABLED) && desc->action;
}

} // extern "C"

__setup("noirqdebug", noirqdebug_setup);
__setup("irqfixup", irqfixup_setup);
__setup("irqpoll", irqpoll_setup);
module_param(noirqdebug, bool, 0644);
module_param(irqfixup, int, 0644);

static int __init irq_poll_timer_init(void)
{
    setup_timer(&poll_spurious_irq_timer, poll_spurious_irqs, 0);
    __atomic_store_n(&poll_timer_ready, true, __ATOMIC_RELEASE);
    // A line disabled before the timer existed is polled from now on.
    unsigned int i;
    for_each_active_irq(i)
    {
        struct irq_desc *desc = irq_to_desc(i);
        if (desc && istate_has(desc, IRQS_SPURIOUS_DISABLED)) {
            arm_poll_timer();
            break;
        }
    }
    return 0;
}
early_initcall(irq_poll_timer_init);
