// The per-CPU tag allocator: the caches, the global stack, stealing and
// the wait for a tag.
//
// A CPU's own cache is popped and pushed with interrupts disabled under
// its lock; a stealer holds the pool lock and then the victim's.  While
// this CPU holds the pool lock with interrupts disabled, nothing else can
// touch its cache (frees on this CPU are held off, stealers need the pool
// lock), so the slow path works on it under the pool lock alone.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/irqflags.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/percpu_ida.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

namespace {

// Moves the top nr tags of one stack onto another.
void move_tags(unsigned *dst, unsigned *dst_nr, unsigned *src, unsigned *src_nr, unsigned nr)
{
    *src_nr -= nr;
    memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned) * nr);
    *dst_nr += nr;
}

// Pool lock held, interrupts off, this CPU's cache empty: takes the whole
// cache of the CPUs that may have tags, one after another from where the
// last steal stopped, until one yields something.  Every CPU looked at
// loses its bit; one that gets tags again sets it again.
void steal_tags(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
    unsigned cpu = pool->cpu_last_stolen;
    for (unsigned passes = cpumask_weight(&pool->cpus_have_tags); passes; passes--) {
        cpu = cpumask_next((int)cpu, &pool->cpus_have_tags);
        if (cpu >= nr_cpu_ids) {
            cpu = cpumask_first(&pool->cpus_have_tags);
            if (cpu >= nr_cpu_ids)
                break;
        }
        pool->cpu_last_stolen = cpu;
        cpumask_clear_cpu(cpu, &pool->cpus_have_tags);
        struct percpu_ida_cpu *remote = per_cpu_ptr(pool->tag_cpu, cpu);
        if (remote == tags)
            continue;
        spin_lock(&remote->lock);
        if (remote->nr_free) {
            memcpy(tags->freelist, remote->freelist, sizeof(unsigned) * remote->nr_free);
            tags->nr_free = remote->nr_free;
            remote->nr_free = 0;
        }
        spin_unlock(&remote->lock);
        if (tags->nr_free)
            break;
    }
}

// Pool lock held: a batch (or what there is) from the global stack.
void alloc_global_tags(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
    const unsigned nr = pool->nr_free < pool->percpu_batch_size ? pool->nr_free : pool->percpu_batch_size;
    move_tags(tags->freelist, &tags->nr_free, pool->freelist, &pool->nr_free, nr);
}

// Interrupts off: a tag from this CPU's cache, or -ENOSPC.
int alloc_local_tag(struct percpu_ida_cpu *tags)
{
    int tag = -ENOSPC;
    spin_lock(&tags->lock);
    if (tags->nr_free)
        tag = (int)tags->freelist[--tags->nr_free];
    spin_unlock(&tags->lock);
    return tag;
}

// At least one page, even for a pool of no tags.
size_t freelist_bytes(const struct percpu_ida *pool) { return (pool->nr_tags ? pool->nr_tags : 1) * sizeof(unsigned); }

} // namespace

extern "C" {

int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
                      unsigned long batch_size)
{
    memset(pool, 0, sizeof(*pool));
    init_waitqueue_head(&pool->wait);
    spin_lock_init(&pool->lock);
    pool->nr_tags = (unsigned)nr_tags;
    pool->percpu_max_size = (unsigned)max_size;
    pool->percpu_batch_size = (unsigned)batch_size;
    if (nr_tags > (1UL << 31)) {
        pr_err("percpu_ida_init(): nr_tags too large\n");
        return -EINVAL;
    }
    pool->freelist = static_cast<unsigned *>(alloc_pages_exact(freelist_bytes(pool), GFP_KERNEL_CTX));
    if (!pool->freelist)
        return -ENOMEM;
    for (unsigned i = 0; i < pool->nr_tags; i++)
        pool->freelist[i] = i;
    pool->nr_free = pool->nr_tags;

    pool->tag_cpu = static_cast<struct percpu_ida_cpu *>(
        __alloc_percpu(sizeof(struct percpu_ida_cpu) + pool->percpu_max_size * sizeof(unsigned), sizeof(unsigned)));
    if (!pool->tag_cpu) {
        percpu_ida_destroy(pool);
        return -ENOMEM;
    }
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        spin_lock_init(&per_cpu_ptr(pool->tag_cpu, cpu)->lock);
    return 0;
}
EXPORT_SYMBOL(__percpu_ida_init);

void percpu_ida_destroy(struct percpu_ida *pool)
{
    free_percpu(pool->tag_cpu);
    pool->tag_cpu = nullptr;
    if (pool->freelist)
        free_pages_exact(pool->freelist, freelist_bytes(pool));
    pool->freelist = nullptr;
}
EXPORT_SYMBOL(percpu_ida_destroy);

int percpu_ida_alloc(struct percpu_ida *pool, int state)
{
    wait_queue_t wait = {0, get_current(), autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    unsigned long flags;
    local_irq_save(flags);
    struct percpu_ida_cpu *tags = this_cpu_ptr(pool->tag_cpu);
    int tag = alloc_local_tag(tags);
    if (likely(tag >= 0)) {
        local_irq_restore(flags);
        return tag;
    }

    for (;;) {
        spin_lock(&pool->lock);
        // Queued before looking, so that a free after the look wakes us.
        if (state != TASK_RUNNING)
            prepare_to_wait(&pool->wait, &wait, state);
        if (!tags->nr_free)
            alloc_global_tags(pool, tags);
        if (!tags->nr_free)
            steal_tags(pool, tags);
        if (tags->nr_free) {
            tag = (int)tags->freelist[--tags->nr_free];
            if (tags->nr_free)
                cpumask_set_cpu((unsigned)raw_smp_processor_id(), &pool->cpus_have_tags);
        }
        spin_unlock(&pool->lock);
        local_irq_restore(flags);

        if (tag >= 0 || state == TASK_RUNNING)
            break;
        if (signal_pending_state(state, current)) {
            tag = -ERESTARTSYS;
            break;
        }
        schedule();

        local_irq_save(flags);
        tags = this_cpu_ptr(pool->tag_cpu);
    }
    if (state != TASK_RUNNING)
        finish_wait(&pool->wait, &wait);
    return tag;
}
EXPORT_SYMBOL(percpu_ida_alloc);

void percpu_ida_free(struct percpu_ida *pool, unsigned tag)
{
    BUG_ON(tag >= pool->nr_tags);
    unsigned long flags;
    local_irq_save(flags);
    struct percpu_ida_cpu *tags = this_cpu_ptr(pool->tag_cpu);
    spin_lock(&tags->lock);
    tags->freelist[tags->nr_free++] = tag;
    const unsigned nr_free = tags->nr_free;
    spin_unlock(&tags->lock);

    if (nr_free == 1) {
        cpumask_set_cpu((unsigned)raw_smp_processor_id(), &pool->cpus_have_tags);
        wake_up(&pool->wait);
    }
    if (nr_free == pool->percpu_max_size) {
        spin_lock(&pool->lock);
        // A stealer may have emptied the cache since.
        if (tags->nr_free == pool->percpu_max_size) {
            move_tags(pool->freelist, &pool->nr_free, tags->freelist, &tags->nr_free, pool->percpu_batch_size);
            wake_up(&pool->wait);
        }
        spin_unlock(&pool->lock);
    }
    local_irq_restore(flags);
}
EXPORT_SYMBOL(percpu_ida_free);

int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data)
{
    int err = 0;
    unsigned long flags;
    local_irq_save(flags);
    unsigned int cpu;
    for_each_possible_cpu(cpu)
    {
        struct percpu_ida_cpu *remote = per_cpu_ptr(pool->tag_cpu, cpu);
        spin_lock(&remote->lock);
        for (unsigned i = 0; i < remote->nr_free && !err; i++)
            err = fn(remote->freelist[i], data);
        spin_unlock(&remote->lock);
        if (err)
            goto out;
    }
    spin_lock(&pool->lock);
    for (unsigned i = 0; i < pool->nr_free && !err; i++)
        err = fn(pool->freelist[i], data);
    spin_unlock(&pool->lock);
out:
    local_irq_restore(flags);
    return err;
}
EXPORT_SYMBOL(percpu_ida_for_each_free);

unsigned percpu_ida_free_tags(struct percpu_ida *pool, int cpu)
{
    if ((unsigned)cpu == nr_cpu_ids)
        return pool->nr_free;
    return per_cpu_ptr(pool->tag_cpu, (unsigned)cpu)->nr_free;
}
EXPORT_SYMBOL(percpu_ida_free_tags);

} // extern "C"
