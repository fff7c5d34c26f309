// The process and system calls of kernel/sys.cpp: priorities, times,
// resource limits, the file-creation mask, the current CPU, the system's
// totals and the host and domain names.
#pragma once

#include <tovix/types.h>

#ifndef __user
#define __user
#endif

struct rlimit;
struct rlimit64;
struct sysinfo;
struct task_struct;
struct tms;

extern "C" {

// Reads (old_rlim) and sets (new_rlim) one of tsk's limits; either may be
// NULL.  0, -EINVAL (resource, soft above hard), -EPERM (raising the hard
// limit without CAP_SYS_RESOURCE, open files above nr_open), -ESRCH (tsk
// is gone) or the security hook's refusal.
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim);
// Re-arms the process CPU-time timer after a new finite CPU limit.
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);

long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
long sys_times(struct tms __user *tbuf);
long sys_getrlimit(unsigned int resource, struct rlimit __user *rlim);
long sys_setrlimit(unsigned int resource, struct rlimit __user *rlim);
long sys_old_getrlimit(unsigned int resource, struct rlimit __user *rlim);
long sys_prlimit64(pid_t pid, unsigned int resource, const struct rlimit64 __user *new_rlim,
                   struct rlimit64 __user *old_rlim);
long sys_umask(int mask);
long sys_getcpu(unsigned __user *cpup, unsigned __user *nodep, void __user *cache);
long sys_sysinfo(struct sysinfo __user *info);
long sys_sethostname(const char __user *name, int len);
long sys_setdomainname(const char __user *name, int len);

} // extern "C"
