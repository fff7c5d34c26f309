// /sys/module for built-in code: one directory per component that has a
// parameter with a file mode, its "parameters" group holding one file per
// such parameter, and the write-only "uevent" file.  Reads and writes go
// through the parameter's own operations under param_lock.  (The parser
// and the standard types are in params.cpp, which the host tests share.)
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/completion.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/x86/page.h>

// One parameter file.
struct param_attribute {
    module_attribute mattr;
    const struct kernel_param *param;
};

struct module_param_attrs {
    unsigned int num;
    struct attribute_group grp;
    struct attribute **attr_ptrs; // num + 1, the last null
    param_attribute attrs[];
};

namespace {

module_kobject *to_module_kobject(struct kobject *k) { return container_of(k, module_kobject, kobj); }

ssize_t param_attr_show(module_attribute *mattr, module_kobject *, char *buf)
{
    const kernel_param *kp = container_of(mattr, param_attribute, mattr)->param;
    if (!kp->ops->get)
        return -EPERM;
    __kernel_param_lock();
    int count = kp->ops->get(buf, kp);
    __kernel_param_unlock();
    if (count > 0) {
        // get writes into a page; the newline still fits in it.
        if (count >= (int)PAGE_SIZE - 1)
            count = (int)PAGE_SIZE - 2;
        buf[count++] = '\n';
        buf[count] = '\0';
    }
    return count;
}

ssize_t param_attr_store(module_attribute *mattr, module_kobject *, const char *buf, size_t len)
{
    const kernel_param *kp = container_of(mattr, param_attribute, mattr)->param;
    if (!kp->ops->set)
        return -EPERM;
    __kernel_param_lock();
    int err = kp->ops->set(buf, kp);
    __kernel_param_unlock();
    return err ? err : (ssize_t)len;
}

ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *mattr = container_of(attr, module_attribute, attr);
    if (!mattr->show)
        return -EIO;
    return mattr->show(mattr, to_module_kobject(kobj), buf);
}

ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
    auto *mattr = container_of(attr, module_attribute, attr);
    if (!mattr->store)
        return -EIO;
    return mattr->store(mattr, to_module_kobject(kobj), buf, len);
}

const struct sysfs_ops module_sysfs_ops = {.show = module_attr_show, .store = module_attr_store};

// Built-in directories live for the whole run; a module's waits for this
// when it goes.
void module_kobj_release(struct kobject *kobj)
{
    module_kobject *mk = to_module_kobject(kobj);
    if (mk->kobj_completion)
        complete(mk->kobj_completion);
}

} // namespace

extern "C" {
struct kset *module_kset;
bool module_sysfs_initialized;

struct kobj_type module_ktype = {
    .release = module_kobj_release,
    .sysfs_ops = &module_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};
} // extern "C"

namespace {

int uevent_filter(struct kset *, struct kobject *kobj) { return get_ktype(kobj) == &module_ktype; }

const struct kset_uevent_ops module_uevent_ops = {.filter = uevent_filter, .name = nullptr, .uevent = nullptr};

} // namespace

extern "C" {
ssize_t module_store_uevent(module_attribute *, module_kobject *mk, const char *buf, size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0)
        kobject_uevent(&mk->kobj, action);
    return (ssize_t)count;
}
} // extern "C"

namespace {

module_attribute module_uevent = {{"uevent", 0200}, nullptr, module_store_uevent, nullptr, nullptr, nullptr};

module_kobject *__init locate_module_kobject(const char *name)
{
    struct kobject *kobj = kset_find_obj(module_kset, name);
    if (kobj)
        return to_module_kobject(kobj);
    auto *mk = static_cast<module_kobject *>(kzalloc(sizeof(module_kobject), GFP_KERNEL_CTX));
    BUG_ON(!mk);
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
    if (!err)
        err = sysfs_create_file(&mk->kobj, &module_uevent.attr);
    if (err) {
        kobject_put(&mk->kobj);
        pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
        return nullptr;
    }
    // The caller's reference, as kset_find_obj gives one.
    kobject_get(&mk->kobj);
    return mk;
}

// The parameters of one component, all at once: their records are
// contiguous in the section only by accident, so they are gathered by
// name.
void __init add_params(module_kobject *mk, const char *mod, size_t mod_len)
{
    unsigned int n = 0;
    for (const kernel_param *kp = __start___param; kp < __stop___param; kp++)
        if (kp->perm && (mod_len ? !strncmp(kp->name, mod, mod_len) && kp->name[mod_len] == '.'
                                 : !strchr(kp->name, '.')))
            n++;
    auto *mp = static_cast<module_param_attrs *>(
        kzalloc(sizeof(module_param_attrs) + n * sizeof(param_attribute), GFP_KERNEL_CTX));
    auto **ptrs = static_cast<struct attribute **>(kzalloc((n + 1) * sizeof(struct attribute *), GFP_KERNEL_CTX));
    BUG_ON(!mp || !ptrs);
    unsigned int i = 0;
    for (const kernel_param *kp = __start___param; kp < __stop___param && i < n; kp++) {
        if (!kp->perm || !(mod_len ? !strncmp(kp->name, mod, mod_len) && kp->name[mod_len] == '.'
                                   : !strchr(kp->name, '.')))
            continue;
        param_attribute &pa = mp->attrs[i];
        pa.param = kp;
        pa.mattr.attr.name = kp->name + (mod_len ? mod_len + 1 : 0);
        pa.mattr.attr.mode = kp->perm;
        pa.mattr.show = param_attr_show;
        pa.mattr.store = param_attr_store;
        ptrs[i] = &pa.mattr.attr;
        i++;
    }
    mp->num = n;
    mp->attr_ptrs = ptrs;
    mp->grp.name = "parameters";
    mp->grp.attrs = ptrs;
    mk->mp = mp;
    BUG_ON(sysfs_create_group(&mk->kobj, &mp->grp));
}

int __init param_sysfs_init(void)
{
    module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
    if (!module_kset) {
        pr_warn("%s (%d): error creating kset\n", __FILE__, __LINE__);
        return -ENOMEM;
    }
    module_sysfs_initialized = true;
    // Each component once, at its first parameter with a file.
    for (const kernel_param *kp = __start___param; kp < __stop___param; kp++) {
        if (!kp->perm)
            continue;
        const char *dot = strchr(kp->name, '.');
        char name[60];
        size_t len = 0;
        if (dot) {
            len = (size_t)(dot - kp->name);
            if (len > sizeof(name) - 1)
                len = sizeof(name) - 1;
            memcpy(name, kp->name, len);
            name[len] = '\0';
        } else {
            strcpy(name, "kernel");
        }
        struct kobject *seen = kset_find_obj(module_kset, name);
        if (seen) {
            kobject_put(seen);
            continue;
        }
        module_kobject *mk = locate_module_kobject(name);
        if (!mk)
            continue;
        add_params(mk, kp->name, len);
        kobject_uevent(&mk->kobj, KOBJ_ADD);
        kobject_put(&mk->kobj);
    }
    return 0;
}
subsys_initcall(param_sysfs_init);

} // namespace

extern "C" {

int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam, unsigned int num_params)
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < num_params; i++)
        if (kparam[i].perm)
            n++;
    if (!n)
        return 0;
    auto *mp = static_cast<module_param_attrs *>(
        kzalloc(sizeof(module_param_attrs) + n * sizeof(param_attribute), GFP_KERNEL_CTX));
    auto **ptrs = static_cast<struct attribute **>(kzalloc((n + 1) * sizeof(struct attribute *), GFP_KERNEL_CTX));
    if (!mp || !ptrs) {
        kfree(mp);
        kfree(ptrs);
        return -ENOMEM;
    }
    unsigned int j = 0;
    for (unsigned int i = 0; i < num_params; i++) {
        if (!kparam[i].perm)
            continue;
        param_attribute &pa = mp->attrs[j];
        pa.param = &kparam[i];
        pa.mattr.attr.name = kparam[i].name;
        pa.mattr.attr.mode = kparam[i].perm;
        pa.mattr.show = param_attr_show;
        pa.mattr.store = param_attr_store;
        ptrs[j++] = &pa.mattr.attr;
    }
    mp->num = n;
    mp->attr_ptrs = ptrs;
    mp->grp.name = "parameters";
    mp->grp.attrs = ptrs;
    int err = sysfs_create_group(&mod->mkobj.kobj, &mp->grp);
    if (err) {
        kfree(ptrs);
        kfree(mp);
        return err;
    }
    mod->mkobj.mp = mp;
    return 0;
}

void module_param_sysfs_remove(struct module *mod)
{
    module_param_attrs *mp = mod->mkobj.mp;
    if (!mp)
        return;
    sysfs_remove_group(&mod->mkobj.kobj, &mp->grp);
    kfree(mp->attr_ptrs);
    kfree(mp);
    mod->mkobj.mp = nullptr;
}

} // extern "C"
