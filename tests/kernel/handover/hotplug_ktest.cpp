// Secondary CPUs and CPU hotplug, seen from what each CPU is given and
// what a CPU that leaves hands to the others.
//
// handover_secondary: every online CPU has the PAT programmed, its own
// ksoftirqd, kworker and watchdog threads bound to it, and a local timer
// that ticks while it is busy (or, without local timers, a place in the
// broadcast).
//
// handover_hotplug (needs CPU 2 and the edu device): work queued on CPU 2
// as it dies (from a CPU_DYING callback, on CPU 2 itself: a timer, an
// hrtimer, RCU callbacks of every flavour, a work item and a delayed one)
// all runs once, elsewhere, and a tasklet runs once; CPU 2's jiffies duty moves on; an IRQ bound to
// CPU 2 alone is re-homed and still arrives; /proc/interrupts drops the
// column and gets it back with its counts; CPU 2's per-CPU threads sit
// parked while it is down and run bound to it again once it is back, with
// its clock event device, its tick and its PAT.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/hrtimer.h>
#include <tovix/interrupt.h>
#include <tovix/io.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/jiffies.h>
#include <tovix/ktime.h>
#include <tovix/timekeeping.h>
#include <tovix/ktest.h>
#include <tovix/notifier.h>
#include <tovix/rcupdate.h>
#include <tovix/rcutree.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/tick.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <tovix/x86/apic_timer.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/io.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/processor.h>

#include "../../../kernel/rcu/tree.h"
#include "../capture.h"
#include "../sched/ktask.h"
#include "edu_dev.h"

extern "C" int show_interrupts(struct seq_file *p, void *v);

namespace {

constexpr u64 PAT_PROGRAMMED = 0x0007010600070106ull;
constexpr unsigned int VICTIM = 2;

// Waits for cond: a guard against a hang, not a time limit (20 s of a
// slow, shared host).
template <typename Cond> bool wait_for(Cond cond)
{
    unsigned long end = jiffies + 20 * HZ;
    while (!cond()) {
        if (time_after(jiffies, end))
            return false;
        msleep(1);
    }
    return true;
}

long read_pat(void *) { return (long)(rdmsrl(MSR_IA32_CR_PAT) == PAT_PROGRAMMED); }

unsigned int loc_count(unsigned int cpu) { return READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs); }

// Busy on its CPU until that CPU took a local timer tick, for at most 2 s
// of clock-source time (the delay loop's calibration is poor under
// emulation, and a busy host may stall a virtual CPU for a while).
long spin_until_tick(void *)
{
    unsigned int me = raw_smp_processor_id();
    unsigned int before = loc_count(me);
    ktime_t t0 = ktime_get();
    while (loc_count(me) == before && ktime_get() - t0 < 2000ll * NSEC_PER_MSEC)
        cpu_relax();
    return loc_count(me) != before;
}

// A kernel thread whose name starts with prefix and ends with the CPU's
// number (or "number:" for a kworker), or NULL.
struct task_struct *find_thread(const char *prefix, unsigned int cpu, bool kworker)
{
    char want[24];
    if (kworker)
        snprintf(want, sizeof(want), "%s%u:", prefix, cpu);
    else
        snprintf(want, sizeof(want), "%s%u", prefix, cpu);
    size_t len = strlen(want);
    struct task_struct *found = nullptr;
    rcu_read_lock();
    struct task_struct *p;
    for_each_process(p) {
        if (strncmp(p->comm, want, len) == 0 && (kworker || p->comm[len] == '\0')) {
            // A kworker with an "H" pool suffix or a dying one does not count.
            if (kworker && (p->comm[len] < '0' || p->comm[len] > '9'))
                continue;
            found = p;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

struct per_cpu_thread {
    const char *prefix;
    bool kworker;
};
constexpr per_cpu_thread per_cpu_threads[] = {
    {"ksoftirqd/", false},
    {"watchdog/", false},
    {"kworker/", true},
};

void expect_bound_threads(ktest *t, unsigned int cpu)
{
    for (const per_cpu_thread &w : per_cpu_threads) {
        struct task_struct *p = find_thread(w.prefix, cpu, w.kworker);
        if (!p) {
            ktest_fail(t, __FILE__, __LINE__, "no %s%u thread", w.prefix, cpu);
            continue;
        }
        KT_EXPECT(t, cpumask_equal(&p->cpus_allowed, cpumask_of(cpu)));
        KT_EXPECT(t, READ_ONCE(p->state) != TASK_PARKED);
    }
}

// A busy CPU takes its local timer tick, with or without tickless idle.
// Without local timers ("noapictimer") its tick device is a placeholder
// that the broadcast device serves.
void expect_ticking(ktest *t, unsigned int cpu)
{
    if (disable_apic_timer) {
        struct clock_event_device *d = tick_get_device(cpu)->evtdev;
        KT_EXPECT(t, d && (d->features & CE_FEAT_DUMMY));
        KT_EXPECT(t, cpumask_test_cpu(cpu, tick_get_broadcast_mask()));
        return;
    }
    if (work_on_cpu((int)cpu, spin_until_tick, nullptr) != 1) {
        struct clock_event_device *d = tick_get_device(cpu)->evtdev;
        struct tick_sched *ts = tick_get_tick_sched((int)cpu);
        ktest_fail(t, __FILE__, __LINE__,
                   "CPU %u took no local timer tick in 2 s (device %s, mode %d, next event %lld, tick %s, "
                   "nohz mode %d)",
                   cpu, d ? d->name : "none", d ? (int)d->mode : -1, d ? (long long)d->next_event : -1LL,
                   ts->tick_stopped ? "stopped" : "running", (int)ts->nohz_mode);
    }
}

// ---- handover_secondary

void every_cpu_is_set_up(ktest *t)
{
    KT_EXPECT(t, num_online_cpus() > 1);
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        KT_EXPECT_EQ(t, work_on_cpu((int)cpu, read_pat, nullptr), 1);
        expect_bound_threads(t, cpu);
        expect_ticking(t, cpu);
        KT_EXPECT(t, tick_get_device(cpu)->evtdev != nullptr);
    }
}

// ---- handover_hotplug

struct ran_at {
    int times;
    int cpu;
};
void note(ran_at *r)
{
    WRITE_ONCE(r->cpu, raw_smp_processor_id());
    __atomic_add_fetch(&r->times, 1, __ATOMIC_SEQ_CST);
}
int times(const ran_at &r) { return __atomic_load_n(&r.times, __ATOMIC_SEQ_CST); }

ran_at timer_ran, hrtimer_ran, rcu_ran[3], work_ran, dwork_ran, tasklet_ran, edu_ran;
struct timer_list left_timer;
struct hrtimer left_hrtimer;
callback_head left_rcu[3];
struct work_struct left_work;
struct delayed_work left_dwork;
bool dying_seen;

void left_timer_fn(unsigned long) { note(&timer_ran); }
enum hrtimer_restart left_hrtimer_fn(struct hrtimer *)
{
    note(&hrtimer_ran);
    return HRTIMER_NORESTART;
}
void left_rcu_fn(callback_head *h) { note(&rcu_ran[h - left_rcu]); }
void left_work_fn(struct work_struct *) { note(&work_ran); }
void left_dwork_fn(struct work_struct *) { note(&dwork_ran); }
void left_tasklet_fn(unsigned long) { note(&tasklet_ran); }
DECLARE_TASKLET(left_tasklet, left_tasklet_fn, 0);

// On the dying CPU, interrupts off, before anything else hears of its
// dying: it queues work of every kind and takes the jiffies duty.  The
// timers are due well after the CPU is gone (2 s), so none can run on it.
int queue_on_the_dying_cpu(struct notifier_block *, unsigned long action, void *hcpu)
{
    if ((action & ~CPU_TASKS_FROZEN) != CPU_DYING || (unsigned long)hcpu != VICTIM)
        return NOTIFY_OK;
    if (raw_smp_processor_id() != (int)VICTIM)
        return NOTIFY_OK;
    dying_seen = true;
    left_timer.expires = (u32)(jiffies + 2 * HZ);
    add_timer_on(&left_timer, (int)VICTIM);
    hrtimer_start(&left_hrtimer, ns_to_ktime(2000000000ull), HRTIMER_MODE_REL_PINNED);
    call_rcu(&left_rcu[0], left_rcu_fn);
    call_rcu_sched(&left_rcu[1], left_rcu_fn);
    call_rcu_bh(&left_rcu[2], left_rcu_fn);
    queue_work_on((int)VICTIM, system_wq, &left_work);
    queue_delayed_work_on((int)VICTIM, system_wq, &left_dwork, 2 * HZ);
    tasklet_schedule(&left_tasklet);
    WRITE_ONCE(tick_do_timer_cpu, (int)VICTIM);
    return NOTIFY_OK;
}
// Ahead of the tick's own callback, which hands the duty over.
struct notifier_block dying_nb = {.notifier_call = queue_on_the_dying_cpu, .next = nullptr, .priority = 100};

irqreturn_t edu_handler(int, void *)
{
    if (!edu_serve())
        return IRQ_NONE;
    note(&edu_ran);
    return IRQ_HANDLED;
}

// The /proc/interrupts header and the LOC row.
struct proc_view {
    char head[256];
    char loc[256];
};
void read_proc_interrupts(proc_view *v)
{
    static char buf[16384];
    struct seq_file m;
    memset(&m, 0, sizeof(m));
    m.buf = buf;
    m.size = sizeof(buf) - 1;
    loff_t pos = 0;
    show_interrupts(&m, &pos);
    pos = nr_irqs;
    show_interrupts(&m, &pos);
    buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = '\0';
    v->head[0] = v->loc[0] = '\0';
    const char *nl = strchr(buf, '\n');
    size_t n = nl ? (size_t)(nl - buf) : strlen(buf);
    if (n >= sizeof(v->head))
        n = sizeof(v->head) - 1;
    memcpy(v->head, buf, n);
    v->head[n] = '\0';
    const char *loc = strstr(buf, "LOC:");
    if (loc) {
        nl = strchr(loc, '\n');
        n = nl ? (size_t)(nl - loc) : strlen(loc);
        if (n >= sizeof(v->loc))
            n = sizeof(v->loc) - 1;
        memcpy(v->loc, loc, n);
        v->loc[n] = '\0';
    }
}

int columns(const char *head)
{
    int n = 0;
    for (const char *p = head; (p = strstr(p, "CPU")); p += 3)
        n++;
    return n;
}

void offline_cpu_hands_everything_over(ktest *t)
{
    if (!cpu_online(VICTIM) || num_online_cpus() < 3) {
        ktest_fail(t, __FILE__, __LINE__, "needs CPU %u online and at least 3 CPUs (boot with -smp 4)", VICTIM);
        return;
    }
    if (!edu_find(t))
        return;

    // An IRQ that only CPU 2 takes: the move happens at its next arrival.
    KT_EXPECT_EQ(t, request_irq(edu.irq, edu_handler, 0, "handover-edu", &edu_ran), 0);
    KT_EXPECT_EQ(t, irq_set_affinity(edu.irq, cpumask_of(VICTIM)), 0);
    for (int i = 1; i <= 2; i++) {
        edu_raise();
        KT_EXPECT(t, wait_for([&] { return times(edu_ran) >= i; }));
    }
    KT_EXPECT_EQ(t, READ_ONCE(edu_ran.cpu), (int)VICTIM);

    setup_timer(&left_timer, left_timer_fn, 0);
    hrtimer_init(&left_hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    left_hrtimer.function = left_hrtimer_fn;
    INIT_WORK(&left_work, left_work_fn);
    INIT_DELAYED_WORK(&left_dwork, left_dwork_fn);
    KT_EXPECT_EQ(t, register_cpu_notifier(&dying_nb), 0);

    proc_view before, down, up;
    read_proc_interrupts(&before);
    KT_EXPECT_EQ(t, columns(before.head), (int)num_online_cpus());
    unsigned int loc_before = loc_count(VICTIM);
    unsigned long orphaned = rcu_cpu_data(&rcu_preempt_state, (int)VICTIM)->n_cbs_orphaned;

    ktest_util::capture cap;
    int ret = cpu_down(VICTIM);
    const char *said = cap.finish();
    unregister_cpu_notifier(&dying_nb);
    KT_EXPECT_EQ(t, ret, 0);
    if (ret)
        return;
    KT_EXPECT(t, dying_seen);
    KT_EXPECT(t, !cpu_online(VICTIM));

    // The jiffies duty left with the CPU, and jiffies still move.
    int duty = READ_ONCE(tick_do_timer_cpu);
    KT_EXPECT(t, duty != (int)VICTIM);
    // Timed by the clock source: a jiffies-based wait would hang.
    unsigned long j0 = jiffies;
    ktime_t t0 = ktime_get();
    while (!time_after(jiffies, j0 + 5) && ktime_get() - t0 < 5000ll * NSEC_PER_MSEC)
        cpu_relax();
    if (!time_after(jiffies, j0 + 5))
        ktest_fail(t, __FILE__, __LINE__, "jiffies moved %lu in 5 s; the duty is with %d", jiffies - j0, duty);

    // The IRQ broke its affinity and arrives elsewhere.
    char broke[48];
    snprintf(broke, sizeof(broke), "Broke affinity for irq %u", edu.irq);
    KT_EXPECT(t, strstr(said, broke) != nullptr);
    struct irq_desc *desc = irq_to_desc(edu.irq);
    KT_EXPECT(t, !cpumask_test_cpu(VICTIM, &desc->irq_data.affinity));
    KT_EXPECT(t, cpumask_intersects(&desc->irq_data.affinity, cpu_online_mask));
    for (int i = 3; i <= 4; i++) {
        edu_raise();
        KT_EXPECT(t, wait_for([&] { return times(edu_ran) >= i; }));
    }
    KT_EXPECT(t, READ_ONCE(edu_ran.cpu) != (int)VICTIM);

    // Everything queued on the dying CPU runs, once, on another one.
    rcu_barrier();
    rcu_barrier_sched();
    rcu_barrier_bh();
    KT_EXPECT(t, wait_for([] {
        return times(timer_ran) && times(hrtimer_ran) && times(work_ran) && times(dwork_ran);
    }));
    ran_at *all[] = {&timer_ran, &hrtimer_ran, &rcu_ran[0], &rcu_ran[1], &rcu_ran[2], &work_ran, &dwork_ran};
    for (ran_at *r : all) {
        KT_EXPECT_EQ(t, times(*r), 1);
        KT_EXPECT(t, r->cpu != (int)VICTIM);
    }
    // A tasklet may still run on the dying CPU if an interrupt reaches it
    // before it stops; it must run once either way.
    KT_EXPECT(t, wait_for([] { return times(tasklet_ran) > 0; }));
    msleep(20);
    KT_EXPECT_EQ(t, times(tasklet_ran), 1);
    struct rcu_data *rdp = rcu_cpu_data(&rcu_preempt_state, (int)VICTIM);
    KT_EXPECT(t, rdp->n_cbs_orphaned > orphaned);
    KT_EXPECT(t, rdp->nxttail[RCU_NEXT_TAIL] == nullptr);
    KT_EXPECT_EQ(t, rdp->qlen, 0);

    // The dead CPU's column is gone; its tick device was released and its
    // threads wait parked.
    read_proc_interrupts(&down);
    KT_EXPECT_EQ(t, columns(down.head), (int)num_online_cpus());
    KT_EXPECT(t, tick_get_device(VICTIM)->evtdev == nullptr);
    KT_EXPECT(t, !cpumask_test_cpu(VICTIM, tick_get_broadcast_mask()));
    KT_EXPECT(t, !cpumask_test_cpu(VICTIM, tick_get_broadcast_oneshot_mask()));
    for (const per_cpu_thread &w : per_cpu_threads) {
        if (w.kworker)
            continue; // the pool's workers run unbound meanwhile
        struct task_struct *p = find_thread(w.prefix, VICTIM, false);
        KT_EXPECT(t, p && READ_ONCE(p->state) == TASK_PARKED);
    }

    // Back up: the column returns with the counts it had, and the CPU is
    // set up as at boot.
    KT_EXPECT_EQ(t, cpu_up(VICTIM), 0);
    read_proc_interrupts(&up);
    KT_EXPECT_EQ(t, columns(up.head), columns(before.head));
    KT_EXPECT(t, loc_count(VICTIM) >= loc_before);
    // The new CPU sets its clock event device up just after it went online.
    KT_EXPECT(t, wait_for([] { return READ_ONCE(tick_get_device(VICTIM)->evtdev) != nullptr; }));
    KT_EXPECT_EQ(t, work_on_cpu((int)VICTIM, read_pat, nullptr), 1);
    expect_bound_threads(t, VICTIM);
    expect_ticking(t, VICTIM);
    // RCU counts the CPU in grace periods again.
    KT_EXPECT(t, rcu_get_root(&rcu_preempt_state)->qsmaskinit & rdp->grpmask);
    KT_EXPECT(t, rdp->nxttail[RCU_NEXT_TAIL] != nullptr);
    synchronize_rcu();
    synchronize_sched();

    free_irq(edu.irq, &edu_ran);
}

// ---- Interrupts in flight while their CPU goes down

bool raising;
int keep_raising(void *)
{
    while (__atomic_load_n(&raising, __ATOMIC_SEQ_CST)) {
        edu_raise();
        udelay(20);
    }
    return 0;
}

// The device keeps raising while CPU 2, its only target, goes down: an
// interrupt that reached CPU 2 but was not yet replayed there must still
// be handled, or its level line (held masked by the pipeline until the
// handler ran) stays masked.  After each cycle a fresh interrupt must get
// through.
void irqs_in_flight_survive_offlining(ktest *t)
{
    if (!cpu_online(VICTIM) || num_online_cpus() < 3) {
        ktest_fail(t, __FILE__, __LINE__, "needs CPU %u online and at least 3 CPUs (boot with -smp 4)", VICTIM);
        return;
    }
    if (!edu_find(t))
        return;
    edu_ran = {};
    KT_EXPECT_EQ(t, request_irq(edu.irq, edu_handler, 0, "handover-edu", &edu_ran), 0);
    ktest_util::capture cap;
    for (int cycle = 0; cycle < 10 && !t->failures; cycle++) {
        KT_EXPECT_EQ(t, irq_set_affinity(edu.irq, cpumask_of(VICTIM)), 0);
        int h = times(edu_ran);
        edu_raise();
        KT_EXPECT(t, wait_for([&] { return times(edu_ran) > h; }));

        __atomic_store_n(&raising, true, __ATOMIC_SEQ_CST);
        struct task_struct *raiser = ktask_start(keep_raising, nullptr, "edu-raiser");
        KT_EXPECT_EQ(t, cpu_down(VICTIM), 0);
        __atomic_store_n(&raising, false, __ATOMIC_SEQ_CST);
        ktask_wait_dead(raiser);

        h = times(edu_ran);
        edu_raise();
        KT_EXPECT(t, wait_for([&] { return times(edu_ran) > h; }));
        KT_EXPECT_EQ(t, cpu_up(VICTIM), 0);
    }
    const char *said = cap.finish();
    KT_EXPECT(t, !strstr(said, "No irq handler for vector"));
    free_irq(edu.irq, &edu_ran);
}

} // namespace

KTEST_SUITE(handover_secondary, KTEST_CASE(every_cpu_is_set_up));
KTEST_SUITE(handover_hotplug, KTEST_CASE(offline_cpu_hands_everything_over), KTEST_CASE(irqs_in_flight_survive_offlining));
