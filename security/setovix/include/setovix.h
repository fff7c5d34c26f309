// SETovix module-wide state and the checks every hook shares: each turns
// an operation into (subject SID, object SID, class, permissions) and asks
// the access vector cache.  0 allows; a refusal is -EACCES in enforcing
// mode (permissive mode records it and answers 0).
#pragma once

#include <tovix/types.h>

#include "avc.h"
#include "classmap.h"
#include "objsec.h"
#include "security.h"

struct common_audit_data;
struct cred;
struct dentry;
struct file;
struct inode;
struct kmem_cache;
struct path;
struct super_block;
struct task_struct;
struct vfsmount;

extern "C" {

// Cleared when "security=" names another module: every initcall of the
// module then returns at once.
extern int setovix_enabled;
// 1: denials are enforced ("enforcing=", setovixfs "enforce"); any
// non-zero value written there is kept as written.
extern int setovix_enforcing;
// 1: memory-protection checks use the protection asked for, 0: the one
// applied ("checkreqprot=", setovixfs "checkreqprot").
extern int setovix_checkreqprot;
// 1 when the initial task's personality does not make data executable.
extern int default_noexec;
// The inode records' slab cache ("setovix_inode_security").
extern struct kmem_cache *stx_inode_cache;

// setovixfs's internal mount, and the path of its "null" device that exec
// puts in place of descriptors the new domain may not use.
extern struct vfsmount *setovixfs_mount;
extern struct path setovix_null;

// 1 when the module is active.
int setovix_is_enabled(void);

// The first policy is in force: labels every superblock mounted so far.
void setovix_complete_init(void);

// Netlink notifications (protocol 7, group 1): a new enforcing value, and
// a new policy or committed booleans with the new sequence number.
void stxnl_notify_setenforce(int val);
void stxnl_notify_policyload(u32 seqno);

} // extern "C"

// SID of the caller's current credentials.
u32 current_sid(void);
// SID of the task's objective credentials (read under RCU).
u32 task_sid(const struct task_struct *task);
// SID of credentials.
u32 cred_sid(const struct cred *cred);

// `process` perms from the caller to `tsk`, without audit data.
int current_has_perm(const struct task_struct *tsk, u32 perms);
// `process` perms from t1 to t2.
int task_has_perm(const struct task_struct *t1, const struct task_struct *t2, u32 perms);
// `process` perms from the actor's credentials to the target's.
int cred_has_perm(const struct cred *actor, const struct cred *target, u32 perms);
// `system` perms from the task to the kernel SID.
int task_has_system(struct task_struct *tsk, u32 perms);
// Perms of the inode's class from the credentials to the inode; private
// inodes pass at once.  `adp` may be null.
int inode_has_perm(const struct cred *cred, struct inode *inode, u32 perms, struct common_audit_data *adp);
// inode_has_perm with dentry, path or the file's path as audit data.
int dentry_has_perm(const struct cred *cred, struct dentry *dentry, u32 av);
int path_has_perm(const struct cred *cred, const struct path *path, u32 av);
int file_path_has_perm(const struct cred *cred, struct file *file, u32 av);
// fd:use when the opener differs, then (av non-zero) the inode check.
int file_has_perm(const struct cred *cred, struct file *file, u32 av);
// `filesystem` perms from the credentials to the superblock.
int superblock_has_perm(const struct cred *cred, struct super_block *sb, u32 perms,
                        struct common_audit_data *ad);
// The capability check (class capability for 0-31, capability2 for
// 32-63, -EINVAL otherwise); audited when `audit` is 1.
int cred_has_capability(const struct cred *cred, int cap, int audit);
