// Call chains of samples: the per-CPU entries the architecture's stack
// walkers fill, which exist only while some event samples call chains,
// and the choice of the kernel and user sections of each chain.
//
// perf_callchain runs in the overflow path, NMI included: it reads the
// entry set under RCU and guards each CPU's four context levels (task,
// softirq, hardirq, NMI) against nesting, so an interrupt's chain never
// overwrites the one it interrupted.  The set is replaced only under
// callchain_mutex, from process context.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/mutex.h>
#include <tovix/percpu.h>
#include <tovix/perf_event.h>
#include <tovix/preempt.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/x86/ptrace.h>

namespace {

// Context levels, each with its own entry on every CPU.
constexpr int CALLCHAIN_LEVELS = 4;
static_assert(sizeof(struct perf_callchain_entry) * CALLCHAIN_LEVELS == 4096);

struct callchain_cpus_entries {
    struct callback_head callback_head;
    struct perf_callchain_entry *cpu_entries[]; // nr_cpu_ids blocks of CALLCHAIN_LEVELS
};

DEFINE_PER_CPU(int[CALLCHAIN_LEVELS], callchain_recursion);
atomic_t nr_callchain_events;
DEFINE_MUTEX(callchain_mutex);
struct callchain_cpus_entries *callchain_cpus_entries;

void release_callchain_buffers_rcu(struct callback_head *head)
{
    auto *entries = container_of(head, struct callchain_cpus_entries, callback_head);
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        kfree(entries->cpu_entries[cpu]);
    kfree(entries);
}

int alloc_callchain_buffers()
{
    size_t size = sizeof(struct callchain_cpus_entries) + nr_cpu_ids * sizeof(struct perf_callchain_entry *);
    auto *entries = static_cast<struct callchain_cpus_entries *>(kzalloc(size, GFP_KERNEL_CTX));
    if (!entries)
        return -ENOMEM;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        entries->cpu_entries[cpu] = static_cast<struct perf_callchain_entry *>(
            kzalloc(sizeof(struct perf_callchain_entry) * CALLCHAIN_LEVELS, GFP_KERNEL_CTX));
        if (!entries->cpu_entries[cpu]) {
            for (unsigned int i = 0; i < nr_cpu_ids; i++)
                kfree(entries->cpu_entries[i]);
            kfree(entries);
            return -ENOMEM;
        }
    }
    rcu_assign_pointer(callchain_cpus_entries, entries);
    return 0;
}

int recursion_level()
{
    if (in_nmi())
        return 3;
    if (in_irq())
        return 2;
    if (in_softirq())
        return 1;
    return 0;
}

// The level's guard on this CPU, or -1 when that level is already
// collecting.  Preemption is disabled by the overflow path's callers.
int get_recursion_context(int *recursion)
{
    int rctx = recursion_level();
    if (recursion[rctx])
        return -1;
    recursion[rctx]++;
    barrier();
    return rctx;
}

void put_recursion_context(int *recursion, int rctx)
{
    barrier();
    recursion[rctx]--;
}

} // namespace

extern "C" {

int get_callchain_buffers(void)
{
    int err = 0;
    mutex_lock(&callchain_mutex);
    int count = atomic_add_return(1, &nr_callchain_events);
    if (WARN_ON_ONCE(count < 1)) {
        err = -EINVAL;
    } else if (count > 1) {
        // A set exists unless an earlier allocation failed.
        if (!callchain_cpus_entries)
            err = -ENOMEM;
    } else {
        err = alloc_callchain_buffers();
    }
    if (err)
        atomic_dec(&nr_callchain_events);
    mutex_unlock(&callchain_mutex);
    return err;
}

void put_callchain_buffers(void)
{
    if (atomic_dec_and_mutex_lock(&nr_callchain_events.counter, &callchain_mutex)) {
        struct callchain_cpus_entries *entries = callchain_cpus_entries;
        rcu_assign_pointer(callchain_cpus_entries, nullptr);
        mutex_unlock(&callchain_mutex);
        if (entries)
            call_rcu(&entries->callback_head, release_callchain_buffers_rcu);
    }
}

struct perf_callchain_entry *perf_callchain(struct perf_event *event, struct pt_regs *regs)
{
    bool kernel = !event->attr.exclude_callchain_kernel;
    bool user = !event->attr.exclude_callchain_user;
    if (!kernel && !user)
        return nullptr;

    int *recursion = *this_cpu_ptr(&callchain_recursion);
    int rctx = get_recursion_context(recursion);
    if (rctx < 0)
        return nullptr;
    struct callchain_cpus_entries *entries = rcu_dereference(callchain_cpus_entries);
    if (!entries) {
        put_recursion_context(recursion, rctx);
        return nullptr;
    }
    struct perf_callchain_entry *entry = &entries->cpu_entries[raw_smp_processor_id()][rctx];
    entry->nr = 0;

    if (kernel && regs && !user_mode(regs)) {
        perf_callchain_store(entry, (u64)PERF_CONTEXT_KERNEL);
        perf_callchain_kernel(entry, regs);
    }
    if (user) {
        struct pt_regs *uregs = nullptr;
        if (regs && user_mode(regs))
            uregs = regs;
        else if (current->mm)
            uregs = task_pt_regs(current);
        // Another task's user stack is not ours to walk.
        bool other_task = event->ctx && event->ctx->task && event->ctx->task != current;
        if (uregs && !other_task) {
            perf_callchain_store(entry, (u64)PERF_CONTEXT_USER);
            perf_callchain_user(entry, uregs);
        }
    }
    put_recursion_context(recursion, rctx);
    return entry;
}

} // extern "C"
