// kernfs links: a node that names another node.  Its text is not stored:
// each resolution computes the relative path from the link's directory to
// the target as the tree stands then, so links follow renames and moves.
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/namei.h>
#include <tovix/string.h>

#include <uapi/tovix/limits.h>

#include "kernfs-internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Caller holds kernfs_mutex.  `path` is one zeroed page.
int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path)
{
    struct kernfs_node *base, *kn;
    char *s = path;
    int len = 0;

    // Up from the link's directory to the first ancestor of the target.
    base = parent;
    while (base->parent) {
        kn = target->parent;
        while (kn->parent && base != kn)
            kn = kn->parent;
        if (base == kn)
            break;
        strcpy(s, "../");
        s += 3;
        base = base->parent;
    }

    // Down from there to the target: measure, then fill right to left.
    kn = target;
    while (kn->parent && kn != base) {
        len += static_cast<int>(strlen(kn->name)) + 1;
        kn = kn->parent;
    }
    if (len < 2)
        return -EINVAL;
    len--;
    if ((s - path) + len >= static_cast<long>(PATH_MAX))
        return -ENAMETOOLONG;

    kn = target;
    while (kn->parent && kn != base) {
        int slen = static_cast<int>(strlen(kn->name));
        len -= slen;
        memcpy(s + len, kn->name, slen);
        if (len)
            s[--len] = '/';
        kn = kn->parent;
    }
    return 0;
}

int kernfs_getlink(struct dentry *dentry, char *path)
{
    struct kernfs_node *kn = kernfs_dentry_node(dentry);
    struct kernfs_node *parent = kn->parent;
    struct kernfs_node *target = kn->symlink.target_kn;

    mutex_lock(&kernfs_mutex);
    int error = kernfs_get_target_path(parent, target, path);
    mutex_unlock(&kernfs_mutex);
    return error;
}

void *kernfs_iop_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    int error = -ENOMEM;
    unsigned long page = get_zeroed_page(GFP_KERNEL_CTX);
    if (page) {
        error = kernfs_getlink(dentry, reinterpret_cast<char *>(page));
        if (error < 0)
            free_page(page);
    }
    nd_set_link(nd, error ? static_cast<char *>(ERR_PTR(error)) : reinterpret_cast<char *>(page));
    return nullptr;
}

void kernfs_iop_put_link(struct dentry *, struct nameidata *nd, void *)
{
    char *page = nd_get_link(nd);
    if (!IS_ERR(page))
        free_page(reinterpret_cast<unsigned long>(page));
}

} // namespace

extern "C" {

struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target)
{
    struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | S_IRWXUGO, KERNFS_LINK);
    if (!kn)
        return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));

    if (kernfs_ns_enabled(parent))
        kn->ns = target->ns;
    kn->symlink.target_kn = target;
    kernfs_get(target); // the link holds its target

    int error = kernfs_add_one(kn);
    if (!error)
        return kn;
    kernfs_put(kn);
    return static_cast<struct kernfs_node *>(ERR_PTR(error));
}

const struct inode_operations kernfs_symlink_iops = {
    .follow_link = kernfs_iop_follow_link,
    .permission = kernfs_iop_permission,
    .readlink = generic_readlink,
    .put_link = kernfs_iop_put_link,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

} // extern "C"
