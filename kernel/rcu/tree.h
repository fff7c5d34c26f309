// Internals shared by the RCU files: the flavour walk, the per-CPU
// records, and the steps that one file's algorithm calls in another's.
#pragma once

#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/rcutree.h>
#include <tovix/sched.h>

// rcu_read_unlock_special bits.
constexpr char RCU_READ_UNLOCK_BLOCKED = 1;
constexpr char RCU_READ_UNLOCK_NEED_QS = 2;

DECLARE_PER_CPU(struct rcu_data, rcu_preempt_data);
DECLARE_PER_CPU(struct rcu_data, rcu_sched_data);
DECLARE_PER_CPU(struct rcu_dynticks, rcu_dynticks);
DECLARE_PER_CPU(int, rcu_sched_qs_mask);

#define for_each_rcu_flavor(rsp) list_for_each_entry((rsp), &rcu_struct_flavors, flavors)

static inline struct rcu_node *rcu_get_root(struct rcu_state *rsp) { return &rsp->node[0]; }
static inline struct rcu_data *rcu_cpu_data(struct rcu_state *rsp, int cpu)
{
    return per_cpu_ptr(rsp->rda, (unsigned int)cpu);
}
static inline bool rcu_gp_in_progress(struct rcu_state *rsp)
{
    return READ_ONCE(rsp->completed) != READ_ONCE(rsp->gpnum);
}
static inline void rcu_full_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// How long an idle CPU's callbacks may wait before it wakes (jiffies):
// rcu_idle_gp_delay with any non-lazy one, else rcu_idle_lazy_gp_delay.
extern "C" int rcu_idle_gp_delay;
extern "C" int rcu_idle_lazy_gp_delay;

// Node lock held, interrupts off.  True: the kthread must be woken.
bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_start_gp(struct rcu_state *rsp);
bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp);
void rcu_gp_kthread_wake(struct rcu_state *rsp);
void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp, unsigned long flags);
void rcu_report_qs_rsp(struct rcu_state *rsp, unsigned long flags);
void force_quiescent_state(struct rcu_state *rsp);
void invoke_rcu_core(void);
void force_qs_rnp(struct rcu_state *rsp, bool (*f)(struct rcu_data *, bool *, unsigned long *), bool *isidle,
                  unsigned long *maxj);
void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp);
bool rcu_cpu_has_callbacks_flavor(struct rcu_data *rdp);

// Preemptible readers.
void rcu_preempt_qs(int cpu);
void rcu_preempt_check_callbacks(int cpu);
void rcu_preempt_note_context_switch(int cpu);
bool rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp);
void rcu_preempt_check_blocked_tasks(struct rcu_node *rnp);

// Idle tracking.
bool dyntick_save_progress_counter(struct rcu_data *rdp, bool *isidle, unsigned long *maxj);
bool rcu_implicit_dynticks_qs(struct rcu_data *rdp, bool *isidle, unsigned long *maxj);
bool rcu_try_advance_all_cbs(void);
void rcu_momentary_dyntick_idle(void);
