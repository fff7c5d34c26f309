// Budgeted polling in the block soft interrupt: a driver that would take
// one interrupt per command schedules its instance from the interrupt and
// reaps completions from the poll callback instead.
#pragma once

#include <tovix/list.h>

struct blk_iopoll;
typedef int(blk_iopoll_fn)(struct blk_iopoll *, int);

struct blk_iopoll {
    struct list_head list;
    unsigned long state;
    unsigned long data;
    int weight;
    int max;
    blk_iopoll_fn *poll;
};

enum {
    IOPOLL_F_SCHED = 0,
    IOPOLL_F_DISABLE = 1,
};

extern "C" {
extern int blk_iopoll_budget;
void blk_iopoll_init(struct blk_iopoll *iop, int weight, blk_iopoll_fn *poll_fn);
void blk_iopoll_sched(struct blk_iopoll *iop);
void blk_iopoll_complete(struct blk_iopoll *iop);
void __blk_iopoll_complete(struct blk_iopoll *iop);
void blk_iopoll_enable(struct blk_iopoll *iop);
void blk_iopoll_disable(struct blk_iopoll *iop);
}

// The driver's claim before scheduling: true when it now owns the instance.
static inline bool blk_iopoll_sched_prep(struct blk_iopoll *iop)
{
    if (__atomic_load_n(&iop->state, __ATOMIC_ACQUIRE) & (1ul << IOPOLL_F_DISABLE))
        return false;
    return !(__atomic_fetch_or(&iop->state, 1ul << IOPOLL_F_SCHED, __ATOMIC_ACQUIRE) & (1ul << IOPOLL_F_SCHED));
}
static inline bool blk_iopoll_disable_pending(const struct blk_iopoll *iop)
{
    return __atomic_load_n(&iop->state, __ATOMIC_ACQUIRE) & (1ul << IOPOLL_F_DISABLE);
}
