// How many objects of a slab cache are in use, for suites that check that
// what a service allocates comes back.
#pragma once

#include <tovix/irqflags.h>
#include <tovix/slab.h>
#include <tovix/slab_def.h>
#include <tovix/spinlock.h>

#include "../../mm/slab.h"

namespace slab_objects {

inline unsigned long list_count(list_head *head)
{
    unsigned long n = 0;
    for (list_head *p = head->next; p != head; p = p->next)
        n++;
    return n;
}

// Objects handed out and not yet freed: every object of the listed slabs
// less those free on the slabs and on the per-CPU and shared stacks.
inline long objects_in_use(struct kmem_cache *c)
{
    struct kmem_cache_node *n = get_node(c, 0);
    unsigned long flags;
    local_irq_save(flags);
    spin_lock(&n->list_lock);
    long total = (long)((list_count(&n->slabs_full) + list_count(&n->slabs_partial) + list_count(&n->slabs_free)) *
                        c->num);
    long free = (long)n->free_objects;
    if (n->shared)
        free += n->shared->avail;
    spin_unlock(&n->list_lock);
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        if (c->array[cpu])
            free += c->array[cpu]->avail;
    local_irq_restore(flags);
    return total - free;
}

} // namespace slab_objects
