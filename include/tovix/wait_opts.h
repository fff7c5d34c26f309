// Waiting for children: the request record that wait4, waitpid and waitid
// fill, the scan behind them, and their system-call bodies.
//
// A wait looks at the children and tracees of every thread of the
// caller's group (only its own with __WNOTHREAD) and sleeps on the
// group's `wait_chldexit` until one of them has something to report.
#pragma once

#include <tovix/pid.h>
#include <tovix/wait.h>

#ifndef __user
#define __user
#endif

struct siginfo;
struct rusage;

struct wait_opts {
    enum pid_type wo_type; // PIDTYPE_MAX: any child
    int wo_flags;          // W* options
    struct pid *wo_pid;    // counted; NULL with PIDTYPE_MAX
    struct siginfo __user *wo_info;
    int __user *wo_stat;
    struct rusage __user *wo_rusage;
    wait_queue_t child_wait;
    int notask_error; // the answer when nothing reportable was found
};

extern "C" {

// The PID of the child reported, 0 (WNOHANG and nothing yet), or a
// negative error: -ECHILD, -ERESTARTSYS, -EFAULT (the event is consumed
// all the same).
long do_wait(struct wait_opts *wo);

long sys_wait4(int upid, int __user *stat_addr, int options, struct rusage __user *ru);
long sys_waitpid(int upid, int __user *stat_addr, int options);
long sys_waitid(int which, int upid, struct siginfo __user *infop, int options, struct rusage __user *ru);

} // extern "C"
