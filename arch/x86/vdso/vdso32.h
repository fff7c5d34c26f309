/*
 * What the vDSO image's sources share: the system-call numbers they make
 * and the places in a signal frame that its unwind records describe.  The
 * offsets are checked against the kernel's own structures in
 * vdso32-setup.cpp; the image is built apart from the kernel, from
 * assembly and freestanding C++.
 */
#pragma once

#include <uapi/tovix/unistd.h>

#define NR_sigreturn __NR_sigreturn
#define NR_rt_sigreturn __NR_rt_sigreturn

/* sigcontext */
#define SC_DI 16
#define SC_SI 20
#define SC_BP 24
#define SC_SP 28
#define SC_BX 32
#define SC_DX 36
#define SC_CX 40
#define SC_AX 44
#define SC_IP 56

/* rt_sigframe's ucontext, and the machine context inside it */
#define RT_SIGFRAME_UC 144
#define UC_MCONTEXT 20

/* The release the image's note announces: major << 16 | minor << 8 | sublevel. */
#define VDSO_RELEASE_CODE ((3 << 16) | (16 << 8) | 0)
