// The resource trees: claims on I/O ports and on physical address space.
//
// resource_lock (a reader-writer spinlock) guards both trees: lookups and
// walks read, every change writes.  Claims never sleep except
// __request_region, which allocates its node first.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/kstrtox.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/x86/page.h>
#include <tovix/export.h>

extern "C" {

struct resource ioport_resource = {
    0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr,
};
EXPORT_SYMBOL(ioport_resource);

// The end is narrowed at start-up to what the processor can address.
struct resource iomem_resource = {
    0, ~static_cast<resource_size_t>(0), "PCI mem", IORESOURCE_MEM, nullptr, nullptr, nullptr,
};

int strict_iomem_checks = 1;

} // extern "C"

namespace {

DEFINE_RWLOCK(resource_lock);

// Slots for the boot option "reserve=", over all of its uses.
constexpr int MAXRESERVE = 4;

// Holds resource_lock for reading / writing until the end of the scope.
class resource_read_guard {
public:
    resource_read_guard() { read_lock(&resource_lock); }
    ~resource_read_guard() { read_unlock(&resource_lock); }
    resource_read_guard(const resource_read_guard &) = delete;
    resource_read_guard &operator=(const resource_read_guard &) = delete;
};

class resource_write_guard {
public:
    resource_write_guard() { write_lock(&resource_lock); }
    ~resource_write_guard() { write_unlock(&resource_lock); }
    resource_write_guard(const resource_write_guard &) = delete;
    resource_write_guard &operator=(const resource_write_guard &) = delete;
};

// Depth first, parents before children, siblings in address order.
struct resource *next_resource(struct resource *p)
{
    if (p->child)
        return p->child;
    while (!p->sibling && p->parent)
        p = p->parent;
    return p->sibling;
}

// Nodes that the tree itself owns (busy regions, split reservations).
struct resource *alloc_resource(gfp_t flags)
{
    return static_cast<struct resource *>(kzalloc(sizeof(struct resource), flags));
}

void free_resource(struct resource *res) { kfree(res); }

// Links new under root unless it collides: null, or the node in the way
// (root itself for a malformed range or one outside root).
struct resource *__request_resource(struct resource *root, struct resource *new_res)
{
    resource_size_t start = new_res->start;
    resource_size_t end = new_res->end;

    if (end < start)
        return root;
    if (start < root->start)
        return root;
    if (end > root->end)
        return root;
    struct resource **p = &root->child;
    for (;;) {
        struct resource *tmp = *p;
        if (!tmp || tmp->start > end) {
            new_res->sibling = tmp;
            *p = new_res;
            new_res->parent = root;
            return nullptr;
        }
        p = &tmp->sibling;
        if (tmp->end < start)
            continue;
        return tmp;
    }
}

int __release_resource(struct resource *old)
{
    if (!old->parent)
        return -EINVAL;
    struct resource **p = &old->parent->child;
    for (;;) {
        struct resource *tmp = *p;
        if (!tmp)
            break;
        if (tmp == old) {
            *p = tmp->sibling;
            old->parent = nullptr;
            return 0;
        }
        p = &tmp->sibling;
    }
    return -EINVAL;
}

void __release_child_resources(struct resource *r)
{
    struct resource *p = r->child;
    r->child = nullptr;
    while (p) {
        struct resource *tmp = p;
        p = p->sibling;

        tmp->parent = nullptr;
        tmp->sibling = nullptr;
        __release_child_resources(tmp);

        pr_debug("release child resource %pR\n", tmp);
        // Keep the size, forget the place.
        resource_size_t size = resource_size(tmp);
        tmp->start = 0;
        tmp->end = size - 1;
    }
}

// Claims new under parent, descending into nodes that contain it, and takes
// the existing nodes that new encloses as its children.  Null, or the node
// in the way.
struct resource *__insert_resource(struct resource *parent, struct resource *new_res)
{
    struct resource *first;
    for (;;) {
        first = __request_resource(parent, new_res);
        if (!first)
            return nullptr;
        if (first == parent)
            return first;
        if (first == new_res) {
            pr_warn("resource: %s is already in the tree\n", new_res->name ? new_res->name : "<BAD>");
            return first;
        }
        if (first->start > new_res->start || first->end < new_res->end)
            break;
        if (first->start == new_res->start && first->end == new_res->end)
            break;
        parent = first;
    }

    // first .. next is the run of siblings new covers; a node reaching
    // outside new overlaps it only partly and cannot be fixed.
    struct resource *next;
    for (next = first;; next = next->sibling) {
        if (next->start < new_res->start || next->end > new_res->end)
            return next;
        if (!next->sibling)
            break;
        if (next->sibling->start > new_res->end)
            break;
    }

    new_res->parent = parent;
    new_res->sibling = next->sibling;
    new_res->child = first;

    next->sibling = nullptr;
    for (next = first; next; next = next->sibling)
        next->parent = new_res;

    if (parent->child == first) {
        parent->child = new_res;
    } else {
        next = parent->child;
        while (next->sibling != first)
            next = next->sibling;
        next->sibling = new_res;
    }
    return nullptr;
}

int __adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
    resource_size_t end = start + size - 1;
    // A node is never empty and never wraps the address space.
    if (size == 0 || end < start)
        return -EBUSY;

    struct resource *parent = res->parent;
    if (parent) {
        if (start < parent->start || end > parent->end)
            return -EBUSY;
        if (res->sibling && res->sibling->start <= end)
            return -EBUSY;
        struct resource *tmp = parent->child;
        if (tmp != res) {
            while (tmp->sibling != res)
                tmp = tmp->sibling;
            if (start <= tmp->end)
                return -EBUSY;
        }
    }
    for (struct resource *tmp = res->child; tmp; tmp = tmp->sibling)
        if (tmp->start < start || tmp->end > end)
            return -EBUSY;

    res->start = start;
    res->end = end;
    return 0;
}

struct resource_constraint {
    resource_size_t min, max, align;
    resource_alignf alignf;
    void *alignf_data;
};

void resource_clip(struct resource *res, resource_size_t min, resource_size_t max)
{
    if (res->start < min)
        res->start = min;
    if (res->end > max)
        res->end = max;
}

// Rounds up to a power-of-two alignment; wraps to below x on overflow.
resource_size_t align_up(resource_size_t x, resource_size_t align)
{
    if (align <= 1)
        return x;
    return (x + align - 1) & ~(align - 1);
}

// Finds room for `size` under root, counting old's range as free.
int __find_resource(struct resource *root, struct resource *old, struct resource *new_res,
                    resource_size_t size, const struct resource_constraint *constraint)
{
    struct resource *cur = root->child;
    struct resource tmp = *new_res, avail, alloc;

    tmp.start = root->start;
    // A first child at root's very start leaves no gap before it (and
    // start - 1 below would wrap).
    if (cur && cur->start == root->start) {
        tmp.start = (cur == old) ? old->start : cur->end + 1;
        cur = cur->sibling;
    }
    for (;;) {
        if (cur)
            tmp.end = (cur == old) ? cur->end : cur->start - 1;
        else
            tmp.end = root->end;

        if (tmp.end >= tmp.start) {
            resource_clip(&tmp, constraint->min, constraint->max);
            arch_remove_reservations(&tmp);

            avail.start = align_up(tmp.start, constraint->align);
            avail.end = tmp.end;
            avail.flags = new_res->flags & ~IORESOURCE_UNSET;
            if (avail.start >= tmp.start) {
                alloc.flags = avail.flags;
                alloc.start = constraint->alignf(constraint->alignf_data, &avail, size,
                                                 constraint->align);
                alloc.end = alloc.start + size - 1;
                if (alloc.end >= alloc.start && resource_contains(&avail, &alloc)) {
                    new_res->start = alloc.start;
                    new_res->end = alloc.end;
                    return 0;
                }
            }
        }
        if (!cur || cur->end == root->end)
            break;
        if (cur != old)
            tmp.start = cur->end + 1;
        cur = cur->sibling;
    }
    return -EBUSY;
}

// Gives `old`, already in the tree, a place that meets the new constraints.
int reallocate_resource(struct resource *root, struct resource *old, resource_size_t newsize,
                        const struct resource_constraint *constraint)
{
    resource_write_guard guard;
    struct resource found = *old;

    int err = __find_resource(root, old, &found, newsize, constraint);
    if (err)
        return err;

    if (resource_contains(&found, old)) {
        old->start = found.start;
        old->end = found.end;
        return 0;
    }
    if (old->child)
        return -EBUSY;
    if (resource_contains(old, &found)) {
        old->start = found.start;
        old->end = found.end;
    } else {
        __release_resource(old);
        old->start = found.start;
        old->end = found.end;
        // The range was just found free under root.
        BUG_ON(__request_resource(root, old));
    }
    return 0;
}

// Claims the unclaimed parts of [start, end] among root's children.
void __reserve_region_with_split(struct resource *root, resource_size_t start,
                                 resource_size_t end, const char *name)
{
    struct resource *parent = root;
    struct resource *res = alloc_resource(GFP_ATOMIC_CTX);
    struct resource *next_res = nullptr;
    unsigned long flags = resource_type(root) | IORESOURCE_BUSY;

    if (!res)
        return;
    res->name = name;
    res->start = start;
    res->end = end;
    res->flags = flags;

    for (;;) {
        struct resource *conflict = __request_resource(parent, res);
        if (!conflict) {
            if (!next_res)
                break;
            res = next_res;
            next_res = nullptr;
            continue;
        }

        // The rest is claimed already.
        if (conflict->start <= res->start && conflict->end >= res->end) {
            free_resource(res);
            if (next_res) {
                pr_warn("resource: split reservation of %s left a piece behind\n", name);
                free_resource(next_res);
            }
            break;
        }

        if (conflict->start > res->start) {
            resource_size_t piece_end = res->end;
            res->end = conflict->start - 1;
            if (conflict->end < piece_end) {
                next_res = alloc_resource(GFP_ATOMIC_CTX);
                if (!next_res) {
                    free_resource(res);
                    break;
                }
                next_res->name = name;
                next_res->start = conflict->end + 1;
                next_res->end = piece_end;
                next_res->flags = flags;
            }
        } else {
            res->start = conflict->end + 1;
        }
    }
}

// The first busy "System RAM" node at the top of the memory tree that
// overlaps *res; *res is narrowed to the overlap.
int find_next_system_ram(struct resource *res, const char *name)
{
    resource_size_t start = res->start;
    resource_size_t end = res->end;
    struct resource *p;

    {
        resource_read_guard guard;
        for (p = iomem_resource.child; p; p = p->sibling) {
            if (p->flags != (IORESOURCE_MEM | IORESOURCE_BUSY))
                continue;
            if (name && (!p->name || strcmp(p->name, name) != 0))
                continue;
            if (p->start > end) {
                p = nullptr;
                break;
            }
            if (p->end >= start && p->start <= end)
                break;
        }
    }
    if (!p)
        return -1;
    if (res->start < p->start)
        res->start = p->start;
    if (res->end > p->end)
        res->end = p->end;
    return 0;
}

int is_ram(unsigned long, unsigned long, void *) { return 1; }

u64 pfn_down(u64 addr) { return addr >> PAGE_SHIFT; }

} // namespace

extern "C" {

// Platforms that keep parts of the address space for themselves narrow
// candidate windows in their own version of this.
__weak void arch_remove_reservations(struct resource *) {}

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res)
{
    resource_write_guard guard;
    return __request_resource(root, new_res);
}

int request_resource(struct resource *root, struct resource *new_res)
{
    return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

int release_resource(struct resource *old)
{
    resource_write_guard guard;
    return __release_resource(old);
}

void release_child_resources(struct resource *r)
{
    resource_write_guard guard;
    __release_child_resources(r);
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res)
{
    resource_write_guard guard;
    return __insert_resource(parent, new_res);
}

int insert_resource(struct resource *parent, struct resource *new_res)
{
    return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res)
{
    if (new_res->parent)
        return;

    resource_write_guard guard;
    for (;;) {
        struct resource *conflict = __insert_resource(root, new_res);
        if (!conflict || conflict == root || conflict == new_res)
            break;

        // Grow over the node in the way and try again.
        if (conflict->start < new_res->start)
            new_res->start = conflict->start;
        if (conflict->end > new_res->end)
            new_res->end = conflict->end;
        printk("Expanded resource %s due to conflict with %s\n", new_res->name, conflict->name);
    }
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
    resource_write_guard guard;
    return __adjust_resource(res, start, size);
}

resource_size_t simple_align_resource(void *, const struct resource *avail, resource_size_t,
                                      resource_size_t)
{
    return avail->start;
}

int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
                      resource_size_t min, resource_size_t max, resource_size_t align,
                      resource_alignf alignf, void *alignf_data)
{
    struct resource_constraint constraint = {
        min, max, align, alignf ? alignf : simple_align_resource, alignf_data,
    };

    if (new_res->parent)
        return reallocate_resource(root, new_res, size, &constraint);

    resource_write_guard guard;
    int err = __find_resource(root, nullptr, new_res, size, &constraint);
    if (err >= 0 && __request_resource(root, new_res))
        err = -EBUSY;
    return err;
}

struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
    resource_read_guard guard;
    struct resource *res;
    for (res = root->child; res; res = res->sibling)
        if (res->start == start)
            break;
    return res;
}

resource_size_t resource_alignment(struct resource *res)
{
    switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN:
        return resource_size(res);
    case IORESOURCE_STARTALIGN:
        return res->start;
    default:
        return 0;
    }
}

struct resource *__request_region(struct resource *parent, resource_size_t start,
                                  resource_size_t n, const char *name, int flags)
{
    struct resource *res = alloc_resource(GFP_KERNEL_CTX);
    if (!res)
        return nullptr;

    unsigned long req_flags = static_cast<unsigned int>(flags);
    res->name = name;
    res->start = start;
    res->end = start + n - 1;
    res->flags = resource_type(parent) | IORESOURCE_BUSY | req_flags;

    resource_write_guard guard;
    for (;;) {
        struct resource *conflict = __request_resource(parent, res);
        if (!conflict)
            return res;
        if (conflict != parent) {
            // A structuring node: the region goes inside it.
            parent = conflict;
            if (!(conflict->flags & IORESOURCE_BUSY))
                continue;
        }
        if (conflict->flags & req_flags & IORESOURCE_MUXED) {
            // Its holder would wake us on release; sleeping needs the
            // scheduler.
            NOT_BUILT("waiting for a multiplexed region");
        }
        free_resource(res);
        return nullptr;
    }
}
EXPORT_SYMBOL(__request_region);

int __check_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
    struct resource *res = __request_region(parent, start, n, "check-region", 0);
    if (!res)
        return -EBUSY;
    release_resource(res);
    free_resource(res);
    return 0;
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
    resource_size_t end = start + n - 1;
    struct resource *res = nullptr;

    {
        resource_write_guard guard;
        struct resource **p = &parent->child;
        for (;;) {
            struct resource *cur = *p;
            if (!cur)
                break;
            if (cur->start <= start && cur->end >= end) {
                if (!(cur->flags & IORESOURCE_BUSY)) {
                    p = &cur->child;
                    continue;
                }
                if (cur->start != start || cur->end != end)
                    break;
                *p = cur->sibling;
                res = cur;
                break;
            }
            p = &cur->sibling;
        }
    }

    if (res) {
        // Nobody can be waiting for a multiplexed region yet (see
        // __request_region), so there is nobody to wake.
        free_resource(res);
        return;
    }
    printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
           static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}
EXPORT_SYMBOL(__release_region);


void __init reserve_region_with_split(struct resource *root, resource_size_t start,
                                      resource_size_t end, const char *name)
{
    bool abort = false;

    resource_write_guard guard;
    if (root->start > start || root->end < end) {
        pr_err("resource: requested range [0x%llx-0x%llx] not in root %pr\n",
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
               static_cast<void *>(root));
        if (start > root->end || end < root->start) {
            abort = true;
        } else {
            if (end > root->end)
                end = root->end;
            if (start < root->start)
                start = root->start;
            pr_err("resource: fixing request to [0x%llx-0x%llx]\n",
                   static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
        }
        dump_stack();
    }
    if (!abort)
        __reserve_region_with_split(root, start, end, name);
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *))
{
    struct resource res = {};
    res.start = static_cast<u64>(start_pfn) << PAGE_SHIFT;
    res.end = ((static_cast<u64>(start_pfn) + nr_pages) << PAGE_SHIFT) - 1;
    res.flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    resource_size_t orig_end = res.end;
    int ret = -1;

    if (nr_pages == 0)
        return ret;
    while (res.start <= res.end && find_next_system_ram(&res, "System RAM") >= 0) {
        u64 pfn = (res.start + PAGE_SIZE - 1) >> PAGE_SHIFT;
        u64 end_pfn = (res.end + 1) >> PAGE_SHIFT;
        if (end_pfn > pfn) {
            ret = func(static_cast<unsigned long>(pfn), static_cast<unsigned long>(end_pfn - pfn),
                       arg);
            if (ret)
                break;
        }
        if (res.end == orig_end)
            break;
        res.start = res.end + 1;
        res.end = orig_end;
    }
    return ret;
}

int page_is_ram(unsigned long pfn)
{
    return walk_system_ram_range(pfn, 1, nullptr, is_ram) == 1;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
    if (size == 0)
        return 0;
    resource_size_t last = addr + size - 1;
    int err = 0;

    resource_read_guard guard;
    for (struct resource *p = iomem_resource.child; p; p = next_resource(p)) {
        if (p->start > last || p->end < addr)
            continue;
        if (pfn_down(p->start) <= pfn_down(addr) && pfn_down(p->end) >= pfn_down(last))
            continue;
        // A busy node is a driver's mapping, which may cover part of the
        // hardware's range on purpose.
        if (p->flags & IORESOURCE_BUSY)
            continue;
        printk(KERN_WARNING "resource sanity check: requesting [mem %#010llx-%#010llx], which "
                            "spans more than %s %pR\n",
               static_cast<unsigned long long>(addr), static_cast<unsigned long long>(last),
               p->name, static_cast<void *>(p));
        err = -1;
        break;
    }
    return err;
}

int iomem_is_exclusive(u64 addr)
{
    if (!strict_iomem_checks)
        return 0;

    addr &= ~static_cast<u64>(PAGE_SIZE - 1);
    u64 last = addr + PAGE_SIZE - 1;
    int err = 0;

    resource_read_guard guard;
    for (struct resource *p = iomem_resource.child; p; p = next_resource(p)) {
        if (p->start > last)
            break;
        if (p->end < addr)
            continue;
        if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) {
            err = 1;
            break;
        }
    }
    return err;
}

// "reserve=start,count[,start,count...]": keeps probing drivers off ranges
// that they would misdetect.
int __init reserve_setup(char *str)
{
    static int reserved;
    static struct resource reserve[MAXRESERVE];

    for (;;) {
        int io_start, io_num;
        int x = reserved;

        if (get_option(&str, &io_start) != 2)
            break;
        if (get_option(&str, &io_num) == 0)
            break;
        if (x < MAXRESERVE) {
            struct resource *res = reserve + x;
            resource_size_t start = static_cast<unsigned int>(io_start);
            struct resource *root = start >= 0x10000 ? &iomem_resource : &ioport_resource;
            *res = {};
            res->name = "reserved";
            res->start = start;
            res->end = start + static_cast<unsigned int>(io_num) - 1;
            res->flags = resource_type(root) | IORESOURCE_BUSY;
            if (request_resource(root, res) == 0)
                reserved = x + 1;
        }
    }
    return 1;
}

// "iomem=relaxed" lets user space map busy exclusive memory; "iomem=strict"
// forbids it again.
int __init strict_iomem(char *str)
{
    if (strstr(str, "relaxed"))
        strict_iomem_checks = 0;
    if (strstr(str, "strict"))
        strict_iomem_checks = 1;
    return 1;
}

} // extern "C"

#ifndef TOVIX_HOST
#include <tovix/fs.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>

namespace {

// /proc/ioports and /proc/iomem: every node of the tree below its root,
// parents first, with the read lock held from start to stop so a reader
// sees one consistent tree per pass.
// The roots are top-level nodes, so the walk ends where next_resource
// finds no sibling above the last node.
void *r_next(struct seq_file *, void *v, loff_t *pos)
{
    (*pos)++;
    return next_resource(static_cast<struct resource *>(v));
}

void *r_start(struct seq_file *m, loff_t *pos)
{
    read_lock(&resource_lock);
    struct resource *p = static_cast<struct resource *>(m->private_data)->child;
    for (loff_t l = 0; p && l < *pos; l++)
        p = next_resource(p);
    return p;
}

void r_stop(struct seq_file *, void *) { read_unlock(&resource_lock); }

int r_show(struct seq_file *m, void *v)
{
    auto *root = static_cast<struct resource *>(m->private_data);
    auto *r = static_cast<struct resource *>(v);
    int width = root->end < 0x10000 ? 4 : 8;
    int depth = 0;
    for (struct resource *p = r->parent; p && p != root; p = p->parent)
        if (++depth == 5)
            break;
    seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, (unsigned long long)r->start, width,
               (unsigned long long)r->end, r->name ? r->name : "<BAD>");
    return 0;
}

const struct seq_operations resource_op = {
    .start = r_start,
    .stop = r_stop,
    .next = r_next,
    .show = r_show,
};

int resource_open(struct inode *inode, struct file *file)
{
    int ret = seq_open(file, &resource_op);
    if (!ret)
        static_cast<struct seq_file *>(file->private_data)->private_data = PDE_DATA(inode);
    return ret;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations proc_resource_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = resource_open,
    .release = seq_release,
};
#pragma GCC diagnostic pop

int __init ioresources_init(void)
{
    proc_create_data("ioports", 0444, nullptr, &proc_resource_operations, &ioport_resource);
    proc_create_data("iomem", 0444, nullptr, &proc_resource_operations, &iomem_resource);
    return 0;
}

} // namespace

__initcall(ioresources_init);
#endif // !TOVIX_HOST

__setup("reserve=", reserve_setup);
__setup("iomem=", strict_iomem);
