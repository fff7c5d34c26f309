// The CPU stoppers and stop_machine.
//
// Each CPU's stopper takes works off its FIFO and runs them with preemption
// disabled; works may not sleep.  A parked stopper (its CPU going down)
// accepts nothing: queued works complete at once as not executed.
// Multi-CPU stops queue their works under every CPU's lock of
// stop_cpus_lock, so that concurrent stops appear in the same order on all
// CPUs and the lock-step of multi_cpu_stop cannot deadlock.
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kallsyms.h>
#include <tovix/kthread.h>
#include <tovix/lglock.h>
#include <tovix/mutex.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/smpboot.h>
#include <tovix/spinlock.h>
#include <tovix/stop_machine.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/processor.h>

struct cpu_stop_done {
    atomic_t nr_todo; // works still to finish
    bool executed;    // any of them ran
    int ret;          // the last nonzero result
    struct completion completion;
};

namespace {

struct cpu_stopper {
    spinlock_t lock;
    bool enabled; // works are accepted only while set
    struct list_head works;
};

DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
DEFINE_PER_CPU(struct task_struct *, cpu_stopper_task);
DEFINE_PER_CPU(struct cpu_stop_work, stop_cpus_work);
DEFINE_MUTEX(stop_cpus_mutex);
DEFINE_STATIC_LGLOCK(stop_cpus_lock);

enum multi_stop_state {
    MULTI_STOP_NONE,
    MULTI_STOP_PREPARE,
    MULTI_STOP_DISABLE_IRQ,
    MULTI_STOP_RUN,
    MULTI_STOP_EXIT,
};

struct multi_stop_data {
    cpu_stop_fn_t fn;
    void *data;
    unsigned int num_threads;
    const struct cpumask *active_cpus;
    enum multi_stop_state state;
    atomic_t thread_ack;
};

void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
    *done = cpu_stop_done{};
    atomic_set(&done->nr_todo, (int)nr_todo);
    init_completion(&done->completion);
}

void cpu_stop_signal_done(struct cpu_stop_done *done, bool executed)
{
    if (!done)
        return;
    if (executed)
        done->executed = true;
    if (atomic_dec_and_test(&done->nr_todo))
        complete(&done->completion);
}

void cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
    struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
    struct task_struct *p = per_cpu(cpu_stopper_task, cpu);
    unsigned long flags;
    spin_lock_irqsave(&stopper->lock, flags);
    if (stopper->enabled) {
        list_add_tail(&work->list, &stopper->works);
        wake_up_process(p);
    } else {
        cpu_stop_signal_done(work->done, false);
    }
    spin_unlock_irqrestore(&stopper->lock, flags);
}

void set_state(struct multi_stop_data *msdata, enum multi_stop_state newstate)
{
    // The counter is ready before anyone can see the state it counts;
    // x86 keeps stores in order, the compiler must too.
    atomic_set(&msdata->thread_ack, (int)msdata->num_threads);
    barrier();
    WRITE_ONCE(msdata->state, newstate);
}

void ack_state(struct multi_stop_data *msdata)
{
    if (atomic_dec_and_test(&msdata->thread_ack))
        set_state(msdata, (enum multi_stop_state)(msdata->state + 1));
}

// Every participating CPU's stopper runs this; the last to acknowledge a
// state moves all of them on to the next.
int multi_cpu_stop(void *data)
{
    auto *msdata = static_cast<struct multi_stop_data *>(data);
    enum multi_stop_state curstate = MULTI_STOP_NONE;
    unsigned int cpu = (unsigned int)raw_smp_processor_id();
    int err = 0;
    unsigned long flags;
    local_save_flags(flags);

    bool is_active = msdata->active_cpus ? cpumask_test_cpu(cpu, msdata->active_cpus)
                                         : cpu == cpumask_first(cpu_online_mask);
    do {
        cpu_relax();
        enum multi_stop_state seen = READ_ONCE(msdata->state);
        if (seen != curstate) {
            curstate = seen;
            switch (curstate) {
            case MULTI_STOP_DISABLE_IRQ:
                local_irq_disable();
                break;
            case MULTI_STOP_RUN:
                if (is_active)
                    err = msdata->fn(msdata->data);
                break;
            default:
                break;
            }
            ack_state(msdata);
        }
    } while (curstate != MULTI_STOP_EXIT);

    local_irq_restore(flags);
    return err;
}

void queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg, struct cpu_stop_done *done)
{
    unsigned int cpu;
    for_each_cpu(cpu, cpumask) {
        struct cpu_stop_work *work = per_cpu_ptr(&stop_cpus_work, cpu);
        work->fn = fn;
        work->arg = arg;
        work->done = done;
    }
    lg_global_lock(&stop_cpus_lock);
    for_each_cpu(cpu, cpumask)
        cpu_stop_queue_work(cpu, per_cpu_ptr(&stop_cpus_work, cpu));
    lg_global_unlock(&stop_cpus_lock);
}

int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    cpu_stop_init_done(&done, cpumask_weight(cpumask));
    queue_stop_cpus_work(cpumask, fn, arg, &done);
    wait_for_completion(&done.completion);
    return done.executed ? done.ret : -ENOENT;
}

struct irq_cpu_stop_queue_work_info {
    int cpu1;
    int cpu2;
    struct cpu_stop_work *work1;
    struct cpu_stop_work *work2;
};

// Runs on the lower of the two CPUs with the root stage stalled, so that
// nothing can queue between the two works on that CPU.
void irq_cpu_stop_queue_work(void *arg)
{
    auto *info = static_cast<struct irq_cpu_stop_queue_work_info *>(arg);
    cpu_stop_queue_work((unsigned int)info->cpu1, info->work1);
    cpu_stop_queue_work((unsigned int)info->cpu2, info->work2);
}

// ---- The stopper threads.

int cpu_stop_should_run(unsigned int cpu)
{
    struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
    unsigned long flags;
    spin_lock_irqsave(&stopper->lock, flags);
    int run = !list_empty(&stopper->works);
    spin_unlock_irqrestore(&stopper->lock, flags);
    return run;
}

void cpu_stopper_thread(unsigned int cpu)
{
    struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
    for (;;) {
        struct cpu_stop_work *work = nullptr;
        spin_lock_irq(&stopper->lock);
        if (!list_empty(&stopper->works)) {
            work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
            list_del_init(&work->list);
        }
        spin_unlock_irq(&stopper->lock);
        if (!work)
            return;

        struct cpu_stop_done *done = work->done;
        cpu_stop_fn_t fn = work->fn;
        void *arg = work->arg;
        // A fire-and-forget work's buffer may be reused once it has run:
        // nothing of it is read after the call.
        preempt_disable();
        int ret = fn(arg);
        if (ret && done)
            done->ret = ret;
        preempt_enable();
        if (preempt_count()) {
            char name[KSYM_SYMBOL_LEN];
            snprintf(name, sizeof(name), "%ps", (void *)fn);
            WARN_ONCE(1, "cpu_stop: %s(%p) leaked preempt count\n", name, arg);
        }
        cpu_stop_signal_done(done, true);
    }
}

void cpu_stop_create(unsigned int cpu) { sched_set_stop_task((int)cpu, per_cpu(cpu_stopper_task, cpu)); }

// Works queued while the CPU goes down are answered "not executed" and
// dropped, so that none runs late once the stopper is enabled again.
void cpu_stop_park(unsigned int cpu)
{
    struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
    spin_lock_irq(&stopper->lock);
    while (!list_empty(&stopper->works)) {
        struct cpu_stop_work *work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
        list_del_init(&work->list);
        cpu_stop_signal_done(work->done, false);
    }
    stopper->enabled = false;
    spin_unlock_irq(&stopper->lock);
}

void cpu_stop_unpark(unsigned int cpu)
{
    struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
    spin_lock_irq(&stopper->lock);
    stopper->enabled = true;
    spin_unlock_irq(&stopper->lock);
}

struct smp_hotplug_thread cpu_stop_threads = {
    .store = &cpu_stopper_task,
    .list = {},
    .thread_should_run = cpu_stop_should_run,
    .thread_fn = cpu_stopper_thread,
    .create = cpu_stop_create,
    .setup = cpu_stop_unpark,
    .cleanup = nullptr,
    .park = cpu_stop_park,
    .unpark = nullptr,
    .pre_unpark = cpu_stop_unpark,
    .selfparking = true,
    .thread_comm = "migration/%u",
};

} // namespace

extern "C" {

bool stop_machine_initialized = false;

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    struct cpu_stop_work work = {{}, fn, arg, &done};
    cpu_stop_init_done(&done, 1);
    cpu_stop_queue_work(cpu, &work);
    wait_for_completion(&done.completion);
    return done.executed ? done.ret : -ENOENT;
}

void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
    *work_buf = cpu_stop_work{{}, fn, arg, nullptr};
    cpu_stop_queue_work(cpu, work_buf);
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    struct cpumask only1 = {};
    cpumask_set_cpu(cpu1, &only1);
    struct multi_stop_data msdata = {fn, arg, 2, &only1, MULTI_STOP_NONE, {}};
    struct cpu_stop_work work1 = {{}, multi_cpu_stop, &msdata, &done};
    struct cpu_stop_work work2 = {{}, multi_cpu_stop, &msdata, &done};
    struct irq_cpu_stop_queue_work_info call_args = {(int)cpu1, (int)cpu2, &work1, &work2};

    preempt_disable();
    cpu_stop_init_done(&done, 2);
    set_state(&msdata, MULTI_STOP_PREPARE);
    if (!cpu_active(cpu1) || !cpu_active(cpu2)) {
        preempt_enable();
        return -ENOENT;
    }
    // Queued from the lower CPU under this CPU's part of stop_cpus_lock: a
    // multi-CPU stop, which holds all of it, cannot slip in between.
    struct cpumask lower = {};
    cpumask_set_cpu(cpu1 < cpu2 ? cpu1 : cpu2, &lower);
    lg_local_lock(&stop_cpus_lock);
    on_each_cpu_mask(&lower, irq_cpu_stop_queue_work, &call_args, true);
    lg_local_unlock(&stop_cpus_lock);
    preempt_enable();

    wait_for_completion(&done.completion);
    return done.executed ? done.ret : -ENOENT;
}

int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
    mutex_lock(&stop_cpus_mutex);
    int ret = __stop_cpus(cpumask, fn, arg);
    mutex_unlock(&stop_cpus_mutex);
    return ret;
}

int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
    if (!mutex_trylock(&stop_cpus_mutex))
        return -EAGAIN;
    int ret = __stop_cpus(cpumask, fn, arg);
    mutex_unlock(&stop_cpus_mutex);
    return ret;
}

int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    struct multi_stop_data msdata = {fn, data, cpumask_weight(cpu_online_mask), cpus, MULTI_STOP_NONE, {}};

    if (!stop_machine_initialized) {
        // Nothing else can run: the other CPUs are not started yet.
        WARN_ON_ONCE(msdata.num_threads != 1);
        unsigned long flags;
        local_irq_save(flags);
        int ret = fn(data);
        local_irq_restore(flags);
        return ret;
    }
    set_state(&msdata, MULTI_STOP_PREPARE);
    return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    get_online_cpus();
    int ret = __stop_machine(fn, data, cpus);
    put_online_cpus();
    return ret;
}

// For a CPU being brought up: not active yet, it cannot sleep, so it spins
// for the mutex and for the others, and takes part in the lock-step itself.
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    struct multi_stop_data msdata = {fn, data, num_active_cpus() + 1, cpus, MULTI_STOP_NONE, {}};
    struct cpu_stop_done done;
    BUG_ON(cpu_active((unsigned int)raw_smp_processor_id()));
    while (!mutex_trylock(&stop_cpus_mutex))
        cpu_relax();
    set_state(&msdata, MULTI_STOP_PREPARE);
    cpu_stop_init_done(&done, num_active_cpus());
    queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
    int ret = multi_cpu_stop(&msdata);
    while (!completion_done(&done.completion))
        cpu_relax();
    mutex_unlock(&stop_cpus_mutex);
    return ret ?: done.ret;
}

} // extern "C"

namespace {

int __init cpu_stop_init(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct cpu_stopper *stopper = per_cpu_ptr(&cpu_stopper, cpu);
        spin_lock_init(&stopper->lock);
        INIT_LIST_HEAD(&stopper->works);
        stopper->enabled = false;
    }
    BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
    stop_machine_initialized = true;
    return 0;
}

} // namespace

early_initcall(cpu_stop_init);
