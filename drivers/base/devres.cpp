// Managed device resources: records of release callbacks kept on the
// device, released newest first when a probe fails, a driver is unbound or
// the device goes.  One allocation holds the bookkeeping node and the
// caller's data; managed memory is that same block.
//
// devres_lock (interrupts off) guards the list, so records may be added
// from interrupt handlers; releases run after the lock is dropped.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/ioport.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

#include "base.h"

namespace {

struct devres_node {
    struct list_head entry;
    dr_release_t release;
};

struct devres {
    struct devres_node node;
    // The caller's data, aligned for 64-bit values.
    unsigned long long data[];
};

struct devres_group {
    struct devres_node node[2];
    void *id;
    int color;
};

struct devres *to_devres(void *res)
{
    return reinterpret_cast<struct devres *>(static_cast<char *>(res) - offsetof(struct devres, data));
}

void group_open_release(struct device *, void *) {}
void group_close_release(struct device *, void *) {}

struct devres_group *node_to_group(struct devres_node *node)
{
    if (node->release == &group_open_release)
        return container_of(node, struct devres_group, node[0]);
    if (node->release == &group_close_release)
        return container_of(node, struct devres_group, node[1]);
    return nullptr;
}

struct devres *alloc_dr(dr_release_t release, size_t size, gfp_t gfp)
{
    size_t tot_size = sizeof(struct devres) + size;
    struct devres *dr = static_cast<struct devres *>(kmalloc(tot_size, gfp));
    if (unlikely(!dr))
        return nullptr;
    memset(dr, 0, offsetof(struct devres, data));
    INIT_LIST_HEAD(&dr->node.entry);
    dr->node.release = release;
    return dr;
}

void add_dr(struct device *dev, struct devres_node *node)
{
    // A record on a list twice would be released twice.
    BUG_ON(!list_empty(&node->entry));
    list_add_tail(&node->entry, &dev->devres_head);
}

struct devres *find_dr(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    struct devres_node *node;

    list_for_each_entry_reverse (node, &dev->devres_head, entry) {
        struct devres *dr = container_of(node, struct devres, node);
        if (node->release != release)
            continue;
        if (match && !match(dev, dr->data, match_data))
            continue;
        return dr;
    }
    return nullptr;
}

int remove_nodes(struct list_head *first, struct list_head *end, struct list_head *todo)
{
    int cnt = 0, nr_groups = 0;
    struct list_head *cur;

    // First pass: ordinary records go to the to-do list; every group
    // met starts uncoloured.
    cur = first;
    while (cur != end) {
        struct devres_node *node = container_of(cur, struct devres_node, entry);
        cur = cur->next;
        struct devres_group *grp = node_to_group(node);
        if (grp) {
            grp->color = 0;
            nr_groups++;
        } else {
            if (&node->entry == first)
                first = first->next;
            list_move_tail(&node->entry, todo);
            cnt++;
        }
    }
    if (!nr_groups)
        return cnt;

    // Second pass: a group whose both ends lie in the range (or whose
    // open end does and which was never closed) goes as a whole.
    cur = first;
    while (cur != end) {
        struct devres_node *node = container_of(cur, struct devres_node, entry);
        cur = cur->next;
        struct devres_group *grp = node_to_group(node);
        BUG_ON(!grp || list_empty(&grp->node[0].entry));

        grp->color++;
        if (list_empty(&grp->node[1].entry))
            grp->color++;
        BUG_ON(grp->color <= 0 || grp->color > 2);
        if (grp->color == 2) {
            list_move_tail(&grp->node[0].entry, todo);
            list_del_init(&grp->node[1].entry);
        }
    }
    return cnt;
}

int release_nodes(struct device *dev, struct list_head *first, struct list_head *end, unsigned long flags)
{
    LIST_HEAD(todo);
    struct devres *dr, *tmp;

    int cnt = remove_nodes(first, end, &todo);
    spin_unlock_irqrestore(&dev->devres_lock, flags);

    // Newest first: a later resource may depend on an earlier one.
    list_for_each_entry_safe_reverse (dr, tmp, &todo, node.entry) {
        dr->node.release(dev, dr->data);
        kfree(dr);
    }
    return cnt;
}

struct devres_group *find_group(struct device *dev, void *id)
{
    struct devres_node *node;

    list_for_each_entry_reverse (node, &dev->devres_head, entry) {
        struct devres_group *grp = node_to_group(node);
        if (!grp)
            continue;
        if (id) {
            if (grp->id == id)
                return grp;
        } else if (list_empty(&grp->node[1].entry)) {
            return grp;
        }
    }
    return nullptr;
}

void devm_kmalloc_release(struct device *, void *) {}

int devm_kmalloc_match(struct device *, void *res, void *data) { return res == data; }

struct action_devres {
    void *data;
    void (*action)(void *);
};

void devm_action_release(struct device *, void *res)
{
    struct action_devres *devres = static_cast<struct action_devres *>(res);
    devres->action(devres->data);
}

int devm_action_match(struct device *, void *res, void *p)
{
    struct action_devres *devres = static_cast<struct action_devres *>(res);
    struct action_devres *target = static_cast<struct action_devres *>(p);
    return devres->action == target->action && devres->data == target->data;
}

struct pages_devres {
    unsigned long addr;
    unsigned int order;
};

int devm_pages_match(struct device *, void *res, void *p)
{
    return static_cast<struct pages_devres *>(res)->addr == static_cast<struct pages_devres *>(p)->addr;
}

void devm_pages_release(struct device *, void *res)
{
    struct pages_devres *devres = static_cast<struct pages_devres *>(res);
    free_pages(devres->addr, devres->order);
}

} // namespace

extern "C" {

void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp)
{
    struct devres *dr = alloc_dr(release, size, gfp | GFP_ZEROED);
    return dr ? dr->data : nullptr;
}

void devres_free(void *res)
{
    if (res) {
        struct devres *dr = to_devres(res);
        BUG_ON(!list_empty(&dr->node.entry));
        kfree(dr);
    }
}

void devres_add(struct device *dev, void *res)
{
    struct devres *dr = to_devres(res);
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    add_dr(dev, &dr->node);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres *dr = find_dr(dev, release, match, match_data);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return dr ? dr->data : nullptr;
}

void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
    struct devres *new_dr = to_devres(new_res);
    struct devres *dr;
    unsigned long flags;

    spin_lock_irqsave(&dev->devres_lock, flags);
    dr = find_dr(dev, new_dr->node.release, match, match_data);
    if (!dr) {
        add_dr(dev, &new_dr->node);
        dr = new_dr;
        new_res = nullptr;
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    devres_free(new_res);
    return dr->data;
}

void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres *dr = find_dr(dev, release, match, match_data);
    if (dr)
        list_del_init(&dr->node.entry);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return dr ? dr->data : nullptr;
}

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (unlikely(!res))
        return -ENOENT;
    devres_free(res);
    return 0;
}

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (unlikely(!res))
        return -ENOENT;
    release(dev, res);
    devres_free(res);
    return 0;
}

void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(struct device *, void *, void *), void *data)
{
    struct devres_node *node, *tmp;
    unsigned long flags;

    if (!fn)
        return;
    spin_lock_irqsave(&dev->devres_lock, flags);
    list_for_each_entry_safe_reverse (node, tmp, &dev->devres_head, entry) {
        struct devres *dr = container_of(node, struct devres, node);
        if (node->release != release)
            continue;
        if (match && !match(dev, dr->data, match_data))
            continue;
        fn(dev, dr->data, data);
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

int devres_release_all(struct device *dev)
{
    unsigned long flags;

    // A list that was never set up: the device was never initialised.
    if (WARN_ON(dev->devres_head.next == nullptr))
        return -ENODEV;
    spin_lock_irqsave(&dev->devres_lock, flags);
    return release_nodes(dev, dev->devres_head.next, &dev->devres_head, flags);
}

void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
    struct devres_group *grp = static_cast<struct devres_group *>(kmalloc(sizeof(*grp), gfp));
    unsigned long flags;

    if (unlikely(!grp))
        return nullptr;
    grp->node[0].release = &group_open_release;
    grp->node[1].release = &group_close_release;
    INIT_LIST_HEAD(&grp->node[0].entry);
    INIT_LIST_HEAD(&grp->node[1].entry);
    grp->id = id ? id : grp;
    grp->color = 0;

    spin_lock_irqsave(&dev->devres_lock, flags);
    add_dr(dev, &grp->node[0]);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return grp->id;
}

void devres_close_group(struct device *dev, void *id)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres_group *grp = find_group(dev, id);
    if (grp)
        add_dr(dev, &grp->node[1]);
    else
        WARN_ON(1);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void devres_remove_group(struct device *dev, void *id)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres_group *grp = find_group(dev, id);
    if (grp) {
        list_del_init(&grp->node[0].entry);
        list_del_init(&grp->node[1].entry);
    } else {
        WARN_ON(1);
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    kfree(grp);
}

int devres_release_group(struct device *dev, void *id)
{
    unsigned long flags;
    int cnt = 0;

    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres_group *grp = find_group(dev, id);
    if (grp) {
        struct list_head *first = &grp->node[0].entry;
        struct list_head *end = &dev->devres_head;
        if (!list_empty(&grp->node[1].entry))
            end = grp->node[1].entry.next;
        cnt = release_nodes(dev, first, end, flags);
    } else {
        WARN_ON(1);
        spin_unlock_irqrestore(&dev->devres_lock, flags);
    }
    return cnt;
}

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
    struct devres *dr = alloc_dr(devm_kmalloc_release, size, gfp);
    if (unlikely(!dr))
        return nullptr;
    devres_add(dev, dr->data);
    return dr->data;
}
EXPORT_SYMBOL(devm_kmalloc);

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t size = strlen(s) + 1;
    char *buf = static_cast<char *>(devm_kmalloc(dev, size, gfp));
    if (buf)
        memcpy(buf, s, size);
    return buf;
}

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
    void *p = devm_kmalloc(dev, len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

void devm_kfree(struct device *dev, void *p)
{
    int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, p);
    WARN_ON(rc);
}

int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
    struct action_devres *devres =
        static_cast<struct action_devres *>(devres_alloc(devm_action_release, sizeof(struct action_devres), GFP_KERNEL_CTX));
    if (!devres)
        return -ENOMEM;
    devres->data = data;
    devres->action = action;
    devres_add(dev, devres);
    return 0;
}

void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
    struct action_devres devres = {data, action};
    WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order)
{
    unsigned long addr = __get_free_pages(gfp_mask, order);
    if (unlikely(!addr))
        return 0;
    struct pages_devres *devres =
        static_cast<struct pages_devres *>(devres_alloc(devm_pages_release, sizeof(struct pages_devres), GFP_KERNEL_CTX));
    if (unlikely(!devres)) {
        free_pages(addr, order);
        return 0;
    }
    devres->addr = addr;
    devres->order = order;
    devres_add(dev, devres);
    return addr;
}

void devm_free_pages(struct device *dev, unsigned long addr)
{
    struct pages_devres devres = {addr, 0};
    WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}

} // extern "C"

namespace {

// A region claimed for a device, given back when the device lets go of
// its managed resources.
struct region_devres {
    struct resource *parent;
    resource_size_t start;
    resource_size_t n;
};

void devm_region_release(struct device *, void *res)
{
    struct region_devres *this_ = static_cast<struct region_devres *>(res);
    __release_region(this_->parent, this_->start, this_->n);
}

int devm_region_match(struct device *, void *res, void *match_data)
{
    struct region_devres *this_ = static_cast<struct region_devres *>(res);
    struct region_devres *match = static_cast<struct region_devres *>(match_data);
    return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

} // namespace

extern "C" {

struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
                                       resource_size_t n, const char *name)
{
    struct region_devres *dr =
        static_cast<struct region_devres *>(devres_alloc(devm_region_release, sizeof(struct region_devres), GFP_KERNEL_CTX));
    if (!dr)
        return nullptr;
    dr->parent = parent;
    dr->start = start;
    dr->n = n;

    struct resource *res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n)
{
    struct region_devres match_data = {parent, start, n};
    __release_region(parent, start, n);
    WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}

} // extern "C"
