// Running a function on a set of CPUs.
//
// Every CPU owns a lock-free queue of call_single_data records.  Any CPU
// adds to it with a compare-and-exchange; only the owner takes from it, the
// whole list at once, in its call-function IPI handler (or when it dies).
// A single-target request sends its IPI only when it found the queue
// empty: the one IPI already on its way drains whatever joins the queue
// before the target gets to it.
//
// Records come from the caller (the async form), the caller's stack (a
// waited single call), this CPU's csd_data (an unwaited single call) or
// this CPU's cfd_data slots (one per target of a many-target call).  None
// is allocated on a call path; the cfd_data slots are allocated when a CPU
// is prepared to come up.  A record is reused only after its lock bit
// dropped, which the target clears after the function returned.
#include <tovix/bug.h>
#include <tovix/export.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/hardirq.h>
#include <tovix/hardirq_inline.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/ipi.h>
#include <tovix/x86/irq_vectors.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>

struct pt_regs;

DEFINE_PER_CPU(struct llist_head, call_single_queue);

namespace {

struct call_function_data {
    struct call_single_data *csd; // one slot per target CPU
    struct cpumask cpumask;       // the current targets
};

DEFINE_PER_CPU(struct call_single_data, csd_data);
DEFINE_PER_CPU(struct call_function_data, cfd_data);

inline void full_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// A CPU mask is one word here: the many-target call works on that word,
// not through the generic bitmap walks, which cost more than the call's
// own work.
static_assert(sizeof(struct cpumask) == sizeof(bitmap_word), "a CPU mask is one word");

inline bitmap_word mask_word(const struct cpumask *m) { return __atomic_load_n(&cpumask_bits(m)[0], __ATOMIC_RELAXED); }

inline unsigned int lowest_cpu(bitmap_word w) { return (unsigned int)__builtin_ctzl(w); }

inline u16 csd_flags(const struct call_single_data *csd)
{
    return __atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE);
}

// Until the target drops the lock bit, the record and what its function
// reads through info still belong to the call.
void csd_lock_wait(struct call_single_data *csd)
{
    while (csd_flags(csd) & CSD_FLAG_LOCK)
        cpu_relax();
}

void csd_lock(struct call_single_data *csd)
{
    csd_lock_wait(csd);
    // A new use starts unwaited; the caller adds the wait bit itself.
    __atomic_store_n(&csd->flags, (u16)((csd->flags & ~CSD_FLAG_WAIT) | CSD_FLAG_LOCK), __ATOMIC_RELAXED);
    // Nobody may see the new func and info before the lock bit.
    full_barrier();
}

// The release store is the barrier: whatever the function read or wrote
// is ordered before the owner sees the lock bit drop (with its acquire
// load in csd_lock_wait), and nothing after it needs ordering.
inline void csd_unlock(struct call_single_data *csd)
{
    u16 flags = __atomic_load_n(&csd->flags, __ATOMIC_RELAXED);
    WARN_ON((flags & CSD_FLAG_WAIT) && !(flags & CSD_FLAG_LOCK));
    __atomic_store_n(&csd->flags, (u16)(flags & ~CSD_FLAG_LOCK), __ATOMIC_RELEASE);
}

// Adds csd to cpu's queue; true when the queue was empty, so that the
// caller owes the IPI.  The compare-and-exchange is a full barrier: the
// record's func, info and flags are visible before the target can find it.
inline bool queue_csd(struct call_single_data *csd, int cpu)
{
    struct llist_head *head = &per_cpu(call_single_queue, cpu);
    struct llist_node *first = __atomic_load_n(&head->first, __ATOMIC_RELAXED);
    do {
        csd->llist.next = first;
    } while (!__atomic_compare_exchange_n(&head->first, &first, &csd->llist, true, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return !first;
}

// The call-function IPI to a CPU the caller has just seen online, with
// preemption off.  The native send goes in line, without a second look at
// the online mask; a replaced hook (a test counting IPIs) is called.
__always_inline void send_call_function_single_ipi(int cpu)
{
    if (likely(smp_ops.send_call_func_single_ipi == native_send_call_func_single_ipi) &&
        __send_IPI_single_fast(cpu, CALL_FUNCTION_SINGLE_VECTOR))
        return;
    smp_ops.send_call_func_single_ipi(cpu);
}

void run_stalled(smp_call_func_t func, void *info)
{
    unsigned long flags;
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
}

int generic_exec_single(int cpu, struct call_single_data *csd, smp_call_func_t func, void *info, int wait)
{
    if (cpu == raw_smp_processor_id()) {
        run_stalled(func, info);
        return 0;
    }
    // nr_cpu_ids is at most a word's bits: the online bit read in place.
    if ((unsigned int)cpu >= nr_cpu_ids || !((mask_word(cpu_online_mask) >> cpu) & 1))
        return -ENXIO;

    struct call_single_data on_stack;
    if (!csd && wait) {
        // A record of this call alone, which nobody can see before it is
        // queued: it starts locked and waited, with nothing to wait for.
        on_stack.func = func;
        on_stack.info = info;
        on_stack.flags = CSD_FLAG_LOCK | CSD_FLAG_WAIT;
        csd = &on_stack;
    } else {
        if (!csd) {
            csd = this_cpu_ptr(&csd_data);
            csd_lock(csd);
            csd->func = func;
            csd->info = info;
        }
        if (wait)
            __atomic_fetch_or(&csd->flags, (u16)CSD_FLAG_WAIT, __ATOMIC_SEQ_CST);
    }

    // The IPI goes only to an empty queue: one already sent drains
    // everything queued until the target takes the list.
    if (queue_csd(csd, cpu))
        send_call_function_single_ipi(cpu);

    // The target cannot have run it yet: pause before the first look.
    if (wait) {
        do
            cpu_relax();
        while (csd_flags(csd) & CSD_FLAG_LOCK);
    }
    return 0;
}

// A call made with the root stalled on an online CPU can deadlock against
// a CPU that waits on this one with its root stalled too.
// The stall bit first: it is the one almost always clear.
__always_inline void warn_if_stalled(int this_cpu, bool early_ok)
{
    WARN_ON_ONCE(irqs_disabled() && cpu_online((unsigned int)this_cpu) && !oops_in_progress &&
                 !(early_ok && early_boot_irqs_disabled));
}

int hotplug_cfd(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    struct call_function_data *cfd = &per_cpu(cfd_data, cpu);

    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN:
        cpumask_clear(&cfd->cpumask);
        if (!cfd->csd) {
            cfd->csd = (struct call_single_data *)kzalloc(sizeof(*cfd->csd) * NR_CPUS, GFP_KERNEL_CTX);
            if (!cfd->csd)
                return notifier_from_errno(-ENOMEM);
        }
        break;
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED_FROZEN:
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        kfree(cfd->csd);
        cfd->csd = nullptr;
        break;
    case CPU_DYING:
    case CPU_DYING_FROZEN:
        // The dying CPU runs what is still queued for it, so no request
        // is lost; it is offline already, and that is expected here.
        flush_smp_call_function_queue(false);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block hotplug_cfd_notifier = {
    .notifier_call = hotplug_cfd,
    .next = nullptr,
    .priority = 0,
};

void do_nothing(void *) {}

__always_inline void drain_queue(bool warn_cpu_offline)
{
    static bool warned;
    WARN_ON(!irqs_disabled());

    struct llist_node *entry = llist_del_all(this_cpu_ptr(&call_single_queue));
    // Mostly one record: nothing to reverse.
    if (entry && entry->next)
        entry = llist_reverse_order(entry);

    int cpu = raw_smp_processor_id();
    if (unlikely(warn_cpu_offline && entry && !((mask_word(cpu_online_mask) >> cpu) & 1) && !warned)) {
        warned = true;
        WARN(1, "IPI on offline CPU %d\n", cpu);
        struct call_single_data *csd;
        llist_for_each_entry(csd, entry, llist)
            pr_warn("IPI callback %pS sent to offline CPU\n", (void *)csd->func);
    }

    // The owner may reuse a record the moment it is unlocked: read the
    // next link first.
    while (entry) {
        struct llist_node *next = entry->next;
        struct call_single_data *csd = llist_entry(entry, struct call_single_data, llist);
        csd->func(csd->info);
        csd_unlock(csd);
        entry = next;
    }
}

} // namespace

extern "C" {

void flush_smp_call_function_queue(bool warn_cpu_offline) { drain_queue(warn_cpu_offline); }

// The drain as the call-function IPIs' handlers run it, the offline
// warning armed.
void generic_smp_call_function_single_interrupt(void) { drain_queue(true); }

// The root handlers of both call-function IPIs (the pipeline acknowledged
// the vector).  They live beside the queue they drain so that the drain and
// the hard-interrupt bracket run in one frame: the work is about as long
// as the calls and frames of a handler, a drain and the bracket would be.
void smp_call_function_single_interrupt(struct pt_regs *)
{
    __irq_enter();
    drain_queue(true);
    inc_irq_stat(irq_call_count);
    __irq_exit();
}

// The many-CPU IPI drains the same queue.
void smp_call_function_interrupt(struct pt_regs *) __attribute__((alias("smp_call_function_single_interrupt")));

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
    preempt_disable();
    warn_if_stalled(raw_smp_processor_id(), false);
    int err = generic_exec_single(cpu, nullptr, func, info, wait);
    preempt_enable();
    return err;
}

int smp_call_function_single_async(int cpu, struct call_single_data *csd)
{
    preempt_disable();
    // The caller owns the record until the target unlocks it.
    csd_lock(csd);
    int err = generic_exec_single(cpu, csd, csd->func, csd->info, 0);
    if (err || cpu == raw_smp_processor_id())
        csd_unlock(csd);
    preempt_enable();
    return err;
}

int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
    preempt_disable();
    unsigned int cpu = (unsigned int)raw_smp_processor_id();
    // One memory node: any online CPU of the mask is as near as another.
    if (!cpumask_test_cpu(cpu, mask))
        cpu = cpumask_first_and(mask, cpu_online_mask);
    int err = smp_call_function_single((int)cpu, func, info, wait);
    preempt_enable();
    return err;
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    int this_cpu = raw_smp_processor_id();
    warn_if_stalled(this_cpu, true);

    // One look at the online CPUs: a CPU that goes offline after it
    // still drains what was queued for it while it dies.
    bitmap_word targets = mask_word(mask) & mask_word(cpu_online_mask) & ~((bitmap_word)1 << this_cpu);
    if (!targets)
        return;
    if (!(targets & (targets - 1))) {
        smp_call_function_single((int)lowest_cpu(targets), func, info, wait);
        return;
    }

    struct call_function_data *cfd = this_cpu_ptr(&cfd_data);
    cpumask_bits(&cfd->cpumask)[0] = targets;

    for (bitmap_word left = targets; left; left &= left - 1) {
        unsigned int cpu = lowest_cpu(left);
        struct call_single_data *csd = &cfd->csd[cpu];
        csd_lock(csd);
        csd->func = func;
        csd->info = info;
        if (wait)
            __atomic_fetch_or(&csd->flags, (u16)CSD_FLAG_WAIT, __ATOMIC_SEQ_CST);
        queue_csd(csd, (int)cpu);
    }

    // Every target gets the IPI, whether its queue was empty or not.
    smp_ops.send_call_func_ipi(&cfd->cpumask);

    if (wait)
        for (bitmap_word left = targets; left; left &= left - 1)
            csd_lock_wait(&cfd->csd[lowest_cpu(left)]);
}

int smp_call_function(smp_call_func_t func, void *info, int wait)
{
    preempt_disable();
    smp_call_function_many(cpu_online_mask, func, info, wait);
    preempt_enable();
    return 0;
}

int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
    preempt_disable();
    smp_call_function_many(cpu_online_mask, func, info, wait);
    run_stalled(func, info);
    preempt_enable();
    return 0;
}
EXPORT_SYMBOL(on_each_cpu);

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    preempt_disable();
    int this_cpu = raw_smp_processor_id();
    smp_call_function_many(mask, func, info, wait);
    if (mask_word(mask) & ((bitmap_word)1 << this_cpu))
        run_stalled(func, info);
    preempt_enable();
}

void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait, gfp_t)
{
    // A mask is one word here: it lives on the stack, and no allocation
    // can fail.
    struct cpumask cpus;
    cpumask_clear(&cpus);
    preempt_disable();
    unsigned int cpu;
    for_each_online_cpu(cpu)
        if (cond_func((int)cpu, info))
            cpumask_set_cpu(cpu, &cpus);
    on_each_cpu_mask(&cpus, func, info, wait);
    preempt_enable();
}

void kick_all_cpus_sync(void)
{
    // Whatever this CPU wrote is visible before any other CPU returns
    // from its interrupt.
    full_barrier();
    smp_call_function(do_nothing, nullptr, 1);
}

void __init call_function_init(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        init_llist_head(&per_cpu(call_single_queue, cpu));
    // Every possible CPU's records now, not only the boot CPU's: a CPU
    // that comes up keeps them, so no bring-up can fail for want of them.
    for_each_possible_cpu(cpu)
        hotplug_cfd(&hotplug_cfd_notifier, CPU_UP_PREPARE, (void *)(long)cpu);
    register_cpu_notifier(&hotplug_cfd_notifier);
}

void setup_nr_cpu_ids(void)
{
    nr_cpu_ids = (unsigned int)find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS) + 1;
}

} // extern "C"

// ---- Start-up: how many CPUs to bring up, and bringing them up.

#include <tovix/cpu.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/smpboot.h>
#include <tovix/x86/smp.h>

namespace {

// "nosmp": the boot CPU alone.  Its interrupt set-up stays the same as on
// a machine of many (local APIC, APIC timer, I/O APIC).
int __init nosmp(char *)
{
    setup_max_cpus = 0;
    return 0;
}

// "nr_cpus=N": fewer possible CPUs than the firmware offers.
int __init nrcpus(char *str)
{
    int nr_cpus;
    if (!str || kstrtoint(str, 0, &nr_cpus))
        return -EINVAL;
    if (nr_cpus > 0 && (unsigned int)nr_cpus < nr_cpu_ids)
        nr_cpu_ids = (unsigned int)nr_cpus;
    return 0;
}

// "maxcpus=N": at most N CPUs brought up at boot; 0 means no SMP.
int __init maxcpus(char *str)
{
    unsigned int n;
    if (!str || kstrtouint(str, 0, &n))
        return -EINVAL;
    setup_max_cpus = n;
    return 0;
}

} // namespace
early_param("nosmp", nosmp);
early_param("nr_cpus", nrcpus);
early_param("maxcpus", maxcpus);

extern "C" void __init smp_init(void)
{
    idle_threads_init();

    // Lowest first, until the limit is reached; a CPU that fails to come
    // up is left behind and the next one is tried.
    unsigned int cpu;
    for_each_present_cpu(cpu) {
        if (num_online_cpus() >= setup_max_cpus)
            break;
        if (!cpu_online(cpu))
            cpu_up(cpu);
    }

    smp_announce();
    smp_cpus_done(setup_max_cpus);
}
