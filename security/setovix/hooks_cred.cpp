// SETovix hooks for exec transitions, credential records, kernel-service
// overrides and the /proc/PID/attr files.
//
// A task's SID changes in two places only: at exec (a type transition, or
// the context the task asked for through "exec"), and through "current".
// When exec changes it, the new program must not inherit what the old
// domain held and the new one may not use: descriptors, the parent-death
// signal, raised soft limits, pending signals and handlers.
#include <tovix/audit.h>
#include <tovix/binfmts.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/signal.h>
#include <tovix/single_threaded.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sys.h>
#include <tovix/time.h>
#include <tovix/tsm_audit.h>
#include <tovix/tty.h>
#include <uapi/tovix/itimer.h>
#include <uapi/tovix/resource.h>

#include "include/hooks.h"
#include "include/security.h"
#include "include/setovix.h"

namespace {

inline struct task_security_struct *cred_tsec(const struct cred *cred)
{
    return static_cast<struct task_security_struct *>(cred->security);
}

// The SID of the task tracing the caller, 0 when it is not traced (or its
// tracer has no SID yet).
u32 current_tracer_sid(void)
{
    u32 sid = 0;
    rcu_read_lock();
    struct task_struct *tracer = current->ptrace ? rcu_dereference(current->parent) : nullptr;
    if (tracer)
        sid = task_sid(tracer);
    rcu_read_unlock();
    return sid;
}

// ---- credential records

int setovix_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
    auto *tsec = static_cast<struct task_security_struct *>(kzalloc(sizeof(struct task_security_struct), gfp));
    if (!tsec)
        return -ENOMEM;
    cred->security = tsec;
    return 0;
}

void setovix_cred_free(struct cred *cred)
{
    void *tsec = cred->security;
    // A small non-null pointer is a record freed already (the poison) or
    // never made: either is a fault elsewhere that must not pass silently.
    BUG_ON(tsec && reinterpret_cast<unsigned long>(tsec) < PAGE_SIZE);
    cred->security = SETOVIX_CRED_POISON;
    kfree(tsec);
}

int setovix_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
    void *tsec = kmemdup(old->security, sizeof(struct task_security_struct), gfp);
    if (!tsec)
        return -ENOMEM;
    new_cred->security = tsec;
    return 0;
}

void setovix_cred_transfer(struct cred *new_cred, const struct cred *old)
{
    *cred_tsec(new_cred) = *cred_tsec(old);
}

// ---- kernel services acting for someone else

int setovix_kernel_act_as(struct cred *new_cred, u32 secid)
{
    int ret = avc_has_perm(current_sid(), secid, SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__USE_AS_OVERRIDE, nullptr);
    if (ret == 0) {
        struct task_security_struct *tsec = cred_tsec(new_cred);
        tsec->sid = secid;
        tsec->create_sid = 0;
        tsec->keycreate_sid = 0;
        tsec->sockcreate_sid = 0;
    }
    return ret;
}

int setovix_kernel_create_files_as(struct cred *new_cred, struct inode *inode)
{
    u32 isid = static_cast<struct inode_security_struct *>(inode->i_security)->sid;
    int ret = avc_has_perm(current_sid(), isid, SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__CREATE_FILES_AS, nullptr);
    if (ret == 0)
        cred_tsec(new_cred)->create_sid = isid;
    return ret;
}

// ---- exec

int setovix_bprm_set_creds(struct tovix_binprm *bprm)
{
    int rc = cap_bprm_set_creds(bprm);
    if (rc)
        return rc;
    // A script's interpreter runs with what the script's pass computed.
    if (bprm->cred_prepared)
        return 0;

    const struct task_security_struct *old_tsec = cred_tsec(current_cred());
    struct task_security_struct *new_tsec = cred_tsec(bprm->cred);
    struct inode *inode = file_inode(bprm->file);
    u32 file_sid = static_cast<struct inode_security_struct *>(inode->i_security)->sid;
    bool nosuid = bprm->file->f_path.mnt->mnt_flags & MNTF_NOSUID;
    bool nnp = bprm->unsafe & TSM_UNSAFE_NO_NEW_PRIVS;

    new_tsec->sid = old_tsec->sid;
    new_tsec->osid = old_tsec->sid;
    new_tsec->create_sid = 0;
    new_tsec->keycreate_sid = 0;
    new_tsec->sockcreate_sid = 0;

    if (old_tsec->exec_sid) {
        new_tsec->sid = old_tsec->exec_sid;
        new_tsec->exec_sid = 0;
        // An explicit request is refused outright where it may not apply.
        if (nnp)
            return -EPERM;
        if (nosuid)
            return -EACCES;
    } else {
        rc = security_transition_sid(old_tsec->sid, file_sid, SECCLASS_PROCESS, nullptr, &new_tsec->sid);
        if (rc)
            return rc;
    }

    struct common_audit_data ad;
    ad.type = TSM_AUDIT_DATA_PATH;
    ad.u.path = bprm->file->f_path;

    // A computed transition is only suppressed there: the program then
    // runs in the caller's domain like any other.
    if (nosuid || nnp)
        new_tsec->sid = old_tsec->sid;

    if (new_tsec->sid == old_tsec->sid)
        return avc_has_perm(old_tsec->sid, file_sid, SECCLASS_FILE, FILE__EXECUTE_NO_TRANS, &ad);

    rc = avc_has_perm(old_tsec->sid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__TRANSITION, &ad);
    if (rc)
        return rc;
    rc = avc_has_perm(new_tsec->sid, file_sid, SECCLASS_FILE, FILE__ENTRYPOINT, &ad);
    if (rc)
        return rc;
    if (bprm->unsafe & TSM_UNSAFE_SHARE) {
        if (avc_has_perm(old_tsec->sid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__SHARE, nullptr))
            return -EPERM;
    }
    if (bprm->unsafe & (TSM_UNSAFE_PTRACE | TSM_UNSAFE_PTRACE_CAP)) {
        u32 ptsid = current_tracer_sid();
        if (ptsid && avc_has_perm(ptsid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr))
            return -EPERM;
    }
    // The personality bits a set-id exec clears.
    bprm->per_clear |= 0x740000;
    return 0;
}

int setovix_bprm_secureexec(struct tovix_binprm *bprm)
{
    const struct task_security_struct *tsec = cred_tsec(current_cred());
    if (tsec->osid != tsec->sid &&
        avc_has_perm(tsec->osid, tsec->sid, SECCLASS_PROCESS, PROCESS__NOATSECURE, nullptr))
        return 1;
    return cap_bprm_secureexec(bprm);
}

// iterate_fd's test: the first descriptor (plus one) the new credentials
// may not use.
int match_unusable_file(const void *p, struct file *file, unsigned int fd)
{
    const auto *cred = static_cast<const struct cred *>(p);
    return file_has_perm(cred, file, file_to_av(file)) ? static_cast<int>(fd) + 1 : 0;
}

// Replaces every descriptor the new domain may not use by the null device
// (closing it when no null device can be had), and gives up a controlling
// terminal it may not read and write.
void flush_unauthorized_files(const struct cred *cred, struct files_struct *files)
{
    struct tty_struct *tty = get_current_tty();
    if (tty) {
        bool drop_tty = false;
        spin_lock(&tty_files_lock);
        if (!list_empty(&tty->tty_files)) {
            struct tty_file_private *priv = list_first_entry(&tty->tty_files, struct tty_file_private, list);
            // The terminal's first file stands for all of them: they are
            // one object to the policy.
            if (file_path_has_perm(cred, priv->file, FILE__READ | FILE__WRITE))
                drop_tty = true;
        }
        spin_unlock(&tty_files_lock);
        tty_kref_put(tty);
        if (drop_tty)
            no_tty();
    }

    int n = iterate_fd(files, 0, match_unusable_file, cred);
    if (!n)
        return;
    struct file *devnull = dentry_open(&setovix_null, O_RDWR, cred);
    if (IS_ERR(devnull))
        devnull = nullptr;
    do {
        replace_fd(static_cast<unsigned int>(n - 1), devnull, 0);
    } while ((n = iterate_fd(files, static_cast<unsigned int>(n), match_unusable_file, cred)) != 0);
    if (devnull)
        fput(devnull);
}

void setovix_bprm_committing_creds(struct tovix_binprm *bprm)
{
    const struct task_security_struct *new_tsec = cred_tsec(bprm->cred);
    if (new_tsec->sid == new_tsec->osid)
        return;

    flush_unauthorized_files(bprm->cred, current->files);
    current->pdeath_signal = 0;

    // Without rlimitinh the new domain starts from the initial task's soft
    // limits, where its hard limits allow: raised soft limits are the old
    // domain's to keep.
    if (avc_has_perm(new_tsec->osid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__RLIMITINH, nullptr)) {
        task_lock(current);
        for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
            struct rlimit *rlim = current->signal->rlim + i;
            const struct rlimit *initrlim = init_task.signal->rlim + i;
            rlim->rlim_cur = initrlim->rlim_cur < rlim->rlim_max ? initrlim->rlim_cur : rlim->rlim_max;
        }
        task_unlock(current);
        update_rlimit_cpu(current, rlimit(RLIMIT_CPU));
    }
}

void setovix_bprm_committed_creds(struct tovix_binprm *)
{
    const struct task_security_struct *tsec = cred_tsec(current_cred());
    if (tsec->osid == tsec->sid)
        return;

    // Without siginh nothing the old domain armed or queued reaches the
    // new program: timers, pending signals, handlers, the blocked mask.
    if (avc_has_perm(tsec->osid, tsec->sid, SECCLASS_PROCESS, PROCESS__SIGINH, nullptr)) {
        struct itimerval itimer;
        memset(&itimer, 0, sizeof(itimer));
        for (int i = ITIMER_REAL; i <= ITIMER_PROF; i++)
            do_setitimer(i, &itimer, nullptr);
        spin_lock_irq(&current->sighand->siglock);
        if (!signal_group_exit(current->signal)) {
            __flush_signals(current);
            flush_signal_handlers(current, 1);
            sigemptyset(&current->blocked);
            recalc_sigpending();
        }
        spin_unlock_irq(&current->sighand->siglock);
    }

    // A parent waiting for us re-checks its wait permission against the
    // new SID.
    read_lock(&tasklist_lock);
    __wake_up_parent(current, current->real_parent);
    read_unlock(&tasklist_lock);
}

// ---- /proc/PID/attr

// The attribute files: the field each one shows and sets, and the
// permission a write needs ("prev" cannot be written).
struct procattr {
    const char *name;
    u32 task_security_struct::*field;
    u32 write_perm;
};
constexpr procattr procattrs[] = {
    {"current", &task_security_struct::sid, PROCESS__SETCURRENT},
    {"prev", &task_security_struct::osid, 0},
    {"exec", &task_security_struct::exec_sid, PROCESS__SETEXEC},
    {"fscreate", &task_security_struct::create_sid, PROCESS__SETFSCREATE},
    {"keycreate", &task_security_struct::keycreate_sid, PROCESS__SETKEYCREATE},
    {"sockcreate", &task_security_struct::sockcreate_sid, PROCESS__SETSOCKCREATE},
};

const procattr *procattr_by_name(const char *name)
{
    for (const procattr &a : procattrs)
        if (name && strcmp(name, a.name) == 0)
            return &a;
    return nullptr;
}

int setovix_getprocattr(struct task_struct *p, char *name, char **value)
{
    if (current != p) {
        int error = current_has_perm(p, PROCESS__GETATTR);
        if (error)
            return error;
    }
    const procattr *attr = procattr_by_name(name);
    if (!attr)
        return -EINVAL;
    rcu_read_lock();
    u32 sid = cred_tsec(__task_cred(p))->*attr->field;
    rcu_read_unlock();
    if (!sid)
        return 0;
    u32 len;
    int error = security_sid_to_context(sid, value, &len);
    if (error)
        return error;
    return static_cast<int>(len);
}

// An fscreate context the policy does not know, from a caller that may
// not set such labels: one error record names it.
void audit_invalid_fscreate(const char *value, size_t size)
{
    struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC_CTX, AUDIT_REC_SETOVIX_ERR);
    if (!ab)
        return;
    if (size && value[size - 1] == '\0')
        size--;
    audit_log_format(ab, "op=fscreate invalid_context=");
    audit_log_n_untrustedstring(ab, value, size);
    audit_log_end(ab);
}

// The checks a new value of "keycreate" or "current" must pass beyond the
// write permission (the others are checked when they are used).
int check_new_attr_sid(const procattr *attr, const struct task_security_struct *tsec, u32 sid)
{
    if (attr->field == &task_security_struct::keycreate_sid) {
        // Clearing it needs no check: keys then take the task's own SID.
        return sid ? avc_has_perm(tsec->sid, sid, SECCLASS_KEY, KEY__CREATE, nullptr) : 0;
    }
    if (attr->field != &task_security_struct::sid)
        return 0;
    if (sid == 0)
        return -EINVAL;
    // Other threads keep running with the old SID's rights: the new
    // domain may not exceed them.
    if (!current_is_single_threaded()) {
        int error = security_bounded_transition(tsec->sid, sid);
        if (error)
            return error;
    }
    int error = avc_has_perm(tsec->sid, sid, SECCLASS_PROCESS, PROCESS__DYNTRANSITION, nullptr);
    if (error)
        return error;
    u32 ptsid = current_tracer_sid();
    return ptsid ? avc_has_perm(ptsid, sid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr) : 0;
}

int setovix_setprocattr(struct task_struct *p, char *name, void *value, size_t size)
{
    // A writer that completes short writes must see the whole write taken,
    // or it sends the newline again on its own (which clears the attribute
    // just set, or fails "current" after the change took effect).
    const size_t written = size;
    if (current != p)
        return -EACCES;
    const procattr *attr = procattr_by_name(name);
    if (!attr || !attr->write_perm)
        return -EINVAL;
    int error = current_has_perm(p, attr->write_perm);
    if (error)
        return error;

    char *str = static_cast<char *>(value);
    u32 sid = 0;
    if (size && str[0] && str[0] != '\n') {
        if (str[size - 1] == '\n') {
            str[size - 1] = '\0';
            size--;
        }
        error = security_context_to_sid(str, static_cast<u32>(size), &sid, GFP_KERNEL_CTX);
        if (error == -EINVAL && attr->field == &task_security_struct::create_sid) {
            if (!capable(CAP_MAC_ADMIN)) {
                audit_invalid_fscreate(str, size);
                return error;
            }
            error = security_context_to_sid_force(str, static_cast<u32>(size), &sid);
        }
        if (error)
            return error;
    }

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    struct task_security_struct *tsec = cred_tsec(new_cred);
    error = check_new_attr_sid(attr, tsec, sid);
    if (error) {
        abort_creds(new_cred);
        return error;
    }
    tsec->*attr->field = sid;
    commit_creds(new_cred);
    return static_cast<int>(written);
}

} // namespace

void setovix_install_cred_hooks(struct security_operations *ops)
{
    ops->bprm_set_creds = setovix_bprm_set_creds;
    ops->bprm_secureexec = setovix_bprm_secureexec;
    ops->bprm_committing_creds = setovix_bprm_committing_creds;
    ops->bprm_committed_creds = setovix_bprm_committed_creds;
    ops->cred_alloc_blank = setovix_cred_alloc_blank;
    ops->cred_free = setovix_cred_free;
    ops->cred_prepare = setovix_cred_prepare;
    ops->cred_transfer = setovix_cred_transfer;
    ops->kernel_act_as = setovix_kernel_act_as;
    ops->kernel_create_files_as = setovix_kernel_create_files_as;
    ops->getprocattr = setovix_getprocattr;
    ops->setprocattr = setovix_setprocattr;
}
