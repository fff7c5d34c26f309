// The reference half of kobjects: initialisation, get and put, and the
// cleanup the last put runs.  Nothing here sleeps except the release a
// type supplies; a put that may be the last must come from a context
// that release accepts.
//
// No object can be added to sysfs or announced yet, so the cleanup never
// finds a directory to remove or an "add" event to answer; should one of
// those states appear, the missing service says so.
#include <tovix/bug.h>
#include <tovix/kobject.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

namespace {

void kobject_cleanup(struct kobject *kobj)
{
    struct kobj_type *t = kobj->ktype;
    // The release normally frees the object and the name with it, so the
    // name is kept aside first.
    const char *name = kobj->name;

    pr_debug("kobject: '%s' (%p): %s, parent %p\n", kobject_name(kobj), kobj, __func__, kobj->parent);
    if (t && !t->release)
        pr_debug("kobject: '%s' (%p): does not have a release() function, it is broken and must be fixed.\n",
                 kobject_name(kobj), kobj);
    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
        NOT_BUILT("kobject_uevent (the automatic \"remove\" event)");
    if (kobj->state_in_sysfs)
        NOT_BUILT("kobject_del (sysfs)");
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

} // namespace

extern "C" {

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
    kref_init(&kobj->kref);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    kobj->state_initialized = 1;
    kobj->ktype = ktype;
    return;

error:
    printk(KERN_ERR "kobject (%p): %s\n", kobj, err);
    dump_stack();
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

} // extern "C"
