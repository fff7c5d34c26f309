// The task record and the scheduler's public face.
//
// Only the members that the subsystems built so far use exist; the process
// work adds the rest in declaration order.
#pragma once

#include <tovix/types.h>
#include <tovix/uidgid.h>
#include <tovix/atomic.h>
#include <tovix/compiler.h>
#include <tovix/cpumask.h>
#include <tovix/nodemask.h>
#include <tovix/seqlock.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/llist.h>
#include <tovix/mm_types.h>
#include <tovix/percpu.h>
#include <tovix/pid.h>
#include <tovix/plist.h>
#ifndef TOVIX_HOST // its clock names clash with the C library's
#include <tovix/hrtimer.h>
#endif
#include <tovix/rbtree.h>
#include <tovix/seccomp.h>
#include <tovix/sem.h>
#include <tovix/spinlock.h>
// The host test program shares the C library's signal names, so the task's
// signal members exist in the kernel only.
#ifndef TOVIX_HOST
#include <tovix/signal_types.h>
#endif
#include <tovix/x86/thread_struct.h>

#define TASK_COMM_LEN 16

// Task states (the `state` word).  A wake-up names the states it ends as a
// mask: TASK_NORMAL ends either kind of sleep.
constexpr long TASK_RUNNING = 0;
constexpr long TASK_INTERRUPTIBLE = 1;
constexpr long TASK_UNINTERRUPTIBLE = 2;
constexpr long __TASK_STOPPED = 4;
constexpr long __TASK_TRACED = 8;
constexpr long EXIT_DEAD = 16;
constexpr long EXIT_ZOMBIE = 32;
constexpr long TASK_DEAD = 64;
constexpr long TASK_WAKEKILL = 128;
constexpr long TASK_WAKING = 256;
constexpr long TASK_PARKED = 512;
// Pipeline flags: the task is leaving the root scheduler for the head
// domain (with TASK_INTERRUPTIBLE); the co-kernel forbids root wake-ups.
constexpr long TASK_HEAD_MIGRATING = 0x400;
constexpr long TASK_WAKE_BLOCKED = 0x800;
constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr long TASK_STOPPED = TASK_WAKEKILL | __TASK_STOPPED;
constexpr long TASK_TRACED = TASK_WAKEKILL | __TASK_TRACED;
constexpr unsigned TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
constexpr unsigned TASK_ALL = TASK_NORMAL | __TASK_STOPPED | __TASK_TRACED;

// Task flags (the `flags` word).
#define PF_EXITING 0x00000004
#define PF_EXITPIDONE 0x00000008
#define PF_VCPU 0x00000010 // runs a virtual CPU: its ticks are guest time
#define PF_DUMPCORE 0x00000200 // writing a core dump
#define PF_SIGNALED 0x00000400
#define PF_NPROC_EXCEEDED 0x00001000
#define PF_USED_MATH 0x00002000 // the FPU save area holds a valid image
#define PF_USED_ASYNC 0x00004000 // scheduled async work: a module load waits for it
#define PF_WQ_WORKER 0x00000020
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV 0x00000100
#define PF_FROZEN 0x00010000
#define PF_MEMALLOC_NOIO 0x00080000 // allocations of this task do no I/O
#define PF_NOFREEZE 0x00008000
#define PF_KTHREAD 0x00200000
#define PF_RANDOMIZE 0x00400000 // the address-space layout is randomised
#define PF_SPREAD_PAGE 0x01000000 // page-cache pages spread over the cpuset's nodes
#define PF_SPREAD_SLAB 0x02000000 // slab pages likewise
#define PF_NO_SETAFFINITY 0x04000000
#define PF_FREEZER_SKIP 0x40000000 // asleep where the freezer need not wait: freezes on waking
#define PF_SUSPEND_TASK 0x80000000 // drives a system sleep: never frozen

// Scheduling policies.
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

// Priorities: 0..99 real-time (lower is more urgent), 100..139 the nice
// values -20..19; deadline tasks sit at -1.
#define MAX_USER_RT_PRIO 100
#define MAX_RT_PRIO MAX_USER_RT_PRIO
#define MAX_PRIO (MAX_RT_PRIO + 40)
#define DEFAULT_PRIO (MAX_RT_PRIO + 20)
#define MAX_DL_PRIO 0
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)
#define TASK_NICE(p) PRIO_TO_NICE((p)->static_prio)

// Round-robin slice in ticks (100 ms).
#define RR_TIMESLICE 25

// The longest sleep schedule_timeout takes: no timeout at all.
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

// Wake flags and the balance reasons handed to select_task_rq.
#define WF_SYNC 0x01
#define WF_FORK 0x02
#define SD_BALANCE_EXEC 0x0004
#define SD_BALANCE_FORK 0x0008
#define SD_BALANCE_WAKE 0x0010

struct task_struct;
struct rcu_node;
struct sched_class;
struct cfs_rq;
struct task_group;
struct css_set;
struct mem_cgroup;
struct mm_struct;
struct rt_mutex_waiter;
struct futex_pi_state;
struct robust_list_head;
struct blk_plug;
struct io_context;
struct reclaim_state;
struct audit_context;
struct perf_event_context;
struct task_delay_info;
struct bio_list;
struct preempt_notifier;
struct cred;
struct nsproxy;
struct signal_struct;
struct sighand_struct;
struct completion;
struct fs_struct;
struct files_struct;

struct load_weight {
    unsigned long weight;
    u32 inv_weight; // 0: not computed yet
};

// A decaying average of runnable time.
struct sched_avg {
    u32 runnable_avg_sum;
    u32 runnable_avg_period;
    u64 last_runnable_update;
    s64 decay_count;
    unsigned long load_avg_contrib;
};

// The user and system time last reported for a task or a thread group:
// the reported split never goes back.
struct cputime {
    unsigned long utime, stime;
};

// A task's or a thread group's times: ticks and precise run time.  As a
// cache of CPU-timer expiries, `utime` holds the earliest virtual one,
// `stime` the earliest profiling one and `sum_exec_runtime` the earliest
// scheduler one (0: none).
struct task_cputime {
    unsigned long utime, stime;
    unsigned long long sum_exec_runtime;
};

struct sched_info {
    unsigned long pcount;   // times run on a CPU
    unsigned long long run_delay; // ns waited on a run queue
    unsigned long long last_arrival;
    unsigned long long last_queued;
};

struct sched_entity {
    struct load_weight load;
    struct rb_node run_node;
    struct list_head group_node;
    unsigned int on_rq;
    u64 exec_start;
    u64 sum_exec_runtime;
    u64 vruntime;
    u64 prev_sum_exec_runtime;
    u64 nr_migrations;
    int depth;
    struct sched_entity *parent;
    struct cfs_rq *cfs_rq; // the queue it is queued on
    struct cfs_rq *my_q;   // a group's own queue; NULL for a task
    struct sched_avg avg;
};

struct sched_rt_entity {
    struct list_head run_list;
    unsigned long timeout;
    unsigned long watchdog_stamp;
    unsigned int time_slice;
    struct sched_rt_entity *back;
};

// The replenishment timer waits for high-resolution timers; no task can
// enter the deadline class before the policy calls exist.
struct sched_dl_entity {
    struct rb_node rb_node;
    u64 dl_runtime;
    u64 dl_deadline;
    u64 dl_period;
    u64 dl_bw;
    s64 runtime;
    u64 deadline;
    unsigned int flags;
    int dl_throttled;
    int dl_new;
    int dl_boosted;
    int dl_yielded;
};

// The memory controller's per-task records: an uncharge batch (nesting
// depth, the group and the pages gathered) and a group out-of-memory
// recorded by a charge (may_oom: a user fault is in progress).
struct memcg_batch_info {
    int do_batch;
    struct mem_cgroup *memcg;
    unsigned long nr_pages;
    unsigned long memsw_nr_pages;
};
struct memcg_oom_info {
    struct mem_cgroup *memcg;
    gfp_t gfp_mask;
    int order;
    unsigned int may_oom : 1;
};

struct task_struct {
    volatile long state;
    void *stack;
    atomic_t usage;
    unsigned int flags;
    unsigned int ptrace;

    struct llist_node wake_entry;
    int on_cpu;  // on a CPU, or being switched
    struct task_struct *last_wakee;     // the task this one last woke
    unsigned long wakee_flips;          // how often that changed, decayed each second
    unsigned long wakee_flip_decay_ts;  // jiffies of the last decay
    int wake_cpu;
    int on_rq;   // queued on a run queue

    int prio, static_prio, normal_prio;
    unsigned int rt_priority;
    const struct sched_class *sched_class;
    struct sched_entity se;
    struct sched_rt_entity rt;
    struct task_group *sched_task_group;
    struct sched_dl_entity dl;

    struct hlist_head preempt_notifiers;

    unsigned int policy;
    int nr_cpus_allowed;
    struct cpumask cpus_allowed;

    struct sched_info sched_info;

    struct plist_node pushable_tasks;
    struct rb_node pushable_dl_tasks;

    struct list_head tasks; // in init_task's list of every process (RCU)

    struct mm_struct *mm, *active_mm;
    // Per-thread area cache (valid while vmacache_seqnum matches the mm's)
    // and the resident-counter deltas of faults in the own address space.
    u32 vmacache_seqnum;
    struct vm_area_struct *vmacache[VMACACHE_SIZE];
    struct task_rss_stat rss_stat;

    int exit_state;
    int exit_code, exit_signal;
    int pdeath_signal;
    unsigned int jobctl;

    unsigned int personality;
    unsigned sched_reset_on_fork : 1;
    unsigned sched_contributes_to_load : 1;
    unsigned in_iowait : 1;
    unsigned in_execve : 1; // an exec is under way (security modules ask)

    int pid;
    int tgid;
    unsigned long stack_canary;

    // The process tree as signals see it: the parent told of deaths and
    // stops (the tracer while traced), the one a death is reported to
    // otherwise, and the group's leader.
    struct task_struct *real_parent;
    struct task_struct *parent;
    struct list_head children; // of this task: their `sibling` links
    struct list_head sibling;  // in real_parent->children
    struct task_struct *group_leader;
    // Tracees of this task, and the link in a tracer's list.
    struct list_head ptraced;
    struct list_head ptrace_entry;
    // The pid used as PID, process group and session.
    struct pid_link pids[PIDTYPE_MAX];
    struct list_head thread_group; // in the group leader's list
    struct list_head thread_node;  // in signal->thread_head

    struct completion *vfork_done; // a kernel thread: its record's `exited`
    int *set_child_tid;
    int *clear_child_tid; // zeroed and woken when the task lets go of its memory

    unsigned long utime, stime; // CPU time in jiffies
    unsigned long gtime;
    unsigned long nvcsw, nivcsw; // voluntary and involuntary switches
    u64 start_time;      // monotonic, ns
    u64 real_start_time; // boot-based, ns
    unsigned long min_flt, maj_flt;

    const struct cred *real_cred; // objective: how others see the task
    const struct cred *cred;      // subjective: what the task acts as
    char comm[TASK_COMM_LEN];
    struct thread_struct thread;

    struct nsproxy *nsproxy;

#ifndef TOVIX_HOST
    // Signal state; every member below is guarded by sighand->siglock.
    struct signal_struct *signal;
    struct sighand_struct *sighand;
    sigset_t blocked, real_blocked;
    sigset_t saved_sigmask; // restored after a handler the mask was widened for
    struct sigpending pending;
    unsigned long sas_ss_sp;
    size_t sas_ss_size;
    int (*notifier)(void *priv); // asked before a signal of notifier_mask is taken
    void *notifier_data;
    sigset_t *notifier_mask;
    siginfo_t *last_siginfo; // the record a traced task stopped on
#endif

    u32 parent_exec_id;
    u32 self_exec_id;
    struct fs_struct *fs;       // root, pwd and umask
    struct files_struct *files; // open files
    // Symbolic links being followed (nesting) and followed in this lookup.
    int link_count, total_link_count;
    // I/O accounting: bytes and calls of read and write, and what reached
    // or was cancelled on the way to storage.
    struct task_io_accounting {
        u64 rchar;
        u64 wchar;
        u64 syscr;
        u64 syscw;
        u64 read_bytes;
        u64 write_bytes;
        u64 cancelled_write_bytes;
    } ioac;
    // Pages this task dirtied since its last throttling check.
    int nr_dirtied;
    int nr_dirtied_pause;
    unsigned long dirty_paused_when;

    // Guards mm, fs, files, comm and vfork_done against other tasks.
    spinlock_t alloc_lock;

    struct callback_head *task_works;

    raw_spinlock_t pi_lock;
    struct rt_mutex_waiter *pi_blocked_on;
    struct blk_plug *plug;

    struct rcu_head rcu; // the last put after a grace period
    // Preemptible RCU: section depth (INT_MIN during the outermost unlock's
    // own work), the unlock's pending work (RCU_READ_UNLOCK_*), and the link
    // in a tree node's list of preempted readers.
    int rcu_read_lock_nesting;
    char rcu_read_unlock_special;
    struct list_head rcu_node_entry;
    struct rcu_node *rcu_blocked_node;
    unsigned long timer_slack_ns;
    unsigned long default_timer_slack_ns;

    unsigned long preempt_disable_ip; // where preemption was last disabled
    // Set by the task itself, never cleared; its own byte, so no other
    // bit-field writer can lose it.
    u8 no_new_privs;
    struct seccomp seccomp;

    // Top waiters of the rt_mutexes this task owns (priority order), and
    // the PI futex states it owns with one spare for the next attach.
    struct rb_root pi_waiters;
    struct rb_node *pi_waiters_leftmost;
    struct list_head pi_state_list;
    struct futex_pi_state *pi_state_cache;
    struct robust_list_head *robust_list; // user address, released at exit

    // CPU time as frequency-scaled ticks, and the split last reported.
    unsigned long utimescaled, stimescaled;
    struct cputime prev_cputime;
    // CPU-time timers on this thread's clocks, by kind (profiling,
    // virtual, scheduler), each list ascending by expiry, and the earliest
    // expiry of each; under the group's siglock.
    struct task_cputime cputime_expires;
    struct list_head cpu_timers[3];
#ifndef TOVIX_HOST
    // The deadline class's replenishment timer.
    struct hrtimer dl_timer;
#endif
    // nvcsw + nivcsw when the hung-task detector last looked; written only
    // by that detector.
    unsigned long last_switch_count;
    // What the tracer's get-event-message request reads: the new pid of a
    // traced fork, the exit status of a traced exit.
    unsigned long ptrace_message;
    // The system-call entry reported a stop that its exit report pairs.
    bool ptrace_syscall_entered;
    struct sysv_sem sysvsem; // System V semaphore undo list
    // The pending bios of an active generic_make_request (null when none).
    struct bio_list *bio_list;
    // Block I/O state: priority and per-queue scheduler data (guarded by alloc_lock).
    struct io_context *io_context;
    // Set while the task reclaims: slab pages freed meanwhile count for it.
    struct reclaim_state *reclaim_state;
    // The system call being audited, or none (owned by the task).
    struct audit_context *audit_context;
    // Who logged in on the session (INVALID_UID: nobody) and its number
    // (AUDIT_SESSION_UNSET: none); inherited on fork.
    kuid_t loginuid;
    unsigned int sessionid;
    // Delay accounting's record of this task's waits (none: not
    // accounted), and the memory integrals charged with its CPU time:
    // resident and mapped pages times microseconds since fork, and the
    // CPU time (ticks) they were last brought up to.
    struct task_delay_info *delays;
    u64 acct_rss_mem1;
    u64 acct_vm_mem1;
    unsigned long acct_timexpd;
    // Control groups: the shared css_set (RCU-published) and the link in
    // its `tasks` or `mg_tasks` (empty while not linked).
    struct css_set *cgroups;
    struct list_head cg_list;
    // Memory controller: the task's uncharge batch and a group
    // out-of-memory recorded by a charge, handled at the end of the fault.
    struct memcg_batch_info memcg_batch;
    struct memcg_oom_info memcg_oom;
    // Cpusets: the memory nodes the task may allocate on, with the counter
    // its readers retry on while a writer swaps the mask for a disjoint
    // one; the rotors of spread page-cache and slab placement (-1: not
    // used yet).
    nodemask_t mems_allowed;
    seqcount_t mems_allowed_seq;
    int cpuset_mem_spread_rotor;
    int cpuset_slab_spread_rotor;
    // Performance events: the two task-context slots (hardware, software),
    // the mutex over the owner list, and the events this task created.
    struct perf_event_context *perf_event_ctxp[2];
    struct mutex perf_event_mutex;
    struct list_head perf_event_list;
    // Moved to another CPU since it last ran: counted as a migration
    // event once it runs there, when its own events are in.
    unsigned int perf_migrated;
};

extern "C" {
extern task_struct init_task;
}

DECLARE_PER_CPU(task_struct *, current_task);
DECLARE_PER_CPU(unsigned long, kernel_stack);
DECLARE_PER_CPU(int, __preempt_count);

#ifndef TOVIX_HOST
static __always_inline task_struct *get_current() { return this_cpu_read(current_task); }
#define current get_current()
#else
// The host test program plays one task (tests/host/support).
extern "C" task_struct *get_current(void);
#endif

#include <tovix/x86/thread_info.h>

static inline struct thread_info *task_thread_info(struct task_struct *t)
{
    return (struct thread_info *)t->stack;
}
static inline unsigned int task_cpu(const struct task_struct *t)
{
    return ((const struct thread_info *)t->stack)->cpu;
}

// Allocations of the current task start no I/O until the matching
// restore (runtime PM and block I/O during hibernation use it around code
// that may allocate); nests: restore gives back the state save found.
static inline unsigned int memalloc_noio_save(void)
{
    task_struct *t = get_current();
    const unsigned int flags = t->flags & PF_MEMALLOC_NOIO;
    t->flags |= PF_MEMALLOC_NOIO;
    return flags;
}
static inline void memalloc_noio_restore(unsigned int flags)
{
    task_struct *t = get_current();
    t->flags = (t->flags & ~PF_MEMALLOC_NOIO) | flags;
}

static inline void set_tsk_thread_flag(struct task_struct *t, int flag)
{
    __atomic_fetch_or(&task_thread_info(t)->flags, 1u << flag, __ATOMIC_SEQ_CST);
}
static inline void clear_tsk_thread_flag(struct task_struct *t, int flag)
{
    __atomic_fetch_and(&task_thread_info(t)->flags, ~(1u << flag), __ATOMIC_SEQ_CST);
}
static inline bool test_tsk_thread_flag(struct task_struct *t, int flag)
{
    return (READ_ONCE(task_thread_info(t)->flags) >> flag) & 1;
}
static inline void set_tsk_need_resched(struct task_struct *t) { set_tsk_thread_flag(t, TIF_NEED_RESCHED); }
static inline void clear_tsk_need_resched(struct task_struct *t) { clear_tsk_thread_flag(t, TIF_NEED_RESCHED); }
static inline bool test_tsk_need_resched(struct task_struct *t) { return test_tsk_thread_flag(t, TIF_NEED_RESCHED); }
static inline bool need_resched(void) { return test_tsk_need_resched(get_current()); }

static inline bool signal_pending(struct task_struct *p) { return test_tsk_thread_flag(p, TIF_SIGPENDING); }
// A SIGKILL is on the task's own queue (a group kill puts it on every thread's).
#ifndef TOVIX_HOST
static inline bool fatal_signal_pending(struct task_struct *p)
{
    return signal_pending(p) && (p->pending.signal.sig[0] & (1u << (SIGKILL - 1)));
}
#else
static inline bool fatal_signal_pending(struct task_struct *) { return false; }
#endif
// Whether a sleep in `state` ends for a pending signal.
static inline bool signal_pending_state(long state, struct task_struct *p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    if (!signal_pending(p))
        return false;
    return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(p);
}

#define __set_current_state(state_value) do { current->state = (state_value); } while (0)
#define set_current_state(state_value) \
    do { __atomic_exchange_n(&current->state, (long)(state_value), __ATOMIC_SEQ_CST); } while (0)
#define __set_task_state(tsk, state_value) do { (tsk)->state = (state_value); } while (0)
#define set_task_state(tsk, state_value) \
    do { __atomic_exchange_n(&(tsk)->state, (long)(state_value), __ATOMIC_SEQ_CST); } while (0)

static inline void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }

static inline bool is_idle_task(const struct task_struct *p) { return p->pid == 0; }

// A switch hook of the current task: called as it leaves and re-enters a CPU.
struct preempt_ops {
    void (*sched_in)(struct preempt_notifier *notifier, int cpu);
    void (*sched_out)(struct preempt_notifier *notifier, struct task_struct *next);
};
struct preempt_notifier {
    struct hlist_node link;
    struct preempt_ops *ops;
};

extern "C" {

// Scheduler text: the schedule loop and the sleep primitives, so a
// sleeping task's wait channel can be found outside them.
#define __sched __attribute__((section(".sched.text")))

void schedule(void);
int __schedule(void);
void schedule_preempt_disabled(void);
void io_schedule(void);
long io_schedule_timeout(long timeout);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void schedule_tail(struct task_struct *prev);
void yield(void);
int _cond_resched(void);
int __cond_resched_lock(spinlock_t *lock);
int __cond_resched_softirq(void);
void preempt_schedule(void);
void preempt_schedule_irq(void);

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
// A reference that keeps a task record alive across a wake-up.
void get_task_struct(struct task_struct *p);
void put_task_struct(struct task_struct *p);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
void wake_up_new_task(struct task_struct *p);
int sched_fork(unsigned long clone_flags, struct task_struct *p);
void sched_init(void);
void init_idle(struct task_struct *idle, int cpu);
void init_idle_bootup_task(struct task_struct *idle);
void scheduler_tick(void);
void scheduler_ipi(void);
void resched_task(struct task_struct *p);
void resched_cpu(int cpu);
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
void set_user_nice(struct task_struct *p, long nice);
// Whether p may go to `nice`: within its RLIMIT_NICE (as 20 - nice), or
// the caller holds CAP_SYS_NICE.
int can_nice(const struct task_struct *p, const int nice);
long sys_nice(int increment);
long sys_sched_yield(void);
// Autogroups: setsid gives the process a new one, fork shares it, the last
// signal record to go drops it.
struct signal_struct;
struct seq_file;
void autogroup_init(struct task_struct *init_task);
void sched_autogroup_create_attach(struct task_struct *p);
void sched_autogroup_detach(struct task_struct *p);
void sched_autogroup_fork(struct signal_struct *sig);
void sched_autogroup_exit(struct signal_struct *sig);
int proc_sched_autogroup_set_nice(struct task_struct *p, int nice);
void proc_sched_autogroup_show_task(struct task_struct *p, struct seq_file *m);
// The scheduler's state as text: to the log, and one task's for /proc/PID/sched.
void sysrq_sched_debug_show(void);
void proc_sched_show_task(struct task_struct *p, struct seq_file *m);
void proc_sched_set_task(struct task_struct *p);
// The three load averages in 11-bit fixed point, plus offset, shifted left.
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
void calc_global_load(unsigned long ticks);
void calc_load_enter_idle(void);
void calc_load_exit_idle(void);
unsigned long this_cpu_load(void);
// 1 yielded to p, 0 not, -ESRCH when neither run queue has another task.
int yield_to(struct task_struct *p, bool preempt);
#ifndef TOVIX_HOST // the C library has its own
long sched_setaffinity(int pid, const struct cpumask *new_mask);
long sched_getaffinity(int pid, struct cpumask *mask);
#endif
// Every real-time and deadline task of user space back to the normal policy.
void normalize_rt_tasks(void);
void sched_show_task(struct task_struct *p);
// The tasks whose state has a bit of state_filter (0: every task).
void show_state_filter(unsigned long state_filter);
void dump_cpu_task(int cpu);
int task_curr(const struct task_struct *p);
int idle_cpu(int cpu);
// The CPU a new timer should go to: a busy one rather than an idle one.
int get_nohz_timer_target(int pinned);
// Builds the scheduling domains once the secondary CPUs are up.
void sched_init_smp(void);
// The idle path: this CPU enters idle, and its tick stopped there (it then
// takes part in the idle balancing that another CPU does for it).
void set_cpu_sd_state_idle(void);
void nohz_balance_enter_idle(int cpu);
// Makes a CPU that idles without a tick look at its timers again.
void wake_up_nohz_cpu(int cpu);
extern unsigned int sysctl_timer_migration;
struct task_struct *idle_task(int cpu);
unsigned long nr_running(void);
unsigned long long nr_context_switches(void);
unsigned long nr_iowait(void);
unsigned long nr_iowait_cpu(int cpu);
int in_sched_functions(unsigned long addr);
unsigned long get_wchan(struct task_struct *p);
unsigned long thread_saved_pc(struct task_struct *tsk);
__noreturn void cpu_startup_entry(int state);

// Policy changes from kernel code: the nocheck form skips the permission
// checks that a user's request goes through.
struct sched_param;
struct sched_attr;
#ifndef TOVIX_HOST
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
#endif
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user);
// 0 or -EINVAL (no active CPU in mask); may sleep.
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
// At exec: the scheduler may move the caller to a less loaded CPU.
void sched_exec(void);
// Installs (or with NULL removes) a CPU's stopper task.
void sched_set_stop_task(int cpu, struct task_struct *stop);
unsigned long wait_task_inactive(struct task_struct *p, long match_state);
void preempt_notifier_register(struct preempt_notifier *notifier);
void preempt_notifier_unregister(struct preempt_notifier *notifier);

extern int scheduler_running;

} // extern "C"

#ifndef TOVIX_HOST
static inline int cond_resched(void) { return _cond_resched(); }
#define cond_resched_lock(lock) __cond_resched_lock(lock)
#define cond_resched_softirq() __cond_resched_softirq()
#endif
