// The co-kernel interface, driven by tcok, the test co-kernel: the head
// domain taking IRQs ahead of a stalled root domain, its hooks, the
// critical section, work posted to the root domain, the mayday call,
// domain migration bookkeeping and the older registration interface.
// IRQs are raised in software (virtual IRQs and oflux_raise_irq), traps are
// offered to the hooks as the trap entry offers them.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/page.h>
#include <tovix/x86/thread_info.h>

#include "cokernel_tcok.h"

extern "C" {
extern void (*__oflux_cpu_sync)(void);
extern int __oflux_critical_count;
extern arch_spinlock_t __oflux_cpu_barrier;
extern unsigned long __oflux_critical_lock;
extern unsigned long __oflux_cpu_pass_map, __oflux_cpu_sync_map, __oflux_cpu_lock_map;
}

namespace {

// Every case runs with the pipeline up, the root stage unstalled and tcok
// registered; it leaves the machine as it found it.  No line of the 8259s
// is on unless a handler asked for it, so the IRQs here are the ones the
// cases raise in software.
class cok_env {
public:
    explicit cok_env(bool start = true)
    {
        hard_flags_ = hard_local_irq_save();
        if (__oflux_current_context() != __oflux_this_cpu_root_context())
            __oflux_init_early();
        root_stalled_ = oflux_test_root();
        local_irq_enable();
        if (start)
            tcok::start();
    }
    ~cok_env()
    {
        if (tcok::running())
            tcok::stop();
        hard_local_irq_disable();
        __oflux_restore_root_nosync(root_stalled_ ? 0 : X86_EFLAGS_IF_BIT);
        hard_local_irq_restore(hard_flags_);
    }

private:
    unsigned long root_stalled_;
    unsigned long hard_flags_;
};

struct thread_info *this_thread_info()
{
    unsigned long sp;
    __asm__("movl %%esp, %0" : "=r"(sp));
    return reinterpret_cast<struct thread_info *>(sp & ~(unsigned long)(THREAD_SIZE - 1));
}

// Root-domain side of an IRQ: how often the root handler ran.
int root_runs;
void root_handler(unsigned int, void *) { root_runs++; }

// A virtual IRQ for the duration of a case.
struct virq {
    unsigned int n;
    virq() : n(oflux_alloc_virq()) {}
    ~virq()
    {
        oflux_free_irq(&tcok::domain, n);
        oflux_free_irq(&oflux_root, n);
        oflux_free_virq(n);
    }
};

int acks;
void count_ack(unsigned int, struct irq_desc *) { acks++; }

// ---- Registration.

void register_and_unregister_head(ktest *t)
{
    cok_env env(false);
    KT_EXPECT(t, oflux_head_domain == &oflux_root);

    ktest_capture_begin();
    tcok::start();
    const char *out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "Oflux: head domain tcok registered.\n") != nullptr);
    KT_EXPECT(t, oflux_head_domain == &tcok::domain);
    KT_EXPECT_EQ(t, tcok::domain.context_offset, (int)offsetof(struct oflux_percpu_data, head));
    KT_EXPECT_STREQ(t, tcok::domain.name, "tcok");
    struct oflux_percpu_domain_data *h = __oflux_this_cpu_head_context();
    KT_EXPECT(t, h == &__oflux_this_cpu_data()->head);
    KT_EXPECT(t, h->domain == &tcok::domain);
    KT_EXPECT_EQ(t, h->status, 0ul);
    KT_EXPECT(t, !oflux_log_pending(h));
    // The head domain gets the critical-section IPI like the root domain.
    KT_EXPECT_EQ(t, tcok::domain.irqs[OFLUX_CRITICAL_IPI].control, OFLUX_HANDLE_FLAG | OFLUX_STICKY_FLAG);
    KT_EXPECT(t, tcok::domain.irqs[OFLUX_CRITICAL_IPI].handler == __oflux_do_critical_sync);
    KT_EXPECT(t, __oflux_root_p());

    ktest_capture_begin();
    tcok::stop();
    out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "Oflux: head domain tcok unregistered.\n") != nullptr);
    KT_EXPECT(t, oflux_head_domain == &oflux_root);

    // A second registration starts from a clean stage and table again,
    // whatever the first left behind.
    struct oflux_percpu_domain_data *stale = &__oflux_this_cpu_data()->head;
    stale->status = OFLUX_STALL_FLAG;
    stale->coflags = OFLUX_TRAP_E | OFLUX_TRAP_R;
    oflux_log_mark(stale, 5);
    tcok::domain.irqs[5].handler = root_handler;
    tcok::domain.irqs[5].control = OFLUX_HANDLE_FLAG;
    tcok::start();
    h = __oflux_this_cpu_head_context();
    KT_EXPECT(t, h->domain == &tcok::domain);
    KT_EXPECT_EQ(t, h->status, 0ul);
    KT_EXPECT(t, !oflux_log_pending(h));
    KT_EXPECT(t, !oflux_log_test(h, 5));
    KT_EXPECT_EQ(t, h->coflags & ~7, 0);
    KT_EXPECT(t, tcok::domain.irqs[5].handler == nullptr);
    KT_EXPECT_EQ(t, tcok::domain.irqs[5].control, 0ul);
}

// ---- IRQs of the head domain.

// The head domain takes its IRQs at once, over the head stage with
// hardware interrupts off, even while the root domain is stalled; the
// root domain's IRQs wait for the root stage.
void head_irq_preempts_stalled_root(ktest *t)
{
    cok_env env;
    virq hv, rv;
    KT_EXPECT_EQ(t, tcok::claim(hv.n), 0);
    KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, rv.n, root_handler, nullptr, nullptr), 0);
    root_runs = 0;

    local_irq_disable();
    oflux_raise_irq(rv.n);
    oflux_raise_irq(hv.n);
    KT_EXPECT_EQ(t, tcok::seen.nirqs, 1);
    KT_EXPECT_EQ(t, root_runs, 0);
    KT_EXPECT(t, tcok::seen.irqs[0].irq == hv.n);
    KT_EXPECT(t, tcok::seen.irqs[0].over_head);
    KT_EXPECT(t, tcok::seen.irqs[0].hard_off);
    KT_EXPECT(t, tcok::seen.irqs[0].root_stalled);
    KT_EXPECT(t, __oflux_root_p()); // back over root
    KT_EXPECT(t, irqs_disabled());

    local_irq_enable();
    KT_EXPECT_EQ(t, root_runs, 1);
    KT_EXPECT_EQ(t, tcok::seen.nirqs, 1);
}

// Stalling the head stage holds the head domain's IRQs in its log; the
// unstall plays them, and then what the root domain has.
void stalled_head_logs_until_unstall(ktest *t)
{
    cok_env env;
    virq hv, rv;
    KT_EXPECT_EQ(t, tcok::claim(hv.n), 0);
    KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, rv.n, root_handler, nullptr, nullptr), 0);
    root_runs = 0;

    unsigned long s = __oflux_test_and_stall_head();
    KT_EXPECT_EQ(t, s, 0ul);
    oflux_raise_irq(hv.n);
    oflux_raise_irq(rv.n);
    KT_EXPECT_EQ(t, tcok::seen.nirqs, 0);
    KT_EXPECT(t, oflux_log_test(__oflux_this_cpu_head_context(), hv.n));
    oflux_unstall_head();
    KT_EXPECT_EQ(t, tcok::seen.nirqs, 1);
    KT_EXPECT_EQ(t, root_runs, 1);
    KT_EXPECT(t, !hard_irqs_disabled());
}

// An IRQ the head domain does not claim goes to the root domain, and a
// claimed one stops reaching the root domain's handler.
void ownership_of_irqs(ktest *t)
{
    cok_env env;
    virq v;
    KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, v.n, root_handler, nullptr, nullptr), 0);
    root_runs = 0;
    oflux_raise_irq(v.n);
    KT_EXPECT_EQ(t, root_runs, 1);
    KT_EXPECT_EQ(t, tcok::seen.nirqs, 0);

    KT_EXPECT_EQ(t, tcok::claim(v.n), 0);
    KT_EXPECT_EQ(t, tcok::claim(v.n), -16);
    oflux_raise_irq(v.n);
    KT_EXPECT_EQ(t, root_runs, 1);
    KT_EXPECT_EQ(t, tcok::seen.nirqs, 1);

    tcok::release(v.n);
    KT_EXPECT_EQ(t, tcok::domain.irqs[v.n].control, 0ul);
    oflux_raise_irq(v.n);
    KT_EXPECT_EQ(t, root_runs, 2);
    KT_EXPECT_EQ(t, tcok::seen.nirqs, 1);

    // 2330 is no IRQ at all; a virtual IRQ once allocated is claimable.
    KT_EXPECT_EQ(t, tcok::claim(2330), -22);
    unsigned int got[OFLUX_NR_VIRQS];
    int n = 0;
    for (unsigned int x; n < OFLUX_NR_VIRQS && (x = oflux_alloc_virq()) != 0;)
        got[n++] = x;
    bool have_2340 = false;
    for (int i = 0; i < n; i++)
        have_2340 |= got[i] == 2340;
    if (have_2340) {
        KT_EXPECT_EQ(t, tcok::claim(2340), 0);
        tcok::release(2340);
    }
    for (int i = 0; i < n; i++)
        oflux_free_virq(got[i]);

    // Without an acknowledge routine of its own, a claim takes the root
    // domain's, and the early acknowledge goes through it.
    virq acked;
    KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, acked.n, root_handler, nullptr, count_ack), 0);
    KT_EXPECT_EQ(t, tcok::claim(acked.n), 0);
    KT_EXPECT(t, tcok::domain.irqs[acked.n].ackfn == count_ack);
    KT_EXPECT_EQ(t, tcok::domain.irqs[acked.n].control, OFLUX_HANDLE_FLAG);
}

// ---- Hooks.

struct pt_regs trap_regs;
int trap_result;

void offer_trap_3() { trap_result = __oflux_notify_trap(3, &trap_regs); }
void offer_trap_14() { trap_result = __oflux_notify_trap(14, &trap_regs); }

// Over the root domain the trap hook is never asked; over the head domain
// it is, and its answer (consumed or not) is the result.
void trap_hook_consumes_or_declines(ktest *t)
{
    cok_env env;
    tcok::seen.consume = 1ull << 3;

    KT_EXPECT_EQ(t, __oflux_notify_trap(3, &trap_regs), 0);
    KT_EXPECT_EQ(t, tcok::seen.ntraps, 0);

    tcok::run_over_head(offer_trap_3);
    KT_EXPECT(t, trap_result != 0);
    tcok::run_over_head(offer_trap_14);
    KT_EXPECT_EQ(t, trap_result, 0);
    KT_EXPECT_EQ(t, tcok::seen.ntraps, 2);
    KT_EXPECT_EQ(t, tcok::seen.traps[0].trap, 3);
    KT_EXPECT(t, tcok::seen.traps[0].over_head);
    KT_EXPECT(t, tcok::seen.traps[0].regs == &trap_regs);
    KT_EXPECT_EQ(t, tcok::seen.traps[1].trap, 14);

    // No hook: nothing is consumed.
    vesk_trap_hook = nullptr;
    tcok::run_over_head(offer_trap_3);
    KT_EXPECT_EQ(t, trap_result, 0);
    KT_EXPECT_EQ(t, tcok::seen.ntraps, 2);
}

void mayday_over_head() { __oflux_call_mayday(&trap_regs); }

// The mayday call clears the task's bit and offers trap 0x21 with hardware
// interrupts as they were; over the root domain nobody hears it.
void mayday_reaches_the_hook_over_head_only(ktest *t)
{
    cok_env env;
    struct thread_info *ti = this_thread_info();

    ti->oflux_flags |= 1u << TIP_MAYDAY;
    __oflux_call_mayday(&trap_regs);
    KT_EXPECT_EQ(t, ti->oflux_flags & (1u << TIP_MAYDAY), 0u);
    KT_EXPECT_EQ(t, tcok::seen.ntraps, 0);
    KT_EXPECT(t, !hard_irqs_disabled());

    ti->oflux_flags |= 1u << TIP_MAYDAY;
    tcok::run_over_head(mayday_over_head);
    KT_EXPECT_EQ(t, ti->oflux_flags & (1u << TIP_MAYDAY), 0u);
    KT_EXPECT_EQ(t, tcok::seen.ntraps, 1);
    KT_EXPECT_EQ(t, tcok::seen.traps[0].trap, OFLUX_TRAP_MAYDAY);
    KT_EXPECT(t, tcok::seen.traps[0].over_head);
    KT_EXPECT(t, !hard_irqs_disabled());
}

// The system-call and kernel-event hooks answer for the co-kernel; with
// no hook the answer is 0.
void syscall_and_kevent_hooks(ktest *t)
{
    cok_env env;
    int data;
    tcok::seen.kevent_result = 7;
    tcok::seen.syscall_result = 1;
    KT_EXPECT_EQ(t, __oflux_notify_kevent(OFLUX_KEVT_EXIT, &data), 7);
    KT_EXPECT_EQ(t, tcok::seen.kevents_of[OFLUX_KEVT_EXIT], 1);
    KT_EXPECT(t, tcok::seen.last_data_of[OFLUX_KEVT_EXIT] == &data);
    KT_EXPECT_EQ(t, __oflux_notify_syscall(&trap_regs), 1);
    KT_EXPECT_EQ(t, tcok::seen.nsyscalls, 1);

    vesk_kevent_hook = nullptr;
    vesk_syscall_hook = nullptr;
    KT_EXPECT_EQ(t, __oflux_notify_kevent(OFLUX_KEVT_EXIT, &data), 0);
    KT_EXPECT_EQ(t, __oflux_notify_syscall(&trap_regs), 0);
    KT_EXPECT_EQ(t, tcok::seen.kevents_of[OFLUX_KEVT_EXIT], 1);
}

// What each domain may enable, and the running bits of hooks turned off.
void hook_enables(ktest *t)
{
    cok_env env;
    struct oflux_percpu_domain_data *r = __oflux_this_cpu_root_context();
    struct oflux_percpu_domain_data *h = __oflux_this_cpu_head_context();
    int root_saved = r->coflags;

    oflux_set_hooks(&oflux_root, 7);
    KT_EXPECT_EQ(t, r->coflags & 7, 5); // no trap hook for the root domain
    oflux_set_hooks(&tcok::domain, 7);
    KT_EXPECT_EQ(t, h->coflags & 7, 3); // no kernel events for the head

    // Turning hooks off clears their running bits on this CPU; the ones
    // left on keep theirs.
    r->coflags |= OFLUX_SYSCALL_R | OFLUX_TRAP_R | OFLUX_KEVENT_R;
    oflux_set_hooks(&oflux_root, OFLUX_SYSCALL_E);
    KT_EXPECT_EQ(t, r->coflags, OFLUX_SYSCALL_E | OFLUX_SYSCALL_R);
    r->coflags = root_saved;
}

// ---- Critical sections.

int syncfn_runs;
void syncfn() { syncfn_runs++; }

// With one CPU online the section masks this CPU and touches nothing
// shared; the exit gives the flags back.
void critical_section_on_one_cpu(ktest *t)
{
    cok_env env;
    if (__builtin_popcountl(cpumask_bits(cpu_online_mask)[0] & 0xff) != 1) {
        printk(KERN_INFO "ktest: cokernel: more than one CPU online, skipping the uniprocessor case\n");
        return;
    }
    syncfn_runs = 0;
    unsigned long f = oflux_critical_enter(syncfn);
    KT_EXPECT(t, hard_irqs_disabled());
    KT_EXPECT(t, f & X86_EFLAGS_IF_BIT);
    unsigned long g = oflux_critical_enter(nullptr); // nests
    KT_EXPECT(t, !(g & X86_EFLAGS_IF_BIT));
    KT_EXPECT_EQ(t, __oflux_critical_count, 0);
    KT_EXPECT_EQ(t, __oflux_critical_lock, 0ul);
    KT_EXPECT_EQ(t, __oflux_cpu_lock_map, 0ul);
    KT_EXPECT_EQ(t, __oflux_cpu_barrier.head_tail, 0);
    KT_EXPECT(t, __oflux_cpu_sync == nullptr);
    oflux_critical_exit(g);
    KT_EXPECT(t, hard_irqs_disabled());
    oflux_critical_exit(f);
    KT_EXPECT(t, !hard_irqs_disabled());
    KT_EXPECT_EQ(t, syncfn_runs, 0);
}

// ---- Work for the root domain.

struct tagged_work {
    struct oflux_work_header header;
    int tag;
    char pad[20];
};
int work_seen[16];
int nwork;

void note_work(struct oflux_work_header *w)
{
    if (nwork < 16)
        work_seen[nwork] = reinterpret_cast<tagged_work *>(w)->tag;
    nwork++;
}

// Posts another item while the walk runs.
void post_more_work(struct oflux_work_header *w)
{
    note_work(w);
    tagged_work more = {{sizeof(tagged_work), note_work}, 99, {}};
    __oflux_post_work_root(&more.header);
}

void post(int tag, void (*fn)(struct oflux_work_header *) = note_work)
{
    tagged_work w = {{sizeof(tagged_work), fn}, tag, {}};
    __oflux_post_work_root(&w.header);
}

// Items run in the root domain in the order posted, each once; one
// posted by a running item runs in the same walk, once; and the raise
// that its post left behind finds nothing to run again.
void posted_work_runs_once_in_order(ktest *t)
{
    cok_env env;
    nwork = 0;
    local_irq_disable();
    post(1);
    post(2, post_more_work);
    post(3);
    KT_EXPECT_EQ(t, nwork, 0);
    KT_EXPECT(t, oflux_log_test(__oflux_this_cpu_root_context(), __oflux_work_virq));
    KT_EXPECT(t, !hard_irqs_disabled()); // the caller's state, given back
    local_irq_enable();
    KT_EXPECT_EQ(t, nwork, 4);
    KT_EXPECT_EQ(t, work_seen[0], 1);
    KT_EXPECT_EQ(t, work_seen[1], 2);
    KT_EXPECT_EQ(t, work_seen[2], 3);
    KT_EXPECT_EQ(t, work_seen[3], 99);
    KT_EXPECT(t, !oflux_log_pending(__oflux_this_cpu_root_context()));

    // A stray raise of the work IRQ with nothing posted runs nothing.
    oflux_raise_irq(__oflux_work_virq);
    KT_EXPECT_EQ(t, nwork, 4);

    // Posted from the head domain's IRQ handler: it runs later, in the
    // root domain.
    virq v;
    KT_EXPECT_EQ(t, tcok::claim(v.n, tcok::POST_WORK), 0);
    local_irq_disable();
    oflux_raise_irq(v.n);
    KT_EXPECT_EQ(t, tcok::seen.nirqs, 1);
    KT_EXPECT_EQ(t, tcok::work_runs, 0);
    local_irq_enable();
    KT_EXPECT_EQ(t, tcok::work_runs, 1);
    KT_EXPECT_EQ(t, tcok::work_order[0], (int)v.n);
}

// A post gives the caller its hardware interrupt state back: from root
// code running with them off (a hard section) they stay off, and with the
// head stage already stalled they stay as they were.  The item runs at
// the root stage's next replay.
void post_keeps_the_callers_interrupt_state(ktest *t)
{
    cok_env env;
    nwork = 0;
    hard_local_irq_disable();
    post(5);
    KT_EXPECT(t, hard_irqs_disabled());
    KT_EXPECT(t, !__oflux_head_stalled());
    hard_local_irq_enable();
    local_irq_enable(); // replays the root stage
    KT_EXPECT_EQ(t, nwork, 1);

    unsigned long s = __oflux_test_and_stall_head();
    hard_local_irq_enable();
    post(6);
    KT_EXPECT(t, !hard_irqs_disabled());
    KT_EXPECT(t, __oflux_head_stalled());
    post(7);
    KT_EXPECT(t, __oflux_head_stalled());
    hard_local_irq_disable();
    __oflux_restore_head(s);
    local_irq_enable();
    KT_EXPECT_EQ(t, nwork, 3);
    KT_EXPECT_EQ(t, work_seen[1], 6);
    KT_EXPECT_EQ(t, work_seen[2], 7);
}

// An item exactly filling the rest of the buffer is dropped with one
// warning; so is one shorter than its own header.  What fits still runs.
void work_that_does_not_fit_is_dropped(ktest *t)
{
    cok_env env;
    static char big[OFLUX_WORKBUF_SIZE];
    auto *w = reinterpret_cast<tagged_work *>(big);
    unsigned long taint = tainted_mask;
    nwork = 0;

    // The warning is printed with hardware interrupts off: it goes
    // through the pipeline's buffer and reaches the log with the root
    // stage's replay.
    ktest_capture_begin();
    local_irq_disable();
    w->header = {OFLUX_WORKBUF_SIZE, note_work};
    w->tag = 10;
    __oflux_post_work_root(&w->header);
    KT_EXPECT(t, !oflux_log_test(__oflux_this_cpu_root_context(), __oflux_work_virq));

    w->header.size = OFLUX_WORKBUF_SIZE - 1; // the largest that fits
    w->tag = 11;
    __oflux_post_work_root(&w->header);
    post(12); // the buffer is full now
    w->header.size = 4;
    __oflux_post_work_root(&w->header);
    local_irq_enable();
    const char *out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "WARNING:") != nullptr);
    KT_EXPECT_EQ(t, nwork, 1);
    KT_EXPECT_EQ(t, work_seen[0], 11);

    // Two items that share the buffer exactly: the second is dropped.
    local_irq_disable();
    w->header.size = OFLUX_WORKBUF_SIZE - sizeof(tagged_work);
    w->tag = 13;
    __oflux_post_work_root(&w->header);
    post(14);
    local_irq_enable();
    KT_EXPECT_EQ(t, nwork, 2);
    KT_EXPECT_EQ(t, work_seen[1], 13);
    tainted_mask = taint; // the warning was ours
}

// ---- Messages printed from the head domain.

// printk from the head domain never takes the log's locks: the message
// waits in the pipeline's buffer and reaches the log when the root domain
// replays the flush IRQ.
void head_printk_reaches_the_log_through_root(ktest *t)
{
    cok_env env;
    virq v;
    KT_EXPECT_EQ(t, tcok::claim(v.n, tcok::PRINTK), 0);
    ktest_capture_begin();
    local_irq_disable();
    oflux_raise_irq(v.n);
    int fill = __oflux_printk_fill;
    bool flush_pending = oflux_log_test(__oflux_this_cpu_root_context(), __oflux_printk_virq);
    local_irq_enable();
    const char *out = ktest_capture_end();

    KT_EXPECT(t, fill > 0);
    KT_EXPECT(t, flush_pending);
    KT_EXPECT_EQ(t, __oflux_printk_fill, 0);
    char want[32];
    snprintf(want, sizeof(want), "tcok: irq %u\n", v.n);
    KT_EXPECT(t, strstr(out, want) != nullptr);

    // Preparing a panic sends everything straight to the log.
    oflux_prepare_panic();
    KT_EXPECT_EQ(t, __oflux_printk_bypass, 1);
    local_irq_disable();
    oflux_raise_irq(v.n);
    KT_EXPECT_EQ(t, __oflux_printk_fill, 0);
    local_irq_enable();
    __oflux_printk_bypass = 0;
}

// ---- Tasks and domains.

// A task that asked to move to the head domain gets its head bit when the
// switch completes, on either side; the switch tail tells where it ended.
void migration_completes_into_the_head_bit(ktest *t)
{
    cok_env env;
    struct thread_info *ti = this_thread_info();
    long state = current->state;
    u32 oflags = ti->oflux_flags;

    current->state = state | TASK_HEAD_MIGRATING;
    hard_local_irq_disable();
    KT_EXPECT_EQ(t, __oflux_switch_tail(), 0); // root: the scheduler goes on
    KT_EXPECT(t, !hard_irqs_disabled());
    KT_EXPECT_EQ(t, current->state, state);
    KT_EXPECT(t, ti->oflux_flags & (1u << TIP_HEAD));

    // Nothing pending: nothing changes.
    ti->oflux_flags = oflags;
    __oflux_complete_domain_migration();
    KT_EXPECT_EQ(t, ti->oflux_flags, oflags);

    current->state = state | TASK_HEAD_MIGRATING;
    __oflux_complete_domain_migration();
    KT_EXPECT_EQ(t, current->state, state);
    KT_EXPECT(t, ti->oflux_flags & (1u << TIP_HEAD));
    KT_EXPECT(t, !hard_irqs_disabled());
    ti->oflux_flags = oflags;

    // Over the head domain the switch is finished there: 1, and hardware
    // interrupts stay off.
    static int tail_result;
    static bool hard_off_after;
    tcok::run_over_head([] {
        tail_result = __oflux_switch_tail();
        hard_off_after = hard_irqs_disabled();
    });
    KT_EXPECT_EQ(t, tail_result, 1);
    KT_EXPECT(t, hard_off_after);
    current->state = state;
    ti->oflux_flags = oflags;
}

struct oflux_vm_notifier test_notifier;
struct oflux_vm_notifier *notified;

void vm_preemption_notifier(ktest *t)
{
    cok_env env;
    notified = nullptr;
    __oflux_notify_vm_preemption(); // none set: nothing
    test_notifier.handler = [](struct oflux_vm_notifier *n) { notified = n; };
    __oflux_this_cpu_data()->vm_notifier = &test_notifier;
    __oflux_notify_vm_preemption();
    __oflux_this_cpu_data()->vm_notifier = nullptr;
    KT_EXPECT(t, notified == &test_notifier);
}

// ---- The older registration interface.

bool entry_over_head;
bool entry_hard_off;
unsigned int entry_virq;

void legacy_entry()
{
    entry_over_head = __oflux_current_domain() == &tcok::domain;
    entry_hard_off = hard_irqs_disabled();
    // Left for the root domain, to be played on the way back.
    oflux_raise_irq(entry_virq);
}

void legacy_registration(ktest *t)
{
    cok_env env(false);
    struct oflux_domain_attr attr;
    memset(&attr, 0xa5, sizeof(attr));
    oflux_init_attr(&attr);
    KT_EXPECT_STREQ(t, attr.name, "anon");
    KT_EXPECT_EQ(t, attr.domid, 1u);
    KT_EXPECT(t, attr.entry == nullptr);
    KT_EXPECT_EQ(t, attr.priority, 100);
    KT_EXPECT(t, attr.pdd == nullptr);

    virq v;
    entry_virq = v.n;
    KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, v.n, root_handler, nullptr, nullptr), 0);
    root_runs = 0;
    int pdd;
    attr.name = "tcok";
    attr.domid = 0x1234;
    attr.priority = -1;
    attr.entry = legacy_entry;
    attr.pdd = &pdd;
    KT_EXPECT_EQ(t, oflux_register_domain(&tcok::domain, &attr), 0);
    KT_EXPECT(t, oflux_head_domain == &tcok::domain);
    KT_EXPECT(t, entry_over_head);
    KT_EXPECT(t, !entry_hard_off);
    KT_EXPECT(t, __oflux_root_p());
    KT_EXPECT_EQ(t, root_runs, 1);
    KT_EXPECT_EQ(t, tcok::domain.legacy.domid, 0x1234u);
    KT_EXPECT_EQ(t, tcok::domain.legacy.priority, 0x7fffffff);
    KT_EXPECT(t, tcok::domain.legacy.pdd == &pdd);

    // A handler through the old call, then none.
    KT_EXPECT_EQ(t, oflux_virtualize_irq(&tcok::domain, v.n, root_handler, nullptr, nullptr, 0xff), 0);
    KT_EXPECT_EQ(t, tcok::domain.irqs[v.n].control, OFLUX_HANDLE_FLAG);
    KT_EXPECT_EQ(t, oflux_virtualize_irq(&tcok::domain, 2330, root_handler, nullptr, nullptr, 0), -22);
    KT_EXPECT_EQ(t, oflux_virtualize_irq(&tcok::domain, v.n, nullptr, nullptr, nullptr, 0), 0);
    KT_EXPECT(t, tcok::domain.irqs[v.n].handler == nullptr);

    KT_EXPECT_EQ(t, oflux_unregister_domain(&tcok::domain), 0);
    KT_EXPECT(t, oflux_head_domain == &oflux_root);
}

int event_a(unsigned int, struct oflux_domain *, void *) { return 1; }
int event_b(unsigned int, struct oflux_domain *, void *) { return 2; }

void legacy_event_handlers(ktest *t)
{
    cok_env env;
    struct oflux_percpu_domain_data *h = __oflux_this_cpu_head_context();
    struct oflux_percpu_domain_data *r = __oflux_this_cpu_root_context();
    int root_saved = r->coflags;
    oflux_set_hooks(&tcok::domain, 0);

    // Bit 31 of the event is ignored.
    KT_EXPECT(t, oflux_catch_event(&tcok::domain, 0x80000005, event_a) == nullptr);
    KT_EXPECT(t, tcok::domain.legacy.handlers[5] == event_a);
    KT_EXPECT_EQ(t, h->coflags & 7, OFLUX_TRAP_E);
    KT_EXPECT(t, oflux_catch_event(&tcok::domain, 5, event_b) == event_a);
    KT_EXPECT(t, oflux_catch_event(&tcok::domain, 41, event_a) == nullptr);
    KT_EXPECT_EQ(t, h->coflags & 7, OFLUX_TRAP_E | OFLUX_SYSCALL_E);
    // Kernel events are not the head domain's to enable.
    KT_EXPECT(t, oflux_catch_event(&tcok::domain, 35, event_a) == nullptr);
    KT_EXPECT_EQ(t, h->coflags & 7, OFLUX_TRAP_E | OFLUX_SYSCALL_E);

    // Event 36 lands in the root domain's table whoever asks.
    KT_EXPECT(t, oflux_catch_event(&tcok::domain, 36, event_a) == nullptr);
    KT_EXPECT(t, oflux_root.legacy.handlers[36] == event_a);
    KT_EXPECT(t, tcok::domain.legacy.handlers[36] == __oflux_null_handler);
    KT_EXPECT_EQ(t, r->coflags & 7, OFLUX_KEVENT_E);
    KT_EXPECT(t, oflux_catch_event(&tcok::domain, 36, nullptr) == event_a);
    KT_EXPECT(t, oflux_root.legacy.handlers[36] == __oflux_null_handler);
    KT_EXPECT_EQ(t, r->coflags & 7, 0);

    // Past the last event: nothing changes.
    KT_EXPECT(t, oflux_catch_event(&tcok::domain, 42, event_a) == nullptr);

    // Clearing the slots turns the enables off again.
    KT_EXPECT(t, oflux_catch_event(&tcok::domain, 5, nullptr) == event_b);
    KT_EXPECT(t, oflux_catch_event(&tcok::domain, 35, nullptr) == event_a);
    KT_EXPECT(t, oflux_catch_event(&tcok::domain, 41, nullptr) == event_a);
    KT_EXPECT_EQ(t, h->coflags & 7, 0);
    r->coflags = root_saved;
}

void per_task_data_keys(ktest *t)
{
    cok_env env;
    int keys[5];
    for (int &k : keys)
        k = oflux_alloc_ptdkey();
    KT_EXPECT_EQ(t, keys[0], 0);
    KT_EXPECT_EQ(t, keys[3], 3);
    KT_EXPECT_EQ(t, keys[4], -1);
    KT_EXPECT_EQ(t, oflux_free_ptdkey(2), 0);
    KT_EXPECT_EQ(t, oflux_alloc_ptdkey(), 2);
    KT_EXPECT_EQ(t, oflux_free_ptdkey(4), -22);
    KT_EXPECT_EQ(t, oflux_free_ptdkey(-1), -22);

    struct thread_info *ti = this_thread_info();
    void *saved = ti->oflux_data.ptd[1];
    int x;
    KT_EXPECT_EQ(t, oflux_set_ptd(1, &x), 0);
    KT_EXPECT(t, oflux_get_ptd(1) == &x);
    KT_EXPECT(t, ti->oflux_data.ptd[1] == &x);
    KT_EXPECT_EQ(t, oflux_set_ptd(4, &x), -22);
    KT_EXPECT_EQ(t, oflux_set_ptd(-1, &x), -22);
    KT_EXPECT(t, oflux_get_ptd(4) == nullptr);
    ti->oflux_data.ptd[1] = saved;

    for (int k = 0; k < 4; k++)
        KT_EXPECT_EQ(t, oflux_free_ptdkey(k), 0);
    KT_EXPECT_EQ(t, oflux_alloc_ptdkey(), 0); // all free again
    oflux_free_ptdkey(0);
}

// Misuse that stops the kernel, one boot each: registering the root
// domain ("ktest.cok_register_root"), registering through the older call
// with a priority other than -1 ("ktest.cok_register_priority"), from
// the head domain ("ktest.cok_register_from_head"), unregistering a domain that is not the head ("ktest.cok_unregister_other").
void misuse_stops_the_kernel(ktest *t)
{
    // Allocated, not static: the test image must leave the ISA DMA zone room.
    static struct oflux_domain *other =
        static_cast<struct oflux_domain *>(kzalloc(sizeof(struct oflux_domain), GFP_KERNEL_CTX));
    BUG_ON(!other);
    if (ktest_cmdline_has("ktest.cok_register_root")) {
        cok_env env(false);
        printk(KERN_INFO "ktest: registering the root domain as head\n");
        oflux_register_head(&oflux_root, "root");
    } else if (ktest_cmdline_has("ktest.cok_register_priority")) {
        cok_env env(false);
        struct oflux_domain_attr attr;
        oflux_init_attr(&attr);
        printk(KERN_INFO "ktest: registering with priority %d\n", attr.priority);
        oflux_register_domain(&tcok::domain, &attr);
    } else if (ktest_cmdline_has("ktest.cok_register_from_head")) {
        cok_env env;
        printk(KERN_INFO "ktest: registering from the head domain\n");
        tcok::run_over_head([] { oflux_register_head(other, "other"); });
    } else if (ktest_cmdline_has("ktest.cok_unregister_other")) {
        cok_env env;
        printk(KERN_INFO "ktest: unregistering a domain that is not the head\n");
        oflux_unregister_head(other);
    } else {
        return;
    }
    ktest_fail(t, __FILE__, __LINE__, "the misuse went on");
}

} // namespace

KTEST_SUITE(cokernel,
            KTEST_CASE(register_and_unregister_head),
            KTEST_CASE(head_irq_preempts_stalled_root),
            KTEST_CASE(stalled_head_logs_until_unstall),
            KTEST_CASE(ownership_of_irqs),
            KTEST_CASE(trap_hook_consumes_or_declines),
            KTEST_CASE(mayday_reaches_the_hook_over_head_only),
            KTEST_CASE(syscall_and_kevent_hooks),
            KTEST_CASE(hook_enables),
            KTEST_CASE(critical_section_on_one_cpu),
            KTEST_CASE(posted_work_runs_once_in_order),
            KTEST_CASE(post_keeps_the_callers_interrupt_state),
            KTEST_CASE(work_that_does_not_fit_is_dropped),
            KTEST_CASE(head_printk_reaches_the_log_through_root),
            KTEST_CASE(migration_completes_into_the_head_bit),
            KTEST_CASE(vm_preemption_notifier),
            KTEST_CASE(legacy_registration),
            KTEST_CASE(legacy_event_handlers),
            KTEST_CASE(per_task_data_keys),
            KTEST_CASE(misuse_stops_the_kernel));
