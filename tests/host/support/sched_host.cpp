// Host stand-in for the scheduler calls of the sleeping locks: every host
// thread is a task with its own task record and thread_info, and sleeping
// is waiting until a waker sets the task running again.  The state test
// and the state change share one host lock, so a wake-up that lands
// between a sleeper's state store and its schedule() makes schedule()
// return at once, exactly the guarantee the kernel's sleepers rely on.
// Timeouts count host milliseconds as jiffies.
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <mutex>
#include <thread>

#include "../../../kernel/locking/sched_calls.h"
#include "host_sched.h"

namespace {

std::mutex g_lock;
std::condition_variable g_wake;

struct host_task {
    thread_info ti{};
    task_struct task{};
    host_task()
    {
        task.stack = &ti;
        task.prio = 120;
        ti.task = &task;
    }
};

thread_local host_task t_self;
std::atomic<int> g_sleeps{0};

} // namespace

extern "C" {

struct task_struct *host_current_task(void) { return &t_self.task; }

void schedule(void)
{
    std::unique_lock<std::mutex> l(g_lock);
    if (t_self.task.state != TASK_RUNNING)
        g_sleeps++;
    while (t_self.task.state != TASK_RUNNING)
        g_wake.wait(l);
}

void schedule_preempt_disabled(void) { schedule(); }

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    std::unique_lock<std::mutex> l(g_lock);
    if (t_self.task.state != TASK_RUNNING)
        g_sleeps++;
    while (t_self.task.state != TASK_RUNNING) {
        if (g_wake.wait_until(l, until) == std::cv_status::timeout) {
            t_self.task.state = TASK_RUNNING;
            return 0;
        }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return left.count() > 0 ? (long)left.count() : 1;
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
    std::lock_guard<std::mutex> l(g_lock);
    if (!(p->state & (long)state))
        return 0;
    p->state = TASK_RUNNING;
    g_wake.notify_all();
    return 1;
}

int wake_up_process(struct task_struct *p) { return wake_up_state(p, TASK_NORMAL); }

void get_task_struct(struct task_struct *) {}
void put_task_struct(struct task_struct *) {}

} // extern "C"

int host_sleeps(void) { return g_sleeps.load(); }

void host_set_signal_pending(struct task_struct *p, bool on)
{
    auto *ti = static_cast<thread_info *>(p->stack);
    if (on)
        __atomic_or_fetch(&ti->flags, 1u << TIF_SIGPENDING, __ATOMIC_SEQ_CST);
    else
        __atomic_and_fetch(&ti->flags, ~(1u << TIF_SIGPENDING), __ATOMIC_SEQ_CST);
}

long host_task_state(struct task_struct *p)
{
    std::lock_guard<std::mutex> l(g_lock);
    return p->state;
}

// A spinning host thread yields as well as pausing: see arch_cpu_relax.
extern "C" void host_cpu_relax(void)
{
    __builtin_ia32_pause();
    std::this_thread::yield();
}

// The timekeeping tick samples the load average; the host has none to keep.
extern "C" void calc_global_load(unsigned long) {}
