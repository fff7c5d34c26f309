// The hierarchical RCU engine: three flavours (preemptible, sched, bh), a
// tree of quiescent-state masks shared by their per-CPU records, and one
// grace-period kernel thread per flavour.
//
// With at most 8 CPUs the tree is a single node, the first member of each
// `rcu_state`, so the state's root lock is that node's lock.  Node locks
// are taken with interrupts disabled.  Grace-period numbers are 32-bit and
// wrap soon after boot (they start 300 short of the wrap): compare them
// only with rcu_gp_ge/rcu_gp_lt, never with < or >.
#pragma once

#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/percpu.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/wait.h>

struct task_struct;
struct notifier_block;

// Wrap-safe ordering of grace-period numbers and tickets: a is at or past
// b when the unsigned distance from b to a is less than half the range.
static inline bool rcu_gp_ge(u32 a, u32 b) { return (u32)(a - b) < 0x80000000u; }
static inline bool rcu_gp_lt(u32 a, u32 b) { return !rcu_gp_ge(a, b); }

// Callback-list segments: each tail ends one.
enum : int {
    RCU_DONE_TAIL = 0,      // ready to invoke
    RCU_WAIT_TAIL = 1,      // waits for the current grace period
    RCU_NEXT_READY_TAIL = 2, // waits for the next one
    RCU_NEXT_TAIL = 3,      // newly queued, no grace period assigned
    RCU_NEXT_SIZE = 4,
};

// gp_flags bits.
constexpr unsigned int RCU_GP_FLAG_INIT = 0x1; // start a grace period
constexpr unsigned int RCU_GP_FLAG_FQS = 0x2;  // force quiescent states now

// gp_state values.
constexpr short RCU_GP_WAIT_GPS = 1; // waiting for a start request
constexpr short RCU_GP_WAIT_FQS = 2; // waiting for quiescent states

// fqs_state values.
constexpr int RCU_GP_IDLE = 0;
constexpr int RCU_SAVE_DYNTICK = 2;
constexpr int RCU_FORCE_QS = 3;

// dynticks_nesting: one process-level unit, the task flag, the value of a
// busy CPU, and the mask of the process-level count.
constexpr long long DYNTICK_TASK_NEST_VALUE = 1LL << 56;
constexpr long long DYNTICK_TASK_FLAG = 1LL << 54;
constexpr long long DYNTICK_TASK_EXIT_IDLE = DYNTICK_TASK_NEST_VALUE + DYNTICK_TASK_FLAG;
constexpr long long DYNTICK_TASK_NEST_MASK = 0x7f00000000000000LL;

constexpr unsigned int RCU_FANOUT_LEAF = 16;
constexpr unsigned int RCU_FANOUT = 32;
constexpr unsigned int RCU_NUM_LVLS = 1;
constexpr unsigned int RCU_SUM_NODES = 1;
constexpr unsigned int RCU_MAX_LVLS = 4;

// Callbacks run per softirq batch, the queue length that lifts the limit,
// the one that restores it.
constexpr long RCU_DEFAULT_BLIMIT = 10;
constexpr long RCU_DEFAULT_QHIMARK = 10000;
constexpr long RCU_DEFAULT_QLOWMARK = 100;
constexpr long RCU_BLIMIT_NONE = 2147483647;

extern "C" {

// Per-CPU idle tracking, shared by the flavours.
struct rcu_dynticks {
    long long dynticks_nesting; // process-level units above bit 56, interrupts below
    int dynticks_nmi_nesting;
    atomic_t dynticks; // even: extended quiescent state
    bool all_lazy;
    unsigned long nonlazy_posted;
    unsigned long nonlazy_posted_snap;
    unsigned long last_accelerate;
    unsigned long last_advance_all;
    int tick_nohz_enabled_snap;
};

DECLARE_PER_CPU(struct rcu_dynticks, rcu_dynticks);

struct rcu_node {
    raw_spinlock_t lock;
    u32 gpnum;
    u32 completed;
    unsigned long qsmask;
    unsigned long expmask;
    unsigned long qsmaskinit;
    unsigned long grpmask;
    int grplo;
    int grphi;
    u8 grpnum;
    u8 level;
    struct rcu_node *parent;
    struct list_head blkd_tasks; // preempted readers, newest first
    struct list_head *gp_tasks;  // first of them blocking the grace period
    struct list_head *exp_tasks; // first of them blocking the expedited one
    int need_future_gp[2];
    raw_spinlock_t fqslock;
};

struct rcu_state;

struct rcu_data {
    u32 completed;
    u32 gpnum;
    bool passed_quiesce;
    bool qs_pending;
    bool beenonline;
    struct rcu_node *mynode;
    unsigned long grpmask;

    struct callback_head *nxtlist;
    struct callback_head **nxttail[RCU_NEXT_SIZE];
    u32 nxtcompleted[RCU_NEXT_SIZE];
    long qlen_lazy;
    long qlen;
    long qlen_last_fqs_check;
    unsigned long n_cbs_invoked;
    unsigned long n_nocbs_invoked;
    unsigned long n_cbs_orphaned;
    unsigned long n_cbs_adopted;
    unsigned long n_force_qs_snap;
    long blimit;

    struct rcu_dynticks *dynticks;
    int dynticks_snap;
    unsigned long dynticks_fqs;
    unsigned long offline_fqs;
    u32 cond_resched_completed;

    unsigned long n_rcu_pending;
    unsigned long n_rp_qs_pending;
    unsigned long n_rp_report_qs;
    unsigned long n_rp_cb_ready;
    unsigned long n_rp_cpu_needs_gp;
    unsigned long n_rp_gp_completed;
    unsigned long n_rp_gp_started;
    unsigned long n_rp_nocb_defer_wakeup;
    unsigned long n_rp_need_nothing;

    struct callback_head barrier_head;
    struct callback_head oom_head;
    int cpu;
    struct rcu_state *rsp;
};

struct rcu_state {
    struct rcu_node node[RCU_SUM_NODES]; // the root first: its lock is the state's
    struct rcu_node *level[RCU_NUM_LVLS];
    u32 levelcnt[RCU_MAX_LVLS + 1];
    u8 levelspread[RCU_NUM_LVLS];
    u8 flavor_mask;
    struct rcu_data *rda; // per-CPU
    void (*call)(struct callback_head *head, void (*func)(struct callback_head *head));

    u8 fqs_state;
    u8 boost;
    u32 gpnum;
    u32 completed;
    struct task_struct *gp_kthread;
    wait_queue_head_t gp_wq;
    unsigned int gp_flags;
    short gp_state;

    raw_spinlock_t orphan_lock;
    struct callback_head *orphan_nxtlist;
    struct callback_head **orphan_nxttail;
    struct callback_head *orphan_donelist;
    struct callback_head **orphan_donetail;
    long qlen_lazy;
    long qlen;

    struct mutex onoff_mutex;
    struct mutex barrier_mutex;
    atomic_t barrier_cpu_count;
    struct completion barrier_completion;
    unsigned long n_barrier_done;

    atomic_long_t expedited_start;
    atomic_long_t expedited_done;
    atomic_long_t expedited_wrap;
    atomic_long_t expedited_tryfail;
    atomic_long_t expedited_workdone1;
    atomic_long_t expedited_workdone2;
    atomic_long_t expedited_normal;
    atomic_long_t expedited_stoppedcpus;
    atomic_long_t expedited_done_tries;
    atomic_long_t expedited_done_lost;
    atomic_long_t expedited_done_exit;

    unsigned long jiffies_force_qs;
    unsigned long n_force_qs;
    unsigned long n_force_qs_lh;
    unsigned long n_force_qs_ngp;
    unsigned long gp_start;
    unsigned long jiffies_stall;
    unsigned long jiffies_resched;
    unsigned long gp_max;
    const char *name;
    char abbr;
    struct list_head flavors;
};

extern struct rcu_state rcu_preempt_state;
extern struct rcu_state rcu_sched_state;
extern struct rcu_state rcu_bh_state;
extern struct list_head rcu_struct_flavors;

extern int rcu_scheduler_active;
extern int rcu_scheduler_fully_active;
extern int rcu_expedited;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern long blimit, qhimark, qlowmark;

// Start-up.
void rcu_init(void);
void rcu_scheduler_starting(void);

// The tick, the softirq and the scheduler's hooks.
void rcu_check_callbacks(int cpu, int user);
void rcu_sched_qs(int cpu);
void rcu_bh_qs(int cpu);
void rcu_note_context_switch(int cpu);

// Idle tracking.
void rcu_idle_enter(void);
void rcu_idle_exit(void);
// An interrupt of a task (whose nesting is far above 2^32) only counts:
// the 64-bit count moves in place, a word and its carry, and one test of
// the new high word stays inline; the exact checks and the idle
// transitions are out of line.  Counting up, the high word can only have
// turned positive by a carry out of 0xffffffff, which the exact checks
// would pass over as well.
// Both read the count already moved (by the inline forms below).
void __rcu_irq_enter_slow(void);
void __rcu_irq_exit_slow(void);
static inline void rcu_irq_enter(void)
{
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    unsigned int *w = reinterpret_cast<unsigned int *>(&rdtp->dynticks_nesting);
    __asm__ __volatile__("addl $1, %0\n\tadcl $0, %1" : "+m"(w[0]), "+m"(w[1]) : : "cc");
    if (__builtin_expect((int)w[1] > 0, 1))
        return;
    __rcu_irq_enter_slow();
}
static inline void rcu_irq_exit(void)
{
    struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
    unsigned int *w = reinterpret_cast<unsigned int *>(&rdtp->dynticks_nesting);
    __asm__ __volatile__("subl $1, %0\n\tsbbl $0, %1" : "+m"(w[0]), "+m"(w[1]) : : "cc");
    if (__builtin_expect((int)w[1] > 0, 1))
        return;
    __rcu_irq_exit_slow();
}
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
bool rcu_is_watching(void);
bool __rcu_is_watching(void);
int rcu_needs_cpu(int cpu, unsigned long *delta_jiffies);
bool rcu_cpu_has_callbacks(int cpu, bool *all_lazy);
void rcu_cpu_stall_reset(void);

// Grace-period state, for callers that wait without a callback.
unsigned long rcu_batches_completed(void);
unsigned long rcu_batches_completed_preempt(void);
unsigned long rcu_batches_completed_sched(void);
unsigned long rcu_batches_completed_bh(void);
unsigned long get_state_synchronize_rcu(void);
void cond_synchronize_rcu(unsigned long oldstate);
void rcu_force_quiescent_state(void);
void rcu_sched_force_quiescent_state(void);
void rcu_bh_force_quiescent_state(void);
void show_rcu_gp_kthreads(void);

void rcutorture_record_test_transition(void);
void rcutorture_record_progress(unsigned long vernum);
void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum, unsigned long *completed);
void do_trace_rcu_torture_read(const char *rcutorturename, struct callback_head *rhp, unsigned long secs,
                               unsigned long c_old, unsigned long c);

int rcu_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
// For a CPU that is dead (or whose bring-up was cancelled): its callbacks
// move to the calling CPU and it takes no more.  Process context.
void rcu_cleanup_dead_cpu(int cpu, struct rcu_state *rsp);

} // extern "C"

DECLARE_PER_CPU(struct rcu_data, rcu_bh_data);

// rcu_bh_qs for this CPU in one store: the end of every soft-interrupt
// pass reports one.
static __always_inline void rcu_bh_qs_this_cpu(void)
{
    this_cpu_write(rcu_bh_data.passed_quiesce, true);
}
