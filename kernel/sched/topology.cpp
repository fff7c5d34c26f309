// Root domains: the set of CPUs that balance real-time and deadline tasks
// among themselves.  Until scheduling domains are built every CPU stays in
// def_root_domain, attached to no domain.
#include "sched.h"

#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/string.h>

extern "C" {

struct root_domain def_root_domain;

int init_rootdomain(struct root_domain *rd)
{
    memset(rd, 0, sizeof(*rd));
    init_dl_bw(&rd->dl_bw);
    if (cpudl_init(&rd->cpudl) != 0)
        return -ENOMEM;
    if (cpupri_init(&rd->cpupri) != 0) {
        cpudl_cleanup(&rd->cpudl);
        return -ENOMEM;
    }
    return 0;
}

// Under the run-queue lock.
void set_rq_online(struct rq *rq)
{
    if (rq->online)
        return;
    cpumask_set_cpu(rq->cpu, &rq->rd->online);
    rq->online = 1;
    const struct sched_class *class_;
    for_each_class(class_) {
        if (class_->rq_online)
            class_->rq_online(rq);
    }
}

void set_rq_offline(struct rq *rq)
{
    if (!rq->online)
        return;
    const struct sched_class *class_;
    for_each_class(class_) {
        if (class_->rq_offline)
            class_->rq_offline(rq);
    }
    cpumask_clear_cpu(rq->cpu, &rq->rd->online);
    rq->online = 0;
}

void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
    struct root_domain *old_rd = nullptr;
    unsigned long flags;

    raw_spin_lock_irqsave(&rq->lock, flags);
    if (rq->rd) {
        old_rd = rq->rd;
        if (cpumask_test_cpu(rq->cpu, &old_rd->online))
            set_rq_offline(rq);
        cpumask_clear_cpu(rq->cpu, &old_rd->span);
        // Another run queue may still hold it.
        if (!atomic_dec_and_test(&old_rd->refcount))
            old_rd = nullptr;
    }
    atomic_inc(&rd->refcount);
    rq->rd = rd;
    cpumask_set_cpu(rq->cpu, &rd->span);
    if (cpu_active(rq->cpu))
        set_rq_online(rq);
    raw_spin_unlock_irqrestore(&rq->lock, flags);

    // Only root domains built with scheduling domains are ever freed;
    // def_root_domain keeps the reference sched_init gave it.
    if (old_rd)
        NOT_BUILT("freeing a root domain");
}

} // extern "C"
