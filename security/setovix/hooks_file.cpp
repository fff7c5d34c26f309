// SETovix hooks for open files: reads and writes through a descriptor
// (trusting the open check while nothing changed), ioctl and fcntl
// commands, locks, the SIGIO owner, descriptors received from another
// process, and memory mappings with their protection changes.
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/signal.h>

#include "include/hooks.h"
#include "include/hooks_fs.h"
#include "include/security.h"
#include "include/setovix.h"

namespace {

// File-attribute and keyboard-table ioctls the checks single out.
constexpr unsigned int FS_IOC_GETFLAGS = 0x80046601;
constexpr unsigned int FS_IOC_SETFLAGS = 0x40046602;
constexpr unsigned int FS_IOC_GETVERSION = 0x80047601;
constexpr unsigned int FS_IOC_SETVERSION = 0x40047602;
constexpr unsigned int KDSKBENT = 0x4B47;
constexpr unsigned int KDSKBSENT = 0x4B49;

inline struct file_security_struct *file_sec(const struct file *file)
{
    return static_cast<struct file_security_struct *>(file->f_security);
}

inline struct inode_security_struct *inode_sec(const struct inode *inode)
{
    return static_cast<struct inode_security_struct *>(inode->i_security);
}

int file_map_prot_check(struct file *file, unsigned long prot, bool shared)
{
    const struct cred *cred = current_cred();
    // Executable memory that is not a file's unchanged pages.
    if (default_noexec && (prot & PROT_EXEC) && (!file || (!shared && (prot & PROT_WRITE)))) {
        u32 sid = cred_sid(cred);
        int rc = avc_has_perm(sid, sid, SECCLASS_PROCESS, PROCESS__EXECMEM, nullptr);
        if (rc)
            return rc;
    }
    if (!file)
        return 0;
    u32 av = FILE__READ;
    if (shared && (prot & PROT_WRITE))
        av |= FILE__WRITE;
    if (prot & PROT_EXEC)
        av |= FILE__EXECUTE;
    return file_has_perm(cred, file, av);
}

} // namespace

u32 file_to_av(struct file *file)
{
    u32 av = 0;
    if (file->f_mode & FM_READ)
        av |= FILE__READ;
    if (file->f_mode & FM_WRITE)
        av |= (file->f_flags & O_APPEND) ? FILE__APPEND : FILE__WRITE;
    // Opened for neither (ioctl use only).
    if (!av)
        av = FILE__IOCTL;
    return av;
}

int setovix_file_alloc_security(struct file *file)
{
    auto *fsec = static_cast<struct file_security_struct *>(kzalloc(sizeof(struct file_security_struct),
                                                                    GFP_KERNEL_CTX));
    if (!fsec)
        return -ENOMEM;
    u32 sid = current_sid();
    fsec->sid = sid;
    fsec->fown_sid = sid;
    file->f_security = fsec;
    return 0;
}

void setovix_file_free_security(struct file *file)
{
    struct file_security_struct *fsec = file_sec(file);
    file->f_security = nullptr;
    kfree(fsec);
}

int setovix_file_open(struct file *file, const struct cred *cred)
{
    struct file_security_struct *fsec = file_sec(file);
    // What the descriptor's later reads and writes trust while unchanged.
    fsec->isid = inode_sec(file_inode(file))->sid;
    fsec->pseqno = avc_policy_seqno();
    u32 av = file_to_av(file);
    if (setovix_policycap_openperm)
        av |= FILE__OPEN;
    return file_path_has_perm(cred, file, av);
}

int setovix_file_permission(struct file *file, int mask)
{
    if (!mask)
        return 0;
    struct inode *inode = file_inode(file);
    struct file_security_struct *fsec = file_sec(file);
    if (current_sid() == fsec->sid && fsec->isid == inode_sec(inode)->sid && fsec->pseqno == avc_policy_seqno())
        return 0; // checked at open, nothing changed since

    if ((file->f_flags & O_APPEND) && (mask & PERM_WRITE))
        mask |= PERM_APPEND;
    return file_has_perm(current_cred(), file, file_mask_to_av(inode->i_mode, mask));
}

int setovix_file_ioctl(struct file *file, unsigned int cmd, unsigned long)
{
    const struct cred *cred = current_cred();
    switch (cmd) {
    case FIONREAD:
    case FIBMAP:
    case FIGETBSZ:
    case FS_IOC_GETFLAGS:
    case FS_IOC_GETVERSION:
        return file_has_perm(cred, file, FILE__GETATTR);
    case FS_IOC_SETFLAGS:
    case FS_IOC_SETVERSION:
        return file_has_perm(cred, file, FILE__SETATTR);
    case FIONBIO:
    case FIOASYNC:
        return file_has_perm(cred, file, 0); // the descriptor's use only
    case KDSKBENT:
    case KDSKBSENT:
        return cred_has_capability(cred, CAP_SYS_TTY_CONFIG, 1);
    default:
        return file_has_perm(cred, file, FILE__IOCTL);
    }
}

int setovix_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
    const struct cred *cred = current_cred();
    switch (cmd) {
    case F_SETFL:
        // Dropping O_APPEND turns appends into arbitrary writes.
        if ((file->f_flags & O_APPEND) && !(arg & O_APPEND))
            return file_has_perm(cred, file, FILE__WRITE);
        return file_has_perm(cred, file, 0);
    case F_GETFL:
    case F_SETOWN:
    case F_GETOWN:
    case F_SETSIG:
    case F_GETSIG:
    case F_GETOWNER_UIDS:
        return file_has_perm(cred, file, 0);
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case F_GETLK64:
    case F_SETLK64:
    case F_SETLKW64:
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        return file_has_perm(cred, file, FILE__LOCK);
    default:
        return 0;
    }
}

int setovix_file_lock(struct file *file, unsigned int)
{
    return file_has_perm(current_cred(), file, FILE__LOCK);
}

int setovix_file_set_fowner(struct file *file)
{
    file_sec(file)->fown_sid = current_sid();
    return 0;
}

int setovix_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int signum)
{
    struct file *file = container_of(fown, struct file, f_owner);
    // Signal 0 is the plain SIGIO.
    u32 perm = signal_to_av(signum ? signum : SIGIO);
    return avc_has_perm(file_sec(file)->fown_sid, task_sid(tsk), SECCLASS_PROCESS, perm, nullptr);
}

int setovix_file_receive(struct file *file)
{
    return file_has_perm(current_cred(), file, file_to_av(file));
}

int setovix_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
    if (setovix_checkreqprot)
        prot = reqprot;
    return file_map_prot_check(file, prot, (flags & MAP_TYPE) == MAP_SHARED);
}

int setovix_mmap_addr(unsigned long addr)
{
    return cap_mmap_addr(addr);
}

int setovix_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
    if (setovix_checkreqprot)
        prot = reqprot;

    if (default_noexec && (prot & PROT_EXEC) && !(vma->vm_flags & VMA_EXEC)) {
        struct mm_struct *mm = vma->vm_mm;
        int rc = 0;
        if (vma->vm_start >= mm->start_brk && vma->vm_end <= mm->brk) {
            u32 sid = current_sid();
            rc = avc_has_perm(sid, sid, SECCLASS_PROCESS, PROCESS__EXECHEAP, nullptr);
        } else if (!vma->vm_file && vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack) {
            rc = current_has_perm(current, PROCESS__EXECSTACK);
        } else if (vma->vm_file && vma->anon_vma) {
            // Executable code the process wrote into its private copy of a
            // file's pages.
            rc = file_has_perm(current_cred(), vma->vm_file, FILE__EXECMOD);
        }
        if (rc)
            return rc;
    }
    return file_map_prot_check(vma->vm_file, prot, vma->vm_flags & VMA_SHARED);
}

void setovix_install_file_hooks(struct security_operations *ops)
{
    ops->file_permission = setovix_file_permission;
    ops->file_alloc_security = setovix_file_alloc_security;
    ops->file_free_security = setovix_file_free_security;
    ops->file_ioctl = setovix_file_ioctl;
    ops->mmap_addr = setovix_mmap_addr;
    ops->mmap_file = setovix_mmap_file;
    ops->file_mprotect = setovix_file_mprotect;
    ops->file_lock = setovix_file_lock;
    ops->file_fcntl = setovix_file_fcntl;
    ops->file_set_fowner = setovix_file_set_fowner;
    ops->file_send_sigiotask = setovix_file_send_sigiotask;
    ops->file_receive = setovix_file_receive;
    ops->file_open = setovix_file_open;
}
