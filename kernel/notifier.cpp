// Notifier chains and the die chain.
//
// The list operations below are shared by every kind of chain; the kinds
// only wrap them in their own locking.  Writers publish a block only after
// its `next` is set and unlink by pointing the predecessor past it, so an
// RCU walker never sees a half-made list.
#include <tovix/kprobes.h>
#include <tovix/notifier.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/kdebug.h>
#include <tovix/kernel.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/srcu.h>

namespace {

bool notifier_chain_holds(struct notifier_block *const *nl, const struct notifier_block *n)
{
    for (const struct notifier_block *b = *nl; b; b = b->next)
        if (b == n)
            return true;
    return false;
}

// Links n in before the first block of lower priority.
void notifier_chain_insert(struct notifier_block **nl, struct notifier_block *n)
{
    while (*nl && (*nl)->priority >= n->priority)
        nl = &(*nl)->next;
    n->next = *nl;
    rcu_assign_pointer(*nl, n);
}

// The whole chain is searched, not just the blocks ahead of n's place: a
// block whose priority changed since it was registered sits elsewhere, and
// linking it in twice would make the chain a loop.
int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n)
{
    if (WARN(notifier_chain_holds(nl, n), "notifier: double register of %pS detected\n",
             (void *)n->notifier_call))
        return 0;
    notifier_chain_insert(nl, n);
    return 0;
}

int notifier_chain_cond_register(struct notifier_block **nl, struct notifier_block *n)
{
    if (!notifier_chain_holds(nl, n))
        notifier_chain_insert(nl, n);
    return 0;
}

int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
    for (; *nl; nl = &(*nl)->next) {
        if (*nl == n) {
            rcu_assign_pointer(*nl, n->next);
            return 0;
        }
    }
    return -ENOENT;
}

} // namespace

extern "C" {

// The walk of every kind.  Traps are reported through it, so it keeps a
// frame and a name of its own.
static noinline int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v, int nr_to_call,
                                        int *nr_calls)
{
    int ret = NOTIFY_DONE;
    struct notifier_block *nb = rcu_dereference_raw(*nl);

    while (nb && nr_to_call) {
        // Read first: the callback may unlink its own block.
        struct notifier_block *next_nb = rcu_dereference_raw(nb->next);
        ret = nb->notifier_call(nb, val, v);
        if (nr_calls)
            (*nr_calls)++;
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next_nb;
        nr_to_call--;
    }
    return ret;
}
NOKPROBE_SYMBOL(notifier_call_chain);

// ---- Atomic chains.

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
    unsigned long flags;
    spin_lock_irqsave(&nh->lock, flags);
    int ret = notifier_chain_register(&nh->head, n);
    spin_unlock_irqrestore(&nh->lock, flags);
    return ret;
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
    unsigned long flags;
    spin_lock_irqsave(&nh->lock, flags);
    int ret = notifier_chain_unregister(&nh->head, n);
    spin_unlock_irqrestore(&nh->lock, flags);
    // Found or not: a walker that started before the lock was taken may
    // still hold the block either way.
    synchronize_rcu();
    return ret;
}

int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                                 int *nr_calls)
{
    rcu_read_lock();
    int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
    rcu_read_unlock();
    return ret;
}
NOKPROBE_SYMBOL(__atomic_notifier_call_chain);

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
    return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}
NOKPROBE_SYMBOL(atomic_notifier_call_chain);

// ---- Blocking chains.

// While the system boots nothing can sleep, so nothing can be inside a walk
// of the chain while a registration changes it.

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_register(&nh->head, n);
    down_write(&nh->rwsem);
    int ret = notifier_chain_register(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    down_write(&nh->rwsem);
    int ret = notifier_chain_cond_register(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_unregister(&nh->head, n);
    down_write(&nh->rwsem);
    int ret = notifier_chain_unregister(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}

int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
                                   int nr_to_call, int *nr_calls)
{
    int ret = NOTIFY_DONE;
    // An unlocked look first: calling an empty chain stays cheap.  A block
    // registered at this moment may be missed, as it would by a walk that
    // started a moment earlier.
    if (rcu_dereference_raw(nh->head)) {
        down_read(&nh->rwsem);
        ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
        up_read(&nh->rwsem);
    }
    return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
    return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- SRCU chains: a mutex for changes, the chain's own sleepable RCU
// domain for walks.

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_register(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_register(&nh->head, n);
    mutex_unlock(&nh->mutex);
    return ret;
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_unregister(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_unregister(&nh->head, n);
    mutex_unlock(&nh->mutex);
    // Found or not: a walker that saw the block may still be inside it.
    synchronize_srcu(&nh->srcu);
    return ret;
}

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                               int *nr_calls)
{
    int idx = srcu_read_lock(&nh->srcu);
    int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
    srcu_read_unlock(&nh->srcu, idx);
    return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
    return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
    mutex_init(&nh->mutex);
    if (init_srcu_struct(&nh->srcu) < 0)
        BUG();
    nh->head = nullptr;
}

// ---- Raw chains: the owner serialises.

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
    return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
    return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                              int *nr_calls)
{
    return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
    return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- The die chain.

static ATOMIC_NOTIFIER_HEAD(die_chain);

// The architecture's (x86/pgtable.h), kept out of this portable file.
void vmalloc_sync_all(void);

int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
    struct die_args args = {regs, str, err, trap, sig};
    return atomic_notifier_call_chain(&die_chain, val, &args);
}
NOKPROBE_SYMBOL(notify_die);

int register_die_notifier(struct notifier_block *nb)
{
    // Die callbacks run inside trap handlers, where a fault on a vmalloc
    // mapping that this page directory has not picked up yet would recurse:
    // every page directory gets the vmalloc area's entries first.
    vmalloc_sync_all();
    return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&die_chain, nb);
}

} // extern "C"
