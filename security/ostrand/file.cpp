// Ostrand's file mediation: the file decision and its record, the link
// pairing rule, and the path and open-file hooks.
//
// Every decision builds the object's name, decodes the file automaton's
// permissions at it and hands the outcome to the record decision, which
// chooses between silence, "AUDIT", "DENIED"/"ALLOWED" and "KILLED".  An
// open file remembers what its opener was granted, so repeated reads and
// writes by the same profile cost no name and no match.
#include "include/file.h"

#include <tovix/audit.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mount.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/tsm_audit.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/flock.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/stat.h>

#include "include/audit.h"
#include "include/context.h"
#include "include/ostrand.h"
#include "include/path.h"

namespace {

// Bits a rename asks of its source and of its destination.
constexpr u32 RENAME_SRC_REQUEST = PERM_READ | PERM_META_READ | PERM_DELETE | PERM_WRITE | PERM_META_WRITE;
constexpr u32 RENAME_DEST_REQUEST = PERM_CREATE | PERM_WRITE | PERM_META_WRITE;
static_assert(RENAME_SRC_REQUEST == 0xE6 && RENAME_DEST_REQUEST == 0x52);

// What an exec's own open of the program may do; the exec hooks decide
// the rest.
constexpr u16 EXEC_OPEN_ALLOW = PERM_EXEC | PERM_READ | PERM_EXEC_MMAP;

// Internal kernel trees carry the no-user flag; nothing there is a user's.
bool mediated(const struct super_block *sb) { return !(sb->s_flags & MOUNT_NOUSER); }

struct path_cond inode_cond(const struct inode *inode) { return {inode->i_uid, inode->i_mode}; }

// The file record's own fields, after the common prefix.
void file_audit_cb(struct audit_buffer *ab, void *va)
{
    auto *sa = static_cast<struct common_audit_data *>(va);
    struct ostrand_audit_data *aad = sa->ostrand_audit_data;
    char letters[OZR_PERM_MASK_STR_MAX];

    if (aad->fs.request & PERM_FILE_MASK) {
        ozr_perm_mask_str(letters, aad->fs.request & PERM_FILE_MASK);
        audit_log_format(ab, " requested_mask=\"%s\"", letters);
    }
    if (aad->fs.denied & PERM_FILE_MASK) {
        ozr_perm_mask_str(letters, aad->fs.denied & PERM_FILE_MASK);
        audit_log_format(ab, " denied_mask=\"%s\"", letters);
    }
    if (aad->fs.request & PERM_FILE_MASK) {
        audit_log_format(ab, " fsuid=%d", (int)from_kuid(&init_user_ns, current_fsuid()));
        audit_log_format(ab, " ouid=%d", (int)from_kuid(&init_user_ns, aad->fs.ouid));
    }
    if (aad->fs.target) {
        audit_log_format(ab, " target=");
        audit_log_untrustedstring(ab, aad->fs.target);
    }
}

// An unlinked object whose inode has no name left anywhere.
bool is_deleted(const struct dentry *dentry)
{
    return d_unlinked(dentry) && dentry->d_inode && dentry->d_inode->i_nlink == 0;
}

int common_perm(int op, struct path *path, u32 request, struct path_cond *cond)
{
    struct ozr_profile *profile = __ozr_current_profile();
    if (unconfined(profile))
        return 0;
    return ozr_path_perm(op, profile, path, 0, request, cond);
}

// The object of a hook that names a directory and an entry in it.
int common_perm_dir_dentry(int op, struct path *dir, struct dentry *dentry, u32 request, struct path_cond *cond)
{
    struct path path = {dir->mnt, dentry};
    return common_perm(op, &path, request, cond);
}

int common_perm_rm(int op, struct path *dir, struct dentry *dentry, u32 request)
{
    struct inode *inode = dentry->d_inode;
    if (!inode || !dir->mnt || !mediated(dentry->d_sb))
        return 0;
    struct path_cond cond = inode_cond(inode);
    return common_perm_dir_dentry(op, dir, dentry, request, &cond);
}

int common_perm_create(int op, struct path *dir, struct dentry *dentry, u32 request, umode_t mode)
{
    if (!dir->mnt || !mediated(dir->dentry->d_sb))
        return 0;
    struct path_cond cond = {current_fsuid(), mode};
    return common_perm_dir_dentry(op, dir, dentry, request, &cond);
}

int common_perm_path(int op, struct path *path, u32 request)
{
    struct inode *inode = path->dentry->d_inode;
    if (!inode || !mediated(path->dentry->d_sb))
        return 0;
    struct path_cond cond = inode_cond(inode);
    return common_perm(op, path, request, &cond);
}

int common_file_perm(int op, struct file *file, u32 request)
{
    if (!file->f_path.mnt || !mediated(file->f_path.dentry->d_sb))
        return 0;
    auto *fcxt = static_cast<struct ozr_file_cxt *>(file->f_security);
    struct ozr_profile *fprofile = ozr_cred_profile(file->f_cred);
    struct ozr_profile *profile = __ozr_current_profile();

    // A file opened outside confinement stays outside it, in any hands.
    if (!fprofile || unconfined(profile) || unconfined(fprofile))
        return 0;
    // Granted at open to this very profile: nothing to ask again.  A
    // profile change (a replacement included) makes the two differ.
    if (profile == fprofile && fcxt && !(request & ~(u32)fcxt->allow))
        return 0;
    return ozr_file_perm(op, profile, file, request);
}

u32 mmap_request(unsigned long prot, bool private_map)
{
    u32 request = 0;
    if (prot & PROT_READ)
        request |= PERM_READ;
    // A private mapping's writes never reach the file.
    if ((prot & PROT_WRITE) && !private_map)
        request |= PERM_WRITE;
    if (prot & PROT_EXEC)
        request |= PERM_EXEC_MMAP;
    return request;
}

} // namespace

extern "C" {

unsigned int ozr_str_perms(struct ozr_dfa *dfa, unsigned int start, const char *name, struct path_cond *cond,
                           struct file_perms *perms)
{
    return ozr_match_perms(dfa, start, name, uid_eq(current_fsuid(), cond->uid), perms);
}

int ozr_audit_file(struct ozr_profile *profile, struct file_perms *perms, int op, u32 request, const char *name,
                   const char *target, kuid_t ouid, const char *info, int error)
{
    int type = AUDIT_OSTRAND_AUTO;
    struct ostrand_audit_data aad = {};
    struct common_audit_data sa = {};
    sa.type = TSM_AUDIT_DATA_NONE;
    sa.ostrand_audit_data = &aad;
    aad.op = op;
    aad.name = name;
    aad.info = info;
    aad.error = error;
    aad.fs.target = target;
    aad.fs.ouid = ouid;

    if (!error) {
        const u32 mask = AUDIT_MODE(profile) == AUDIT_ALL ? 0xFFFF : perms->audit;
        request &= mask;
        if (!request)
            return 0;
        type = AUDIT_OSTRAND_AUDIT;
    } else {
        request &= ~perms->allow;
        if (request & perms->kill)
            type = AUDIT_OSTRAND_KILL;
        const int audit = AUDIT_MODE(profile);
        if ((request & perms->quiet) && audit != AUDIT_NOQUIET && audit != AUDIT_ALL)
            request &= ~perms->quiet;
        if (!request)
            return COMPLAIN_MODE(profile) ? 0 : error;
    }
    aad.fs.request = request;
    aad.fs.denied = request & ~perms->allow;
    return ozr_audit(type, profile, &sa, file_audit_cb);
}

int ozr_path_perm(int op, struct ozr_profile *profile, struct path *path, int flags, u32 request,
                  struct path_cond *cond)
{
    char *buffer = nullptr;
    const char *name = nullptr;
    const char *info = nullptr;
    struct file_perms perms = {};

    flags |= (int)profile->path_flags | (S_ISDIR(cond->mode) ? (int)PATH_IS_DIR : 0);
    int error = ozr_path_name(path, flags, &buffer, &name, &info);
    if (error) {
        // Nothing left to name: the object is gone for everyone, and what
        // a holder does with it harms no named file.
        if (error == -ENOENT && is_deleted(path->dentry)) {
            error = 0;
            info = nullptr;
            perms.allow = request;
        }
    } else {
        ozr_str_perms(profile->file.dfa, profile->file.start, name, cond, &perms);
        if (request & ~perms.allow)
            error = -EACCES;
    }
    error = ozr_audit_file(profile, &perms, op, request, name, nullptr, cond->uid, info, error);
    kfree(buffer);
    return error;
}

int ozr_file_perm(int op, struct ozr_profile *profile, struct file *file, u32 request)
{
    struct path_cond cond = inode_cond(file_inode(file));
    return ozr_path_perm(op, profile, &file->f_path, (int)PATH_DELEGATE_DELETED, request, &cond);
}

int ozr_path_link(struct ozr_profile *profile, struct dentry *old_dentry, struct path *new_dir,
                  struct dentry *new_dentry)
{
    struct path link = {new_dir->mnt, new_dentry};
    struct path target = {new_dir->mnt, old_dentry};
    struct path_cond cond = inode_cond(old_dentry->d_inode);
    char *buffer = nullptr, *buffer2 = nullptr;
    const char *lname = nullptr, *tname = nullptr, *info = nullptr;
    struct file_perms lperms = {}, perms = {};
    struct ozr_dfa *dfa = profile->file.dfa;
    u32 request = PERM_LINK;
    unsigned int state;

    int error = ozr_path_name(&link, (int)profile->path_flags, &buffer, &lname, &info);
    if (error)
        goto audit;
    error = ozr_path_name(&target, (int)profile->path_flags, &buffer2, &tname, &info);
    if (error)
        goto audit;

    error = -EACCES;
    state = ozr_str_perms(dfa, profile->file.start, lname, &cond, &lperms);
    if (!(lperms.allow & PERM_LINK))
        goto audit;

    // The pair's second half: the target, after the byte 0.  Its masks
    // say how the link is audited.
    state = dfa ? ozr_dfa_next(dfa, state, '\0') : DFA_NOMATCH;
    ozr_str_perms(dfa, state, tname, &cond, &perms);
    lperms.audit = perms.audit;
    lperms.quiet = perms.quiet;
    lperms.kill = perms.kill;
    if (!(perms.allow & PERM_LINK)) {
        // The link name alone grants l; without the pair it does not, or
        // the refusal would go unrecorded (and pass in complain mode).
        lperms.allow &= ~PERM_LINK;
        info = "target restricted";
        goto audit;
    }
    // Without the subset bit the pair is all the rule asks.
    if (!(perms.allow & PERM_LOCK)) {
        error = 0;
        goto audit;
    }

    // A link may not give more than its target has on its own.
    ozr_str_perms(dfa, profile->file.start, tname, &cond, &perms);
    request = lperms.allow & ~PERM_LINK;
    lperms.allow &= perms.allow | PERM_LINK;
    request |= PERM_LINK & ~perms.allow;
    if (request & ~lperms.allow)
        goto audit;
    if ((lperms.allow & PERM_EXEC) &&
        (((lperms.xindex ^ perms.xindex) & ~XIDX_UNSAFE) ||
         ((lperms.xindex & XIDX_UNSAFE) && !(perms.xindex & XIDX_UNSAFE)))) {
        lperms.allow &= ~PERM_EXEC;
        request |= PERM_EXEC;
        info = "link not subset of target";
        goto audit;
    }
    error = 0;

audit:
    error = ozr_audit_file(profile, &lperms, OP_LINK, request, lname, tname, cond.uid, info, error);
    kfree(buffer);
    kfree(buffer2);
    return error;
}

// ---- hooks

int ostrand_path_unlink(struct path *dir, struct dentry *dentry)
{
    return common_perm_rm(OP_UNLINK, dir, dentry, PERM_DELETE);
}

int ostrand_path_rmdir(struct path *dir, struct dentry *dentry)
{
    return common_perm_rm(OP_RMDIR, dir, dentry, PERM_DELETE);
}

int ostrand_path_mkdir(struct path *dir, struct dentry *dentry, umode_t mode)
{
    return common_perm_create(OP_MKDIR, dir, dentry, PERM_CREATE, (umode_t)((mode & ~S_IFMT) | S_IFDIR));
}

int ostrand_path_mknod(struct path *dir, struct dentry *dentry, umode_t mode, unsigned int)
{
    return common_perm_create(OP_MKNOD, dir, dentry, PERM_CREATE, mode);
}

int ostrand_path_symlink(struct path *dir, struct dentry *dentry, const char *)
{
    return common_perm_create(OP_SYMLINK, dir, dentry, PERM_CREATE, S_IFLNK);
}

int ostrand_path_truncate(struct path *path)
{
    if (!path->mnt)
        return 0;
    return common_perm_path(OP_TRUNC, path, PERM_WRITE | PERM_META_WRITE);
}

int ostrand_path_chmod(struct path *path, umode_t) { return common_perm_path(OP_CHMOD, path, PERM_CHMOD); }

int ostrand_path_chown(struct path *path, kuid_t, kgid_t) { return common_perm_path(OP_CHOWN, path, PERM_CHOWN); }

int ostrand_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
    struct path path = {mnt, dentry};
    return common_perm_path(OP_GETATTR, &path, PERM_META_READ);
}

int ostrand_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry)
{
    if (!old_dentry->d_inode || !mediated(old_dentry->d_sb))
        return 0;
    struct ozr_profile *profile = ozr_current_profile();
    if (unconfined(profile))
        return 0;
    return ozr_path_link(profile, old_dentry, new_dir, new_dentry);
}

int ostrand_path_rename(struct path *old_dir, struct dentry *old_dentry, struct path *new_dir,
                        struct dentry *new_dentry)
{
    if (!old_dentry->d_inode || !mediated(old_dentry->d_sb))
        return 0;
    struct ozr_profile *profile = ozr_current_profile();
    if (unconfined(profile))
        return 0;
    struct path old_path = {old_dir->mnt, old_dentry};
    struct path new_path = {new_dir->mnt, new_dentry};
    // Both names are judged by what moves, not by what it replaces.
    struct path_cond cond = inode_cond(old_dentry->d_inode);
    int error = ozr_path_perm(OP_RENAME_SRC, profile, &old_path, 0, RENAME_SRC_REQUEST, &cond);
    if (!error)
        error = ozr_path_perm(OP_RENAME_DEST, profile, &new_path, 0, RENAME_DEST_REQUEST, &cond);
    return error;
}

int ostrand_file_open(struct file *file, const struct cred *cred)
{
    if (!mediated(file->f_path.dentry->d_sb))
        return 0;
    auto *fcxt = static_cast<struct ozr_file_cxt *>(file->f_security);
    if (current->in_execve) {
        if (fcxt)
            fcxt->allow = EXEC_OPEN_ALLOW;
        return 0;
    }
    struct ozr_profile *profile = ozr_cred_profile(cred);
    if (!profile || unconfined(profile))
        return 0;

    u32 request = 0;
    if (file->f_mode & FM_READ)
        request |= PERM_READ;
    if (file->f_mode & FM_WRITE)
        request |= (file->f_flags & O_APPEND) ? PERM_APPEND : PERM_WRITE;
    if (file->f_flags & O_TRUNC)
        request |= PERM_WRITE;
    if (file->f_flags & O_CREAT)
        request |= PERM_CREATE;

    struct path_cond cond = inode_cond(file_inode(file));
    int error = ozr_path_perm(OP_OPEN, profile, &file->f_path, 0, request, &cond);
    if (fcxt)
        fcxt->allow = (u16)request;
    return error;
}

int ostrand_file_alloc_security(struct file *file)
{
    file->f_security = kzalloc(sizeof(struct ozr_file_cxt), GFP_KERNEL_CTX);
    return file->f_security ? 0 : -ENOMEM;
}

void ostrand_file_free_security(struct file *file)
{
    kfree(file->f_security);
    file->f_security = nullptr;
}

int ostrand_file_permission(struct file *file, int mask)
{
    u32 request = (u32)mask;
    // The VFS asks "write" for every write, but a file open for appending
    // can only be appended to: asking w would refuse every write that an
    // "a" rule (and the open it granted) allows.  Once O_APPEND is
    // cleared, writes go anywhere again and ask w.
    if ((request & PERM_WRITE) && (file->f_flags & O_APPEND))
        request = (request & ~(u32)PERM_WRITE) | PERM_APPEND;
    return common_file_perm(OP_FPERM, file, request);
}

int ostrand_file_lock(struct file *file, unsigned int cmd)
{
    u32 request = PERM_LOCK;
    if (cmd == F_WRLCK)
        request |= PERM_WRITE;
    return common_file_perm(OP_FLOCK, file, request);
}

int ostrand_mmap_file(struct file *file, unsigned long, unsigned long prot, unsigned long flags)
{
    if (!file || !file->f_security)
        return 0;
    return common_file_perm(OP_FMMAP, file, mmap_request(prot, (flags & MAP_TYPE) == MAP_PRIVATE));
}

int ostrand_file_mprotect(struct vm_area_struct *vma, unsigned long, unsigned long prot)
{
    struct file *file = vma->vm_file;
    if (!file || !file->f_security)
        return 0;
    return common_file_perm(OP_FMPROT, file, mmap_request(prot, !(vma->vm_flags & VMA_SHARED)));
}

} // extern "C"
