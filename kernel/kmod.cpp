// Usermode helpers and module requests.  umhelper_sem's readers exclude a
// change of the disable state; running_helpers lets a disabler wait for
// requests in flight; the exchange on a request's `complete` decides
// whether its caller or the helper side frees it.  khelper_wq is ordered,
// so helpers start one at a time, and the worker's vfork keeps it busy
// until the program has exec'd.
#include <tovix/binfmts.h>
#include <tovix/async.h>
#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/kmod.h>
#include <tovix/namei.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>
#include <tovix/wait_opts.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/signal.h>

namespace {

struct workqueue_struct *khelper_wq;

kernel_cap_t usermodehelper_bset = CAP_FULL_SET;
kernel_cap_t usermodehelper_inheritable = CAP_FULL_SET;
DEFINE_SPINLOCK(umh_sysctl_lock);

int usermodehelper_disabled = UMH_DISABLED;
DECLARE_RWSEM(umhelper_sem);
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);

atomic_t running_helpers;
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

// The khelper worker's vfork child while it is being started.
struct task_struct *kmod_thread_locker;

atomic_t kmod_concurrent;
int kmod_loop_msg;
constexpr int MAX_KMOD_CONCURRENT = 50;
constexpr unsigned long RUNNING_HELPERS_TIMEOUT = 1250; // 5 s of ticks

char *modprobe_env[] = {(char *)"HOME=/", (char *)"TERM=tovix",
                        (char *)"PATH=/sbin:/usr/sbin:/bin:/usr/bin", nullptr};

void helper_lock() { atomic_inc(&running_helpers); }

void helper_unlock()
{
    if (atomic_dec_and_test(&running_helpers))
        wake_up(&running_helpers_waitq);
}

// The caller is completed, or, if it gave up (killed), the request freed.
void umh_complete(struct subprocess_info *sub_info)
{
    struct completion *comp = __atomic_exchange_n(&sub_info->complete, (struct completion *)nullptr,
                                                  __ATOMIC_SEQ_CST);
    if (comp)
        complete(comp);
    else
        call_usermodehelper_freeinfo(sub_info);
}

// The exec thread: a clean signal and scheduling state, the helper
// capability sets, then the program.
int ____call_usermodehelper(void *data)
{
    auto *sub_info = (struct subprocess_info *)data;
    int retval;

    spin_lock_irq(&current->sighand->siglock);
    flush_signal_handlers(current, 1);
    spin_unlock_irq(&current->sighand->siglock);
    set_cpus_allowed_ptr(current, cpu_possible_mask);
    set_user_nice(current, 0);

    retval = -ENOMEM;
    struct cred *new_cred = prepare_kernel_cred(current);
    if (!new_cred)
        goto fail;
    spin_lock(&umh_sysctl_lock);
    for (unsigned i = 0; i < 2; i++) {
        new_cred->cap_bset.cap[i] &= usermodehelper_bset.cap[i];
        new_cred->cap_inheritable.cap[i] &= usermodehelper_inheritable.cap[i];
    }
    spin_unlock(&umh_sysctl_lock);

    if (sub_info->init) {
        retval = sub_info->init(sub_info, new_cred);
        if (retval) {
            abort_creds(new_cred);
            goto fail;
        }
    }
    commit_creds(new_cred);

    retval = do_execve(getname_kernel(sub_info->path), (const char *const *)sub_info->argv,
                       (const char *const *)sub_info->envp);
    if (!retval)
        return 0;

fail:
    sub_info->retval = retval;
    do_exit(0);
}

int call_helper(void *data)
{
    // The worker waits in its vfork until this has exec'd or exited.
    kmod_thread_locker = current;
    return ____call_usermodehelper(data);
}

// Forks the exec thread and reaps it, so that its exit status is known.
int wait_for_helper(void *data)
{
    auto *sub_info = (struct subprocess_info *)data;
    // wait4 reports the status only while SIGCHLD is not ignored.
    kernel_sigaction(SIGCHLD, SIG_DFL);
    long pid = kernel_thread(____call_usermodehelper, sub_info, SIGCHLD);
    if (pid < 0) {
        sub_info->retval = (int)pid;
    } else {
        int ret = -ECHILD;
        // A kernel thread's own stack: reachable through its address limit.
        sys_wait4((int)pid, (int __user *)&ret, 0, nullptr);
        // 0 leaves the exec thread's own error in place.
        if (ret)
            sub_info->retval = ret;
    }
    umh_complete(sub_info);
    do_exit(0);
}

void __call_usermodehelper(struct work_struct *work)
{
    auto *sub_info = container_of(work, struct subprocess_info, work);
    int wait = sub_info->wait & ~UMH_KILLABLE;
    long pid;

    if (wait == UMH_WAIT_PROC) {
        pid = kernel_thread(wait_for_helper, sub_info, CLONE_FS | CLONE_FILES | SIGCHLD);
    } else {
        pid = kernel_thread(call_helper, sub_info, CLONE_VFORK | SIGCHLD);
        kmod_thread_locker = nullptr;
    }

    switch (wait) {
    case UMH_NO_WAIT:
        call_usermodehelper_freeinfo(sub_info);
        break;
    case UMH_WAIT_PROC:
        if (pid > 0)
            break;
        [[fallthrough]];
    case UMH_WAIT_EXEC:
        if (pid < 0)
            sub_info->retval = (int)pid;
        umh_complete(sub_info);
    }
}

void free_modprobe_argv(struct subprocess_info *info)
{
    kfree(info->argv[3]); // the module name's copy
    kfree(info->argv);
}

int call_modprobe(char *module_name, int wait)
{
    auto **argv = (char **)kmalloc(sizeof(char *) * 5, GFP_KERNEL_CTX);
    if (!argv)
        return -ENOMEM;
    char *module = kstrdup(module_name, GFP_KERNEL_CTX);
    if (!module) {
        kfree(argv);
        return -ENOMEM;
    }
    argv[0] = modprobe_path;
    argv[1] = (char *)"-q";
    argv[2] = (char *)"--";
    argv[3] = module;
    argv[4] = nullptr;
    struct subprocess_info *info = call_usermodehelper_setup(modprobe_path, argv, modprobe_env,
                                                             GFP_KERNEL_CTX, nullptr,
                                                             free_modprobe_argv, nullptr);
    if (!info) {
        kfree(module);
        kfree(argv);
        return -ENOMEM;
    }
    return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

int max_modprobes() { return max_threads / 2 < MAX_KMOD_CONCURRENT ? max_threads / 2 : MAX_KMOD_CONCURRENT; }

} // namespace

extern "C" {

char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";

void call_usermodehelper_freeinfo(struct subprocess_info *info)
{
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
}

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp,
                                                  gfp_t gfp_mask,
                                                  int (*init)(struct subprocess_info *, struct cred *),
                                                  void (*cleanup)(struct subprocess_info *), void *data)
{
    auto *sub_info = (struct subprocess_info *)kzalloc(sizeof(struct subprocess_info), gfp_mask);
    if (!sub_info)
        return nullptr;
    INIT_WORK(&sub_info->work, __call_usermodehelper);
    sub_info->path = path;
    sub_info->argv = argv;
    sub_info->envp = envp;
    sub_info->init = init;
    sub_info->cleanup = cleanup;
    sub_info->data = data;
    return sub_info;
}

int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait)
{
    struct completion done;
    int retval = 0;

    if (!sub_info->path) {
        call_usermodehelper_freeinfo(sub_info);
        return -EINVAL;
    }
    helper_lock();
    if (!khelper_wq || usermodehelper_disabled) {
        retval = -EBUSY;
        goto out;
    }
    // The worker's vfork child waiting on the worker would never wake.
    if (wait != UMH_NO_WAIT && current == kmod_thread_locker) {
        retval = -EBUSY;
        goto out;
    }

    init_completion(&done);
    sub_info->complete = wait == UMH_NO_WAIT ? nullptr : &done;
    sub_info->wait = wait;
    queue_work(khelper_wq, &sub_info->work);
    if (wait == UMH_NO_WAIT) // the work frees it
        goto unlock;

    if (wait & UMH_KILLABLE) {
        retval = wait_for_completion_killable(&done);
        if (!retval)
            goto wait_done;
        // Killed: the helper side frees it, unless it already finished.
        if (__atomic_exchange_n(&sub_info->complete, (struct completion *)nullptr, __ATOMIC_SEQ_CST))
            goto unlock;
    }
    wait_for_completion(&done);
wait_done:
    retval = sub_info->retval;
out:
    call_usermodehelper_freeinfo(sub_info);
unlock:
    helper_unlock();
    return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
    gfp_t gfp = wait == UMH_NO_WAIT ? GFP_ATOMIC_CTX : GFP_KERNEL_CTX;
    struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp, gfp, nullptr, nullptr, nullptr);
    if (!info)
        return -ENOMEM;
    return call_usermodehelper_exec(info, wait);
}

int __request_module(bool wait, const char *fmt, ...)
{
    char module_name[MODULE_NAME_LEN];

    // An async-init thread waiting for modprobe can deadlock module loading.
    WARN_ON_ONCE(wait && current_is_async());
    if (!modprobe_path[0])
        return 0;

    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
    va_end(args);
    if (len >= MODULE_NAME_LEN)
        return -ENAMETOOLONG;
    int ret = security_kernel_module_request(module_name);
    if (ret)
        return ret;

    atomic_inc(&kmod_concurrent);
    if (atomic_read(&kmod_concurrent) > max_modprobes()) {
        if (kmod_loop_msg < 5) {
            printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
            kmod_loop_msg++;
        }
        atomic_dec(&kmod_concurrent);
        return -ENOMEM;
    }
    ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
    atomic_dec(&kmod_concurrent);
    return ret;
}

int usermodehelper_read_trylock(void)
{
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    int ret = 0;
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, (int)TASK_INTERRUPTIBLE);
        if (!usermodehelper_disabled)
            break;
        if (usermodehelper_disabled == UMH_DISABLED)
            ret = -EAGAIN;
        up_read(&umhelper_sem);
        if (ret)
            break;
        schedule();
        try_to_freeze();
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
    if (timeout < 0)
        return -EINVAL;
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, (int)TASK_UNINTERRUPTIBLE);
        if (!usermodehelper_disabled)
            break;
        up_read(&umhelper_sem);
        timeout = schedule_timeout(timeout);
        if (!timeout)
            break;
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return timeout;
}

void usermodehelper_read_unlock(void) { up_read(&umhelper_sem); }

void __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    wake_up(&usermodehelper_disabled_waitq);
    up_write(&umhelper_sem);
}

int __usermodehelper_disable(enum umh_disable_depth depth)
{
    if (!depth)
        return -EINVAL;
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    up_write(&umhelper_sem);

    // From here no new helper starts; wait for the running ones.
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    long left = (long)RUNNING_HELPERS_TIMEOUT;
    for (;;) {
        prepare_to_wait(&running_helpers_waitq, &wait, (int)TASK_UNINTERRUPTIBLE);
        if (atomic_read(&running_helpers) == 0 || !left)
            break;
        left = schedule_timeout(left);
    }
    finish_wait(&running_helpers_waitq, &wait);
    if (atomic_read(&running_helpers) == 0)
        return 0;
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    return -EAGAIN;
}

void usermodehelper_init(void)
{
    khelper_wq = alloc_ordered_workqueue("khelper", WQ_MEM_RECLAIM);
    BUG_ON(!khelper_wq);
}

} // extern "C"

// ---- kernel.usermodehelper: the helpers' capability sets

namespace {

// Two words, least significant first.  Written values can only take
// capabilities away.
int proc_cap_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
        return -EPERM;

    unsigned long cap_array[_KERNEL_CAPABILITY_U32S];
    // The entry's data is the set it shows.
    auto *set = (kernel_cap_t *)table->data;
    spin_lock(&umh_sysctl_lock);
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
        cap_array[i] = set->cap[i];
    spin_unlock(&umh_sysctl_lock);

    struct ctl_table t = *table;
    t.data = cap_array;
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0)
        return err;

    if (write) {
        spin_lock(&umh_sysctl_lock);
        for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
            set->cap[i] &= (u32)cap_array[i];
        spin_unlock(&umh_sysctl_lock);
    }
    return 0;
}

} // namespace

extern "C" {

struct ctl_table usermodehelper_table[] = {
    {.procname = "bset", .data = &usermodehelper_bset, .maxlen = _KERNEL_CAPABILITY_U32S * sizeof(unsigned long),
     .mode = 0600, .proc_handler = proc_cap_handler},
    {.procname = "inheritable", .data = &usermodehelper_inheritable, .maxlen = _KERNEL_CAPABILITY_U32S * sizeof(unsigned long),
     .mode = 0600, .proc_handler = proc_cap_handler},
    {},
};

} // extern "C"
