// Secure computing: a task's mode and its chain of system-call filters.
#pragma once

#include <tovix/compiler.h>
#include <uapi/tovix/seccomp.h>

#define __user

struct seccomp_filter;
struct sock_filter;
struct task_struct;

struct seccomp {
    int mode; // never lowered
    // The newest filter; each points back to the one installed before it.
    // Written only by the task itself, read by it and by fork.
    struct seccomp_filter *filter;
};

// The calls strict mode lets through, 0-terminated.
#define SECCOMP_STRICT_CALLS {1, 3, 4, 119, 0} // exit, read, write, sigreturn

// Instructions of a chain: each filter counts its length plus this.
#define SECCOMP_FILTER_OVERHEAD 4
#define SECCOMP_MAX_PATH_INSNS 32768

extern "C" {
// Rewrites a checked classic program for the system-call record and
// refuses what a seccomp filter may not do (packet access above all).
int seccomp_check_filter(struct sock_filter *filter, unsigned int flen);

long prctl_get_seccomp(void);
long prctl_set_seccomp(unsigned long mode, char __user *filter);
// 0: run the call; -1: skip it, its result already in the frame.
int __secure_computing(int this_syscall);
void get_seccomp_filter(struct task_struct *tsk);
void put_seccomp_filter(struct task_struct *tsk);
}
