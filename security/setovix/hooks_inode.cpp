// SETovix hooks for inodes: their records, the labels of new inodes,
// name-space operations (create, link, unlink, rename), lookup permission,
// attributes and extended attributes with the relabel checks of
// "security.setovix", and the conversions between SIDs and context text
// the rest of the kernel asks for.
#include <tovix/audit.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tsm_audit.h>
#include <tovix/user_namespace.h>
#include <tovix/xattr.h>
#include <uapi/tovix/xattr.h>

#include "include/hooks.h"
#include "include/hooks_fs.h"
#include "include/security.h"
#include "include/setovix.h"

namespace {

inline struct inode_security_struct *inode_sec(const struct inode *inode)
{
    return static_cast<struct inode_security_struct *>(inode->i_security);
}

inline struct superblock_security_struct *sb_sec(const struct super_block *sb)
{
    return static_cast<struct superblock_security_struct *>(sb->s_security);
}

inline const struct task_security_struct *cred_tsec(const struct cred *cred)
{
    return static_cast<const struct task_security_struct *>(cred->security);
}

void dentry_audit(struct common_audit_data *ad, struct dentry *dentry)
{
    *ad = {};
    ad->type = TSM_AUDIT_DATA_DENTRY;
    ad->u.dentry = dentry;
}

int may_create(struct inode *dir, struct dentry *dentry, u16 tclass)
{
    const struct task_security_struct *tsec = cred_tsec(current_cred());
    struct inode_security_struct *dsec = inode_sec(dir);
    struct superblock_security_struct *sbsec = sb_sec(dir->i_sb);
    u32 sid = tsec->sid;
    struct common_audit_data ad;
    dentry_audit(&ad, dentry);

    int rc = avc_has_perm(sid, dsec->sid, SECCLASS_DIR, DIR__ADD_NAME | DIR__SEARCH, &ad);
    if (rc)
        return rc;

    u32 newsid = tsec->create_sid;
    if (!newsid || !(sbsec->flags & SETOVIX_SBLABEL_MNT)) {
        rc = security_transition_sid(sid, dsec->sid, tclass, &dentry->d_name, &newsid);
        if (rc)
            return rc;
    }
    rc = avc_has_perm(sid, newsid, tclass, FILE__CREATE, &ad);
    if (rc)
        return rc;
    return avc_has_perm(newsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, &ad);
}

enum link_kind { MAY_LINK = 0, MAY_UNLINK = 1, MAY_RMDIR = 2 };

int may_link(struct inode *dir, struct dentry *dentry, int kind)
{
    u32 sid = current_sid();
    struct inode_security_struct *dsec = inode_sec(dir);
    struct inode_security_struct *isec = inode_sec(dentry->d_inode);
    struct common_audit_data ad;
    dentry_audit(&ad, dentry);

    u32 av = DIR__SEARCH | (kind ? DIR__REMOVE_NAME : DIR__ADD_NAME);
    int rc = avc_has_perm(sid, dsec->sid, SECCLASS_DIR, av, &ad);
    if (rc)
        return rc;
    switch (kind) {
    case MAY_LINK:
        av = FILE__LINK;
        break;
    case MAY_UNLINK:
        av = FILE__UNLINK;
        break;
    case MAY_RMDIR:
        av = DIR__RMDIR;
        break;
    default:
        pr_warn("SETovix: %s:  unrecognized kind %d\n", "may_link", kind);
        return 0;
    }
    return avc_has_perm(sid, isec->sid, isec->sclass, av, &ad);
}

int may_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
    u32 sid = current_sid();
    struct inode_security_struct *old_dsec = inode_sec(old_dir);
    struct inode_security_struct *old_isec = inode_sec(old_dentry->d_inode);
    struct inode_security_struct *new_dsec = inode_sec(new_dir);
    bool old_is_dir = S_ISDIR(old_dentry->d_inode->i_mode);
    struct common_audit_data ad;
    dentry_audit(&ad, old_dentry);

    int rc = avc_has_perm(sid, old_dsec->sid, SECCLASS_DIR, DIR__REMOVE_NAME | DIR__SEARCH, &ad);
    if (rc)
        return rc;
    rc = avc_has_perm(sid, old_isec->sid, old_isec->sclass, FILE__RENAME, &ad);
    if (rc)
        return rc;
    if (old_is_dir && new_dir != old_dir) {
        rc = avc_has_perm(sid, old_isec->sid, old_isec->sclass, DIR__REPARENT, &ad);
        if (rc)
            return rc;
    }

    ad.u.dentry = new_dentry;
    u32 av = DIR__ADD_NAME | DIR__SEARCH;
    if (new_dentry->d_inode)
        av |= DIR__REMOVE_NAME;
    rc = avc_has_perm(sid, new_dsec->sid, SECCLASS_DIR, av, &ad);
    if (rc)
        return rc;
    if (new_dentry->d_inode) {
        struct inode_security_struct *new_isec = inode_sec(new_dentry->d_inode);
        bool new_is_dir = S_ISDIR(new_dentry->d_inode->i_mode);
        rc = avc_has_perm(sid, new_isec->sid, new_isec->sclass, new_is_dir ? DIR__RMDIR : FILE__UNLINK, &ad);
        if (rc)
            return rc;
    }
    return 0;
}

} // namespace

// ---- Records.

namespace {

void inode_free_rcu(struct rcu_head *head)
{
    struct inode_security_struct *isec = container_of(head, struct inode_security_struct, rcu);
    kmem_cache_free(stx_inode_cache, isec);
}

} // namespace

int setovix_inode_alloc_security(struct inode *inode)
{
    // No file-system I/O may start from here: the inode is being made.
    auto *isec = static_cast<struct inode_security_struct *>(kmem_cache_zalloc(stx_inode_cache, GFP_NOFS_CTX));
    if (!isec)
        return -ENOMEM;
    mutex_init(&isec->lock);
    INIT_LIST_HEAD(&isec->list);
    isec->inode = inode;
    isec->sid = SECINITSID_UNLABELED;
    isec->sclass = SECCLASS_FILE;
    isec->task_sid = current_sid();
    inode->i_security = isec;
    return 0;
}

void setovix_inode_free_security(struct inode *inode)
{
    struct inode_security_struct *isec = inode_sec(inode);
    struct superblock_security_struct *sbsec = sb_sec(inode->i_sb);
    spin_lock(&sbsec->isec_lock);
    list_del_init(&isec->list);
    spin_unlock(&sbsec->isec_lock);
    // Lock-free path walks may still be reading the record.
    call_rcu(&isec->rcu, inode_free_rcu);
}

// ---- New inodes.

int setovix_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
                                const char **name, void **value, size_t *len)
{
    const struct task_security_struct *tsec = cred_tsec(current_cred());
    struct inode_security_struct *dsec = inode_sec(dir);
    struct superblock_security_struct *sbsec = sb_sec(dir->i_sb);
    u32 sid = tsec->sid;
    u32 newsid = tsec->create_sid;
    u16 sclass = inode_mode_to_security_class(inode->i_mode);

    if ((sbsec->flags & SETOVIX_SB_INITIALIZED) && sbsec->behavior == SECURITY_FS_USE_MNTPOINT) {
        newsid = sbsec->mntpoint_sid;
    } else if (!newsid || !(sbsec->flags & SETOVIX_SBLABEL_MNT)) {
        int rc = security_transition_sid(sid, dsec->sid, sclass, qstr, &newsid);
        if (rc) {
            pr_warn("%s:  security_transition_sid failed, rc=%d (dev=%s ino=%ld)\n", "setovix_inode_init_security",
                    -rc, inode->i_sb->s_id, (long)inode->i_ino);
            return rc;
        }
    }

    // Until the superblock is finished, labelling waits for it.
    if (sbsec->flags & SETOVIX_SB_INITIALIZED) {
        struct inode_security_struct *isec = inode_sec(inode);
        isec->sclass = sclass;
        isec->sid = newsid;
        isec->initialized = 1;
    }

    if (!ss_initialized || !(sbsec->flags & SETOVIX_SBLABEL_MNT))
        return -EOPNOTSUPP;

    if (name)
        *name = XATTR_SETOVIX_SUFFIX;
    if (value && len) {
        char *context;
        u32 clen;
        int rc = security_sid_to_context_force(newsid, &context, &clen);
        if (rc)
            return rc;
        *value = context;
        *len = clen;
    }
    return 0;
}

int setovix_dentry_init_security(struct dentry *dentry, int mode, struct qstr *name, void **ctx, u32 *ctxlen)
{
    const struct task_security_struct *tsec = cred_tsec(current_cred());
    struct inode *dir = dentry->d_parent->d_inode;
    struct superblock_security_struct *sbsec = sb_sec(dir->i_sb);
    u32 newsid = tsec->create_sid;

    if (!newsid || sbsec->behavior == SECURITY_FS_USE_MNTPOINT) {
        int rc = security_transition_sid(tsec->sid, inode_sec(dir)->sid,
                                         inode_mode_to_security_class((umode_t)mode), name, &newsid);
        if (rc) {
            pr_warn("%s: security_transition_sid failed, rc=%d\n", "setovix_dentry_init_security", -rc);
            return rc;
        }
    }
    return security_sid_to_context(newsid, reinterpret_cast<char **>(ctx), ctxlen);
}

// ---- Name space.

int setovix_inode_create(struct inode *dir, struct dentry *dentry, umode_t)
{
    return may_create(dir, dentry, SECCLASS_FILE);
}

int setovix_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t)
{
    return may_create(dir, dentry, SECCLASS_DIR);
}

int setovix_inode_symlink(struct inode *dir, struct dentry *dentry, const char *)
{
    return may_create(dir, dentry, SECCLASS_LNK_FILE);
}

int setovix_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t)
{
    return may_create(dir, dentry, inode_mode_to_security_class(mode));
}

int setovix_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *)
{
    return may_link(dir, old_dentry, MAY_LINK);
}

int setovix_inode_unlink(struct inode *dir, struct dentry *dentry)
{
    return may_link(dir, dentry, MAY_UNLINK);
}

int setovix_inode_rmdir(struct inode *dir, struct dentry *dentry)
{
    return may_link(dir, dentry, MAY_RMDIR);
}

int setovix_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                         struct dentry *new_dentry)
{
    return may_rename(old_dir, old_dentry, new_dir, new_dentry);
}

// ---- Access and attributes.

int setovix_inode_readlink(struct dentry *dentry)
{
    return dentry_has_perm(current_cred(), dentry, FILE__READ);
}

int setovix_inode_follow_link(struct dentry *dentry, struct nameidata *)
{
    return dentry_has_perm(current_cred(), dentry, FILE__READ);
}

int setovix_inode_permission(struct inode *inode, int mask)
{
    bool from_access = mask & PERM_ACCESS;
    unsigned flags = (mask & PERM_NOT_BLOCK) ? AVC_NONBLOCKING : 0;
    mask &= PERM_EXEC | PERM_WRITE | PERM_READ | PERM_APPEND;
    if (!mask || IS_PRIVATE(inode))
        return 0;

    u32 sid = current_sid();
    struct inode_security_struct *isec = inode_sec(inode);
    u32 perms = file_mask_to_av(inode->i_mode, mask);
    // The path walk's check of every directory: the cache's quiet grant
    // first, the full check (and its record) only when that cannot answer.
    if (likely(avc_allows_quietly(sid, isec->sid, isec->sclass, perms)))
        return 0;
    struct av_decision avd;
    int rc = avc_has_perm_noaudit(sid, isec->sid, isec->sclass, perms, 0, &avd);

    // An access(2) probe is silenced by a dontaudit rule on audit_access.
    u32 denied;
    u32 audited = avc_audit_required(perms, &avd, rc, from_access ? FILE__AUDIT_ACCESS : 0, &denied);
    if (!audited)
        return rc;

    struct common_audit_data ad = {};
    ad.type = TSM_AUDIT_DATA_INODE;
    ad.u.inode = inode;
    int rc2 = slow_avc_audit(sid, isec->sid, isec->sclass, perms, audited, denied, rc, &ad, flags);
    return rc2 ? rc2 : rc;
}

int setovix_inode_setattr(struct dentry *dentry, struct iattr *iattr)
{
    const struct cred *cred = current_cred();
    unsigned int ia_valid = iattr->ia_valid;

    // Forced changes are the kernel's own (privilege dropping on write).
    if (ia_valid & IA_FORCE) {
        ia_valid &= ~(IA_KILL_SUID | IA_KILL_SGID | IA_MODE | IA_FORCE);
        if (!ia_valid)
            return 0;
    }
    if (ia_valid & (IA_MODE | IA_UID | IA_GID | IA_ATIME_SET | IA_MTIME_SET | IA_TIMES_SET))
        return dentry_has_perm(cred, dentry, FILE__SETATTR);

    u32 av = FILE__WRITE;
    if (setovix_policycap_openperm && (ia_valid & IA_SIZE))
        av |= FILE__OPEN;
    return dentry_has_perm(cred, dentry, av);
}

int setovix_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
    struct path path = {mnt, dentry};
    return path_has_perm(current_cred(), &path, FILE__GETATTR);
}

namespace {

// Every attribute but the label: the file-capability and other security
// names need privilege, then setattr on the file.
int setovix_inode_setotherxattr(struct dentry *dentry, const char *name)
{
    if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) == 0) {
        if (strcmp(name, XATTR_NAME_CAPS) == 0) {
            if (!capable(CAP_SETFCAP))
                return -EPERM;
        } else if (!capable(CAP_SYS_ADMIN)) {
            return -EPERM;
        }
    }
    return dentry_has_perm(current_cred(), dentry, FILE__SETATTR);
}

// The record of a refused context, its text as the caller wrote it.
void audit_invalid_context(const void *value, size_t size)
{
    struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC_CTX, AUDIT_REC_SETOVIX_ERR);
    audit_log_format(ab, "op=setxattr invalid_context=");
    if (value) {
        const char *str = static_cast<const char *>(value);
        size_t audit_size = size;
        if (audit_size && str[audit_size - 1] == '\0')
            audit_size--;
        audit_log_n_untrustedstring(ab, str, audit_size);
    } else {
        audit_log_n_untrustedstring(ab, "", 0);
    }
    audit_log_end(ab);
}

bool has_mac_admin_noaudit(void)
{
    return security_capable_noaudit(current_cred(), &init_user_ns, CAP_MAC_ADMIN) == 0;
}

} // namespace

int setovix_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int)
{
    struct inode *inode = dentry->d_inode;
    struct inode_security_struct *isec = inode_sec(inode);
    struct superblock_security_struct *sbsec = sb_sec(inode->i_sb);
    u32 sid = current_sid();
    u32 newsid;

    if (strcmp(name, XATTR_NAME_SETOVIX) != 0)
        return setovix_inode_setotherxattr(dentry, name);
    if (!(sbsec->flags & SETOVIX_SBLABEL_MNT))
        return -EOPNOTSUPP;
    if (!inode_owner_or_capable(inode))
        return -EPERM;

    struct common_audit_data ad;
    dentry_audit(&ad, dentry);
    int rc = avc_has_perm(sid, isec->sid, isec->sclass, FILE__RELABELFROM, &ad);
    if (rc)
        return rc;

    rc = security_context_to_sid(static_cast<const char *>(value), (u32)size, &newsid, GFP_KERNEL_CTX);
    if (rc == -EINVAL) {
        // Only a label administrator may store what the policy cannot read.
        if (!capable(CAP_MAC_ADMIN)) {
            audit_invalid_context(value, size);
            return rc;
        }
        rc = security_context_to_sid_force(static_cast<const char *>(value), (u32)size, &newsid);
    }
    if (rc)
        return rc;

    rc = avc_has_perm(sid, newsid, isec->sclass, FILE__RELABELTO, &ad);
    if (rc)
        return rc;
    rc = security_validate_transition(isec->sid, newsid, sid, isec->sclass);
    if (rc)
        return rc;
    return avc_has_perm(newsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, &ad);
}

void setovix_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int)
{
    if (strcmp(name, XATTR_NAME_SETOVIX) != 0)
        return;
    struct inode *inode = dentry->d_inode;
    struct inode_security_struct *isec = inode_sec(inode);
    u32 newsid;
    int rc = security_context_to_sid_force(static_cast<const char *>(value), (u32)size, &newsid);
    if (rc) {
        pr_err("SETovix:  unable to map context to SIDfor (%s, %lu), rc=%d\n", inode->i_sb->s_id, inode->i_ino,
               -rc);
        return;
    }
    isec->sclass = inode_mode_to_security_class(inode->i_mode);
    isec->sid = newsid;
    isec->initialized = 1;
}

int setovix_inode_getxattr(struct dentry *dentry, const char *)
{
    return dentry_has_perm(current_cred(), dentry, FILE__GETATTR);
}

int setovix_inode_listxattr(struct dentry *dentry)
{
    return dentry_has_perm(current_cred(), dentry, FILE__GETATTR);
}

int setovix_inode_removexattr(struct dentry *dentry, const char *name)
{
    if (strcmp(name, XATTR_NAME_SETOVIX) != 0)
        return setovix_inode_setotherxattr(dentry, name);
    // A label can be changed, never removed.
    return -EACCES;
}

// ---- Security-context services.

int setovix_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc)
{
    struct inode_security_struct *isec = inode_sec(inode);
    if (strcmp(name, XATTR_SETOVIX_SUFFIX) != 0)
        return -EOPNOTSUPP;

    char *context = nullptr;
    u32 size;
    // A label administrator sees even contexts the policy does not know.
    int rc = has_mac_admin_noaudit() ? security_sid_to_context_force(isec->sid, &context, &size)
                                     : security_sid_to_context(isec->sid, &context, &size);
    if (rc)
        return rc;
    if (alloc)
        *buffer = context;
    else
        kfree(context);
    return (int)size;
}

int setovix_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int)
{
    struct inode_security_struct *isec = inode_sec(inode);
    if (strcmp(name, XATTR_SETOVIX_SUFFIX) != 0)
        return -EOPNOTSUPP;
    if (!value || !size)
        return -EACCES;
    u32 newsid;
    int rc = security_context_to_sid(static_cast<const char *>(value), (u32)size, &newsid, GFP_KERNEL_CTX);
    if (rc)
        return rc;
    isec->sclass = inode_mode_to_security_class(inode->i_mode);
    isec->sid = newsid;
    isec->initialized = 1;
    return 0;
}

int setovix_inode_listsecurity(struct inode *, char *buffer, size_t buffer_size)
{
    const size_t len = sizeof(XATTR_NAME_SETOVIX); // with its NUL: 17
    if (buffer && buffer_size >= len)
        memcpy(buffer, XATTR_NAME_SETOVIX, len);
    return (int)len;
}

void setovix_inode_getsecid(const struct inode *inode, u32 *secid)
{
    *secid = inode_sec(inode)->sid;
}

int setovix_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
    int len = setovix_inode_getsecurity(inode, XATTR_SETOVIX_SUFFIX, ctx, true);
    if (len < 0)
        return len;
    *ctxlen = (u32)len;
    return 0;
}

int setovix_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen)
{
    return __vfs_setxattr_noperm(dentry, XATTR_NAME_SETOVIX, ctx, ctxlen, 0);
}

int setovix_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
    return setovix_inode_setsecurity(inode, XATTR_SETOVIX_SUFFIX, ctx, ctxlen, 0);
}

int setovix_ismaclabel(const char *name)
{
    return strcmp(name, XATTR_SETOVIX_SUFFIX) == 0;
}

int setovix_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
    return security_sid_to_context(secid, secdata, seclen);
}

int setovix_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
    return security_context_to_sid(secdata, seclen, secid, GFP_KERNEL_CTX);
}

void setovix_release_secctx(char *secdata, u32)
{
    kfree(secdata);
}

void setovix_install_inode_hooks(struct security_operations *ops)
{
    ops->dentry_init_security = setovix_dentry_init_security;
    ops->inode_alloc_security = setovix_inode_alloc_security;
    ops->inode_free_security = setovix_inode_free_security;
    ops->inode_init_security = setovix_inode_init_security;
    ops->inode_create = setovix_inode_create;
    ops->inode_link = setovix_inode_link;
    ops->inode_unlink = setovix_inode_unlink;
    ops->inode_symlink = setovix_inode_symlink;
    ops->inode_mkdir = setovix_inode_mkdir;
    ops->inode_rmdir = setovix_inode_rmdir;
    ops->inode_mknod = setovix_inode_mknod;
    ops->inode_rename = setovix_inode_rename;
    ops->inode_readlink = setovix_inode_readlink;
    ops->inode_follow_link = setovix_inode_follow_link;
    ops->inode_permission = setovix_inode_permission;
    ops->inode_setattr = setovix_inode_setattr;
    ops->inode_getattr = setovix_inode_getattr;
    ops->inode_setxattr = setovix_inode_setxattr;
    ops->inode_post_setxattr = setovix_inode_post_setxattr;
    ops->inode_getxattr = setovix_inode_getxattr;
    ops->inode_listxattr = setovix_inode_listxattr;
    ops->inode_removexattr = setovix_inode_removexattr;
    ops->inode_getsecurity = setovix_inode_getsecurity;
    ops->inode_setsecurity = setovix_inode_setsecurity;
    ops->inode_listsecurity = setovix_inode_listsecurity;
    ops->inode_getsecid = setovix_inode_getsecid;
    ops->inode_notifysecctx = setovix_inode_notifysecctx;
    ops->inode_setsecctx = setovix_inode_setsecctx;
    ops->inode_getsecctx = setovix_inode_getsecctx;
    ops->ismaclabel = setovix_ismaclabel;
    ops->secid_to_secctx = setovix_secid_to_secctx;
    ops->secctx_to_secid = setovix_secctx_to_secid;
    ops->release_secctx = setovix_release_secctx;
}
