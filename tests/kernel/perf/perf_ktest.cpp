// The event core and its scheduling, driven through tpmu: registration and
// the event_source attributes, the disabled-until-enabled times, pinned
// groups that do not fit, rotation of flexible groups, software groups
// after a failed hardware group, exclusive groups, group transactions, a
// task event across switches, context migration, CPU hot-unplug, the
// refcount check of the free, and the NMI watchdog's check on a tpmu
// counter.
//
// The suite runs bound to one CPU: CPU-wide events of that CPU then
// change only from its own interrupts, so a look with interrupts disabled
// sees one consistent state.  Other files add cases to the same suite
// ("perf") with KTEST_SUITE(perf, ...).
#include <tovix/cgroup.h>
#include <tovix/completion.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/nmi.h>
#include <tovix/percpu-alloc.h>
#include <tovix/perf_event.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/processor.h>

#include "../capture.h"
#include "../cgroup/cgroup_ktest.h"
#include "tpmu.h"

using ktest_util::capture;

namespace {

// ---- helpers ----------------------------------------------------------------

struct perf_event_attr tpmu_attr(bool pinned = false, bool disabled = false)
{
    struct perf_event_attr attr = {};
    attr.type = (u32)tpmu_pmu.type;
    attr.size = sizeof(attr);
    attr.pinned = pinned;
    attr.disabled = disabled;
    return attr;
}

// What the open path does: allocate, account, find and pin the context
// (the leader's, or the one of ctx_pmu), install, unpin.
struct perf_event *open_event(struct perf_event_attr *attr, int cpu, struct task_struct *task,
                              struct perf_event *leader, struct pmu *ctx_pmu = nullptr,
                              perf_overflow_handler_t handler = nullptr)
{
    struct perf_event *event = perf_event_alloc(attr, cpu, task, leader, nullptr, handler, nullptr);
    if (IS_ERR(event))
        return event;
    struct pmu *pmu = ctx_pmu ? ctx_pmu : leader ? leader->ctx->pmu : event->pmu;
    return perf_event_install_new(event, pmu, task, cpu);
}

// A group of n tpmu events on `cpu`: the leader in g[0].
void open_group(struct perf_event **g, int n, int cpu, bool pinned = false, bool exclusive = false)
{
    struct perf_event_attr attr = tpmu_attr(pinned);
    attr.exclusive = exclusive;
    g[0] = open_event(&attr, cpu, nullptr, nullptr);
    struct perf_event_attr sib = tpmu_attr();
    for (int i = 1; i < n; i++)
        g[i] = IS_ERR(g[0]) ? g[0] : open_event(&sib, cpu, nullptr, g[0]);
}

void close_group(struct perf_event **g, int n)
{
    for (int i = n - 1; i >= 0; i--)
        if (g[i] && !IS_ERR(g[i]))
            perf_event_release_kernel(g[i]);
}

int this_cpu() { return raw_smp_processor_id(); }

// The rotation timer of tpmu's context on this CPU.
bool rotation_timer_armed()
{
    return hrtimer_active(&this_cpu_ptr(tpmu_pmu.pmu_cpu_context)->hrtimer);
}

// Binds the suite's thread to its CPU for a case.
class bound {
public:
    bound() : cpu_(raw_smp_processor_id()) { set_cpus_allowed_ptr(current, cpumask_of((unsigned int)cpu_)); }
    ~bound() { set_cpus_allowed_ptr(current, cpu_possible_mask); }
    int cpu() const { return cpu_; }

private:
    int cpu_;
};

// States of several events read at one instant of their CPU.
template <int N> void states(struct perf_event *const (&ev)[N], int (&out)[N])
{
    unsigned long flags;
    local_irq_save(flags);
    for (int i = 0; i < N; i++)
        out[i] = ev[i]->state;
    local_irq_restore(flags);
}

u64 read_count(struct perf_event *event, u64 *enabled = nullptr, u64 *running = nullptr)
{
    u64 e, r;
    u64 v = perf_event_read_value(event, &e, &r);
    if (enabled)
        *enabled = e;
    if (running)
        *running = r;
    return v;
}

// Waits (sleeping between looks) for cond.  The bound is there only so
// that a broken kernel fails the case instead of hanging the boot: 30 s
// of the guest's clock, far past anything a busy host makes of a few
// rotation intervals (the conditions come true within tens of ms).
template <typename F> bool wait_for(F cond)
{
    unsigned long deadline = jiffies + 30 * HZ;
    while (time_before(jiffies, deadline)) {
        if (cond())
            return true;
        msleep(1);
    }
    return cond();
}

// As wait_for, but looking all the time without sleeping: for a task's
// own event, which runs only while the task does.
template <typename F> bool spin_for(F cond)
{
    unsigned long deadline = jiffies + 30 * HZ;
    while (time_before(jiffies, deadline)) {
        if (cond())
            return true;
        cpu_relax();
    }
    return cond();
}

unsigned int count_of(const char *text, const char *needle)
{
    unsigned int n = 0;
    size_t len = strlen(needle);
    for (const char *p = strstr(text, needle); p; p = strstr(p + len, needle))
        n++;
    return n;
}

// ---- a software-context PMU and an unnamed one -------------------------------

int tsw_type = -1;
int tsw_init(struct perf_event *event) { return (int)event->attr.type == tsw_type ? 0 : -ENOENT; }
int tsw_add(struct perf_event *event, int)
{
    event->hw.state = 0;
    return 0;
}
void tsw_flags(struct perf_event *, int) {}
void tsw_read(struct perf_event *) {}

constexpr u32 NONAME_TYPE = 0x4e4f;
constexpr u64 NONAME_CONFIG = 0x7e57;
int noname_init(struct perf_event *event)
{
    if (event->attr.type != NONAME_TYPE)
        return -ENOENT;
    return event->attr.config == NONAME_CONFIG ? 0 : -EINVAL;
}

constexpr struct pmu small_pmu(int ctxn, int (*init)(struct perf_event *))
{
    struct pmu p = {};
    p.task_ctx_nr = ctxn;
    p.event_init = init;
    p.add = tsw_add;
    p.del = tsw_flags;
    p.start = tsw_flags;
    p.stop = tsw_flags;
    p.read = tsw_read;
    return p;
}

constinit struct pmu tswpmu = small_pmu(perf_sw_context, tsw_init);
constinit struct pmu tnoname = small_pmu(perf_invalid_context, noname_init);
constinit struct pmu tdup = small_pmu(perf_invalid_context, noname_init);

struct perf_event *open_tsw(int cpu, struct perf_event *leader = nullptr)
{
    struct perf_event_attr attr = {};
    attr.type = (u32)tswpmu.type;
    attr.size = sizeof(attr);
    // Lives in tpmu's context, as a software group joining hardware ones.
    return open_event(&attr, cpu, nullptr, leader, &tpmu_pmu);
}

// ---- cases ------------------------------------------------------------------

// tpmu got a dynamic type and an "event_source" device whose attributes
// read and write as they should; a PMU without a name has no type and no
// device and is found by walking the list, and is gone once unregistered.
void registry_types_and_attributes(ktest *t)
{
    KT_EXPECT(t, tpmu_pmu.type >= PERF_TYPE_MAX);
    KT_EXPECT(t, tpmu_pmu.dev != nullptr);
    if (!tpmu_pmu.dev)
        return;
    struct device *dev = tpmu_pmu.dev;
    struct device_attribute *attrs = dev->bus->dev_attrs;
    char buf[64];
    char want[16];
    snprintf(want, sizeof(want), "%d\n", tpmu_pmu.type);
    struct device_attribute *type_attr = nullptr, *mux = nullptr;
    for (struct device_attribute *a = attrs; a && a->attr.name; a++) {
        if (!strcmp(a->attr.name, "type"))
            type_attr = a;
        if (!strcmp(a->attr.name, "perf_event_mux_interval_ms"))
            mux = a;
    }
    KT_EXPECT(t, type_attr && mux);
    if (!type_attr || !mux)
        return;
    memset(buf, 0, sizeof(buf));
    type_attr->show(dev, type_attr, buf);
    KT_EXPECT_STREQ(t, buf, want);
    memset(buf, 0, sizeof(buf));
    mux->show(dev, mux, buf);
    KT_EXPECT_STREQ(t, buf, "4\n");

    struct {
        const char *text;
        long result;
        int interval;
    } writes[] = {
        {"0", -EINVAL, 4}, {"-3", -EINVAL, 4}, {"x", -EINVAL, 4}, {"4", 1, 4}, {"9", 1, 9}, {"4", 1, 4},
    };
    for (auto &w : writes) {
        long r = mux->store(dev, mux, w.text, strlen(w.text));
        if (r != w.result || tpmu_pmu.hrtimer_interval_ms != w.interval)
            ktest_fail(t, __FILE__, __LINE__, "write \"%s\": %ld, interval %d", w.text, r,
                       tpmu_pmu.hrtimer_interval_ms);
    }

    KT_EXPECT_EQ(t, perf_pmu_register(&tnoname, nullptr, 99), 0);
    KT_EXPECT_EQ(t, tnoname.type, -1);
    KT_EXPECT(t, tnoname.dev == nullptr);
    struct perf_event_attr attr = {};
    attr.type = NONAME_TYPE;
    attr.size = sizeof(attr);
    attr.config = NONAME_CONFIG;
    struct perf_event *ev = perf_event_create_kernel_counter(&attr, this_cpu(), nullptr, nullptr, nullptr);
    KT_EXPECT(t, !IS_ERR(ev));
    if (!IS_ERR(ev)) {
        KT_EXPECT(t, ev->pmu == &tnoname);
        perf_event_release_kernel(ev);
    }
    // Its own refusal other than -ENOENT is final.
    attr.config = 1;
    ev = perf_event_create_kernel_counter(&attr, this_cpu(), nullptr, nullptr, nullptr);
    KT_EXPECT_EQ(t, PTR_ERR(ev), -EINVAL);
    perf_pmu_unregister(&tnoname);
    attr.config = NONAME_CONFIG;
    ev = perf_event_create_kernel_counter(&attr, this_cpu(), nullptr, nullptr, nullptr);
    KT_EXPECT_EQ(t, PTR_ERR(ev), -ENOENT);

    // Two software-context PMUs share the per-CPU context.
    KT_EXPECT(t, tswpmu.pmu_cpu_context == perf_swevent.pmu_cpu_context);

    // A registration that fails (a second device "tpmu") leaves nothing:
    // its type number is free again for the next one.
    int err = perf_pmu_register(&tdup, "tpmu", -1);
    KT_EXPECT(t, err < 0);
    if (err < 0) {
        int lost = tdup.type;
        KT_EXPECT(t, tdup.pmu_disable_count == nullptr);
        KT_EXPECT_EQ(t, perf_pmu_register(&tdup, "tpmu_dup", -1), 0);
        KT_EXPECT_EQ(t, tdup.type, lost);
        perf_pmu_unregister(&tdup);
    }
}

// An event created disabled reads 0 with zero times; enabled, it counts
// what happens from then on, with running time never above enabled.
void disabled_event_reads_zero_until_enabled(ktest *t)
{
    bound b;
    struct perf_event_attr attr = tpmu_attr(false, true);
    struct perf_event *ev = open_event(&attr, b.cpu(), nullptr, nullptr);
    KT_EXPECT(t, !IS_ERR(ev));
    if (IS_ERR(ev))
        return;
    tpmu_advance(100);
    msleep(5);
    u64 enabled, running;
    KT_EXPECT_EQ(t, read_count(ev, &enabled, &running), 0);
    KT_EXPECT_EQ(t, enabled, 0);
    KT_EXPECT_EQ(t, running, 0);
    KT_EXPECT_EQ(t, ev->state, PERF_EVENT_STATE_OFF);

    perf_event_enable(ev);
    KT_EXPECT_EQ(t, ev->state, PERF_EVENT_STATE_ACTIVE);
    tpmu_advance(50);
    // The clock moves on its own: wait for it rather than for a while.
    KT_EXPECT(t, wait_for([&] {
        read_count(ev, &enabled, &running);
        return running > 0;
    }));
    KT_EXPECT_EQ(t, read_count(ev, &enabled, &running), 50);
    KT_EXPECT(t, enabled > 0 && running > 0 && running <= enabled);

    perf_event_disable(ev);
    tpmu_advance(7);
    KT_EXPECT_EQ(t, read_count(ev), 50);
    KT_EXPECT_EQ(t, tpmu_used(), 0);
    perf_event_release_kernel(ev);
}

// Two pinned groups that do not fit together: the second is in ERROR,
// a disable leaves it there, an enable (with room made) puts it on.
void pinned_group_that_does_not_fit_is_in_error(ktest *t)
{
    bound b;
    struct perf_event *g1[2], *g2[2];
    open_group(g1, 2, b.cpu(), true);
    open_group(g2, 2, b.cpu(), true);
    KT_EXPECT(t, !IS_ERR(g1[1]) && !IS_ERR(g2[1]));
    if (IS_ERR(g1[1]) || IS_ERR(g2[1]))
        return;
    KT_EXPECT_EQ(t, g1[0]->state, PERF_EVENT_STATE_ACTIVE);
    KT_EXPECT_EQ(t, g1[1]->state, PERF_EVENT_STATE_ACTIVE);
    KT_EXPECT_EQ(t, g2[0]->state, PERF_EVENT_STATE_ERROR);

    perf_event_disable(g2[0]);
    KT_EXPECT_EQ(t, g2[0]->state, PERF_EVENT_STATE_ERROR);

    // Still no room: enabled, it is tried, fails and is in error again.
    perf_event_enable(g2[0]);
    KT_EXPECT_EQ(t, g2[0]->state, PERF_EVENT_STATE_ERROR);

    close_group(g1, 2);
    perf_event_enable(g2[0]);
    KT_EXPECT_EQ(t, g2[0]->state, PERF_EVENT_STATE_ACTIVE);
    KT_EXPECT_EQ(t, g2[1]->state, PERF_EVENT_STATE_ACTIVE);
    close_group(g2, 2);
    KT_EXPECT_EQ(t, tpmu_used(), 0);
}

// Three flexible groups of which one fits at a time go on in turn, each
// group once per round, and each runs about a third of its enabled time.
void three_flexible_groups_rotate(ktest *t)
{
    bound b;
    struct perf_event *g[3][2];
    for (auto &grp : g)
        open_group(grp, 2, b.cpu());
    for (auto &grp : g)
        KT_EXPECT(t, !IS_ERR(grp[1]));
    if (IS_ERR(g[0][1]) || IS_ERR(g[1][1]) || IS_ERR(g[2][1]))
        return;

    // A switch to a task with a context of its own puts the CPU's current
    // flexible group off and straight back on: the same group twice in a
    // row is that, not a rotation, so runs of one group count once.
    tpmu_clear_history();
    struct perf_event *hist[64];
    int n = 0;
    auto rotations = [&] {
        struct perf_event *raw[64];
        int len = tpmu_add_history(raw, 64);
        n = 0;
        for (int i = 0; i < len; i++)
            if (!n || hist[n - 1] != raw[i])
                hist[n++] = raw[i];
        return n;
    };
    KT_EXPECT(t, wait_for([&] { return rotations() >= 45; }));
    rotations();
    int bad = 0;
    for (int i = 0; i + 3 < n; i++) {
        if (hist[i] == hist[i + 1] || hist[i] == hist[i + 2] || hist[i] != hist[i + 3])
            bad++;
        bool known = false;
        for (auto &grp : g)
            known |= hist[i] == grp[0];
        if (!known)
            bad++;
    }
    KT_EXPECT_EQ(t, bad, 0);

    // Only one group fits at a time, so their running intervals are
    // disjoint and all lie within the first-opened group's enabled time:
    // the running times sum to no more than that, whatever the host did to
    // the lengths of the intervals.  Each ran and each was off a while.
    // Read the last-opened first, so that g[0]'s enabled time is read last
    // and covers every running time read before it.
    u64 enabled[3], running[3];
    u64 sum = 0;
    for (int i = 2; i >= 0; i--) {
        read_count(g[i][0], &enabled[i], &running[i]);
        sum += running[i];
    }
    for (int i = 0; i < 3; i++) {
        KT_EXPECT(t, running[i] > 0 && running[i] < enabled[i]);
        u64 sib_enabled, sib_running;
        read_count(g[i][1], &sib_enabled, &sib_running);
        KT_EXPECT(t, sib_running > 0 && sib_running < sib_enabled);
    }
    if (sum > enabled[0])
        ktest_fail(t, __FILE__, __LINE__, "groups ran %llu together in %llu: they overlapped",
                   (unsigned long long)sum, (unsigned long long)enabled[0]);
    for (auto &grp : g)
        close_group(grp, 2);
    KT_EXPECT_EQ(t, tpmu_used(), 0);
}

// Once a hardware group failed in a flexible pass, only software groups
// are tried: and they do go on.
void software_group_after_failed_hardware_group(ktest *t)
{
    bound b;
    struct perf_event *h1[2], *h2[2];
    open_group(h1, 2, b.cpu());
    open_group(h2, 2, b.cpu());
    struct perf_event *s = open_tsw(b.cpu());
    KT_EXPECT(t, !IS_ERR(h1[1]) && !IS_ERR(h2[1]) && !IS_ERR(s));
    if (IS_ERR(h1[1]) || IS_ERR(h2[1]) || IS_ERR(s))
        return;
    KT_EXPECT(t, s->group_flags & PERF_GROUP_SOFTWARE);
    for (int look = 0; look < 20; look++) {
        int st[3];
        states({h1[0], h2[0], s}, st);
        KT_EXPECT_EQ(t, st[2], PERF_EVENT_STATE_ACTIVE);
        KT_EXPECT_EQ(t, (st[0] == PERF_EVENT_STATE_ACTIVE) + (st[1] == PERF_EVENT_STATE_ACTIVE), 1);
        msleep(3);
    }
    perf_event_release_kernel(s);
    close_group(h1, 2);
    close_group(h2, 2);
}

// An exclusive group goes on only with no hardware event on the PMU, and
// while it is on nothing but software groups join it.
void exclusive_group(ktest *t)
{
    bound b;
    // Start with no rotation under way (with nothing to rotate the timer
    // stops by itself), so that only the refusals below can set one going.
    KT_EXPECT(t, wait_for([] { return !rotation_timer_armed(); }));
    struct perf_event_attr plain = tpmu_attr();
    struct perf_event *a = open_event(&plain, b.cpu(), nullptr, nullptr);
    struct perf_event *e[1];
    open_group(e, 1, b.cpu(), false, true);
    KT_EXPECT(t, !IS_ERR(a) && !IS_ERR(e[0]));
    if (IS_ERR(a) || IS_ERR(e[0]))
        return;
    KT_EXPECT_EQ(t, a->state, PERF_EVENT_STATE_ACTIVE);
    KT_EXPECT_EQ(t, e[0]->state, PERF_EVENT_STATE_INACTIVE);
    // Refused for the exclusive group's sake, with no add tried: the
    // rotation that will put it on must have been set going all the same.
    KT_EXPECT(t, rotation_timer_armed());

    perf_event_release_kernel(a);
    KT_EXPECT(t, wait_for([&] { return e[0]->state == PERF_EVENT_STATE_ACTIVE; }));

    // Alone on the PMU it needs no rotation; the next group, turned away
    // by it, must start one again.
    KT_EXPECT(t, wait_for([] { return !rotation_timer_armed(); }));
    struct perf_event *bev = open_event(&plain, b.cpu(), nullptr, nullptr);
    struct perf_event *s = open_tsw(b.cpu());
    KT_EXPECT(t, !IS_ERR(bev) && !IS_ERR(s));
    KT_EXPECT(t, rotation_timer_armed());
    if (!IS_ERR(bev) && !IS_ERR(s)) {
        // Looks at any instant never see the two on together; whether the
        // exclusive group is on when we look is the rotation's business,
        // so that it keeps going on is read from the PMU's adds: several
        // rounds in which each of the two went on in turn.
        tpmu_clear_history();
        int both = 0, exclusive_adds = 0, other_adds = 0;
        struct perf_event *hist[64];
        bool rounds = wait_for([&] {
            int st[3];
            states({e[0], bev, s}, st);
            both += st[0] == PERF_EVENT_STATE_ACTIVE && st[1] == PERF_EVENT_STATE_ACTIVE;
            KT_EXPECT_EQ(t, st[2], PERF_EVENT_STATE_ACTIVE);
            int n = tpmu_add_history(hist, 64);
            exclusive_adds = other_adds = 0;
            for (int i = 0; i < n; i++) {
                exclusive_adds += hist[i] == e[0];
                other_adds += hist[i] == bev;
            }
            return exclusive_adds >= 3 && other_adds >= 3;
        });
        KT_EXPECT(t, rounds);
        KT_EXPECT_EQ(t, both, 0);
    }
    if (!IS_ERR(s))
        perf_event_release_kernel(s);
    if (!IS_ERR(bev))
        perf_event_release_kernel(bev);
    perf_event_release_kernel(e[0]);
    KT_EXPECT_EQ(t, tpmu_used(), 0);
}

// A group larger than the PMU: its adds pass inside the transaction, the
// commit refuses, and every member comes off again with no counter kept
// and no running time; pinned, the same group is in ERROR.
void group_transaction_fails_as_a_whole(ktest *t)
{
    bound b;
    int n = tpmu_counters() + 1;
    struct perf_event *g[8] = {};
    if (n > 8)
        return;
    struct tpmu_stats before, after;
    tpmu_read_stats(&before);
    open_group(g, n, b.cpu());
    KT_EXPECT(t, !IS_ERR(g[n - 1]));
    if (IS_ERR(g[n - 1]))
        return;
    tpmu_read_stats(&after);
    KT_EXPECT(t, after.txn_commits_failed > before.txn_commits_failed);
    unsigned long flags;
    local_irq_save(flags);
    int used = tpmu_used();
    int active = 0;
    for (int i = 0; i < n; i++)
        active += g[i]->state == PERF_EVENT_STATE_ACTIVE;
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, used, 0);
    KT_EXPECT_EQ(t, active, 0);
    // Enabled time must come (the rotation tries the group again and
    // again meanwhile); running time never, beyond the attempts.
    KT_EXPECT(t, wait_for([&] {
        for (int i = 0; i < n; i++) {
            u64 enabled;
            read_count(g[i], &enabled);
            if (!enabled)
                return false;
        }
        return true;
    }));
    for (int i = 0; i < n; i++) {
        u64 enabled, running;
        read_count(g[i], &enabled, &running);
        // Only the attempts themselves, never a whole interval.
        KT_EXPECT(t, enabled > 0 && running < enabled);
    }
    close_group(g, n);

    open_group(g, n, b.cpu(), true);
    KT_EXPECT(t, !IS_ERR(g[0]) && g[0]->state == PERF_EVENT_STATE_ERROR);
    KT_EXPECT_EQ(t, tpmu_used(), 0);
    close_group(g, n);
}

struct advancer {
    struct completion done;
    u64 amount;
};

int advance_thread(void *data)
{
    auto *a = static_cast<struct advancer *>(data);
    tpmu_advance(a->amount);
    complete(&a->done);
    return 0;
}

// A task's event counts while its task runs, is taken off at each switch
// away and put back when it returns: what another task on the same CPU
// does is not counted.
void task_event_follows_its_task(ktest *t)
{
    // Fork sets up a task's event state; without it there is no task
    // context to follow.
    if (!current->perf_event_list.next) {
        printk(KERN_INFO "ktest: perf: tasks carry no event state, task case skipped\n");
        return;
    }
    bound b;
    struct perf_event_attr attr = tpmu_attr();
    struct perf_event *ev = open_event(&attr, -1, current, nullptr);
    KT_EXPECT(t, !IS_ERR(ev));
    if (IS_ERR(ev))
        return;
    KT_EXPECT_EQ(t, ev->state, PERF_EVENT_STATE_ACTIVE);
    tpmu_advance(10);
    KT_EXPECT_EQ(t, read_count(ev), 10);

    struct tpmu_stats before, after;
    tpmu_read_stats(&before);
    struct advancer adv;
    init_completion(&adv.done);
    adv.amount = 1000;
    struct task_struct *k = kthread_create(advance_thread, &adv, "tpmu_adv");
    KT_EXPECT(t, !IS_ERR(k));
    if (!IS_ERR(k)) {
        kthread_bind(k, (unsigned int)b.cpu());
        wake_up_process(k);
        wait_for_completion(&adv.done);
    }
    tpmu_read_stats(&after);
    KT_EXPECT(t, after.dels > before.dels);
    KT_EXPECT_EQ(t, ev->state, PERF_EVENT_STATE_ACTIVE);
    tpmu_advance(5);
    u64 enabled, running;
    // Its clock, held between late ticks on a busy host, may not have
    // moved in all this: it must once the task has run on a while.
    KT_EXPECT(t, spin_for([&] {
        read_count(ev, &enabled, &running);
        return running > 0;
    }));
    KT_EXPECT_EQ(t, read_count(ev, &enabled, &running), 15);
    KT_EXPECT(t, running > 0 && running <= enabled);
    perf_event_release_kernel(ev);
    KT_EXPECT(t, current->perf_event_ctxp[perf_hw_context] != nullptr);
}

struct remote_advance {
    u64 amount;
};

void advance_here(void *info) { tpmu_advance(static_cast<struct remote_advance *>(info)->amount); }

void advance_on(int cpu, u64 n)
{
    struct remote_advance ra = {n};
    smp_call_function_single(cpu, advance_here, &ra, 1);
}

// An uncore-style move: the CPU context's events go to another CPU and
// count there, and no longer where they were.
void migrate_context_between_cpus(ktest *t)
{
    if (num_online_cpus() < 3)
        return;
    struct perf_event_attr attr = tpmu_attr();
    struct perf_event *ev = open_event(&attr, 1, nullptr, nullptr);
    KT_EXPECT(t, !IS_ERR(ev));
    if (IS_ERR(ev))
        return;
    advance_on(1, 7);
    KT_EXPECT_EQ(t, read_count(ev), 7);
    perf_pmu_migrate_context(&tpmu_pmu, 1, 2);
    KT_EXPECT_EQ(t, ev->cpu, 2);
    KT_EXPECT_EQ(t, ev->state, PERF_EVENT_STATE_ACTIVE);
    KT_EXPECT(t, ev->ctx == &per_cpu_ptr(tpmu_pmu.pmu_cpu_context, 2)->ctx);
    advance_on(1, 100);
    advance_on(2, 5);
    KT_EXPECT_EQ(t, read_count(ev), 12);
    perf_event_release_kernel(ev);
}

// A CPU going down takes its events off; a counter for it is refused
// while it is down.
void offline_cpu(ktest *t)
{
    unsigned int cpu = 3;
    if (num_online_cpus() < 4 || !cpu_online(cpu))
        return;
    struct perf_event_attr attr = tpmu_attr();
    struct perf_event *ev = open_event(&attr, (int)cpu, nullptr, nullptr);
    KT_EXPECT(t, !IS_ERR(ev));
    int down = cpu_down(cpu);
    KT_EXPECT_EQ(t, down, 0);
    if (!down) {
        if (!IS_ERR(ev))
            KT_EXPECT_EQ(t, ev->state, PERF_EVENT_STATE_OFF);
        struct perf_event *off = perf_event_create_kernel_counter(&attr, (int)cpu, nullptr, nullptr, nullptr);
        KT_EXPECT_EQ(t, PTR_ERR(off), -ENODEV);
        if (!IS_ERR(off))
            perf_event_release_kernel(off);
        KT_EXPECT_EQ(t, cpu_up(cpu), 0);
    }
    if (!IS_ERR(ev))
        perf_event_release_kernel(ev);
}

// The free refuses an event still referenced elsewhere, and says so.
void free_with_extra_reference_warns(ktest *t)
{
    bound b;
    struct perf_event_attr attr = tpmu_attr();
    struct perf_event *ev = open_event(&attr, b.cpu(), nullptr, nullptr);
    KT_EXPECT(t, !IS_ERR(ev));
    if (IS_ERR(ev))
        return;
    atomic_long_inc(&ev->refcount);
    {
        capture cap;
        free_event(ev);
        KT_EXPECT(t, strstr(cap.finish(), "unexpected event refcount: 2; ptr="));
    }
    KT_EXPECT_EQ(t, ev->state, PERF_EVENT_STATE_ACTIVE);
    KT_EXPECT_EQ(t, atomic_long_read(&ev->refcount), 2);
    atomic_long_dec(&ev->refcount);
    perf_event_release_kernel(ev);
    KT_EXPECT_EQ(t, tpmu_used(), 0);
}

// The NMI watchdog's check, on a tpmu counter: overflows with no run of
// the sampling timer between them (interrupts off here, and the timer is
// this CPU's) warn once for the whole episode.
void watchdog_warns_once_per_episode(ktest *t)
{
    bound b;
    struct perf_event_attr attr = tpmu_attr(true);
    attr.sample_period = 100;
    struct perf_event *ev = open_event(&attr, b.cpu(), nullptr, nullptr, nullptr, watchdog_overflow_callback);
    KT_EXPECT(t, !IS_ERR(ev));
    if (IS_ERR(ev))
        return;
    KT_EXPECT_EQ(t, ev->state, PERF_EVENT_STATE_ACTIVE);
    char line[64];
    snprintf(line, sizeof(line), "Watchdog detected hard LOCKUP on cpu %d", b.cpu());

    const char *text;
    int seen = 0;
    {
        capture cap;
        unsigned long flags;
        local_irq_save(flags);
        for (int i = 0; i < 4; i++) {
            struct tpmu_stats before, now;
            tpmu_read_stats(&before);
            ev->hw.interrupts = 7;
            tpmu_advance(100);
            for (long spin = 0; spin < 200000000L; spin++) {
                tpmu_read_stats(&now);
                if (now.overflows > before.overflows)
                    break;
                cpu_relax();
            }
            seen += now.overflows > before.overflows;
        }
        local_irq_restore(flags);
        text = cap.finish();
    }
    KT_EXPECT_EQ(t, seen, 4);
    KT_EXPECT_EQ(t, count_of(text, line), 1);
    // The check keeps its NMI from ever being throttled.
    KT_EXPECT_EQ(t, ev->hw.interrupts, 0);
    KT_EXPECT_EQ(t, read_count(ev), 400);
    perf_event_release_kernel(ev);
}

// ---- clones swapped at a switch --------------------------------------------

struct pingpong {
    struct completion go[2];
    struct completion done[2];
    struct completion may_exit;
    int rounds;
    u64 amount[2];
};

struct pp_arg {
    struct pingpong *pp;
    int me;
};

int pingpong_thread(void *data)
{
    auto *arg = static_cast<struct pp_arg *>(data);
    struct pingpong *pp = arg->pp;
    int me = arg->me;
    for (int r = 0; r < pp->rounds; r++) {
        wait_for_completion(&pp->go[me]);
        tpmu_advance(pp->amount[me]);
        complete(&pp->go[1 - me]);
    }
    complete(&pp->done[me]);
    wait_for_completion(&pp->may_exit);
    return 0;
}

// The event of a task's hardware context (the only one there).
struct perf_event *task_event(struct task_struct *task)
{
    struct perf_event_context *ctx = task->perf_event_ctxp[perf_hw_context];
    if (!ctx || list_empty(&ctx->event_list))
        return nullptr;
    return list_first_entry(&ctx->event_list, struct perf_event, event_entry);
}

// Two tasks whose contexts are clones of one parent trade contexts at a
// switch between them instead of reprogramming the PMU, and with
// inherit_stat their counts and times follow them, so each task's value
// stays its own.
void clones_swap_contexts_and_keep_their_counts(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    if (!current->perf_event_list.next) {
        printk(KERN_INFO "ktest: perf: tasks carry no event state, clone case skipped\n");
        return;
    }
    struct pingpong pp;
    for (int i = 0; i < 2; i++) {
        init_completion(&pp.go[i]);
        init_completion(&pp.done[i]);
    }
    init_completion(&pp.may_exit);
    pp.rounds = 200;
    pp.amount[0] = 3;
    pp.amount[1] = 5;
    struct pp_arg args[2] = {{&pp, 0}, {&pp, 1}};
    struct task_struct *tk[2];
    for (int i = 0; i < 2; i++) {
        tk[i] = kthread_create(pingpong_thread, &args[i], "tpmu_pp%d", i);
        KT_EXPECT(t, !IS_ERR(tk[i]));
        if (IS_ERR(tk[i]))
            return;
        get_task_struct(tk[i]);
        kthread_bind(tk[i], 1);
    }

    // A parent context, and each task's clone of it with one event.
    struct perf_event_attr attr = tpmu_attr();
    attr.inherit_stat = 1;
    struct perf_event *pev = open_event(&attr, -1, current, nullptr);
    struct perf_event *ev[2];
    for (int i = 0; i < 2; i++)
        ev[i] = open_event(&attr, -1, tk[i], nullptr);
    KT_EXPECT(t, !IS_ERR(pev) && !IS_ERR(ev[0]) && !IS_ERR(ev[1]));
    if (IS_ERR(pev) || IS_ERR(ev[0]) || IS_ERR(ev[1]))
        return;
    struct perf_event_context *parent = pev->ctx;
    for (int i = 0; i < 2; i++) {
        struct perf_event_context *ctx = ev[i]->ctx;
        get_ctx(parent);
        raw_spin_lock_irq(&ctx->lock);
        ctx->parent_ctx = parent;
        ctx->parent_gen = parent->generation;
        raw_spin_unlock_irq(&ctx->lock);
    }

    struct tpmu_stats before, after;
    tpmu_read_stats(&before);
    for (int i = 0; i < 2; i++)
        wake_up_process(tk[i]);
    complete(&pp.go[0]);
    for (int i = 0; i < 2; i++)
        wait_for_completion(&pp.done[i]);
    tpmu_read_stats(&after);

    // Each switch between the two is a trade; only a switch to some
    // other task puts the events on and off the PMU.
    KT_EXPECT(t, after.adds - before.adds < (unsigned long)pp.rounds / 2);
    for (int i = 0; i < 2; i++) {
        struct perf_event *mine = task_event(tk[i]);
        KT_EXPECT(t, mine != nullptr);
        if (!mine)
            continue;
        u64 enabled, running;
        u64 v = read_count(mine, &enabled, &running);
        if (v != (u64)pp.rounds * pp.amount[i])
            ktest_fail(t, __FILE__, __LINE__, "task %d counted %llu, want %llu", i, (unsigned long long)v,
                       (unsigned long long)pp.rounds * pp.amount[i]);
        KT_EXPECT(t, running <= enabled);
    }
    for (int i = 0; i < 2; i++) {
        struct perf_event_context *ctx = tk[i]->perf_event_ctxp[perf_hw_context];
        raw_spin_lock_irq(&ctx->lock);
        unclone_ctx(ctx);
        raw_spin_unlock_irq(&ctx->lock);
    }
    for (int i = 0; i < 2; i++)
        perf_event_release_kernel(ev[i]);
    perf_event_release_kernel(pev);
    complete_all(&pp.may_exit);
    for (int i = 0; i < 2; i++) {
        kthread_stop(tk[i]);
        put_task_struct(tk[i]);
    }
}

// ---- cgroup-scoped counting ------------------------------------------------

struct cg_turns {
    struct completion go[2];
    struct completion done;
    int rounds;
    u64 amount[2];
};

struct cg_arg {
    struct cg_turns *ct;
    int me;
};

int cg_thread(void *data)
{
    auto *arg = static_cast<struct cg_arg *>(data);
    struct cg_turns *ct = arg->ct;
    for (int r = 0; r < ct->rounds; r++) {
        wait_for_completion(&ct->go[arg->me]);
        tpmu_advance(ct->amount[arg->me]);
        if (arg->me == 0)
            complete(&ct->go[1]);
        else
            complete(&ct->done);
    }
    return 0;
}

// A CPU event scoped to a group counts only while a task of that group
// runs on its CPU: of two tasks taking turns there, the one outside the
// group adds nothing.
void cgroup_event_counts_only_its_group(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    hierarchy h("perf_event");
    KT_EXPECT(t, h.ok());
    if (!h.ok())
        return;
    cgroup *a = h.mkdir("a");
    KT_EXPECT(t, a != nullptr);
    if (!a)
        return;

    struct cg_turns ct;
    init_completion(&ct.go[0]);
    init_completion(&ct.go[1]);
    init_completion(&ct.done);
    ct.rounds = 50;
    ct.amount[0] = 7;
    ct.amount[1] = 11;
    struct cg_arg args[2] = {{&ct, 0}, {&ct, 1}};
    struct task_struct *tk[2];
    for (int i = 0; i < 2; i++) {
        tk[i] = kthread_create(cg_thread, &args[i], "tpmu_cg%d", i);
        KT_EXPECT(t, !IS_ERR(tk[i]));
        if (IS_ERR(tk[i]))
            return;
        get_task_struct(tk[i]);
        kthread_bind(tk[i], 1);
    }
    KT_EXPECT_EQ(t, attach(a, tk[0]), 0);

    // What the open path's cgroup connect does: the event holds the group.
    struct perf_event_attr attr = tpmu_attr();
    struct perf_event *ev = perf_event_alloc(&attr, 1, nullptr, nullptr, nullptr, nullptr, nullptr);
    KT_EXPECT(t, !IS_ERR(ev));
    if (!IS_ERR(ev)) {
        rcu_read_lock();
        struct cgroup_subsys_state *css = task_css(tk[0], perf_event_cgrp_id);
        css_get(css);
        ev->cgrp = perf_cgroup_from_task(tk[0]);
        rcu_read_unlock();
        account_event(ev);
        struct perf_event_context *ctx = find_get_context(ev->pmu, nullptr, 1);
        KT_EXPECT(t, !IS_ERR(ctx));
        if (!IS_ERR(ctx)) {
            mutex_lock(&ctx->mutex);
            perf_install_in_context(ctx, ev, 1);
            perf_unpin_context(ctx);
            mutex_unlock(&ctx->mutex);
        }
    }
    for (int i = 0; i < 2; i++)
        wake_up_process(tk[i]);
    for (int r = 0; r < ct.rounds; r++) {
        complete(&ct.go[0]);
        wait_for_completion(&ct.done);
    }
    for (int i = 0; i < 2; i++) {
        kthread_stop(tk[i]);
        while (!READ_ONCE(tk[i]->exit_state))
            msleep(1);
        put_task_struct(tk[i]);
    }
    if (!IS_ERR(ev)) {
        u64 enabled, running;
        u64 v = read_count(ev, &enabled, &running);
        if (v != (u64)ct.rounds * ct.amount[0])
            ktest_fail(t, __FILE__, __LINE__, "group event counted %llu, want %llu", (unsigned long long)v,
                       (unsigned long long)ct.rounds * ct.amount[0]);
        KT_EXPECT(t, running <= enabled);
        perf_event_release_kernel(ev);
    }
    cgroup_flush_teardown();
    KT_EXPECT_EQ(t, h.rmdir(a), 0);
}

// Registered once for the suite: tswpmu carries the software groups.
void register_software_pmu(ktest *t)
{
    KT_EXPECT_EQ(t, perf_pmu_register(&tswpmu, "tswpmu", -1), 0);
    tsw_type = tswpmu.type;
    KT_EXPECT(t, tswpmu.type >= PERF_TYPE_MAX && tswpmu.type != tpmu_pmu.type);
}

} // namespace

KTEST_SUITE(perf, KTEST_CASE(register_software_pmu), KTEST_CASE(registry_types_and_attributes),
            KTEST_CASE(disabled_event_reads_zero_until_enabled),
            KTEST_CASE(pinned_group_that_does_not_fit_is_in_error), KTEST_CASE(three_flexible_groups_rotate),
            KTEST_CASE(software_group_after_failed_hardware_group), KTEST_CASE(exclusive_group),
            KTEST_CASE(group_transaction_fails_as_a_whole), KTEST_CASE(task_event_follows_its_task),
            KTEST_CASE(clones_swap_contexts_and_keep_their_counts),
            KTEST_CASE(cgroup_event_counts_only_its_group),
            KTEST_CASE(migrate_context_between_cpus), KTEST_CASE(free_with_extra_reference_warns),
            KTEST_CASE(watchdog_warns_once_per_episode), KTEST_CASE(offline_cpu));
