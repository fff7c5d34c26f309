// The System V identifier tables and what the three kinds share: index
// allocation and the identifiers built from it, the RCU-freed objects,
// key lookup and creation, the access check, the first step of IPC_SET
// and IPC_RMID, the permission record conversions and the /proc/sysvipc
// walk.
#include <tovix/auditsc.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/group_info.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/ipc_namespace.h>
#include <tovix/proc_fs.h>
#include <tovix/rwsem.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/user_namespace.h>
#include <tovix/vmalloc.h>

#include "util.h"

namespace {

// Lies in front of every object of ipc_rcu_alloc; cache-line aligned so
// the object starts on a line of its own.
struct ipc_rcu {
    struct callback_head rcu;
    atomic_t refcount;
} ____cacheline_aligned;

inline struct ipc_rcu *container_of_obj(void *ptr) { return static_cast<struct ipc_rcu *>(ptr) - 1; }

template <typename T> inline T *err_ptr(long error) { return static_cast<T *>(ERR_PTR(error)); }

// ---- /proc/sysvipc

struct ipc_proc_iface {
    const char *path;
    const char *header;
    int ids;
    int (*show)(struct seq_file *, void *);
};

struct ipc_proc_iter {
    struct ipc_namespace *ns;
    struct ipc_proc_iface *iface;
};

// The first live object at index `pos` or above, locked inside an RCU
// read section; *new_pos becomes the position after it.  NULL when the
// live objects below `pos` already account for all of them.
struct kern_ipc_perm *sysvipc_find_ipc(struct ipc_ids *ids, loff_t pos, loff_t *new_pos)
{
    int total = 0;
    for (int id = 0; id < pos && total < ids->in_use; id++)
        if (idr_find(&ids->ipcs_idr, id))
            total++;
    if (total >= ids->in_use)
        return nullptr;
    for (; pos < IPCMNI; pos++) {
        auto *ipc = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, (int)pos));
        if (ipc) {
            *new_pos = pos + 1;
            rcu_read_lock();
            ipc_lock_object(ipc);
            return ipc;
        }
    }
    return nullptr;
}

struct ipc_ids *iter_ids(struct seq_file *s)
{
    auto *iter = static_cast<struct ipc_proc_iter *>(s->private_data);
    return &iter->ns->ids[iter->iface->ids];
}

void *sysvipc_proc_start(struct seq_file *s, loff_t *pos)
{
    struct ipc_ids *ids = iter_ids(s);
    // Held until stop: no object comes or goes during one read.
    down_read(&ids->rwsem);
    if (*pos < 0)
        return nullptr;
    if (*pos == 0)
        return SEQ_START_TOKEN;
    return sysvipc_find_ipc(ids, *pos - 1, pos);
}

void *sysvipc_proc_next(struct seq_file *s, void *it, loff_t *pos)
{
    if (it && it != SEQ_START_TOKEN)
        ipc_unlock(static_cast<struct kern_ipc_perm *>(it));
    void *next = sysvipc_find_ipc(iter_ids(s), *pos, pos);
    if (!next)
        *pos = (loff_t)IPCMNI + 1; // past every index: a later start ends at once
    return next;
}

void sysvipc_proc_stop(struct seq_file *s, void *it)
{
    struct ipc_ids *ids = iter_ids(s);
    if (it && it != SEQ_START_TOKEN)
        ipc_unlock(static_cast<struct kern_ipc_perm *>(it));
    up_read(&ids->rwsem);
}

int sysvipc_proc_show(struct seq_file *s, void *it)
{
    auto *iter = static_cast<struct ipc_proc_iter *>(s->private_data);
    if (it == SEQ_START_TOKEN) {
        seq_puts(s, iter->iface->header);
        return 0;
    }
    return iter->iface->show(s, it);
}

const struct seq_operations sysvipc_proc_seqops = {
    .start = sysvipc_proc_start,
    .stop = sysvipc_proc_stop,
    .next = sysvipc_proc_next,
    .show = sysvipc_proc_show,
};

int sysvipc_proc_open(struct inode *inode, struct file *file)
{
    auto *iter = static_cast<struct ipc_proc_iter *>(
        __seq_open_private(file, &sysvipc_proc_seqops, sizeof(struct ipc_proc_iter)));
    if (!iter)
        return -ENOMEM;
    iter->iface = static_cast<struct ipc_proc_iface *>(PDE_DATA(inode));
    // The file shows the opener's namespace for as long as it stays open.
    iter->ns = get_ipc_ns(current_ipc_ns());
    return 0;
}

int sysvipc_proc_release(struct inode *inode, struct file *file)
{
    auto *seq = static_cast<struct seq_file *>(file->private_data);
    auto *iter = static_cast<struct ipc_proc_iter *>(seq->private_data);
    put_ipc_ns(iter->ns);
    return seq_release_private(inode, file);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations sysvipc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sysvipc_proc_open,
    .release = sysvipc_proc_release,
};
#pragma GCC diagnostic pop

// The live object with this key, locked inside an RCU read section, or
// NULL.  The caller holds the table semaphore.
struct kern_ipc_perm *ipc_findkey(struct ipc_ids *ids, key_t key)
{
    int total = 0;
    for (int id = 0; total < ids->in_use && id < IPCMNI; id++) {
        auto *ipc = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, id));
        if (!ipc)
            continue;
        if (ipc->key != key) {
            total++;
            continue;
        }
        rcu_read_lock();
        ipc_lock_object(ipc);
        return ipc;
    }
    return nullptr;
}

int ipcget_new(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
               struct ipc_params *params)
{
    down_write(&ids->rwsem);
    int err = ops->getnew(ns, params);
    up_write(&ids->rwsem);
    return err;
}

int ipc_check_perms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, const struct ipc_ops *ops,
                    struct ipc_params *params)
{
    if (ipcperms(ns, ipcp, (short)params->flg))
        return -EACCES;
    int err = ops->associate(ipcp, params->flg);
    return err ? err : ipcp->id;
}

int ipcget_public(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
                  struct ipc_params *params)
{
    int flg = params->flg;
    int err;
    // One writer for the whole lookup-or-create: two creators of one key
    // cannot both miss it.
    down_write(&ids->rwsem);
    struct kern_ipc_perm *ipcp = ipc_findkey(ids, params->key);
    if (!ipcp) {
        err = (flg & IPC_CREAT) ? ops->getnew(ns, params) : -ENOENT;
    } else {
        if ((flg & IPC_CREAT) && (flg & IPC_EXCL))
            err = -EEXIST;
        else {
            err = 0;
            if (ops->more_checks)
                err = ops->more_checks(ipcp, params);
            if (!err)
                err = ipc_check_perms(ns, ipcp, ops, params);
        }
        ipc_unlock(ipcp);
    }
    up_write(&ids->rwsem);
    return err;
}

} // namespace

extern "C" {

void ipc_init_ids(struct ipc_ids *ids)
{
    ids->in_use = 0;
    ids->seq = 0;
    ids->next_id = -1;
    init_rwsem(&ids->rwsem);
    idr_init(&ids->ipcs_idr);
}

int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *new_perm, int limit)
{
    if (limit > IPCMNI)
        limit = IPCMNI;
    if (ids->in_use >= limit)
        return -ENOSPC;

    // Everything a lock-free lookup reads is set before the index makes
    // the object visible; only `id` waits for the index, under the lock.
    int next_id = ids->next_id;
    unsigned short seq = next_id < 0 ? ids->seq : (unsigned short)ipcid_to_seqx(next_id);
    int start = next_id < 0 ? 0 : ipcid_to_idx(next_id);
    new_perm->uid = new_perm->cuid = current_euid();
    new_perm->gid = new_perm->cgid = current_egid();
    new_perm->seq = seq;

    idr_preload(GFP_KERNEL_CTX);
    spin_lock_init(&new_perm->lock);
    new_perm->deleted = false;
    rcu_read_lock();
    spin_lock(&new_perm->lock);
    int id = idr_alloc(&ids->ipcs_idr, new_perm, start, IPCMNI, GFP_NOWAIT_CTX);
    idr_preload_end();
    if (id < 0) {
        // A requested identifier with its index and every one above it
        // taken: nothing is made and the request is dropped.
        if (id == -ENOSPC && next_id >= 0)
            ids->next_id = -1;
        spin_unlock(&new_perm->lock);
        rcu_read_unlock();
        return id;
    }

    ids->in_use++;
    if (next_id < 0)
        ids->seq++; // 16 bits: wraps from 65535 to 0
    else
        ids->next_id = -1;
    new_perm->id = ipc_buildid(id, seq);
    return id;
}

void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *ipcp)
{
    idr_remove(&ids->ipcs_idr, ipcid_to_idx(ipcp->id));
    ids->in_use--;
    ipcp->deleted = true;
}

int ipc_get_maxid(struct ipc_ids *ids)
{
    if (ids->in_use == 0)
        return -1;
    if (ids->in_use == IPCMNI)
        return IPCMNI - 1;
    int max_id = -1;
    int total = 0;
    for (int id = 0; id < IPCMNI && total < ids->in_use; id++) {
        if (idr_find(&ids->ipcs_idr, id)) {
            max_id = id;
            total++;
        }
    }
    return max_id;
}

void *ipc_alloc(size_t size)
{
    if (size > PAGE_SIZE)
        return vmalloc(size);
    return kmalloc(size, GFP_KERNEL_CTX);
}

void ipc_free(void *ptr, size_t size)
{
    if (size > PAGE_SIZE)
        vfree(ptr);
    else
        kfree(ptr);
}

void *ipc_rcu_alloc(size_t size)
{
    size_t total;
    if (__builtin_add_overflow(sizeof(struct ipc_rcu), size, &total))
        return nullptr;
    auto *out = static_cast<struct ipc_rcu *>(ipc_alloc(total));
    if (!out)
        return nullptr;
    atomic_set(&out->refcount, 1);
    return out + 1;
}

bool ipc_rcu_getref(void *ptr)
{
    return atomic_inc_not_zero(&container_of_obj(ptr)->refcount);
}

void ipc_rcu_putref(void *ptr, void (*func)(struct callback_head *head))
{
    struct ipc_rcu *p = container_of_obj(ptr);
    if (!atomic_dec_and_test(&p->refcount))
        return;
    call_rcu(&p->rcu, func);
}

void ipc_rcu_free(struct callback_head *head)
{
    // The header is the first member, so the head is the allocation.
    if (is_vmalloc_addr(head))
        vfree(head);
    else
        kfree(head);
}

void *ipc_rcu_to_struct(struct callback_head *head)
{
    return reinterpret_cast<struct ipc_rcu *>(head) + 1;
}

struct kern_ipc_perm *ipc_obtain_object(struct ipc_ids *ids, int id)
{
    auto *out = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, ipcid_to_idx(id)));
    if (!out)
        return err_ptr<struct kern_ipc_perm>(-EINVAL);
    return out;
}

struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id)
{
    struct kern_ipc_perm *out = ipc_obtain_object(ids, id);
    if (IS_ERR(out))
        return out;
    if (ipc_checkid(out, id))
        return err_ptr<struct kern_ipc_perm>(-EIDRM);
    return out;
}

struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id)
{
    rcu_read_lock();
    struct kern_ipc_perm *out = ipc_obtain_object(ids, id);
    if (IS_ERR(out)) {
        rcu_read_unlock();
        return out;
    }
    ipc_lock_object(out);
    if (!ipc_valid_object(out)) {
        ipc_unlock(out);
        return err_ptr<struct kern_ipc_perm>(-EINVAL);
    }
    return out;
}

int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops, struct ipc_params *params)
{
    if (params->key == IPC_PRIVATE)
        return ipcget_new(ns, ids, ops, params);
    return ipcget_public(ns, ids, ops, params);
}

int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, short flag)
{
    audit_ipc_obj(ipcp);
    kuid_t euid = current_euid();
    int requested = (flag >> 6 | flag >> 3 | flag) & 7;
    int granted = ipcp->mode;
    // The first class that matches decides, even if a later one would
    // grant more.
    if (uid_eq(euid, ipcp->cuid) || uid_eq(euid, ipcp->uid))
        granted >>= 6;
    else if (in_group_p(ipcp->cgid) || in_group_p(ipcp->gid))
        granted >>= 3;
    if ((requested & ~granted & 0007) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
        return -1;
    return security_ipc_permission(ipcp, flag);
}

int ipc_parse_version(int *cmd)
{
    if (*cmd & IPC_64) {
        *cmd ^= IPC_64;
        return IPC_64;
    }
    return IPC_OLD;
}

void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out)
{
    struct user_namespace *ns = current_user_ns();
    out->key = in->key;
    out->uid = from_kuid_munged(ns, in->uid);
    out->gid = from_kgid_munged(ns, in->gid);
    out->cuid = from_kuid_munged(ns, in->cuid);
    out->cgid = from_kgid_munged(ns, in->cgid);
    out->mode = in->mode;
    out->seq = (unsigned short)in->seq;
}

void ipc64_perm_to_ipc_perm(struct ipc64_perm *in, struct ipc_perm *out)
{
    out->key = in->key;
    out->uid = high2lowuid(in->uid);
    out->gid = high2lowgid(in->gid);
    out->cuid = high2lowuid(in->cuid);
    out->cgid = high2lowgid(in->cgid);
    out->mode = in->mode;
    out->seq = in->seq;
}

int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out)
{
    kuid_t uid = make_kuid(current_user_ns(), in->uid);
    kgid_t gid = make_kgid(current_user_ns(), in->gid);
    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;
    out->uid = uid;
    out->gid = gid;
    out->mode = (umode_t)((out->mode & ~S_IRWXUGO) | (in->mode & S_IRWXUGO));
    return 0;
}

struct kern_ipc_perm *ipcctl_pre_down_nolock(struct ipc_namespace *ns, struct ipc_ids *ids, int id, int cmd,
                                             struct ipc64_perm *perm, int extra_perm)
{
    struct kern_ipc_perm *ipcp = ipc_obtain_object_check(ids, id);
    if (IS_ERR(ipcp))
        return ipcp;
    audit_ipc_obj(ipcp);
    if (cmd == IPC_SET)
        audit_ipc_set_perm((unsigned long)extra_perm, perm->uid, perm->gid, perm->mode);
    kuid_t euid = current_euid();
    if (uid_eq(euid, ipcp->cuid) || uid_eq(euid, ipcp->uid) || ns_capable(ns->user_ns, CAP_SYS_ADMIN))
        return ipcp;
    return err_ptr<struct kern_ipc_perm>(-EPERM);
}

void ipc_init_proc_interface(const char *path, const char *header, int ids,
                             int (*show)(struct seq_file *, void *))
{
    auto *iface = static_cast<struct ipc_proc_iface *>(kmalloc(sizeof(struct ipc_proc_iface), GFP_KERNEL_CTX));
    if (!iface)
        return;
    iface->path = path;
    iface->header = header;
    iface->ids = ids;
    iface->show = show;
    if (!proc_create_data(path, S_IRUGO, nullptr, &sysvipc_proc_fops, iface))
        kfree(iface);
}

} // extern "C"

namespace {

// The kinds in this order, then the initial namespace joins the chain
// that keeps msg_ctlmni in step with memory and the namespace count.
int __init ipc_init(void)
{
    sem_init();
    msg_init();
    shm_init();
    register_ipcns_notifier(&init_ipc_ns);
    return 0;
}
device_initcall(ipc_init);

// The shared-memory limits and table of the initial namespace, at the
// earliest level: everything later may already count on them.
int __init ipc_ns_init(void)
{
    shm_init_ns(&init_ipc_ns);
    return 0;
}
pure_initcall(ipc_ns_init);

} // namespace
