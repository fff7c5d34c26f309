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
