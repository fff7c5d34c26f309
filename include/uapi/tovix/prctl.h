// prctl options that the security framework answers before the call's
// own table: the capability rules' and the ptrace scope's.
#pragma once

// Keep the permitted set across giving up root user ids (the secure bit).
#define PR_GET_KEEPCAPS 7
#define PR_SET_KEEPCAPS 8
// Read or drop one capability of the bounding set.
#define PR_CAPBSET_READ 23
#define PR_CAPBSET_DROP 24
#define PR_GET_SECUREBITS 27
#define PR_SET_SECUREBITS 28

// Names the process that may attach to the caller in spite of the ptrace
// scope: a process id, 0 for none, or any process.
#define PR_SET_PTRACER 0x4B657368
#define PR_SET_PTRACER_ANY ((unsigned long)-1)

// The options of prctl itself (arguments in the comments).
#define PR_SET_PDEATHSIG 1 // signal 0..64 sent when the parent dies
#define PR_GET_PDEATHSIG 2 // int *
#define PR_GET_DUMPABLE 3
#define PR_SET_DUMPABLE 4 // 0 or 1
#define PR_GET_UNALIGN 5
#define PR_SET_UNALIGN 6
#define PR_GET_FPEMU 9
#define PR_SET_FPEMU 10
#define PR_GET_FPEXC 11
#define PR_SET_FPEXC 12
#define PR_GET_TIMING 13
#define PR_SET_TIMING 14
#define PR_TIMING_STATISTICAL 0
#define PR_SET_NAME 15 // char * (15 characters kept)
#define PR_GET_NAME 16 // char[16]
#define PR_GET_ENDIAN 19
#define PR_SET_ENDIAN 20
#define PR_GET_SECCOMP 21
#define PR_SET_SECCOMP 22 // mode, struct sock_fprog * for a filter
#define PR_GET_TSC 25     // int *
#define PR_SET_TSC 26
#define PR_TSC_ENABLE 1
#define PR_TSC_SIGSEGV 2 // reading the time-stamp counter faults
#define PR_SET_TIMERSLACK 29
#define PR_GET_TIMERSLACK 30
#define PR_TASK_PERF_EVENTS_DISABLE 31
#define PR_TASK_PERF_EVENTS_ENABLE 32
#define PR_MCE_KILL 33 // CLEAR or SET, then the policy
#define PR_MCE_KILL_CLEAR 0
#define PR_MCE_KILL_SET 1
#define PR_MCE_KILL_LATE 0
#define PR_MCE_KILL_EARLY 1
#define PR_MCE_KILL_DEFAULT 2
#define PR_MCE_KILL_GET 34
#define PR_SET_MM 35 // field, value (and size for the auxiliary vector)
#define PR_SET_MM_START_CODE 1
#define PR_SET_MM_END_CODE 2
#define PR_SET_MM_START_DATA 3
#define PR_SET_MM_END_DATA 4
#define PR_SET_MM_START_STACK 5
#define PR_SET_MM_START_BRK 6
#define PR_SET_MM_BRK 7
#define PR_SET_MM_ARG_START 8
#define PR_SET_MM_ARG_END 9
#define PR_SET_MM_ENV_START 10
#define PR_SET_MM_ENV_END 11
#define PR_SET_MM_AUXV 12
#define PR_SET_MM_EXE_FILE 13
#define PR_SET_CHILD_SUBREAPER 36
#define PR_GET_CHILD_SUBREAPER 37 // int *
#define PR_SET_NO_NEW_PRIVS 38
#define PR_GET_NO_NEW_PRIVS 39
#define PR_GET_TID_ADDRESS 40 // int **
#define PR_SET_THP_DISABLE 41
#define PR_GET_THP_DISABLE 42
