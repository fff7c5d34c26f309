// System V shared memory: each segment owns an unnamed tmpfs file
// ("SYSV<key>"), and an attach maps a second, private file over the same
// inode whose mapping operations count the segment's attaches.  A segment
// marked for removal lives until its last mapping goes.
//
// The table semaphore (write) serialises creation, IPC_SET/IPC_RMID,
// every detach that may destroy a segment, exit scans and the orphan
// sweep: destruction happens only under it.  The segment lock guards the
// fields; a new mapping (mmap, fork, split) takes only the segment lock.
#include <tovix/auditsc.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/hugetlb.h>
#include <tovix/idr.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/namei.h>
#include <tovix/not_built.h>
#include <tovix/nsproxy.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/shm.h>
#include <tovix/shmem_fs.h>
#include <tovix/slab.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/shm.h>
#include <uapi/tovix/stat.h>

#include "util.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// One segment.  The permission header comes first: the shared table code
// hands out its address.
struct shmid_kernel {
    struct kern_ipc_perm shm_perm;
    struct file *shm_file; // null once destroyed
    unsigned long shm_nattch; // mappings plus attaches in progress
    unsigned long shm_segsz;  // as requested
    long shm_atim;
    long shm_dtim;
    long shm_ctim;
    pid_t shm_cprid;
    pid_t shm_lprid;
    struct user_struct *mlock_user;
    // The creating task while it lives, then null (the segment is orphaned).
    struct task_struct *shm_creator;
};

namespace {

// The private data of an attach file.
struct shm_file_data {
    int id;
    struct ipc_namespace *ns; // referenced
    struct file *file;        // the segment's file
    const struct vm_operations_struct *vm_ops; // the file's own, wrapped
};

constexpr unsigned long SHM_GRANULE = PAGE_SIZE;

inline struct ipc_ids *shm_ids(struct ipc_namespace *ns) { return &ns->ids[IPC_SHM_IDS]; }
inline struct shm_file_data *shm_file_data(struct file *file)
{
    return static_cast<struct shm_file_data *>(file->private_data);
}
inline struct shmid_kernel *to_shp(struct kern_ipc_perm *ipcp) { return container_of(ipcp, struct shmid_kernel, shm_perm); }
inline unsigned long pages_of(unsigned long size) { return (size + PAGE_SIZE - 1) >> PAGE_SHIFT; }

// The huge page sizes this processor offers: 2 MiB pages under PAE.  Log 0
// asks for the default one.
bool huge_page_size_log_known(int log) { return log == 0 || log == PMD_SHIFT; }

bool is_file_hugepages(struct file *file);

struct shmid_kernel *shm_obtain_object(struct ipc_namespace *ns, int id)
{
    struct kern_ipc_perm *ipcp = ipc_obtain_object(shm_ids(ns), id);
    if (IS_ERR(ipcp))
        return static_cast<struct shmid_kernel *>(static_cast<void *>(ipcp));
    return to_shp(ipcp);
}

struct shmid_kernel *shm_obtain_object_check(struct ipc_namespace *ns, int id)
{
    struct kern_ipc_perm *ipcp = ipc_obtain_object_check(shm_ids(ns), id);
    if (IS_ERR(ipcp))
        return static_cast<struct shmid_kernel *>(static_cast<void *>(ipcp));
    return to_shp(ipcp);
}

// Locks a segment a mapping or an attach in progress keeps alive; inside
// an RCU read section until shm_unlock.
struct shmid_kernel *shm_lock(struct ipc_namespace *ns, int id)
{
    struct kern_ipc_perm *ipcp = ipc_lock(shm_ids(ns), id);
    // The attach count keeps the segment in its table while anyone can
    // get here.
    BUG_ON(IS_ERR(ipcp));
    return to_shp(ipcp);
}

inline void shm_lock_by_ptr(struct shmid_kernel *shp)
{
    rcu_read_lock();
    ipc_lock_object(&shp->shm_perm);
}

inline void shm_unlock(struct shmid_kernel *shp) { ipc_unlock(&shp->shm_perm); }

void shm_rcu_free(struct callback_head *head)
{
    auto *shp = static_cast<struct shmid_kernel *>(ipc_rcu_to_struct(head));
    security_shm_free(shp);
    ipc_rcu_free(head);
}

// Called with the table semaphore held for writing and the segment locked;
// unlocks it.
void shm_destroy(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
    struct file *file = shp->shm_file;
    shp->shm_file = nullptr;
    ns->shm_tot -= pages_of(shp->shm_segsz);
    ipc_rmid(shm_ids(ns), &shp->shm_perm);
    shm_unlock(shp);
    if (!is_file_hugepages(file))
        shmem_lock(file, 0, shp->mlock_user);
    else if (shp->mlock_user)
        user_shm_unlock((size_t)i_size_read(file_inode(file)), shp->mlock_user);
    fput(file);
    ipc_rcu_putref(shp, shm_rcu_free);
}

// With its last attach gone a segment goes if it was removed, or if
// kernel.shm_rmid_forced says unattached segments do not outlive use.
bool shm_may_destroy(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
    return shp->shm_nattch == 0 && (ns->shm_rmid_forced || (shp->shm_perm.mode & SHM_DEST));
}

// IPC_RMID (and namespace teardown): the segment comes locked, inside an
// RCU read section, and leaves unlocked.
void do_shm_rmid(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
    struct shmid_kernel *shp = to_shp(ipcp);
    if (shp->shm_nattch) {
        shp->shm_perm.mode |= SHM_DEST;
        // Key lookups no longer find it; a new segment may take the key.
        shp->shm_perm.key = IPC_PRIVATE;
        shm_unlock(shp);
    } else {
        shm_destroy(ns, shp);
    }
}

// Visits every segment of the namespace with the table semaphore held for
// writing; `fn` may destroy the segment it is given.
template <typename Fn> void shm_for_each(struct ipc_namespace *ns, Fn fn)
{
    struct ipc_ids *ids = shm_ids(ns);
    int total = ids->in_use;
    for (int idx = 0, seen = 0; idx < IPCMNI && seen < total; idx++) {
        auto *ipcp = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, idx));
        if (!ipcp)
            continue;
        seen++;
        fn(to_shp(ipcp));
    }
}

// ---- Mappings of an attach file

void shm_open(struct vm_area_struct *vma)
{
    struct shm_file_data *sfd = shm_file_data(vma->vm_file);
    struct shmid_kernel *shp = shm_lock(sfd->ns, sfd->id);
    shp->shm_atim = (long)get_seconds();
    shp->shm_lprid = task_tgid_vnr(current);
    shp->shm_nattch++;
    shm_unlock(shp);
}

void shm_close(struct vm_area_struct *vma)
{
    struct shm_file_data *sfd = shm_file_data(vma->vm_file);
    struct ipc_namespace *ns = sfd->ns;

    down_write(&shm_ids(ns)->rwsem);
    struct shmid_kernel *shp = shm_lock(ns, sfd->id);
    shp->shm_lprid = task_tgid_vnr(current);
    shp->shm_dtim = (long)get_seconds();
    shp->shm_nattch--;
    if (shm_may_destroy(ns, shp))
        shm_destroy(ns, shp);
    else
        shm_unlock(shp);
    up_write(&shm_ids(ns)->rwsem);
}

int shm_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    return shm_file_data(vma->vm_file)->vm_ops->fault(vma, vmf);
}

const struct vm_operations_struct shm_vm_ops = {
    .open = shm_open,
    .close = shm_close,
    .fault = shm_fault,
};

// ---- The attach file

int shm_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct shm_file_data *sfd = shm_file_data(file);
    int ret = sfd->file->f_op->mmap(sfd->file, vma);
    if (ret)
        return ret;
    sfd->vm_ops = vma->vm_ops;
    BUG_ON(!sfd->vm_ops || !sfd->vm_ops->fault);
    vma->vm_ops = &shm_vm_ops;
    shm_open(vma);
    return 0;
}

int shm_release(struct inode *, struct file *file)
{
    struct shm_file_data *sfd = shm_file_data(file);
    put_ipc_ns(sfd->ns);
    file->private_data = nullptr;
    kfree(sfd);
    return 0;
}

int shm_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    struct shm_file_data *sfd = shm_file_data(file);
    if (!sfd->file->f_op->fsync)
        return -EINVAL;
    return sfd->file->f_op->fsync(sfd->file, start, end, datasync);
}

long shm_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct shm_file_data *sfd = shm_file_data(file);
    if (!sfd->file->f_op->fallocate)
        return -EOPNOTSUPP;
    return sfd->file->f_op->fallocate(file, mode, offset, len);
}

unsigned long shm_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                    unsigned long flags)
{
    struct shm_file_data *sfd = shm_file_data(file);
    return sfd->file->f_op->get_unmapped_area(sfd->file, addr, len, pgoff, flags);
}

const struct file_operations shm_file_operations = {
    .llseek = noop_llseek,
    .mmap = shm_mmap,
    .release = shm_release,
    .fsync = shm_fsync,
    .fallocate = shm_fallocate,
};

const struct file_operations shm_file_operations_huge = {
    .llseek = noop_llseek,
    .mmap = shm_mmap,
    .release = shm_release,
    .fsync = shm_fsync,
    .get_unmapped_area = shm_get_unmapped_area,
    .fallocate = shm_fallocate,
};

// A segment's own file is a hugetlbfs file; its attach files get the
// huge operations.
bool is_file_hugepages(struct file *file)
{
    return file->f_op == &shm_file_operations_huge || is_file_hugetlbfs(file);
}

// ---- Creation

int newseg(struct ipc_namespace *ns, struct ipc_params *params)
{
    key_t key = params->key;
    int shmflg = params->flg;
    size_t size = params->u.size;
    size_t numpages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;

    if (size < SHMMIN || size > ns->shm_ctlmax)
        return -EINVAL;
    if (numpages << PAGE_SHIFT < size)
        return -ENOSPC;
    if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
        return -ENOSPC;

    auto *shp = static_cast<struct shmid_kernel *>(ipc_rcu_alloc(sizeof(struct shmid_kernel)));
    if (!shp)
        return -ENOMEM;
    shp->shm_perm.key = key;
    shp->shm_perm.mode = (umode_t)(shmflg & S_IRWXUGO);
    shp->shm_perm.security = nullptr;
    shp->mlock_user = nullptr;
    int error = security_shm_alloc(shp);
    if (error) {
        ipc_rcu_putref(shp, ipc_rcu_free);
        return error;
    }

    char name[13];
    snprintf(name, sizeof(name), "SYSV%08x", (unsigned int)key);
    struct file *file;
    if (shmflg & SHM_HUGETLB) {
        int log = (shmflg >> SHM_HUGE_SHIFT) & SHM_HUGE_MASK;
        if (!huge_page_size_log_known(log)) {
            error = -EINVAL;
            goto no_file;
        }
        // With shmmax raised to within a huge page of 4 GiB the rounding
        // can wrap, leaving an empty file behind a segment of nearly 4 GiB.
        size_t hugesize = (size + PMD_SIZE - 1) & ~(PMD_SIZE - 1);
        if (hugesize < size) {
            error = -ENOSPC;
            goto no_file;
        }
        unsigned long acctflag = (shmflg & SHM_NORESERVE) ? VMA_NO_CHARGE : 0;
        file = hugetlb_file_setup(name, hugesize, acctflag, &shp->mlock_user, 1, log);
    } else {
        unsigned long acctflag = 0;
        if ((shmflg & SHM_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
            acctflag = VMA_NO_CHARGE;
        file = shmem_kernel_file_setup(name, (loff_t)size, acctflag);
    }
    if (IS_ERR(file)) {
        error = (int)PTR_ERR(file);
        goto no_file;
    }

    shp->shm_cprid = task_tgid_vnr(current);
    shp->shm_lprid = 0;
    shp->shm_atim = shp->shm_dtim = 0;
    shp->shm_ctim = (long)get_seconds();
    shp->shm_segsz = size;
    shp->shm_nattch = 0;
    shp->shm_file = file;
    shp->shm_creator = current;

    error = ipc_addid(shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
    if (error < 0)
        goto no_id;

    // The identifier shows as the inode number in process map listings.
    file_inode(file)->i_ino = (unsigned long)shp->shm_perm.id;
    ns->shm_tot += numpages;
    error = shp->shm_perm.id;
    ipc_unlock_object(&shp->shm_perm);
    rcu_read_unlock();
    return error;

no_id:
    if (is_file_hugepages(file) && shp->mlock_user)
        user_shm_unlock(size, shp->mlock_user);
    fput(file);
no_file:
    ipc_rcu_putref(shp, shm_rcu_free);
    return error;
}

int shm_security(struct kern_ipc_perm *ipcp, int shmflg) { return security_shm_associate(to_shp(ipcp), shmflg); }

int shm_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
    return to_shp(ipcp)->shm_segsz < params->u.size ? -EINVAL : 0;
}

// ---- Status

// Pages resident and swapped of one segment.
void shm_add_rss_swap(struct shmid_kernel *shp, unsigned long *rss, unsigned long *swp)
{
    struct inode *inode = file_inode(shp->shm_file);
    if (is_file_hugepages(shp->shm_file)) {
        *rss += inode->i_mapping->nrpages * (PMD_SIZE / PAGE_SIZE);
        return;
    }
    struct shmem_inode_info *info = SHMEM_I(inode);
    spin_lock(&info->lock);
    *rss += inode->i_mapping->nrpages;
    *swp += info->swapped;
    spin_unlock(&info->lock);
}

int copy_shmid_to_user(void *buf, struct shmid64_ds *in, int version)
{
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    struct shmid_ds out = {};
    ipc64_perm_to_ipc_perm(&in->shm_perm, &out.shm_perm);
    out.shm_segsz = (int)in->shm_segsz;
    out.shm_atime = in->shm_atime;
    out.shm_dtime = in->shm_dtime;
    out.shm_ctime = in->shm_ctime;
    out.shm_cpid = (unsigned short)in->shm_cpid;
    out.shm_lpid = (unsigned short)in->shm_lpid;
    out.shm_nattch = (unsigned short)in->shm_nattch;
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

int copy_shmid_from_user(struct shmid64_ds *out, void *buf, int version)
{
    if (version == IPC_64)
        return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    struct shmid_ds in;
    if (copy_from_user(&in, buf, sizeof(in)))
        return -EFAULT;
    out->shm_perm.uid = in.shm_perm.uid;
    out->shm_perm.gid = in.shm_perm.gid;
    out->shm_perm.mode = in.shm_perm.mode;
    return 0;
}

int copy_shminfo_to_user(void *buf, struct shminfo64 *in, int version)
{
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    struct shminfo out;
    out.shmmax = in->shmmax > 0x7fffffffUL ? 0x7fffffff : (int)in->shmmax;
    out.shmmin = (int)in->shmmin;
    out.shmmni = (int)in->shmmni;
    out.shmseg = (int)in->shmseg;
    out.shmall = (int)in->shmall;
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long shmctl_nolock(struct ipc_namespace *ns, int shmid, int cmd, int version, void *buf)
{
    switch (cmd) {
    case IPC_INFO: {
        int err = security_shm_shmctl(nullptr, cmd);
        if (err)
            return err;
        struct shminfo64 info = {};
        info.shmmax = ns->shm_ctlmax;
        info.shmmin = SHMMIN;
        info.shmmni = info.shmseg = (unsigned long)ns->shm_ctlmni;
        info.shmall = ns->shm_ctlall;
        if (copy_shminfo_to_user(buf, &info, version))
            return -EFAULT;
        down_read(&shm_ids(ns)->rwsem);
        err = ipc_get_maxid(shm_ids(ns));
        up_read(&shm_ids(ns)->rwsem);
        return err < 0 ? 0 : err;
    }
    case SHM_INFO: {
        int err = security_shm_shmctl(nullptr, cmd);
        if (err)
            return err;
        struct shm_info info = {};
        down_read(&shm_ids(ns)->rwsem);
        info.used_ids = shm_ids(ns)->in_use;
        {
            struct ipc_ids *ids = shm_ids(ns);
            for (int idx = 0, seen = 0; idx < IPCMNI && seen < ids->in_use; idx++) {
                auto *ipcp = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, idx));
                if (!ipcp)
                    continue;
                seen++;
                shm_add_rss_swap(to_shp(ipcp), &info.shm_rss, &info.shm_swp);
            }
        }
        info.shm_tot = ns->shm_tot;
        err = ipc_get_maxid(shm_ids(ns));
        up_read(&shm_ids(ns)->rwsem);
        if (copy_to_user(buf, &info, sizeof(info)))
            return -EFAULT;
        return err < 0 ? 0 : err;
    }
    default: { // IPC_STAT, SHM_STAT
        struct shmid_kernel *shp;
        long result;
        rcu_read_lock();
        if (cmd == SHM_STAT) {
            shp = shm_obtain_object(ns, shmid);
            if (IS_ERR(shp)) {
                rcu_read_unlock();
                return PTR_ERR(shp);
            }
            result = shp->shm_perm.id;
        } else {
            shp = shm_obtain_object_check(ns, shmid);
            if (IS_ERR(shp)) {
                rcu_read_unlock();
                return PTR_ERR(shp);
            }
            result = 0;
        }
        if (ipcperms(ns, &shp->shm_perm, S_IRUGO)) {
            rcu_read_unlock();
            return -EACCES;
        }
        int err = security_shm_shmctl(shp, cmd);
        if (err) {
            rcu_read_unlock();
            return err;
        }
        struct shmid64_ds tbuf = {};
        // One consistent picture: attaches change the fields under the lock.
        ipc_lock_object(&shp->shm_perm);
        kernel_to_ipc64_perm(&shp->shm_perm, &tbuf.shm_perm);
        tbuf.shm_segsz = shp->shm_segsz;
        tbuf.shm_atime = shp->shm_atim;
        tbuf.shm_dtime = shp->shm_dtim;
        tbuf.shm_ctime = shp->shm_ctim;
        tbuf.shm_cpid = shp->shm_cprid;
        tbuf.shm_lpid = shp->shm_lprid;
        tbuf.shm_nattch = shp->shm_nattch;
        ipc_unlock_object(&shp->shm_perm);
        rcu_read_unlock();
        if (copy_shmid_to_user(buf, &tbuf, version))
            return -EFAULT;
        return result;
    }
    }
}

long shmctl_down(struct ipc_namespace *ns, int shmid, int cmd, void *buf, int version)
{
    struct shmid64_ds shmid64 = {};
    if (cmd == IPC_SET && copy_shmid_from_user(&shmid64, buf, version))
        return -EFAULT;

    long err;
    down_write(&shm_ids(ns)->rwsem);
    rcu_read_lock();
    struct kern_ipc_perm *ipcp = ipcctl_pre_down_nolock(ns, shm_ids(ns), shmid, cmd, &shmid64.shm_perm, 0);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
        goto out_rcu;
    }
    {
        struct shmid_kernel *shp = to_shp(ipcp);
        err = security_shm_shmctl(shp, cmd);
        if (err)
            goto out_rcu;
        ipc_lock_object(ipcp);
        if (cmd == IPC_RMID) {
            do_shm_rmid(ns, ipcp); // unlocks and leaves the RCU section
            goto out_sem;
        }
        err = ipc_update_perm(&shmid64.shm_perm, ipcp);
        if (!err)
            shp->shm_ctim = (long)get_seconds();
        ipc_unlock_object(ipcp);
    }
out_rcu:
    rcu_read_unlock();
out_sem:
    up_write(&shm_ids(ns)->rwsem);
    return err;
}

long shmctl_lock(struct ipc_namespace *ns, int shmid, int cmd)
{
    rcu_read_lock();
    struct shmid_kernel *shp = shm_obtain_object_check(ns, shmid);
    if (IS_ERR(shp)) {
        rcu_read_unlock();
        return PTR_ERR(shp);
    }
    audit_ipc_obj(&shp->shm_perm);
    long err = security_shm_shmctl(shp, cmd);
    if (err) {
        rcu_read_unlock();
        return err;
    }
    ipc_lock_object(&shp->shm_perm);
    struct file *file;
    if (!ipc_valid_object(&shp->shm_perm)) {
        err = -EIDRM;
        goto out_unlock;
    }
    if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
        kuid_t euid = current_euid();
        if (!uid_eq(euid, shp->shm_perm.uid) && !uid_eq(euid, shp->shm_perm.cuid)) {
            err = -EPERM;
            goto out_unlock;
        }
        if (cmd == SHM_LOCK && !rlimit(RLIMIT_MEMLOCK)) {
            err = -EPERM;
            goto out_unlock;
        }
    }
    file = shp->shm_file;
    if (is_file_hugepages(file))
        goto out_unlock;

    if (cmd == SHM_LOCK) {
        struct user_struct *user = current_user();
        err = shmem_lock(file, 1, user);
        if (!err && !(shp->shm_perm.mode & SHM_LOCKED)) {
            shp->shm_perm.mode |= SHM_LOCKED;
            shp->mlock_user = user;
        }
        goto out_unlock;
    }

    if (!(shp->shm_perm.mode & SHM_LOCKED))
        goto out_unlock;
    shmem_lock(file, 0, shp->mlock_user);
    shp->shm_perm.mode &= (umode_t)~SHM_LOCKED;
    shp->mlock_user = nullptr;
    get_file(file);
    shm_unlock(shp);
    // Back onto the evictable lists, page by page: not under the lock.
    shmem_unlock_mapping(file->f_mapping);
    fput(file);
    return 0;

out_unlock:
    shm_unlock(shp);
    return err;
}

// ---- /proc/sysvipc/shm

int sysvipc_shm_proc_show(struct seq_file *s, void *it)
{
    struct shmid_kernel *shp = to_shp(static_cast<struct kern_ipc_perm *>(it));
    struct user_namespace *user_ns = s->user_ns;
    unsigned long rss = 0, swp = 0;
    shm_add_rss_swap(shp, &rss, &swp);
    seq_printf(s, "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10lu %10lu %10lu %10lu %10lu\n",
               shp->shm_perm.key, shp->shm_perm.id, (unsigned int)shp->shm_perm.mode, shp->shm_segsz,
               (unsigned int)shp->shm_cprid, (unsigned int)shp->shm_lprid, shp->shm_nattch,
               from_kuid_munged(user_ns, shp->shm_perm.uid), from_kgid_munged(user_ns, shp->shm_perm.gid),
               from_kuid_munged(user_ns, shp->shm_perm.cuid), from_kgid_munged(user_ns, shp->shm_perm.cgid),
               (unsigned long)shp->shm_atim, (unsigned long)shp->shm_dtim, (unsigned long)shp->shm_ctim,
               rss * PAGE_SIZE, swp * PAGE_SIZE);
    return 0;
}

} // namespace

extern "C" {

void shm_init_ns(struct ipc_namespace *ns)
{
    ns->shm_ctlmax = SHMMAX;
    ns->shm_ctlall = SHMALL;
    ns->shm_ctlmni = SHMMNI;
    ns->shm_rmid_forced = 0;
    ns->shm_tot = 0;
    ipc_init_ids(shm_ids(ns));
}

void shm_exit_ns(struct ipc_namespace *ns)
{
    free_ipcs(ns, shm_ids(ns), do_shm_rmid);
    idr_destroy(&shm_ids(ns)->ipcs_idr);
}

void shm_init(void)
{
    ipc_init_proc_interface("sysvipc/shm",
                            "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid"
                            "      atime      dtime      ctime        rss       swap\n",
                            IPC_SHM_IDS, sysvipc_shm_proc_show);
}

void shm_destroy_orphaned(struct ipc_namespace *ns)
{
    down_write(&shm_ids(ns)->rwsem);
    shm_for_each(ns, [ns](struct shmid_kernel *shp) {
        if (shp->shm_creator)
            return;
        shm_lock_by_ptr(shp);
        if (shm_may_destroy(ns, shp))
            shm_destroy(ns, shp);
        else
            shm_unlock(shp);
    });
    up_write(&shm_ids(ns)->rwsem);
}

void exit_shm(struct task_struct *task)
{
    struct nsproxy *nsp = task->nsproxy;
    struct ipc_namespace *ns = nsp ? nsp->ipc_ns : nullptr;
    // Most exits find no segment at all.
    if (!ns || !__atomic_load_n(&shm_ids(ns)->in_use, __ATOMIC_RELAXED))
        return;

    down_write(&shm_ids(ns)->rwsem);
    shm_for_each(ns, [ns, task](struct shmid_kernel *shp) {
        if (shp->shm_creator != task)
            return;
        shp->shm_creator = nullptr;
        if (!ns->shm_rmid_forced)
            return;
        shm_lock_by_ptr(shp);
        if (shm_may_destroy(ns, shp))
            shm_destroy(ns, shp);
        else
            shm_unlock(shp);
    });
    up_write(&shm_ids(ns)->rwsem);
}

bool is_file_shm_hugepages(struct file *file)
{
    return file->f_op == &shm_file_operations_huge;
}

long sys_shmget(key_t key, size_t size, int shmflg)
{
    static const struct ipc_ops shm_ops = {
        .getnew = newseg,
        .associate = shm_security,
        .more_checks = shm_more_checks,
    };
    struct ipc_params params;
    params.key = key;
    params.flg = shmflg;
    params.u.size = size;
    struct ipc_namespace *ns = current_ipc_ns();
    return ipcget(ns, shm_ids(ns), &shm_ops, &params);
}

long sys_shmctl(int shmid, int cmd, void *buf)
{
    if (cmd < 0 || shmid < 0)
        return -EINVAL;
    int version = ipc_parse_version(&cmd);
    struct ipc_namespace *ns = current_ipc_ns();

    switch (cmd) {
    case IPC_INFO:
    case SHM_INFO:
    case SHM_STAT:
    case IPC_STAT:
        return shmctl_nolock(ns, shmid, cmd, version, buf);
    case IPC_RMID:
    case IPC_SET:
        return shmctl_down(ns, shmid, cmd, buf, version);
    case SHM_LOCK:
    case SHM_UNLOCK:
        return shmctl_lock(ns, shmid, cmd);
    default:
        return -EINVAL;
    }
}

long do_shmat(int shmid, char *shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba)
{
    if (shmid < 0)
        return -EINVAL;

    unsigned long addr = (unsigned long)shmaddr;
    unsigned long flags;
    if (addr) {
        if (addr & (shmlba - 1)) {
            if (!(shmflg & SHM_RND))
                return -EINVAL;
            addr &= ~(shmlba - 1);
        }
        // shmlba is the page size here: no further alignment to check.
        flags = MAP_SHARED | MAP_FIXED;
    } else {
        if (shmflg & SHM_REMAP)
            return -EINVAL;
        flags = MAP_SHARED;
    }

    unsigned long prot;
    int acc_mode;
    fmode_t f_mode;
    if (shmflg & SHM_RDONLY) {
        prot = PROT_READ;
        acc_mode = S_IRUGO;
        f_mode = FM_READ;
    } else {
        prot = PROT_READ | PROT_WRITE;
        acc_mode = S_IRUGO | S_IWUGO;
        f_mode = FM_READ | FM_WRITE;
    }
    if (shmflg & SHM_EXEC) {
        prot |= PROT_EXEC;
        acc_mode |= S_IXUGO;
    }

    struct ipc_namespace *ns = current_ipc_ns();
    long err;
    struct path path;
    loff_t size;
    bool huge;
    struct file *seg_file;
    {
        rcu_read_lock();
        struct shmid_kernel *shp = shm_obtain_object_check(ns, shmid);
        if (IS_ERR(shp)) {
            rcu_read_unlock();
            return PTR_ERR(shp);
        }
        if (ipcperms(ns, &shp->shm_perm, (short)acc_mode)) {
            rcu_read_unlock();
            return -EACCES;
        }
        err = security_shm_shmat(shp, shmaddr, shmflg);
        if (err) {
            rcu_read_unlock();
            return err;
        }
        ipc_lock_object(&shp->shm_perm);
        if (!ipc_valid_object(&shp->shm_perm)) {
            ipc_unlock_object(&shp->shm_perm);
            rcu_read_unlock();
            return -EIDRM;
        }
        seg_file = shp->shm_file;
        path = seg_file->f_path;
        path_get(&path);
        // Keeps the segment (and its file) alive without a lock until the
        // end, whatever happens meanwhile.
        shp->shm_nattch++;
        size = i_size_read(path.dentry->d_inode);
        huge = is_file_hugepages(seg_file);
        ipc_unlock_object(&shp->shm_perm);
        rcu_read_unlock();
    }

    {
        unsigned long populate = 0;
        struct file *file;
        auto *sfd = static_cast<struct shm_file_data *>(kzalloc(sizeof(struct shm_file_data), GFP_KERNEL_CTX));
        if (!sfd) {
            path_put(&path);
            err = -ENOMEM;
            goto out_nattch;
        }
        file = alloc_file(&path, f_mode, huge ? &shm_file_operations_huge : &shm_file_operations);
        if (IS_ERR(file)) {
            kfree(sfd);
            path_put(&path);
            err = PTR_ERR(file);
            goto out_nattch;
        }
        file->private_data = sfd;
        file->f_mapping = seg_file->f_mapping;
        sfd->id = shmid;
        sfd->ns = get_ipc_ns(ns);
        sfd->file = seg_file;
        sfd->vm_ops = nullptr;

        err = security_mmap_file(file, prot, flags);
        if (err)
            goto out_fput;

        {
            struct mm_struct *mm = current->mm;
            down_write(&mm->mmap_sem);
            if (addr && !(shmflg & SHM_REMAP)) {
                err = -EINVAL;
                unsigned long end = addr + (unsigned long)size;
                if (end < addr)
                    goto invalid;
                if (find_vma_intersection(mm, addr, end))
                    goto invalid;
                // Leave the stack room to grow.
                if (addr < mm->start_stack && addr > mm->start_stack - (unsigned long)size - PAGE_SIZE * 5)
                    goto invalid;
            }
            {
                unsigned long mapped = do_mmap_pgoff(file, addr, (unsigned long)size, prot, flags, 0, &populate);
                err = 0;
                if (IS_ERR_VALUE(mapped)) {
                    err = (long)mapped;
                    populate = 0;
                } else {
                    *raddr = mapped;
                    addr = mapped;
                }
            }
        invalid:
            up_write(&mm->mmap_sem);
            if (populate)
                mm_populate(addr, populate);
        }
    out_fput:
        fput(file);
    }

out_nattch:
    down_write(&shm_ids(ns)->rwsem);
    {
        struct shmid_kernel *shp = shm_lock(ns, shmid);
        shp->shm_nattch--;
        if (shm_may_destroy(ns, shp))
            shm_destroy(ns, shp);
        else
            shm_unlock(shp);
    }
    up_write(&shm_ids(ns)->rwsem);
    return err;
}

long sys_shmdt(char *shmaddr)
{
    struct mm_struct *mm = current->mm;
    unsigned long addr = (unsigned long)shmaddr;
    long retval = -EINVAL;
    if (addr & ~PAGE_MASK)
        return retval;

    down_write(&mm->mmap_sem);
    // The attach is the first shared-memory area from `addr` whose offset
    // in its file matches its distance from `addr`; pieces of it left by a
    // partial unmap or a protection change lie within the segment's size
    // above it.
    struct vm_area_struct *vma = find_vma(mm, addr);
    loff_t size = 0;
    while (vma) {
        struct vm_area_struct *next = vma->vm_next;
        if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff) {
            size = i_size_read(file_inode(vma->vm_file));
            do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
            retval = 0;
            vma = next;
            break;
        }
        vma = next;
    }
    size = (loff_t)PAGE_ALIGN((unsigned long)size);
    while (vma && (loff_t)(vma->vm_end - addr) <= size) {
        struct vm_area_struct *next = vma->vm_next;
        if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff)
            do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
        vma = next;
    }
    up_write(&mm->mmap_sem);
    return retval;
}

} // extern "C"
