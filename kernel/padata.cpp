// Parallel processing with an ordered finish (see padata.h for the
// contract).
//
// An object's place in the order is its submission number: object n runs
// its parallel step on the CPU at position n mod w of the parallel set (w
// CPUs), and after the step it waits in that CPU's reorder queue.  The
// reorder walk therefore knows where object `processed` must turn up and
// moves objects to their serial queues strictly by number.  Submission
// numbers and `processed` are both unsigned and wrap together, so the
// positions keep matching past 2^32 objects.
//
// Locks: the instance mutex serialises configuration, taken after the CPU
// hot-plug read side (a hot-plug callback takes the mutex while holding
// hot plug); each queue list has its own spin lock, always taken with soft
// interrupts disabled because the reorder timer walks them too; the pd
// lock admits one reorder walk at a time and is only ever tried, never
// waited for.  Submitters read `pd` in RCU-bh sections, which is what a
// replacement waits for before it flushes the old queues.
#include <tovix/padata.h>

#include <tovix/bitmap.h>
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/percpu-alloc.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/x86/page.h>

static_assert(PADATA_CPU_SERIAL == 1 && PADATA_CPU_PARALLEL == 2);
#if UINTPTR_MAX == 0xffffffffu
// Modules embed the object header.
static_assert(sizeof(padata_priv) == 28 && offsetof(padata_priv, cb_cpu) == 12 &&
              offsetof(padata_priv, parallel) == 20 && offsetof(padata_priv, serial) == 24);
#endif

namespace {

// No CPU is leaving.
constexpr int NO_CPU = -1;

void set_flags(padata_instance *pinst, unsigned char set, unsigned char clear)
{
    WRITE_ONCE(pinst->flags, (unsigned char)((pinst->flags & ~clear) | set));
}

// The CPU at position `index` of the parallel set.
int parallel_cpu(const parallel_data *pd, unsigned int index)
{
    return bitmap_ord_to_pos(pd->cpumask.pcpu.bits, (int)index, nr_cpumask_bits);
}

void padata_reorder(parallel_data *pd);

// Takes a queue's whole list and hands each object to `step`, in order,
// with soft interrupts disabled (the steps' context).
template <typename Step> void run_list(padata_list *queue, Step step)
{
    LIST_HEAD(local);
    local_bh_disable();
    spin_lock(&queue->lock);
    list_replace_init(&queue->list, &local);
    spin_unlock(&queue->lock);
    while (!list_empty(&local)) {
        padata_priv *padata = list_first_entry(&local, padata_priv, list);
        list_del_init(&padata->list);
        step(padata);
    }
    local_bh_enable();
}

void padata_parallel_worker(work_struct *work)
{
    padata_parallel_queue *pqueue = container_of(work, padata_parallel_queue, work);
    run_list(&pqueue->parallel, [pqueue](padata_priv *padata) {
        atomic_dec(&pqueue->num_obj);
        padata->parallel(padata);
    });
}

void padata_serial_worker(work_struct *work)
{
    padata_serial_queue *squeue = container_of(work, padata_serial_queue, work);
    parallel_data *pd = squeue->pd;
    run_list(&squeue->serial, [pd](padata_priv *padata) {
        // The serial step may free the object: pd comes from the queue.
        padata->serial(padata);
        atomic_dec(&pd->refcnt);
    });
}

// Moves every object whose turn has come to its serial queue.  A walker
// that loses the try-lock leaves its object to the holder, which looks
// again before it stops; an object that reaches a queue after the
// holder's last look is caught by the timer.
void padata_reorder(parallel_data *pd)
{
    padata_instance *pinst = pd->pinst;
    if (!spin_trylock_bh(&pd->lock))
        return;
    const int self = raw_smp_processor_id();
    const unsigned int weight = cpumask_weight(&pd->cpumask.pcpu);

    while (weight) {
        const int cpu = parallel_cpu(pd, pd->processed % weight);
        padata_parallel_queue *next_queue = per_cpu_ptr(pd->pqueue, (unsigned)cpu);
        padata_priv *padata = nullptr;

        spin_lock(&next_queue->reorder.lock);
        if (!list_empty(&next_queue->reorder.list)) {
            padata = list_first_entry(&next_queue->reorder.list, padata_priv, list);
            list_del_init(&padata->list);
            atomic_dec(&pd->reorder_objects);
        }
        spin_unlock(&next_queue->reorder.lock);

        if (padata) {
            pd->processed++;
            padata_serial_queue *squeue = per_cpu_ptr(pd->squeue, (unsigned)padata->cb_cpu);
            spin_lock(&squeue->serial.lock);
            list_add_tail(&padata->list, &squeue->serial.list);
            spin_unlock(&squeue->serial.lock);
            queue_work_on(padata->cb_cpu, pinst->wq, &squeue->work);
            continue;
        }
        // The next object is this CPU's own: its padata_do_serial, here,
        // walks again.  (By CPU, not by position: a flush walks from any
        // CPU, in the set or not.)
        if (cpu == self) {
            del_timer(&pd->timer);
            spin_unlock_bh(&pd->lock);
            return;
        }
        // Still in its parallel step elsewhere.
        break;
    }
    spin_unlock_bh(&pd->lock);

    if (atomic_read(&pd->reorder_objects) && !(READ_ONCE(pinst->flags) & PADATA_RESET))
        mod_timer(&pd->timer, jiffies + PADATA_REORDER_RETRY);
    else
        del_timer(&pd->timer);
}

void padata_reorder_timer(unsigned long arg) { padata_reorder((parallel_data *)arg); }

void padata_list_init(padata_list *l)
{
    INIT_LIST_HEAD(&l->list);
    spin_lock_init(&l->lock);
}

// Queues for the requested sets as far as they are online, without
// `leaving` (a CPU on its way down).
parallel_data *padata_alloc_pd(padata_instance *pinst, const cpumask *pcpumask, const cpumask *cbcpumask,
                               int leaving)
{
    parallel_data *pd = (parallel_data *)kzalloc(sizeof(*pd), GFP_KERNEL_CTX);
    if (!pd)
        return nullptr;
    pd->pqueue = alloc_percpu(padata_parallel_queue);
    pd->squeue = alloc_percpu(padata_serial_queue);
    if (!pd->pqueue || !pd->squeue) {
        free_percpu(pd->pqueue);
        free_percpu(pd->squeue);
        kfree(pd);
        return nullptr;
    }
    cpumask_and(&pd->cpumask.pcpu, pcpumask, cpu_online_mask);
    cpumask_and(&pd->cpumask.cbcpu, cbcpumask, cpu_online_mask);
    if (leaving != NO_CPU) {
        cpumask_clear_cpu((unsigned)leaving, &pd->cpumask.pcpu);
        cpumask_clear_cpu((unsigned)leaving, &pd->cpumask.cbcpu);
    }

    int cpu, index = 0;
    for_each_cpu(cpu, &pd->cpumask.pcpu) {
        padata_parallel_queue *pqueue = per_cpu_ptr(pd->pqueue, (unsigned)cpu);
        pqueue->pd = pd;
        pqueue->cpu_index = index++;
        padata_list_init(&pqueue->parallel);
        padata_list_init(&pqueue->reorder);
        INIT_WORK(&pqueue->work, padata_parallel_worker);
        atomic_set(&pqueue->num_obj, 0);
    }
    for_each_cpu(cpu, &pd->cpumask.cbcpu) {
        padata_serial_queue *squeue = per_cpu_ptr(pd->squeue, (unsigned)cpu);
        squeue->pd = pd;
        padata_list_init(&squeue->serial);
        INIT_WORK(&squeue->work, padata_serial_worker);
    }
    // The first submission gets number 0.
    atomic_set(&pd->seq_nr, -1);
    atomic_set(&pd->reorder_objects, 0);
    atomic_set(&pd->refcnt, 0);
    pd->pinst = pinst;
    spin_lock_init(&pd->lock);
    setup_timer(&pd->timer, padata_reorder_timer, (unsigned long)pd);
    return pd;
}

void padata_free_pd(parallel_data *pd)
{
    del_timer_sync(&pd->timer);
    free_percpu(pd->pqueue);
    free_percpu(pd->squeue);
    kfree(pd);
}

// Waits until every object submitted to pd has had its serial step.
void padata_flush_queues(parallel_data *pd)
{
    int cpu;
    for_each_cpu(cpu, &pd->cpumask.pcpu)
        flush_work(&per_cpu_ptr(pd->pqueue, (unsigned)cpu)->work);
    del_timer_sync(&pd->timer);
    if (atomic_read(&pd->reorder_objects))
        padata_reorder(pd);
    for_each_cpu(cpu, &pd->cpumask.cbcpu)
        flush_work(&per_cpu_ptr(pd->squeue, (unsigned)cpu)->work);
    // An object still out was never handed back by its parallel step.
    BUG_ON(atomic_read(&pd->refcnt) != 0);
}

// Instance mutex held.
void padata_replace(padata_instance *pinst, parallel_data *pd_new)
{
    parallel_data *pd_old = pinst->pd;
    int notification_mask = 0;

    set_flags(pinst, PADATA_RESET, 0);
    rcu_assign_pointer(pinst->pd, pd_new);
    // No submitter still holds the old queues.
    synchronize_rcu_bh();

    if (!cpumask_equal(&pd_old->cpumask.pcpu, &pd_new->cpumask.pcpu))
        notification_mask |= PADATA_CPU_PARALLEL;
    if (!cpumask_equal(&pd_old->cpumask.cbcpu, &pd_new->cpumask.cbcpu))
        notification_mask |= PADATA_CPU_SERIAL;

    padata_flush_queues(pd_old);
    padata_free_pd(pd_old);

    if (notification_mask)
        blocking_notifier_call_chain(&pinst->cpumask_change_notifier, (unsigned long)notification_mask,
                                     &pd_new->cpumask);
    set_flags(pinst, 0, PADATA_RESET);
}

// Whether both sets keep an online CPU other than `leaving`; records the
// answer in the invalid flag.
bool padata_validate(padata_instance *pinst, const cpumask *pcpumask, const cpumask *cbcpumask, int leaving)
{
    cpumask usable;
    cpumask_copy(&usable, cpu_online_mask);
    if (leaving != NO_CPU)
        cpumask_clear_cpu((unsigned)leaving, &usable);
    bool valid = cpumask_intersects(pcpumask, &usable) && cpumask_intersects(cbcpumask, &usable);
    if (valid)
        set_flags(pinst, 0, PADATA_INVALID);
    else
        set_flags(pinst, PADATA_INVALID, 0);
    return valid;
}

void __padata_start(padata_instance *pinst) { set_flags(pinst, PADATA_INIT, 0); }

// Instance mutex and the hot-plug read side held.
void __padata_stop(padata_instance *pinst)
{
    if (!(pinst->flags & PADATA_INIT))
        return;
    set_flags(pinst, 0, PADATA_INIT);
    synchronize_rcu_bh();
    padata_flush_queues(pinst->pd);
}

int __padata_set_cpumasks(padata_instance *pinst, const cpumask *pcpumask, const cpumask *cbcpumask)
{
    bool valid = padata_validate(pinst, pcpumask, cbcpumask, NO_CPU);
    if (!valid)
        __padata_stop(pinst);
    parallel_data *pd = padata_alloc_pd(pinst, pcpumask, cbcpumask, NO_CPU);
    if (!pd)
        return -ENOMEM;
    cpumask_copy(&pinst->cpumask.pcpu, pcpumask);
    cpumask_copy(&pinst->cpumask.cbcpu, cbcpumask);
    padata_replace(pinst, pd);
    if (valid)
        __padata_start(pinst);
    return 0;
}

// Rebuilds after `cpu` joined the requested sets or came online.
int __padata_add_cpu(padata_instance *pinst, int cpu)
{
    if (!cpu_online((unsigned)cpu))
        return 0;
    parallel_data *pd = padata_alloc_pd(pinst, &pinst->cpumask.pcpu, &pinst->cpumask.cbcpu, NO_CPU);
    if (!pd)
        return -ENOMEM;
    padata_replace(pinst, pd);
    if (padata_validate(pinst, &pinst->cpumask.pcpu, &pinst->cpumask.cbcpu, NO_CPU))
        __padata_start(pinst);
    return 0;
}

// Rebuilds after `cpu` left the requested sets, or, `going_down`, before
// it leaves the online CPUs (it is still online then, and is left out by
// hand).  Losing the last CPU of a set leaves the instance stopped and
// invalid, and the notifier hears of the smaller sets.
int __padata_remove_cpu(padata_instance *pinst, int cpu, bool going_down)
{
    if (!cpu_online((unsigned)cpu))
        return 0;
    const int leaving = going_down ? cpu : NO_CPU;
    if (!padata_validate(pinst, &pinst->cpumask.pcpu, &pinst->cpumask.cbcpu, leaving))
        __padata_stop(pinst);
    parallel_data *pd = padata_alloc_pd(pinst, &pinst->cpumask.pcpu, &pinst->cpumask.cbcpu, leaving);
    if (!pd)
        return -ENOMEM;
    padata_replace(pinst, pd);
    return 0;
}

// ---- sysfs: /…/<instance>/{serial,parallel}_cpumask

struct padata_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(padata_instance *pinst, attribute *attr, char *buf);
    ssize_t (*store)(padata_instance *pinst, attribute *attr, const char *buf, size_t count);
};

padata_instance *kobj2pinst(kobject *kobj) { return container_of(kobj, padata_instance, kobj); }

bool is_serial_attr(const attribute *attr) { return !strcmp(attr->name, "serial_cpumask"); }

ssize_t show_cpumask(padata_instance *pinst, attribute *attr, char *buf)
{
    mutex_lock(&pinst->lock);
    const cpumask *mask = is_serial_attr(attr) ? &pinst->cpumask.cbcpu : &pinst->cpumask.pcpu;
    int len = bitmap_scnprintf(buf, PAGE_SIZE, mask->bits, (int)nr_cpu_ids);
    mutex_unlock(&pinst->lock);
    if (PAGE_SIZE - len < 2)
        return -EINVAL;
    buf[len++] = '\n';
    buf[len] = '\0';
    return len;
}

ssize_t store_cpumask(padata_instance *pinst, attribute *attr, const char *buf, size_t count)
{
    cpumask new_cpumask;
    int ret = bitmap_parse(buf, (unsigned int)count, new_cpumask.bits, nr_cpumask_bits);
    if (ret)
        return ret;
    int kind = is_serial_attr(attr) ? PADATA_CPU_SERIAL : PADATA_CPU_PARALLEL;
    ret = padata_set_cpumask(pinst, kind, &new_cpumask);
    return ret ? ret : (ssize_t)count;
}

padata_sysfs_entry serial_cpumask_attr = {{"serial_cpumask", 0644}, show_cpumask, store_cpumask};
padata_sysfs_entry parallel_cpumask_attr = {{"parallel_cpumask", 0644}, show_cpumask, store_cpumask};

struct attribute *padata_default_attrs[] = {&serial_cpumask_attr.attr, &parallel_cpumask_attr.attr, nullptr};

ssize_t padata_sysfs_show(kobject *kobj, attribute *attr, char *buf)
{
    padata_sysfs_entry *pentry = container_of(attr, padata_sysfs_entry, attr);
    return pentry->show ? pentry->show(kobj2pinst(kobj), attr, buf) : -EIO;
}

ssize_t padata_sysfs_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    padata_sysfs_entry *pentry = container_of(attr, padata_sysfs_entry, attr);
    return pentry->store ? pentry->store(kobj2pinst(kobj), attr, buf, count) : -EIO;
}

const sysfs_ops padata_sysfs_ops = {.show = padata_sysfs_show, .store = padata_sysfs_store};

// The last reference: no CPU callback after this, nothing in flight.
void padata_sysfs_release(kobject *kobj)
{
    padata_instance *pinst = kobj2pinst(kobj);
    unregister_cpu_notifier(&pinst->cpu_notifier);
    padata_stop(pinst);
    padata_free_pd(pinst->pd);
    kfree(pinst);
}

kobj_type padata_attr_type = {
    .release = padata_sysfs_release,
    .sysfs_ops = &padata_sysfs_ops,
    .default_attrs = padata_default_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

bool is_kind(int kind) { return kind == PADATA_CPU_SERIAL || kind == PADATA_CPU_PARALLEL; }

// The configuration calls' locking: hot plug held off, then the mutex.
class config_guard {
public:
    explicit config_guard(padata_instance *pinst) : pinst_(pinst)
    {
        get_online_cpus();
        mutex_lock(&pinst_->lock);
    }
    ~config_guard()
    {
        mutex_unlock(&pinst_->lock);
        put_online_cpus();
    }
    config_guard(const config_guard &) = delete;
    config_guard &operator=(const config_guard &) = delete;

private:
    padata_instance *pinst_;
};

// Puts `cpu` into, or takes it out of, the requested sets that `mask`
// names (PADATA_CPU_SERIAL, PADATA_CPU_PARALLEL), then rebuilds.
int padata_change_cpu(padata_instance *pinst, int cpu, int mask, bool add)
{
    if (!(mask & (PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL)) || cpu < 0 || cpu >= NR_CPUS)
        return -EINVAL;
    config_guard guard(pinst);
    cpumask *const sets[] = {&pinst->cpumask.cbcpu, &pinst->cpumask.pcpu};
    for (int kind = 0; kind < 2; kind++) {
        if (!(mask & (1 << kind)))
            continue;
        if (add)
            cpumask_set_cpu((unsigned)cpu, sets[kind]);
        else
            cpumask_clear_cpu((unsigned)cpu, sets[kind]);
    }
    return add ? __padata_add_cpu(pinst, cpu) : __padata_remove_cpu(pinst, cpu, false);
}

} // namespace

extern "C" {

struct padata_instance *padata_alloc(struct workqueue_struct *wq, const struct cpumask *pcpumask,
                                     const struct cpumask *cbcpumask)
{
    padata_instance *pinst = (padata_instance *)kzalloc(sizeof(*pinst), GFP_KERNEL_CTX);
    if (!pinst)
        return nullptr;
    // No CPU comes or goes until the instance hears of it.
    cpu_maps_update_begin();
    parallel_data *pd = nullptr;
    if (cpumask_intersects(pcpumask, cpu_online_mask) && cpumask_intersects(cbcpumask, cpu_online_mask))
        pd = padata_alloc_pd(pinst, pcpumask, cbcpumask, NO_CPU);
    if (!pd) {
        cpu_maps_update_done();
        kfree(pinst);
        return nullptr;
    }
    RCU_INIT_POINTER(pinst->pd, pd);
    pinst->wq = wq;
    cpumask_copy(&pinst->cpumask.pcpu, pcpumask);
    cpumask_copy(&pinst->cpumask.cbcpu, cbcpumask);
    pinst->flags = 0;
    BLOCKING_INIT_NOTIFIER_HEAD(&pinst->cpumask_change_notifier);
    kobject_init(&pinst->kobj, &padata_attr_type);
    mutex_init(&pinst->lock);
    pinst->cpu_notifier.notifier_call = padata_cpu_callback;
    pinst->cpu_notifier.priority = 0;
    __register_cpu_notifier(&pinst->cpu_notifier);
    cpu_maps_update_done();
    return pinst;
}
EXPORT_SYMBOL(padata_alloc);

struct padata_instance *padata_alloc_possible(struct workqueue_struct *wq)
{
    return padata_alloc(wq, cpu_possible_mask, cpu_possible_mask);
}
EXPORT_SYMBOL(padata_alloc_possible);

void padata_free(struct padata_instance *pinst) { kobject_put(&pinst->kobj); }
EXPORT_SYMBOL(padata_free);

int padata_start(struct padata_instance *pinst)
{
    mutex_lock(&pinst->lock);
    __padata_start(pinst);
    int err = (pinst->flags & PADATA_INVALID) ? -EINVAL : 0;
    mutex_unlock(&pinst->lock);
    return err;
}
EXPORT_SYMBOL(padata_start);

void padata_stop(struct padata_instance *pinst)
{
    config_guard guard(pinst);
    __padata_stop(pinst);
}
EXPORT_SYMBOL(padata_stop);

int padata_do_parallel(struct padata_instance *pinst, struct padata_priv *padata, int cb_cpu)
{
    int err;
    rcu_read_lock_bh();
    parallel_data *pd = rcu_dereference(pinst->pd);
    const unsigned char flags = READ_ONCE(pinst->flags);
    const unsigned int weight = cpumask_weight(&pd->cpumask.pcpu);

    if (!(flags & PADATA_INIT) || (flags & PADATA_INVALID) || !weight ||
        !cpumask_test_cpu((unsigned)cb_cpu, &pd->cpumask.cbcpu)) {
        err = -EINVAL;
    } else if ((flags & PADATA_RESET) || !atomic_add_unless(&pd->refcnt, 1, PADATA_MAX_IN_FLIGHT)) {
        err = -EBUSY;
    } else {
        padata->pd = pd;
        padata->cb_cpu = cb_cpu;
        const unsigned int seq = (unsigned int)atomic_add_return(1, &pd->seq_nr);
        const int target = parallel_cpu(pd, seq % weight);
        padata_parallel_queue *queue = per_cpu_ptr(pd->pqueue, (unsigned)target);
        spin_lock(&queue->parallel.lock);
        list_add_tail(&padata->list, &queue->parallel.list);
        atomic_inc(&queue->num_obj);
        spin_unlock(&queue->parallel.lock);
        queue_work_on(target, pinst->wq, &queue->work);
        err = 0;
    }
    rcu_read_unlock_bh();
    return err;
}
EXPORT_SYMBOL(padata_do_parallel);

void padata_do_serial(struct padata_priv *padata)
{
    parallel_data *pd = padata->pd;
    local_bh_disable();
    padata_parallel_queue *pqueue = per_cpu_ptr(pd->pqueue, (unsigned)raw_smp_processor_id());
    spin_lock(&pqueue->reorder.lock);
    atomic_inc(&pd->reorder_objects);
    list_add_tail(&padata->list, &pqueue->reorder.list);
    spin_unlock(&pqueue->reorder.lock);
    padata_reorder(pd);
    local_bh_enable();
}
EXPORT_SYMBOL(padata_do_serial);

int padata_set_cpumasks(struct padata_instance *pinst, const struct cpumask *pcpumask,
                        const struct cpumask *cbcpumask)
{
    config_guard guard(pinst);
    return __padata_set_cpumasks(pinst, pcpumask, cbcpumask);
}
EXPORT_SYMBOL(padata_set_cpumasks);

int padata_set_cpumask(struct padata_instance *pinst, int kind, const struct cpumask *cpumask)
{
    if (!is_kind(kind))
        return -EINVAL;
    config_guard guard(pinst);
    if (kind == PADATA_CPU_SERIAL)
        return __padata_set_cpumasks(pinst, &pinst->cpumask.pcpu, cpumask);
    return __padata_set_cpumasks(pinst, cpumask, &pinst->cpumask.cbcpu);
}
EXPORT_SYMBOL(padata_set_cpumask);

int padata_add_cpu(struct padata_instance *pinst, int cpu, int mask)
{
    return padata_change_cpu(pinst, cpu, mask, true);
}
EXPORT_SYMBOL(padata_add_cpu);

int padata_remove_cpu(struct padata_instance *pinst, int cpu, int mask)
{
    return padata_change_cpu(pinst, cpu, mask, false);
}
EXPORT_SYMBOL(padata_remove_cpu);

int padata_register_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock)
{
    return blocking_notifier_chain_register(&pinst->cpumask_change_notifier, nblock);
}
EXPORT_SYMBOL(padata_register_cpumask_notifier);

int padata_unregister_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock)
{
    return blocking_notifier_chain_unregister(&pinst->cpumask_change_notifier, nblock);
}
EXPORT_SYMBOL(padata_unregister_cpumask_notifier);

// Runs inside the hot-plug writer, whose read side is its own.
int padata_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    padata_instance *pinst = container_of(nfb, padata_instance, cpu_notifier);
    int cpu = (int)(unsigned long)hcpu;
    if (!cpumask_test_cpu((unsigned)cpu, &pinst->cpumask.pcpu) &&
        !cpumask_test_cpu((unsigned)cpu, &pinst->cpumask.cbcpu))
        return NOTIFY_OK;

    int err = 0;
    switch (action) {
    case CPU_ONLINE:
    case CPU_ONLINE_FROZEN:
    case CPU_DOWN_FAILED:
    case CPU_DOWN_FAILED_FROZEN:
        mutex_lock(&pinst->lock);
        err = __padata_add_cpu(pinst, cpu);
        mutex_unlock(&pinst->lock);
        break;
    case CPU_DOWN_PREPARE:
    case CPU_DOWN_PREPARE_FROZEN:
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED_FROZEN:
        mutex_lock(&pinst->lock);
        err = __padata_remove_cpu(pinst, cpu, true);
        mutex_unlock(&pinst->lock);
        break;
    default:
        break;
    }
    return err ? notifier_from_errno(err) : NOTIFY_OK;
}

} // extern "C"
