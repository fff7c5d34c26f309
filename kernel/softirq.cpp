// Soft interrupts, bottom halves and tasklets, and the hard-interrupt
// bracket irq_enter/irq_exit.
//
// "Interrupts disabled" here always means the root stage is stalled: the
// pending mask and the tasklet lists are per CPU and only touched by their
// CPU with the root stage stalled.  Soft interrupts themselves run with the
// root stage unstalled, so hard interrupts of the root domain and
// everything of the head domain preempt them.  Processing in one call is
// bounded (2 ms, 10 passes); what is left then is the per-CPU thread's.
#include <tovix/bug.h>
#include <tovix/export.h>
#include <tovix/cpu.h>
#include <tovix/hardirq.h>
#include <tovix/hardirq_inline.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/jiffies.h>
#include <tovix/kernel_stat.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/rcutree.h>
#include <tovix/sched.h>
#include <tovix/smpboot.h>
#include <tovix/tick.h>
#include <tovix/x86/page.h>
#include <tovix/x86/softirq_stack.h>
#include <tovix/x86/thread_info.h>

DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
// The CPU's soft-interrupt thread; none until its early initcall.
DEFINE_PER_CPU(struct task_struct *, ksoftirqd);

extern "C" {

const char *const softirq_to_name[NR_SOFTIRQS] = {"HI",    "TIMER",   "NET_TX",  "NET_RX", "BLOCK",
                                                  "BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};

} // extern "C"

namespace {

// One processing call: about 2 ms (at least one tick) and 10 passes.
constexpr unsigned long MAX_SOFTIRQ_TIME = (2 * HZ + 999) / 1000;
constexpr int MAX_SOFTIRQ_RESTART = 10;
// The task flag that lets allocations dip into the reserves.
constexpr unsigned int TASK_FLAG_MEMALLOC = 0x800;

struct softirq_action softirq_vec[NR_SOFTIRQS];

// The actions opened with open_softirq_stalled (a bit per number), and
// what each number was opened with so: re-opening a number with that
// action (a test giving a borrowed number back) keeps the bit.
unsigned int softirq_stalled_mask;
void (*softirq_stalled_action[NR_SOFTIRQS])(struct softirq_action *);

struct tasklet_head {
    struct tasklet_struct *head;
    struct tasklet_struct **tail; // the last entry's next, or head when empty
};

DEFINE_PER_CPU(struct tasklet_head, tasklet_vec);
DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

// Raises and lowers the count by the serving offset that __do_softirq
// raises and lowers itself: nothing to check either way.
__always_inline void softirq_count_add_own(int val)
{
#ifdef TOVIX_HOST
    preempt_count_add(val);
#else
    this_cpu_add(__preempt_count, val);
#endif
}

__always_inline void softirq_count_sub_own(int val)
{
#ifdef TOVIX_HOST
    preempt_count_sub(val);
#else
    this_cpu_add(__preempt_count, -val);
#endif
}

// Puts the count back to what an action found, keeping need-resched.
void preempt_count_set(int count)
{
    int raw = preempt_count_raw();
    int want = (int)(((unsigned int)raw & PREEMPT_NEED_RESCHED) | (unsigned int)count);
    this_cpu_write(__preempt_count, want);
}

void invoke_softirq()
{
    if (force_irqthreads)
        wakeup_softirqd();
    else
        do_softirq_own_stack();
}

void tasklet_append(struct tasklet_head *head, struct tasklet_struct *t)
{
    t->next = nullptr;
    *head->tail = t;
    head->tail = &t->next;
}

void tasklet_common_schedule(struct tasklet_struct *t, struct tasklet_head *headp, unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    tasklet_append(this_cpu_ptr(headp), t);
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}

void tasklet_action_common(struct tasklet_head *headp, unsigned int nr)
{
    local_irq_disable();
    struct tasklet_head *head = this_cpu_ptr(headp);
    struct tasklet_struct *list = head->head;
    head->head = nullptr;
    head->tail = &head->head;
    local_irq_enable();

    while (list) {
        struct tasklet_struct *t = list;
        list = list->next;

        if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
            if (!atomic_read(&t->count)) {
                // Every entry of the list is marked queued.
                if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
                    BUG();
                t->func(t->data);
                clear_bit_unlock(TASKLET_STATE_RUN, &t->state);
                continue;
            }
            clear_bit_unlock(TASKLET_STATE_RUN, &t->state);
        }

        // Running elsewhere or disabled: back on the list for a later pass.
        local_irq_disable();
        tasklet_append(this_cpu_ptr(headp), t);
        __raise_softirq_irqoff(nr);
        local_irq_enable();
    }
}

void tasklet_action(struct softirq_action *) { tasklet_action_common(&tasklet_vec, TASKLET_SOFTIRQ); }

void tasklet_hi_action(struct softirq_action *) { tasklet_action_common(&tasklet_hi_vec, HI_SOFTIRQ); }

// A dead CPU's queued tasklets move to the tail of this CPU's lists.
void takeover_tasklets(unsigned int cpu)
{
    local_irq_disable();
    struct tasklet_head *dead = per_cpu_ptr(&tasklet_vec, cpu);
    if (&dead->head != dead->tail) {
        struct tasklet_head *here = this_cpu_ptr(&tasklet_vec);
        *here->tail = dead->head;
        here->tail = dead->tail;
        dead->head = nullptr;
        dead->tail = &dead->head;
    }
    raise_softirq_irqoff(TASKLET_SOFTIRQ);

    dead = per_cpu_ptr(&tasklet_hi_vec, cpu);
    if (&dead->head != dead->tail) {
        struct tasklet_head *here = this_cpu_ptr(&tasklet_hi_vec);
        *here->tail = dead->head;
        here->tail = dead->tail;
        dead->head = nullptr;
        dead->tail = &dead->head;
    }
    raise_softirq_irqoff(HI_SOFTIRQ);
    local_irq_enable();
}

int cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    if (action == CPU_DEAD || action == CPU_DEAD_FROZEN)
        takeover_tasklets((unsigned int)(unsigned long)hcpu);
    return NOTIFY_OK;
}

struct notifier_block cpu_nfb = {
    .notifier_call = cpu_callback,
    .next = nullptr,
    .priority = 0,
};

int ksoftirqd_should_run(unsigned int) { return local_softirq_pending() != 0; }

void run_ksoftirqd(unsigned int)
{
    local_irq_disable();
    if (local_softirq_pending()) {
        // On the thread's own stack: it is nearly empty here.
        __do_softirq();
        // No RCU grace-period machinery exists yet to hear of this
        // context switch.
        local_irq_enable();
        cond_resched();
        return;
    }
    local_irq_enable();
}

struct smp_hotplug_thread softirq_threads = {
    .store = &ksoftirqd,
    .list = {},
    .thread_should_run = ksoftirqd_should_run,
    .thread_fn = run_ksoftirqd,
    .create = nullptr,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .pre_unpark = nullptr,
    .selfparking = false,
    .thread_comm = "ksoftirqd/%u",
};

} // namespace

extern "C" {

// ---- Raising.

// A number that loses its stalled action loses the bit before the action
// changes, one that gets it back gains it after: a pass never runs an
// action as stalled that was not opened so.
void open_softirq(int nr, void (*action)(struct softirq_action *))
{
    unsigned int bit = 1u << nr;
    if (action && action == softirq_stalled_action[nr]) {
        WRITE_ONCE(softirq_vec[nr].action, action);
        __atomic_fetch_or(&softirq_stalled_mask, bit, __ATOMIC_RELEASE);
    } else {
        __atomic_fetch_and(&softirq_stalled_mask, ~bit, __ATOMIC_RELEASE);
        WRITE_ONCE(softirq_vec[nr].action, action);
    }
}

void open_softirq_stalled(int nr, void (*action)(struct softirq_action *))
{
    softirq_stalled_action[nr] = action;
    open_softirq(nr, action);
}

void (*softirq_action_of(int nr))(struct softirq_action *) { return softirq_vec[nr].action; }

void __raise_softirq_irqoff(unsigned int nr) { or_softirq_pending(1u << nr); }

// Raised outside interrupt context, nobody would run it before the next
// interrupt: the thread takes it.
void raise_softirq_irqoff(unsigned int nr)
{
    __raise_softirq_irqoff(nr);
    if (!in_interrupt())
        wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}

// Before the thread exists, what is pending runs at the next interrupt
// exit or bottom-half enable of this CPU instead.
void wakeup_softirqd(void)
{
    struct task_struct *tsk = this_cpu_read(ksoftirqd);
    if (tsk && tsk->state != TASK_RUNNING)
        wake_up_process(tsk);
}

// ---- Processing.

} // extern "C"

namespace {

// One pass over the pending actions, lowest first, straight from one set
// bit to the next.  `Stalled`: every one of them was opened stalled, and
// the stage stays stalled throughout; otherwise the pass runs unstalled
// and stalls around the actions that want it.
template <bool Stalled> __always_inline void run_softirqs(unsigned int pending, unsigned int stalled_mask)
{
    // A pass usually has one action: no loop worth aligning.
    if (!pending)
        return;
    do {
        unsigned int nr = (unsigned int)__builtin_ctz(pending);
        pending &= pending - 1;
        struct softirq_action *h = &softirq_vec[nr];
        int prev_count = preempt_count();
        this_cpu_ptr(&kstat)->softirqs[nr]++;
        if (!Stalled && unlikely(stalled_mask & (1u << nr))) {
            local_irq_disable();
            h->action(h);
            local_irq_enable();
        } else {
            h->action(h);
        }
        if (unlikely(prev_count != preempt_count())) {
            pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
                   softirq_to_name[nr], (void *)h->action, prev_count, preempt_count());
            preempt_count_set(prev_count);
        }
    } while (unlikely(pending));
}

} // namespace

extern "C" {

void __do_softirq(void)
{
    unsigned long end = jiffies + MAX_SOFTIRQ_TIME;
    int max_restart = MAX_SOFTIRQ_RESTART;
    struct task_struct *tsk = current;
    unsigned int old_flags = tsk->flags;

    // Soft interrupts must not inherit the right to allocate from the
    // reserves from whatever they interrupt.  A task seldom has it: the
    // flag is written only when it must change.
    if (unlikely(old_flags & TASK_FLAG_MEMALLOC))
        tsk->flags = old_flags & ~TASK_FLAG_MEMALLOC;

    // The serving offset is raised and lowered by this function alone:
    // nothing to check on the way up either.
    softirq_count_add_own((int)SOFTIRQ_OFFSET);

restart:
    unsigned int pending = local_softirq_pending();
    set_softirq_pending(0);
    // A pass of actions that all want the stage stalled (the receive
    // soft interrupt on its own, as a rule) keeps it stalled from here.
    unsigned int stalled_mask = __atomic_load_n(&softirq_stalled_mask, __ATOMIC_ACQUIRE);
    if (likely(!(pending & ~stalled_mask))) {
        run_softirqs<true>(pending, stalled_mask);
        rcu_bh_qs_this_cpu();
    } else {
        local_irq_enable();
        run_softirqs<false>(pending, stalled_mask);
        rcu_bh_qs_this_cpu();
        local_irq_disable();
    }

    if (unlikely(local_softirq_pending())) {
        if (time_before(jiffies, end) && !need_resched() && --max_restart)
            goto restart;
        wakeup_softirqd();
    }

    softirq_count_sub_own((int)SOFTIRQ_OFFSET);
    WARN_ON_ONCE(in_interrupt());
    if (unlikely((tsk->flags ^ old_flags) & TASK_FLAG_MEMALLOC))
        tsk->flags ^= TASK_FLAG_MEMALLOC;
}

} // extern "C"

namespace {

// do_softirq's body: bottom-half enabling runs it in line.
__always_inline void do_softirq_here()
{
    unsigned long flags;
    local_irq_save(flags);
    if (local_softirq_pending())
        do_softirq_own_stack();
    local_irq_restore(flags);
}

} // namespace

extern "C" {

void do_softirq(void)
{
    if (in_interrupt())
        return;
    do_softirq_here();
}

// ---- Bottom halves.

// The count is lowered inline, as preempt_enable does: a lowering the
// checked form would refuse still goes there and is reported.
void _local_bh_enable(void)
{
    WARN_ON_ONCE(in_irq());
    __preempt_count_sub((int)SOFTIRQ_DISABLE_OFFSET);
}

void __local_bh_enable_ip(unsigned long, unsigned int cnt)
{
    WARN_ON_ONCE(in_irq() || irqs_disabled());
    // Keep preemption off until the pending work has run.  The usual
    // count (local_bh_enable's) lowers with one check less.
    if (likely(cnt == SOFTIRQ_DISABLE_OFFSET))
        __preempt_count_sub((int)SOFTIRQ_DISABLE_OFFSET - 1);
    else
        __preempt_count_sub((int)cnt - 1);
    // The pending word seen set is not read again with the stage stalled:
    // an interrupt that ran the work in between leaves the processing
    // nothing to do, which costs less than a second read every time.
    if (unlikely(!in_interrupt() && local_softirq_pending())) {
        bool was = local_irq_stall();
        do_softirq_on_own_stack();
        local_irq_unstall_unless(was);
    }
    // The one left above.
    __preempt_enable_own();
}

// ---- The hard-interrupt bracket (its bodies: hardirq_inline.h).

void irq_exit_softirq(void) { invoke_softirq(); }

void irq_enter(void) { __irq_enter(); }

void irq_exit(void) { __irq_exit(); }

// ---- Tasklets.

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->func = func;
    t->data = data;
}
EXPORT_SYMBOL(tasklet_init);

void __tasklet_schedule(struct tasklet_struct *t) { tasklet_common_schedule(t, &tasklet_vec, TASKLET_SOFTIRQ); }
EXPORT_SYMBOL(__tasklet_schedule);

void __tasklet_hi_schedule(struct tasklet_struct *t) { tasklet_common_schedule(t, &tasklet_hi_vec, HI_SOFTIRQ); }

void __tasklet_hi_schedule_first(struct tasklet_struct *t)
{
    BUG_ON(!irqs_disabled());
    struct tasklet_head *head = this_cpu_ptr(&tasklet_hi_vec);
    t->next = head->head;
    head->head = t;
    if (head->tail == &head->head)
        head->tail = &t->next;
    __raise_softirq_irqoff(HI_SOFTIRQ);
}

void tasklet_kill(struct tasklet_struct *t)
{
    if (in_interrupt())
        pr_notice("softirq: Attempt to kill tasklet from interrupt\n");

    // Until the scheduler exists there is nobody to yield to: the wait
    // spins, and the queued tasklet runs from the next interrupt exit or
    // bottom-half enable of its CPU.
    while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
        do
            arch_cpu_relax();
        while (test_bit(TASKLET_STATE_SCHED, &t->state));
    }
    while (test_bit(TASKLET_STATE_RUN, &t->state))
        arch_cpu_relax();
    clear_bit(TASKLET_STATE_SCHED, &t->state);
}
EXPORT_SYMBOL(tasklet_kill);

void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu)
{
    BUG_ON(cpu_online(cpu));
    BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));
    if (!test_bit(TASKLET_STATE_SCHED, &t->state))
        return;

    struct tasklet_head *head = per_cpu_ptr(&tasklet_vec, cpu);
    for (struct tasklet_struct **i = &head->head; *i; i = &(*i)->next) {
        if (*i == t) {
            *i = t->next;
            if (!*i)
                head->tail = i;
            return;
        }
    }
    BUG();
}

// ---- Start-up.

void __init softirq_init(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        per_cpu(tasklet_vec, cpu).head = nullptr;
        per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
        per_cpu(tasklet_hi_vec, cpu).head = nullptr;
        per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
    }
    open_softirq(TASKLET_SOFTIRQ, tasklet_action);
    open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

// The CPU notifier that moves a dead CPU's tasklets, and the per-CPU
// threads.
int __init spawn_ksoftirqd(void)
{
    register_cpu_notifier(&cpu_nfb);
    // Without the threads, soft interrupts raised in task context would
    // wait for the next interrupt: nothing can run right without them.
    BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
    return 0;
}

} // extern "C"

early_initcall(spawn_ksoftirqd);
