// Signal numbers and the signal information record, i386 numbering: what
// the trap handlers send for a fault in user mode.  Only what the traps
// need exists so far; the signal code brings the rest.
#pragma once

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15

// si_code values of the fault classes.
#define ILL_ILLOPN 2
#define ILL_BADSTK 8
#define FPE_INTDIV 1
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#define BUS_ADRALN 1
#define TRAP_BRKPT 1
#define TRAP_TRACE 2
#define TRAP_HWBKPT 4

#define SI_MAX_SIZE 128

typedef struct siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    union {
        int _pad[(SI_MAX_SIZE / sizeof(int)) - 3];
        struct {
            void *_addr; // the faulting instruction or data address
        } _sigfault;
    } _sifields;
} siginfo_t;

#define si_addr _sifields._sigfault._addr

#ifndef TOVIX_HOST
static_assert(sizeof(siginfo_t) == SI_MAX_SIZE);
#endif
