// The task statistics record and the generic netlink family "TASKSTATS"
// that carries it: per-thread and per-process figures on request, and one
// message per exiting task to the listeners of the CPU it exits on.
// Shared with user space.
#pragma once

#include <tovix/types.h>

#define TASKSTATS_VERSION 8
#define TS_COMM_LEN 32

// ac_flag bits.
#define AFORK 0x01 // forked, never exec'd (group leaders only)
#define ASU 0x02   // used superuser privileges
#define ACORE 0x08 // dumped core
#define AXSIG 0x10 // killed by a signal

// Times in microseconds unless said otherwise; delay totals in
// nanoseconds.  A zero delay total beside a non-zero count means the
// total overflowed.
struct taskstats {
    __u16 version;
    __u32 ac_exitcode;
    __u8 ac_flag;
    __u8 ac_nice;
    __u64 cpu_count __attribute__((aligned(8)));
    __u64 cpu_delay_total;
    __u64 blkio_count;
    __u64 blkio_delay_total;
    __u64 swapin_count;
    __u64 swapin_delay_total;
    __u64 cpu_run_real_total;    // user + system CPU time, ns
    __u64 cpu_run_virtual_total; // scheduler execution time, ns
    char ac_comm[TS_COMM_LEN];
    __u8 ac_sched __attribute__((aligned(8)));
    __u8 ac_pad[3];
    __u32 ac_uid __attribute__((aligned(8)));
    __u32 ac_gid;
    __u32 ac_pid;
    __u32 ac_ppid;
    __u32 ac_btime; // seconds since the epoch
    __u64 ac_etime __attribute__((aligned(8)));
    __u64 ac_utime;
    __u64 ac_stime;
    __u64 ac_minflt;
    __u64 ac_majflt;
    __u64 coremem; // MiB x microseconds
    __u64 virtmem; // MiB x microseconds
    __u64 hiwater_rss; // KiB
    __u64 hiwater_vm;  // KiB
    __u64 read_char;
    __u64 write_char;
    __u64 read_syscalls;
    __u64 write_syscalls;
    __u64 read_bytes;
    __u64 write_bytes;
    __u64 cancelled_write_bytes;
    __u64 nvcsw;
    __u64 nivcsw;
    __u64 ac_utimescaled;
    __u64 ac_stimescaled;
    __u64 cpu_scaled_run_real_total;
    __u64 freepages_count;
    __u64 freepages_delay_total;
};
static_assert(sizeof(struct taskstats) == 328);
static_assert(__builtin_offsetof(struct taskstats, ac_exitcode) == 4);
static_assert(__builtin_offsetof(struct taskstats, ac_flag) == 8);
static_assert(__builtin_offsetof(struct taskstats, ac_nice) == 9);
static_assert(__builtin_offsetof(struct taskstats, cpu_count) == 16);
static_assert(__builtin_offsetof(struct taskstats, blkio_delay_total) == 40);
static_assert(__builtin_offsetof(struct taskstats, cpu_run_virtual_total) == 72);
static_assert(__builtin_offsetof(struct taskstats, ac_comm) == 80);
static_assert(__builtin_offsetof(struct taskstats, ac_sched) == 112);
static_assert(__builtin_offsetof(struct taskstats, ac_uid) == 120);
static_assert(__builtin_offsetof(struct taskstats, ac_ppid) == 132);
static_assert(__builtin_offsetof(struct taskstats, ac_btime) == 136);
static_assert(__builtin_offsetof(struct taskstats, ac_etime) == 144);
static_assert(__builtin_offsetof(struct taskstats, ac_utime) == 152);
static_assert(__builtin_offsetof(struct taskstats, coremem) == 184);
static_assert(__builtin_offsetof(struct taskstats, read_char) == 216);
static_assert(__builtin_offsetof(struct taskstats, cancelled_write_bytes) == 264);
static_assert(__builtin_offsetof(struct taskstats, nvcsw) == 272);
static_assert(__builtin_offsetof(struct taskstats, cpu_scaled_run_real_total) == 304);
static_assert(__builtin_offsetof(struct taskstats, freepages_delay_total) == 320);

// The family.
#define TASKSTATS_GENL_NAME "TASKSTATS"
#define TASKSTATS_GENL_VERSION 0x1

enum {
    TASKSTATS_CMD_UNSPEC = 0,
    TASKSTATS_CMD_GET = 1, // a request
    TASKSTATS_CMD_NEW = 2, // a reply or an exit message
    CGROUPSTATS_CMD_GET = 4,
    CGROUPSTATS_CMD_NEW = 5,
};

// Request attributes of TASKSTATS_CMD_GET.
enum {
    TASKSTATS_CMD_ATTR_UNSPEC = 0,
    TASKSTATS_CMD_ATTR_PID = 1,               // u32
    TASKSTATS_CMD_ATTR_TGID = 2,              // u32
    TASKSTATS_CMD_ATTR_REGISTER_CPUMASK = 3,  // CPU list text
    TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK = 4,
};
#define TASKSTATS_CMD_ATTR_MAX 4

// Reply attributes: an AGGR_PID or AGGR_TGID nest holds the id, then STATS.
enum {
    TASKSTATS_TYPE_UNSPEC = 0,
    TASKSTATS_TYPE_PID = 1,  // u32
    TASKSTATS_TYPE_TGID = 2, // u32
    TASKSTATS_TYPE_STATS = 3,
    TASKSTATS_TYPE_AGGR_PID = 4,
    TASKSTATS_TYPE_AGGR_TGID = 5,
};

// The longest CPU list a (de)registration may carry.
#define TASKSTATS_CPUMASK_MAXLEN (100 + 6 * 8)

// Task-state counts of a control group (CGROUPSTATS_CMD_GET).
struct cgroupstats {
    __u64 nr_sleeping;
    __u64 nr_running;
    __u64 nr_stopped;
    __u64 nr_uninterruptible;
    __u64 nr_io_wait;
};
static_assert(sizeof(struct cgroupstats) == 40);

enum {
    CGROUPSTATS_CMD_ATTR_UNSPEC = 0,
    CGROUPSTATS_CMD_ATTR_FD = 1, // u32
};
#define CGROUPSTATS_CMD_ATTR_MAX 1

enum {
    CGROUPSTATS_TYPE_UNSPEC = 0,
    CGROUPSTATS_TYPE_CGROUP_STATS = 1,
};
