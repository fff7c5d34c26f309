// Signal sets and the send side of signals.
//
// A pending signal lives in a `sigpending` (a task's own, or its thread
// group's shared one) with an optional queued record.  Every read or write
// of pending sets, blocked masks, actions and job-control state happens with
// the sighand's `siglock` held and interrupts disabled; the routines below
// that say "siglock held" assert it where they can.  The set arithmetic is
// portable and pure: the host tests use it as it is.
#pragma once

#include <tovix/signal_types.h>
#include <tovix/types.h>

#ifndef __user
#define __user
#endif

// ---------------------------------------------------------------- sets
// Signal numbers are 1.._NSIG; callers check the range first.
static inline unsigned int sig_word(int sig) { return (unsigned int)(sig - 1) / _NSIG_BPW; }
static inline unsigned int sig_bit(int sig) { return 1u << ((unsigned int)(sig - 1) % _NSIG_BPW); }
static inline unsigned int sigmask(int sig) { return sig_bit(sig); } // signals 1..32 only

static inline void sigaddset(sigset_t *set, int sig) { set->sig[sig_word(sig)] |= sig_bit(sig); }
static inline void sigdelset(sigset_t *set, int sig) { set->sig[sig_word(sig)] &= ~sig_bit(sig); }
static inline bool sigismember(const sigset_t *set, int sig) { return set->sig[sig_word(sig)] & sig_bit(sig); }
static inline void sigemptyset(sigset_t *set) { set->sig[0] = set->sig[1] = 0; }
static inline void sigfillset(sigset_t *set) { set->sig[0] = set->sig[1] = ~0u; }
static inline bool sigisemptyset(const sigset_t *set) { return (set->sig[0] | set->sig[1]) == 0; }
static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
    r->sig[0] = a->sig[0] | b->sig[0];
    r->sig[1] = a->sig[1] | b->sig[1];
}
static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
    r->sig[0] = a->sig[0] & b->sig[0];
    r->sig[1] = a->sig[1] & b->sig[1];
}
// r = a & ~b
static inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
    r->sig[0] = a->sig[0] & ~b->sig[0];
    r->sig[1] = a->sig[1] & ~b->sig[1];
}
static inline void signotset(sigset_t *set)
{
    set->sig[0] = ~set->sig[0];
    set->sig[1] = ~set->sig[1];
}
static inline bool sigequalsets(const sigset_t *a, const sigset_t *b)
{
    return a->sig[0] == b->sig[0] && a->sig[1] == b->sig[1];
}
// Signals 1..32 given as a mask of the first word.
static inline void sigaddsetmask(sigset_t *set, unsigned int mask) { set->sig[0] |= mask; }
static inline void sigdelsetmask(sigset_t *set, unsigned int mask) { set->sig[0] &= ~mask; }
static inline bool sigtestsetmask(const sigset_t *set, unsigned int mask) { return (set->sig[0] & mask) != 0; }
static inline void siginitset(sigset_t *set, unsigned int mask)
{
    set->sig[0] = mask;
    set->sig[1] = 0;
}
static inline void siginitsetinv(sigset_t *set, unsigned int mask)
{
    set->sig[0] = ~mask;
    set->sig[1] = ~0u;
}

// ---------------------------------------------------------------- classes
// The classes cover the standard signals only: a real-time signal is in none.
#define SYNCHRONOUS_MASK                                                                   \
    (sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGFPE) | \
     sigmask(SIGSYS))
#define SIG_KERNEL_ONLY_MASK (sigmask(SIGKILL) | sigmask(SIGSTOP))
#define SIG_KERNEL_STOP_MASK (sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU))
#define SIG_KERNEL_COREDUMP_MASK                                                               \
    (sigmask(SIGQUIT) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGABRT) | sigmask(SIGFPE) | \
     sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGSYS) | sigmask(SIGXCPU) | sigmask(SIGXFSZ))
#define SIG_KERNEL_IGNORE_MASK (sigmask(SIGCONT) | sigmask(SIGCHLD) | sigmask(SIGWINCH) | sigmask(SIGURG))

static inline bool siginmask(int sig, unsigned int mask) { return sig < SIGRTMIN && (sigmask(sig) & mask); }
static inline bool sig_kernel_only(int sig) { return siginmask(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_coredump(int sig) { return siginmask(sig, SIG_KERNEL_COREDUMP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return siginmask(sig, SIG_KERNEL_IGNORE_MASK); }
static inline bool sig_kernel_stop(int sig) { return siginmask(sig, SIG_KERNEL_STOP_MASK); }
static inline bool sig_fatal_default(int sig)
{
    return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig);
}
static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

// The next signal to take among `pending` outside `mask`: in the first word
// a synchronous one (a fault the task is running into) before the lowest
// numbered; then the lowest real-time one; 0 if none.
static inline int next_signal_in(const sigset_t *pending, const sigset_t *mask)
{
    unsigned int x = pending->sig[0] & ~mask->sig[0];
    if (x) {
        if (x & SYNCHRONOUS_MASK)
            x &= SYNCHRONOUS_MASK;
        return __builtin_ctz(x) + 1;
    }
    x = pending->sig[1] & ~mask->sig[1];
    return x ? __builtin_ctz(x) + 1 + _NSIG_BPW : 0;
}

// A record the kernel made (positive code) rather than a user.
static inline bool si_fromuser(const struct siginfo *info)
{
    return info == SIGINFO_NONE || (info != SIGINFO_KERNEL && info != SIGINFO_FORCED && info->si_code <= 0);
}
static inline bool is_si_special(const struct siginfo *info) { return info <= SIGINFO_FORCED; }

#ifndef TOVIX_HOST
struct task_struct;
struct pid;
struct pt_regs;

// What the return to user mode delivers: the signal, its record and a copy
// of its action as it was when the signal was taken.
struct ksignal {
    struct k_sigaction ka;
    siginfo_t info;
    int sig;
};

extern "C" {

extern int print_fatal_signals;

void signals_init(void);

// ---- queueing (siglock of t held)
int send_signal(int sig, struct siginfo *info, struct task_struct *t, int group);
int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group, int from_ancestor_ns);
int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
void signal_wake_up_state(struct task_struct *t, unsigned int state);
int recalc_sigpending_tsk(struct task_struct *t);
void recalc_sigpending(void);
void recalc_sigpending_and_wake(struct task_struct *t);

// ---- preallocated entries of POSIX timers
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group);

// ---- maintenance
void flush_sigqueue(struct sigpending *queue);
void __flush_signals(struct task_struct *t);
void flush_signals(struct task_struct *t);
int flush_sigqueue_mask(const sigset_t *mask, struct sigpending *q);
void __flush_itimer_signals(struct sigpending *pending);
void flush_itimer_signals(void);
void flush_signal_handlers(struct task_struct *t, int force_default);
void ignore_signals(struct task_struct *t);
void kernel_sigaction(int sig, __sighandler_t action);
int unhandled_signal(struct task_struct *tsk, int sig);
void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask);
void unblock_all_signals(void);

// ---- taking signals (siglock held)
int dequeue_signal(struct task_struct *tsk, const sigset_t *mask, struct siginfo *info);

// ---- sending entry points
int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group);
int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t);
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
int kill_pgrp(struct pid *pid, int sig, int priv);
int kill_pid(struct pid *pid, int sig, int priv);
int force_sig_info(int sig, struct siginfo *info, struct task_struct *t);
void force_sig(int sig, struct task_struct *p);
int force_sigsegv(int sig, struct task_struct *p);
int zap_other_threads(struct task_struct *p);

// ---- blocking, exit and reports to parents
void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
void set_current_blocked(sigset_t *newset);
void retarget_shared_pending(struct task_struct *tsk, sigset_t *which);
void exit_signals(struct task_struct *tsk);
bool do_notify_parent(struct task_struct *tsk, int sig);
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);

// ---- delivery, on the current task's way back to user mode
// The signal to handle (info and return_ka filled) or 0; may stop the
// task, or end it (a fatal default action) and not return.
int get_signal_to_deliver(struct siginfo *info, struct k_sigaction *return_ka, struct pt_regs *regs, void *cookie);
// After the handler's frame was built (failed: it could not be).
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
void signal_delivered(int sig, struct siginfo *info, struct k_sigaction *ka, struct pt_regs *regs, int stepping);

// ---- the system calls' kernel halves (the current task's)
int kill_proc_info(int sig, struct siginfo *info, int pid);
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
int do_sigpending(void __user *set, unsigned long sigsetsize);
// Sleeps with `set` blocked until a signal is pending: -ERESTARTNOHAND,
// with the old mask to come back on the way to user mode.
int sigsuspend(sigset_t *set);
int do_sigtimedwait(const sigset_t *which, struct siginfo *info, const struct timespec *ts);
// sp: the user stack pointer, to tell whether the stack is in use.
int do_sigaltstack(const stack_t __user *uss, stack_t __user *uoss, unsigned long sp);
int restore_altstack(const stack_t __user *uss);
int __save_altstack(stack_t __user *uss, unsigned long sp);

// ---- system calls
struct timespec;
long sys_restart_syscall(void);
long sys_pause(void);
long sys_kill(int pid, int sig);
long sys_tkill(int pid, int sig);
long sys_tgkill(int tgid, int pid, int sig);
long sys_rt_sigqueueinfo(int pid, int sig, siginfo_t __user *uinfo);
long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo_t __user *uinfo);
long sys_signal(int sig, __sighandler_t handler);
long sys_sigaction(int sig, const struct old_sigaction __user *act, struct old_sigaction __user *oact);
long sys_rt_sigaction(int sig, const struct sigaction __user *act, struct sigaction __user *oact, size_t sigsetsize);
long sys_sgetmask(void);
long sys_ssetmask(int newmask);
long sys_sigprocmask(int how, old_sigset_t __user *nset, old_sigset_t __user *oset);
long sys_rt_sigprocmask(int how, sigset_t __user *nset, sigset_t __user *oset, size_t sigsetsize);
long sys_sigpending(old_sigset_t __user *set);
long sys_rt_sigpending(sigset_t __user *set, size_t sigsetsize);
long sys_sigsuspend(int unused1, int unused2, old_sigset_t mask);
long sys_rt_sigsuspend(sigset_t __user *unewset, size_t sigsetsize);
long sys_rt_sigtimedwait(const sigset_t __user *uthese, siginfo_t __user *uinfo, const struct timespec __user *uts,
                         size_t sigsetsize);
long sys_sigaltstack(const stack_t __user *uss, stack_t __user *uoss);

} // extern "C"
#endif
