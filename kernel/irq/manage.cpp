// Installing and removing handlers, and turning lines on and off.
//
// The first handler of a line starts it, the last one to go shuts it down.
// All changes run under the descriptor lock with the root stage stalled;
// a chip's bus lock, where it has one, is taken outside it.
//
// A threaded action gets a kernel thread "irq/<irq>-<name>" at FIFO 50.
// The primary handler hands over by setting the action's RUNTHREAD bit
// and counting the thread in `threads_active`; the thread clears the bit,
// runs, and counts itself out.  A oneshot line stays masked (or held)
// until every thread woken for it has finished: each oneshot action owns
// one bit of `threads_oneshot`, and the last thread to finish ends the
// line through the pipeline's end routine.
#include "internals.h"

#include <tovix/module.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/err.h>
#include <tovix/init.h>
#include <tovix/kthread.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/task_work.h>
#include <uapi/tovix/sched.h>
#include <tovix/workqueue.h>
#include <tovix/export.h>

extern "C" {
// Boot option "threadirqs": primary handlers move into threads.
bool force_irqthreads;
}

namespace {

// A descriptor owned by a module keeps it loaded while it is requested.
bool owner_get(struct module *owner) { return try_module_get(owner); }

irqreturn_t irq_nested_primary_handler(int irq, void *)
{
    WARN(1, "Primary handler called for nested irq %d\n", irq);
    return IRQ_NONE;
}

void irq_setup_forced_threading(struct irqaction *new_action)
{
    if (!force_irqthreads)
        return;
    if (new_action->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT))
        return;
    new_action->flags |= IRQ_REQ_ONESHOT;
    if (!new_action->thread_fn) {
        set_bit(IRQTF_FORCED_THREAD, &new_action->thread_flags);
        new_action->thread_fn = new_action->handler;
        new_action->handler = irq_default_primary_handler;
    }
}

// ---- Handler threads.

// The last thread of a wake-up to finish lets synchronize_irq go on.
void wake_threads_waitq(struct irq_desc *desc)
{
    if (atomic_dec_and_test(&desc->threads_active))
        wake_up_all(&desc->wait_for_threads);
}

// Ends a oneshot line once no woken thread of it is left.  The flag bit of
// a new interrupt on another CPU is only stable while that interrupt is not
// in progress, so wait for it first.
void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action)
{
    if (!istate_has(desc, IRQS_ONESHOT))
        return;
    for (;;) {
        chip_bus_lock(desc);
        raw_spin_lock_irq(&desc->lock);
        if (!irqd_has(desc, IRQD_IRQ_INPROGRESS))
            break;
        raw_spin_unlock_irq(&desc->lock);
        chip_bus_sync_unlock(desc);
        arch_cpu_relax();
    }
    // Woken again meanwhile: the next run finishes the line.
    if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
        desc->threads_oneshot &= ~action->thread_mask;
        if (!desc->threads_oneshot && !irqd_has(desc, IRQD_IRQ_DISABLED) && desc->oflux_end) {
            // The end routine is the pipeline's, made for hardware-masked
            // context.  The level one leaves the masked bit to the flow
            // handler that would normally follow it; here nothing follows.
            unsigned long hw = hard_local_irq_save();
            desc->oflux_end(desc->irq_data.irq, desc);
            if (desc->oflux_end == __oflux_end_level_irq && desc->irq_data.chip->irq_unmask)
                irqd_clr(desc, IRQD_IRQ_MASKED);
            hard_local_irq_restore(hw);
        }
    }
    raw_spin_unlock_irq(&desc->lock);
    chip_bus_sync_unlock(desc);
}

irqreturn_t irq_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
    irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
    irq_finalize_oneshot(desc, action);
    return ret;
}

// A primary handler moved into the thread by "threadirqs" still expects
// to run with bottom halves off.
irqreturn_t irq_forced_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
    local_bh_disable();
    irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
    irq_finalize_oneshot(desc, action);
    __local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
    return ret;
}

// A new affinity of the line: the thread moves itself before it runs.
void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action)
{
    if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
        return;
    cpumask mask;
    raw_spin_lock_irq(&desc->lock);
    cpumask_copy(&mask, &desc->irq_data.affinity);
    raw_spin_unlock_irq(&desc->lock);
    if (cpumask_intersects(&mask, cpu_online_mask))
        set_cpus_allowed_ptr(current, &mask);
}

// 0 when woken for a run, -1 when asked to stop.
int irq_wait_for_interrupt(struct irqaction *action)
{
    set_current_state(TASK_INTERRUPTIBLE);
    while (!kthread_should_stop()) {
        if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
            __set_current_state(TASK_RUNNING);
            return 0;
        }
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    return -1;
}

// Lives on the thread's stack: the exit work finds its action here, since
// the thread's kthread record is gone by the time exit works run.
struct irq_thread_exit {
    struct callback_head work;
    struct irqaction *action;
    bool in_handler; // a run was counted in threads_active and not out
};

// The thread ends without kthread_stop (its handler called do_exit): say
// so, and give back what it held, or free_irq would wait for it forever
// and a oneshot line would stay masked.
void irq_thread_dtor(struct callback_head *work)
{
    struct task_struct *tsk = current;
    if (WARN_ON_ONCE(!(tsk->flags & PF_EXITING)))
        return;
    auto *ex = container_of(work, struct irq_thread_exit, work);
    struct irqaction *action = ex->action;
    pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm, tsk->pid,
           action->irq);
    struct irq_desc *desc = irq_to_desc(action->irq);
    if (!desc)
        return;
    // The line goes back before the waiters wake, as at a handler's normal
    // end: synchronize_irq must not return while it is still masked.
    bool queued = test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags);
    irq_finalize_oneshot(desc, action);
    if (ex->in_handler)
        wake_threads_waitq(desc);
    if (queued)
        wake_threads_waitq(desc);
}

int irq_thread(void *data)
{
    auto *action = static_cast<struct irqaction *>(data);
    struct irq_desc *desc = irq_to_desc(action->irq);
    irqreturn_t (*handler_fn)(struct irq_desc *, struct irqaction *) =
        force_irqthreads && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags) ? irq_forced_thread_fn
                                                                                 : irq_thread_fn;
    struct irq_thread_exit on_exit = {};
    on_exit.action = action;
    init_task_work(&on_exit.work, irq_thread_dtor);
    task_work_add(current, &on_exit.work, false);

    irq_thread_check_affinity(desc, action);
    while (!irq_wait_for_interrupt(action)) {
        irq_thread_check_affinity(desc, action);
        on_exit.in_handler = true;
        irqreturn_t ret = handler_fn(desc, action);
        on_exit.in_handler = false;
        if (ret == IRQ_HANDLED)
            atomic_inc(&desc->threads_handled);
        wake_threads_waitq(desc);
    }
    task_work_cancel(current, irq_thread_dtor);
    return 0;
}

int setup_irq_thread(struct irqaction *new_action, unsigned int irq)
{
    struct task_struct *t = kthread_create(irq_thread, new_action, "irq/%d-%s", irq, new_action->name);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    struct sched_param param = {};
    param.sched_priority = 50;
    sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
    // The action keeps the task until free_irq has stopped it, even if
    // the thread dies on its own.
    get_task_struct(t);
    new_action->thread = t;
    set_bit(IRQTF_AFFINITY, &new_action->thread_flags);
    return 0;
}

void drop_irq_thread(struct irqaction *action)
{
    struct task_struct *t = action->thread;
    if (!t)
        return;
    action->thread = nullptr;
    kthread_stop(t);
    put_task_struct(t);
}

} // namespace

int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action)
{
    if (!desc)
        return -EINVAL;
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip == &no_irq_chip)
        return -ENOSYS;
    if (!owner_get(desc->owner))
        return -ENODEV;

    int ret = 0;
    bool nested = irq_settings_has(desc, IRQ_NESTED_THREAD);
    if (nested) {
        // The parent's thread runs the thread function itself.
        if (!new_action->thread_fn) {
            module_put(desc->owner);
            return -EINVAL;
        }
        new_action->handler = irq_nested_primary_handler;
    } else if (!irq_settings_has(desc, IRQ_NOTHREAD)) {
        irq_setup_forced_threading(new_action);
    }

    if (new_action->thread_fn && !nested) {
        ret = setup_irq_thread(new_action, irq);
        if (ret) {
            module_put(desc->owner);
            return ret;
        }
    }

    if (chip->flags & IRQCHIP_ONESHOT_SAFE)
        new_action->flags &= ~IRQ_REQ_ONESHOT;

    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);

    struct irqaction **old_ptr = &desc->action;
    struct irqaction *old = *old_ptr;
    unsigned long thread_mask = 0;
    bool shared = false;
    cpumask mask;

    if (old) {
        // Sharing needs both to agree: shared, same trigger, oneshot and
        // per-CPU kind.
        if (!((old->flags & new_action->flags) & IRQ_REQ_SHARED) ||
            ((old->flags ^ new_action->flags) & (IRQ_REQ_TRIGGER_MASK | IRQ_REQ_ONESHOT | IRQ_REQ_PERCPU))) {
            if (!(new_action->flags & IRQ_REQ_PROBE_SHARED))
                pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, new_action->flags,
                       new_action->name, old->flags, old->name);
            ret = -EBUSY;
            goto out_unlock;
        }
        do {
            thread_mask |= old->thread_mask;
            old_ptr = &old->next;
            old = *old_ptr;
        } while (old);
        shared = true;
    }

    if (new_action->flags & IRQ_REQ_ONESHOT) {
        if (thread_mask == ~0ul) {
            ret = -EBUSY;
            goto out_unlock;
        }
        new_action->thread_mask = 1ul << __builtin_ctzl(~thread_mask);
    } else if (new_action->handler == irq_default_primary_handler && !(chip->flags & IRQCHIP_ONESHOT_SAFE)) {
        // Without oneshot a level line would fire again before its thread
        // ran: refuse.
        pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
        ret = -EINVAL;
        goto out_unlock;
    }

    if (!shared) {
        if (chip->irq_request_resources) {
            ret = chip->irq_request_resources(&desc->irq_data);
            if (ret) {
                pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", new_action->name,
                       irq, chip->name);
                goto out_unlock;
            }
        }
        __init_waitqueue_head(&desc->wait_for_threads, nullptr, nullptr);

        if (new_action->flags & IRQ_REQ_TRIGGER_MASK) {
            ret = __irq_set_trigger(desc, irq, new_action->flags & IRQ_REQ_TRIGGER_MASK);
            if (ret)
                goto out_unlock;
        }

        istate_clr(desc, IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
        irqd_clr(desc, IRQD_IRQ_INPROGRESS);
        if (new_action->flags & IRQ_REQ_PERCPU) {
            irqd_set(desc, IRQD_PER_CPU);
            irq_settings_set(desc, IRQ_PER_CPU);
        }
        if (new_action->flags & IRQ_REQ_ONESHOT)
            istate_set(desc, IRQS_ONESHOT);

        if (irq_settings_has(desc, IRQ_NOAUTOEN))
            desc->depth = 1; // the driver enables it later
        else
            irq_startup(desc, true);

        if (new_action->flags & IRQ_REQ_NOBALANCING) {
            irq_settings_set(desc, IRQ_NO_BALANCING);
            irqd_set(desc, IRQD_NO_BALANCING);
        }
        setup_affinity(irq, desc, &mask);
    } else if (new_action->flags & IRQ_REQ_TRIGGER_MASK) {
        unsigned int nmsk = new_action->flags & IRQ_REQ_TRIGGER_MASK;
        unsigned int omsk = irq_settings_get_trigger_mask(desc);
        if (nmsk != omsk)
            pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
    }

    new_action->irq = irq;
    *old_ptr = new_action;
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;

    // A shared line that was turned off as spurious gets another chance
    // with the new handler.
    if (shared && istate_has(desc, IRQS_SPURIOUS_DISABLED)) {
        istate_clr(desc, IRQS_SPURIOUS_DISABLED);
        __enable_irq(desc, irq, false);
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);

    if (new_action->thread)
        wake_up_process(new_action->thread);
    new_action->dir = nullptr;
    register_irq_proc(irq, desc);
    register_handler_proc(irq, new_action);
    return 0;

out_unlock:
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    drop_irq_thread(new_action);
    module_put(desc->owner);
    return ret;
}

namespace {

struct irqaction *__free_irq(unsigned int irq, void *dev_id)
{
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);

    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;

    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    struct irqaction **action_ptr = &desc->action;
    struct irqaction *action;
    for (;;) {
        action = *action_ptr;
        if (!action) {
            WARN(1, "Trying to free already-free IRQ %d\n", irq);
            raw_spin_unlock_irqrestore(&desc->lock, flags);
            return nullptr;
        }
        if (action->dev_id == dev_id)
            break;
        action_ptr = &action->next;
    }
    *action_ptr = action->next;

    if (!desc->action) {
        irq_shutdown(desc);
        if (desc->irq_data.chip->irq_release_resources)
            desc->irq_data.chip->irq_release_resources(&desc->irq_data);
    }
    if (WARN_ON_ONCE(desc->affinity_hint))
        desc->affinity_hint = nullptr;
    raw_spin_unlock_irqrestore(&desc->lock, flags);

    unregister_handler_proc(irq, action);

    // The handler may still run on another CPU, its thread anywhere: wait
    // for both before the caller frees what they use.
    synchronize_irq(irq);
    drop_irq_thread(action);
    module_put(desc->owner);
    return action;
}

bool irq_can_set_affinity_desc(struct irq_desc *desc)
{
    return desc && !irqd_has(desc, IRQD_PER_CPU | IRQD_NO_BALANCING) && desc->irq_data.chip &&
           desc->irq_data.chip->irq_set_affinity;
}

int threadirqs_setup(char *)
{
    force_irqthreads = true;
    return 0;
}

} // namespace

early_param("threadirqs", threadirqs_setup);

extern "C" {

irqreturn_t irq_default_primary_handler(int, void *) { return IRQ_WAKE_THREAD; }

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char *devname, void *dev_id)
{
    // A shared line tells its handlers apart by dev_id alone.
    if ((irqflags & IRQ_REQ_SHARED) && !dev_id)
        return -EINVAL;
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (irq_settings_has(desc, IRQ_NOREQUEST))
        return -EINVAL;
    if (WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
        return -EINVAL;

    if (!handler) {
        if (!thread_fn)
            return -EINVAL;
        handler = irq_default_primary_handler;
    }

    auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL_CTX));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->thread_fn = thread_fn;
    action->flags = (unsigned int)irqflags;
    action->name = devname;
    action->dev_id = dev_id;

    chip_bus_lock(desc);
    int ret = __setup_irq(irq, desc, action);
    chip_bus_sync_unlock(desc);
    if (ret)
        kfree(action);
    return ret;
}
EXPORT_SYMBOL(request_threaded_irq);

int setup_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
        return -EINVAL;
    chip_bus_lock(desc);
    int ret = __setup_irq(irq, desc, act);
    chip_bus_sync_unlock(desc);
    return ret;
}

void remove_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (desc && !WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
        __free_irq(irq, act->dev_id);
}

void free_irq(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
        return;
    // The driver owns its notifier and must take it off before freeing.
    if (WARN_ON(desc->affinity_notify))
        desc->affinity_notify = nullptr;
    chip_bus_lock(desc);
    kfree(__free_irq(irq, dev_id));
    chip_bus_sync_unlock(desc);
}
EXPORT_SYMBOL(free_irq);

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
    irq_desc_guard d(irq, false, 0);
    if (!d)
        return 0;
    if (irq_settings_has(d.get(), IRQ_NOREQUEST))
        return 0;
    struct irqaction *action = d->action;
    if (!action)
        return 1;
    return (irqflags & action->flags & IRQ_REQ_SHARED) ? 1 : 0;
}

void synchronize_hardirq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    bool inprogress;
    do {
        while (irqd_has(desc, IRQD_IRQ_INPROGRESS))
            arch_cpu_relax();
        // The flag is set under the lock before the chain runs: a clear
        // flag seen under the lock means no handler runs now.
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        inprogress = irqd_has(desc, IRQD_IRQ_INPROGRESS);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
    } while (inprogress);
}

void synchronize_irq(unsigned int irq)
{
    synchronize_hardirq(irq);
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !atomic_read(&desc->threads_active))
        return;
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    for (;;) {
        prepare_to_wait(&desc->wait_for_threads, &wait, (int)TASK_UNINTERRUPTIBLE);
        if (!atomic_read(&desc->threads_active))
            break;
        schedule();
    }
    finish_wait(&desc->wait_for_threads, &wait);
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    for (struct irqaction *action = desc->action; action; action = action->next) {
        if (action->dev_id == dev_id) {
            if (action->thread)
                __irq_wake_thread(desc, action);
            break;
        }
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
}
EXPORT_SYMBOL_GPL(irq_wake_thread);

// ---- Disabling and enabling.

void __disable_irq(struct irq_desc *desc, unsigned int, bool suspend)
{
    if (suspend) {
        if (!desc->action || (desc->action->flags & IRQ_REQ_NO_SUSPEND))
            return;
        istate_set(desc, IRQS_SUSPENDED);
    }
    if (!desc->depth++)
        irq_disable(desc);
}

void __enable_irq(struct irq_desc *desc, unsigned int irq, bool resume)
{
    if (resume) {
        if (!istate_has(desc, IRQS_SUSPENDED)) {
            if (!desc->action || !(desc->action->flags & IRQ_REQ_FORCE_RESUME))
                return;
            // Enabled like a suspended line.
            desc->depth++;
        }
        istate_clr(desc, IRQS_SUSPENDED);
    }
    switch (desc->depth) {
    case 0:
    err_out:
        WARN(1, KERN_WARNING "Unbalanced enable for IRQ %d\n", irq);
        break;
    case 1:
        if (istate_has(desc, IRQS_SUSPENDED))
            goto err_out;
        irq_settings_set(desc, IRQ_NOPROBE);
        irq_enable(desc);
        check_irq_resend(desc, irq);
        desc->depth = 0;
        break;
    default:
        desc->depth--;
    }
}

void disable_irq_nosync(unsigned int irq)
{
    irq_desc_guard d(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (d)
        __disable_irq(d.get(), irq, false);
}
EXPORT_SYMBOL(disable_irq_nosync);

void disable_irq(unsigned int irq)
{
    if (!irq_to_desc(irq))
        return;
    disable_irq_nosync(irq);
    synchronize_irq(irq);
}
EXPORT_SYMBOL(disable_irq);

void enable_irq(unsigned int irq)
{
    irq_desc_guard d(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!d)
        return;
    struct irq_chip *chip = d->irq_data.chip;
    if (WARN(!chip || chip == &no_irq_chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq))
        return;
    __enable_irq(d.get(), irq, false);
}
EXPORT_SYMBOL(enable_irq);

// The chip's part of a wake-up change: nothing to do for chips that wake
// the system whatever the line, no way to do it without the operation.
static int set_irq_wake_real(struct irq_desc *desc, unsigned int on)
{
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
        return 0;
    if (chip->irq_set_wake)
        return chip->irq_set_wake(&desc->irq_data, on);
    return -ENXIO;
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
    irq_desc_guard d(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!d)
        return -EINVAL;
    struct irq_desc *desc = d.get();
    int ret = 0;

    // The chip is called on the first enable and the last disable only;
    // a refusal leaves the count as it was.
    if (on) {
        if (desc->wake_depth++ == 0) {
            ret = set_irq_wake_real(desc, on);
            if (ret)
                desc->wake_depth = 0;
            else
                irqd_set(desc, IRQD_WAKEUP_STATE);
        }
    } else {
        if (desc->wake_depth == 0) {
            WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
        } else if (--desc->wake_depth == 0) {
            ret = set_irq_wake_real(desc, on);
            if (ret)
                desc->wake_depth = 1;
            else
                irqd_clr(desc, IRQD_WAKEUP_STATE);
        }
    }
    return ret;
}
EXPORT_SYMBOL(irq_set_irq_wake);

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    // A nested line's handler runs in its parent's thread.
    if (irq_settings_has(desc, IRQ_NESTED_THREAD)) {
        int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
        return ret ? ret : IRQC_IS_NESTED;
    }
    int ret = request_irq(irq, handler, flags, name, dev_id);
    return ret ? ret : IRQC_IS_HARDIRQ;
}
EXPORT_SYMBOL_GPL(request_any_context_irq);

int __irq_set_trigger(struct irq_desc *desc, unsigned int irq, unsigned long flags)
{
    struct irq_chip *chip = desc->irq_data.chip;
    if (!chip || !chip->irq_set_type) {
        pr_debug("genirq: No set_type function for IRQ %d (%s)\n", irq, chip ? chip->name : "unknown");
        return 0;
    }

    flags &= IRQ_TYPE_SENSE_MASK;
    bool unmask = false;
    if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
        if (!irqd_has(desc, IRQD_IRQ_MASKED))
            mask_irq(desc);
        if (!irqd_has(desc, IRQD_IRQ_DISABLED))
            unmask = true;
    }

    int ret = chip->irq_set_type(&desc->irq_data, (unsigned int)flags);
    switch (ret) {
    case IRQ_SET_MASK_OK:
        desc->irq_data.state_use_accessors =
            (desc->irq_data.state_use_accessors & ~IRQD_TRIGGER_MASK) | (unsigned int)flags;
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY: {
        unsigned int type = irqd_get_trigger_type(&desc->irq_data);
        irq_settings_set_trigger_mask(desc, type);
        irqd_clr(desc, IRQD_LEVEL);
        irq_settings_clr(desc, IRQ_LEVEL);
        if (type & IRQ_TYPE_LEVEL_MASK) {
            irq_settings_set(desc, IRQ_LEVEL);
            irqd_set(desc, IRQD_LEVEL);
        }
        ret = 0;
        break;
    }
    default:
        pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", flags, irq,
               (void *)chip->irq_set_type);
    }
    if (unmask)
        unmask_irq(desc);
    return ret;
}

int setup_affinity(unsigned int, struct irq_desc *desc, struct cpumask *mask)
{
    if (!irq_can_set_affinity_desc(desc))
        return 0;
    const struct cpumask *set = &irq_default_affinity;
    // Keep an affinity chosen before, as long as a CPU of it is online.
    if (irqd_has(desc, IRQD_AFFINITY_SET)) {
        if (cpumask_intersects(&desc->irq_data.affinity, cpu_online_mask))
            set = &desc->irq_data.affinity;
        else
            irqd_clr(desc, IRQD_AFFINITY_SET);
    }
    cpumask_and(mask, cpu_online_mask, set);
    irq_do_set_affinity(&desc->irq_data, mask, false);
    return 0;
}

int irq_can_set_affinity(unsigned int irq) { return irq_can_set_affinity_desc(irq_to_desc(irq)) ? 1 : 0; }

void irq_set_thread_affinity(struct irq_desc *desc)
{
    for (struct irqaction *action = desc->action; action; action = action->next)
        if (action->thread)
            set_bit(IRQTF_AFFINITY, &action->thread_flags);
}

int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
    struct irq_desc *desc = container_of(data, struct irq_desc, irq_data);
    int ret = data->chip->irq_set_affinity(data, mask, force);
    switch (ret) {
    case IRQ_SET_MASK_OK:
        cpumask_copy(&data->affinity, mask);
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY:
        irq_set_thread_affinity(desc);
        ret = 0;
        break;
    }
    return ret;
}

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
    struct irq_chip *chip = data->chip;
    struct irq_desc *desc = container_of(data, struct irq_desc, irq_data);
    if (!chip || !chip->irq_set_affinity)
        return -EINVAL;

    int ret = 0;
    if (irqd_can_move_in_process_context(data)) {
        ret = irq_do_set_affinity(data, mask, force);
    } else {
        // The controller can only be reprogrammed while the line is quiet:
        // its next interrupt's acknowledge makes the move.
        irqd_set_move_pending(data);
        cpumask_copy(&desc->pending_mask, mask);
    }

    if (desc->affinity_notify) {
        // The queued work owns one reference; a work queued already owns
        // one of its own.
        kref_get(&desc->affinity_notify->kref);
        if (!schedule_work(&desc->affinity_notify->work))
            kref_put(&desc->affinity_notify->kref, desc->affinity_notify->release);
    }
    irqd_set(desc, IRQD_AFFINITY_SET);
    return ret;
}

int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    int ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return ret;
}

int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m)
{
    irq_desc_guard d(irq, false, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!d)
        return -EINVAL;
    d->affinity_hint = m;
    return 0;
}

static void irq_affinity_notify_work(struct work_struct *work)
{
    struct irq_affinity_notify *notify = container_of(work, struct irq_affinity_notify, work);
    struct irq_desc *desc = irq_to_desc(notify->irq);
    if (desc) {
        cpumask mask;
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        // The mask that will be in force: a pending move counts.
        if (irqd_is_setaffinity_pending(&desc->irq_data))
            cpumask_copy(&mask, &desc->pending_mask);
        else
            cpumask_copy(&mask, &desc->irq_data.affinity);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        notify->notify(notify, &mask);
    }
    kref_put(&notify->kref, notify->release);
}

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (notify) {
        notify->irq = irq;
        kref_init(&notify->kref);
        INIT_WORK(&notify->work, irq_affinity_notify_work);
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    struct irq_affinity_notify *old = desc->affinity_notify;
    desc->affinity_notify = notify;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (old)
        kref_put(&old->kref, old->release);
    return 0;
}

int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    int ret = setup_affinity(irq, desc, mask);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return ret;
}

int irq_select_affinity(unsigned int irq)
{
    cpumask scratch;
    return irq_select_affinity_usr(irq, &scratch);
}

} // extern "C"
