// Character devices: the registry of device-number regions, cdev objects
// and the open path of character-device inodes.
//
// Two locks: chrdevs_lock (a mutex) serialises the region registry and
// the device-number map; cdev_lock (a spinlock) guards every inode's
// i_cdev and the cdevs' inode lists.  Neither is held while a driver's
// open runs or while a module is requested.
//
// Regions of one major never share a minor.  A new region is refused with
// -EBUSY when any region of its major holds one of its minors, including
// a region it would surround, so the regions of a major stay sorted by
// base minor and disjoint, and an unregistration by (major, base, count)
// names exactly one of them.
#include <tovix/backing-dev.h>
#include <tovix/cdev.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/kmod.h>
#include <tovix/kobj_map.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/panic.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

#include "file_locks.h"

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned int CHRDEV_MAJOR_HASH_SIZE = 255;

struct char_device_struct {
    struct char_device_struct *next;
    unsigned int major;
    unsigned int baseminor;
    int minorct;
    char name[64];
    struct cdev *cdev; // made by __register_chrdev, else null
};

DEFINE_MUTEX(chrdevs_lock);
// Chain i holds the majors congruent to i, sorted by major, then by base minor.
struct char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];

DEFINE_SPINLOCK(cdev_lock);
struct kobj_map *cdev_map;

// Backs mappings of character devices that map their memory directly.
struct backing_dev_info directly_mappable_cdev_bdi = {.name = "char"};


bool shares_minor(const struct char_device_struct *cd, unsigned int baseminor, int minorct)
{
    if (minorct <= 0 || cd->minorct <= 0)
        return false;
    u64 start = baseminor, end = start + static_cast<u64>(minorct);
    u64 cd_start = cd->baseminor, cd_end = cd_start + static_cast<u64>(cd->minorct);
    return start < cd_end && cd_start < end;
}

// Registers one region inside one major; major 0 picks the highest major
// whose chain is empty.
struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct,
                                                    const char *name)
{
    auto *cd = static_cast<struct char_device_struct *>(kzalloc(sizeof(struct char_device_struct), GFP_KERNEL_CTX));
    if (!cd)
        return static_cast<struct char_device_struct *>(ERR_PTR(-ENOMEM));

    mutex_lock(&chrdevs_lock);
    if (major == 0) {
        unsigned int i;
        for (i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--)
            if (!chrdevs[i])
                break;
        if (i == 0) {
            mutex_unlock(&chrdevs_lock);
            kfree(cd);
            return static_cast<struct char_device_struct *>(ERR_PTR(-EBUSY));
        }
        major = i;
    }
    cd->major = major;
    cd->baseminor = baseminor;
    cd->minorct = minorct;
    strlcpy(cd->name, name, sizeof(cd->name));

    // Every region of the major is checked, not only the neighbours of the
    // insertion point: an empty region may sit inside the new range with
    // an occupied one after it.
    struct char_device_struct **insert = nullptr, **cp;
    for (cp = &chrdevs[major % CHRDEV_MAJOR_HASH_SIZE]; *cp; cp = &(*cp)->next) {
        struct char_device_struct *e = *cp;
        if (!insert && (e->major > major || (e->major == major && e->baseminor >= baseminor)))
            insert = cp;
        if (e->major == major && shares_minor(e, baseminor, minorct)) {
            mutex_unlock(&chrdevs_lock);
            kfree(cd);
            return static_cast<struct char_device_struct *>(ERR_PTR(-EBUSY));
        }
    }
    if (!insert)
        insert = cp;
    cd->next = *insert;
    *insert = cd;
    mutex_unlock(&chrdevs_lock);
    return cd;
}

// Unlinks the region with exactly this major, base and count; the caller
// frees it.  Null when there is none.
struct char_device_struct *__unregister_chrdev_region(unsigned int major, unsigned int baseminor, int minorct)
{
    struct char_device_struct *cd = nullptr;

    mutex_lock(&chrdevs_lock);
    for (struct char_device_struct **cp = &chrdevs[major % CHRDEV_MAJOR_HASH_SIZE]; *cp; cp = &(*cp)->next) {
        if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct) {
            cd = *cp;
            *cp = cd->next;
            break;
        }
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
}

// The first number of the next major after n's, as a 64-bit value so that
// the last major has a successor.
u64 next_major_start(u64 n) { return ((n >> 20) + 1) << 20; }

// Nobody serves the number: ask for a driver module.  The map is searched
// again by kobj_lookup, which finds what a loaded module added.
struct kobject *base_probe(dev_t dev, int *, void *)
{
    if (request_module("char-major-%u-%u", MAJOR(dev), MINOR(dev)) > 0)
        request_module("char-major-%u", MAJOR(dev));
    return nullptr;
}

struct kobject *exact_match(dev_t, int *, void *data)
{
    return &static_cast<struct cdev *>(data)->kobj;
}

// Runs under the map's mutex: the reference keeps the cdev once the
// mutex is dropped, even if cdev_del runs right then.
int exact_lock(dev_t, void *data)
{
    return cdev_get(static_cast<struct cdev *>(data)) ? 0 : -1;
}

// Unbinds every inode still pointing at the cdev.
void cdev_purge(struct cdev *cdev)
{
    spin_lock(&cdev_lock);
    while (!list_empty(&cdev->list)) {
        struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);
        list_del_init(&inode->i_devices);
        inode->i_cdev = nullptr;
    }
    spin_unlock(&cdev_lock);
}

void cdev_default_release(struct kobject *kobj)
{
    struct cdev *p = container_of(kobj, struct cdev, kobj);
    struct kobject *parent = kobj->parent;
    cdev_purge(p);
    kobject_put(parent);
}

void cdev_dynamic_release(struct kobject *kobj)
{
    struct cdev *p = container_of(kobj, struct cdev, kobj);
    struct kobject *parent = kobj->parent;
    cdev_purge(p);
    kfree(p);
    kobject_put(parent);
}

constinit struct kobj_type ktype_cdev_default = {.release = cdev_default_release};
constinit struct kobj_type ktype_cdev_dynamic = {.release = cdev_dynamic_release};

} // namespace

extern "C" {

int register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
    // Numbers past the last one do not exist.
    u64 to = static_cast<u64>(from) + count;
    if (to > (1ULL << 32))
        return -EINVAL;
    u64 n, next;
    for (n = from; n < to; n = next) {
        next = next_major_start(n);
        if (next > to)
            next = to;
        struct char_device_struct *cd =
            __register_chrdev_region(MAJOR(static_cast<dev_t>(n)), MINOR(static_cast<dev_t>(n)),
                                     static_cast<int>(next - n), name);
        if (IS_ERR(cd)) {
            // Undo the whole majors registered before the one that failed.
            u64 failed = n;
            for (n = from; n < failed; n = next) {
                next = next_major_start(n);
                kfree(__unregister_chrdev_region(MAJOR(static_cast<dev_t>(n)), MINOR(static_cast<dev_t>(n)),
                                                 static_cast<int>(next - n)));
            }
            return static_cast<int>(PTR_ERR(cd));
        }
    }
    return 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
    struct char_device_struct *cd = __register_chrdev_region(0, baseminor, static_cast<int>(count), name);
    if (IS_ERR(cd))
        return static_cast<int>(PTR_ERR(cd));
    *dev = MKDEV(cd->major, cd->baseminor);
    return 0;
}

void unregister_chrdev_region(dev_t from, unsigned int count)
{
    u64 to = static_cast<u64>(from) + count;
    u64 next;
    for (u64 n = from; n < to; n = next) {
        next = next_major_start(n);
        if (next > to)
            next = to;
        kfree(__unregister_chrdev_region(MAJOR(static_cast<dev_t>(n)), MINOR(static_cast<dev_t>(n)),
                                         static_cast<int>(next - n)));
    }
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops)
{
    struct char_device_struct *cd = __register_chrdev_region(major, baseminor, static_cast<int>(count), name);
    if (IS_ERR(cd))
        return static_cast<int>(PTR_ERR(cd));

    int err = -ENOMEM;
    struct cdev *cdev = cdev_alloc();
    if (!cdev)
        goto out2;
    cdev->owner = fops->owner;
    cdev->ops = fops;
    kobject_set_name(&cdev->kobj, "%s", name);
    err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
    if (err)
        goto out;
    cd->cdev = cdev;
    return major ? 0 : static_cast<int>(cd->major);

out:
    kobject_put(&cdev->kobj);
out2:
    kfree(__unregister_chrdev_region(cd->major, baseminor, static_cast<int>(count)));
    return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *)
{
    struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, static_cast<int>(count));
    if (cd && cd->cdev)
        cdev_del(cd->cdev);
    kfree(cd);
}

struct cdev *cdev_alloc(void)
{
    auto *p = static_cast<struct cdev *>(kzalloc(sizeof(struct cdev), GFP_KERNEL_CTX));
    if (p) {
        INIT_LIST_HEAD(&p->list);
        kobject_init(&p->kobj, &ktype_cdev_dynamic);
    }
    return p;
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
    memset(cdev, 0, sizeof(*cdev));
    INIT_LIST_HEAD(&cdev->list);
    kobject_init(&cdev->kobj, &ktype_cdev_default);
    cdev->ops = fops;
}

int cdev_add(struct cdev *p, dev_t dev, unsigned int count)
{
    p->dev = dev;
    p->count = count;
    int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
    if (error)
        return error;
    kobject_get(p->kobj.parent);
    return 0;
}

void cdev_del(struct cdev *p)
{
    kobj_unmap(cdev_map, p->dev, p->count);
    kobject_put(&p->kobj);
}

struct kobject *cdev_get(struct cdev *p)
{
    struct module *owner = p->owner;
    if (!try_module_get(owner))
        return nullptr;
    // An inode's i_cdev may point at a cdev whose last reference is being
    // dropped (the release unbinds it under cdev_lock, after the count
    // reached zero): such a cdev is gone, not reopened.
    if (!kref_get_unless_zero(&p->kobj.kref)) {
        module_put(owner);
        return nullptr;
    }
    return &p->kobj;
}

void cdev_put(struct cdev *p)
{
    if (p) {
        struct module *owner = p->owner;
        kobject_put(&p->kobj);
        module_put(owner);
    }
}

int chrdev_open(struct inode *inode, struct file *filp)
{
    struct cdev *p, *found = nullptr;
    int ret = 0;

    spin_lock(&cdev_lock);
    p = inode->i_cdev;
    if (!p) {
        spin_unlock(&cdev_lock);
        int idx;
        struct kobject *kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
        if (!kobj)
            return -ENXIO;
        found = container_of(kobj, struct cdev, kobj);
        spin_lock(&cdev_lock);
        // Another opener may have bound the inode meanwhile.
        p = inode->i_cdev;
        if (!p) {
            // The lookup's reference becomes this open's.
            inode->i_cdev = p = found;
            list_add(&inode->i_devices, &p->list);
            found = nullptr;
        } else if (!cdev_get(p)) {
            ret = -ENXIO;
        }
    } else if (!cdev_get(p)) {
        ret = -ENXIO;
    }
    spin_unlock(&cdev_lock);
    cdev_put(found);
    if (ret)
        return ret;

    ret = -ENXIO;
    const struct file_operations *fops = p->ops ? fops_get(p->ops) : nullptr;
    if (!fops)
        goto out_cdev_put;
    fops_put(filp->f_op);
    filp->f_op = fops;
    if (filp->f_op->open) {
        ret = filp->f_op->open(inode, filp);
        if (ret)
            goto out_cdev_put;
    }
    return 0;

out_cdev_put:
    cdev_put(p);
    return ret;
}

void cd_forget(struct inode *inode)
{
    spin_lock(&cdev_lock);
    list_del_init(&inode->i_devices);
    inode->i_cdev = nullptr;
    spin_unlock(&cdev_lock);
}

constinit const struct file_operations def_chr_fops = {
    .llseek = noop_llseek,
    .open = chrdev_open,
};

void chrdev_show(struct seq_file *f, off_t offset)
{
    if (offset < 0 || static_cast<unsigned long>(offset) >= CHRDEV_MAJOR_HASH_SIZE)
        return;
    mutex_lock(&chrdevs_lock);
    for (struct char_device_struct *cd = chrdevs[offset]; cd; cd = cd->next)
        seq_printf(f, "%3d %s\n", cd->major, cd->name);
    mutex_unlock(&chrdevs_lock);
}

void __init chrdev_init(void)
{
    cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
    if (!cdev_map)
        panic("Failed to allocate the character device map");
    if (bdi_init(&directly_mappable_cdev_bdi))
        panic("Failed to init directly mappable cdev bdi");
}

} // extern "C"
