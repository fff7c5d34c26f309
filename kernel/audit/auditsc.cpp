// System-call audit contexts: creation at fork and freeing at exit, the
// entry and exit steps of an audited call, the names and inodes a call
// collects, its directory-tree chunk references, and the hooks through
// which other subsystems store the special facts of the call.  The records
// themselves are written by audit_syscall_log.cpp, the rules are applied
// by audit_match.cpp.
//
// A context is touched only by its own task; nothing here takes a lock of
// its own.  Allocations inside a call never re-enter filesystems (a name
// lookup may be the caller) and the ones the signal path makes never sleep.
#include "auditsc.h"

#include <tovix/auditsc.h>

#include <tovix/binfmts.h>
#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/ipc.h>
#include <tovix/namei.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/seqlock.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <uapi/tovix/sigevent.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/signal.h>

namespace {

constexpr u64 PRIO_ALL = ~0ull;

// The kernel's internal restart codes never reach user space: the call
// shows as interrupted.
long visible_return(long code)
{
    if (code >= -516 && code <= -512 && code != -515)
        return -4;
    return code;
}

// Raises the current call to "record" unless a rule already decided it.
void force_record(struct audit_context *ctx)
{
    if (!ctx->prio) {
        ctx->prio = 1;
        ctx->current_state = AUDIT_RECORD_CONTEXT;
    }
}

// ---- tree references

bool put_tree_ref(struct audit_context *ctx, struct audit_chunk *chunk)
{
    struct audit_tree_refs *p = ctx->trees;
    int left = ctx->tree_count;
    if (likely(left)) {
        p->c[--left] = chunk;
        ctx->tree_count = left;
        return true;
    }
    if (!p)
        return false;
    p = p->next;
    if (p) {
        p->c[AUDIT_TREE_REF_SLOTS - 1] = chunk;
        ctx->trees = p;
        ctx->tree_count = AUDIT_TREE_REF_SLOTS - 1;
        return true;
    }
    return false;
}

bool grow_tree_refs(struct audit_context *ctx)
{
    struct audit_tree_refs *p = ctx->trees;
    auto *n = static_cast<struct audit_tree_refs *>(kzalloc(sizeof(struct audit_tree_refs), GFP_NOFS_CTX));
    if (!n)
        return false;
    ctx->trees = n;
    if (p)
        p->next = n;
    else
        ctx->first_trees = n;
    ctx->tree_count = AUDIT_TREE_REF_SLOTS;
    return true;
}

// Drops every chunk taken after the position (p, count) and goes back there.
void unroll_tree_refs(struct audit_context *ctx, struct audit_tree_refs *p, int count)
{
    struct audit_tree_refs *q;
    if (!p) {
        p = ctx->first_trees;
        count = AUDIT_TREE_REF_SLOTS;
        if (!p)
            return;
    }
    int n = count;
    for (q = p; q != ctx->trees; q = q->next, n = AUDIT_TREE_REF_SLOTS) {
        while (n--) {
            audit_put_chunk(q->c[n]);
            q->c[n] = nullptr;
        }
    }
    while (n-- > ctx->tree_count) {
        audit_put_chunk(q->c[n]);
        q->c[n] = nullptr;
    }
    ctx->trees = p;
    ctx->tree_count = count;
}

void free_tree_refs(struct audit_context *ctx)
{
    struct audit_tree_refs *p, *q;
    for (p = ctx->first_trees; p; p = q) {
        q = p->next;
        kfree(p);
    }
}

bool inode_marked(const struct inode *inode) { return !hlist_empty(&inode->i_fsnotify_marks); }

void lost_tree_ref(struct audit_context *ctx)
{
    pr_warn("auditsc: out of memory, audit has lost a tree reference\n");
    force_record(ctx);
}

void handle_one(const struct inode *inode)
{
    struct audit_context *ctx = current->audit_context;
    if (!inode_marked(inode))
        return;
    struct audit_tree_refs *p = ctx->trees;
    int count = ctx->tree_count;
    rcu_read_lock();
    struct audit_chunk *chunk = audit_tree_lookup(inode);
    rcu_read_unlock();
    if (!chunk)
        return;
    if (likely(put_tree_ref(ctx, chunk)))
        return;
    if (unlikely(!grow_tree_refs(ctx))) {
        audit_put_chunk(chunk);
        unroll_tree_refs(ctx, p, count);
        lost_tree_ref(ctx);
        return;
    }
    put_tree_ref(ctx, chunk);
}

void handle_path(const struct dentry *dentry)
{
    struct audit_context *ctx = current->audit_context;
    struct audit_tree_refs *p = ctx->trees;
    int count = ctx->tree_count;
retry:
    rcu_read_lock();
    {
        unsigned seq = read_seqbegin(&rename_lock);
        const struct dentry *d = dentry;
        for (;;) {
            const struct inode *inode = d->d_inode;
            if (inode && inode_marked(inode)) {
                struct audit_chunk *chunk = audit_tree_lookup(inode);
                if (chunk && unlikely(!put_tree_ref(ctx, chunk))) {
                    rcu_read_unlock();
                    audit_put_chunk(chunk);
                    if (unlikely(!grow_tree_refs(ctx))) {
                        unroll_tree_refs(ctx, p, count);
                        lost_tree_ref(ctx);
                        return;
                    }
                    unroll_tree_refs(ctx, p, count);
                    goto retry;
                }
            }
            const struct dentry *parent = d->d_parent;
            if (parent == d)
                break;
            d = parent;
        }
        if (unlikely(read_seqretry(&rename_lock, seq))) {
            rcu_read_unlock();
            unroll_tree_refs(ctx, p, count);
            goto retry;
        }
    }
    rcu_read_unlock();
}

// ---- names

void audit_free_names(struct audit_context *ctx)
{
    struct audit_names *n, *next;
    list_for_each_entry_safe(n, next, &ctx->names_list, list) {
        list_del(&n->list);
        if (n->name && n->name_put)
            final_putname(n->name);
        if (n->should_free)
            kfree(n);
    }
    ctx->name_count = 0;
    path_put(&ctx->pwd);
    ctx->pwd.dentry = nullptr;
    ctx->pwd.mnt = nullptr;
}

void audit_free_aux(struct audit_context *ctx)
{
    struct audit_aux_data *aux;
    while ((aux = ctx->aux)) {
        ctx->aux = aux->next;
        kfree(aux);
    }
    while ((aux = ctx->aux_pids)) {
        ctx->aux_pids = aux->next;
        kfree(aux);
    }
}

struct audit_names *audit_alloc_name(struct audit_context *ctx, unsigned char type)
{
    struct audit_names *aname;
    if (ctx->name_count < AUDIT_NAMES) {
        aname = &ctx->preallocated_names[ctx->name_count];
        memset(aname, 0, sizeof(*aname));
    } else {
        aname = static_cast<struct audit_names *>(kzalloc(sizeof(struct audit_names), GFP_NOFS_CTX));
        if (!aname)
            return nullptr;
        aname->should_free = true;
    }
    aname->ino = AUDIT_INO_UNSET;
    aname->type = type;
    list_add_tail(&aname->list, &ctx->names_list);
    ctx->name_count++;
    return aname;
}

// The entry a lookup may fill: a parent lookup takes a parent or an
// untyped entry, any other lookup anything but a parent.
bool name_fits(const struct audit_names *n, unsigned int flags)
{
    if (flags & AUDIT_INODE_PARENT)
        return n->type == AUDIT_TYPE_PARENT || n->type == AUDIT_TYPE_UNKNOWN;
    return n->type != AUDIT_TYPE_PARENT;
}

// ---- the context itself

struct audit_context *audit_alloc_context(enum audit_state state)
{
    auto *ctx = static_cast<struct audit_context *>(kzalloc(sizeof(struct audit_context), GFP_KERNEL_CTX));
    if (!ctx)
        return nullptr;
    ctx->state = state;
    ctx->prio = state == AUDIT_RECORD_CONTEXT ? PRIO_ALL : 0;
    INIT_LIST_HEAD(&ctx->killed_trees);
    INIT_LIST_HEAD(&ctx->names_list);
    ctx->fds[0] = -1;
    return ctx;
}

// Settles the call's result and runs the exit-time rules; the context is
// detached from the task until the caller is done with it.
struct audit_context *audit_take_context(struct task_struct *tsk, int return_valid, long return_code)
{
    struct audit_context *ctx = tsk->audit_context;
    if (!ctx)
        return nullptr;
    ctx->return_valid = return_valid;
    ctx->return_code = visible_return(return_code);
    if (ctx->in_syscall && !ctx->dummy) {
        audit_filter_syscall(tsk, ctx, &audit_filter_list[AUDIT_LIST_EXIT]);
        audit_filter_inodes(tsk, ctx);
    }
    tsk->audit_context = nullptr;
    return ctx;
}

void audit_free_context(struct audit_context *ctx)
{
    audit_free_names(ctx);
    unroll_tree_refs(ctx, nullptr, 0);
    free_tree_refs(ctx);
    audit_free_aux(ctx);
    kfree(ctx->filterkey);
    kfree(ctx->sockaddr);
    audit_proctitle_free(ctx);
    kfree(ctx);
}

// Copies the six facts of a signal or ptrace target.
void fill_target(struct task_struct *t, pid_t *pid, kuid_t *auid, kuid_t *uid, unsigned int *ses, u32 *sid,
                 char *comm, pid_t id)
{
    *pid = id;
    *auid = t->loginuid;
    *uid = __task_cred(t)->uid;
    *ses = t->sessionid;
    security_task_getsecid(t, sid);
    memcpy(comm, t->comm, TASK_COMM_LEN);
    comm[TASK_COMM_LEN - 1] = '\0';
}

} // namespace

extern "C" {

struct audit_context *audit_task_context(struct task_struct *tsk) { return tsk->audit_context; }

bool audit_dummy_context(void)
{
    struct audit_context *ctx = current->audit_context;
    return !ctx || ctx->dummy;
}

int audit_alloc(struct task_struct *tsk)
{
    tsk->audit_context = nullptr;
    if (likely(!audit_ever_enabled))
        return 0;
    char *key = nullptr;
    enum audit_state state = audit_filter_task(tsk, &key);
    if (state == AUDIT_DISABLED) {
        clear_tsk_thread_flag(tsk, TIF_SYSCALL_AUDIT);
        return 0;
    }
    struct audit_context *ctx = audit_alloc_context(state);
    if (!ctx) {
        kfree(key);
        audit_log_lost("out of memory in audit_alloc");
        return -ENOMEM;
    }
    ctx->filterkey = key;
    tsk->audit_context = ctx;
    set_tsk_thread_flag(tsk, TIF_SYSCALL_AUDIT);
    return 0;
}

void __audit_free(struct task_struct *tsk)
{
    struct audit_context *ctx = audit_take_context(tsk, 0, 0);
    if (!ctx)
        return;
    if (ctx->in_syscall && ctx->current_state == AUDIT_RECORD_CONTEXT)
        audit_log_exit(ctx, tsk);
    if (!list_empty(&ctx->killed_trees))
        audit_kill_trees(&ctx->killed_trees);
    audit_free_context(ctx);
}

void __audit_syscall_entry(int arch, int major, unsigned long a1, unsigned long a2, unsigned long a3,
                           unsigned long a4)
{
    struct task_struct *tsk = current;
    struct audit_context *ctx = tsk->audit_context;
    if (!ctx)
        return;
    BUG_ON(ctx->in_syscall || ctx->name_count);
    if (!audit_enabled)
        return;
    ctx->arch = arch;
    ctx->major = major;
    ctx->argv[0] = a1;
    ctx->argv[1] = a2;
    ctx->argv[2] = a3;
    ctx->argv[3] = a4;
    enum audit_state state = ctx->state;
    ctx->dummy = !audit_n_rules;
    if (!ctx->dummy && state == AUDIT_BUILD_CONTEXT) {
        ctx->prio = 0;
        state = audit_filter_syscall(tsk, ctx, &audit_filter_list[AUDIT_LIST_ENTRY]);
    }
    if (state == AUDIT_DISABLED)
        return;
    ctx->serial = 0;
    getnstimeofday(&ctx->ctime);
    ctx->in_syscall = 1;
    ctx->current_state = state;
    ctx->ppid = 0;
}

void __audit_syscall_exit(int success, long return_code)
{
    struct task_struct *tsk = current;
    struct audit_context *ctx = audit_take_context(tsk, success ? AUDITSC_SUCCESS : AUDITSC_FAILURE, return_code);
    if (!ctx)
        return;
    if (ctx->in_syscall && ctx->current_state == AUDIT_RECORD_CONTEXT)
        audit_log_exit(ctx, tsk);
    ctx->in_syscall = 0;
    ctx->prio = ctx->state == AUDIT_RECORD_CONTEXT ? PRIO_ALL : 0;
    if (!list_empty(&ctx->killed_trees))
        audit_kill_trees(&ctx->killed_trees);
    audit_free_names(ctx);
    unroll_tree_refs(ctx, nullptr, 0);
    audit_free_aux(ctx);
    ctx->aux = nullptr;
    ctx->aux_pids = nullptr;
    ctx->target_pid = 0;
    ctx->target_sid = 0;
    ctx->sockaddr_len = 0;
    ctx->type = 0;
    ctx->fds[0] = -1;
    if (ctx->state != AUDIT_RECORD_CONTEXT) {
        kfree(ctx->filterkey);
        ctx->filterkey = nullptr;
    }
    tsk->audit_context = ctx;
}

int auditsc_get_stamp(struct audit_context *ctx, struct timespec *t, unsigned int *serial)
{
    if (!ctx->in_syscall)
        return 0;
    if (!ctx->serial)
        ctx->serial = audit_serial();
    *t = ctx->ctime;
    *serial = ctx->serial;
    force_record(ctx);
    return 1;
}

struct list_head *audit_killed_trees(void)
{
    struct audit_context *ctx = current->audit_context;
    if (likely(!ctx || !ctx->in_syscall))
        return nullptr;
    return &ctx->killed_trees;
}

// ---- names and inodes

void __audit_getname(struct filename *name)
{
    struct audit_context *ctx = current->audit_context;
    if (!ctx->in_syscall)
        return;
    struct audit_names *n = audit_alloc_name(ctx, AUDIT_TYPE_UNKNOWN);
    if (!n)
        return;
    n->name = name;
    n->name_len = -1;
    n->name_put = true;
    name->aname = n;
    if (!ctx->pwd.dentry)
        get_fs_pwd(current->fs, &ctx->pwd);
}

struct filename *__audit_reusename(const char __user *uptr)
{
    struct audit_context *ctx = current->audit_context;
    struct audit_names *n;
    list_for_each_entry(n, &ctx->names_list, list) {
        if (n->name && n->name->uptr == uptr)
            return n->name;
    }
    return nullptr;
}

void audit_putname(struct filename *name)
{
    struct audit_context *ctx = current->audit_context;
    // Held by an entry of the running call: freed with the names.
    if (ctx && ctx->in_syscall && name->aname)
        return;
    final_putname(name);
}

void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags)
{
    struct audit_context *ctx = current->audit_context;
    const struct inode *inode = dentry->d_inode;
    struct audit_names *n = nullptr;
    if (!ctx->in_syscall)
        return;
    if (name) {
        if (name->aname && name_fits(name->aname, flags)) {
            n = name->aname;
        } else {
            struct audit_names *e;
            list_for_each_entry_reverse(e, &ctx->names_list, list) {
                if (e->name && e->name->name == name->name && name_fits(e, flags)) {
                    n = e;
                    break;
                }
            }
        }
    }
    if (!n) {
        n = audit_alloc_name(ctx, AUDIT_TYPE_NORMAL);
        if (!n)
            return;
    }
    if (flags & AUDIT_INODE_PARENT) {
        n->name_len = n->name ? parent_len(n->name->name) : -1;
        n->type = AUDIT_TYPE_PARENT;
        if (flags & AUDIT_INODE_HIDDEN)
            n->hidden = true;
    } else {
        n->name_len = -1;
        n->type = AUDIT_TYPE_NORMAL;
    }
    handle_path(dentry);
    audit_copy_inode(n, dentry, inode);
}

void __audit_inode_child(const struct inode *parent, const struct dentry *dentry, unsigned char type)
{
    struct audit_context *ctx = current->audit_context;
    const struct inode *inode = dentry->d_inode;
    const char *dname = reinterpret_cast<const char *>(dentry->d_name.name);
    struct audit_names *n, *found_parent = nullptr, *found_child = nullptr;
    if (!ctx->in_syscall)
        return;
    if (inode)
        handle_one(inode);

    list_for_each_entry(n, &ctx->names_list, list) {
        if (!n->name || n->type != AUDIT_TYPE_PARENT)
            continue;
        if (n->ino == parent->i_ino && !audit_compare_dname_path(dname, n->name->name, n->name_len)) {
            found_parent = n;
            break;
        }
    }
    list_for_each_entry(n, &ctx->names_list, list) {
        if (!n->name || n->type != type)
            continue;
        if (found_parent && found_parent->name != n->name)
            continue;
        if (!strcmp(dname, n->name->name) ||
            !audit_compare_dname_path(dname, n->name->name, found_parent ? found_parent->name_len : -1)) {
            found_child = n;
            break;
        }
    }
    if (!found_parent) {
        n = audit_alloc_name(ctx, AUDIT_TYPE_PARENT);
        if (!n)
            return;
        audit_copy_inode(n, nullptr, parent);
    }
    if (!found_child) {
        found_child = audit_alloc_name(ctx, type);
        if (!found_child)
            return;
        // Shares the parent's name: the parent entry releases it.
        if (found_parent) {
            found_child->name = found_parent->name;
            found_child->name_len = -1;
            found_child->name_put = false;
        }
    }
    if (inode)
        audit_copy_inode(found_child, dentry, inode);
    else
        found_child->ino = AUDIT_INO_UNSET;
}

// ---- facts of the call

void __audit_ipc_obj(struct kern_ipc_perm *ipcp)
{
    struct audit_context *ctx = current->audit_context;
    ctx->ipc.uid = ipcp->uid;
    ctx->ipc.gid = ipcp->gid;
    ctx->ipc.mode = ipcp->mode;
    ctx->ipc.has_perm = 0;
    security_ipc_getsecid(ipcp, &ctx->ipc.osid);
    ctx->type = AUDIT_REC_IPC_OBJECT;
}

void __audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode)
{
    struct audit_context *ctx = current->audit_context;
    ctx->ipc.qbytes = qbytes;
    ctx->ipc.perm_uid = uid;
    ctx->ipc.perm_gid = gid;
    ctx->ipc.perm_mode = mode;
    ctx->ipc.has_perm = 1;
}

void __audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr)
{
    struct audit_context *ctx = current->audit_context;
    if (attr)
        ctx->mq_open.attr = *attr;
    else
        memset(&ctx->mq_open.attr, 0, sizeof(ctx->mq_open.attr));
    ctx->mq_open.oflag = oflag;
    ctx->mq_open.mode = mode;
    ctx->type = AUDIT_REC_MQ_OPEN;
}

void __audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio, const struct timespec *abs_timeout)
{
    struct audit_context *ctx = current->audit_context;
    if (abs_timeout)
        ctx->mq_sendrecv.abs_timeout = *abs_timeout;
    else
        memset(&ctx->mq_sendrecv.abs_timeout, 0, sizeof(ctx->mq_sendrecv.abs_timeout));
    ctx->mq_sendrecv.mqdes = mqdes;
    ctx->mq_sendrecv.msg_len = msg_len;
    ctx->mq_sendrecv.msg_prio = msg_prio;
    ctx->type = AUDIT_REC_MQ_TRANSFER;
}

void __audit_mq_notify(int mqdes, const struct sigevent *notification)
{
    struct audit_context *ctx = current->audit_context;
    ctx->mq_notify.sigev_signo = notification ? notification->sigev_signo : 0;
    ctx->mq_notify.mqdes = mqdes;
    ctx->type = AUDIT_REC_MQ_NOTIFY;
}

void __audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat)
{
    struct audit_context *ctx = current->audit_context;
    ctx->mq_getsetattr.mqdes = mqdes;
    ctx->mq_getsetattr.mqstat = *mqstat;
    ctx->type = AUDIT_REC_MQ_ATTRIBUTES;
}

void __audit_bprm(struct tovix_binprm *bprm)
{
    struct audit_context *ctx = current->audit_context;
    ctx->type = AUDIT_REC_EXEC_ARGS;
    ctx->execve.argc = bprm->argc;
}

int __audit_socketcall(int nargs, unsigned long *args)
{
    struct audit_context *ctx = current->audit_context;
    if (nargs <= 0 || nargs > 6 || !args)
        return -EINVAL;
    ctx->type = AUDIT_REC_SOCKET_ARGS;
    ctx->socketcall.nargs = nargs;
    memcpy(ctx->socketcall.args, args, (size_t)nargs * sizeof(unsigned long));
    return 0;
}

void __audit_fd_pair(int fd1, int fd2)
{
    struct audit_context *ctx = current->audit_context;
    ctx->fds[0] = fd1;
    ctx->fds[1] = fd2;
}

int __audit_sockaddr(int len, void *addr)
{
    struct audit_context *ctx = current->audit_context;
    if (!ctx->sockaddr) {
        ctx->sockaddr = static_cast<struct sockaddr_storage *>(
            kmalloc(sizeof(struct sockaddr_storage), GFP_KERNEL_CTX));
        if (!ctx->sockaddr)
            return -ENOMEM;
    }
    // The callers bound the address by the buffer; a caller that did not
    // still cannot write past it.
    size_t n = len < 0 ? 0 : (size_t)len;
    if (n > sizeof(struct sockaddr_storage))
        n = sizeof(struct sockaddr_storage);
    ctx->sockaddr_len = n;
    memcpy(ctx->sockaddr, addr, n);
    return 0;
}

void __audit_mmap_fd(int fd, int flags)
{
    struct audit_context *ctx = current->audit_context;
    ctx->mmap.fd = fd;
    ctx->mmap.flags = flags;
    ctx->type = AUDIT_REC_MMAP;
}

void __audit_log_capset(const struct cred *new_cred, const struct cred *)
{
    struct audit_context *ctx = current->audit_context;
    ctx->capset.pid = current->pid;
    ctx->capset.cap.effective = new_cred->cap_effective;
    ctx->capset.cap.inheritable = new_cred->cap_inheritable;
    ctx->capset.cap.permitted = new_cred->cap_permitted;
    ctx->type = AUDIT_REC_CAPS_SET;
}

void __audit_ptrace(struct task_struct *t)
{
    struct audit_context *ctx = current->audit_context;
    fill_target(t, &ctx->target_pid, &ctx->target_auid, &ctx->target_uid, &ctx->target_sessionid, &ctx->target_sid,
                ctx->target_comm, t->pid);
}

int audit_signal_info(int sig, struct task_struct *t)
{
    if (unlikely((audit_pid && t->tgid == audit_pid) || (audit_signals && !audit_dummy_context())))
        return __audit_signal_info(sig, t);
    return 0;
}

int __audit_signal_info(int sig, struct task_struct *t)
{
    struct task_struct *tsk = current;
    struct audit_context *ctx = tsk->audit_context;
    if (audit_pid && t->tgid == audit_pid) {
        if (sig == SIGTERM || sig == SIGHUP || sig == SIGUSR1 || sig == SIGUSR2) {
            audit_sig_pid = tsk->pid;
            kuid_t auid = tsk->loginuid;
            audit_sig_uid = uid_valid(auid) ? auid : current_uid();
            security_task_getsecid(tsk, &audit_sig_sid);
        }
        if (!audit_signals || audit_dummy_context())
            return 0;
    }
    if (!ctx->target_pid) {
        fill_target(t, &ctx->target_pid, &ctx->target_auid, &ctx->target_uid, &ctx->target_sessionid,
                    &ctx->target_sid, ctx->target_comm, t->tgid);
        return 0;
    }
    auto *axp = reinterpret_cast<struct audit_aux_data_pids *>(ctx->aux_pids);
    if (!axp || axp->pid_count == AUDIT_AUX_PIDS) {
        axp = static_cast<struct audit_aux_data_pids *>(kzalloc(sizeof(struct audit_aux_data_pids), GFP_ATOMIC_CTX));
        if (!axp)
            return -ENOMEM;
        axp->d.type = AUDIT_REC_TARGET_TASK;
        axp->d.next = ctx->aux_pids;
        ctx->aux_pids = &axp->d;
    }
    int i = axp->pid_count++;
    fill_target(t, &axp->target_pid[i], &axp->target_auid[i], &axp->target_uid[i], &axp->target_sessionid[i],
                &axp->target_sid[i], axp->target_comm[i], t->tgid);
    return 0;
}

int __audit_log_bprm_fcaps(struct tovix_binprm *bprm, const struct cred *new_cred, const struct cred *old_cred)
{
    struct audit_context *ctx = current->audit_context;
    auto *ax = static_cast<struct audit_aux_data_bprm_fcaps *>(kzalloc(sizeof(struct audit_aux_data_bprm_fcaps), GFP_KERNEL_CTX));
    if (!ax)
        return -ENOMEM;
    ax->d.type = AUDIT_REC_EXEC_CAPS;
    ax->d.next = ctx->aux;
    ctx->aux = &ax->d;

    struct cpu_vfs_cap_data vcaps = {};
    if (!get_vfs_caps_from_disk(bprm->file->f_path.dentry, &vcaps)) {
        ax->fcap.permitted = vcaps.permitted;
        ax->fcap.inheritable = vcaps.inheritable;
        ax->fcap.fE = vcaps.magic_etc & 1u;
        ax->fcap_ver = vcaps.magic_etc >> 24;
    }
    ax->old_pcap.permitted = old_cred->cap_permitted;
    ax->old_pcap.inheritable = old_cred->cap_inheritable;
    ax->old_pcap.effective = old_cred->cap_effective;
    ax->new_pcap.permitted = new_cred->cap_permitted;
    ax->new_pcap.inheritable = new_cred->cap_inheritable;
    ax->new_pcap.effective = new_cred->cap_effective;
    return 0;
}

} // extern "C"
