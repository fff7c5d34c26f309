// Sumivo file checks: the four file ACL kinds (one path, two paths, a path
// with a number, a device node), their "file " lines, the checks the VFS
// hooks call, and the hook slots themselves.
//
// Every check computes the names it needs only once the mode says the
// operation is examined, and answers with an error only in enforcing mode:
// learning and permissive modes have the supervisor record (or learn) the
// request and then let it through, even when a name could not be built.
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/fs_struct.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "audit.h"
#include "checks.h"
#include "policy.h"
#include "util.h"

const char *const sumivo_path_keyword[SUMIVO_MAX_PATH_OPERATION] = {
    "execute", "read", "write", "append", "unlink", "getattr", "rmdir", "truncate", "symlink", "chroot", "unmount",
};
const char *const sumivo_mac_keywords_path2[SUMIVO_MAX_PATH2_OPERATION] = {"link", "rename", "pivot_root"};
const char *const sumivo_mac_keywords_path_number[SUMIVO_MAX_PATH_NUMBER_OPERATION] = {
    "create", "mkdir", "mkfifo", "mksock", "ioctl", "chmod", "chown", "chgrp",
};
const char *const sumivo_mac_keywords_mkdev[SUMIVO_MAX_MKDEV_OPERATION] = {"mkblock", "mkchar"};

// Permission bit -> operation index.  "read", "write" and "append" are all
// the one "open" operation.
const u8 sumivo_p2mac[SUMIVO_MAX_PATH_OPERATION] = {
    SUMIVO_MAC_FILE_EXECUTE, SUMIVO_MAC_FILE_OPEN,    SUMIVO_MAC_FILE_OPEN,     SUMIVO_MAC_FILE_OPEN,
    SUMIVO_MAC_FILE_UNLINK,  SUMIVO_MAC_FILE_GETATTR, SUMIVO_MAC_FILE_RMDIR,    SUMIVO_MAC_FILE_TRUNCATE,
    SUMIVO_MAC_FILE_SYMLINK, SUMIVO_MAC_FILE_CHROOT,  SUMIVO_MAC_FILE_UMOUNT,
};
const u8 sumivo_pp2mac[SUMIVO_MAX_PATH2_OPERATION] = {
    SUMIVO_MAC_FILE_LINK,
    SUMIVO_MAC_FILE_RENAME,
    SUMIVO_MAC_FILE_PIVOT_ROOT,
};
const u8 sumivo_pn2mac[SUMIVO_MAX_PATH_NUMBER_OPERATION] = {
    SUMIVO_MAC_FILE_CREATE, SUMIVO_MAC_FILE_MKDIR, SUMIVO_MAC_FILE_MKFIFO, SUMIVO_MAC_FILE_MKSOCK,
    SUMIVO_MAC_FILE_IOCTL,  SUMIVO_MAC_FILE_CHMOD, SUMIVO_MAC_FILE_CHOWN,  SUMIVO_MAC_FILE_CHGRP,
};
const u8 sumivo_pnnn2mac[SUMIVO_MAX_MKDEV_OPERATION] = {SUMIVO_MAC_FILE_MKBLOCK, SUMIVO_MAC_FILE_MKCHAR};

namespace {

// ---------------------------------------------------------------- matchers

bool check_path2_acl(struct sumivo_request_info *r, const struct sumivo_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct sumivo_path2_acl, head);
    return (acl->perm & (1 << r->param.path2.operation)) &&
           sumivo_compare_name_union(r->param.path2.filename1, &acl->name1) &&
           sumivo_compare_name_union(r->param.path2.filename2, &acl->name2);
}

bool check_path_number_acl(struct sumivo_request_info *r, const struct sumivo_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct sumivo_path_number_acl, head);
    return (acl->perm & (1 << r->param.path_number.operation)) &&
           sumivo_compare_number_union(r->param.path_number.number, &acl->number) &&
           sumivo_compare_name_union(r->param.path_number.filename, &acl->name);
}

bool check_mkdev_acl(struct sumivo_request_info *r, const struct sumivo_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct sumivo_mkdev_acl, head);
    return (acl->perm & (1 << r->param.mkdev.operation)) &&
           sumivo_compare_number_union(r->param.mkdev.mode, &acl->mode) &&
           sumivo_compare_number_union(r->param.mkdev.major, &acl->major) &&
           sumivo_compare_number_union(r->param.mkdev.minor, &acl->minor) &&
           sumivo_compare_name_union(r->param.mkdev.filename, &acl->name);
}

// ---------------------------------------------------------------- same and merge

bool same_path_acl(const struct sumivo_acl_info *a, const struct sumivo_acl_info *b)
{
    return sumivo_same_name_union(&container_of(a, struct sumivo_path_acl, head)->name,
                                  &container_of(b, struct sumivo_path_acl, head)->name);
}

bool same_path2_acl(const struct sumivo_acl_info *a, const struct sumivo_acl_info *b)
{
    const auto *p1 = container_of(a, struct sumivo_path2_acl, head);
    const auto *p2 = container_of(b, struct sumivo_path2_acl, head);
    return sumivo_same_name_union(&p1->name1, &p2->name1) && sumivo_same_name_union(&p1->name2, &p2->name2);
}

bool same_path_number_acl(const struct sumivo_acl_info *a, const struct sumivo_acl_info *b)
{
    const auto *p1 = container_of(a, struct sumivo_path_number_acl, head);
    const auto *p2 = container_of(b, struct sumivo_path_number_acl, head);
    return sumivo_same_name_union(&p1->name, &p2->name) && sumivo_same_number_union(&p1->number, &p2->number);
}

bool same_mkdev_acl(const struct sumivo_acl_info *a, const struct sumivo_acl_info *b)
{
    const auto *p1 = container_of(a, struct sumivo_mkdev_acl, head);
    const auto *p2 = container_of(b, struct sumivo_mkdev_acl, head);
    return sumivo_same_name_union(&p1->name, &p2->name) && sumivo_same_number_union(&p1->mode, &p2->mode) &&
           sumivo_same_number_union(&p1->major, &p2->major) && sumivo_same_number_union(&p1->minor, &p2->minor);
}

// ---------------------------------------------------------------- parsers

int update_path_acl(const u16 perm, struct sumivo_acl_param *param)
{
    struct sumivo_path_acl e = {};
    e.head.type = SUMIVO_TYPE_PATH_ACL;
    e.perm = perm;
    int error = -EINVAL;
    if (sumivo_parse_name_union(param, &e.name))
        error = sumivo_update_domain(&e.head, sizeof(e), param, same_path_acl,
                                     sumivo_merge_perm<struct sumivo_path_acl>);
    sumivo_put_name_union(&e.name);
    return error;
}

int update_path2_acl(const u8 perm, struct sumivo_acl_param *param)
{
    struct sumivo_path2_acl e = {};
    e.head.type = SUMIVO_TYPE_PATH2_ACL;
    e.perm = perm;
    int error = -EINVAL;
    if (sumivo_parse_name_union(param, &e.name1) && sumivo_parse_name_union(param, &e.name2))
        error = sumivo_update_domain(&e.head, sizeof(e), param, same_path2_acl,
                                     sumivo_merge_perm<struct sumivo_path2_acl>);
    sumivo_put_name_union(&e.name1);
    sumivo_put_name_union(&e.name2);
    return error;
}

int update_path_number_acl(const u8 perm, struct sumivo_acl_param *param)
{
    struct sumivo_path_number_acl e = {};
    e.head.type = SUMIVO_TYPE_PATH_NUMBER_ACL;
    e.perm = perm;
    int error = -EINVAL;
    if (sumivo_parse_name_union(param, &e.name) && sumivo_parse_number_union(param, &e.number))
        error = sumivo_update_domain(&e.head, sizeof(e), param, same_path_number_acl,
                                     sumivo_merge_perm<struct sumivo_path_number_acl>);
    sumivo_put_name_union(&e.name);
    sumivo_put_number_union(&e.number);
    return error;
}

int update_mkdev_acl(const u8 perm, struct sumivo_acl_param *param)
{
    struct sumivo_mkdev_acl e = {};
    e.head.type = SUMIVO_TYPE_MKDEV_ACL;
    e.perm = perm;
    int error = -EINVAL;
    if (sumivo_parse_name_union(param, &e.name) && sumivo_parse_number_union(param, &e.mode) &&
        sumivo_parse_number_union(param, &e.major) && sumivo_parse_number_union(param, &e.minor))
        error = sumivo_update_domain(&e.head, sizeof(e), param, same_mkdev_acl,
                                     sumivo_merge_perm<struct sumivo_mkdev_acl>);
    sumivo_put_name_union(&e.name);
    sumivo_put_number_union(&e.mode);
    sumivo_put_number_union(&e.major);
    sumivo_put_number_union(&e.minor);
    return error;
}

// The bits of the keywords the permission token lists.
unsigned int perm_bits(const char *operation, const char *const *keywords, const int count)
{
    unsigned int perm = 0;
    for (int i = 0; i < count; i++)
        if (sumivo_permstr(operation, keywords[i]))
            perm |= 1u << i;
    return perm;
}

// ---------------------------------------------------------------- check loops

// The number of a path-number request as its line prints it: modes in
// octal, ioctl commands in hexadecimal, owners in decimal.
u8 number_radix(const u8 operation)
{
    switch (operation) {
    case SUMIVO_TYPE_CREATE:
    case SUMIVO_TYPE_MKDIR:
    case SUMIVO_TYPE_MKFIFO:
    case SUMIVO_TYPE_MKSOCK:
    case SUMIVO_TYPE_CHMOD:
        return SUMIVO_VALUE_TYPE_OCTAL;
    case SUMIVO_TYPE_IOCTL:
        return SUMIVO_VALUE_TYPE_HEXADECIMAL;
    default:
        return SUMIVO_VALUE_TYPE_DECIMAL;
    }
}

int path_number_loop(struct sumivo_request_info *r)
{
    char buffer[64];
    const u8 op = r->param.path_number.operation;
    sumivo_print_ulong(buffer, sizeof(buffer), r->param.path_number.number, number_radix(op));
    int error;
    do {
        sumivo_check_acl(r, check_path_number_acl);
        error = sumivo_supervisor(r, "file %s %s %s\n", sumivo_mac_keywords_path_number[op],
                                  r->param.path_number.filename->name, buffer);
    } while (error == 1);
    return error;
}

int mkdev_loop(struct sumivo_request_info *r)
{
    int error;
    do {
        sumivo_check_acl(r, check_mkdev_acl);
        error = sumivo_supervisor(r, "file %s %s 0%o %u %u\n", sumivo_mac_keywords_mkdev[r->param.mkdev.operation],
                                  r->param.mkdev.filename->name, r->param.mkdev.mode, r->param.mkdev.major,
                                  r->param.mkdev.minor);
    } while (error == 1);
    return error;
}

int path2_loop(struct sumivo_request_info *r)
{
    int error;
    do {
        sumivo_check_acl(r, check_path2_acl);
        error = sumivo_supervisor(r, "file %s %s %s\n", sumivo_mac_keywords_path2[r->param.path2.operation],
                                  r->param.path2.filename1->name, r->param.path2.filename2->name);
    } while (error == 1);
    return error;
}

// A name computed from a path, freed when it goes out of scope.
struct realpath_buf {
    struct sumivo_path_info info = {};
    ~realpath_buf() { kfree(info.name); }
    bool get(const struct path *path) { return sumivo_get_realpath(&info, path); }
};

// The SRCU read section of one check.
struct srcu_section {
    int idx;
    srcu_section() : idx(srcu_read_lock(&sumivo_ss)) {}
    ~srcu_section() { srcu_read_unlock(&sumivo_ss, idx); }
};

} // namespace

// ---------------------------------------------------------------- exported checks

bool sumivo_check_path_acl(struct sumivo_request_info *r, const struct sumivo_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct sumivo_path_acl, head);
    if (!(acl->perm & (1 << r->param.path.operation)))
        return false;
    r->param.path.matched_path = sumivo_compare_name_union(r->param.path.filename, &acl->name);
    return r->param.path.matched_path != nullptr;
}

int sumivo_path_permission(struct sumivo_request_info *r, u8 operation, const struct sumivo_path_info *filename)
{
    r->type = sumivo_p2mac[operation];
    r->mode = (u8)sumivo_get_mode(r->domain->ns, r->profile, r->type);
    if (r->mode == SUMIVO_CONFIG_DISABLED)
        return 0;
    r->param_type = SUMIVO_TYPE_PATH_ACL;
    r->param.path.filename = filename;
    r->param.path.operation = operation;
    int error;
    do {
        sumivo_check_acl_with(r, [](struct sumivo_request_info *req, const struct sumivo_acl_info *acl) {
            return sumivo_check_path_acl(req, acl);
        });
        error = sumivo_supervisor(r, "file %s %s\n", sumivo_path_keyword[operation], filename->name);
    } while (error == 1);
    return error;
}

int sumivo_check_open_permission(struct sumivo_domain_info *domain, const struct path *path, const int flag)
{
    static constexpr u8 READ = 1, WRITE = 2;
    // The two low bits: 0 read, 1 write, 2 and 3 both.
    static constexpr u8 access[4] = {READ, WRITE, READ | WRITE, READ | WRITE};
    const u8 acc_mode = access[flag & 3];
    struct sumivo_request_info r;
    struct sumivo_obj_info obj = {};
    realpath_buf buf;
    int error = 0;
    srcu_section section;
    if (sumivo_init_request_info(&r, domain, SUMIVO_MAC_FILE_OPEN) == SUMIVO_CONFIG_DISABLED)
        return 0;
    if (!buf.get(path)) {
        error = -ENOMEM;
    } else {
        obj.path1 = *path;
        r.obj = &obj;
        if (acc_mode & READ)
            error = sumivo_path_permission(&r, SUMIVO_TYPE_READ, &buf.info);
        if (!error && (acc_mode & WRITE))
            error = sumivo_path_permission(&r, (flag & O_APPEND) ? SUMIVO_TYPE_APPEND : SUMIVO_TYPE_WRITE,
                                           &buf.info);
    }
    return r.mode == SUMIVO_CONFIG_ENFORCING ? error : 0;
}

int sumivo_path_perm(const u8 operation, const struct path *path, const char *target)
{
    struct sumivo_request_info r;
    struct sumivo_obj_info obj = {};
    struct sumivo_path_info symlink_target = {};
    realpath_buf buf;
    int error;
    srcu_section section;
    if (sumivo_init_request_info(&r, nullptr, sumivo_p2mac[operation]) == SUMIVO_CONFIG_DISABLED)
        return 0;
    // The mode at this point decides; the loop takes it again per bit.
    const bool is_enforce = r.mode == SUMIVO_CONFIG_ENFORCING;
    if (!buf.get(path))
        return is_enforce ? -ENOMEM : 0;
    obj.path1 = *path;
    r.obj = &obj;
    switch (operation) {
    case SUMIVO_TYPE_RMDIR:
    case SUMIVO_TYPE_CHROOT:
        sumivo_add_slash(&buf.info);
        break;
    case SUMIVO_TYPE_SYMLINK:
        symlink_target.name = sumivo_encode(target);
        if (!symlink_target.name)
            return is_enforce ? -ENOMEM : 0;
        sumivo_fill_path_info(&symlink_target);
        obj.symlink_target = &symlink_target;
        break;
    default:
        break;
    }
    error = sumivo_path_permission(&r, operation, &buf.info);
    kfree(symlink_target.name);
    return is_enforce ? error : 0;
}

int sumivo_path_number_perm(const u8 type, const struct path *path, unsigned long number)
{
    struct sumivo_request_info r;
    struct sumivo_obj_info obj = {};
    realpath_buf buf;
    if (!path->dentry)
        return 0;
    srcu_section section;
    if (sumivo_init_request_info(&r, nullptr, sumivo_pn2mac[type]) == SUMIVO_CONFIG_DISABLED)
        return 0;
    int error = -ENOMEM;
    if (buf.get(path)) {
        obj.path1 = *path;
        r.obj = &obj;
        if (type == SUMIVO_TYPE_MKDIR)
            sumivo_add_slash(&buf.info);
        r.param_type = SUMIVO_TYPE_PATH_NUMBER_ACL;
        r.param.path_number.operation = type;
        r.param.path_number.filename = &buf.info;
        r.param.path_number.number = number;
        error = path_number_loop(&r);
    }
    return r.mode == SUMIVO_CONFIG_ENFORCING ? error : 0;
}

int sumivo_mkdev_perm(const u8 operation, const struct path *path, const unsigned int mode, unsigned int dev)
{
    struct sumivo_request_info r;
    struct sumivo_obj_info obj = {};
    realpath_buf buf;
    srcu_section section;
    if (sumivo_init_request_info(&r, nullptr, sumivo_pnnn2mac[operation]) == SUMIVO_CONFIG_DISABLED)
        return 0;
    int error = -ENOMEM;
    if (buf.get(path)) {
        obj.path1 = *path;
        r.obj = &obj;
        r.param_type = SUMIVO_TYPE_MKDEV_ACL;
        r.param.mkdev.operation = operation;
        r.param.mkdev.filename = &buf.info;
        r.param.mkdev.mode = mode;
        // The device number as mknod(2) passes it: 12 bits of major above
        // the low 8 bits of minor, the rest of minor above both.
        r.param.mkdev.major = (dev >> 8) & 0xfff;
        r.param.mkdev.minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
        error = mkdev_loop(&r);
    }
    return r.mode == SUMIVO_CONFIG_ENFORCING ? error : 0;
}

int sumivo_path2_perm(const u8 operation, const struct path *path1, const struct path *path2)
{
    struct sumivo_request_info r;
    struct sumivo_obj_info obj = {};
    realpath_buf buf1, buf2;
    srcu_section section;
    if (sumivo_init_request_info(&r, nullptr, sumivo_pp2mac[operation]) == SUMIVO_CONFIG_DISABLED)
        return 0;
    int error = -ENOMEM;
    if (buf1.get(path1) && buf2.get(path2)) {
        bool slash = operation == SUMIVO_TYPE_PIVOT_ROOT;
        if (!slash && path1->dentry && d_is_dir(path1->dentry))
            slash = true;
        if (slash) {
            sumivo_add_slash(&buf1.info);
            sumivo_add_slash(&buf2.info);
        }
        obj.path1 = *path1;
        obj.path2 = *path2;
        r.obj = &obj;
        r.param_type = SUMIVO_TYPE_PATH2_ACL;
        r.param.path2.operation = operation;
        r.param.path2.filename1 = &buf1.info;
        r.param.path2.filename2 = &buf2.info;
        error = path2_loop(&r);
    }
    return r.mode == SUMIVO_CONFIG_ENFORCING ? error : 0;
}

int sumivo_write_file(struct sumivo_acl_param *param)
{
    const char *operation = sumivo_read_token(param);
    unsigned int perm = perm_bits(operation, sumivo_path_keyword, SUMIVO_MAX_PATH_OPERATION);
    if (perm)
        return update_path_acl((u16)perm, param);
    perm = perm_bits(operation, sumivo_mac_keywords_path2, SUMIVO_MAX_PATH2_OPERATION);
    if (perm)
        return update_path2_acl((u8)perm, param);
    perm = perm_bits(operation, sumivo_mac_keywords_path_number, SUMIVO_MAX_PATH_NUMBER_OPERATION);
    if (perm)
        return update_path_number_acl((u8)perm, param);
    perm = perm_bits(operation, sumivo_mac_keywords_mkdev, SUMIVO_MAX_MKDEV_OPERATION);
    if (perm)
        return update_mkdev_acl((u8)perm, param);
    if (sumivo_permstr(operation, "mount"))
        return sumivo_write_mount(param);
    return -EINVAL;
}

// ---------------------------------------------------------------- hooks

namespace {

int hook_sb_mount(const char *dev_name, struct path *path, const char *type, unsigned long flags, void *)
{
    return sumivo_mount_permission(dev_name, path, type, flags);
}

int hook_sb_umount(struct vfsmount *mnt, int)
{
    struct path path = {mnt, mnt->mnt_root};
    return sumivo_path_perm(SUMIVO_TYPE_UMOUNT, &path, nullptr);
}

int hook_sb_pivotroot(struct path *old_path, struct path *new_path)
{
    return sumivo_path2_perm(SUMIVO_TYPE_PIVOT_ROOT, new_path, old_path);
}

int hook_path_unlink(struct path *dir, struct dentry *dentry)
{
    struct path path = {dir->mnt, dentry};
    return sumivo_path_perm(SUMIVO_TYPE_UNLINK, &path, nullptr);
}

int hook_path_mkdir(struct path *dir, struct dentry *dentry, umode_t mode)
{
    struct path path = {dir->mnt, dentry};
    return sumivo_path_number_perm(SUMIVO_TYPE_MKDIR, &path, mode & S_IALLUGO);
}

int hook_path_rmdir(struct path *dir, struct dentry *dentry)
{
    struct path path = {dir->mnt, dentry};
    return sumivo_path_perm(SUMIVO_TYPE_RMDIR, &path, nullptr);
}

int hook_path_mknod(struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
{
    struct path path = {dir->mnt, dentry};
    const unsigned int perm = mode & S_IALLUGO;
    u8 type = SUMIVO_TYPE_CREATE;
    switch (mode & S_IFMT) {
    case S_IFCHR:
        return sumivo_mkdev_perm(SUMIVO_TYPE_MKCHAR, &path, perm, dev);
    case S_IFBLK:
        return sumivo_mkdev_perm(SUMIVO_TYPE_MKBLOCK, &path, perm, dev);
    case S_IFIFO:
        type = SUMIVO_TYPE_MKFIFO;
        break;
    case S_IFSOCK:
        type = SUMIVO_TYPE_MKSOCK;
        break;
    default:
        break;
    }
    return sumivo_path_number_perm(type, &path, perm);
}

int hook_path_truncate(struct path *path) { return sumivo_path_perm(SUMIVO_TYPE_TRUNCATE, path, nullptr); }

int hook_path_symlink(struct path *dir, struct dentry *dentry, const char *old_name)
{
    struct path path = {dir->mnt, dentry};
    return sumivo_path_perm(SUMIVO_TYPE_SYMLINK, &path, old_name);
}

int hook_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry)
{
    struct path path1 = {new_dir->mnt, old_dentry};
    struct path path2 = {new_dir->mnt, new_dentry};
    return sumivo_path2_perm(SUMIVO_TYPE_LINK, &path1, &path2);
}

int hook_path_rename(struct path *old_dir, struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry)
{
    struct path path1 = {old_dir->mnt, old_dentry};
    struct path path2 = {new_dir->mnt, new_dentry};
    return sumivo_path2_perm(SUMIVO_TYPE_RENAME, &path1, &path2);
}

int hook_path_chmod(struct path *path, umode_t mode)
{
    return sumivo_path_number_perm(SUMIVO_TYPE_CHMOD, path, mode & S_IALLUGO);
}

int hook_path_chown(struct path *path, kuid_t uid, kgid_t gid)
{
    int error = 0;
    if (uid_valid(uid))
        error = sumivo_path_number_perm(SUMIVO_TYPE_CHOWN, path, from_kuid(&init_user_ns, uid));
    if (!error && gid_valid(gid))
        error = sumivo_path_number_perm(SUMIVO_TYPE_CHGRP, path, from_kgid(&init_user_ns, gid));
    return error;
}

int hook_path_chroot(struct path *path) { return sumivo_path_perm(SUMIVO_TYPE_CHROOT, path, nullptr); }

int hook_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
    struct path path = {mnt, dentry};
    return sumivo_path_perm(SUMIVO_TYPE_GETATTR, &path, nullptr);
}

int hook_file_ioctl(struct file *file, unsigned int cmd, unsigned long)
{
    return sumivo_path_number_perm(SUMIVO_TYPE_IOCTL, &file->f_path, cmd);
}

// Setting O_APPEND on an open file needs "append", clearing it "write".
int hook_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
    if (cmd != F_SETFL || !((arg ^ file->f_flags) & O_APPEND))
        return 0;
    return sumivo_check_open_permission(nullptr, &file->f_path, O_WRONLY | (int)(arg & O_APPEND));
}

// The program an exec opens is examined by the execute check instead.
int hook_file_open(struct file *file, const struct cred *)
{
    if (current->in_execve)
        return 0;
    return sumivo_check_open_permission(nullptr, &file->f_path, (int)file->f_flags);
}

int hook_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
    return sumivo_socket_bind_permission(sock, address, addrlen);
}

int hook_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
    return sumivo_socket_connect_permission(sock, address, addrlen);
}

int hook_socket_listen(struct socket *sock, int) { return sumivo_socket_listen_permission(sock); }

int hook_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
    return sumivo_socket_sendmsg_permission(sock, msg, size);
}

} // namespace

void sumivo_install_file_hooks(struct security_operations *ops)
{
    ops->sb_mount = hook_sb_mount;
    ops->sb_umount = hook_sb_umount;
    ops->sb_pivotroot = hook_sb_pivotroot;
    ops->path_unlink = hook_path_unlink;
    ops->path_mkdir = hook_path_mkdir;
    ops->path_rmdir = hook_path_rmdir;
    ops->path_mknod = hook_path_mknod;
    ops->path_truncate = hook_path_truncate;
    ops->path_symlink = hook_path_symlink;
    ops->path_link = hook_path_link;
    ops->path_rename = hook_path_rename;
    ops->path_chmod = hook_path_chmod;
    ops->path_chown = hook_path_chown;
    ops->path_chroot = hook_path_chroot;
    ops->inode_getattr = hook_inode_getattr;
    ops->file_ioctl = hook_file_ioctl;
    ops->file_fcntl = hook_file_fcntl;
    ops->file_open = hook_file_open;
    ops->socket_bind = hook_socket_bind;
    ops->socket_connect = hook_socket_connect;
    ops->socket_listen = hook_socket_listen;
    ops->socket_sendmsg = hook_socket_sendmsg;
}
