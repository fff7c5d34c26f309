// Kernel threads and kthreadd, their parent.  Creation is a hand-over
// between three tasks: the creator queues a request and waits, kthreadd
// forks, the new thread reports back and sleeps.  A creator that is killed
// while waiting gives up the request: whichever of the three sees `done`
// cleared by the atomic exchange frees it, so nothing leaks and nothing is
// freed twice.  Stop and park requests live in a record on the thread's own
// stack, reachable through vfork_done until the thread releases its memory.
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/kthread.h>
#include <tovix/nodemask.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/sched.h>


namespace {

enum {
    KTHREAD_IS_PER_CPU = 0,
    KTHREAD_SHOULD_STOP = 1,
    KTHREAD_SHOULD_PARK = 2,
    KTHREAD_IS_PARKED = 3,
};

struct kthread {
    bitmap_word flags;
    unsigned int cpu;
    void *data;
    struct completion parked;
    struct completion exited;
};

struct kthread_create_info {
    int (*threadfn)(void *data);
    void *data;
    int node;
    struct task_struct *result;
    struct completion *done;
    struct list_head list;
};

spinlock_t kthread_create_lock = {};
LIST_HEAD(kthread_create_list);

// The record of a task that has one; NULL once it released its memory.
struct kthread *to_live_kthread(struct task_struct *k)
{
    struct completion *vfork = READ_ONCE(k->vfork_done);
    if (!vfork)
        return nullptr;
    return container_of(vfork, struct kthread, exited);
}

struct kthread *to_kthread(struct task_struct *k) { return container_of(k->vfork_done, struct kthread, exited); }

struct completion *take_done(struct kthread_create_info *create)
{
    return __atomic_exchange_n(&create->done, (struct completion *)nullptr, __ATOMIC_SEQ_CST);
}

void __kthread_parkme(struct kthread *self)
{
    __set_current_state(TASK_PARKED);
    while (test_bit(KTHREAD_SHOULD_PARK, &self->flags)) {
        // Whoever waits for the park may bind this task as soon as it is
        // woken, which needs it off the run queue: no preemption between
        // the report and the sleep.
        preempt_disable();
        if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags))
            complete(&self->parked);
        schedule_preempt_disabled();
        preempt_enable();
        __set_current_state(TASK_PARKED);
    }
    clear_bit(KTHREAD_IS_PARKED, &self->flags);
    __set_current_state(TASK_RUNNING);
}

int kthread(void *_create)
{
    auto *create = static_cast<struct kthread_create_info *>(_create);
    int (*threadfn)(void *) = create->threadfn;
    void *data = create->data;
    struct kthread self = {};
    self.data = data;
    init_completion(&self.exited);
    init_completion(&self.parked);
    current->vfork_done = &self.exited;

    struct completion *done = take_done(create);
    if (!done) {
        // The creator was killed and gave the request up.
        kfree(create);
        do_exit(-EINTR);
    }
    __set_current_state(TASK_UNINTERRUPTIBLE);
    create->result = current;
    // As in parking: the creator may bind this task once it is woken.
    preempt_disable();
    complete(done);
    schedule_preempt_disabled();
    preempt_enable();

    int ret = -EINTR;
    if (!test_bit(KTHREAD_SHOULD_STOP, &self.flags)) {
        __kthread_parkme(&self);
        ret = threadfn(data);
    }
    do_exit(ret);
}

void create_kthread(struct kthread_create_info *create)
{
    int pid = kernel_thread(kthread, create, CLONE_FS | CLONE_FILES | SIGCHLD);
    if (pid < 0) {
        struct completion *done = take_done(create);
        if (!done) {
            kfree(create);
            return;
        }
        create->result = (struct task_struct *)ERR_PTR(pid);
        complete(done);
    }
}

void __kthread_bind(struct task_struct *p, unsigned int cpu, long state)
{
    if (!wait_task_inactive(p, state)) {
        WARN_ON(1);
        return;
    }
    struct cpumask mask;
    cpumask_clear(&mask);
    cpumask_set_cpu(cpu, &mask);
    // The task is off the CPU and asleep: nothing else moves it now.
    do_set_cpus_allowed(p, &mask);
    p->flags |= PF_NO_SETAFFINITY;
}

void __kthread_unpark(struct task_struct *k, struct kthread *kthread)
{
    clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
    // A thread parked at start-up has not run its function yet; it is
    // bound again before it leaves the parked state.
    if (test_and_clear_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
        if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags))
            __kthread_bind(k, kthread->cpu, TASK_PARKED);
        wake_up_state(k, TASK_PARKED);
    }
}

} // namespace

extern "C" {

struct task_struct *kthreadd_task;

bool kthread_should_stop(void) { return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags); }

bool kthread_should_park(void) { return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(current)->flags); }

bool kthread_freezable_should_stop(bool *was_frozen)
{
    bool froze = false;
    // A stop request ends the freeze too: kthread_stop must not wait for
    // a thaw.
    if (unlikely(freezing(current)))
        froze = __refrigerator(true);
    if (was_frozen)
        *was_frozen = froze;
    return kthread_should_stop();
}

void *kthread_data(struct task_struct *task) { return to_kthread(task)->data; }

void *probe_kthread_data(struct task_struct *task)
{
    void *data = nullptr;
    struct kthread *kthread = to_kthread(task);
    probe_kernel_read(&data, &kthread->data, sizeof(data));
    return data;
}

void kthread_parkme(void) { __kthread_parkme(to_kthread(current)); }

int tsk_fork_get_node(struct task_struct *) { return NUMA_NO_NODE; }

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char namefmt[], ...)
{
    struct completion done;
    init_completion(&done);
    auto *create = static_cast<struct kthread_create_info *>(kmalloc(sizeof(struct kthread_create_info), GFP_KERNEL_CTX));
    if (!create)
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    create->threadfn = threadfn;
    create->data = data;
    create->node = node;
    create->result = nullptr;
    create->done = &done;

    spin_lock(&kthread_create_lock);
    list_add_tail(&create->list, &kthread_create_list);
    spin_unlock(&kthread_create_lock);
    wake_up_process(kthreadd_task);

    if (wait_for_completion_killable(&done)) {
        // Killed: if nobody has taken the request yet, leave it to the new
        // thread or kthreadd to free.  Else they are about to complete.
        if (take_done(create))
            return (struct task_struct *)ERR_PTR(-EINTR);
        wait_for_completion(&done);
    }
    struct task_struct *task = create->result;
    if (!IS_ERR(task)) {
        va_list args;
        va_start(args, namefmt);
        vsnprintf(task->comm, sizeof(task->comm), namefmt, args);
        va_end(args);
        // kthreadd may have been given another policy or mask by an
        // administrator; its children start from the defaults.
        static const struct sched_param param = {0};
        sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
        set_cpus_allowed_ptr(task, cpu_possible_mask);
    }
    kfree(create);
    return task;
}

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
                                          const char *namefmt)
{
    struct task_struct *p = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
    if (IS_ERR(p))
        return p;
    set_bit(KTHREAD_IS_PER_CPU, &to_kthread(p)->flags);
    to_kthread(p)->cpu = cpu;
    // Parked, so that it leaves the uninterruptible sleep and can be bound
    // and unparked later.
    kthread_park(p);
    return p;
}

void kthread_bind(struct task_struct *p, unsigned int cpu) { __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE); }

void kthread_unpark(struct task_struct *k)
{
    struct kthread *kthread = to_live_kthread(k);
    if (kthread)
        __kthread_unpark(k, kthread);
}

int kthread_park(struct task_struct *k)
{
    struct kthread *kthread = to_live_kthread(k);
    if (!kthread)
        return -ENOSYS;
    if (!test_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
        set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
        if (k != current) {
            wake_up_process(k);
            wait_for_completion(&kthread->parked);
        }
    }
    return 0;
}

int kthread_stop(struct task_struct *k)
{
    get_task_struct(k);
    struct kthread *kthread = to_live_kthread(k);
    if (kthread) {
        set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
        __kthread_unpark(k, kthread);
        wake_up_process(k);
        wait_for_completion(&kthread->exited);
    }
    int ret = k->exit_code;
    put_task_struct(k);
    return ret;
}

int kthreadd(void *)
{
    struct task_struct *tsk = current;
    strlcpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
    ignore_signals(tsk);
    set_cpus_allowed_ptr(tsk, cpu_possible_mask);
    // Every memory node has memory: the one node.  Its children inherit
    // the no-freeze mark until they call set_freezable.
    tsk->flags |= PF_NOFREEZE;

    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (list_empty(&kthread_create_list))
            schedule();
        __set_current_state(TASK_RUNNING);

        spin_lock(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            struct kthread_create_info *create =
                list_entry(kthread_create_list.next, struct kthread_create_info, list);
            list_del_init(&create->list);
            spin_unlock(&kthread_create_lock);
            create_kthread(create);
            spin_lock(&kthread_create_lock);
        }
        spin_unlock(&kthread_create_lock);
    }
}

// ------------------------------------------------------------------ workers

void __init_kthread_worker(struct kthread_worker *worker)
{
    spin_lock_init(&worker->lock);
    INIT_LIST_HEAD(&worker->work_list);
    worker->task = nullptr;
    worker->current_work = nullptr;
}

int kthread_worker_fn(void *worker_ptr)
{
    auto *worker = static_cast<struct kthread_worker *>(worker_ptr);
    WARN_ON(worker->task);
    worker->task = current;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            spin_lock_irq(&worker->lock);
            worker->task = nullptr;
            spin_unlock_irq(&worker->lock);
            return 0;
        }
        struct kthread_work *work = nullptr;
        spin_lock_irq(&worker->lock);
        if (!list_empty(&worker->work_list)) {
            work = list_entry(worker->work_list.next, struct kthread_work, node);
            list_del_init(&work->node);
        }
        worker->current_work = work;
        spin_unlock_irq(&worker->lock);
        if (work) {
            __set_current_state(TASK_RUNNING);
            work->func(work);
        } else if (!freezing(current)) {
            schedule();
        }
        try_to_freeze();
        cond_resched();
    }
}

bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work)
{
    unsigned long flags;
    bool queued = false;
    spin_lock_irqsave(&worker->lock, flags);
    if (list_empty(&work->node)) {
        list_add_tail(&work->node, &worker->work_list);
        work->worker = worker;
        if (worker->task)
            wake_up_process(worker->task);
        queued = true;
    }
    spin_unlock_irqrestore(&worker->lock, flags);
    return queued;
}

} // extern "C"

namespace {
struct kthread_flush_work {
    struct kthread_work work;
    struct completion done;
};

void kthread_flush_work_fn(struct kthread_work *work)
{
    complete(&container_of(work, struct kthread_flush_work, work)->done);
}

// Queues the flush work at `pos` (under the worker's lock) and wakes the worker.
void insert_flush(struct kthread_worker *worker, struct kthread_flush_work *fwork, struct list_head *pos)
{
    list_add_tail(&fwork->work.node, pos);
    fwork->work.worker = worker;
    if (worker->task)
        wake_up_process(worker->task);
}
} // namespace

extern "C" {

void flush_kthread_work(struct kthread_work *work)
{
    struct kthread_flush_work fwork;
    init_kthread_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);

    struct kthread_worker *worker;
    for (;;) {
        worker = READ_ONCE(work->worker);
        if (!worker)
            return;
        spin_lock_irq(&worker->lock);
        if (work->worker == worker)
            break;
        spin_unlock_irq(&worker->lock);
    }
    bool noop = false;
    if (!list_empty(&work->node))
        insert_flush(worker, &fwork, work->node.next);
    else if (worker->current_work == work)
        insert_flush(worker, &fwork, worker->work_list.next);
    else
        noop = true;
    spin_unlock_irq(&worker->lock);
    if (!noop)
        wait_for_completion(&fwork.done);
}

void flush_kthread_worker(struct kthread_worker *worker)
{
    struct kthread_flush_work fwork;
    init_kthread_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    queue_kthread_work(worker, &fwork.work);
    wait_for_completion(&fwork.done);
}

} // extern "C"
