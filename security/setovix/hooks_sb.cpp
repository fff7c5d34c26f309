// SETovix hooks for superblock labelling, mount options and the mount
// checks, and the labelling of one inode the first time a dentry is
// attached to it.
//
// A superblock gets its labelling behaviour and SIDs when the first mount
// after a policy exists applies its options; until then it and its inodes
// wait (the inodes on the superblock's pending list) and the first load
// labels them all through delayed_superblock_init.
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/parser.h>
#include <tovix/err.h>
#include <tovix/fs_struct.h>
#include <tovix/printk.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tsm_audit.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/xattr.h>

#include "include/hooks.h"
#include "include/security.h"
#include "include/setovix.h"

int setovix_parse_opts_str(char *options, struct security_mnt_opts *opts);
int setovix_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts, unsigned long kern_flags,
                         unsigned long *set_kern_flags);

namespace {

// The text logged for behaviour b (1..7) is entry b - 1.
const char *const labeling_behaviors[7] = {
    "uses xattr",
    "uses transition SIDs",
    "uses task SIDs",
    "uses genfs_contexts",
    "not configured for labeling",
    "uses mountpoint labeling",
    "uses native labeling",
};

enum {
    Opt_error = -1,
    Opt_context = 1,
    Opt_fscontext = 2,
    Opt_defcontext = 3,
    Opt_rootcontext = 4,
    Opt_labelsupport = 5,
};

const struct match_token tokens[] = {
    {Opt_context, "context=%s"},
    {Opt_fscontext, "fscontext=%s"},
    {Opt_defcontext, "defcontext=%s"},
    {Opt_rootcontext, "rootcontext=%s"},
    {Opt_labelsupport, "seclabel"},
    {Opt_error, nullptr},
};

// The option prefixes that belong to the module, split off the mount data.
const char *const security_option_prefixes[] = {
    "context=", "fscontext=", "defcontext=", "rootcontext=", "seclabel",
};

constexpr const char *SEL_MOUNT_FAIL_MSG = "SETovix:  duplicate or incompatible mount options\n";

inline struct superblock_security_struct *sb_sec(const struct super_block *sb)
{
    return static_cast<struct superblock_security_struct *>(sb->s_security);
}

inline struct inode_security_struct *inode_sec(const struct inode *inode)
{
    return static_cast<struct inode_security_struct *>(inode->i_security);
}

void security_init_mnt_opts(struct security_mnt_opts *opts)
{
    opts->mnt_opts = nullptr;
    opts->mnt_opts_flags = nullptr;
    opts->num_mnt_opts = 0;
}

void security_free_mnt_opts(struct security_mnt_opts *opts)
{
    if (opts->mnt_opts) {
        for (int i = 0; i < opts->num_mnt_opts; i++)
            kfree(opts->mnt_opts[i]);
    }
    kfree(opts->mnt_opts);
    kfree(opts->mnt_opts_flags);
    security_init_mnt_opts(opts);
}

bool is_security_option(const char *option, size_t len)
{
    for (const char *prefix : security_option_prefixes) {
        size_t plen = strlen(prefix);
        if (len >= plen && strncmp(option, prefix, plen) == 0)
            return true;
    }
    return false;
}

// The root inode's record, or null for a superblock still without a root.
struct inode_security_struct *root_isec(struct super_block *sb)
{
    if (!sb->s_root || !sb->s_root->d_inode)
        return nullptr;
    return inode_sec(sb->s_root->d_inode);
}

// An option is bad for an initialised superblock unless it repeats what
// is in force; for a new one when given twice.
bool bad_option(struct superblock_security_struct *sbsec, u16 flag, u32 old_sid, u32 new_sid)
{
    if (sbsec->flags & SETOVIX_SB_INITIALIZED)
        return !(sbsec->flags & flag) || old_sid != new_sid;
    return (sbsec->flags & SETOVIX_MNT_MASK & flag) != 0;
}

int may_context_mount_sb_relabel(u32 sid, struct superblock_security_struct *sbsec, const struct cred *cred)
{
    u32 tsid = cred_sid(cred);
    int rc = avc_has_perm(tsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELFROM, nullptr);
    if (rc)
        return rc;
    return avc_has_perm(tsid, sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELTO, nullptr);
}

int may_context_mount_inode_relabel(u32 sid, struct superblock_security_struct *sbsec, const struct cred *cred)
{
    u32 tsid = cred_sid(cred);
    int rc = avc_has_perm(tsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELFROM, nullptr);
    if (rc)
        return rc;
    return avc_has_perm(sid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, nullptr);
}

int sb_finish_set_opts(struct super_block *sb)
{
    struct superblock_security_struct *sbsec = sb_sec(sb);
    struct dentry *root = sb->s_root;
    struct inode *root_inode = root->d_inode;

    if (sbsec->behavior == SECURITY_FS_USE_XATTR) {
        // Without a way to read labels the file system cannot hold them.
        if (!root_inode->i_op->getxattr) {
            pr_warn("SETovix: (dev %s, type %s) has no xattr support\n", sb->s_id, sb->s_type->name);
            return -EOPNOTSUPP;
        }
        ssize_t rc = root_inode->i_op->getxattr(root, XATTR_NAME_SETOVIX, nullptr, 0);
        if (rc < 0 && rc != -ENODATA) {
            if (rc == -EOPNOTSUPP)
                pr_warn("SETovix: (dev %s, type %s) has no security xattr handler\n", sb->s_id,
                        sb->s_type->name);
            else
                pr_warn("SETovix: (dev %s, type %s) getxattr errno %d\n", sb->s_id, sb->s_type->name,
                        (int)-rc);
            return (int)rc;
        }
    }

    if (sbsec->behavior >= 1 && sbsec->behavior <= 7)
        pr_debug("SETovix: initialized (dev %s, type %s), %s\n", sb->s_id, sb->s_type->name,
                 labeling_behaviors[sbsec->behavior - 1]);
    else
        pr_err("SETovix: initialized (dev %s, type %s), unknown behavior\n", sb->s_id, sb->s_type->name);

    sbsec->flags |= SETOVIX_SB_INITIALIZED;
    if (sbsec->behavior == SECURITY_FS_USE_XATTR || sbsec->behavior == SECURITY_FS_USE_TRANS ||
        sbsec->behavior == SECURITY_FS_USE_TASK || strcmp(sb->s_type->name, "sysfs") == 0 ||
        strcmp(sb->s_type->name, "rootfs") == 0)
        sbsec->flags |= SETOVIX_SBLABEL_MNT;

    int rc = inode_doinit_with_dentry(root_inode, root);

    // The inodes that waited for the superblock; the lock is never held
    // while one is labelled (labelling may read the attribute and sleep).
    spin_lock(&sbsec->isec_lock);
    while (!list_empty(&sbsec->isec_head)) {
        struct inode_security_struct *isec =
            list_first_entry(&sbsec->isec_head, struct inode_security_struct, list);
        list_del_init(&isec->list);
        // Taken under the lock: a freed inode leaves the list under it
        // first, so this one is still alive here.
        struct inode *inode = igrab(isec->inode);
        spin_unlock(&sbsec->isec_lock);
        if (inode) {
            if (!IS_PRIVATE(inode))
                inode_doinit_with_dentry(inode, nullptr);
            iput(inode);
        }
        spin_lock(&sbsec->isec_lock);
    }
    spin_unlock(&sbsec->isec_lock);
    return rc;
}

// Converts one option's context; logs and returns the server's error.
int option_sid(struct super_block *sb, const char *context, u32 *sid)
{
    int rc = security_context_to_sid(context, strlen(context), sid, GFP_KERNEL_CTX);
    if (rc)
        pr_warn("SETovix: security_context_to_sid(%s) failed for (dev %s, type %s) errno=%d\n", context,
                sb->s_id, sb->s_type->name, rc);
    return rc;
}

// The SID option `flag` was last set to.
u32 option_old_sid(struct super_block *sb, u16 flag)
{
    struct superblock_security_struct *sbsec = sb_sec(sb);
    struct inode_security_struct *risec;
    switch (flag) {
    case SETOVIX_FSCONTEXT_MNT:
        return sbsec->sid;
    case SETOVIX_CONTEXT_MNT:
        return sbsec->mntpoint_sid;
    case SETOVIX_ROOTCONTEXT_MNT:
        risec = root_isec(sb);
        return risec ? risec->sid : 0;
    case SETOVIX_DEFCONTEXT_MNT:
        return sbsec->def_sid;
    }
    return 0;
}

int superblock_doinit(struct super_block *sb, void *data)
{
    struct security_mnt_opts opts;
    security_init_mnt_opts(&opts);
    if (data) {
        // Binary mount data is never handed here as text.
        if (sb->s_type->fs_flags & FST_BINARY_MOUNTDATA)
            goto apply;
        int rc = setovix_parse_opts_str(static_cast<char *>(data), &opts);
        if (rc)
            return rc;
    }
apply:
    int rc = setovix_set_mnt_opts(sb, &opts, 0, nullptr);
    security_free_mnt_opts(&opts);
    return rc;
}

} // namespace

// ---- Labelling one inode.

u16 inode_mode_to_security_class(umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFSOCK:
        return SECCLASS_SOCK_FILE;
    case S_IFLNK:
        return SECCLASS_LNK_FILE;
    case S_IFREG:
        return SECCLASS_FILE;
    case S_IFBLK:
        return SECCLASS_BLK_FILE;
    case S_IFDIR:
        return SECCLASS_DIR;
    case S_IFCHR:
        return SECCLASS_CHR_FILE;
    case S_IFIFO:
        return SECCLASS_FIFO_FILE;
    }
    return SECCLASS_FILE;
}

namespace {

// The label an xattr file system keeps for the inode: 0 with *sid set (or
// left when the stored context is invalid), 1 when no dentry can be found
// yet (stays unlabelled), or the error to return.
int read_inode_label(struct inode *inode, struct dentry *opt_dentry, struct superblock_security_struct *sbsec,
                     u32 *sid)
{
    if (!inode->i_op->getxattr) {
        *sid = sbsec->def_sid;
        return 0;
    }
    struct dentry *dentry = opt_dentry ? dget(opt_dentry) : d_find_alias(inode);
    if (!dentry)
        return 1;

    size_t len = 255; // INITCONTEXTLEN
    char *context = static_cast<char *>(kmalloc(len + 1, GFP_NOFS_CTX));
    if (!context) {
        dput(dentry);
        return -ENOMEM;
    }
    context[len] = '\0';
    ssize_t rc = inode->i_op->getxattr(dentry, XATTR_NAME_SETOVIX, context, len);
    if (rc == -ERANGE) {
        kfree(context);
        // Longer than the first guess: ask for the size, then read again.
        rc = inode->i_op->getxattr(dentry, XATTR_NAME_SETOVIX, nullptr, 0);
        if (rc < 0) {
            dput(dentry);
            return (int)rc;
        }
        len = (size_t)rc;
        context = static_cast<char *>(kmalloc(len + 1, GFP_NOFS_CTX));
        if (!context) {
            dput(dentry);
            return -ENOMEM;
        }
        context[len] = '\0';
        rc = inode->i_op->getxattr(dentry, XATTR_NAME_SETOVIX, context, len);
    }
    dput(dentry);
    if (rc < 0) {
        kfree(context);
        if (rc != -ENODATA) {
            pr_warn("SETovix: %s:  getxattr returned %d for dev=%s ino=%ld\n", "inode_doinit_with_dentry",
                    (int)-rc, inode->i_sb->s_id, (long)inode->i_ino);
            return (int)rc;
        }
        *sid = sbsec->def_sid;
        return 0;
    }
    context[rc] = '\0';
    u32 newsid;
    int err = security_context_to_sid_default(context, (u32)rc, &newsid, sbsec->def_sid, GFP_NOFS_CTX);
    if (err) {
        // The inode keeps the label it had, and counts as labelled.
        if (err == -EINVAL) {
            if (printk_ratelimit())
                pr_notice("SETovix: inode=%lu on dev=%s was found to have an invalid context=%s.  This "
                          "indicates you may need to relabel the inode or the filesystem in question.\n",
                          inode->i_ino, inode->i_sb->s_id, context);
        } else {
            pr_warn("SETovix: %s:  context_to_sid(%s) returned %d for dev=%s ino=%ld\n",
                    "inode_doinit_with_dentry", context, -err, inode->i_sb->s_id, (long)inode->i_ino);
        }
        kfree(context);
        return 0;
    }
    kfree(context);
    *sid = newsid;
    return 0;
}

// The SID of a proc inode from its path, leading process directories
// removed ("/123/net/dev" is "/net/dev"): 0, 1 when no dentry exists yet,
// or an error.
int proc_inode_sid(struct inode *inode, struct dentry *opt_dentry, u16 sclass, u32 *sid)
{
    struct dentry *dentry = opt_dentry ? dget(opt_dentry) : d_find_alias(inode);
    if (!dentry)
        return 1;
    char *buffer = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL_CTX));
    if (!buffer) {
        dput(dentry);
        return -ENOMEM;
    }
    char *path = dentry_path_raw(dentry, buffer, (int)PAGE_SIZE);
    dput(dentry);
    int rc;
    if (IS_ERR(path)) {
        rc = (int)PTR_ERR(path);
    } else {
        // Each digit after the leading "/" becomes "/" and is skipped, so
        // the process directory's name vanishes.
        while (path[1] >= '0' && path[1] <= '9') {
            path[1] = '/';
            path++;
        }
        rc = security_genfs_sid("proc", path, sclass, sid);
    }
    free_page(reinterpret_cast<unsigned long>(buffer));
    return rc;
}

} // namespace

int inode_doinit_with_dentry(struct inode *inode, struct dentry *opt_dentry)
{
    struct inode_security_struct *isec = inode_sec(inode);
    struct superblock_security_struct *sbsec;
    u32 sid;
    int rc = 0;

    if (isec->initialized)
        goto out;

    mutex_lock(&isec->lock);
    if (isec->initialized)
        goto out_unlock;

    sbsec = sb_sec(inode->i_sb);
    if (!(sbsec->flags & SETOVIX_SB_INITIALIZED)) {
        // The superblock labels it when it is finished.
        spin_lock(&sbsec->isec_lock);
        if (list_empty(&isec->list))
            list_add(&isec->list, &sbsec->isec_head);
        spin_unlock(&sbsec->isec_lock);
        goto out_unlock;
    }

    switch (sbsec->behavior) {
    case SECURITY_FS_USE_NATIVE:
        break;
    case SECURITY_FS_USE_XATTR:
        sid = isec->sid; // kept when the stored context is invalid
        rc = read_inode_label(inode, opt_dentry, sbsec, &sid);
        if (rc) {
            if (rc > 0)
                rc = 0; // no dentry yet: labelled on a later attach
            goto out_unlock;
        }
        isec->sid = sid;
        break;
    case SECURITY_FS_USE_TASK:
        isec->sid = isec->task_sid;
        break;
    case SECURITY_FS_USE_TRANS:
        isec->sclass = inode_mode_to_security_class(inode->i_mode);
        rc = security_transition_sid(isec->task_sid, sbsec->sid, isec->sclass, nullptr, &sid);
        if (rc)
            goto out_unlock;
        isec->sid = sid;
        break;
    case SECURITY_FS_USE_MNTPOINT:
        isec->sid = sbsec->mntpoint_sid;
        break;
    default:
        // genfs, none: the file system's SID, or proc's per-path one.
        sid = sbsec->sid;
        if ((sbsec->flags & SETOVIX_SB_PROC) && !S_ISLNK(inode->i_mode)) {
            u16 sclass = inode_mode_to_security_class(inode->i_mode);
            rc = proc_inode_sid(inode, opt_dentry, sclass, &sid);
            if (rc) {
                if (rc > 0)
                    rc = 0;
                goto out_unlock;
            }
            isec->sclass = sclass;
        }
        isec->sid = sid;
        break;
    }
    isec->initialized = 1;

out_unlock:
    mutex_unlock(&isec->lock);
out:
    if (isec->sclass == SECCLASS_FILE)
        isec->sclass = inode_mode_to_security_class(inode->i_mode);
    return rc;
}

// ---- Mount options.

int setovix_sb_copy_data(char *orig, char *copy)
{
    char *nosec_save = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL_CTX));
    if (!nosec_save)
        return -ENOMEM;
    char *nosec = nosec_save;
    char *in_save = orig;
    char *in_curr = orig;
    char *sec = copy;
    bool first_nosec = true, first_sec = true, open_quote = false;

    do {
        if (*in_curr == '"')
            open_quote = !open_quote;
        if ((*in_curr == ',' && !open_quote) || *in_curr == '\0') {
            size_t len = (size_t)(in_curr - in_save);
            if (is_security_option(in_save, len)) {
                if (!first_sec)
                    *sec++ = '|';
                first_sec = false;
                // The quotes only protected commas from the split.
                for (size_t i = 0; i < len; i++) {
                    if (in_save[i] != '"')
                        *sec++ = in_save[i];
                }
            } else if (len) {
                if (!first_nosec)
                    *nosec++ = ',';
                first_nosec = false;
                memcpy(nosec, in_save, len);
                nosec += len;
            }
            in_save = in_curr + 1;
        }
    } while (*in_curr++);

    strcpy(orig, nosec_save);
    free_page(reinterpret_cast<unsigned long>(nosec_save));
    return 0;
}

int setovix_parse_opts_str(char *options, struct security_mnt_opts *opts)
{
    char *context = nullptr, *defcontext = nullptr, *fscontext = nullptr, *rootcontext = nullptr;
    int rc = -EINVAL;
    char *p;

    while ((p = strsep(&options, "|")) != nullptr) {
        substring_t args[MAX_OPT_ARGS];
        if (!*p)
            continue;
        char **slot;
        bool clash;
        switch (match_token(p, tokens, args)) {
        case Opt_context:
            slot = &context;
            clash = context || defcontext;
            break;
        case Opt_fscontext:
            slot = &fscontext;
            clash = fscontext;
            break;
        case Opt_rootcontext:
            slot = &rootcontext;
            clash = rootcontext;
            break;
        case Opt_defcontext:
            slot = &defcontext;
            clash = context || defcontext;
            break;
        case Opt_labelsupport:
            continue;
        default:
            pr_warn("SETovix:  unknown mount option\n");
            goto out_err;
        }
        if (clash) {
            pr_warn("%s", SEL_MOUNT_FAIL_MSG);
            goto out_err;
        }
        *slot = match_strdup(&args[0]);
        if (!*slot) {
            rc = -ENOMEM;
            goto out_err;
        }
    }

    opts->mnt_opts = static_cast<char **>(kzalloc(NUM_SEL_MNT_OPTS * sizeof(char *), GFP_ATOMIC_CTX));
    opts->mnt_opts_flags = static_cast<int *>(kzalloc(NUM_SEL_MNT_OPTS * sizeof(int), GFP_ATOMIC_CTX));
    if (!opts->mnt_opts || !opts->mnt_opts_flags) {
        rc = -ENOMEM;
        kfree(opts->mnt_opts);
        kfree(opts->mnt_opts_flags);
        security_init_mnt_opts(opts);
        goto out_err;
    }
    {
        const struct {
            char *value;
            int flag;
        } order[] = {
            {fscontext, SETOVIX_FSCONTEXT_MNT},
            {context, SETOVIX_CONTEXT_MNT},
            {rootcontext, SETOVIX_ROOTCONTEXT_MNT},
            {defcontext, SETOVIX_DEFCONTEXT_MNT},
        };
        for (const auto &o : order) {
            if (!o.value)
                continue;
            opts->mnt_opts[opts->num_mnt_opts] = o.value;
            opts->mnt_opts_flags[opts->num_mnt_opts++] = o.flag;
        }
    }
    return 0;

out_err:
    kfree(context);
    kfree(defcontext);
    kfree(fscontext);
    kfree(rootcontext);
    return rc;
}

int setovix_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts, unsigned long kern_flags,
                         unsigned long *set_kern_flags)
{
    const struct cred *cred = current_cred();
    struct superblock_security_struct *sbsec = sb_sec(sb);
    struct inode_security_struct *risec = root_isec(sb);
    int num_opts = opts->num_mnt_opts;
    u32 fscontext_sid = 0, context_sid = 0, rootcontext_sid = 0, defcontext_sid = 0;
    int rc = 0;

    mutex_lock(&sbsec->lock);

    if (!ss_initialized) {
        if (!num_opts)
            goto out; // labelled when the first policy is loaded
        rc = -EINVAL;
        pr_warn("SETovix: Unable to set superblock options before the security server is initialized\n");
        goto out;
    }
    if (kern_flags && !set_kern_flags) {
        rc = -EINVAL;
        goto out;
    }
    // The second, option-less pass of a file system with binary data.
    if ((sbsec->flags & SETOVIX_SB_INITIALIZED) && (sb->s_type->fs_flags & FST_BINARY_MOUNTDATA) && !num_opts)
        goto out;

    for (int i = 0; i < num_opts; i++) {
        u16 flag = (u16)opts->mnt_opts_flags[i];
        u32 sid;
        if (flag == SETOVIX_SBLABEL_MNT)
            continue;
        rc = option_sid(sb, opts->mnt_opts[i], &sid);
        if (rc)
            goto out;
        if (bad_option(sbsec, flag, option_old_sid(sb, flag), sid))
            goto out_double_mount;
        switch (flag) {
        case SETOVIX_FSCONTEXT_MNT:
            fscontext_sid = sid;
            break;
        case SETOVIX_CONTEXT_MNT:
            context_sid = sid;
            break;
        case SETOVIX_ROOTCONTEXT_MNT:
            rootcontext_sid = sid;
            break;
        case SETOVIX_DEFCONTEXT_MNT:
            defcontext_sid = sid;
            break;
        default:
            rc = -EINVAL;
            goto out;
        }
        sbsec->flags |= flag;
    }

    if (sbsec->flags & SETOVIX_SB_INITIALIZED) {
        // Same settings again (or none): nothing to do.
        if ((sbsec->flags & SETOVIX_MNT_MASK) && !num_opts)
            goto out_double_mount;
        rc = 0;
        goto out;
    }

    if (strcmp(sb->s_type->name, "proc") == 0)
        sbsec->flags |= SETOVIX_SB_PROC;

    if (!sbsec->behavior) {
        rc = security_fs_use(sb);
        if (rc) {
            pr_warn("%s: security_fs_use(%s) returned %d\n", "setovix_set_mnt_opts", sb->s_type->name, rc);
            goto out;
        }
    }

    if (fscontext_sid) {
        rc = may_context_mount_sb_relabel(fscontext_sid, sbsec, cred);
        if (rc)
            goto out;
        sbsec->sid = fscontext_sid;
    }

    if ((kern_flags & 0x1) && !context_sid) {
        sbsec->behavior = SECURITY_FS_USE_NATIVE;
        *set_kern_flags |= 0x1;
    }
    if (context_sid) {
        if (!fscontext_sid) {
            rc = may_context_mount_sb_relabel(context_sid, sbsec, cred);
            if (rc)
                goto out;
            sbsec->sid = context_sid;
        } else {
            rc = may_context_mount_inode_relabel(context_sid, sbsec, cred);
            if (rc)
                goto out;
        }
        if (!rootcontext_sid)
            rootcontext_sid = context_sid;
        sbsec->mntpoint_sid = context_sid;
        sbsec->behavior = SECURITY_FS_USE_MNTPOINT;
    }

    if (rootcontext_sid) {
        rc = may_context_mount_inode_relabel(rootcontext_sid, sbsec, cred);
        if (rc)
            goto out;
        if (risec) {
            risec->sid = rootcontext_sid;
            risec->initialized = 1;
        }
    }

    if (defcontext_sid) {
        if (sbsec->behavior != SECURITY_FS_USE_XATTR && sbsec->behavior != SECURITY_FS_USE_NATIVE) {
            rc = -EINVAL;
            pr_warn("SETovix: defcontext option is invalid for this filesystem type\n");
            goto out;
        }
        if (defcontext_sid != sbsec->def_sid) {
            rc = may_context_mount_inode_relabel(defcontext_sid, sbsec, cred);
            if (rc)
                goto out;
        }
        sbsec->def_sid = defcontext_sid;
    }

    rc = sb_finish_set_opts(sb);
out:
    mutex_unlock(&sbsec->lock);
    return rc;
out_double_mount:
    rc = -EINVAL;
    pr_warn("SETovix: mount invalid.  Same superblock, different security settings for (dev %s, type %s)\n",
            sb->s_id, sb->s_type->name);
    goto out;
}

int setovix_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb)
{
    const struct superblock_security_struct *oldsbsec = sb_sec(oldsb);
    struct superblock_security_struct *newsbsec = sb_sec(newsb);
    bool set_fscontext = oldsbsec->flags & SETOVIX_FSCONTEXT_MNT;
    bool set_context = oldsbsec->flags & SETOVIX_CONTEXT_MNT;
    bool set_rootcontext = oldsbsec->flags & SETOVIX_ROOTCONTEXT_MNT;

    if (!ss_initialized)
        return 0;

    struct inode_security_struct *oldroot = root_isec(const_cast<struct super_block *>(oldsb));
    struct inode_security_struct *newroot = root_isec(newsb);

    if (newsbsec->flags & SETOVIX_SB_INITIALIZED) {
        u16 oldflags = oldsbsec->flags & SETOVIX_MNT_MASK;
        u16 newflags = newsbsec->flags & SETOVIX_MNT_MASK;
        bool differ = oldflags != newflags;
        if (!differ && (oldflags & SETOVIX_FSCONTEXT_MNT))
            differ = oldsbsec->sid != newsbsec->sid;
        if (!differ && (oldflags & SETOVIX_CONTEXT_MNT))
            differ = oldsbsec->mntpoint_sid != newsbsec->mntpoint_sid;
        if (!differ && (oldflags & SETOVIX_DEFCONTEXT_MNT))
            differ = oldsbsec->def_sid != newsbsec->def_sid;
        if (!differ && (oldflags & SETOVIX_ROOTCONTEXT_MNT))
            differ = !oldroot || !newroot || oldroot->sid != newroot->sid;
        if (differ) {
            pr_warn("SETovix: mount invalid.  Same superblock, different security settings for (dev %s, type "
                    "%s)\n",
                    newsb->s_id, newsb->s_type->name);
            return -EBUSY;
        }
        return 0;
    }

    mutex_lock(&newsbsec->lock);
    newsbsec->flags = oldsbsec->flags;
    newsbsec->sid = oldsbsec->sid;
    newsbsec->def_sid = oldsbsec->def_sid;
    newsbsec->behavior = oldsbsec->behavior;
    if (set_context) {
        u32 sid = oldsbsec->mntpoint_sid;
        if (!set_fscontext)
            newsbsec->sid = sid;
        if (!set_rootcontext && newroot) {
            newroot->sid = sid;
            newroot->initialized = 1;
        }
        newsbsec->mntpoint_sid = sid;
    }
    if (set_rootcontext && oldroot && newroot) {
        newroot->sid = oldroot->sid;
        newroot->initialized = 1;
    }
    // A clone's root exists by the caller's contract; its labelling error
    // shows again at the next lookup.
    if (newsb->s_root)
        sb_finish_set_opts(newsb);
    mutex_unlock(&newsbsec->lock);
    return 0;
}

void delayed_superblock_init(struct super_block *sb, void *)
{
    superblock_doinit(sb, nullptr);
}

int setovix_sb_kern_mount(struct super_block *sb, int flags, void *data)
{
    int rc = superblock_doinit(sb, data);
    if (rc)
        return rc;
    // The kernel's own mounts are not the mounting task's decision.
    if (flags & MOUNT_KERNMOUNT)
        return 0;
    struct common_audit_data ad = {};
    ad.type = TSM_AUDIT_DATA_DENTRY;
    ad.u.dentry = sb->s_root;
    return superblock_has_perm(current_cred(), sb, FILESYSTEM__MOUNT, &ad);
}

int setovix_sb_remount(struct super_block *sb, void *data)
{
    struct superblock_security_struct *sbsec = sb_sec(sb);
    if (!(sbsec->flags & SETOVIX_SB_INITIALIZED) || !data || (sb->s_type->fs_flags & FST_BINARY_MOUNTDATA))
        return 0;

    char *secdata = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL_CTX));
    if (!secdata)
        return -ENOMEM;
    struct security_mnt_opts opts;
    security_init_mnt_opts(&opts);
    int rc = setovix_sb_copy_data(static_cast<char *>(data), secdata);
    if (!rc)
        rc = setovix_parse_opts_str(secdata, &opts);
    for (int i = 0; !rc && i < opts.num_mnt_opts; i++) {
        u16 flag = (u16)opts.mnt_opts_flags[i];
        u32 sid;
        if (flag == SETOVIX_SBLABEL_MNT)
            continue;
        rc = option_sid(sb, opts.mnt_opts[i], &sid);
        if (rc)
            break;
        if (bad_option(sbsec, flag, option_old_sid(sb, flag), sid)) {
            pr_warn("SETovix: unable to change security options during remount (dev %s, type=%s)\n", sb->s_id,
                    sb->s_type->name);
            rc = -EINVAL;
        }
    }
    security_free_mnt_opts(&opts);
    free_page(reinterpret_cast<unsigned long>(secdata));
    return rc;
}

namespace {

void show_one_option(struct seq_file *m, const char *prefix, const char *context)
{
    seq_putc(m, ',');
    seq_puts(m, prefix);
    bool quote = strchr(context, ',') != nullptr;
    if (quote)
        seq_putc(m, '"');
    seq_puts(m, context);
    if (quote)
        seq_putc(m, '"');
}

} // namespace

int setovix_sb_show_options(struct seq_file *m, struct super_block *sb)
{
    struct superblock_security_struct *sbsec = sb_sec(sb);
    if (!(sbsec->flags & SETOVIX_SB_INITIALIZED) || !ss_initialized)
        return 0;

    struct inode_security_struct *risec = root_isec(sb);
    const struct {
        u16 flag;
        const char *prefix;
        u32 sid;
    } shown[] = {
        {SETOVIX_FSCONTEXT_MNT, "fscontext=", sbsec->sid},
        {SETOVIX_CONTEXT_MNT, "context=", sbsec->mntpoint_sid},
        {SETOVIX_DEFCONTEXT_MNT, "defcontext=", sbsec->def_sid},
        {SETOVIX_ROOTCONTEXT_MNT, "rootcontext=", risec ? risec->sid : SECINITSID_UNLABELED},
    };
    // Every context is converted before anything is written, so a failure
    // leaves no half line.
    char *contexts[4] = {};
    int rc = 0;
    for (int i = 0; i < 4; i++) {
        if (!(sbsec->flags & shown[i].flag))
            continue;
        u32 len;
        rc = security_sid_to_context(shown[i].sid, &contexts[i], &len);
        if (rc)
            break;
    }
    if (!rc) {
        for (int i = 0; i < 4; i++) {
            if (contexts[i])
                show_one_option(m, shown[i].prefix, contexts[i]);
        }
        if (sbsec->flags & SETOVIX_SBLABEL_MNT) {
            seq_putc(m, ',');
            seq_puts(m, "seclabel");
        }
    }
    for (char *c : contexts)
        kfree(c);
    return rc == -EINVAL ? 0 : rc;
}

int setovix_sb_statfs(struct dentry *dentry)
{
    struct common_audit_data ad = {};
    ad.type = TSM_AUDIT_DATA_DENTRY;
    ad.u.dentry = dentry->d_sb->s_root;
    return superblock_has_perm(current_cred(), dentry->d_sb, FILESYSTEM__GETATTR, &ad);
}

int setovix_mount(const char *, struct path *path, const char *, unsigned long flags, void *)
{
    const struct cred *cred = current_cred();
    if (flags & MOUNT_REMOUNT)
        return superblock_has_perm(cred, path->dentry->d_sb, FILESYSTEM__REMOUNT, nullptr);
    return path_has_perm(cred, path, FILE__MOUNTON);
}

int setovix_umount(struct vfsmount *mnt, int)
{
    return superblock_has_perm(current_cred(), mnt->mnt_sb, FILESYSTEM__UNMOUNT, nullptr);
}

int setovix_sb_alloc_security(struct super_block *sb)
{
    auto *sbsec =
        static_cast<struct superblock_security_struct *>(kzalloc(sizeof(struct superblock_security_struct),
                                                                 GFP_KERNEL_CTX));
    if (!sbsec)
        return -ENOMEM;
    mutex_init(&sbsec->lock);
    INIT_LIST_HEAD(&sbsec->isec_head);
    spin_lock_init(&sbsec->isec_lock);
    sbsec->sb = sb;
    sbsec->sid = SECINITSID_UNLABELED;
    sbsec->def_sid = SECINITSID_FILE;
    sbsec->mntpoint_sid = SECINITSID_UNLABELED;
    sb->s_security = sbsec;
    return 0;
}

void setovix_sb_free_security(struct super_block *sb)
{
    struct superblock_security_struct *sbsec = sb_sec(sb);
    sb->s_security = nullptr;
    kfree(sbsec);
}

void setovix_d_instantiate(struct dentry *opt_dentry, struct inode *inode)
{
    if (inode)
        inode_doinit_with_dentry(inode, opt_dentry);
}

void setovix_install_sb_hooks(struct security_operations *ops)
{
    ops->sb_alloc_security = setovix_sb_alloc_security;
    ops->sb_free_security = setovix_sb_free_security;
    ops->sb_copy_data = setovix_sb_copy_data;
    ops->sb_remount = setovix_sb_remount;
    ops->sb_kern_mount = setovix_sb_kern_mount;
    ops->sb_show_options = setovix_sb_show_options;
    ops->sb_statfs = setovix_sb_statfs;
    ops->sb_mount = setovix_mount;
    ops->sb_umount = setovix_umount;
    ops->sb_set_mnt_opts = setovix_set_mnt_opts;
    ops->sb_clone_mnt_opts = setovix_sb_clone_mnt_opts;
    ops->sb_parse_opts_str = setovix_parse_opts_str;
    ops->d_instantiate = setovix_d_instantiate;
}
