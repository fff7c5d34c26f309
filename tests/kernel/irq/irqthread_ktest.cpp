// Handler threads and per-CPU-devid lines on test chips: the thread's name
// and scheduling, the oneshot hand-over (a level line stays masked until
// every woken thread is done, a thread woken again runs again before the
// line is ended), a thread that dies on its own, refused threaded
// requests, nested lines run by their parent's thread; and per-CPU-devid
// requests, enabling and freeing.
//
// The xk_irqthr suite needs a boot of its own ("threadirqs", -smp 4,
// QEMU's edu device): the edu's level line through the I/O APIC stays
// masked while its thread runs, the thread follows a new affinity, and a
// plain handler is moved into a thread that runs it with bottom halves off.
//
// A case fires a test line as the pipeline would (acknowledge with
// hardware masked, then the flow handler with the root stage stalled) and
// waits for the threads with synchronize_irq, which returns once every
// woken thread has finished, oneshot end included.
#include <initializer_list>

#include <tovix/completion.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>

#include <tovix/x86/io_apic.h>

#include "../handover/edu_dev.h"
#include "irq_ktest_util.h"

using namespace irqtest;

namespace {

constinit struct irq_chip thr_chip = fake_chip_template("thr-level");
constinit struct irq_chip thr_safe_chip = [] {
    struct irq_chip c = fake_chip_template("thr-safe");
    c.flags = IRQCHIP_ONESHOT_SAFE;
    return c;
}();

void bind_level(unsigned int irq, struct irq_chip *chip)
{
    irq_set_chip_and_handler_name(irq, chip, handle_level_irq, "level");
}

// One interrupt on the line, as the pipeline delivers it.
void fire(struct irq_desc *d)
{
    unsigned long f = hard_local_irq_save();
    d->oflux_ack(d->irq_data.irq, d);
    hard_local_irq_restore(f);
    root_stalled s;
    d->handle_irq(d->irq_data.irq, d);
}

// What a thread function saw; `dev_id` of the test actions.
struct probe {
    unsigned int irq;
    unsigned int runs;
    unsigned int rewake;  // runs that wake the thread once more
    bool die;             // the first run ends the thread
    bool block;           // each run waits for `go`
    struct completion go;
    struct task_struct *task; // who ran it
    char log_at_run[64];      // the chip's log when the last run started
    unsigned int nested_irq;  // a child line this run dispatches, or 0
    bool mark_in_progress;    // leave as if a new interrupt were in progress
    unsigned int finished;    // runs whose thread function returned
};

void probe_init(probe &p, unsigned int irq)
{
    p = probe{};
    p.irq = irq;
    init_completion(&p.go);
}

irqreturn_t probe_thread(int, void *dev)
{
    auto *p = static_cast<probe *>(dev);
    p->task = current;
    strlcpy(p->log_at_run, fake.log, sizeof(p->log_at_run));
    __atomic_add_fetch(&p->runs, 1, __ATOMIC_SEQ_CST);
    if (p->block)
        wait_for_completion_timeout(&p->go, 60 * HZ);
    if (p->nested_irq)
        handle_nested_irq(p->nested_irq);
    if (p->rewake) {
        p->rewake--;
        irq_wake_thread(p->irq, p);
    }
    if (p->die)
        do_exit(0);
    if (p->mark_in_progress) {
        struct irq_desc *d = irq_to_desc(p->irq);
        unsigned long flags;
        raw_spin_lock_irqsave(&d->lock, flags);
        irqd_set(d, IRQD_IRQ_INPROGRESS);
        raw_spin_unlock_irqrestore(&d->lock, flags);
    }
    __atomic_add_fetch(&p->finished, 1, __ATOMIC_SEQ_CST);
    return IRQ_HANDLED;
}

// Waits for a condition another CPU or thread makes true; the bound only
// means "hung".
template <typename F> bool wait_until(F cond)
{
    unsigned long end = jiffies + 30 * HZ;
    while (!cond()) {
        if (time_after(jiffies, end))
            return false;
        msleep(1);
    }
    return true;
}

void thread_name_scheduling_and_oneshot(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    bind_level(ti.irq(), &thr_chip);
    probe p;
    probe_init(p, ti.irq());
    p.block = true; // holds the thread while the line's state is read
    KT_EXPECT_EQ(t, request_threaded_irq(ti.irq(), nullptr, probe_thread, IRQ_REQ_ONESHOT, "thr", &p), 0);
    struct irqaction *a = d->action;
    KT_EXPECT(t, a && a->thread);
    if (!a || !a->thread)
        return;
    struct task_struct *task = a->thread;
    char name[32];
    snprintf(name, sizeof(name), "irq/%u-thr", ti.irq());
    KT_EXPECT_STREQ(t, task->comm, name);
    KT_EXPECT_EQ(t, task->policy, (unsigned int)SCHED_FIFO);
    KT_EXPECT_EQ(t, task->rt_priority, 50u);
    KT_EXPECT(t, istate_has(d, IRQS_ONESHOT));
    int handled = atomic_read(&d->threads_handled);

    // Masked at arrival, and still masked when the flow is done: the
    // thread owes the line its end.
    fake_reset();
    fire(d);
    KT_EXPECT_STREQ(t, fake.log, "mask ack ");
    KT_EXPECT_EQ(t, d->threads_oneshot, a->thread_mask);
    KT_EXPECT(t, wait_until([&] { return __atomic_load_n(&p.runs, __ATOMIC_SEQ_CST) == 1; }));
    KT_EXPECT_STREQ(t, fake.log, "mask ack ");
    KT_EXPECT_EQ(t, atomic_read(&d->threads_active), 1);
    complete(&p.go);
    synchronize_irq(ti.irq());
    KT_EXPECT_EQ(t, p.runs, 1u);
    KT_EXPECT(t, p.task == task);
    KT_EXPECT_STREQ(t, p.log_at_run, "mask ack ");
    KT_EXPECT_STREQ(t, fake.log, "mask ack unmask ");
    KT_EXPECT_EQ(t, d->threads_oneshot, 0ul);
    KT_EXPECT(t, !irqd_irq_masked(&d->irq_data));
    KT_EXPECT_EQ(t, atomic_read(&d->threads_active), 0);
    KT_EXPECT_EQ(t, atomic_read(&d->threads_handled), handled + 1);

    // free_irq stops the thread before it returns.
    get_task_struct(task);
    free_irq(ti.irq(), &p);
    KT_EXPECT(t, task->flags & PF_EXITING);
    put_task_struct(task);
    KT_EXPECT(t, d->action == nullptr);
}

void woken_again_runs_again(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    bind_level(ti.irq(), &thr_chip);
    probe p;
    probe_init(p, ti.irq());
    p.rewake = 1;
    KT_EXPECT_EQ(t, request_threaded_irq(ti.irq(), nullptr, probe_thread, IRQ_REQ_ONESHOT, "again", &p), 0);

    fake_reset();
    fire(d);
    synchronize_irq(ti.irq());
    // The second run starts before the line is ended, which happens once.
    KT_EXPECT_EQ(t, p.runs, 2u);
    KT_EXPECT_STREQ(t, p.log_at_run, "mask ack ");
    KT_EXPECT_STREQ(t, fake.log, "mask ack unmask ");

    // A wake-up by hand runs the thread without an interrupt; one for a
    // dev_id nobody installed, or for an IRQ without descriptor, does
    // nothing.
    fake_reset();
    irq_wake_thread(ti.irq(), &p);
    synchronize_irq(ti.irq());
    KT_EXPECT_EQ(t, p.runs, 3u);
    irq_wake_thread(ti.irq(), &ti);
    irq_wake_thread(IRQ_BITMAP_BITS - 1, &p);
    synchronize_irq(ti.irq());
    KT_EXPECT_EQ(t, p.runs, 3u);
    free_irq(ti.irq(), &p);
}

void shared_line_waits_for_every_thread(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    bind_level(ti.irq(), &thr_chip);
    probe slow, quick;
    probe_init(slow, ti.irq());
    probe_init(quick, ti.irq());
    slow.block = true;
    unsigned long f = IRQ_REQ_SHARED | IRQ_REQ_ONESHOT;
    KT_EXPECT_EQ(t, request_threaded_irq(ti.irq(), nullptr, probe_thread, f, "slow", &slow), 0);
    KT_EXPECT_EQ(t, request_threaded_irq(ti.irq(), nullptr, probe_thread, f, "quick", &quick), 0);
    KT_EXPECT_EQ(t, d->action->thread_mask | d->action->next->thread_mask, 3ul);

    fake_reset();
    fire(d);
    // The quick thread is done, the slow one still runs: masked.
    KT_EXPECT(t, wait_until([&] { return atomic_read(&d->threads_active) == 1 && slow.runs == 1; }));
    KT_EXPECT_EQ(t, quick.runs, 1u);
    KT_EXPECT_EQ(t, d->threads_oneshot, d->action->thread_mask);
    KT_EXPECT_STREQ(t, fake.log, "mask ack ");
    complete(&slow.go);
    synchronize_irq(ti.irq());
    KT_EXPECT_STREQ(t, fake.log, "mask ack unmask ");
    KT_EXPECT_EQ(t, d->threads_oneshot, 0ul);
    free_irq(ti.irq(), &slow);
    free_irq(ti.irq(), &quick);
}

// A new interrupt is in progress (on some other CPU) when the thread is
// done: the line's end waits for it.  The thread spins meanwhile, so it
// gets a CPU other than the test's; on one CPU there is nothing to show.
void finish_waits_for_interrupt_in_progress(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    bind_level(ti.irq(), &thr_chip);
    probe p;
    probe_init(p, ti.irq());
    cpumask saved;
    cpumask_copy(&saved, &current->cpus_allowed);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(0)), 0);
    KT_EXPECT_EQ(t, request_threaded_irq(ti.irq(), nullptr, probe_thread, IRQ_REQ_ONESHOT, "busy", &p), 0);
    // A first run settles the thread's own affinity; then it moves away.
    fire(d);
    synchronize_irq(ti.irq());
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(d->action->thread, cpumask_of(1)), 0);

    p.mark_in_progress = true;
    fake_reset();
    fire(d);
    KT_EXPECT(t, wait_until([&] { return __atomic_load_n(&p.finished, __ATOMIC_SEQ_CST) == 2; }));
    msleep(10); // room for a wrong early end to show
    KT_EXPECT_STREQ(t, fake.log, "mask ack ");
    KT_EXPECT_EQ(t, atomic_read(&d->threads_active), 1);
    unsigned long flags;
    raw_spin_lock_irqsave(&d->lock, flags);
    irqd_clr(d, IRQD_IRQ_INPROGRESS);
    raw_spin_unlock_irqrestore(&d->lock, flags);
    synchronize_irq(ti.irq());
    KT_EXPECT_STREQ(t, fake.log, "mask ack unmask ");
    free_irq(ti.irq(), &p);
    set_cpus_allowed_ptr(current, &saved);
}

void thread_that_dies_reports_and_gives_back(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    bind_level(ti.irq(), &thr_chip);
    probe p;
    probe_init(p, ti.irq());
    p.die = true;
    KT_EXPECT_EQ(t, request_threaded_irq(ti.irq(), nullptr, probe_thread, IRQ_REQ_ONESHOT, "dying", &p), 0);
    struct task_struct *task = d->action->thread;

    capture cap;
    fake_reset();
    fire(d);
    // Returns at all only because the exit gave back the run it was in.
    synchronize_irq(ti.irq());
    char want[96];
    snprintf(want, sizeof(want), "genirq: exiting task \"irq/%u-dying\" (%d) is an active IRQ thread (irq %u)",
             ti.irq(), task->pid, ti.irq());
    KT_EXPECT(t, contains(cap.finish(), want));
    KT_EXPECT_STREQ(t, fake.log, "mask ack unmask ");
    KT_EXPECT_EQ(t, d->threads_oneshot, 0ul);

    // Nobody is woken any more, so the flow ends the line itself.
    fake_reset();
    fire(d);
    KT_EXPECT_STREQ(t, fake.log, "mask ack unmask ");
    KT_EXPECT_EQ(t, atomic_read(&d->threads_active), 0);
    KT_EXPECT_EQ(t, p.runs, 1u);
    free_irq(ti.irq(), &p);
    KT_EXPECT(t, d->action == nullptr);
}

void refused_threaded_requests(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    bind_level(ti.irq(), &thr_chip);
    probe p;
    probe_init(p, ti.irq());

    // Caller-owned actions show what a refusal leaves: no thread, and the
    // chain as it was (empty for the first row, `p` alone after it).
    static struct irqaction own;
    struct {
        unsigned int flags;
        int ret;
        const char *message;
    } cases[] = {
        {IRQ_REQ_SHARED, -EINVAL, "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq"},
        {IRQ_REQ_SHARED | IRQ_REQ_ONESHOT | IRQ_TYPE_LEVEL_HIGH, -EBUSY, "genirq: Flags mismatch irq"},
        {IRQ_REQ_ONESHOT, -EBUSY, "genirq: Flags mismatch irq"},
    };
    // Under "threadirqs" a request without oneshot would be made oneshot
    // before the check: the first row asks not to be threaded.
    if (force_irqthreads)
        cases[0].flags |= IRQ_REQ_NO_THREAD;
    bool first = true;
    for (auto &c : cases) {
        own = irqaction{};
        own.handler = irq_default_primary_handler;
        own.thread_fn = probe_thread;
        own.flags = c.flags;
        own.name = "refused";
        own.dev_id = &own;
        capture cap;
        KT_EXPECT_EQ(t, setup_irq(ti.irq(), &own), c.ret);
        KT_EXPECT(t, contains(cap.finish(), c.message));
        KT_EXPECT(t, own.thread == nullptr);
        if (first) {
            KT_EXPECT(t, d->action == nullptr);
            KT_EXPECT_EQ(t, d->depth, 1u); // never started
            KT_EXPECT_EQ(t, request_threaded_irq(ti.irq(), nullptr, probe_thread, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT,
                                                 "first", &p),
                         0);
            first = false;
        } else {
            KT_EXPECT(t, d->action && d->action->dev_id == &p && !d->action->next);
        }
    }
    free_irq(ti.irq(), &p);

    // A chip that needs no oneshot masking takes the same request and
    // drops the flag: the flow ends the line before the thread runs.
    bind_level(ti.irq(), &thr_safe_chip);
    probe_init(p, ti.irq());
    KT_EXPECT_EQ(t, request_threaded_irq(ti.irq(), nullptr, probe_thread, 0, "safe", &p), 0);
    KT_EXPECT_EQ(t, d->action->flags & IRQ_REQ_ONESHOT, 0u);
    KT_EXPECT(t, !istate_has(d, IRQS_ONESHOT));
    fake_reset();
    fire(d);
    KT_EXPECT_STREQ(t, fake.log, "mask ack unmask ");
    synchronize_irq(ti.irq());
    KT_EXPECT_EQ(t, p.runs, 1u);
    KT_EXPECT_STREQ(t, fake.log, "mask ack unmask ");
    free_irq(ti.irq(), &p);
}

void nested_line_runs_in_parent_thread(ktest *t)
{
    test_irq parent(t), child(t);
    bind_level(parent.irq(), &thr_chip);
    bind_level(child.irq(), &thr_chip);
    irq_set_status_flags(child.irq(), IRQ_NESTED_THREAD);

    probe pp, cp;
    probe_init(pp, parent.irq());
    probe_init(cp, child.irq());
    pp.nested_irq = child.irq();
    KT_EXPECT_EQ(t, request_threaded_irq(parent.irq(), nullptr, probe_thread, IRQ_REQ_ONESHOT, "parent", &pp), 0);

    // A nested line wants a thread function and gets no thread of its own.
    KT_EXPECT_EQ(t, request_irq(child.irq(), probe_thread, 0, "child", &cp), -EINVAL);
    KT_EXPECT_EQ(t, request_any_context_irq(child.irq(), probe_thread, 0, "child", &cp), IRQC_IS_NESTED);
    struct irqaction *ca = child.desc()->action;
    KT_EXPECT(t, ca && !ca->thread && ca->thread_fn == probe_thread);
    if (!ca)
        return;
    capture cap;
    KT_EXPECT_EQ(t, ca->handler((int)child.irq(), &cp), IRQ_NONE);
    char want[64];
    snprintf(want, sizeof(want), "Primary handler called for nested irq %u", child.irq());
    KT_EXPECT(t, contains(cap.finish(), want));

    fake_reset();
    fire(parent.desc());
    synchronize_irq(parent.irq());
    KT_EXPECT_EQ(t, pp.runs, 1u);
    KT_EXPECT_EQ(t, cp.runs, 1u);
    KT_EXPECT(t, cp.task == parent.desc()->action->thread);
    free_irq(child.irq(), &cp);
    free_irq(parent.irq(), &pp);
}

// ---- Per-CPU-devid lines.

struct percpu_seen {
    void *cookie;
    unsigned int calls;
};
percpu_seen pc_seen;

irqreturn_t percpu_handler(int, void *cookie)
{
    pc_seen.cookie = cookie;
    pc_seen.calls++;
    return IRQ_HANDLED;
}

void percpu_devid_lines(ktest *t)
{
    test_irq pc(t), plain(t);
    struct irq_desc *d = pc.desc();
    irq_set_chip_and_handler_name(pc.irq(), &thr_chip, handle_percpu_devid_irq, "percpu");
    bind_level(plain.irq(), &thr_chip);
    KT_EXPECT_EQ(t, irq_set_percpu_devid(pc.irq()), 0);
    int *cookie = alloc_percpu(int);
    KT_EXPECT(t, cookie != nullptr);
    if (!cookie)
        return;

    struct {
        unsigned int irq;
        void *cookie;
    } refused[] = {
        {pc.irq(), nullptr},
        {plain.irq(), cookie},
        {IRQ_BITMAP_BITS - 1, cookie},
    };
    for (auto &r : refused)
        KT_EXPECT_EQ(t, request_percpu_irq(r.irq, percpu_handler, "pc", r.cookie), -EINVAL);

    fake_reset();
    KT_EXPECT_EQ(t, request_percpu_irq(pc.irq(), percpu_handler, "pc", cookie), 0);
    struct irqaction *a = d->action;
    KT_EXPECT(t, a && a->percpu_dev_id == cookie && !a->thread);
    if (!a)
        return;
    KT_EXPECT_EQ(t, a->flags, 0x4400u);
    KT_EXPECT_STREQ(t, fake.log, ""); // each CPU turns it on itself
    KT_EXPECT(t, cpumask_empty(d->percpu_enabled));
    KT_EXPECT_EQ(t, request_percpu_irq(pc.irq(), percpu_handler, "pc2", cookie), -EBUSY);

    // On for this CPU only; its interrupt gets this CPU's cookie.
    preempt_disable();
    unsigned int cpu = (unsigned int)raw_smp_processor_id();
    enable_percpu_irq(pc.irq(), 0);
    KT_EXPECT(t, cpumask_test_cpu(cpu, d->percpu_enabled));
    KT_EXPECT_EQ(t, cpumask_weight(d->percpu_enabled), 1u);
    pc_seen = {};
    fire(d);
    KT_EXPECT_EQ(t, pc_seen.calls, 1u);
    KT_EXPECT(t, pc_seen.cookie == per_cpu_ptr(cookie, cpu));
    preempt_enable();

    // Enabled somewhere: freeing warns and keeps the action; so does the
    // wrong cookie, and free_irq refuses the line altogether.
    char want[64];
    snprintf(want, sizeof(want), "percpu IRQ %u still enabled on CPU%u!", pc.irq(), cpu);
    struct {
        bool percpu;
        void *cookie;
        const char *message;
    } kept[] = {
        {true, cookie, want},
        {true, &pc_seen, "Trying to free already-free IRQ"},
        {false, cookie, "free_irq"},
    };
    for (auto &k : kept) {
        capture cap;
        if (k.percpu)
            free_percpu_irq(pc.irq(), k.cookie);
        else
            free_irq(pc.irq(), k.cookie);
        const char *out = cap.finish();
        if (k.percpu)
            KT_EXPECT(t, contains(out, k.message));
        else
            KT_EXPECT(t, contains(out, "WARNING"));
        KT_EXPECT(t, d->action == a);
    }

    // A trigger the chip refuses leaves the line off.
    preempt_disable();
    disable_percpu_irq(pc.irq());
    KT_EXPECT(t, cpumask_empty(d->percpu_enabled));
    fake.set_type_ret = -EINVAL;
    {
        capture cap;
        enable_percpu_irq(pc.irq(), IRQ_TYPE_LEVEL_HIGH);
        snprintf(want, sizeof(want), "failed to set type for IRQ%u", pc.irq());
        KT_EXPECT(t, contains(cap.finish(), want));
    }
    KT_EXPECT(t, cpumask_empty(d->percpu_enabled));
    fake.set_type_ret = IRQ_SET_MASK_OK;
    preempt_enable();

    free_percpu_irq(pc.irq(), cookie);
    KT_EXPECT(t, d->action == nullptr);

    // A caller-owned action: only on a per-CPU-devid line.
    static struct irqaction own;
    own = irqaction{};
    own.handler = percpu_handler;
    own.name = "own";
    own.flags = IRQ_REQ_PERCPU;
    own.percpu_dev_id = cookie;
    KT_EXPECT_EQ(t, setup_percpu_irq(plain.irq(), &own), -EINVAL);
    KT_EXPECT_EQ(t, setup_percpu_irq(pc.irq(), &own), 0);
    KT_EXPECT(t, d->action == &own);
    remove_percpu_irq(pc.irq(), &own);
    KT_EXPECT(t, d->action == nullptr);

    free_percpu(cookie);
    kfree(d->percpu_enabled);
    d->percpu_enabled = nullptr;
}


// ---- The edu device's line (own boot).

struct edu_probe {
    unsigned int primary;  // primary handler calls
    unsigned int runs;     // thread runs
    bool rte_masked;       // the pin's mask when the thread ran
    unsigned int primary_at_run, primary_after_pause;
    unsigned int cpu;
    struct cpumask allowed;
    struct task_struct *task;
    bool in_hardirq, bh_off;
};
edu_probe ep;

bool rte_masked(unsigned int irq)
{
    struct irq_cfg *cfg = irq_cfg(irq);
    if (!cfg || !cfg->irq_2_pin)
        return false;
    return ioapic_read_entry(cfg->irq_2_pin->apic, cfg->irq_2_pin->pin).mask;
}

// Leaves the line raised: only the thread takes the interrupt back.
irqreturn_t edu_primary(int, void *)
{
    if (!readl(edu.regs + EDU_STATUS))
        return IRQ_NONE;
    __atomic_add_fetch(&ep.primary, 1, __ATOMIC_SEQ_CST);
    return IRQ_WAKE_THREAD;
}

irqreturn_t edu_thread(int irq, void *)
{
    ep.task = current;
    ep.cpu = (unsigned int)raw_smp_processor_id();
    cpumask_copy(&ep.allowed, &current->cpus_allowed);
    ep.rte_masked = rte_masked((unsigned int)irq);
    ep.primary_at_run = __atomic_load_n(&ep.primary, __ATOMIC_SEQ_CST);
    // The device still asserts its line: unmasked, it would interrupt
    // again during this pause.
    msleep(20);
    ep.primary_after_pause = __atomic_load_n(&ep.primary, __ATOMIC_SEQ_CST);
    edu_serve();
    __atomic_add_fetch(&ep.runs, 1, __ATOMIC_SEQ_CST);
    return IRQ_HANDLED;
}

// One raise of the device, waited for until its thread is done.
bool edu_round(unsigned int want_runs)
{
    edu_raise();
    bool ok = wait_until([&] { return __atomic_load_n(&ep.runs, __ATOMIC_SEQ_CST) >= want_runs; });
    synchronize_irq(edu.irq);
    return ok;
}

void edu_level_line_masked_until_thread_returns(ktest *t)
{
    if (!edu_find(t))
        return;
    ep = {};
    KT_EXPECT_EQ(t, request_threaded_irq(edu.irq, edu_primary, edu_thread, IRQ_REQ_ONESHOT, "edu", &edu), 0);
    struct irq_desc *d = irq_to_desc(edu.irq);
    struct task_struct *task = d->action ? d->action->thread : nullptr;
    KT_EXPECT(t, task != nullptr);
    if (!task) {
        free_irq(edu.irq, &edu);
        return;
    }
    char name[32];
    snprintf(name, sizeof(name), "irq/%u-edu", edu.irq);
    KT_EXPECT_STREQ(t, task->comm, name);
    pr_info("irqthread: edu line served by %s\n", task->comm);
    KT_EXPECT_EQ(t, task->policy, (unsigned int)SCHED_FIFO);
    KT_EXPECT_EQ(t, task->rt_priority, 50u);
    KT_EXPECT(t, !rte_masked(edu.irq));

    KT_EXPECT(t, edu_round(1));
    KT_EXPECT(t, ep.task == task);
    KT_EXPECT(t, ep.rte_masked);
    KT_EXPECT_EQ(t, ep.primary_at_run, 1u);
    KT_EXPECT_EQ(t, ep.primary_after_pause, 1u);
    KT_EXPECT_EQ(t, ep.primary, 1u);
    KT_EXPECT(t, !rte_masked(edu.irq));
    KT_EXPECT_EQ(t, d->threads_oneshot, 0ul);

    // A second interrupt goes the same way: the line was given back.
    KT_EXPECT(t, edu_round(2));
    KT_EXPECT_EQ(t, ep.primary, 2u);
    KT_EXPECT(t, ep.rte_masked && ep.primary_after_pause == 2u);
    free_irq(edu.irq, &edu);
}

void edu_thread_follows_affinity(ktest *t)
{
    if (!edu_find(t))
        return;
    KT_EXPECT(t, num_online_cpus() >= 4);
    if (num_online_cpus() < 4)
        return;
    ep = {};
    KT_EXPECT_EQ(t, request_threaded_irq(edu.irq, edu_primary, edu_thread, IRQ_REQ_ONESHOT, "edu", &edu), 0);
    struct irq_desc *d = irq_to_desc(edu.irq);
    unsigned int runs = 0;
    for (unsigned int cpu : {2u, 3u, 1u}) {
        KT_EXPECT_EQ(t, irq_set_affinity(edu.irq, cpumask_of(cpu)), 0);
        // The I/O APIC moves a level line only while it is quiet, at one
        // of its next interrupts; the thread follows from the run after.
        // The move must leave the line held until the thread is done: one
        // interrupt per raise, none again while the device still asserts.
        for (unsigned int i = 0; i < 4 && !cpumask_equal(&d->irq_data.affinity, cpumask_of(cpu)); i++) {
            KT_EXPECT(t, edu_round(++runs));
            KT_EXPECT_EQ(t, ep.primary, runs);
        }
        KT_EXPECT(t, cpumask_equal(&d->irq_data.affinity, cpumask_of(cpu)));
        KT_EXPECT(t, edu_round(++runs));
        KT_EXPECT_EQ(t, ep.cpu, cpu);
        KT_EXPECT(t, cpumask_equal(&ep.allowed, cpumask_of(cpu)));
    }
    free_irq(edu.irq, &edu);
    irq_set_affinity(edu.irq, cpu_online_mask);
}

irqreturn_t edu_plain(int irq, void *)
{
    ep.in_hardirq = in_irq();
    ep.rte_masked = rte_masked((unsigned int)irq);
    ep.bh_off = softirq_count() != 0;
    ep.task = current;
    if (!edu_serve())
        return IRQ_NONE;
    __atomic_add_fetch(&ep.runs, 1, __ATOMIC_SEQ_CST);
    return IRQ_HANDLED;
}

// Booted with "threadirqs": a plain request is moved into a thread, one
// that asks for none stays in hard-interrupt context.
void threadirqs_moves_plain_handlers(ktest *t)
{
    if (!edu_find(t))
        return;
    KT_EXPECT(t, force_irqthreads);
    struct {
        unsigned long flags;
        bool threaded;
    } cases[] = {
        {0, true},
        {IRQ_REQ_NO_THREAD, false},
    };
    for (auto &c : cases) {
        ep = {};
        KT_EXPECT_EQ(t, request_irq(edu.irq, edu_plain, c.flags, "edu-plain", &edu), 0);
        struct irq_desc *d = irq_to_desc(edu.irq);
        struct irqaction *a = d->action;
        KT_EXPECT(t, a != nullptr);
        if (!a)
            continue;
        KT_EXPECT_EQ(t, a->thread != nullptr, c.threaded);
        KT_EXPECT_EQ(t, (a->flags & IRQ_REQ_ONESHOT) != 0, c.threaded);
        KT_EXPECT_EQ(t, test_bit(IRQTF_FORCED_THREAD, &a->thread_flags), c.threaded);
        struct task_struct *task = a->thread;
        KT_EXPECT(t, edu_round(1));
        KT_EXPECT_EQ(t, ep.in_hardirq, !c.threaded);
        if (c.threaded) {
            KT_EXPECT(t, ep.task == task);
            KT_EXPECT(t, ep.bh_off);
            KT_EXPECT(t, ep.rte_masked); // made oneshot by the move
        }
        KT_EXPECT(t, !rte_masked(edu.irq));
        free_irq(edu.irq, &edu);
    }
}

} // namespace

KTEST_SUITE(irqthread,
            KTEST_CASE(thread_name_scheduling_and_oneshot),
            KTEST_CASE(woken_again_runs_again),
            KTEST_CASE(shared_line_waits_for_every_thread),
            KTEST_CASE(finish_waits_for_interrupt_in_progress),
            KTEST_CASE(thread_that_dies_reports_and_gives_back),
            KTEST_CASE(refused_threaded_requests),
            KTEST_CASE(nested_line_runs_in_parent_thread),
            KTEST_CASE(percpu_devid_lines));

KTEST_SUITE(xk_irqthr,
            KTEST_CASE(edu_level_line_masked_until_thread_returns),
            KTEST_CASE(edu_thread_follows_affinity),
            KTEST_CASE(threadirqs_moves_plain_handlers));
