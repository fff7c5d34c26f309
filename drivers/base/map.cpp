// The device-number map.  Each of 255 chains holds the entries of the
// majors congruent to its index, sorted by the width of their range,
// narrowest first, and ends with the base entry that covers every number;
// a lookup therefore meets the narrowest candidates first and stops at
// the first one that is no narrower than the last probe that failed.
//
// A range over several majors is entered once in each of their chains, as
// one block of entries allocated together (at most 255: after that every
// chain already has one).
#include <tovix/errno.h>
#include <tovix/kdev_t.h>
#include <tovix/kobj_map.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/slab.h>

namespace {

constexpr unsigned int MAP_CHAINS = 255;

struct probe {
    struct probe *next;
    dev_t dev;
    unsigned long range;
    struct module *owner;
    kobj_probe_t *get;
    kobj_lock_t *lock;
    void *data;
};

// Majors touched by [dev, dev + range), capped at the number of chains.
unsigned int chains_spanned(dev_t dev, unsigned long range)
{
    unsigned int n = MAJOR(static_cast<dev_t>(dev + range - 1)) - MAJOR(dev) + 1;
    return n > MAP_CHAINS ? MAP_CHAINS : n;
}

} // namespace

struct kobj_map {
    struct probe *probes[MAP_CHAINS];
    struct mutex *lock;
};

extern "C" {

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *owner, kobj_probe_t *probe,
             kobj_lock_t *lock, void *data)
{
    // An empty range serves no number; entered, it would hold every one.
    if (!range)
        return 0;
    unsigned int n = chains_spanned(dev, range);
    unsigned int index = MAJOR(dev);
    struct probe *p = static_cast<struct probe *>(kmalloc(sizeof(struct probe) * n, GFP_KERNEL_CTX));
    if (!p)
        return -ENOMEM;
    for (unsigned int i = 0; i < n; i++) {
        p[i].owner = owner;
        p[i].get = probe;
        p[i].lock = lock;
        p[i].dev = dev;
        p[i].range = range;
        p[i].data = data;
    }
    mutex_lock(domain->lock);
    for (unsigned int i = 0; i < n; i++) {
        struct probe **s = &domain->probes[(index + i) % MAP_CHAINS];
        // Before the first entry that is not narrower: among equal ranges
        // the newest is asked first.
        while (*s && (*s)->range < range)
            s = &(*s)->next;
        p[i].next = *s;
        *s = &p[i];
    }
    mutex_unlock(domain->lock);
    return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
    if (!range)
        return;
    unsigned int n = chains_spanned(dev, range);
    unsigned int index = MAJOR(dev);
    struct probe *found = nullptr;

    mutex_lock(domain->lock);
    for (unsigned int i = 0; i < n; i++) {
        for (struct probe **s = &domain->probes[(index + i) % MAP_CHAINS]; *s; s = &(*s)->next) {
            struct probe *p = *s;
            if (p->dev == dev && p->range == range) {
                *s = p->next;
                // The first chain's entry starts the block kobj_map allocated.
                if (!found)
                    found = p;
                break;
            }
        }
    }
    mutex_unlock(domain->lock);
    kfree(found);
}

struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
    // Width - 1 of the last range whose probe was asked; starts wider than
    // any range can be.
    unsigned long best = ~0UL;

retry:
    mutex_lock(domain->lock);
    for (struct probe *p = domain->probes[MAJOR(dev) % MAP_CHAINS]; p; p = p->next) {
        // Unsigned offsets: dev below p->dev wraps to a large value.
        if (static_cast<dev_t>(dev - p->dev) > static_cast<dev_t>(p->range - 1))
            continue;
        if (p->range - 1 >= best)
            break;
        if (!try_module_get(p->owner))
            continue;
        struct module *owner = p->owner;
        kobj_probe_t *probe = p->get;
        void *data = p->data;
        best = p->range - 1;
        *index = static_cast<int>(dev - p->dev);
        if (p->lock && p->lock(dev, data) < 0) {
            module_put(owner);
            continue;
        }
        mutex_unlock(domain->lock);
        struct kobject *kobj = probe(dev, index, data);
        module_put(owner);
        if (kobj)
            return kobj;
        goto retry;
    }
    mutex_unlock(domain->lock);
    return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
    auto *p = static_cast<struct kobj_map *>(kmalloc(sizeof(struct kobj_map), GFP_KERNEL_CTX));
    auto *base = static_cast<struct probe *>(kzalloc(sizeof(struct probe), GFP_KERNEL_CTX));
    if (!p || !base) {
        kfree(p);
        kfree(base);
        return nullptr;
    }
    base->dev = 1;
    base->range = ~0UL;
    base->get = base_probe;
    for (unsigned int i = 0; i < MAP_CHAINS; i++)
        p->probes[i] = base;
    p->lock = lock;
    return p;
}

} // extern "C"
