// File permissions as the file automaton's accept words encode them, the
// file decisions built on them, and the file and path hooks.
//
// The first accept word of a state holds an owner and an other field of
// 14 bits (old-style permissions, fallbacks, old exec index), the second
// their audit and quiet masks.  Decoding is pure: it reads only the
// automaton's tables and never trusts the words to be well formed.
//
// A decision names the object (path.h), decodes the permissions at the
// name and writes at most one record; it may sleep (the name's buffer is
// allocated), so no hook here is called under a spinlock.  An open file
// keeps what its opener asked for (ozr_file_cxt.allow): later checks by
// the same profile that ask no more are answered without a name.
#pragma once

#include <tovix/fs.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>

#include "match.h"

struct dentry;
struct file;
struct path;
struct vfsmount;
struct vm_area_struct;
struct cred;
struct ozr_profile;

// PERM_EXEC, PERM_WRITE, PERM_READ and PERM_APPEND are the VFS access
// bits of <tovix/fs.h>: the file-permission hook passes its mask on as a
// request unchanged.
static_assert(PERM_EXEC == 0x1 && PERM_WRITE == 0x2 && PERM_READ == 0x4 && PERM_APPEND == 0x8);

enum : u32 {
    PERM_CREATE = 0x10,
    PERM_DELETE = 0x20,
    PERM_META_WRITE = 0x40,
    PERM_META_READ = 0x80,
    PERM_CHMOD = 0x100,
    PERM_CHOWN = 0x200,
    PERM_LOCK = 0x400,
    PERM_EXEC_MMAP = 0x800,
    PERM_LINK = 0x1000,
    PERM_ONEXEC = 0x40000000,
    PERM_CHANGE_PROFILE = 0x80000000,
};

// Bits a file record shows.
constexpr u32 PERM_FILE_MASK = 0x1FFF;

enum : u16 {
    XIDX_INDEX_MASK = 0x03FF,
    XIDX_TYPE_MASK = 0x0C00,
    XIDX_NAME = 0x0400,
    XIDX_TABLE = 0x0800,
    XIDX_UNSAFE = 0x1000,
    XIDX_CHILD = 0x2000,
    XIDX_INHERIT = 0x4000,
    XIDX_UNCONFINED = 0x8000,
};

// The x-table holds what the old 4-bit index can name above its 4
// reserved values.
constexpr int OZR_XTABLE_MAX = 12;

struct file_perms {
    u32 allow;
    u32 audit;
    u32 quiet;
    u32 kill;
    u16 xindex;
};

constexpr struct file_perms nullperms = {};

// The owner a rule compares the caller's file-system user id with, and
// the object's type and mode.
struct path_cond {
    kuid_t uid;
    umode_t mode;
};

// One per open file, zeroed at allocation: what was requested at open.
struct ozr_file_cxt {
    u16 allow;
};

// Longest text ozr_perm_mask_str writes, terminator included.
constexpr int OZR_PERM_MASK_STR_MAX = 10;

// The field of a first accept word used for the owner or for others.
static inline u32 ozr_accept_field(u32 accept, bool owner)
{
    return owner ? (accept & 0x3FFF) : ((accept >> 14) & 0x3FFF);
}

extern "C" {
// Old-style 7-bit permissions to permission bits.
u32 ozr_map_old_perms(u32 old);
// A 14-bit field's exec transition.
u16 ozr_map_xindex(u32 field);
// The permissions of automaton state `state`, from the owner's or the
// others' fields; `allow` always holds PERM_META_READ and the
// change-profile bits of the word.
struct file_perms ozr_compute_perms(const struct ozr_dfa *dfa, u32 state, bool owner);
// Matches `name` from `start` and decodes the owner's or the others'
// permissions at the final state (nullperms and state 0 without an
// automaton); returns the final state.
unsigned int ozr_match_perms(struct ozr_dfa *dfa, unsigned int start, const char *name, bool owner,
                             struct file_perms *perms);
// Writes the record letters of `mask` ("mrwacdlkx" order, each at most
// once) and a terminator into `str` (OZR_PERM_MASK_STR_MAX bytes).
void ozr_perm_mask_str(char *str, u32 mask);

// ---- file decisions (kernel only)

// As ozr_match_perms, the owner's field chosen when the current task's
// file-system user id equals `cond->uid`.
unsigned int ozr_str_perms(struct ozr_dfa *dfa, unsigned int start, const char *name,
                           struct path_cond *cond, struct file_perms *perms);
// The file record decision: 0, or the error to hand back.
int ozr_audit_file(struct ozr_profile *profile, struct file_perms *perms, int op, u32 request,
                   const char *name, const char *target, kuid_t ouid, const char *info, int error);
int ozr_path_perm(int op, struct ozr_profile *profile, struct path *path, int flags, u32 request,
                  struct path_cond *cond);
int ozr_file_perm(int op, struct ozr_profile *profile, struct file *file, u32 request);
int ozr_path_link(struct ozr_profile *profile, struct dentry *old_dentry, struct path *new_dir,
                  struct dentry *new_dentry);

// ---- the file and path hooks of the hook table
int ostrand_path_unlink(struct path *dir, struct dentry *dentry);
int ostrand_path_mkdir(struct path *dir, struct dentry *dentry, umode_t mode);
int ostrand_path_rmdir(struct path *dir, struct dentry *dentry);
int ostrand_path_mknod(struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev);
int ostrand_path_truncate(struct path *path);
int ostrand_path_symlink(struct path *dir, struct dentry *dentry, const char *old_name);
int ostrand_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry);
int ostrand_path_rename(struct path *old_dir, struct dentry *old_dentry, struct path *new_dir,
                        struct dentry *new_dentry);
int ostrand_path_chmod(struct path *path, umode_t mode);
int ostrand_path_chown(struct path *path, kuid_t uid, kgid_t gid);
int ostrand_inode_getattr(struct vfsmount *mnt, struct dentry *dentry);
int ostrand_file_permission(struct file *file, int mask);
int ostrand_file_alloc_security(struct file *file);
void ostrand_file_free_security(struct file *file);
int ostrand_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags);
int ostrand_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);
int ostrand_file_lock(struct file *file, unsigned int cmd);
int ostrand_file_open(struct file *file, const struct cred *cred);
}
