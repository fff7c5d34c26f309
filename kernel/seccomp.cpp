// Secure computing: strict mode's four calls, and filter mode's chain of
// classic programs run over a record of each system call.  The entry code
// calls __secure_computing for a task with TIF_SECCOMP set, before the
// call runs.
//
// Only the task itself installs filters on its own chain and only it reads
// the chain (at system-call entry and at fork), so the chain needs no lock;
// the counts are atomic because children share older filters.
#include <tovix/auditsc.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/filter.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/seccomp.h>
#include <tovix/security.h>
#include <tovix/siginfo_user.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/ptrace.h>
#include <tovix/x86/ptrace.h>

struct seccomp_filter {
    atomic_t usage; // tasks and newer filters pointing here
    struct seccomp_filter *prev;
    struct sk_filter *prog; // internal form
};

extern "C" void disable_TSC(void);

namespace {

void populate_seccomp_data(struct seccomp_data *sd)
{
    const struct pt_regs *regs = current_pt_regs();
    sd->nr = (int)regs->orig_ax;
    sd->arch = AUDIT_ARCH_I386;
    sd->instruction_pointer = regs->ip;
    sd->args[0] = regs->bx;
    sd->args[1] = regs->cx;
    sd->args[2] = regs->dx;
    sd->args[3] = regs->si;
    sd->args[4] = regs->di;
    sd->args[5] = regs->bp;
}

// The lowest action wins; among equal actions the newest filter's data.
u32 seccomp_run_filters(void)
{
    struct seccomp_filter *f = READ_ONCE(current->seccomp.filter);
    if (!f) {
        WARN_ON(1); // filter mode with nothing installed: kill
        return SECCOMP_RET_KILL;
    }
    struct seccomp_data sd;
    populate_seccomp_data(&sd);
    u32 ret = SECCOMP_RET_ALLOW;
    for (; f; f = f->prev) {
        u32 cur = SK_RUN_FILTER(f->prog, &sd);
        if ((cur & SECCOMP_RET_ACTION) < (ret & SECCOMP_RET_ACTION))
            ret = cur;
    }
    return ret;
}

void seccomp_send_sigsys(int syscall, int reason)
{
    struct siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = SIGSYS;
    info.si_errno = reason;
    info.si_code = SICLASS_SYS | SYS_SECCOMP;
    info.si_call_addr = (void *)current_pt_regs()->ip;
    info.si_syscall = syscall;
    info.si_arch = AUDIT_ARCH_I386;
    force_sig_info(SIGSYS, &info, current);
}

void free_seccomp_filter(struct seccomp_filter *f)
{
    sk_filter_free(f->prog);
    kfree(f);
}

long seccomp_attach_filter(const struct sock_fprog *fprog)
{
    if (fprog->len == 0 || fprog->len > BPF_MAXINSNS)
        return -EINVAL;

    // The whole chain runs on every call: bound its length.
    unsigned long total = fprog->len;
    for (struct seccomp_filter *f = current->seccomp.filter; f; f = f->prev)
        total += f->prog->len + SECCOMP_FILTER_OVERHEAD;
    if (total > SECCOMP_MAX_PATH_INSNS)
        return -ENOMEM;

    // A filter can make a privileged program misbehave; unless exec can no
    // longer grant privileges, installing one is a privilege of its own.
    if (!current->no_new_privs &&
        security_capable_noaudit(current_cred(), current_user_ns(), CAP_SYS_ADMIN) != 0)
        return -EACCES;

    size_t fp_size = fprog->len * sizeof(struct sock_filter);
    auto *fp = static_cast<struct sock_filter *>(kmalloc(fp_size, GFP_KERNEL_CTX));
    if (!fp)
        return -ENOMEM;

    long ret = -EFAULT;
    int new_len = 0;
    struct seccomp_filter *filter = nullptr;
    if (copy_from_user(fp, fprog->filter, fp_size))
        goto free_prog;
    ret = sk_chk_filter(fp, fprog->len);
    if (ret)
        goto free_prog;
    ret = seccomp_check_filter(fp, fprog->len);
    if (ret)
        goto free_prog;
    ret = sk_convert_filter(fp, fprog->len, nullptr, &new_len);
    if (ret)
        goto free_prog;

    ret = -ENOMEM;
    filter = static_cast<struct seccomp_filter *>(kzalloc(sizeof(*filter), GFP_KERNEL_CTX));
    if (!filter)
        goto free_prog;
    filter->prog = static_cast<struct sk_filter *>(kzalloc(sk_filter_size((unsigned int)new_len), GFP_KERNEL_CTX));
    if (!filter->prog)
        goto free_filter;
    ret = sk_convert_filter(fp, fprog->len, filter->prog->insnsi, &new_len);
    if (ret)
        goto free_filter;
    kfree(fp);

    atomic_set(&filter->usage, 1);
    atomic_set(&filter->prog->refcnt, 1);
    filter->prog->len = (u32)new_len;
    sk_filter_select_runtime(filter->prog);

    // The task's reference on its old newest filter passes to the new one.
    filter->prev = current->seccomp.filter;
    WRITE_ONCE(current->seccomp.filter, filter);
    return 0;

free_filter:
    kfree(filter->prog);
    kfree(filter);
free_prog:
    kfree(fp);
    return ret;
}

long seccomp_attach_user_filter(char __user *user_filter)
{
    struct sock_fprog fprog;
    if (copy_from_user(&fprog, user_filter, sizeof(fprog)))
        return -EFAULT;
    return seccomp_attach_filter(&fprog);
}

// A kill is always recorded; a skipped call only for an audited task.
void audit_seccomp(int this_syscall, long signr, u32 action)
{
    if (signr || !audit_dummy_context())
        __audit_seccomp((unsigned long)this_syscall, signr, (int)action);
}

constexpr int strict_calls[] = SECCOMP_STRICT_CALLS;

} // namespace

extern "C" {

void get_seccomp_filter(struct task_struct *tsk)
{
    struct seccomp_filter *f = tsk->seccomp.filter;
    if (f)
        atomic_inc(&f->usage);
}

void put_seccomp_filter(struct task_struct *tsk)
{
    struct seccomp_filter *f = tsk->seccomp.filter;
    // Iterative: a long chain freed at once must not recurse.
    while (f && atomic_dec_and_test(&f->usage)) {
        struct seccomp_filter *prev = f->prev;
        free_seccomp_filter(f);
        f = prev;
    }
}

int __secure_computing(int this_syscall)
{
    int exit_sig = 0;
    u32 action = SECCOMP_RET_KILL;
    struct pt_regs *regs = current_pt_regs();

    switch (current->seccomp.mode) {
    case SECCOMP_MODE_STRICT:
        for (const int *c = strict_calls; *c; c++) {
            if (*c == this_syscall)
                return 0;
        }
        exit_sig = SIGKILL;
        break;
    case SECCOMP_MODE_FILTER: {
        u32 ret = seccomp_run_filters();
        u32 data = ret & SECCOMP_RET_DATA;
        action = ret & SECCOMP_RET_ACTION;
        switch (action) {
        case SECCOMP_RET_ERRNO:
            regs->ax = (unsigned long)-(long)data;
            goto skip;
        case SECCOMP_RET_TRAP:
            // The handler sees the registers as they were at entry.
            regs->ax = regs->orig_ax;
            seccomp_send_sigsys(this_syscall, (int)data);
            goto skip;
        case SECCOMP_RET_TRACE:
            // Only a tracer that asked for seccomp events can take the
            // call over; without one the call fails.
            if (!ptrace_event_enabled(current, PTRACE_EVENT_SECCOMP)) {
                regs->ax = (unsigned long)-ENOSYS;
                goto skip;
            }
            ptrace_event(PTRACE_EVENT_SECCOMP, data);
            // Killed while stopped: the call is not made.
            if (fatal_signal_pending(current))
                break;
            // The tracer cancels the call by setting its number to -1;
            // otherwise the call (perhaps rewritten) goes on.
            if ((long)regs->orig_ax < 0)
                goto skip;
            return 0;
        case SECCOMP_RET_ALLOW:
            return 0;
        default: // kill, and every action nobody knows
            break;
        }
        exit_sig = SIGSYS;
        break;
    }
    default:
        BUG();
    }

    audit_seccomp(this_syscall, exit_sig, action);
    do_exit(exit_sig);

skip:
    audit_seccomp(this_syscall, 0, action);
    return -1;
}

long prctl_get_seccomp(void) { return current->seccomp.mode; }

long prctl_set_seccomp(unsigned long seccomp_mode, char __user *filter)
{
    if (current->seccomp.mode && (unsigned long)current->seccomp.mode != seccomp_mode)
        return -EINVAL;

    switch (seccomp_mode) {
    case SECCOMP_MODE_STRICT:
        disable_TSC();
        break;
    case SECCOMP_MODE_FILTER: {
        long ret = seccomp_attach_user_filter(filter);
        if (ret)
            return ret;
        break;
    }
    default:
        return -EINVAL;
    }

    WRITE_ONCE(current->seccomp.mode, (int)seccomp_mode);
    set_tsk_thread_flag(current, TIF_SECCOMP);
    return 0;
}

} // extern "C"
