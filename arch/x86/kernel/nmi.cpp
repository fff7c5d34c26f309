// NMI handling: four lists of registered handlers, the chipset's reason
// port for system errors, and the report of NMIs nobody claims.
//
// The NMI entry calls do_nmi directly, past the interrupt pipeline: an NMI
// may interrupt the pipeline itself, a head-domain task, or code with the
// root stage stalled or not.  So do_nmi stalls the root stage for the
// handlers' sake and restores it, puts back the pipeline's saved fault
// address when a handler faulted, and serialises NMIs nested on one CPU
// with a latch: the processor lets a second NMI in once the first's IRET
// ran, and on this 32-bit build a fault inside a handler (its IRET) opens
// that door early.
#include <tovix/bug.h>
#include <tovix/debugfs.h>
#include <tovix/delay.h>
#include <tovix/edac.h>
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/init.h>
#include <tovix/kprobes.h>
#include <tovix/list.h>
#include <tovix/math64.h>
#include <tovix/nmi.h>
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/rcutree.h>
#include <tovix/sched_clock.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/x86/io.h>
#include <tovix/x86/mc146818rtc.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/stacktrace.h>
#include <tovix/x86/traps.h>
#include <tovix/x86/x86_init.h>

#define NMI_REASON_SERR 0x80
#define NMI_REASON_IOCHK 0x40
#define NMI_REASON_MASK (NMI_REASON_SERR | NMI_REASON_IOCHK)
#define NMI_REASON_PORT 0x61
#define NMI_REASON_CLEAR_SERR 0x04
#define NMI_REASON_CLEAR_IOCHK 0x08
#define NMI_REASON_CLEAR_MASK 0x0f

// The preemption-count units of NMI context: the NMI field and one hard
// interrupt.
#define NMI_CONTEXT_OFFSET (NMI_OFFSET + HARDIRQ_OFFSET)

extern "C" {

int ignore_nmis;
int unknown_nmi_panic;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;
u64 nmi_longest_ns = 1000000;

} // extern "C"

DEFINE_PER_CPU(struct nmi_stats, nmi_stats);
DEFINE_PER_CPU(unsigned long, last_nmi_rip);
DEFINE_PER_CPU(bool, swallow_nmi);
DEFINE_PER_CPU(enum nmi_states, nmi_state);
DEFINE_PER_CPU(unsigned long, nmi_cr2);

namespace {

struct nmi_desc {
    spinlock_t lock;
    struct list_head head;
};

nmi_desc nmi_descs[NMI_MAX] = {
    {__SPIN_LOCK_UNLOCKED(nmi_descs[0].lock), LIST_HEAD_INIT(nmi_descs[0].head)},
    {__SPIN_LOCK_UNLOCKED(nmi_descs[1].lock), LIST_HEAD_INIT(nmi_descs[1].head)},
    {__SPIN_LOCK_UNLOCKED(nmi_descs[2].lock), LIST_HEAD_INIT(nmi_descs[2].head)},
    {__SPIN_LOCK_UNLOCKED(nmi_descs[3].lock), LIST_HEAD_INIT(nmi_descs[3].head)},
};

// Taken in NMI context, never by code an NMI can interrupt on the same
// CPU: a bare processor lock, no pipeline or preemption bookkeeping.
arch_spinlock_t nmi_reason_lock = __ARCH_SPIN_LOCK_UNLOCKED;

// This CPU's copy of a per-CPU variable; NMI context cannot move.
template <typename T> T *cpu_var(T &var) { return this_cpu_ptr(&var); }

void nmi_max_handler(struct irq_work *w)
{
    struct nmiaction *a = container_of(w, struct nmiaction, irq_work);
    u64 whole_msecs = READ_ONCE(a->max_duration);
    int remainder_ns = do_div(whole_msecs, (1000 * 1000));
    remainder_ns /= 1000;
    if (printk_ratelimit())
        pr_info("INFO: NMI handler (%ps) took too long to run: %lld.%03d msecs\n", (void *)a->handler,
                (long long)whole_msecs, remainder_ns);
}

int nmi_handle(unsigned int type, struct pt_regs *regs)
{
    nmi_desc *desc = &nmi_descs[type];
    struct nmiaction *a;
    int handled = 0;

    rcu_read_lock();
    // Every handler runs: NMIs are edge-triggered, so one NMI may stand
    // for several sources' events and a claim by one says nothing of the
    // others.
    list_for_each_entry_rcu(a, &desc->head, list) {
        u64 delta = sched_clock();
        int thishandled = a->handler(type, regs);
        handled += thishandled;
        delta = sched_clock() - delta;
        if (delta < nmi_longest_ns || delta < a->max_duration)
            continue;
        a->max_duration = delta;
        irq_work_queue(&a->irq_work);
    }
    rcu_read_unlock();
    return handled;
}
NOKPROBE_SYMBOL(nmi_handle);

bool cmos_held_by_this_cpu(unsigned long v) { return (v >> 8) == (unsigned long)raw_smp_processor_id() + 1; }

// The NMI line is edge-triggered: toggling the NMI-mask bit of the CMOS
// index port re-arms it.  The index port is shared with the clock code, so
// its lock is taken, unless this CPU was interrupted holding it, in which
// case the index it had selected is put back.
void reassert_nmi(void)
{
    unsigned long held = __atomic_load_n(&cmos_lock, __ATOMIC_RELAXED);
    bool mine = held && cmos_held_by_this_cpu(held);
    if (!mine) {
        unsigned long val = ((unsigned long)(raw_smp_processor_id() + 1) << 8);
        for (;;) {
            while (__atomic_load_n(&cmos_lock, __ATOMIC_RELAXED))
                __asm__ __volatile__("pause" ::: "memory");
            if (__sync_bool_compare_and_swap(&cmos_lock, 0ul, val))
                break;
        }
    }
    outb(0x8f, 0x70);
    inb(0x71);
    outb(0x0f, 0x70);
    inb(0x71);
    if (mine)
        outb((unsigned char)(held & 0xff), 0x70);
    else
        __atomic_store_n(&cmos_lock, 0ul, __ATOMIC_RELEASE);
}

void pci_serr_error(unsigned char reason, struct pt_regs *regs)
{
    if (nmi_handle(NMI_SERR, regs))
        return;
    pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason, raw_smp_processor_id());
    // A memory-error reporting driver that counted itself in takes the
    // error and decides; without one the choice below stands.
    if (edac_handler_set()) {
        edac_atomic_assert_error();
        return;
    }
    if (panic_on_unrecovered_nmi)
        panic("NMI: Not continuing");
    pr_emerg("Dazed and confused, but trying to continue\n");
    outb((reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_SERR, NMI_REASON_PORT);
}
NOKPROBE_SYMBOL(pci_serr_error);

void io_check_error(unsigned char reason, struct pt_regs *regs)
{
    if (nmi_handle(NMI_IO_CHECK, regs))
        return;
    pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason, raw_smp_processor_id());
    show_regs(regs);
    if (panic_on_io_nmi)
        panic("NMI IOCK error: Not continuing");
    // Hold the check cleared and disabled for two seconds: a source that
    // keeps asserting it would otherwise fill the machine with NMIs.
    reason = (reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_IOCHK;
    outb(reason, NMI_REASON_PORT);
    for (int i = 19999; i; i--) {
        touch_nmi_watchdog();
        udelay(100);
    }
    reason &= ~NMI_REASON_CLEAR_IOCHK;
    outb(reason, NMI_REASON_PORT);
}
NOKPROBE_SYMBOL(io_check_error);

void unknown_nmi_error(unsigned char reason, struct pt_regs *regs)
{
    int handled = nmi_handle(NMI_UNKNOWN, regs);
    if (handled) {
        cpu_var(nmi_stats)->unknown += handled;
        return;
    }
    cpu_var(nmi_stats)->unknown++;
    pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason, raw_smp_processor_id());
    pr_emerg("Do you have a strange power saving mode enabled?\n");
    if (unknown_nmi_panic || panic_on_unrecovered_nmi)
        panic("NMI: Not continuing");
    pr_emerg("Dazed and confused, but trying to continue\n");
}
NOKPROBE_SYMBOL(unknown_nmi_error);

void default_do_nmi(struct pt_regs *regs)
{
    // The second of two NMIs that arrived back to back interrupts the
    // same instruction; when the first one's handlers found two events,
    // this one is the echo of the second and nobody will claim it.
    bool b2b = false;
    if (regs->ip == this_cpu_read(last_nmi_rip))
        b2b = true;
    else
        this_cpu_write(swallow_nmi, false);
    this_cpu_write(last_nmi_rip, regs->ip);

    int handled = nmi_handle(NMI_LOCAL, regs);
    cpu_var(nmi_stats)->normal += handled;
    if (handled) {
        if (handled > 1)
            this_cpu_write(swallow_nmi, true);
        return;
    }

    // The reason port is the chipset's, not this CPU's: one CPU reads and
    // clears it at a time.
    arch_spin_lock(&nmi_reason_lock);
    unsigned char reason = x86_platform.get_nmi_reason();
    if (reason & NMI_REASON_MASK) {
        if (reason & NMI_REASON_SERR)
            pci_serr_error(reason, regs);
        else
            io_check_error(reason, regs);
        reassert_nmi();
        cpu_var(nmi_stats)->external++;
        arch_spin_unlock(&nmi_reason_lock);
        return;
    }
    arch_spin_unlock(&nmi_reason_lock);

    if (b2b && this_cpu_read(swallow_nmi))
        cpu_var(nmi_stats)->swallow++;
    else
        unknown_nmi_error(reason, regs);
}
NOKPROBE_SYMBOL(default_do_nmi);

__always_inline void nmi_preempt_count_add(int val)
{
    __asm__ __volatile__("addl %1, %%fs:%0" : "+m"(__preempt_count) : "ri"(val) : "memory", "cc");
}

} // namespace

extern "C" {

int __register_nmi_handler(unsigned int type, struct nmiaction *action)
{
    if (!action->handler)
        return -EINVAL;
    nmi_desc *desc = &nmi_descs[type];
    init_irq_work(&action->irq_work, nmi_max_handler);

    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    // These types serve one source each: a second claimant is a conflict
    // worth a warning, but it is still called.
    WARN_ON_ONCE(type == NMI_UNKNOWN && !list_empty(&desc->head));
    WARN_ON_ONCE(type == NMI_SERR && !list_empty(&desc->head));
    WARN_ON_ONCE(type == NMI_IO_CHECK && !list_empty(&desc->head));
    if (action->flags & NMI_FLAG_FIRST)
        list_add_rcu(&action->list, &desc->head);
    else
        list_add_tail_rcu(&action->list, &desc->head);
    spin_unlock_irqrestore(&desc->lock, flags);
    return 0;
}

void unregister_nmi_handler(unsigned int type, const char *name)
{
    nmi_desc *desc = &nmi_descs[type];
    struct nmiaction *n;
    unsigned long flags;

    spin_lock_irqsave(&desc->lock, flags);
    list_for_each_entry_rcu(n, &desc->head, list) {
        if (!strcmp(n->name, name)) {
            // An NMI handler removing itself would wait below for its own end.
            WARN(in_nmi(), "Trying to free NMI (%s) from NMI context!\n", n->name);
            list_del_rcu(&n->list);
            break;
        }
    }
    spin_unlock_irqrestore(&desc->lock, flags);
    synchronize_rcu();
}

void do_nmi(struct pt_regs *regs, long)
{
    struct oflux_percpu_data *pd = __oflux_this_cpu_data();

    if (this_cpu_read(nmi_state) != NMI_NOT_RUNNING) {
        this_cpu_write(nmi_state, NMI_LATCHED);
        return;
    }
    this_cpu_write(nmi_state, NMI_EXECUTING);
    this_cpu_write(nmi_cr2, this_cpu_read(__oflux_cr2));

    do {
        // Root code the handlers call must see its interrupts disabled,
        // whatever the interrupted code had.
        pd->nmi_state = pd->root.status;
        pd->root.status |= OFLUX_STALL_FLAG;

        BUG_ON(in_nmi());
        nmi_preempt_count_add((int)NMI_CONTEXT_OFFSET);
        rcu_nmi_enter();
        inc_irq_stat(__nmi_count);

        if (!ignore_nmis)
            default_do_nmi(regs);

        rcu_nmi_exit();
        BUG_ON(!in_nmi());
        nmi_preempt_count_add(-(int)NMI_CONTEXT_OFFSET);
        if (!(pd->nmi_state & OFLUX_STALL_FLAG))
            pd->root.status &= ~OFLUX_STALL_FLAG;

        // A handler's own page fault overwrote the address the
        // interrupted fault handler may still be about to read.
        if (unlikely(this_cpu_read(nmi_cr2) != this_cpu_read(__oflux_cr2)))
            this_cpu_write(__oflux_cr2, this_cpu_read(nmi_cr2));

        // One instruction: an NMI let in by a handler's fault between a
        // read and a write would have its latch lost.
        __asm__ __volatile__("decl %%fs:%0" : "+m"(nmi_state) : : "memory", "cc");
    } while (this_cpu_read(nmi_state) != NMI_NOT_RUNNING);
}
NOKPROBE_SYMBOL(do_nmi);

void stop_nmi(void) { __atomic_fetch_add(&ignore_nmis, 1, __ATOMIC_SEQ_CST); }

void restart_nmi(void) { __atomic_fetch_sub(&ignore_nmis, 1, __ATOMIC_SEQ_CST); }

void local_touch_nmi(void) { this_cpu_write(last_nmi_rip, 0ul); }

} // extern "C"

namespace {

int __init setup_unknown_nmi_panic(char *)
{
    unknown_nmi_panic = 1;
    return 1;
}
__setup("unknown_nmi_panic", setup_unknown_nmi_panic);

int __init nmi_warning_debugfs(void)
{
    debugfs_create_u64("nmi_longest_ns", 0644, arch_debugfs_dir(), &nmi_longest_ns);
    return 0;
}
fs_initcall(nmi_warning_debugfs);

} // namespace
