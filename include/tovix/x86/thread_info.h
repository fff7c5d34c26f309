// The low-level per-task record at the base of every kernel stack.
#pragma once

#include <tovix/types.h>
#include <tovix/x86/page.h>

struct task_struct;
struct exec_domain;
struct timespec;

struct mm_segment_t {
    unsigned long seg;
};

// How to restart an interrupted system call.
struct restart_block {
    long (*fn)(restart_block *);
    union {
        struct {
            u32 *uaddr;
            u32 val;
            u32 flags;
            u32 bitset;
            u64 time;
            u32 *uaddr2;
        } futex;
        struct {
            int clockid;
            void *rmtp;
            u64 expires;
        } nanosleep;
        struct {
            void *ufds;
            int nfds;
            int has_timeout;
            unsigned long tv_sec;
            unsigned long tv_nsec;
        } poll;
    };
};

// Four per-task slots the co-kernel owns; the kernel never reads them.
struct oflux_threadinfo {
    void *ptd[4];
};

struct thread_info {
    task_struct *task;
    struct exec_domain *exec_domain;
    u32 flags;
    u32 status;
    u32 cpu;
    int saved_preempt_count;
    mm_segment_t addr_limit;
    struct restart_block restart_block;
    u32 oflux_flags;
    oflux_threadinfo oflux_data;
    void *sysenter_return;
    unsigned int sig_on_uaccess_error : 1;
    unsigned int uaccess_err : 1;
};

#ifndef TOVIX_HOST
// The entry code reaches these by fixed offsets.
static_assert(offsetof(thread_info, task) == 0);
static_assert(offsetof(thread_info, exec_domain) == 4);
static_assert(offsetof(thread_info, flags) == 8);
static_assert(offsetof(thread_info, status) == 12);
static_assert(offsetof(thread_info, cpu) == 16);
static_assert(offsetof(thread_info, saved_preempt_count) == 20);
static_assert(offsetof(thread_info, addr_limit) == 24);
static_assert(offsetof(thread_info, restart_block) == 28);
#endif

union thread_union {
    struct thread_info thread_info;
    unsigned long stack[THREAD_SIZE / sizeof(long)];
};

// Bits of thread_info.flags.
#define TIF_SYSCALL_TRACE 0
#define TIF_NOTIFY_RESUME 1
#define TIF_SIGPENDING 2
#define TIF_NEED_RESCHED 3
#define TIF_SINGLESTEP 4
#define TIF_SYSCALL_EMU 6
#define TIF_SYSCALL_AUDIT 7
#define TIF_SECCOMP 8
#define TIF_MCE_NOTIFY 10
#define TIF_USER_RETURN_NOTIFY 11
#define TIF_NOTSC 16
#define TIF_NOHZ 19
#define TIF_MEMDIE 20 // chosen by the OOM killer: may use the reserves, never retries
#define TIF_POLLING_NRFLAG 21 // the idle task polls need-resched: no IPI needed
#define TIF_IO_BITMAP 22
#define TIF_FORCED_TF 24
#define TIF_BLOCKSTEP 25
#define TIF_SYSCALL_TRACEPOINT 28

// Bits of thread_info.oflux_flags.
#define TIP_MAYDAY 0
#define TIP_NOTIFY 1
#define TIP_HEAD 2

#define KERNEL_DS_LIMIT 0xFFFFFFFFul
// The boot task's count: one level of preemption disabled, preempt-active,
// and no reschedule pending (bit 31 is the inverted need-resched flag).
#define INIT_PREEMPT_COUNT 0x80200001

extern "C" {
extern thread_union init_thread_union;
long do_no_restart_syscall(restart_block *parm);
}
