// The records of an audited system call, written as one event when the
// call ends (or its task exits inside it): SYSCALL, the auxiliary and
// special records, the signal targets, CWD, one PATH per visible name,
// PROCTITLE and the closing EOE, all sharing the call's time and serial.
// Also the records a task writes about itself outside that event: a login
// uid change, an abnormal end and a seccomp action.
//
// Everything here runs in the task that owns the context, at the end of its
// own call or at its exit, and may sleep.
#include "audit_execve.h"
#include "auditsc.h"

#include <tovix/atomic.h>
#include <tovix/binfmts.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/ctype.h>
#include <tovix/cred.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <tovix/x86/ptrace.h>
#include <uapi/tovix/signal.h>

namespace {

constexpr int PROCTITLE_MAX = 128;

// Sessions handed out so far; the first login gets 1.
atomic_t session_id = {0};

uid_t global_uid(kuid_t uid) { return from_kuid(&init_user_ns, uid); }
gid_t global_gid(kgid_t gid) { return from_kgid(&init_user_ns, gid); }

// The exec-argument splitter bound to the new program's memory and the
// current audit buffer.
struct kernel_execve_io {
    struct audit_context *ctx;
    struct audit_buffer **ab;

    long arg_strnlen(const char __user *p, long limit) { return strnlen_user(p, limit); }
    bool arg_read(char *dst, const char __user *p, size_t n) { return copy_from_user(dst, p, n) == 0; }
    bool has_control(const char *s, size_t n) { return audit_string_contains_control(s, n); }
    template <class... A> void log(const char *fmt, A... args) { audit_log_format(*ab, fmt, args...); }
    void log_hex(const char *s, size_t n) { audit_log_n_hex(*ab, reinterpret_cast<const unsigned char *>(s), n); }
    void log_quoted(const char *s, size_t n) { audit_log_n_string(*ab, s, n); }
    bool next_record()
    {
        audit_log_end(*ab);
        *ab = audit_log_start(ctx, GFP_KERNEL_CTX, AUDIT_REC_EXEC_ARGS);
        return *ab != nullptr;
    }
    void inconsistent()
    {
        WARN_ON_ONCE(1);
        send_sig(SIGKILL, current, 0);
    }
};

void audit_log_execve_info(struct audit_context *ctx, struct audit_buffer **ab)
{
    audit_log_format(*ab, "argc=%d", ctx->execve.argc);
    char *buf = static_cast<char *>(kmalloc(MAX_EXECVE_AUDIT_LEN + 1, GFP_KERNEL_CTX));
    if (!buf) {
        audit_panic("out of memory for argv string");
        return;
    }
    kernel_execve_io io = {ctx, ab};
    audit_log_execve_args(io, ctx->execve.argc, reinterpret_cast<const char __user *>(current->mm->arg_start), buf);
    kfree(buf);
}

// " obj=" and the text of a security id; false when it has none.
bool log_obj(struct audit_buffer *ab, u32 sid, const char *fallback_fmt)
{
    char *secctx;
    u32 len;
    if (security_secid_to_secctx(sid, &secctx, &len)) {
        audit_log_format(ab, fallback_fmt, sid);
        return false;
    }
    audit_log_format(ab, " obj=%s", secctx);
    security_release_secctx(secctx, len);
    return true;
}

void show_special(struct audit_context *ctx, int *call_panic)
{
    struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL_CTX, ctx->type);
    if (!ab)
        return;
    switch (ctx->type) {
    case AUDIT_REC_SOCKET_ARGS:
        audit_log_format(ab, "nargs=%d", ctx->socketcall.nargs);
        for (int i = 0; i < ctx->socketcall.nargs; i++)
            audit_log_format(ab, " a%d=%lx", i, (unsigned long)ctx->socketcall.args[i]);
        break;
    case AUDIT_REC_IPC_OBJECT:
        audit_log_format(ab, "ouid=%u ogid=%u mode=%#ho", global_uid(ctx->ipc.uid), global_gid(ctx->ipc.gid),
                         (unsigned short)ctx->ipc.mode);
        if (ctx->ipc.osid && !log_obj(ab, ctx->ipc.osid, " osid=%u"))
            *call_panic = 1;
        if (ctx->ipc.has_perm) {
            audit_log_end(ab);
            ab = audit_log_start(ctx, GFP_KERNEL_CTX, AUDIT_REC_IPC_NEW_PERMS);
            if (!ab)
                return;
            audit_log_format(ab, "qbytes=%lx ouid=%u ogid=%u mode=%#ho", ctx->ipc.qbytes, ctx->ipc.perm_uid,
                             ctx->ipc.perm_gid, (unsigned short)ctx->ipc.perm_mode);
        }
        break;
    case AUDIT_REC_MQ_OPEN:
        audit_log_format(ab, "oflag=0x%x mode=%#ho mq_flags=0x%lx mq_maxmsg=%ld mq_msgsize=%ld mq_curmsgs=%ld",
                         ctx->mq_open.oflag, (unsigned short)ctx->mq_open.mode, ctx->mq_open.attr.mq_flags,
                         ctx->mq_open.attr.mq_maxmsg, ctx->mq_open.attr.mq_msgsize, ctx->mq_open.attr.mq_curmsgs);
        break;
    case AUDIT_REC_MQ_TRANSFER:
        audit_log_format(ab, "mqdes=%d msg_len=%zd msg_prio=%u abs_timeout_sec=%ld abs_timeout_nsec=%ld",
                         ctx->mq_sendrecv.mqdes, (ssize_t)ctx->mq_sendrecv.msg_len, ctx->mq_sendrecv.msg_prio,
                         (long)ctx->mq_sendrecv.abs_timeout.tv_sec, ctx->mq_sendrecv.abs_timeout.tv_nsec);
        break;
    case AUDIT_REC_MQ_NOTIFY:
        audit_log_format(ab, "mqdes=%d sigev_signo=%d", ctx->mq_notify.mqdes, ctx->mq_notify.sigev_signo);
        break;
    case AUDIT_REC_MQ_ATTRIBUTES: {
        const struct mq_attr *a = &ctx->mq_getsetattr.mqstat;
        audit_log_format(ab, "mqdes=%d mq_flags=0x%lx mq_maxmsg=%ld mq_msgsize=%ld mq_curmsgs=%ld ",
                         ctx->mq_getsetattr.mqdes, a->mq_flags, a->mq_maxmsg, a->mq_msgsize, a->mq_curmsgs);
        break;
    }
    case AUDIT_REC_CAPS_SET:
        audit_log_format(ab, "pid=%d", ctx->capset.pid);
        audit_log_cap(ab, "cap_pi", &ctx->capset.cap.inheritable);
        audit_log_cap(ab, "cap_pp", &ctx->capset.cap.permitted);
        audit_log_cap(ab, "cap_pe", &ctx->capset.cap.effective);
        break;
    case AUDIT_REC_MMAP:
        audit_log_format(ab, "fd=%d flags=0x%x", ctx->mmap.fd, ctx->mmap.flags);
        break;
    case AUDIT_REC_EXEC_ARGS:
        audit_log_execve_info(ctx, &ab);
        break;
    default:
        break;
    }
    audit_log_end(ab);
}

// A target record; false when its security id had no text.
bool audit_log_pid_context(struct audit_context *ctx, pid_t pid, kuid_t auid, kuid_t uid, unsigned int sessionid,
                           u32 sid, const char *comm)
{
    struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL_CTX, AUDIT_REC_TARGET_TASK);
    if (!ab)
        return true;
    bool ok = true;
    audit_log_format(ab, "opid=%d oauid=%d ouid=%d oses=%d", pid, (int)global_uid(auid), (int)global_uid(uid),
                     (int)sessionid);
    if (sid) {
        char *secctx;
        u32 len;
        if (security_secid_to_secctx(sid, &secctx, &len)) {
            audit_log_format(ab, " obj=(none)");
            ok = false;
        } else {
            audit_log_format(ab, " obj=%s", secctx);
            security_release_secctx(secctx, len);
        }
    }
    audit_log_format(ab, " ocomm=");
    audit_log_untrustedstring(ab, comm);
    audit_log_end(ab);
    return ok;
}

// The length of a command line without its unprintable tail (and
// without a lone unprintable byte).
int proctitle_rtrim(const char *title, int len)
{
    const char *end = title + len - 1;
    while (end > title && !isprint((unsigned char)*end))
        end--;
    len = (int)(end - title) + 1;
    if (!isprint((unsigned char)title[len - 1]))
        len--;
    return len;
}

void audit_log_proctitle(struct task_struct *tsk, struct audit_context *ctx)
{
    struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL_CTX, AUDIT_REC_PROCESS_TITLE);
    if (!ab)
        return;
    audit_log_format(ab, "proctitle=");
    if (!ctx->proctitle.value) {
        char *buf = static_cast<char *>(kmalloc(PROCTITLE_MAX, GFP_KERNEL_CTX));
        int len = buf ? get_cmdline(tsk, buf, PROCTITLE_MAX) : 0;
        if (len > 0)
            len = proctitle_rtrim(buf, len);
        if (len <= 0) {
            kfree(buf);
            audit_log_format(ab, "%s", "(null)");
            audit_log_end(ab);
            return;
        }
        ctx->proctitle.value = buf;
        ctx->proctitle.len = len;
    }
    audit_log_n_untrustedstring(ab, ctx->proctitle.value, (size_t)ctx->proctitle.len);
    audit_log_end(ab);
}

// The short task description of the records outside a call.
void audit_log_task(struct audit_buffer *ab)
{
    struct task_struct *tsk = current;
    kuid_t uid = current_uid();
    kgid_t gid = current_gid();
    audit_log_format(ab, "auid=%u uid=%u gid=%u ses=%u", global_uid(tsk->loginuid), global_uid(uid),
                     global_gid(gid), tsk->sessionid);
    audit_log_task_context(ab);
    audit_log_format(ab, " pid=%d comm=", tsk->pid);
    char comm[TASK_COMM_LEN];
    audit_log_untrustedstring(ab, get_task_comm(comm, tsk));
    struct mm_struct *mm = tsk->mm;
    if (mm) {
        down_read(&mm->mmap_sem);
        if (mm->exe_file)
            audit_log_d_path(ab, " exe=", &mm->exe_file->f_path);
        up_read(&mm->mmap_sem);
    } else {
        audit_log_format(ab, " exe=(null)");
    }
}

int loginuid_change_allowed(kuid_t loginuid)
{
    if (!uid_valid(current->loginuid))
        return 0;
    if ((af.features & AUDIT_FEATURE_BITMAP(AUDIT_FEATURE_LOGINUID_IMMUTABLE)))
        return -EPERM;
    if (!capable(CAP_AUDIT_CONTROL))
        return -EPERM;
    if ((af.features & AUDIT_FEATURE_BITMAP(AUDIT_FEATURE_ONLY_UNSET_LOGINUID)) && uid_valid(loginuid))
        return -EPERM;
    return 0;
}

} // namespace

extern "C" {

void audit_log_exit(struct audit_context *ctx, struct task_struct *tsk)
{
    int call_panic = 0;
    ctx->personality = tsk->personality;

    struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL_CTX, AUDIT_REC_SYSCALL);
    if (!ab)
        return;
    audit_log_format(ab, "arch=%x syscall=%d", (unsigned)ctx->arch, ctx->major);
    if (ctx->personality)
        audit_log_format(ab, " per=%lx", (unsigned long)ctx->personality);
    if (ctx->return_valid)
        audit_log_format(ab, " success=%s exit=%ld", ctx->return_valid == AUDITSC_SUCCESS ? "yes" : "no",
                         ctx->return_code);
    audit_log_format(ab, " a0=%lx a1=%lx a2=%lx a3=%lx items=%d", ctx->argv[0], ctx->argv[1], ctx->argv[2],
                     ctx->argv[3], ctx->name_count);
    audit_log_task_info(ab, tsk);
    audit_log_key(ab, ctx->filterkey);
    audit_log_end(ab);

    for (struct audit_aux_data *aux = ctx->aux; aux; aux = aux->next) {
        ab = audit_log_start(ctx, GFP_KERNEL_CTX, aux->type);
        if (!ab)
            continue;
        if (aux->type == AUDIT_REC_EXEC_CAPS) {
            auto *axs = reinterpret_cast<struct audit_aux_data_bprm_fcaps *>(aux);
            audit_log_format(ab, "fver=%x", axs->fcap_ver);
            audit_log_cap(ab, "fp", &axs->fcap.permitted);
            audit_log_cap(ab, "fi", &axs->fcap.inheritable);
            audit_log_format(ab, " fe=%d", axs->fcap.fE);
            audit_log_cap(ab, "old_pp", &axs->old_pcap.permitted);
            audit_log_cap(ab, "old_pi", &axs->old_pcap.inheritable);
            audit_log_cap(ab, "old_pe", &axs->old_pcap.effective);
            audit_log_cap(ab, "new_pp", &axs->new_pcap.permitted);
            audit_log_cap(ab, "new_pi", &axs->new_pcap.inheritable);
            audit_log_cap(ab, "new_pe", &axs->new_pcap.effective);
        }
        audit_log_end(ab);
    }

    if (ctx->type)
        show_special(ctx, &call_panic);

    if (ctx->fds[0] >= 0) {
        ab = audit_log_start(ctx, GFP_KERNEL_CTX, AUDIT_REC_FD_PAIR);
        if (ab) {
            audit_log_format(ab, "fd0=%d fd1=%d", ctx->fds[0], ctx->fds[1]);
            audit_log_end(ab);
        }
    }

    if (ctx->sockaddr_len) {
        ab = audit_log_start(ctx, GFP_KERNEL_CTX, AUDIT_REC_SOCKET_ADDRESS);
        if (ab) {
            audit_log_format(ab, "saddr=");
            audit_log_n_hex(ab, reinterpret_cast<const unsigned char *>(ctx->sockaddr), ctx->sockaddr_len);
            audit_log_end(ab);
        }
    }

    for (struct audit_aux_data *aux = ctx->aux_pids; aux; aux = aux->next) {
        auto *axs = reinterpret_cast<struct audit_aux_data_pids *>(aux);
        for (int i = 0; i < axs->pid_count; i++)
            if (!audit_log_pid_context(ctx, axs->target_pid[i], axs->target_auid[i], axs->target_uid[i],
                                       axs->target_sessionid[i], axs->target_sid[i], axs->target_comm[i]))
                call_panic = 1;
    }
    if (ctx->target_pid &&
        !audit_log_pid_context(ctx, ctx->target_pid, ctx->target_auid, ctx->target_uid, ctx->target_sessionid,
                               ctx->target_sid, ctx->target_comm))
        call_panic = 1;

    if (ctx->pwd.dentry && ctx->pwd.mnt) {
        ab = audit_log_start(ctx, GFP_KERNEL_CTX, AUDIT_REC_WORKING_DIR);
        if (ab) {
            audit_log_d_path(ab, " cwd=", &ctx->pwd);
            audit_log_end(ab);
        }
    }

    int i = 0;
    struct audit_names *n;
    list_for_each_entry(n, &ctx->names_list, list) {
        if (n->hidden)
            continue;
        audit_log_name(ctx, n, nullptr, i++, &call_panic);
    }

    audit_log_proctitle(tsk, ctx);

    ab = audit_log_start(ctx, GFP_KERNEL_CTX, AUDIT_REC_EVENT_END);
    if (ab)
        audit_log_end(ab);
    if (call_panic)
        audit_panic("error converting sid to string");
}

void audit_proctitle_free(struct audit_context *ctx)
{
    kfree(ctx->proctitle.value);
    ctx->proctitle.value = nullptr;
    ctx->proctitle.len = 0;
}

int audit_set_loginuid(kuid_t loginuid)
{
    struct task_struct *task = current;
    kuid_t oldloginuid = task->loginuid;
    unsigned int oldsessionid = task->sessionid;
    unsigned int sessionid = ~0u;

    int rc = loginuid_change_allowed(loginuid);
    if (!rc) {
        if (uid_valid(loginuid))
            sessionid = (unsigned int)atomic_add_return(1, &session_id);
        task->sessionid = sessionid;
        task->loginuid = loginuid;
    }

    if (audit_enabled) {
        struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL_CTX, AUDIT_REC_LOGIN_UID);
        if (ab) {
            audit_log_format(ab, "pid=%d uid=%u", task->pid, global_uid(__task_cred(task)->uid));
            audit_log_task_context(ab);
            audit_log_format(ab, " old-auid=%u auid=%u old-ses=%u ses=%u res=%d", global_uid(oldloginuid),
                             global_uid(loginuid), oldsessionid, sessionid, !rc);
            audit_log_end(ab);
        }
    }
    return rc;
}

void audit_core_dumps(long signr)
{
    if (!audit_enabled || signr == SIGQUIT)
        return;
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL_CTX, AUDIT_REC_ABNORMAL_END);
    if (!ab)
        return;
    audit_log_task(ab);
    audit_log_format(ab, " sig=%ld", signr);
    audit_log_end(ab);
}

void __audit_seccomp(unsigned long syscall, long signr, int code)
{
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL_CTX, AUDIT_REC_SECCOMP);
    if (!ab)
        return;
    audit_log_task(ab);
    audit_log_format(ab, " sig=%ld syscall=%ld compat=%d ip=0x%lx code=0x%x", signr, (long)syscall, 0,
                     current_pt_regs()->ip, (unsigned)code);
    audit_log_end(ab);
}

} // extern "C"
