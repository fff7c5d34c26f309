// Parallel processing instances: serial steps in submission order however
// the parallel steps end, the in-flight limit, refusals while a set has no
// online CPU, the set-change notifier, the mask files, and a CPU going
// down and up while objects are in flight (at two CPUs or more).
//
// Objects are "held" when their parallel step records where it ran and
// returns without handing the object back; the case then hands it back,
// on that same CPU, in the order it wants.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/kobject.h>
#include <tovix/ktest.h>
#include <tovix/module.h>
#include <tovix/padata.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>

#include "../fs/sysfs_mount.h"
#include "../smp/smp_util.h"

namespace {

using smp_ktest::wait_until;

struct kt_obj {
    struct padata_priv padata;
    int id;
    bool hold;
    unsigned int delay_us;
    int parallel_cpu; // -1 until the parallel step ran
    int serial_cpu;
};

// The running case's objects and what their steps saw.
struct kt_run {
    explicit kt_run(int n) : n(n)
    {
        objs = (kt_obj *)kzalloc((size_t)n * sizeof(kt_obj), GFP_KERNEL_CTX);
        order = (int *)kzalloc((size_t)n * sizeof(int), GFP_KERNEL_CTX);
        current_run = this;
    }
    ~kt_run()
    {
        current_run = nullptr;
        kfree(objs);
        kfree(order);
    }
    kt_run(const kt_run &) = delete;
    kt_run &operator=(const kt_run &) = delete;
    bool ok() const { return objs && order; }

    int submit(struct padata_instance *pinst, int i, int cb_cpu, bool hold = false, unsigned int delay_us = 0)
    {
        kt_obj *o = &objs[i];
        o->id = i;
        o->hold = hold;
        o->delay_us = delay_us;
        o->parallel_cpu = o->serial_cpu = -1;
        o->padata.parallel = parallel_step;
        o->padata.serial = serial_step;
        return padata_do_parallel(pinst, &o->padata, cb_cpu);
    }
    int serial_count() const { return atomic_read(&serial_n); }
    int parallel_count() const { return atomic_read(&parallel_n); }
    // The serial steps ran once each, for objects 0 .. count-1 in order.
    bool in_order(int count) const
    {
        if (serial_count() != count)
            return false;
        for (int i = 0; i < count; i++)
            if (order[i] != i)
                return false;
        return true;
    }

    static void parallel_step(struct padata_priv *p)
    {
        kt_obj *o = container_of(p, kt_obj, padata);
        o->parallel_cpu = raw_smp_processor_id();
        if (o->delay_us)
            udelay(o->delay_us);
        bool hand_back = !o->hold;
        atomic_inc(&current_run->parallel_n);
        if (hand_back)
            padata_do_serial(p);
    }
    static void serial_step(struct padata_priv *p)
    {
        kt_obj *o = container_of(p, kt_obj, padata);
        o->serial_cpu = raw_smp_processor_id();
        int at = atomic_add_return(1, &current_run->serial_n) - 1;
        if (at < current_run->n)
            current_run->order[at] = o->id;
    }

    static inline kt_run *current_run;
    int n;
    kt_obj *objs = nullptr;
    int *order = nullptr;
    atomic_t serial_n = ATOMIC_INIT(0);
    atomic_t parallel_n = ATOMIC_INIT(0);
};

// Hands a held object back on the CPU that ran its parallel step.
long hand_back_fn(void *arg)
{
    padata_do_serial(&((kt_obj *)arg)->padata);
    return 0;
}
void hand_back(kt_obj *o) { work_on_cpu(o->parallel_cpu, hand_back_fn, o); }

// An instance on a workqueue of its own.
class kt_instance {
public:
    explicit kt_instance(const struct cpumask *pcpu = cpu_possible_mask, const struct cpumask *cbcpu = cpu_possible_mask)
    {
        wq_ = alloc_workqueue("padata_kt", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
        if (wq_)
            pinst = padata_alloc(wq_, pcpu, cbcpu);
    }
    ~kt_instance()
    {
        if (pinst)
            padata_free(pinst);
        if (wq_)
            destroy_workqueue(wq_);
    }
    kt_instance(const kt_instance &) = delete;
    kt_instance &operator=(const kt_instance &) = delete;
    struct workqueue_struct *wq() const { return wq_; }

    struct padata_instance *pinst = nullptr;

private:
    struct workqueue_struct *wq_ = nullptr;
};

// The index-th CPU of a mask (positions from 0).
int nth_cpu(const struct cpumask *m, unsigned int index)
{
    int cpu;
    for_each_cpu(cpu, m)
        if (index-- == 0)
            return cpu;
    return -1;
}

int last_online_cpu()
{
    int cpu, last = 0;
    for_each_online_cpu(cpu)
        last = cpu;
    return last;
}

// A CPU number below NR_CPUS that is not online.
int offline_cpu()
{
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        if (!cpu_online((unsigned)cpu))
            return cpu;
    return -1;
}

struct cpumask mask_of(int cpu)
{
    struct cpumask m;
    cpumask_clear(&m);
    cpumask_set_cpu((unsigned)cpu, &m);
    return m;
}

// Hands back the held objects of positions hi down to lo of a w-CPU set,
// each position's in order (as one CPU must).
void hand_back_positions(kt_run *run, int n, unsigned int w, int hi, int lo)
{
    for (int pos = hi; pos >= lo; pos--)
        for (int i = pos; i < n; i += (int)w)
            hand_back(&run->objs[i]);
}

// Eight objects land on the parallel set's CPUs by position (0,1,..,w-1,0,..)
// and end their parallel steps from the last position to the first: 3, 7,
// 2, 6, 1, 5, 0, 4 at four CPUs.  Their serial steps still run 0..7, on the
// chosen CPU, and none before object 0 is back.
void serial_order_while_parallel_ends_reversed(ktest *t)
{
    constexpr int N = 8;
    kt_instance inst;
    kt_run run(N);
    KT_EXPECT(t, inst.pinst && run.ok());
    if (!inst.pinst || !run.ok())
        return;
    KT_EXPECT_EQ(t, padata_start(inst.pinst), 0);
    const int cb_cpu = last_online_cpu();
    const unsigned int w = num_online_cpus();

    for (int i = 0; i < N; i++)
        KT_EXPECT_EQ(t, run.submit(inst.pinst, i, cb_cpu, true), 0);
    KT_EXPECT(t, wait_until([&] { return run.parallel_count() == N; }));
    for (int i = 0; i < N; i++)
        KT_EXPECT_EQ(t, run.objs[i].parallel_cpu, nth_cpu(cpu_online_mask, (unsigned)i % w));

    // Every position but the first: nothing can pass object 0.
    hand_back_positions(&run, N, w, (int)w - 1, 1);
    const int waiting = N - (N + (int)w - 1) / (int)w;
    KT_EXPECT_EQ(t, atomic_read(&inst.pinst->pd->reorder_objects), waiting);
    KT_EXPECT_EQ(t, atomic_read(&inst.pinst->pd->refcnt), N);
    KT_EXPECT_EQ(t, run.serial_count(), 0);

    hand_back_positions(&run, N, w, 0, 0);
    KT_EXPECT(t, wait_until([&] { return run.serial_count() == N; }));
    KT_EXPECT(t, run.in_order(N));
    for (int i = 0; i < N; i++)
        KT_EXPECT_EQ(t, run.objs[i].serial_cpu, cb_cpu);
    KT_EXPECT(t, wait_until([&] { return atomic_read(&inst.pinst->pd->refcnt) == 0; }));
    KT_EXPECT_EQ(t, atomic_read(&inst.pinst->pd->reorder_objects), 0);
}

// 1000 objects in flight; the next is refused until they are done.
void in_flight_limit_is_1000(ktest *t)
{
    constexpr int N = PADATA_MAX_IN_FLIGHT;
    kt_instance inst;
    kt_run run(N + 1);
    KT_EXPECT(t, inst.pinst && run.ok());
    if (!inst.pinst || !run.ok())
        return;
    KT_EXPECT_EQ(t, padata_start(inst.pinst), 0);
    const unsigned int w = num_online_cpus();

    int accepted = 0;
    for (int i = 0; i < N; i++)
        accepted += run.submit(inst.pinst, i, 0, true) == 0;
    KT_EXPECT_EQ(t, accepted, N);
    KT_EXPECT_EQ(t, run.submit(inst.pinst, N, 0, true), -EBUSY);
    KT_EXPECT(t, wait_until([&] { return run.parallel_count() == N; }));
    // Still full while they wait for object 0 in the reorder queues.
    hand_back_positions(&run, N, w, (int)w - 1, 1);
    KT_EXPECT_EQ(t, run.submit(inst.pinst, N, 0, true), -EBUSY);
    KT_EXPECT_EQ(t, run.serial_count(), 0);
    hand_back_positions(&run, N, w, 0, 0);
    KT_EXPECT(t, wait_until([&] { return run.serial_count() == N; }));
    KT_EXPECT(t, run.in_order(N));

    // Room again: number 1000 goes through.
    KT_EXPECT(t, wait_until([&] { return atomic_read(&inst.pinst->pd->refcnt) == 0; }));
    KT_EXPECT_EQ(t, run.submit(inst.pinst, N, 0), 0);
    KT_EXPECT(t, wait_until([&] { return run.serial_count() == N + 1; }));
    KT_EXPECT(t, run.in_order(N + 1));
}

// A set without an online CPU: no instance is made with one; set later, it
// stops the instance, and start and submission answer -EINVAL until the
// set has an online CPU again.  Stopped, or a serial CPU outside the
// serial set: -EINVAL as well.
void refusals_while_a_set_has_no_online_cpu(ktest *t)
{
    const int gone = offline_cpu();
    if (gone >= 0) {
        struct cpumask none = mask_of(gone);
        struct workqueue_struct *wq = alloc_workqueue("padata_kt", WQ_MEM_RECLAIM, 1);
        KT_EXPECT(t, wq);
        if (wq) {
            KT_EXPECT(t, !padata_alloc(wq, &none, cpu_possible_mask));
            KT_EXPECT(t, !padata_alloc(wq, cpu_possible_mask, &none));
            destroy_workqueue(wq);
        }
    }

    kt_instance inst;
    kt_run run(4);
    KT_EXPECT(t, inst.pinst && run.ok());
    if (!inst.pinst || !run.ok())
        return;
    // Not started yet.
    KT_EXPECT_EQ(t, run.submit(inst.pinst, 0, 0), -EINVAL);
    KT_EXPECT_EQ(t, padata_start(inst.pinst), 0);
    KT_EXPECT_EQ(t, run.submit(inst.pinst, 0, -1), -EINVAL);
    KT_EXPECT_EQ(t, run.submit(inst.pinst, 0, NR_CPUS), -EINVAL);
    if (gone >= 0)
        KT_EXPECT_EQ(t, run.submit(inst.pinst, 0, gone), -EINVAL);
    KT_EXPECT_EQ(t, run.serial_count() + run.parallel_count(), 0);

    if (gone >= 0) {
        struct cpumask none = mask_of(gone);
        KT_EXPECT_EQ(t, padata_set_cpumask(inst.pinst, PADATA_CPU_PARALLEL, &none), 0);
        KT_EXPECT(t, inst.pinst->flags & PADATA_INVALID);
        KT_EXPECT(t, !(inst.pinst->flags & PADATA_INIT));
        KT_EXPECT_EQ(t, padata_start(inst.pinst), -EINVAL);
        KT_EXPECT_EQ(t, run.submit(inst.pinst, 0, 0), -EINVAL);
        KT_EXPECT_EQ(t, padata_start(inst.pinst), -EINVAL);
        // An online CPU back in the set: running again.
        KT_EXPECT_EQ(t, padata_set_cpumask(inst.pinst, PADATA_CPU_PARALLEL, cpu_possible_mask), 0);
        KT_EXPECT(t, !(inst.pinst->flags & PADATA_INVALID));
        KT_EXPECT_EQ(t, padata_start(inst.pinst), 0);
    }
    KT_EXPECT_EQ(t, run.submit(inst.pinst, 0, 0), 0);
    KT_EXPECT(t, wait_until([&] { return run.serial_count() == 1; }));
    KT_EXPECT(t, run.in_order(1));

    // Stopped: refused.
    padata_stop(inst.pinst);
    KT_EXPECT_EQ(t, run.submit(inst.pinst, 1, 0), -EINVAL);
    KT_EXPECT_EQ(t, padata_start(inst.pinst), 0);
    KT_EXPECT_EQ(t, run.submit(inst.pinst, 1, 0), 0);
    KT_EXPECT(t, wait_until([&] { return run.serial_count() == 2; }));
    KT_EXPECT(t, run.in_order(2));
}

// What the set-change notifier was told.
struct heard {
    struct notifier_block nb;
    int calls;
    unsigned long kinds;
    struct padata_cpumask masks;
};
int note_change(struct notifier_block *nb, unsigned long kinds, void *data)
{
    heard *h = container_of(nb, heard, nb);
    h->calls++;
    h->kinds = kinds;
    h->masks = *(struct padata_cpumask *)data;
    return NOTIFY_OK;
}

// The sets as the queues see them: requested and online.
struct padata_cpumask online_part(const struct cpumask *pcpu, const struct cpumask *cbcpu)
{
    struct padata_cpumask m;
    cpumask_and(&m.pcpu, pcpu, cpu_online_mask);
    cpumask_and(&m.cbcpu, cbcpu, cpu_online_mask);
    return m;
}

// A serial change is told as 1, a parallel one as 2, both as 3, with the
// new sets; no change, nothing.
void set_changes_reach_the_notifier_as_1_2_3(ktest *t)
{
    kt_instance inst;
    KT_EXPECT(t, inst.pinst);
    if (!inst.pinst)
        return;
    heard h = {};
    h.nb.notifier_call = note_change;
    KT_EXPECT_EQ(t, padata_register_cpumask_notifier(inst.pinst, &h.nb), 0);

    // Another set that differs once cut to the online CPUs: the first
    // online CPU alone, or on one CPU a CPU that is not online.
    const int other = num_online_cpus() > 1 ? (int)cpumask_first(cpu_online_mask) : offline_cpu();
    KT_EXPECT(t, other >= 0);
    if (other < 0)
        return;
    const struct cpumask alt = mask_of(other);
    const struct cpumask *all = cpu_possible_mask;

    struct step {
        const struct cpumask *pcpu, *cbcpu;
        int kind; // 0: both through padata_set_cpumasks
        int calls;
        unsigned long kinds;
    } steps[] = {
        {all, &alt, PADATA_CPU_SERIAL, 1, 1},
        {all, &alt, PADATA_CPU_SERIAL, 1, 1}, // the same again: not told
        {&alt, &alt, PADATA_CPU_PARALLEL, 2, 2},
        {all, all, 0, 3, 3},
        {&alt, &alt, 0, 4, 3},
        {&alt, &alt, 0, 4, 3},
        {all, &alt, PADATA_CPU_PARALLEL, 5, 2},
        {all, all, PADATA_CPU_SERIAL, 6, 1},
    };
    for (const step &s : steps) {
        int err = s.kind == 0                   ? padata_set_cpumasks(inst.pinst, s.pcpu, s.cbcpu)
                  : s.kind == PADATA_CPU_SERIAL ? padata_set_cpumask(inst.pinst, s.kind, s.cbcpu)
                                                : padata_set_cpumask(inst.pinst, s.kind, s.pcpu);
        KT_EXPECT_EQ(t, err, 0);
        KT_EXPECT_EQ(t, h.calls, s.calls);
        KT_EXPECT_EQ(t, h.kinds, s.kinds);
        struct padata_cpumask want = online_part(s.pcpu, s.cbcpu);
        KT_EXPECT(t, cpumask_equal(&h.masks.pcpu, &want.pcpu));
        KT_EXPECT(t, cpumask_equal(&h.masks.cbcpu, &want.cbcpu));
        KT_EXPECT(t, cpumask_equal(&inst.pinst->cpumask.pcpu, s.pcpu));
        KT_EXPECT(t, cpumask_equal(&inst.pinst->cpumask.cbcpu, s.cbcpu));
    }

    // One CPU out of and back into a set; kinds outside 1 and 2 refused.
    const int cpu = (int)cpumask_first(cpu_online_mask);
    KT_EXPECT_EQ(t, padata_remove_cpu(inst.pinst, cpu, PADATA_CPU_SERIAL), 0);
    KT_EXPECT_EQ(t, h.calls, 7);
    KT_EXPECT_EQ(t, h.kinds, 1);
    KT_EXPECT(t, !cpumask_test_cpu((unsigned)cpu, &h.masks.cbcpu));
    KT_EXPECT(t, cpumask_test_cpu((unsigned)cpu, &h.masks.pcpu));
    KT_EXPECT_EQ(t, padata_add_cpu(inst.pinst, cpu, PADATA_CPU_SERIAL), 0);
    KT_EXPECT_EQ(t, h.calls, 8);
    KT_EXPECT_EQ(t, h.kinds, 1);
    KT_EXPECT(t, cpumask_test_cpu((unsigned)cpu, &h.masks.cbcpu));
    KT_EXPECT_EQ(t, padata_remove_cpu(inst.pinst, cpu, PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL), 0);
    KT_EXPECT_EQ(t, h.kinds, 3);
    KT_EXPECT_EQ(t, padata_add_cpu(inst.pinst, cpu, PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL), 0);
    KT_EXPECT_EQ(t, h.kinds, 3);
    KT_EXPECT_EQ(t, h.calls, 10);
    const int bad_kinds[] = {0, 4, 8};
    for (int bad : bad_kinds) {
        KT_EXPECT_EQ(t, padata_add_cpu(inst.pinst, cpu, bad), -EINVAL);
        KT_EXPECT_EQ(t, padata_remove_cpu(inst.pinst, cpu, bad), -EINVAL);
    }
    KT_EXPECT_EQ(t, padata_set_cpumask(inst.pinst, 3, &alt), -EINVAL);
    KT_EXPECT_EQ(t, h.calls, 10);
    // Everything is back where it began: the instance runs.
    KT_EXPECT_EQ(t, padata_start(inst.pinst), 0);

    KT_EXPECT_EQ(t, padata_unregister_cpumask_notifier(inst.pinst, &h.nb), 0);
    KT_EXPECT_EQ(t, padata_set_cpumask(inst.pinst, PADATA_CPU_SERIAL, &alt), 0);
    KT_EXPECT_EQ(t, h.calls, 10);
}

// A set as its file shows it: nr_cpu_ids bits of hexadecimal.
void hex_of(char *buf, size_t size, unsigned int bits)
{
    snprintf(buf, size, "%0*x\n", (int)((nr_cpu_ids + 3) / 4), bits & ((1u << nr_cpu_ids) - 1));
}

// The instance's two files show the requested sets and set them.
void mask_files_show_and_set_the_requested_sets(ktest *t)
{
    kt_instance inst;
    sysfs_mount sys;
    KT_EXPECT(t, inst.pinst && sys.mnt);
    if (!inst.pinst || !sys.mnt)
        return;
    int added = kobject_add(&inst.pinst->kobj, kernel_kobj, "padata_ktest");
    KT_EXPECT_EQ(t, added, 0);
    if (added)
        return;
    KT_EXPECT_EQ(t, padata_start(inst.pinst), 0);
    const unsigned int possible = cpu_possible_mask->bits[0];
    char want[16], text[64];
    umode_t mode = 0;

    hex_of(want, sizeof(want), possible);
    KT_EXPECT(t, sys.read("kernel/padata_ktest/serial_cpumask", text, sizeof(text), &mode) > 0);
    KT_EXPECT_STREQ(t, text, want);
    KT_EXPECT_EQ(t, mode, 0644);
    KT_EXPECT(t, sys.read("kernel/padata_ktest/parallel_cpumask", text, sizeof(text), &mode) > 0);
    KT_EXPECT_STREQ(t, text, want);
    KT_EXPECT_EQ(t, mode, 0644);

    // Each file sets its own set.
    const int first = (int)cpumask_first(cpu_online_mask);
    char line[16];
    hex_of(line, sizeof(line), 1u << first);
    KT_EXPECT_EQ(t, sys.write("kernel/padata_ktest/serial_cpumask", line), (ssize_t)strlen(line));
    KT_EXPECT(t, cpumask_equal(&inst.pinst->cpumask.cbcpu, cpumask_of((unsigned)first)));
    KT_EXPECT(t, cpumask_equal(&inst.pinst->cpumask.pcpu, cpu_possible_mask));
    KT_EXPECT(t, cpumask_equal(&inst.pinst->pd->cpumask.cbcpu, cpumask_of((unsigned)first)));
    KT_EXPECT(t, sys.read("kernel/padata_ktest/serial_cpumask", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, line);
    KT_EXPECT(t, sys.read("kernel/padata_ktest/parallel_cpumask", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, want);

    // Text that is no bitmap, or too wide: the parser's error, nothing set.
    struct {
        const char *text;
        ssize_t ret;
    } bad[] = {{"zz\n", -EINVAL}, {"1,\n", -EINVAL}, {"100\n", -EOVERFLOW}};
    for (const auto &b : bad)
        KT_EXPECT_EQ(t, sys.write("kernel/padata_ktest/parallel_cpumask", b.text), b.ret);
    KT_EXPECT(t, cpumask_equal(&inst.pinst->cpumask.pcpu, cpu_possible_mask));

    // A parallel set with no online CPU is taken, and stops the instance.
    const int gone = offline_cpu();
    if (gone >= 0) {
        snprintf(line, sizeof(line), "%x\n", 1u << gone);
        KT_EXPECT_EQ(t, sys.write("kernel/padata_ktest/parallel_cpumask", line), (ssize_t)strlen(line));
        KT_EXPECT(t, cpumask_equal(&inst.pinst->cpumask.pcpu, cpumask_of((unsigned)gone)));
        hex_of(line, sizeof(line), 1u << gone);
        KT_EXPECT(t, sys.read("kernel/padata_ktest/parallel_cpumask", text, sizeof(text)) > 0);
        KT_EXPECT_STREQ(t, text, line);
        KT_EXPECT_EQ(t, padata_start(inst.pinst), -EINVAL);
    }
    KT_EXPECT_EQ(t, sys.write("kernel/padata_ktest/parallel_cpumask", want), (ssize_t)strlen(want));
    KT_EXPECT_EQ(t, sys.write("kernel/padata_ktest/serial_cpumask", want), (ssize_t)strlen(want));
    KT_EXPECT_EQ(t, padata_start(inst.pinst), 0);
    kobject_del(&inst.pinst->kobj);
    KT_EXPECT(t, !sys.exists("kernel/padata_ktest"));
}

// ---- a CPU going down and coming back while objects are in flight

struct hotplug_state {
    kt_run *run;
    padata_instance *pinst;
    int victim;
    int next; // the next object to submit
    int batch;
    int refused;
};
hotplug_state *hp;

// Just before the instances hear that the victim goes down, and on the
// same thread: a batch more, queued on every CPU of the old set.
int submit_on_down_prepare(struct notifier_block *, unsigned long action, void *hcpu)
{
    if (hp && action == CPU_DOWN_PREPARE && (int)(unsigned long)hcpu == hp->victim)
        for (int end = hp->next + hp->batch; hp->next < end; hp->next++)
            if (hp->run->submit(hp->pinst, hp->next, 0, false, 200) != 0)
                hp->refused++;
    return NOTIFY_OK;
}
struct notifier_block before_padata_nb = {submit_on_down_prepare, nullptr, 10};

void submit_batch(hotplug_state *s)
{
    for (int end = s->next + s->batch; s->next < end; s->next++)
        if (s->run->submit(s->pinst, s->next, 0, false, 200) != 0)
            s->refused++;
}

// Objects in flight on every CPU, the victim's included, when it starts
// going down: each serial step runs once and in order; while it is away
// no object goes to it and it takes no serial step; the notifier hears of
// both changes.  An instance whose parallel set is the victim alone
// stops and refuses objects meanwhile, and runs again once it is back.
void cpu_going_down_mid_run_loses_nothing(ktest *t)
{
    preempt_disable();
    const int self = raw_smp_processor_id();
    preempt_enable();
    int victim = -1;
    for (int cpu = (int)nr_cpu_ids - 1; cpu > 0; cpu--)
        if (cpu != self && cpu_online((unsigned)cpu) && cpu_is_hotpluggable((unsigned)cpu)) {
            victim = cpu;
            break;
        }
    if (victim < 0)
        return; // one CPU: nothing to take down

    constexpr int BATCH = 200;
    kt_instance inst;
    struct cpumask only_victim = mask_of(victim);
    kt_instance lone(&only_victim, cpu_possible_mask);
    kt_run run(4 * BATCH);
    KT_EXPECT(t, inst.pinst && lone.pinst && run.ok());
    if (!inst.pinst || !lone.pinst || !run.ok())
        return;
    KT_EXPECT_EQ(t, padata_start(inst.pinst), 0);
    KT_EXPECT_EQ(t, padata_start(lone.pinst), 0);
    heard h = {};
    h.nb.notifier_call = note_change;
    padata_register_cpumask_notifier(inst.pinst, &h.nb);

    hotplug_state s = {&run, inst.pinst, victim, 0, BATCH, 0};
    struct cpumask before;
    cpumask_copy(&before, cpu_online_mask);
    submit_batch(&s);
    hp = &s;
    register_cpu_notifier(&before_padata_nb);
    int down = cpu_down((unsigned)victim);
    unregister_cpu_notifier(&before_padata_nb);
    hp = nullptr;
    KT_EXPECT_EQ(t, down, 0);
    if (down)
        return;
    KT_EXPECT_EQ(t, s.next, 2 * BATCH);
    // The replacement waited for them all.
    KT_EXPECT_EQ(t, run.serial_count(), 2 * BATCH);

    struct cpumask after;
    cpumask_copy(&after, &before);
    cpumask_clear_cpu((unsigned)victim, &after);
    KT_EXPECT_EQ(t, h.calls, 1);
    KT_EXPECT_EQ(t, h.kinds, 3);
    KT_EXPECT(t, cpumask_equal(&h.masks.pcpu, &after) && cpumask_equal(&h.masks.cbcpu, &after));
    // Requested sets are unchanged.
    KT_EXPECT(t, cpumask_equal(&inst.pinst->cpumask.pcpu, cpu_possible_mask));
    KT_EXPECT_EQ(t, run.submit(inst.pinst, s.next, victim), -EINVAL);
    submit_batch(&s);

    // The lone instance: its only parallel CPU is gone.
    kt_run *main_run = kt_run::current_run;
    {
        KT_EXPECT(t, lone.pinst->flags & PADATA_INVALID);
        KT_EXPECT_EQ(t, padata_start(lone.pinst), -EINVAL);
        kt_obj extra = {};
        extra.padata.parallel = kt_run::parallel_step;
        extra.padata.serial = kt_run::serial_step;
        KT_EXPECT_EQ(t, padata_do_parallel(lone.pinst, &extra.padata, 0), -EINVAL);
    }

    KT_EXPECT_EQ(t, cpu_up((unsigned)victim), 0);
    KT_EXPECT_EQ(t, h.calls, 2);
    KT_EXPECT_EQ(t, h.kinds, 3);
    KT_EXPECT(t, cpumask_equal(&h.masks.pcpu, &before) && cpumask_equal(&h.masks.cbcpu, &before));
    submit_batch(&s);
    KT_EXPECT_EQ(t, s.refused, 0);
    KT_EXPECT(t, wait_until([&] { return run.serial_count() == 4 * BATCH; }));
    KT_EXPECT(t, run.in_order(4 * BATCH));

    // Where each ran: by position in its generation's set, the victim's
    // share before it went and after it came back, none while away.
    const struct cpumask *sets[] = {&before, &before, &after, &before};
    for (int i = 0; i < 4 * BATCH; i++) {
        const struct cpumask *set = sets[i / BATCH];
        // Numbers restart with each generation of queues.
        unsigned int seq = (unsigned)(i < 2 * BATCH ? i : i % BATCH);
        int want = nth_cpu(set, seq % cpumask_weight(set));
        if (run.objs[i].parallel_cpu != want) {
            KT_EXPECT_EQ(t, run.objs[i].parallel_cpu, want);
            break;
        }
        if (run.objs[i].serial_cpu != 0) {
            KT_EXPECT_EQ(t, run.objs[i].serial_cpu, 0);
            break;
        }
    }

    // The lone instance runs again on the victim.
    KT_EXPECT(t, !(lone.pinst->flags & PADATA_INVALID));
    {
        kt_run one(1);
        KT_EXPECT(t, one.ok());
        if (one.ok()) {
            KT_EXPECT_EQ(t, one.submit(lone.pinst, 0, 0), 0);
            KT_EXPECT(t, wait_until([&] { return one.serial_count() == 1; }));
            KT_EXPECT_EQ(t, one.objs[0].parallel_cpu, victim);
        }
    }
    kt_run::current_run = main_run;
    padata_unregister_cpumask_notifier(inst.pinst, &h.nb);
}

// Modules link against the whole interface, each symbol with its version.
void interface_exported_with_versions(ktest *t)
{
    const char *const names[] = {
        "padata_alloc",          "padata_alloc_possible",  "padata_free",
        "padata_start",          "padata_stop",            "padata_do_parallel",
        "padata_do_serial",      "padata_set_cpumask",     "padata_set_cpumasks",
        "padata_add_cpu",        "padata_remove_cpu",      "padata_register_cpumask_notifier",
        "padata_unregister_cpumask_notifier",
    };
    for (const char *name : names) {
        struct module *owner = (struct module *)1;
        const unsigned long *crc = nullptr;
        preempt_disable();
        const struct kernel_symbol *sym = find_symbol(name, &owner, &crc, true);
        preempt_enable();
        if (!sym || owner || !crc) {
            ktest_fail(t, __FILE__, __LINE__, "%s: symbol %p, owner %p, crc %p", name, sym, owner, crc);
            continue;
        }
        KT_EXPECT_STREQ(t, sym->name, name);
    }
}

} // namespace

KTEST_SUITE(padata, KTEST_CASE(interface_exported_with_versions), KTEST_CASE(serial_order_while_parallel_ends_reversed), KTEST_CASE(in_flight_limit_is_1000),
            KTEST_CASE(refusals_while_a_set_has_no_online_cpu), KTEST_CASE(set_changes_reach_the_notifier_as_1_2_3),
            KTEST_CASE(mask_files_show_and_set_the_requested_sets),
            KTEST_CASE(cpu_going_down_mid_run_loses_nothing));
