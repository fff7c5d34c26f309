// Process events over the connector (identifier CN_IDX_PROC,
// CN_VAL_PROC, group CN_IDX_PROC): the subscription request and the
// 40-byte event record every message carries.  Process and thread-group
// ids are the initial PID namespace's, user and group ids the initial
// user namespace's.
#pragma once

#include <tovix/types.h>

// The 4-byte payload of a subscription request.
enum proc_cn_mcast_op {
    PROC_CN_MCAST_LISTEN = 1,
    PROC_CN_MCAST_IGNORE = 2,
};

// Kinds of event (proc_event.what).
enum proc_event_what : u32 {
    PROC_EVENT_NONE = 0x00000000, // acknowledgement of a request
    PROC_EVENT_FORK = 0x00000001,
    PROC_EVENT_EXEC = 0x00000002,
    PROC_EVENT_UID = 0x00000004,
    PROC_EVENT_GID = 0x00000040,
    PROC_EVENT_SID = 0x00000080,
    PROC_EVENT_PTRACE = 0x00000100,
    PROC_EVENT_COMM = 0x00000200,
    PROC_EVENT_COREDUMP = 0x40000000,
    PROC_EVENT_EXIT = 0x80000000,
};

struct proc_event {
    u32 what;
    u32 cpu;          // the producing CPU; (u32)-1 in acknowledgements
    u64 timestamp_ns; // monotonic clock
    union {
        struct {
            u32 err; // positive error number, 0 for success
        } ack;
        struct {
            u32 parent_pid, parent_tgid; // the new task's real parent
            u32 child_pid, child_tgid;
        } fork;
        struct {
            u32 process_pid, process_tgid;
        } exec;
        struct {
            u32 process_pid, process_tgid;
            union {
                u32 ruid;
                u32 rgid;
            } r;
            union {
                u32 euid;
                u32 egid;
            } e;
        } id;
        struct {
            u32 process_pid, process_tgid;
        } sid;
        struct {
            u32 process_pid, process_tgid;
            u32 tracer_pid, tracer_tgid; // 0 and 0 on detach
        } ptrace;
        struct {
            u32 process_pid, process_tgid;
            char comm[16];
        } comm;
        struct {
            u32 process_pid, process_tgid;
        } coredump;
        struct {
            u32 process_pid, process_tgid;
            u32 exit_code, exit_signal;
        } exit;
    } event_data;
};

static_assert(sizeof(struct proc_event) == 40);
static_assert(__builtin_offsetof(struct proc_event, timestamp_ns) == 8);
static_assert(__builtin_offsetof(struct proc_event, event_data) == 16);
static_assert(__builtin_offsetof(struct proc_event, event_data.comm.comm) == 24);
