// Sumivo mount checks: a mount call becomes one request naming the device,
// the mount point, the file-system type and the remaining flags, where
// remounts, binds, moves and propagation changes are pseudo types.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/namei.h>
#include <tovix/slab.h>
#include <uapi/tovix/mount.h>

#include "audit.h"
#include "checks.h"
#include "policy.h"
#include "util.h"

namespace {

enum pseudo_type : u8 {
    MOUNT_REMOUNT_KEYWORD,
    MOUNT_MAKE_UNBINDABLE_KEYWORD,
    MOUNT_MAKE_PRIVATE_KEYWORD,
    MOUNT_MAKE_SLAVE_KEYWORD,
    MOUNT_MAKE_SHARED_KEYWORD,
    MOUNT_BIND_KEYWORD,
    MOUNT_MOVE_KEYWORD,
    MOUNT_NO_PSEUDO,
};

} // namespace

const char *const sumivo_mounts[7] = {
    "--remount", "--make-unbindable", "--make-private", "--make-slave", "--make-shared", "--bind", "--move",
};

namespace {

constexpr const char *NULL_NAME = "<NULL>";
constexpr unsigned long PROPAGATION = MOUNT_SHARED | MOUNT_PRIVATE | MOUNT_SLAVE | MOUNT_UNBINDABLE;

bool check_mount_acl(struct sumivo_request_info *r, const struct sumivo_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct sumivo_mount_acl, head);
    return sumivo_compare_number_union(r->param.mount.flags, &acl->flags) &&
           sumivo_compare_name_union(r->param.mount.type, &acl->fs_type) &&
           sumivo_compare_name_union(r->param.mount.dir, &acl->dir_name) &&
           (!r->param.mount.need_dev || sumivo_compare_name_union(r->param.mount.dev, &acl->dev_name));
}

bool same_mount_acl(const struct sumivo_acl_info *a, const struct sumivo_acl_info *b)
{
    const auto *p1 = container_of(a, struct sumivo_mount_acl, head);
    const auto *p2 = container_of(b, struct sumivo_mount_acl, head);
    return sumivo_same_name_union(&p1->dev_name, &p2->dev_name) &&
           sumivo_same_name_union(&p1->dir_name, &p2->dir_name) &&
           sumivo_same_name_union(&p1->fs_type, &p2->fs_type) && sumivo_same_number_union(&p1->flags, &p2->flags);
}

// A word made from a string, freed when it goes out of scope.
struct word {
    struct sumivo_path_info info = {};
    ~word() { kfree(info.name); }
    bool set(char *name)
    {
        info.name = name;
        if (!name)
            return false;
        sumivo_fill_path_info(&info);
        return true;
    }
};

// Builds the names and runs the loop, inside the SRCU read section.
int mount_acl(struct sumivo_request_info *r, const char *dev_name, const struct path *dir, const char *type,
              const u8 pseudo, unsigned long flags)
{
    struct sumivo_obj_info obj = {};
    struct file_system_type *fstype = nullptr;
    word rtype, rdir, rdev;
    int need_dev = 0;
    int error = -ENOMEM;
    r->obj = &obj;
    if (!rtype.set(sumivo_encode(type)))
        goto out;
    obj.path2 = *dir;
    if (!rdir.set(sumivo_realpath_from_path(dir)))
        goto out;
    switch (pseudo) {
    case MOUNT_REMOUNT_KEYWORD:
    case MOUNT_MAKE_UNBINDABLE_KEYWORD:
    case MOUNT_MAKE_PRIVATE_KEYWORD:
    case MOUNT_MAKE_SLAVE_KEYWORD:
    case MOUNT_MAKE_SHARED_KEYWORD:
        break;
    case MOUNT_BIND_KEYWORD:
    case MOUNT_MOVE_KEYWORD:
        need_dev = -1; // the source is a directory
        break;
    default:
        fstype = get_fs_type(type);
        if (!fstype) {
            error = -ENODEV;
            goto out;
        }
        if (fstype->fs_flags & FST_REQUIRES_DEV)
            need_dev = 1; // a block-device file
        break;
    }
    if (need_dev) {
        struct path path;
        if (!dev_name || kern_path(dev_name, LK_FOLLOW, &path)) {
            error = -ENOENT;
            goto out;
        }
        obj.path1 = path;
        if (!rdev.set(sumivo_realpath_from_path(&path))) {
            error = -ENOENT;
            goto out;
        }
    } else if (!rdev.set(sumivo_encode(dev_name ? dev_name : NULL_NAME))) {
        goto out;
    }
    r->param_type = SUMIVO_TYPE_MOUNT_ACL;
    r->param.mount.need_dev = need_dev;
    r->param.mount.dev = &rdev.info;
    r->param.mount.dir = &rdir.info;
    r->param.mount.type = &rtype.info;
    r->param.mount.flags = flags;
    do {
        sumivo_check_acl(r, check_mount_acl);
        error = sumivo_supervisor(r, "file mount %s %s %s 0x%lX\n", rdev.info.name, rdir.info.name,
                                  rtype.info.name, flags);
    } while (error == 1);
out:
    if (fstype)
        put_filesystem(fstype);
    if (obj.path1.dentry)
        path_put(&obj.path1);
    return error;
}

} // namespace

int sumivo_write_mount(struct sumivo_acl_param *param)
{
    struct sumivo_mount_acl e = {};
    e.head.type = SUMIVO_TYPE_MOUNT_ACL;
    int error = -EINVAL;
    if (sumivo_parse_name_union(param, &e.dev_name) && sumivo_parse_name_union(param, &e.dir_name) &&
        sumivo_parse_name_union(param, &e.fs_type) && sumivo_parse_number_union(param, &e.flags))
        error = sumivo_update_domain(&e.head, sizeof(e), param, same_mount_acl, nullptr);
    sumivo_put_name_union(&e.dev_name);
    sumivo_put_name_union(&e.dir_name);
    sumivo_put_name_union(&e.fs_type);
    sumivo_put_number_union(&e.flags);
    return error;
}

int sumivo_mount_permission(const char *dev_name, const struct path *path, const char *type, unsigned long flags)
{
    // The first of these flags present names the pseudo type and leaves
    // the flags.
    static constexpr struct {
        unsigned long flag;
        u8 pseudo;
    } pseudo_flags[] = {
        {MOUNT_REMOUNT, MOUNT_REMOUNT_KEYWORD},
        {MOUNT_BIND, MOUNT_BIND_KEYWORD},
        {MOUNT_SHARED, MOUNT_MAKE_SHARED_KEYWORD},
        {MOUNT_PRIVATE, MOUNT_MAKE_PRIVATE_KEYWORD},
        {MOUNT_SLAVE, MOUNT_MAKE_SLAVE_KEYWORD},
        {MOUNT_UNBINDABLE, MOUNT_MAKE_UNBINDABLE_KEYWORD},
        {MOUNT_MOVE, MOUNT_MOVE_KEYWORD},
    };
    struct sumivo_request_info r;
    if (sumivo_init_request_info(&r, nullptr, SUMIVO_MAC_FILE_MOUNT) == SUMIVO_CONFIG_DISABLED)
        return 0;
    if ((flags & MOUNT_MAGIC_MASK) == MOUNT_MAGIC_VALUE)
        flags &= ~(unsigned long)MOUNT_MAGIC_MASK;
    u8 pseudo = MOUNT_NO_PSEUDO;
    for (const auto &p : pseudo_flags) {
        if (!(flags & p.flag))
            continue;
        // One propagation change at a time.
        if ((p.flag & PROPAGATION) && (flags & PROPAGATION & ~p.flag))
            return -EINVAL;
        pseudo = p.pseudo;
        type = sumivo_mounts[pseudo];
        flags &= ~p.flag;
        break;
    }
    if (pseudo == MOUNT_NO_PSEUDO && !type)
        type = NULL_NAME;
    const int idx = srcu_read_lock(&sumivo_ss);
    const int error = mount_acl(&r, dev_name, path, type, pseudo, flags);
    srcu_read_unlock(&sumivo_ss, idx);
    return error;
}
