// Kernel objects: initialisation, naming, adding under a parent or kset,
// deletion, the cleanup the last put runs, paths, ksets and the registry
// of namespace types.  The sysfs side of adding and deleting goes through
// sysfs.h: an added object's `sd` is its directory node, on which the
// object holds a reference until it is deleted.
//
// Naming, adding and deleting one object are serialised by its owner;
// a kset's member list by its list_lock.  The last put may sleep (it may
// send the "remove" event), so it must come from task context.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/kernfs.h>
#include <tovix/kobject.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

DEFINE_SPINLOCK(kobj_ns_type_lock);
const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

int populate_dir(struct kobject *kobj)
{
    struct kobj_type *t = get_ktype(kobj);
    int error = 0;

    if (t && t->default_attrs) {
        for (int i = 0; t->default_attrs[i]; i++) {
            error = sysfs_create_file(kobj, t->default_attrs[i]);
            if (error)
                break;
        }
    }
    return error;
}

int create_dir(struct kobject *kobj)
{
    const struct kobj_ns_type_operations *ops;
    int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
    if (error)
        return error;
    error = populate_dir(kobj);
    if (error) {
        sysfs_remove_dir(kobj);
        return error;
    }
    // Kept until kobject_del, so that sd stays valid for the owner even
    // while a removal of an ancestor is under way.
    kernfs_get(kobj->sd);
    ops = kobj_child_ns_ops(kobj);
    if (ops) {
        BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE);
        BUG_ON(ops->type >= KOBJ_NS_TYPES);
        BUG_ON(!kobj_ns_type_registered(ops->type));
        if (kobj->sd)
            sysfs_enable_ns(kobj->sd);
    }
    return 0;
}

int get_kobj_path_length(struct kobject *kobj)
{
    int length = 1;
    struct kobject *parent = kobj;

    // Each name costs its length plus the '/' in front of it.
    do {
        if (!kobject_name(parent))
            return 0;
        length += strlen(kobject_name(parent)) + 1;
        parent = parent->parent;
    } while (parent);
    return length;
}

void fill_kobj_path(struct kobject *kobj, char *path, int length)
{
    --length;
    for (struct kobject *parent = kobj; parent; parent = parent->parent) {
        int cur = strlen(kobject_name(parent));
        length -= cur;
        memcpy(path + length, kobject_name(parent), cur);
        *(path + --length) = '/';
    }
    pr_debug("kobject: '%s' (%p): %s: path = '%s'\n", kobject_name(kobj), kobj, __func__, path);
}

void kobj_kset_join(struct kobject *kobj)
{
    if (!kobj->kset)
        return;
    kset_get(kobj->kset);
    spin_lock(&kobj->kset->list_lock);
    list_add_tail(&kobj->entry, &kobj->kset->list);
    spin_unlock(&kobj->kset->list_lock);
}

void kobj_kset_leave(struct kobject *kobj)
{
    if (!kobj->kset)
        return;
    spin_lock(&kobj->kset->list_lock);
    list_del_init(&kobj->entry);
    spin_unlock(&kobj->kset->list_lock);
    kset_put(kobj->kset);
}

void kobject_init_internal(struct kobject *kobj)
{
    if (!kobj)
        return;
    kref_init(&kobj->kref);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    kobj->state_initialized = 1;
}

int kobject_add_internal(struct kobject *kobj)
{
    int error = 0;
    struct kobject *parent;

    if (!kobj)
        return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
        return -EINVAL;
    }

    parent = kobject_get(kobj->parent);

    // A member of a kset without a parent lives in the kset's directory.
    if (kobj->kset) {
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        kobj_kset_join(kobj);
        kobj->parent = parent;
    }

    pr_debug("kobject: '%s' (%p): %s: parent: '%s', set: '%s'\n", kobject_name(kobj), kobj, __func__,
             parent ? kobject_name(parent) : "<NULL>", kobj->kset ? kobject_name(&kobj->kset->kobj) : "<NULL>");

    error = create_dir(kobj);
    if (error) {
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;

        if (error == -EEXIST)
            WARN(1,
                 "%s failed for %s with -EEXIST, don't try to register things with the same name in the same "
                 "directory.\n",
                 __func__, kobject_name(kobj));
        else
            WARN(1, "%s failed for %s (error: %d parent: %s)\n", __func__, kobject_name(kobj), error,
                 parent ? kobject_name(parent) : "'none'");
    } else {
        kobj->state_in_sysfs = 1;
    }
    return error;
}

__printf(3, 0) int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list vargs)
{
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    if (retval) {
        printk(KERN_ERR "kobject: can not set name properly!\n");
        return retval;
    }
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

void kobject_cleanup(struct kobject *kobj)
{
    struct kobj_type *t = get_ktype(kobj);
    // The release normally frees the object and the name with it, so the
    // name is kept aside first.
    const char *name = kobj->name;

    pr_debug("kobject: '%s' (%p): %s, parent %p\n", kobject_name(kobj), kobj, __func__, kobj->parent);
    if (t && !t->release)
        pr_debug("kobject: '%s' (%p): does not have a release() function, it is broken and must be fixed.\n",
                 kobject_name(kobj), kobj);

    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) {
        pr_debug("kobject: '%s' (%p): auto cleanup 'remove' event\n", kobject_name(kobj), kobj);
        kobject_uevent(kobj, KOBJ_REMOVE);
    }
    if (kobj->state_in_sysfs) {
        pr_debug("kobject: '%s' (%p): auto cleanup kobject_del\n", kobject_name(kobj), kobj);
        kobject_del(kobj);
    }
    if (t && t->release) {
        pr_debug("kobject: '%s' (%p): calling ktype release\n", kobject_name(kobj), kobj);
        t->release(kobj);
    }
    if (name) {
        pr_debug("kobject: '%s': free name\n", name);
        kfree(name);
    }
}

void kobject_release(struct kref *kref)
{
    kobject_cleanup(container_of(kref, struct kobject, kref));
}

void dynamic_kobj_release(struct kobject *kobj)
{
    pr_debug("kobject: (%p): %s\n", kobj, __func__);
    kfree(kobj);
}

struct kobj_type dynamic_kobj_ktype = {dynamic_kobj_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr};

void kset_release(struct kobject *kobj)
{
    struct kset *kset = container_of(kobj, struct kset, kobj);
    pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);
    kfree(kset);
}

struct kobj_type kset_ktype = {kset_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr};

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
    return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
    return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

bool kobj_ns_type_is_valid(enum kobj_ns_type type)
{
    return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES;
}

// The move event's "DEVPATH_OLD=<path>" entry, naming where the object was
// before a rename or a move; nullptr when out of memory.
char *devpath_old_entry(struct kobject *kobj)
{
    char *devpath = kobject_get_path(kobj, GFP_KERNEL_CTX);
    if (!devpath)
        return nullptr;
    char *entry = static_cast<char *>(kmalloc(strlen(devpath) + 15, GFP_KERNEL_CTX));
    if (entry)
        sprintf(entry, "DEVPATH_OLD=%s", devpath);
    kfree(devpath);
    return entry;
}

} // namespace

extern "C" {

const struct sysfs_ops kobj_sysfs_ops = {kobj_attr_show, kobj_attr_store};

void kobject_init(struct kobject *kobj, struct kobj_type *ktype)
{
    const char *err;

    if (!kobj) {
        err = "invalid kobject pointer!";
        goto error;
    }
    if (!ktype) {
        err = "must have a ktype to be initialized properly!\n";
        goto error;
    }
    if (kobj->state_initialized) {
        // Initialising twice loses whatever the first count protected;
        // the caller is broken, but the object is still made usable.
        printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
               kobj);
        dump_stack();
    }
    kobject_init_internal(kobj);
    kobj->ktype = ktype;
    return;

error:
    printk(KERN_ERR "kobject (%p): %s\n", kobj, err);
    dump_stack();
}

int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
    if (kobj->name && !fmt)
        return 0;

    char *s = kvasprintf(GFP_KERNEL_CTX, fmt, vargs);
    if (!s)
        return -ENOMEM;
    // A name is one path component: a '/' would make a sub-directory.
    for (char *t = s; (t = strchr(t, '/'));)
        *t = '!';

    const char *old_name = kobj->name;
    kobj->name = s;
    kfree(old_name);
    return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    va_end(vargs);
    return retval;
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
    if (!kobj)
        return -EINVAL;
    if (!kobj->state_initialized) {
        printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
               kobject_name(kobj), kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

int kobject_init_and_add(struct kobject *kobj, struct kobj_type *ktype, struct kobject *parent, const char *fmt,
                         ...)
{
    kobject_init(kobj, ktype);
    if (!kobj)
        return -EINVAL;
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

struct kobject *kobject_create(void)
{
    struct kobject *kobj = static_cast<struct kobject *>(kzalloc(sizeof(*kobj), GFP_KERNEL_CTX));
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &dynamic_kobj_ktype);
    return kobj;
}

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
    struct kobject *kobj = kobject_create();
    if (!kobj)
        return nullptr;
    int retval = kobject_add(kobj, parent, "%s", name);
    if (retval) {
        printk(KERN_WARNING "%s: kobject_add error: %d\n", __func__, retval);
        kobject_put(kobj);
        kobj = nullptr;
    }
    return kobj;
}

struct kobject *kobject_get(struct kobject *kobj)
{
    if (kobj) {
        // A count that was zero belongs to an object already being
        // released: the reference is taken anyway, the caller is broken.
        WARN_ONCE(atomic_add_return(1, &kobj->kref.refcount) == 1,
                  "kobject: '%s' (%p): reference taken on an object being released\n", kobject_name(kobj), kobj);
    }
    return kobj;
}

void kobject_put(struct kobject *kobj)
{
    if (!kobj)
        return;
    WARN(!kobj->state_initialized, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
         kobject_name(kobj), kobj);
    kref_put(&kobj->kref, kobject_release);
}

void kobject_del(struct kobject *kobj)
{
    if (!kobj)
        return;
    struct kernfs_node *sd = kobj->sd;
    sysfs_remove_dir(kobj);
    kernfs_put(sd);
    kobj->sd = nullptr;
    kobj->state_in_sysfs = 0;
    kobj_kset_leave(kobj);
    kobject_put(kobj->parent);
    kobj->parent = nullptr;
}

int kobject_rename(struct kobject *kobj, const char *new_name)
{
    int error = 0;
    const char *dup_name = nullptr, *name;
    char *devpath_string = nullptr;
    char *envp[2];

    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    if (!kobj->parent) {
        kobject_put(kobj);
        return -EINVAL;
    }

    devpath_string = devpath_old_entry(kobj);
    if (!devpath_string) {
        error = -ENOMEM;
        goto out;
    }
    envp[0] = devpath_string;
    envp[1] = nullptr;

    name = dup_name = kstrdup(new_name, GFP_KERNEL_CTX);
    if (!name) {
        error = -ENOMEM;
        goto out;
    }

    error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
    if (error)
        goto out;

    // The new name is taken as given: renaming does not replace '/'.
    dup_name = kobj->name;
    kobj->name = name;
    kobject_uevent_env(kobj, KOBJ_MOVE, envp);

out:
    kfree(dup_name);
    kfree(devpath_string);
    kobject_put(kobj);
    return error;
}

int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
    int error;
    struct kobject *old_parent;
    char *devpath_string = nullptr;
    char *envp[2];

    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    new_parent = kobject_get(new_parent);
    if (!new_parent && kobj->kset)
        new_parent = kobject_get(&kobj->kset->kobj);

    devpath_string = devpath_old_entry(kobj);
    if (!devpath_string) {
        error = -ENOMEM;
        goto out;
    }
    envp[0] = devpath_string;
    envp[1] = nullptr;

    // Without a new parent or kset the object moves to the top.
    error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
    if (error)
        goto out;
    old_parent = kobj->parent;
    kobj->parent = new_parent;
    new_parent = old_parent;
    kobject_uevent_env(kobj, KOBJ_MOVE, envp);

out:
    kobject_put(new_parent);
    kobject_put(kobj);
    kfree(devpath_string);
    return error;
}

char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask)
{
    int len = get_kobj_path_length(kobj);
    if (len <= 1)
        return nullptr;
    char *path = static_cast<char *>(kzalloc(len, gfp_mask));
    if (!path)
        return nullptr;
    fill_kobj_path(kobj, path, len);
    return path;
}

const void *kobject_namespace(struct kobject *kobj)
{
    const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
    if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
        return nullptr;
    return kobj->ktype->namespace_ ? kobj->ktype->namespace_(kobj) : nullptr;
}

void kset_init(struct kset *k)
{
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
    spin_lock_init(&k->list_lock);
}

int kset_register(struct kset *k)
{
    if (!k)
        return -EINVAL;
    kset_init(k);
    int err = kobject_add_internal(&k->kobj);
    if (err)
        return err;
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}

void kset_unregister(struct kset *k)
{
    if (!k)
        return;
    kobject_del(&k->kobj);
    kobject_put(&k->kobj);
}

struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
    struct kobject *k;
    struct kobject *ret = nullptr;

    spin_lock(&kset->list_lock);
    list_for_each_entry (k, &kset->list, entry) {
        if (kobject_name(k) && !strcmp(kobject_name(k), name)) {
            // A member already on its way out is not handed out again.
            if (kref_get_unless_zero(&k->kref))
                ret = k;
            break;
        }
    }
    spin_unlock(&kset->list_lock);
    return ret;
}

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
                                 struct kobject *parent_kobj)
{
    struct kset *kset = static_cast<struct kset *>(kzalloc(sizeof(*kset), GFP_KERNEL_CTX));
    if (!kset)
        return nullptr;
    int retval = kobject_set_name(&kset->kobj, "%s", name);
    if (retval) {
        kfree(kset);
        return nullptr;
    }
    kset->uevent_ops = uevent_ops;
    kset->kobj.parent = parent_kobj;
    // No kset of its own: the parent alone places it.
    kset->kobj.ktype = &kset_ktype;
    kset->kobj.kset = nullptr;

    retval = kset_register(kset);
    if (retval) {
        kfree(kset->kobj.name);
        kfree(kset);
        return nullptr;
    }
    return kset;
}

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
    enum kobj_ns_type type = ops->type;
    int error;

    spin_lock(&kobj_ns_type_lock);
    error = -EINVAL;
    if (!kobj_ns_type_is_valid(type))
        goto out;
    error = -EBUSY;
    if (kobj_ns_ops_tbl[type])
        goto out;
    error = 0;
    kobj_ns_ops_tbl[type] = ops;
out:
    spin_unlock(&kobj_ns_type_lock);
    return error;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
    int registered = 0;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type))
        registered = kobj_ns_ops_tbl[type] != nullptr;
    spin_unlock(&kobj_ns_type_lock);
    return registered;
}

const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent)
{
    if (parent && parent->ktype && parent->ktype->child_ns_type)
        return parent->ktype->child_ns_type(parent);
    return nullptr;
}

const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj) { return kobj_child_ns_ops(kobj->parent); }

bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
    bool may_mount = true;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
        may_mount = kobj_ns_ops_tbl[type]->current_may_mount();
    spin_unlock(&kobj_ns_type_lock);
    return may_mount;
}

void *kobj_ns_grab_current(enum kobj_ns_type type)
{
    void *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type])
        ns = kobj_ns_ops_tbl[type]->grab_current_ns();
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
    const void *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->netlink_ns)
        ns = kobj_ns_ops_tbl[type]->netlink_ns(sk);
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
    const void *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->initial_ns)
        ns = kobj_ns_ops_tbl[type]->initial_ns();
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_type_is_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->drop_ns)
        kobj_ns_ops_tbl[type]->drop_ns(ns);
    spin_unlock(&kobj_ns_type_lock);
}

} // extern "C"
