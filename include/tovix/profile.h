// The statistical profiler of kernel text and the notifier chains kept
// for profiling tools loaded as modules.
//
// A hit names a kernel text address; it is reduced to a counter index
// ((pc - _stext) >> prof_shift, clamped to the last counter) and counted
// first in a per-CPU hit table of one page, spilled into the shared
// counters only when that table is full or the profile is read, so the
// tick path touches no shared cache line in the common case.  A hit is
// counted only when its kind equals prof_on and the counters exist.
// /proc/profile is the sample step followed by the counters.
#pragma once

#include <tovix/atomic.h>
#include <tovix/types.h>

struct file_operations;
struct notifier_block;
struct task_struct;
struct pt_regs;

// Profiling kinds; prof_on holds one of them (0: off).
constexpr int CPU_PROFILING = 1;
constexpr int SCHED_PROFILING = 2;
constexpr int HVQ_PROFILING = 4;

enum profile_type {
    PROFILE_TASK_EXIT = 0,
    PROFILE_MUNMAP = 1,
};

// One entry of a hit table: a counter index and its count (0: free).
struct profile_hit {
    u32 pc;
    u32 hits;
};
static_assert(sizeof(profile_hit) == 8);

// A table is one page: 64 groups of 8 entries.
constexpr unsigned int NR_PROFILE_HIT = 4096 / sizeof(profile_hit);
constexpr unsigned int NR_PROFILE_GRP = 8;

extern "C" {
extern int prof_on;

// The "profile=" option (also the kernel attribute); always 1.
int profile_setup(char *str);
// 0 or -ENOMEM; nothing to do while profiling is off.
int profile_init(void);
// /proc/profile and the hit tables; 0 or -ENOMEM.
int create_proc_profile(void);
// "irq/prof_cpu_mask"; nothing at start-up calls it.
int create_prof_cpu_mask(void);

// From every tick (kind CPU_PROFILING), in hard-interrupt context.
void profile_tick(int type);
void profile_hits(int type, void *ip, unsigned int nr_hits);

void profile_task_exit(struct task_struct *task);
// 1 when a listener took the task over: the caller must not free it.
int profile_handoff_task(struct task_struct *task);
void profile_munmap(unsigned long addr);

int profile_event_register(enum profile_type type, struct notifier_block *nb);
int profile_event_unregister(enum profile_type type, struct notifier_block *nb);
int task_handoff_register(struct notifier_block *nb);
int task_handoff_unregister(struct notifier_block *nb);
}

static inline void profile_hit(int type, void *ip) { profile_hits(type, ip, 1); }

// The counter index of a text address, and the counters themselves
// (prof_buffer is null until profile_init succeeds).
extern "C" {
unsigned int profile_index(unsigned long pc);
extern int prof_len;
extern int prof_shift;
extern atomic_t *prof_buffer;
// /proc/profile's operations; the file is not looked at.
extern const struct file_operations proc_profile_operations;
}
