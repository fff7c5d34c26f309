// The credential lifecycle: preparing a copy, installing it, overriding and
// reverting, the fork and exit halves, and the deferred free.
//
// Keyrings: each keyring slot of a record holds a reference of its own,
// taken when the record is copied and dropped when it goes; a thread gets
// a thread keyring of its own; an install that changes the fsuid or fsgid
// retags the thread keyring.
#include <tovix/binfmts.h>
#include <tovix/bug.h>
#include <tovix/cn_proc.h>
#include <tovix/cred.h>
#include <uapi/tovix/cn_proc.h>
#include <uapi/tovix/sched.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/key.h>
#include <tovix/nsproxy.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>

namespace {

struct kmem_cache *cred_jar;

// Drops a record's keyring reference and empties its slot.
void drop_key(struct key *&k)
{
    key_put(k);
    k = nullptr;
}

void put_cred_rcu(struct rcu_head *rcu)
{
    struct cred *cred = container_of(rcu, struct cred, rcu);
    if (atomic_read(&cred->usage) != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %d\n", cred, atomic_read(&cred->usage));
    security_cred_free(cred);
    drop_key(cred->session_keyring);
    drop_key(cred->process_keyring);
    drop_key(cred->thread_keyring);
    drop_key(cred->request_key_auth);
    if (cred->group_info)
        put_group_info(cred->group_info);
    free_uid(cred->user);
    put_user_ns(cred->user_ns);
    kmem_cache_free(cred_jar, cred);
}

// Whether `subset`'s permitted capabilities are all held by `set`: bit by
// bit in one namespace; across namespaces only when `set` owns an
// ancestor namespace of `subset` from its direct parent namespace.
bool cred_cap_issubset(const struct cred *set, const struct cred *subset)
{
    if (set->user_ns == subset->user_ns)
        return cap_issubset(subset->cap_permitted, set->cap_permitted);
    for (struct user_namespace *ns = subset->user_ns; ns != &init_user_ns; ns = ns->parent) {
        if (ns->parent == set->user_ns && uid_eq(ns->owner, set->euid))
            return true;
    }
    return false;
}

} // namespace

extern "C" {

// Each record points at its user, namespace and group list with a
// reference; the initial task's two pointers and two users of the
// initial record outside tasks make four.
struct cred init_cred = {
    .usage = ATOMIC_INIT(4),
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .suid = GLOBAL_ROOT_UID,
    .sgid = GLOBAL_ROOT_GID,
    .euid = GLOBAL_ROOT_UID,
    .egid = GLOBAL_ROOT_GID,
    .fsuid = GLOBAL_ROOT_UID,
    .fsgid = GLOBAL_ROOT_GID,
    .securebits = 0,
    .cap_inheritable = CAP_EMPTY_SET,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .jit_keyring = 0,
    .session_keyring = nullptr,
    .process_keyring = nullptr,
    .thread_keyring = nullptr,
    .request_key_auth = nullptr,
    .security = nullptr,
    .user = &root_user,
    .user_ns = &init_user_ns,
    .group_info = &init_groups,
    .rcu = {},
};

void cred_init(void)
{
    cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0, SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE,
                                 nullptr);
}

void __put_cred(struct cred *cred)
{
    BUG_ON(atomic_read(&cred->usage) != 0);
    BUG_ON(cred == get_current()->cred);
    BUG_ON(cred == get_current()->real_cred);
    call_rcu(&cred->rcu, put_cred_rcu);
}

void exit_creds(struct task_struct *tsk)
{
    const struct cred *cred = tsk->real_cred;
    tsk->real_cred = nullptr;
    put_cred(cred);
    cred = tsk->cred;
    tsk->cred = nullptr;
    put_cred(cred);
}

const struct cred *get_task_cred(struct task_struct *task)
{
    const struct cred *cred;
    rcu_read_lock();
    // A record whose count already fell to 0 is on its way out: the task
    // has installed a new one, so read the pointer again.
    do {
        cred = __task_cred(task);
        BUG_ON(!cred);
    } while (!atomic_inc_not_zero(&const_cast<struct cred *>(cred)->usage));
    rcu_read_unlock();
    return cred;
}

struct cred *cred_alloc_blank(void)
{
    auto *new_cred = static_cast<struct cred *>(kmem_cache_zalloc(cred_jar, GFP_KERNEL_CTX));
    if (!new_cred)
        return nullptr;
    atomic_set(&new_cred->usage, 1);
    if (security_cred_alloc_blank(new_cred, GFP_KERNEL_CTX) < 0) {
        abort_creds(new_cred);
        return nullptr;
    }
    return new_cred;
}

struct cred *prepare_creds(void)
{
    auto *new_cred = static_cast<struct cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL_CTX));
    if (!new_cred)
        return nullptr;
    const struct cred *old = get_current()->cred;
    memcpy(new_cred, old, sizeof(struct cred));
    atomic_set(&new_cred->usage, 1);
    get_group_info(new_cred->group_info);
    get_uid(new_cred->user);
    get_user_ns(new_cred->user_ns);
    key_get(new_cred->session_keyring);
    key_get(new_cred->process_keyring);
    key_get(new_cred->thread_keyring);
    key_get(new_cred->request_key_auth);
    new_cred->security = nullptr;
    if (security_prepare_creds(new_cred, old, GFP_KERNEL_CTX) < 0) {
        abort_creds(new_cred);
        return nullptr;
    }
    return new_cred;
}

struct cred *prepare_exec_creds(void)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return nullptr;
    drop_key(new_cred->thread_keyring);
    drop_key(new_cred->process_keyring);
    return new_cred;
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
    auto *new_cred = static_cast<struct cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL_CTX));
    if (!new_cred)
        return nullptr;
    const struct cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
    *new_cred = *old;
    atomic_set(&new_cred->usage, 1);
    get_uid(new_cred->user);
    get_user_ns(new_cred->user_ns);
    get_group_info(new_cred->group_info);
    new_cred->session_keyring = nullptr;
    new_cred->process_keyring = nullptr;
    new_cred->thread_keyring = nullptr;
    new_cred->request_key_auth = nullptr;
    new_cred->jit_keyring = 1; // the thread keyring
    new_cred->security = nullptr;
    if (security_prepare_creds(new_cred, old, GFP_KERNEL_CTX) < 0) {
        put_cred(old);
        abort_creds(new_cred);
        return nullptr;
    }
    put_cred(old);
    return new_cred;
}

int copy_creds(struct task_struct *p, unsigned long clone_flags)
{
    // A thread shares its creator's record unless that has a thread
    // keyring, which is per thread.
    if ((clone_flags & CLONE_THREAD) && !p->cred->thread_keyring) {
        p->real_cred = get_cred(p->cred);
        get_cred(p->cred);
        atomic_inc(&p->cred->user->processes);
        return 0;
    }

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    if (clone_flags & CLONE_NEWUSER) {
        int err = create_user_ns(new_cred);
        if (err) {
            abort_creds(new_cred);
            return err;
        }
    }
    if (new_cred->thread_keyring) {
        drop_key(new_cred->thread_keyring);
        if (clone_flags & CLONE_THREAD) {
            int err = install_thread_keyring_to_cred(new_cred);
            if (err) {
                abort_creds(new_cred);
                return err;
            }
        }
    }
    if (!(clone_flags & CLONE_THREAD))
        drop_key(new_cred->process_keyring);

    atomic_inc(&new_cred->user->processes);
    p->cred = p->real_cred = get_cred(new_cred);
    return 0;
}

int commit_creds(struct cred *new_cred)
{
    struct task_struct *task = get_current();
    const struct cred *old = task->real_cred;

    BUG_ON(task->cred != old);
    BUG_ON(atomic_read(&new_cred->usage) < 1);
    get_cred(new_cred); // one reference per pointer

    // A task whose identity changed loses what its old identity allowed:
    // the parent-death signal, and (with memory) a dump of that memory.
    if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
        !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
        !cred_cap_issubset(old, new_cred)) {
        if (task->mm)
            set_dumpable(task->mm, suid_dumpable);
        task->pdeath_signal = 0;
        __atomic_thread_fence(__ATOMIC_RELEASE);
    }

    // Count the task under its new user before it leaves the old one, so
    // that a concurrent count never misses it.
    if (new_cred->user != old->user)
        atomic_inc(&new_cred->user->processes);
    rcu_assign_pointer(task->real_cred, new_cred);
    rcu_assign_pointer(task->cred, new_cred);
    if (new_cred->user != old->user)
        atomic_dec(&old->user->processes);
    if (!uid_eq(new_cred->fsuid, old->fsuid))
        key_fsuid_changed(task);
    if (!gid_eq(new_cred->fsgid, old->fsgid))
        key_fsgid_changed(task);

    // Subscribers of process events hear of a changed user or group.
    if (!uid_eq(new_cred->uid, old->uid) || !uid_eq(new_cred->euid, old->euid) ||
        !uid_eq(new_cred->suid, old->suid) || !uid_eq(new_cred->fsuid, old->fsuid))
        proc_id_connector(task, PROC_EVENT_UID);
    if (!gid_eq(new_cred->gid, old->gid) || !gid_eq(new_cred->egid, old->egid) ||
        !gid_eq(new_cred->sgid, old->sgid) || !gid_eq(new_cred->fsgid, old->fsgid))
        proc_id_connector(task, PROC_EVENT_GID);

    put_cred(old);
    put_cred(old);
    return 0;
}

void abort_creds(struct cred *new_cred)
{
    BUG_ON(atomic_read(&new_cred->usage) < 1);
    put_cred(new_cred);
}

const struct cred *override_creds(const struct cred *new_cred)
{
    struct task_struct *task = get_current();
    const struct cred *old = task->cred;
    rcu_assign_pointer(task->cred, get_cred(new_cred));
    return old;
}

void revert_creds(const struct cred *old)
{
    struct task_struct *task = get_current();
    const struct cred *override = task->cred;
    rcu_assign_pointer(task->cred, old);
    put_cred(override);
}

} // extern "C"
