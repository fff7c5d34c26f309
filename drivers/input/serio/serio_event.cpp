// The serial I/O bus's event queue: port registrations, driver
// attachments, rescans and reconnects, queued from any context and carried
// out in order by the bus's work item (serio.cpp).  Repeats are merged
// here so that a burst of bytes on an idle port, or a storm of reconnect
// requests, costs one probe.  Everything runs under `serio_event_lock`
// with interrupts disabled; nothing here sleeps or calls out while the
// lock is held except the allocator in its non-sleeping mode.
#include "serio_internal.h"

#include <tovix/errno.h>
#include <tovix/list.h>
#include <tovix/module.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

namespace {

DEFINE_SPINLOCK(serio_event_lock);
LIST_HEAD(serio_event_list);

} // namespace

extern "C" int serio_queue_event(void *object, struct module *owner, enum serio_event_type type)
{
    unsigned long flags;
    int retval = 0;

    spin_lock_irqsave(&serio_event_lock, flags);

    // Only the newest event of this object decides: the same type means the
    // work it asks for is already pending; another type must keep its
    // place before this one.
    struct serio_event *event;
    list_for_each_entry_reverse(event, &serio_event_list, node) {
        if (event->object == object) {
            if (event->type == type)
                goto out;
            break;
        }
    }

    event = static_cast<struct serio_event *>(kmalloc(sizeof(*event), GFP_ATOMIC_CTX));
    if (!event) {
        pr_err("serio: Not enough memory to queue event %d\n", type);
        retval = -ENOMEM;
        goto out;
    }
    if (!try_module_get(owner)) {
        pr_warn("serio: Can't get module reference, dropping event %d\n", type);
        kfree(event);
        retval = -EINVAL;
        goto out;
    }
    event->type = type;
    event->object = object;
    event->owner = owner;
    list_add_tail(&event->node, &serio_event_list);
    serio_schedule_event_work();
out:
    spin_unlock_irqrestore(&serio_event_lock, flags);
    return retval;
}

extern "C" struct serio_event *serio_get_event(void)
{
    unsigned long flags;
    struct serio_event *event = nullptr;

    spin_lock_irqsave(&serio_event_lock, flags);
    if (!list_empty(&serio_event_list)) {
        event = list_first_entry(&serio_event_list, struct serio_event, node);
        list_del_init(&event->node);
    }
    spin_unlock_irqrestore(&serio_event_lock, flags);
    return event;
}

extern "C" void serio_free_event(struct serio_event *event)
{
    module_put(event->owner);
    kfree(event);
}

extern "C" void serio_remove_duplicate_events(void *object, enum serio_event_type type)
{
    unsigned long flags;
    struct serio_event *e, *next;

    spin_lock_irqsave(&serio_event_lock, flags);
    list_for_each_entry_safe(e, next, &serio_event_list, node) {
        if (e->object != object)
            continue;
        // An event of another type must run before the ones behind it.
        if (e->type != type)
            break;
        list_del_init(&e->node);
        serio_free_event(e);
    }
    spin_unlock_irqrestore(&serio_event_lock, flags);
}

extern "C" void serio_remove_pending_events(void *object)
{
    unsigned long flags;
    struct serio_event *e, *next;

    spin_lock_irqsave(&serio_event_lock, flags);
    list_for_each_entry_safe(e, next, &serio_event_list, node) {
        if (e->object == object) {
            list_del_init(&e->node);
            serio_free_event(e);
        }
    }
    spin_unlock_irqrestore(&serio_event_lock, flags);
}

extern "C" struct serio *serio_get_pending_child(struct serio *parent)
{
    unsigned long flags;
    struct serio_event *e;
    struct serio *child = nullptr;

    spin_lock_irqsave(&serio_event_lock, flags);
    list_for_each_entry(e, &serio_event_list, node) {
        if (e->type == SERIO_REGISTER_PORT) {
            auto *s = static_cast<struct serio *>(e->object);
            if (s->parent == parent) {
                child = s;
                break;
            }
        }
    }
    spin_unlock_irqrestore(&serio_event_lock, flags);
    return child;
}
