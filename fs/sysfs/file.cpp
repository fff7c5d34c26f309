// sysfs attribute files: the kernfs operations that turn reads and writes
// into the object type's show and store (one page each way) or a binary
// attribute's read, write and mmap; and the calls that add, remove and
// change an object's files.
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kobject.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <uapi/tovix/stat.h>

#include "sysfs.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The object of an attribute file: its directory's owner.
struct kobject *sysfs_file_kobj(struct kernfs_node *kn) { return static_cast<struct kobject *>(kn->parent->priv); }

const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
    struct kobject *kobj = sysfs_file_kobj(kn);
    return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

int sysfs_kf_seq_show(struct seq_file *sf, void *)
{
    auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);
    struct kobject *kobj = sysfs_file_kobj(of->kn);
    const struct sysfs_ops *ops = sysfs_file_ops(of->kn);

    // show always gets a whole page; with less, the seq_file grows and
    // calls again.
    size_t room = sf->size - sf->count;
    if (sf->count >= sf->size || room < PAGE_SIZE) {
        sf->count = sf->size;
        return 0;
    }
    char *buf = sf->buf + sf->count;
    memset(buf, 0, PAGE_SIZE);

    ssize_t count = 0;
    if (ops->show) {
        count = ops->show(kobj, static_cast<struct attribute *>(of->kn->priv), buf);
        if (count < 0)
            return static_cast<int>(count);
    }

    if (count >= static_cast<ssize_t>(PAGE_SIZE)) {
        printk("fill_read_buffer: %pf returned bad count\n", reinterpret_cast<void *>(ops->show));
        count = PAGE_SIZE - 1;
    }
    sf->count += count;
    return 0;
}

ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t)
{
    const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
    struct kobject *kobj = sysfs_file_kobj(of->kn);
    if (!count)
        return 0;
    return ops->store(kobj, static_cast<struct attribute *>(of->kn->priv), buf, count);
}

ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    auto *battr = static_cast<struct bin_attribute *>(of->kn->priv);
    struct kobject *kobj = sysfs_file_kobj(of->kn);
    loff_t size = file_inode(of->file)->i_size;

    if (!count)
        return 0;
    if (size) {
        if (pos > size)
            return 0;
        if (pos + static_cast<loff_t>(count) > size)
            count = static_cast<size_t>(size - pos);
    }
    if (!battr->read)
        return -EIO;
    return battr->read(of->file, kobj, battr, buf, pos, count);
}

ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    auto *battr = static_cast<struct bin_attribute *>(of->kn->priv);
    struct kobject *kobj = sysfs_file_kobj(of->kn);
    loff_t size = file_inode(of->file)->i_size;

    if (size) {
        if (size <= pos)
            return 0;
        if (static_cast<loff_t>(count) > size - pos)
            count = static_cast<size_t>(size - pos);
    }
    if (!count)
        return 0;
    if (!battr->write)
        return -EIO;
    return battr->write(of->file, kobj, battr, buf, pos, count);
}

int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
    auto *battr = static_cast<struct bin_attribute *>(of->kn->priv);
    struct kobject *kobj = sysfs_file_kobj(of->kn);
    return battr->mmap(of->file, kobj, battr, vma);
}

const struct kernfs_ops sysfs_file_kfops_empty = {};

const struct kernfs_ops sysfs_file_kfops_ro = {
    .seq_show = sysfs_kf_seq_show,
};

const struct kernfs_ops sysfs_file_kfops_wo = {
    .write = sysfs_kf_write,
};

const struct kernfs_ops sysfs_file_kfops_rw = {
    .seq_show = sysfs_kf_seq_show,
    .write = sysfs_kf_write,
};

const struct kernfs_ops sysfs_bin_kfops_ro = {
    .read = sysfs_kf_bin_read,
};

const struct kernfs_ops sysfs_bin_kfops_wo = {
    .write = sysfs_kf_bin_write,
};

const struct kernfs_ops sysfs_bin_kfops_rw = {
    .read = sysfs_kf_bin_read,
    .write = sysfs_kf_bin_write,
};

const struct kernfs_ops sysfs_bin_kfops_mmap = {
    .read = sysfs_kf_bin_read,
    .write = sysfs_kf_bin_write,
    .mmap = sysfs_kf_bin_mmap,
};

} // namespace

extern "C" {

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin, umode_t mode,
                           const void *ns)
{
    const struct kernfs_ops *ops;
    loff_t size;

    if (!is_bin) {
        auto *kobj = static_cast<struct kobject *>(parent->priv);
        const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;

        if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj)))
            return -EINVAL;

        if (sysfs_ops->show && sysfs_ops->store)
            ops = &sysfs_file_kfops_rw;
        else if (sysfs_ops->show)
            ops = &sysfs_file_kfops_ro;
        else if (sysfs_ops->store)
            ops = &sysfs_file_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
        size = PAGE_SIZE;
    } else {
        auto *battr = reinterpret_cast<const struct bin_attribute *>(attr);
        if (battr->mmap)
            ops = &sysfs_bin_kfops_mmap;
        else if (battr->read && battr->write)
            ops = &sysfs_bin_kfops_rw;
        else if (battr->read)
            ops = &sysfs_bin_kfops_ro;
        else if (battr->write)
            ops = &sysfs_bin_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
        size = static_cast<loff_t>(battr->size);
    }

    struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode, size, ops,
                                                  const_cast<struct attribute *>(attr), ns, true);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, attr->name);
        return static_cast<int>(PTR_ERR(kn));
    }
    return 0;
}

int sysfs_add_file(struct kernfs_node *parent, const struct attribute *attr, bool is_bin)
{
    return sysfs_add_file_mode_ns(parent, attr, is_bin, attr->mode, nullptr);
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
    BUG_ON(!kobj || !kobj->sd || !attr);
    return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, ns);
}

int sysfs_create_files(struct kobject *kobj, const struct attribute **ptr)
{
    int err = 0;
    int i;
    for (i = 0; ptr[i] && !err; i++)
        err = sysfs_create_file(kobj, ptr[i]);
    if (err)
        // i is one past the failed entry: remove it and everything before.
        while (--i >= 0)
            sysfs_remove_file(kobj, ptr[i]);
    return err;
}

int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
    struct kernfs_node *parent;
    if (group) {
        parent = kernfs_find_and_get(kobj->sd, group);
    } else {
        parent = kobj->sd;
        kernfs_get(parent);
    }
    if (!parent)
        return -ENOENT;
    int error = sysfs_add_file(parent, attr, false);
    kernfs_put(parent);
    return error;
}

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
    struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (!kn)
        return -ENOENT;

    struct iattr newattrs = {};
    newattrs.ia_mode = static_cast<umode_t>((mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO));
    newattrs.ia_valid = IA_MODE;
    int rc = kernfs_setattr(kn, &newattrs);
    kernfs_put(kn);
    return rc;
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
    kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
    struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (WARN_ON_ONCE(!kn))
        return false;
    bool ret = kernfs_remove_self(kn);
    kernfs_put(kn);
    return ret;
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute **ptr)
{
    for (int i = 0; ptr[i]; i++)
        sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
    struct kernfs_node *parent;
    if (group) {
        parent = kernfs_find_and_get(kobj->sd, group);
    } else {
        parent = kobj->sd;
        kernfs_get(parent);
    }
    if (parent) {
        kernfs_remove_by_name(parent, attr->name);
        kernfs_put(parent);
    }
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
    BUG_ON(!kobj || !kobj->sd || !attr);
    return sysfs_add_file(kobj->sd, &attr->attr, true);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
    kernfs_remove_by_name(kobj->sd, attr->attr.name);
}

void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
    struct kernfs_node *kn = kobj->sd, *tmp;

    if (kn && dir)
        kn = kernfs_find_and_get(kn, dir);
    else
        kernfs_get(kn);

    if (kn && attr) {
        tmp = kernfs_find_and_get(kn, attr);
        kernfs_put(kn);
        kn = tmp;
    }

    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}

} // extern "C"
