// Delay accounting: how long each task waited for block I/O, for swap-in
// and in direct reclaim, kept in a record of its own (the task's `delays`;
// none with "nodelayacct" or when the allocation at fork failed, and then
// every step here does nothing).
//
// Contract:
// - Only the task itself stamps the start and end of its waits; the
//   totals are changed under the record's lock with interrupts off, so a
//   reader on another CPU sees whole sums.
// - Nothing here allocates or sleeps on the wait paths.
#pragma once

#include <tovix/sched.h>
#include <tovix/spinlock_types.h>
#include <tovix/time.h>
#include <tovix/types.h>

struct taskstats;

// `flags` bits.
#define DELAYACCT_PF_SWAPIN 0x00000001 // the current block I/O wait is a swap-in
#define DELAYACCT_PF_BLKIO 0x00000002  // a block I/O wait is in progress

struct task_delay_info {
    spinlock_t lock;
    unsigned int flags;

    struct timespec blkio_start, blkio_end;
    u64 blkio_delay;  // ns of block I/O waits
    u64 swapin_delay; // ns of swap-in waits
    u32 blkio_count;
    u32 swapin_count;

    struct timespec freepages_start, freepages_end;
    u64 freepages_delay;
    u32 freepages_count;
};

extern "C" {

extern int delayacct_on; // 0 after "nodelayacct": no task gets a record

void delayacct_init(void);
void __delayacct_tsk_init(struct task_struct *tsk);
void __delayacct_blkio_start(void);
void __delayacct_blkio_end(void);
void __delayacct_freepages_start(void);
void __delayacct_freepages_end(void);
int __delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk);
u64 __delayacct_blkio_ticks(struct task_struct *tsk);
void __delayacct_tsk_free(struct task_struct *tsk);

} // extern "C"

// At fork: the copied pointer is the parent's; the child gets its own
// record (or none).
static inline void delayacct_tsk_init(struct task_struct *tsk)
{
    tsk->delays = nullptr;
    if (delayacct_on)
        __delayacct_tsk_init(tsk);
}

static inline void delayacct_tsk_free(struct task_struct *tsk)
{
    if (tsk->delays)
        __delayacct_tsk_free(tsk);
}

static inline void delayacct_set_flag(unsigned int flag)
{
    if (get_current()->delays)
        get_current()->delays->flags |= flag;
}

static inline void delayacct_clear_flag(unsigned int flag)
{
    if (get_current()->delays)
        get_current()->delays->flags &= ~flag;
}

static inline void delayacct_blkio_start(void)
{
    delayacct_set_flag(DELAYACCT_PF_BLKIO);
    if (get_current()->delays)
        __delayacct_blkio_start();
}

static inline void delayacct_blkio_end(void)
{
    if (get_current()->delays)
        __delayacct_blkio_end();
    delayacct_clear_flag(DELAYACCT_PF_BLKIO);
}

static inline void delayacct_freepages_start(void)
{
    if (get_current()->delays)
        __delayacct_freepages_start();
}

static inline void delayacct_freepages_end(void)
{
    if (get_current()->delays)
        __delayacct_freepages_end();
}

// Adds tsk's scheduler and delay figures to d (nothing without a record).
static inline int delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk)
{
    if (!delayacct_on || !tsk->delays)
        return 0;
    return __delayacct_add_tsk(d, tsk);
}

// Block I/O plus swap-in delay in clock ticks (1/100 s).
static inline u64 delayacct_blkio_ticks(struct task_struct *tsk)
{
    if (tsk->delays)
        return __delayacct_blkio_ticks(tsk);
    return 0;
}
