// Usermode helpers and module requests.  No program can be loaded yet, so
// every exec fails with program loading's error; what is shown is which
// result reaches the caller, and that each request is freed exactly once
// (its cleanup counted) whoever frees it.
#include <tovix/completion.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/kmod.h>
#include <tovix/ktest.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/wait_opts.h>
#include <uapi/tovix/wait.h>
#include <uapi/tovix/signal.h>

namespace {

// What do_execve answers while nothing can be loaded.
constexpr int EXEC_ERROR = -ENOENT;

char *helper_argv[] = {(char *)"/sbin/helper", nullptr};
char *helper_envp[] = {(char *)"HOME=/", nullptr};

int cleanups;

void count_cleanup(struct subprocess_info *) { __atomic_fetch_add(&cleanups, 1, __ATOMIC_SEQ_CST); }

bool cleanups_reach(int n, unsigned long ticks)
{
    unsigned long end = jiffies + ticks;
    while (__atomic_load_n(&cleanups, __ATOMIC_SEQ_CST) < n && time_before(jiffies, end))
        msleep(1);
    return __atomic_load_n(&cleanups, __ATOMIC_SEQ_CST) == n;
}

int init_fails(struct subprocess_info *, struct cred *) { return -EPERM; }

struct subprocess_info *counted_request(const char *path, int (*init)(struct subprocess_info *, struct cred *))
{
    return call_usermodehelper_setup(path, helper_argv, helper_envp, GFP_KERNEL_CTX, init, count_cleanup,
                                     nullptr);
}

// ---- The khelper workqueue's rescuer is the thread that names it.

void khelper_thread_exists(ktest *t)
{
    bool found = false;
    task_struct *p;
    rcu_read_lock();
    for_each_process(p) {
        if (strcmp(p->comm, "khelper") == 0)
            found = true;
    }
    rcu_read_unlock();
    KT_EXPECT(t, found);
}

// ---- Refused requests: disabled helpers, no path.

void refused_requests(ktest *t)
{
    cleanups = 0;
    KT_EXPECT_EQ(t, __usermodehelper_disable(UMH_ENABLED), -EINVAL);
    KT_EXPECT_EQ(t, usermodehelper_disable(), 0);
    KT_EXPECT_EQ(t, usermodehelper_read_trylock(), -EAGAIN);
    static const int modes[] = {UMH_NO_WAIT, UMH_WAIT_EXEC, UMH_WAIT_PROC, UMH_WAIT_PROC | UMH_KILLABLE};
    for (int wait : modes) {
        int ret = call_usermodehelper_exec(counted_request("/sbin/helper", nullptr), wait);
        if (ret != -EBUSY)
            ktest_fail(t, __FILE__, __LINE__, "disabled, wait %d: %d, not -EBUSY", wait, ret);
    }
    __usermodehelper_set_disable_depth(UMH_FREEZING);
    KT_EXPECT_EQ(t, call_usermodehelper_exec(counted_request("/sbin/helper", nullptr), UMH_WAIT_EXEC), -EBUSY);
    usermodehelper_enable();
    KT_EXPECT_EQ(t, usermodehelper_read_trylock(), 0);
    usermodehelper_read_unlock();
    KT_EXPECT_EQ(t, cleanups, 5);

    KT_EXPECT_EQ(t, call_usermodehelper_exec(counted_request(nullptr, nullptr), UMH_WAIT_PROC), -EINVAL);
    KT_EXPECT_EQ(t, call_usermodehelper(nullptr, helper_argv, helper_envp, UMH_WAIT_EXEC), -EINVAL);
    KT_EXPECT_EQ(t, cleanups, 6);
}

// ---- What each wait returns once the helper has run.

void results_by_wait_mode(ktest *t)
{
    static const struct {
        int wait;
        int (*init)(struct subprocess_info *, struct cred *);
        int want;
    } cases[] = {
        {UMH_NO_WAIT, nullptr, 0},
        {UMH_WAIT_EXEC, nullptr, EXEC_ERROR},
        {UMH_WAIT_PROC, nullptr, EXEC_ERROR},
        {UMH_WAIT_EXEC | UMH_KILLABLE, nullptr, EXEC_ERROR},
        {UMH_WAIT_PROC | UMH_KILLABLE, nullptr, EXEC_ERROR},
        {UMH_WAIT_EXEC, init_fails, -EPERM},
        {UMH_WAIT_PROC, init_fails, -EPERM},
    };
    for (const auto &c : cases) {
        cleanups = 0;
        int ret = call_usermodehelper_exec(counted_request("/sbin/helper", c.init), c.wait);
        if (ret != c.want)
            ktest_fail(t, __FILE__, __LINE__, "wait %d%s: %d, not %d", c.wait, c.init ? " (init fails)" : "", ret,
                       c.want);
        // A no-wait request is freed by the worker, later.
        if (!cleanups_reach(1, HZ))
            ktest_fail(t, __FILE__, __LINE__, "wait %d: freed %d times", c.wait, cleanups);
    }
    KT_EXPECT_EQ(t, call_usermodehelper("/sbin/helper", helper_argv, helper_envp, UMH_WAIT_PROC), EXEC_ERROR);
}

// ---- A killed killable caller returns at once; the helper frees the request.

struct blocked_init {
    struct completion in_init;
    struct completion release;
};
blocked_init gate;

int init_blocks(struct subprocess_info *, struct cred *)
{
    complete(&gate.in_init);
    wait_for_completion(&gate.release);
    return 0;
}

// A plain child of the suite runner: the kill leaves SIGKILL as its status,
// which the reaping here expects.
struct caller_state {
    int ret;
    bool returned;
};
caller_state caller_out;

int killable_caller(void *)
{
    caller_out.ret = call_usermodehelper_exec(counted_request("/sbin/helper", init_blocks),
                                              UMH_WAIT_PROC | UMH_KILLABLE);
    __atomic_store_n(&caller_out.returned, true, __ATOMIC_SEQ_CST);
    do_exit(0);
}

void killed_caller_leaves_request_to_helper(ktest *t)
{
    cleanups = 0;
    caller_out = {0, false};
    init_completion(&gate.in_init);
    init_completion(&gate.release);
    int pid = kernel_thread(killable_caller, nullptr, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;
    wait_for_completion(&gate.in_init);
    rcu_read_lock();
    task_struct *caller = find_task_by_vpid(pid);
    int sent = caller ? send_sig(SIGKILL, caller, 1) : -ESRCH;
    rcu_read_unlock();
    KT_EXPECT_EQ(t, sent, 0);
    // The caller returns while the helper still sits in its init.
    unsigned long end = jiffies + HZ;
    while (!__atomic_load_n(&caller_out.returned, __ATOMIC_SEQ_CST) && time_before(jiffies, end))
        msleep(1);
    KT_EXPECT(t, caller_out.returned);
    KT_EXPECT_EQ(t, caller_out.ret, -ERESTARTSYS);
    KT_EXPECT_EQ(t, __atomic_load_n(&cleanups, __ATOMIC_SEQ_CST), 0);
    complete(&gate.release);
    KT_EXPECT(t, cleanups_reach(1, HZ));
    // Freed once only: nothing more comes.
    msleep(20);
    KT_EXPECT_EQ(t, cleanups, 1);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, __WALL, nullptr), pid);
    KT_EXPECT_EQ(t, status, SIGKILL);
}

// ---- Module requests: the name's length, an empty modprobe path.

void module_request_names(ktest *t)
{
    char name[64];
    memset(name, 'm', sizeof(name));
    name[59] = '\0';
    KT_EXPECT_EQ(t, request_module("%s", name), EXEC_ERROR);
    KT_EXPECT_EQ(t, request_module_nowait("%s", name), EXEC_ERROR);
    KT_EXPECT_EQ(t, request_module("%.58s%c", name, 'x'), EXEC_ERROR);
    name[59] = 'm';
    name[60] = '\0';
    KT_EXPECT_EQ(t, request_module("%s", name), -ENAMETOOLONG);
    KT_EXPECT_EQ(t, request_module("%.59s%d", name, 7), -ENAMETOOLONG);
}

void empty_modprobe_path_does_nothing(ktest *t)
{
    char saved[KMOD_PATH_LEN];
    memcpy(saved, modprobe_path, sizeof(saved));
    modprobe_path[0] = '\0';
    char name[64];
    memset(name, 'm', 60);
    name[60] = '\0';
    // Nothing is even formatted: a name too long is not refused.
    int short_ret = request_module("x");
    int long_ret = request_module("%s", name);
    memcpy(modprobe_path, saved, sizeof(saved));
    KT_EXPECT_EQ(t, short_ret, 0);
    KT_EXPECT_EQ(t, long_ret, 0);
}

} // namespace

KTEST_SUITE(kmod, KTEST_CASE(khelper_thread_exists), KTEST_CASE(refused_requests),
            KTEST_CASE(results_by_wait_mode), KTEST_CASE(killed_caller_leaves_request_to_helper),
            KTEST_CASE(module_request_names), KTEST_CASE(empty_modprobe_path_does_nothing));
