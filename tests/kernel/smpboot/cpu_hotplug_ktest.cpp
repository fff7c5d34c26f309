// CPU hotplug: the order of the notifier events down and up (dying on the
// dying CPU and starting on the new one, with interrupts off), a refused
// up-prepare cancelled only for the callbacks before it, the refusals of
// cpu_down, the writer waiting for a reader, a reader inside a callback,
// the suspend pair with its frozen events, the sysfs online file with its
// messages, and a run of offline/online cycles.
#include <tovix/atomic.h>
#include <tovix/completion.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/notifier.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/smp.h>
#include <tovix/x86/topology.h>

#include "../capture.h"

extern "C" struct cpumask cpu_initialized_mask;

namespace {

struct event_rec {
    unsigned long action;
    unsigned int cpu;     // the CPU the event is about
    int ran_on;           // the CPU the callback ran on
    bool irqs_off;
};

constexpr int kMaxEvents = 64;
event_rec events[kMaxEvents];
atomic_t nr_events;
unsigned int watched_cpu;
int refuse_up_prepare; // nonzero: the error the refusing callback answers

void record(unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    if (cpu != watched_cpu)
        return;
    int i = atomic_add_return(1, &nr_events) - 1;
    if (i < kMaxEvents)
        events[i] = {action, cpu, raw_smp_processor_id(), irqs_disabled() || hard_irqs_disabled()};
}

int recorder(struct notifier_block *, unsigned long action, void *hcpu)
{
    record(action, hcpu);
    return NOTIFY_OK;
}

// Runs before the recorder (higher priority); may refuse up-prepare.
int refuser(struct notifier_block *, unsigned long action, void *hcpu)
{
    if ((action & ~CPU_TASKS_FROZEN) == CPU_UP_PREPARE && refuse_up_prepare &&
        (unsigned int)(unsigned long)hcpu == watched_cpu)
        return notifier_from_errno(refuse_up_prepare);
    return NOTIFY_OK;
}

// Takes the read side inside the writer's own callbacks.
int nested_reader(struct notifier_block *, unsigned long action, void *)
{
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DOWN_PREPARE || (action & ~CPU_TASKS_FROZEN) == CPU_UP_PREPARE) {
        get_online_cpus();
        put_online_cpus();
    }
    return NOTIFY_OK;
}

struct notifier_block early_nb = {recorder, nullptr, 20};
struct notifier_block refuse_nb = {refuser, nullptr, 10};
struct notifier_block late_nb = {recorder, nullptr, 0};
struct notifier_block nested_nb = {nested_reader, nullptr, 5};

// The highest online CPU: not the boot CPU, and on a machine of four the
// one the sysfs case below does not use.
unsigned int victim()
{
    unsigned int last = 0, cpu;
    for_each_online_cpu(cpu)
        last = cpu;
    return last;
}

void watch(unsigned int cpu)
{
    watched_cpu = cpu;
    atomic_set(&nr_events, 0);
}

// The events seen, without the duplicates of the two recorders.
int seen(unsigned long *out, int max)
{
    int n = atomic_read(&nr_events);
    int k = 0;
    for (int i = 0; i < n && i < kMaxEvents && k < max; i++) {
        if (k && out[k - 1] == events[i].action)
            continue;
        out[k++] = events[i].action;
    }
    return k;
}

const event_rec *find(unsigned long action)
{
    int n = atomic_read(&nr_events);
    for (int i = 0; i < n && i < kMaxEvents; i++)
        if (events[i].action == action)
            return &events[i];
    return nullptr;
}

bool enough_cpus(ktest *) { return num_online_cpus() >= 2; }

void down_and_up_in_order(ktest *t)
{
    if (!enough_cpus(t))
        return;
    unsigned int cpu = victim();
    if (cpu >= NR_CPUS)
        return;
    register_cpu_notifier(&early_nb);
    register_cpu_notifier(&late_nb);
    watch(cpu);

    KT_EXPECT_EQ(t, cpu_down(cpu), 0);
    KT_EXPECT(t, !cpu_online(cpu));
    KT_EXPECT_EQ(t, per_cpu(cpu_state, cpu), CPU_DEAD);
    KT_EXPECT(t, !cpumask_test_cpu(cpu, &cpu_callin_mask));
    KT_EXPECT(t, !cpumask_test_cpu(cpu, &cpu_callout_mask));
    KT_EXPECT(t, !cpumask_test_cpu(cpu, &cpu_initialized_mask));
    KT_EXPECT(t, !cpumask_test_cpu(cpu, &cpu_sibling_setup_mask));
    unsigned int other;
    for_each_online_cpu(other)
        KT_EXPECT(t, !cpumask_test_cpu(cpu, topology_core_cpumask(other)));

    unsigned long got[16];
    int n = seen(got, 16);
    const unsigned long down[] = {CPU_DOWN_PREPARE, CPU_DYING, CPU_DEAD, CPU_POST_DEAD};
    KT_EXPECT_EQ(t, n, 4);
    for (int i = 0; i < n && i < 4; i++)
        KT_EXPECT_EQ(t, got[i], down[i]);
    const event_rec *dying = find(CPU_DYING);
    KT_EXPECT(t, dying && dying->ran_on == (int)cpu && dying->irqs_off);
    const event_rec *dead = find(CPU_DEAD);
    KT_EXPECT(t, dead && dead->ran_on != (int)cpu);

    watch(cpu);
    KT_EXPECT_EQ(t, cpu_up(cpu), 0);
    KT_EXPECT(t, cpu_online(cpu));
    KT_EXPECT(t, cpu_active(cpu));
    KT_EXPECT_EQ(t, per_cpu(cpu_state, cpu), CPU_ONLINE);
    n = seen(got, 16);
    const unsigned long up[] = {CPU_UP_PREPARE, CPU_STARTING, CPU_ONLINE};
    KT_EXPECT_EQ(t, n, 3);
    for (int i = 0; i < n && i < 3; i++)
        KT_EXPECT_EQ(t, got[i], up[i]);
    const event_rec *starting = find(CPU_STARTING);
    KT_EXPECT(t, starting && starting->ran_on == (int)cpu && starting->irqs_off);

    unregister_cpu_notifier(&late_nb);
    unregister_cpu_notifier(&early_nb);
}

// The refusing callback sits between the two recorders: only the one that
// ran before it hears of the cancel.
void refused_up_prepare_cancels_earlier_callbacks(ktest *t)
{
    if (!enough_cpus(t))
        return;
    unsigned int cpu = victim();
    KT_EXPECT_EQ(t, cpu_down(cpu), 0);
    register_cpu_notifier(&early_nb);
    register_cpu_notifier(&refuse_nb);
    register_cpu_notifier(&late_nb);
    refuse_up_prepare = -ENOMEM;
    watch(cpu);

    ktest_util::capture log;
    KT_EXPECT_EQ(t, cpu_up(cpu), -ENOMEM);
    char want[64];
    snprintf(want, sizeof(want), "_cpu_up: attempt to bring up CPU %u failed", cpu);
    KT_EXPECT(t, strstr(log.finish(), want) != nullptr);
    KT_EXPECT(t, !cpu_online(cpu));
    // early: up-prepare then up-canceled; late: nothing.
    int n = atomic_read(&nr_events);
    KT_EXPECT_EQ(t, n, 2);
    if (n == 2) {
        KT_EXPECT_EQ(t, events[0].action, CPU_UP_PREPARE);
        KT_EXPECT_EQ(t, events[1].action, CPU_UP_CANCELED);
    }

    refuse_up_prepare = 0;
    unregister_cpu_notifier(&late_nb);
    unregister_cpu_notifier(&refuse_nb);
    unregister_cpu_notifier(&early_nb);
    KT_EXPECT_EQ(t, cpu_up(cpu), 0);
    KT_EXPECT(t, cpu_online(cpu));
}

void refusals(ktest *t)
{
    if (!enough_cpus(t))
        return;
    unsigned int cpu = victim();
    KT_EXPECT_EQ(t, cpu_down(cpu), 0);
    KT_EXPECT_EQ(t, cpu_down(cpu), -EINVAL);

    cpu_hotplug_disable();
    KT_EXPECT_EQ(t, cpu_up(cpu), -EBUSY);
    KT_EXPECT_EQ(t, cpu_down(0), -EBUSY);
    cpu_hotplug_enable();
    KT_EXPECT_EQ(t, cpu_up(cpu), 0);
    KT_EXPECT(t, cpu_online(cpu));
}

// ---- The writer waits for a reader that is inside.

struct reader_state {
    struct completion inside;
    atomic_t released;
};

int reader_fn(void *data)
{
    auto *st = static_cast<reader_state *>(data);
    get_online_cpus();
    complete(&st->inside);
    msleep(300);
    atomic_set(&st->released, 1);
    put_online_cpus();
    while (!kthread_should_stop())
        msleep(10);
    return 0;
}

void writer_waits_for_reader(ktest *t)
{
    if (!enough_cpus(t))
        return;
    reader_state st;
    init_completion(&st.inside);
    atomic_set(&st.released, 0);
    struct task_struct *reader = kthread_run(reader_fn, &st, "ktest_hp_reader");
    KT_EXPECT(t, !IS_ERR(reader));
    if (IS_ERR(reader))
        return;
    wait_for_completion(&st.inside);
    unsigned int cpu = victim();
    KT_EXPECT_EQ(t, cpu_down(cpu), 0);
    KT_EXPECT_EQ(t, atomic_read(&st.released), 1);
    KT_EXPECT_EQ(t, cpu_up(cpu), 0);
    kthread_stop(reader);
}

void reader_inside_callback(ktest *t)
{
    if (!enough_cpus(t))
        return;
    unsigned int cpu = victim();
    register_cpu_notifier(&nested_nb);
    KT_EXPECT_EQ(t, cpu_down(cpu), 0);
    KT_EXPECT_EQ(t, cpu_up(cpu), 0);
    unregister_cpu_notifier(&nested_nb);
    KT_EXPECT(t, cpu_online(cpu));
}

// Suspend's pair: every CPU but the first goes, with frozen events, and
// exactly those come back.
void nonboot_cpus_round_trip(ktest *t)
{
    if (!enough_cpus(t))
        return;
    struct cpumask before;
    cpumask_copy(&before, cpu_online_mask);
    unsigned int cpu = victim();
    register_cpu_notifier(&late_nb);
    watch(cpu);

    KT_EXPECT_EQ(t, disable_nonboot_cpus(), 0);
    KT_EXPECT_EQ(t, num_online_cpus(), 1);
    KT_EXPECT(t, cpu_online(0));
    KT_EXPECT_EQ(t, cpu_up(cpu), -EBUSY);
    KT_EXPECT(t, find(CPU_DOWN_PREPARE_FROZEN) && find(CPU_DEAD_FROZEN) && !find(CPU_DOWN_PREPARE));

    watch(cpu);
    enable_nonboot_cpus();
    KT_EXPECT(t, cpumask_equal(cpu_online_mask, &before));
    KT_EXPECT(t, find(CPU_UP_PREPARE_FROZEN) && find(CPU_STARTING_FROZEN) && find(CPU_ONLINE_FROZEN));
    KT_EXPECT(t, !find(CPU_ONLINE));
    unregister_cpu_notifier(&late_nb);
    // Hotplug works again.
    KT_EXPECT_EQ(t, cpu_down(cpu), 0);
    KT_EXPECT_EQ(t, cpu_up(cpu), 0);
}

// The online file of CPU 2 (or the highest), through the device core as a
// write of 0 then 1 reaches it, with the system's messages.
void sysfs_online_file(ktest *t)
{
    if (!enough_cpus(t))
        return;
    unsigned int cpu = num_online_cpus() > 2 ? 2 : victim();
    struct device *dev = get_cpu_device(cpu);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT(t, !dev->offline_disabled);
    KT_EXPECT(t, get_cpu_device(0) && get_cpu_device(0)->offline_disabled);

    char want[80];
    ktest_util::capture log;
    lock_device_hotplug();
    KT_EXPECT_EQ(t, device_offline(dev), 0);
    unlock_device_hotplug();
    KT_EXPECT(t, dev->offline);
    KT_EXPECT(t, !cpu_online(cpu));
    lock_device_hotplug();
    KT_EXPECT_EQ(t, device_online(dev), 0);
    unlock_device_hotplug();
    KT_EXPECT(t, !dev->offline);
    KT_EXPECT(t, cpu_online(cpu));
    const char *text = log.finish();
    snprintf(want, sizeof(want), "smpboot: CPU %u is now offline", cpu);
    KT_EXPECT(t, strstr(text, want) != nullptr);
    snprintf(want, sizeof(want), "smpboot: Booting Node 0 Processor %u APIC 0x%x", cpu,
             (unsigned int)apic->cpu_present_to_apicid((int)cpu));
    KT_EXPECT(t, strstr(text, want) != nullptr);
}

// Offline and online again, each CPU in turn, many times; the machine is
// whole at the end and every CPU still ticks.
void many_cycles(ktest *t)
{
    if (!enough_cpus(t))
        return;
    struct cpumask all;
    cpumask_copy(&all, cpu_online_mask);
    int rounds = ktest_cmdline_has("ktest.hotplug_long") ? 100 : 10;
    for (int round = 0; round < rounds; round++) {
        unsigned int cpu;
        for_each_cpu(cpu, &all) {
            if (cpu == 0)
                continue;
            int err = cpu_down(cpu);
            if (err) {
                ktest_fail(t, __FILE__, __LINE__, "round %d: cpu_down(%u) = %d", round, cpu, err);
                return;
            }
            err = cpu_up(cpu);
            if (err) {
                ktest_fail(t, __FILE__, __LINE__, "round %d: cpu_up(%u) = %d", round, cpu, err);
                return;
            }
        }
    }
    KT_EXPECT(t, cpumask_equal(cpu_online_mask, &all));
    for (unsigned int c = 0; c < NR_CPUS; c++)
        if (cpumask_test_cpu(c, &all))
            KT_EXPECT_EQ(t, per_cpu(cpu_state, c), CPU_ONLINE);
}

KTEST_SUITE(cpu_hotplug, KTEST_CASE(down_and_up_in_order), KTEST_CASE(refused_up_prepare_cancels_earlier_callbacks),
            KTEST_CASE(refusals), KTEST_CASE(writer_waits_for_reader), KTEST_CASE(reader_inside_callback),
            KTEST_CASE(nonboot_cpus_round_trip), KTEST_CASE(sysfs_online_file), KTEST_CASE(many_cycles));

} // namespace
