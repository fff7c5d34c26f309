// Resource limits: the sixteen limits a thread group carries.
#pragma once

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#define RLIM_NLIMITS 16

#define RLIM_INFINITY (~0ul)

struct rlimit {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};

// prlimit64's form: a value of 0xffffffff or more is infinity, which it
// reports as all ones.
#define RLIM64_INFINITY (~0ULL)

struct rlimit64 {
    unsigned long long rlim_cur;
    unsigned long long rlim_max;
};

// What getpriority and setpriority select: one process, a process group,
// or every process of a user.
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

#define PRIO_MIN (-20)
#define PRIO_MAX 20

// What getrusage reports on: the caller's thread group, its reaped
// children, or the calling thread alone.
#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_THREAD 1

#include <uapi/tovix/time.h>

// Resource usage.  Of the longs only maxrss (kilobytes), the fault
// counts, the block counts and the two switch counts are kept; the rest
// read as 0.
struct rusage {
    struct timeval ru_utime;
    struct timeval ru_stime;
    long ru_maxrss;
    long ru_ixrss;
    long ru_idrss;
    long ru_isrss;
    long ru_minflt;
    long ru_majflt;
    long ru_nswap;
    long ru_inblock;
    long ru_oublock;
    long ru_msgsnd;
    long ru_msgrcv;
    long ru_nsignals;
    long ru_nvcsw;
    long ru_nivcsw;
};

#if !defined(TOVIX_HOST)
static_assert(sizeof(struct rusage) == 72);
static_assert(sizeof(struct rlimit64) == 16);
#endif
