// The map from processors to hardware queues, and the chain through which
// hardware contexts hear of processors coming and going.  The chain is
// walked under a mutex: a processor coming online may make a context
// build its request map, which allocates and may sleep.
#include <tovix/blk-mq.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/slab.h>
#include <tovix/x86/topology.h>

namespace {

LIST_HEAD(blk_mq_cpu_notify_list);
DEFINE_MUTEX(blk_mq_cpu_notify_lock);

unsigned int first_sibling(unsigned int cpu)
{
    unsigned int first = cpumask_first(topology_thread_cpumask(cpu));
    return first < nr_cpu_ids ? first : cpu;
}

int blk_mq_main_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    return blk_mq_cpu_notify(action, (unsigned int)(unsigned long)hcpu);
}

struct notifier_block blk_mq_main_cpu_notifier = {blk_mq_main_cpu_notify, nullptr, 0};

} // namespace

extern "C" {

int blk_mq_cpu_notify(unsigned long action, unsigned int cpu)
{
    struct blk_mq_cpu_notifier *notify;
    int ret = NOTIFY_OK;

    mutex_lock(&blk_mq_cpu_notify_lock);
    list_for_each_entry(notify, &blk_mq_cpu_notify_list, list) {
        ret = notify->notify(notify->data, action, cpu);
        if (ret != NOTIFY_OK)
            break;
    }
    mutex_unlock(&blk_mq_cpu_notify_lock);
    return ret;
}

void blk_mq_register_cpu_notifier(struct blk_mq_cpu_notifier *notifier)
{
    BUG_ON(!notifier->notify);
    mutex_lock(&blk_mq_cpu_notify_lock);
    list_add_tail(&notifier->list, &blk_mq_cpu_notify_list);
    mutex_unlock(&blk_mq_cpu_notify_lock);
}

void blk_mq_unregister_cpu_notifier(struct blk_mq_cpu_notifier *notifier)
{
    mutex_lock(&blk_mq_cpu_notify_lock);
    list_del(&notifier->list);
    mutex_unlock(&blk_mq_cpu_notify_lock);
}

void blk_mq_init_cpu_notifier(struct blk_mq_cpu_notifier *notifier, int (*fn)(void *, unsigned long, unsigned int),
                              void *data)
{
    notifier->notify = fn;
    notifier->data = data;
}

int blk_mq_update_queue_map(unsigned int *map, unsigned int nr_queues)
{
    bool *online = (bool *)kzalloc(nr_cpu_ids * sizeof(bool), GFP_KERNEL_CTX);
    auto *first = (unsigned int *)kzalloc(nr_cpu_ids * sizeof(unsigned int), GFP_KERNEL_CTX);
    if (!online || !first) {
        kfree(online);
        kfree(first);
        return -ENOMEM;
    }
    // Possible processors only: the others never map.
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        online[cpu] = cpu_possible(cpu) && cpu_online(cpu);
        first[cpu] = first_sibling(cpu);
    }
    blk_mq_compute_map(map, nr_cpu_ids, online, first, nr_queues);
    kfree(online);
    kfree(first);
    return 0;
}

unsigned int *blk_mq_make_queue_map(struct blk_mq_tag_set *set)
{
    auto *map = (unsigned int *)kzalloc(nr_cpu_ids * sizeof(unsigned int), GFP_KERNEL_CTX);
    if (!map)
        return nullptr;
    if (!blk_mq_update_queue_map(map, set->nr_hw_queues))
        return map;
    kfree(map);
    return nullptr;
}

int blk_mq_hw_queue_to_node(unsigned int *mq_map, unsigned int index)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_possible(cpu) && mq_map[cpu] == index)
            return 0; // the processor's node: one node in this build
    return -1;
}

} // extern "C"

static int __init blk_mq_cpumap_init(void)
{
    blk_mq_main_cpu_notifier.priority = 0;
    register_cpu_notifier(&blk_mq_main_cpu_notifier);
    return 0;
}
subsys_initcall(blk_mq_cpumap_init);
