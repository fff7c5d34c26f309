// Stand-ins for what the scheduler core calls of the streams built beside
// it: the architecture's switch, new-thread frame and idle routines, the
// fair class and the real-time and deadline set-up, the root domain and
// task group, and schedule_timeout.  Each is weak: the real one replaces it
// by being linked in.  The fair class here is a plain round-robin FIFO,
// enough to run the schedule loop; it knows nothing of virtual runtime.
#include "sched.h"

#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/string.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>

extern "C" {

// ---- Architecture.

void ret_from_kernel_thread(void);
void __sched_standin_kthread_returned(void);

__weak __noreturn void __sched_standin_kthread_returned(void)
{
    NOT_BUILT_HALT("return to user mode from a kernel thread");
}

// A new kernel thread resumes here with prev in EAX and its frame at ESP:
// finish the switch, call BX(BP).
__asm__(".pushsection .text\n"
        ".weak ret_from_kernel_thread\n"
        ".type ret_from_kernel_thread, @function\n"
        "ret_from_kernel_thread:\n"
        "    pushl %eax\n"
        "    call schedule_tail\n"
        "    popl %eax\n"
        "    pushl 20(%esp)\n"
        "    call *4(%esp)\n"
        "    addl $4, %esp\n"
        "    call __sched_standin_kthread_returned\n"
        ".size ret_from_kernel_thread, . - ret_from_kernel_thread\n"
        ".popsection\n");

__weak int copy_thread(unsigned long, unsigned long sp, unsigned long arg, struct task_struct *p)
{
    if (!(p->flags & PF_KTHREAD)) {
        NOT_BUILT("copy_thread (user tasks)");
        return -ENOSYS;
    }
    auto *childregs = (struct pt_regs *)((char *)p->stack + THREAD_SIZE - 8) - 1;
    p->thread.sp = (unsigned long)childregs;
    p->thread.sp0 = (unsigned long)(childregs + 1);
    memset(childregs, 0, sizeof(*childregs));
    p->thread.ip = (unsigned long)ret_from_kernel_thread;
    childregs->gs = 0xE0;
    childregs->ds = childregs->es = 0x7B;
    childregs->fs = 0xD8;
    childregs->bx = sp;
    childregs->bp = arg;
    childregs->orig_ax = (unsigned long)-1;
    childregs->cs = 0x60;
    childregs->flags = 0x202;
    p->thread.fpu_counter = 0;
    p->thread.io_bitmap_ptr = nullptr;
    for (auto &bp : p->thread.ptrace_bps)
        bp = nullptr;
    return 0;
}

__attribute__((regparm(3))) __no_stack_protector struct task_struct *
__sched_switch_standin_tail(struct task_struct *prev, struct task_struct *next)
{
    this_cpu_ptr(&init_tss)->x86_tss.sp0 = next->thread.sp0;
    task_thread_info(prev)->saved_preempt_count = this_cpu_read(__preempt_count);
    this_cpu_write(__preempt_count, task_thread_info(next)->saved_preempt_count);
    this_cpu_write(current_task, next);
    this_cpu_write(stack_canary.canary, next->stack_canary);
    return prev;
}

__weak __no_stack_protector struct task_struct *__sched_switch_standin(struct task_struct *prev,
                                                                       struct task_struct *next)
{
    struct task_struct *last;
    unsigned long ebx, ecx, edx, esi, edi;
    __asm__ __volatile__("pushfl\n\t"
                         "pushl %%ebp\n\t"
                         "movl %%esp, %[prev_sp]\n\t"
                         "movl %[next_sp], %%esp\n\t"
                         "movl $1f, %[prev_ip]\n\t"
                         "pushl %[next_ip]\n\t"
                         "jmp __sched_switch_standin_tail\n"
                         "1:\t"
                         "popl %%ebp\n\t"
                         "popfl\n"
                         : [prev_sp] "=m"(prev->thread.sp), [prev_ip] "=m"(prev->thread.ip), "=a"(last),
                           "=b"(ebx), "=c"(ecx), "=d"(edx), "=S"(esi), "=D"(edi)
                         : [next_sp] "m"(next->thread.sp), [next_ip] "m"(next->thread.ip), "a"(prev), "d"(next)
                         : "memory");
    return last;
}

__weak void arch_cpu_idle(void)
{
    NOT_BUILT("arch_cpu_idle (halting through the pipeline directly)");
    __oflux_halt_root();
}
__weak void arch_cpu_idle_enter(void) {}
__weak void arch_cpu_idle_exit(void) {}
__weak void arch_cpu_idle_dead(void) { NOT_BUILT_HALT("arch_cpu_idle_dead"); }

extern int cpu_idle_force_poll;
__weak void cpu_idle_poll_ctrl(bool enable)
{
    if (enable) {
        cpu_idle_force_poll++;
    } else {
        cpu_idle_force_poll--;
        WARN_ON_ONCE(cpu_idle_force_poll < 0);
    }
}

// ---- Timers (the locking stream's schedule_timeout).

__weak long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    NOT_BUILT_HALT("schedule_timeout (a finite sleep needs the timer wheel)");
}

// ---- Fair class, real-time and deadline set-up, groups and domains.

__weak extern const int prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916, 9548, 7620, 6100, 4904,
    3906,  3121,  2501,  1991,  1586,  1277,  1024,  820,   655,   526,   423,   335,  272,  215,
    172,   137,   110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};
// Zero: "not computed yet".
__weak extern const u32 prio_to_wmult[40] = {};

__weak unsigned int sysctl_sched_migration_cost = 500000;
__weak int sysctl_sched_rt_period = 1000000;
__weak int sysctl_sched_rt_runtime = 950000;

__weak struct root_domain def_root_domain;
__weak struct task_group root_task_group;
__weak struct list_head task_groups = LIST_HEAD_INIT(task_groups);
__weak struct rt_bandwidth def_rt_bandwidth;
__weak struct dl_bandwidth def_dl_bandwidth;

__weak void init_cfs_rq(struct cfs_rq *cfs_rq) { *cfs_rq = {}; }
__weak void init_rt_rq(struct rt_rq *rt_rq, struct rq *)
{
    rt_rq->rt_nr_running = 0;
    rt_rq->highest_prio.curr = rt_rq->highest_prio.next = MAX_RT_PRIO;
}
__weak void init_dl_rq(struct dl_rq *dl_rq, struct rq *) { dl_rq->dl_nr_running = 0; }
__weak void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime)
{
    rt_b->rt_period = (s64)period;
    rt_b->rt_runtime = runtime;
}
__weak void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime)
{
    dl_b->dl_period = period;
    dl_b->dl_runtime = runtime;
}
__weak void init_rootdomain(struct root_domain *) { NOT_BUILT("init_rootdomain"); }
__weak void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
    rq->rd = rd;
    cpumask_set_cpu((unsigned int)rq->cpu, &rd->span);
    if (cpumask_test_cpu((unsigned int)rq->cpu, cpu_active_mask)) {
        cpumask_set_cpu((unsigned int)rq->cpu, &rd->online);
        rq->online = 1;
    }
}
__weak void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se, int cpu,
                              struct sched_entity *)
{
    cfs_rq->tg = tg;
    cfs_rq->rq = cpu_rq(cpu);
    tg->cfs_rq[cpu] = cfs_rq;
    tg->se[cpu] = se;
}
__weak void init_sched_fair_class(void) {}
__weak void idle_exit_fair(struct rq *) {}
__weak void idle_enter_fair(struct rq *) {}
__weak void trigger_load_balance(struct rq *) {}
__weak void init_task_runnable_average(struct task_struct *) {}
__weak void update_cpu_load_active(struct rq *) {}
__weak void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
    cpumask_copy(&p->cpus_allowed, new_mask);
    p->nr_cpus_allowed = (int)cpumask_weight(new_mask);
}

} // extern "C"

namespace {

void enqueue_task_fifo(struct rq *rq, struct task_struct *p, int)
{
    list_add_tail(&p->se.group_node, &rq->cfs_tasks);
    p->se.on_rq = 1;
    rq->cfs.nr_running++;
    rq->cfs.h_nr_running++;
    add_nr_running(rq, 1);
}

void dequeue_task_fifo(struct rq *rq, struct task_struct *p, int)
{
    list_del_init(&p->se.group_node);
    p->se.on_rq = 0;
    rq->cfs.nr_running--;
    rq->cfs.h_nr_running--;
    sub_nr_running(rq, 1);
}

void put_prev_task_fifo(struct rq *rq, struct task_struct *p)
{
    if (p->se.on_rq)
        list_move_tail(&p->se.group_node, &rq->cfs_tasks);
}

struct task_struct *pick_next_task_fifo(struct rq *rq, struct task_struct *prev)
{
    if (list_empty(&rq->cfs_tasks))
        return nullptr;
    prev->sched_class->put_prev_task(rq, prev);
    return list_first_entry(&rq->cfs_tasks, struct task_struct, se.group_node);
}

void check_preempt_fifo(struct rq *, struct task_struct *, int) {}
int select_task_rq_fifo(struct task_struct *p, int, int, int) { return (int)task_cpu(p); }
void set_curr_task_fifo(struct rq *) {}

// A slice is one tick.
void task_tick_fifo(struct rq *rq, struct task_struct *curr, int)
{
    if (rq->cfs.nr_running > 1)
        resched_task(curr);
}
void switched_fifo(struct rq *, struct task_struct *) {}
void prio_changed_fifo(struct rq *, struct task_struct *, int) {}
unsigned int get_rr_interval_fifo(struct rq *, struct task_struct *) { return 1; }

struct task_struct *pick_next_task_none(struct rq *, struct task_struct *) { return nullptr; }

} // namespace

extern "C" {

__weak extern const struct sched_class fair_sched_class = {
    .next = &idle_sched_class,
    .enqueue_task = enqueue_task_fifo,
    .dequeue_task = dequeue_task_fifo,
    .yield_task = nullptr,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_fifo,
    .pick_next_task = pick_next_task_fifo,
    .put_prev_task = put_prev_task_fifo,
    .select_task_rq = select_task_rq_fifo,
    .migrate_task_rq = nullptr,
    .post_schedule = nullptr,
    .task_waking = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .set_curr_task = set_curr_task_fifo,
    .task_tick = task_tick_fifo,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = switched_fifo,
    .switched_to = switched_fifo,
    .prio_changed = prio_changed_fifo,
    .get_rr_interval = get_rr_interval_fifo,
    .task_move_group = nullptr,
};

// Nothing is ever queued in the real-time and deadline classes here.
__weak extern const struct sched_class rt_sched_class = {
    .next = &fair_sched_class, .enqueue_task = nullptr, .dequeue_task = nullptr, .yield_task = nullptr,
    .yield_to_task = nullptr, .check_preempt_curr = nullptr, .pick_next_task = pick_next_task_none,
    .put_prev_task = nullptr, .select_task_rq = nullptr, .migrate_task_rq = nullptr, .post_schedule = nullptr,
    .task_waking = nullptr, .task_woken = nullptr, .set_cpus_allowed = nullptr, .rq_online = nullptr,
    .rq_offline = nullptr, .set_curr_task = nullptr, .task_tick = nullptr, .task_fork = nullptr,
    .task_dead = nullptr, .switched_from = nullptr, .switched_to = nullptr, .prio_changed = nullptr,
    .get_rr_interval = nullptr, .task_move_group = nullptr,
};
__weak extern const struct sched_class dl_sched_class = {
    .next = &rt_sched_class, .enqueue_task = nullptr, .dequeue_task = nullptr, .yield_task = nullptr,
    .yield_to_task = nullptr, .check_preempt_curr = nullptr, .pick_next_task = pick_next_task_none,
    .put_prev_task = nullptr, .select_task_rq = nullptr, .migrate_task_rq = nullptr, .post_schedule = nullptr,
    .task_waking = nullptr, .task_woken = nullptr, .set_cpus_allowed = nullptr, .rq_online = nullptr,
    .rq_offline = nullptr, .set_curr_task = nullptr, .task_tick = nullptr, .task_fork = nullptr,
    .task_dead = nullptr, .switched_from = nullptr, .switched_to = nullptr, .prio_changed = nullptr,
    .get_rr_interval = nullptr, .task_move_group = nullptr,
};

} // extern "C"
