// BSD process accounting: one record per ended process, appended to the
// file that acct(2) named for the caller's PID namespace (and for every
// ancestor namespace that has a file of its own).
//
// Exit calls `acct_collect` in every exiting thread, before its address
// space goes, and `acct_process` once in the last thread of a group,
// after it.  The mount and remount code switch off an accounting whose
// file lies on a mount being released or a filesystem going read-only.
// All of these sleep (they write and close files); none is called with a
// spinlock held.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/acct.h>

#ifndef __user
#define __user
#endif

struct vfsmount;
struct super_block;
struct pid_namespace;

// What a process's threads leave behind as they exit, summed in its
// signal record under the siglock: flags, the leader's exit code, the
// address-space size (KiB), CPU ticks and faults.
struct pacct_struct {
    int ac_flag;
    long ac_exitcode;
    unsigned long ac_mem;
    unsigned long ac_utime, ac_stime;
    unsigned long ac_minflt, ac_majflt;
};

extern "C" {
// kernel.acct: resume at this % free, suspend at this %, check every N s.
extern int acct_parm[3];

long sys_acct(const char __user *name);
void acct_collect(long exitcode, int group_dead);
void acct_process(void);
void acct_auto_close_mnt(struct vfsmount *mnt);
void acct_auto_close(struct super_block *sb);
void acct_exit_ns(struct pid_namespace *ns);

// The record's number encodings (kernel/acct_encode.cpp): a 13-bit
// mantissa with a base-8 exponent, rounded; and the single-precision
// float of an integer, its fraction truncated.
comp_t encode_comp_t(unsigned long value);
u32 encode_float(u64 value);
}
