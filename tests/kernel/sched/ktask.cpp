// Test tasks: see ktask.h.
#include "ktask.h"

#include <tovix/cred.h>
#include <tovix/nsproxy.h>

#include "../../../kernel/sched/sched.h"

#include <tovix/bug.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/preempt.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/thread_info.h>

extern "C" int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long arg, struct task_struct *p);

namespace {

struct ktask {
    struct task_struct task;
    int (*fn)(void *);
    void *arg;
    int result;
    int done;
    struct task_struct *waiter;
};

ktask *to_ktask(task_struct *t) { return container_of(t, ktask, task); }

int next_pid = 100;

// Runs fn, then does what exit does last: wake whoever waits, become dead
// and leave the CPU for good.
int ktask_body(void *data)
{
    auto *k = static_cast<ktask *>(data);
    k->result = k->fn(k->arg);
    preempt_disable();
    __atomic_store_n(&k->done, 1, __ATOMIC_SEQ_CST);
    task_struct *waiter = __atomic_load_n(&k->waiter, __ATOMIC_SEQ_CST);
    if (waiter)
        wake_up_process(waiter);
    current->state = TASK_DEAD;
    schedule();
    BUG(); // a dead task is never switched back in
}

int runner(void *)
{
    ktest_run_requested();
    return 0;
}

} // namespace

task_struct *ktask_start(int (*fn)(void *), void *arg, const char *name)
{
    auto *k = static_cast<ktask *>(kzalloc(sizeof(ktask), GFP_KERNEL_CTX));
    unsigned long stack = __get_free_pages(GFP_KERNEL_CTX, 1);
    BUG_ON(!k || !stack);
    task_struct *p = &k->task;
    memcpy(p, current, sizeof(*p));
    memcpy((void *)stack, task_thread_info(current), sizeof(thread_info));
    p->stack = (void *)stack;
    thread_info *ti = task_thread_info(p);
    ti->task = p;
    ti->flags = 0;
    ti->oflux_flags = 0;

    k->fn = fn;
    k->arg = arg;
    atomic_set(&p->usage, 2); // the task's own and the fixture's
    p->flags = PF_KTHREAD;
    p->pid = p->tgid = next_pid++;
    strlcpy(p->comm, name, sizeof(p->comm));
    p->wake_entry.next = nullptr;
    p->policy = SCHED_NORMAL;
    p->static_prio = p->normal_prio = p->prio = NICE_TO_PRIO(0);
    p->rt_priority = 0;
    p->sched_reset_on_fork = 0;
    set_load_weight(p);
    p->sched_task_group = &root_task_group;
    cpumask_copy(&p->cpus_allowed, cpu_possible_mask);
    p->nr_cpus_allowed = (int)cpumask_weight(cpu_possible_mask);
    p->mm = p->active_mm = nullptr;
    p->nvcsw = p->nivcsw = 0;
    p->in_iowait = 0;
    p->pi_lock = raw_spinlock_t{};
    p->pi_blocked_on = nullptr;
    p->plug = nullptr;
    p->set_child_tid = nullptr;
    // Its own identity, as fork gives one: a copy of the creator's
    // credentials counted under its user, and the shared namespaces.
    p->group_leader = p;
    BUG_ON(copy_creds(p, 0));
    BUG_ON(copy_namespaces(0, p));

    BUG_ON(sched_fork(0, p));
    BUG_ON(copy_thread(0, (unsigned long)ktask_body, (unsigned long)k, p));
    wake_up_new_task(p);
    return p;
}

int ktask_result(task_struct *t) { return to_ktask(t)->result; }

void ktask_wait_dead(task_struct *t)
{
    ktask *k = to_ktask(t);
    __atomic_store_n(&k->waiter, current, __ATOMIC_SEQ_CST);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (__atomic_load_n(&k->done, __ATOMIC_SEQ_CST))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    // Woken before it left: wait for its last switch to finish.
    while (READ_ONCE(t->state) != TASK_DEAD || READ_ONCE(t->on_cpu))
        schedule();
    // What release and the final put of a task would do.
    atomic_dec(&t->real_cred->user->processes);
    exit_creds(t);
    exit_task_namespaces(t);
    free_pages((unsigned long)t->stack, 1);
    kfree(k);
}

extern "C" void ktest_start_runner(void) { ktask_start(runner, nullptr, "ktest"); }
