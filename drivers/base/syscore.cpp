// Core-hardware callbacks for suspend, resume and shutdown.  Registration
// and shutdown take the list mutex; suspend and resume run on the last
// CPU with interrupts off, when nothing can register, and take no lock.
#include <tovix/bug.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/irqflags.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/syscore_ops.h>

namespace {

LIST_HEAD(syscore_ops_list);
DEFINE_MUTEX(syscore_ops_lock);

} // namespace

extern "C" {

void register_syscore_ops(struct syscore_ops *ops)
{
    mutex_lock(&syscore_ops_lock);
    list_add_tail(&ops->node, &syscore_ops_list);
    mutex_unlock(&syscore_ops_lock);
}

void unregister_syscore_ops(struct syscore_ops *ops)
{
    mutex_lock(&syscore_ops_lock);
    list_del(&ops->node);
    mutex_unlock(&syscore_ops_lock);
}

void syscore_swap_list(struct list_head *other)
{
    LIST_HEAD(tmp);
    mutex_lock(&syscore_ops_lock);
    list_splice_init(&syscore_ops_list, &tmp);
    list_splice_init(other, &syscore_ops_list);
    list_splice_init(&tmp, other);
    mutex_unlock(&syscore_ops_lock);
}

int syscore_suspend(void)
{
    struct syscore_ops *ops;
    int ret = 0;

    pr_debug("Checking wakeup interrupts\n");
    // A wake-up interrupt that came after the devices' lines were
    // suspended would be lost in the sleep: give up now instead.
    ret = check_wakeup_irqs();
    if (ret)
        return ret;

    WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");

    list_for_each_entry_reverse (ops, &syscore_ops_list, node) {
        if (!ops->suspend)
            continue;
        if (initcall_debug)
            pr_info("PM: Calling %pF\n", reinterpret_cast<void *>(ops->suspend));
        ret = ops->suspend();
        if (ret)
            goto err_out;
        WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", reinterpret_cast<void *>(ops->suspend));
    }
    return 0;

err_out:
    pr_err("PM: System core suspend callback %pF failed.\n", reinterpret_cast<void *>(ops->suspend));
    // Those after the failing one were suspended: they come back in
    // registration order.
    list_for_each_entry_continue (ops, &syscore_ops_list, node)
        if (ops->resume)
            ops->resume();
    return ret;
}

void syscore_resume(void)
{
    struct syscore_ops *ops;

    WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");
    list_for_each_entry (ops, &syscore_ops_list, node) {
        if (!ops->resume)
            continue;
        if (initcall_debug)
            pr_info("PM: Calling %pF\n", reinterpret_cast<void *>(ops->resume));
        ops->resume();
        WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", reinterpret_cast<void *>(ops->resume));
    }
}

void syscore_shutdown(void)
{
    struct syscore_ops *ops;

    mutex_lock(&syscore_ops_lock);
    list_for_each_entry_reverse (ops, &syscore_ops_list, node) {
        if (!ops->shutdown)
            continue;
        if (initcall_debug)
            pr_info("PM: Calling %pF\n", reinterpret_cast<void *>(ops->shutdown));
        ops->shutdown();
    }
    mutex_unlock(&syscore_ops_lock);
}

} // extern "C"
