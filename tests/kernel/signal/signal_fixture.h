// Shared by the signal suites: each case body runs in a kernel test task
// of its own (its handlers, masks and queues are its own, and whatever it
// leaves pending goes with it), with the kernel's address limit so that
// the system calls take kernel buffers as user memory.
#pragma once

#include <initializer_list>

#include <tovix/ktest.h>
#include <tovix/sched_signal.h>
#include <tovix/uaccess.h>

#include "../sched/ktask.h"

namespace signal_fixture {

// A handler address no code runs at: the signal is caught, so sending it
// neither kills the test task nor is it ignored.
inline __sighandler_t fake_handler(unsigned long at = 0x08048100)
{
    return reinterpret_cast<__sighandler_t>(at);
}

inline void catch_signal(int sig, unsigned long flags = 0)
{
    struct k_sigaction ka = {};
    ka.sa.sa_handler = fake_handler();
    ka.sa.sa_flags = flags;
    do_sigaction(sig, &ka, nullptr);
}

// Takes the next unblocked signal off the current task's queues.
inline int take_signal(siginfo_t *info, const sigset_t *mask = nullptr)
{
    spin_lock_irq(&current->sighand->siglock);
    int sig = dequeue_signal(current, mask ? mask : &current->blocked, info);
    spin_unlock_irq(&current->sighand->siglock);
    return sig;
}

inline sigset_t set_of(std::initializer_list<int> sigs)
{
    sigset_t s;
    sigemptyset(&s);
    for (int sig : sigs)
        sigaddset(&s, sig);
    return s;
}

struct child_case {
    ktest *t;
    void (*body)(ktest *t);
};

inline int child_body(void *arg)
{
    auto *c = static_cast<child_case *>(arg);
    set_fs(KERNEL_DS);
    c->body(c->t);
    return 0;
}

// Runs body(t) in a fresh test task and waits until it is reaped.
inline void in_child(ktest *t, void (*body)(ktest *t), const char *name = "sigcase")
{
    child_case c = {t, body};
    ktask_wait_dead(ktask_start(child_body, &c, name));
}

} // namespace signal_fixture

// Defines name##_case, a ktest case that runs name(t) in a fresh test task
// named after the case, so a hung or crashed case shows which one it is.
#define SIGNAL_CHILD_CASE(name)                                                                                   \
    void name##_case(ktest *t) { signal_fixture::in_child(t, name, #name); }
