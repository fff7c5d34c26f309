// Completion deferred to the block soft interrupt, on the processor (or a
// processor sharing its cache) that submitted the request.  The
// per-processor lists are touched only with local interrupts off; a
// request bound for another processor travels there in its own csd.
#include <tovix/blkdev.h>
#include <tovix/cpu.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/irqflags.h>
#include <tovix/kernel.h>
#include <tovix/list.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/smp.h>

extern "C" int cpus_share_cache(int this_cpu, int that_cpu);

namespace {

DEFINE_PER_CPU(struct list_head, blk_cpu_done);

void blk_done_softirq(struct softirq_action *)
{
    LIST_HEAD(local);

    local_irq_disable();
    list_splice_init(this_cpu_ptr(&blk_cpu_done), &local);
    local_irq_enable();

    while (!list_empty(&local)) {
        struct request *rq = list_entry(local.next, struct request, ipi_list);
        list_del_init(&rq->ipi_list);
        rq->q->softirq_done_fn(rq);
    }
}

// Interrupts are off here (the caller's, or the call-function handler's).
void queue_local_done(struct request *rq)
{
    struct list_head *list = this_cpu_ptr(&blk_cpu_done);
    list_add_tail(&rq->ipi_list, list);
    // A longer list already has the soft interrupt raised.
    if (list->next == &rq->ipi_list)
        raise_softirq_irqoff(BLOCK_SOFTIRQ);
}

void trigger_softirq(void *data)
{
    unsigned long flags;
    local_irq_save(flags);
    queue_local_done((struct request *)data);
    local_irq_restore(flags);
}

// Sends the request to cpu; false when the call could not be queued.
bool raise_blk_irq(int cpu, struct request *rq)
{
    if (!cpu_online((unsigned int)cpu))
        return false;
    struct call_single_data *csd = &rq->csd;
    csd->func = trigger_softirq;
    csd->info = rq;
    csd->flags = 0;
    return smp_call_function_single_async(cpu, csd) == 0;
}

int blk_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
        unsigned int cpu = (unsigned int)(unsigned long)hcpu;
        local_irq_disable();
        list_splice_init(&per_cpu(blk_cpu_done, cpu), this_cpu_ptr(&blk_cpu_done));
        raise_softirq_irqoff(BLOCK_SOFTIRQ);
        local_irq_enable();
    }
    return NOTIFY_OK;
}

struct notifier_block blk_cpu_notifier = {blk_cpu_notify, nullptr, 0};

} // namespace

extern "C" {

void __blk_complete_request(struct request *req)
{
    struct request_queue *q = req->q;
    unsigned long flags;

    BUG_ON(!q->softirq_done_fn);

    local_irq_save(flags);
    int cpu = raw_smp_processor_id();
    int ccpu = req->cpu != -1 ? req->cpu : cpu;
    bool shared = !queue_flag_test(q, QF_SAME_FORCE) && cpus_share_cache(cpu, ccpu);

    if (ccpu == cpu || shared || !raise_blk_irq(ccpu, req))
        queue_local_done(req);
    local_irq_restore(flags);
}

void blk_complete_request(struct request *req)
{
    // The time-out handler may own it already.
    if (__atomic_fetch_or(&req->atomic_flags, 1ul << REQ_ATOM_COMPLETE, __ATOMIC_SEQ_CST) &
        (1ul << REQ_ATOM_COMPLETE))
        return;
    __blk_complete_request(req);
}

} // extern "C"

static int __init blk_softirq_init(void)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_possible(cpu))
            INIT_LIST_HEAD(&per_cpu(blk_cpu_done, cpu));
    open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
    register_cpu_notifier(&blk_cpu_notifier);
    return 0;
}
subsys_initcall(blk_softirq_init);
