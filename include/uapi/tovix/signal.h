// Signal numbers, actions and the signal information record, i386
// numbering and layout: what user programs and the kernel share.
#pragma once

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGIOT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGSTKFLT 16
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGIO 29
#define SIGPOLL SIGIO
#define SIGPWR 30
#define SIGSYS 31
#define SIGRTMIN 32
#define SIGRTMAX 64

#define _NSIG 64
#define _NSIG_BPW 32
#define _NSIG_WORDS (_NSIG / _NSIG_BPW)

// Action flags.
#define SA_NOCLDSTOP 0x00000001u
#define SA_NOCLDWAIT 0x00000002u
#define SA_SIGINFO 0x00000004u
#define SA_RESTORER 0x04000000u
#define SA_ONSTACK 0x08000000u
#define SA_RESTART 0x10000000u
#define SA_NODEFER 0x40000000u
#define SA_RESETHAND 0x80000000u

// sigprocmask's ways.
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

typedef void __signalfn_t(int);
typedef __signalfn_t *__sighandler_t;
#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)
#define SIG_ERR ((__sighandler_t)-1)

// The alternate signal stack (sigaltstack, and uc_stack of a frame).
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define MINSIGSTKSZ 2048
#define SIGSTKSZ 8192

typedef struct sigaltstack {
    void *ss_sp;
    int ss_flags;
    unsigned long ss_size;
} stack_t;

typedef struct {
    unsigned int sig[_NSIG_WORDS]; // signal n is bit (n - 1) % 32 of word (n - 1) / 32
} sigset_t;

// Codes a user can put in a record (zero or negative).
#define SI_USER 0
#define SI_QUEUE -1
#define SI_TIMER -2
#define SI_MESGQ -3
#define SI_ASYNCIO -4
#define SI_SIGIO -5
#define SI_TKILL -6

// si_code values of the fault classes.
#define ILL_ILLOPN 2
#define ILL_BADSTK 8
#define FPE_INTDIV 1
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#define SEGV_MAPERR 1 // no mapping at the address
#define SEGV_ACCERR 2 // a mapping without the needed permission
#define BUS_ADRALN 1
#define BUS_ADRERR 2
#define BUS_MCEERR_AR 4 // memory corruption, action required
#define TRAP_BRKPT 1
#define TRAP_TRACE 2
#define TRAP_HWBKPT 4

// What happened to a child (SIGCHLD records and waitid).
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6

#define SI_MAX_SIZE 128

typedef union sigval {
    int sival_int;
    void *sival_ptr;
} sigval_t;

typedef struct siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    union {
        int _pad[(SI_MAX_SIZE / sizeof(int)) - 3];
        struct { // kill, tkill
            int _pid;
            unsigned int _uid;
        } _kill;
        struct { // POSIX timers
            int _tid;
            int _overrun;
            sigval_t _sigval;
            int _sys_private; // the kernel's own word, never shown
        } _timer;
        struct { // sigqueue, message queues
            int _pid;
            unsigned int _uid;
            sigval_t _sigval;
        } _rt;
        struct { // SIGCHLD
            int _pid;
            unsigned int _uid;
            int _status;
            long _utime; // clock ticks
            long _stime;
        } _sigchld;
        struct { // SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGTRAP
            void *_addr; // the faulting instruction or data address
            short _addr_lsb;
        } _sigfault;
        struct { // SIGPOLL
            long _band;
            int _fd;
        } _sigpoll;
        struct { // SIGSYS from a seccomp trap verdict
            void *_call_addr; // the instruction after the call
            int _syscall;
            unsigned int _arch; // the audit architecture code
        } _sigsys;
    } _sifields;
} siginfo_t;

#define si_pid _sifields._kill._pid
#define si_uid _sifields._kill._uid
#define si_tid _sifields._timer._tid
#define si_overrun _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_status _sifields._sigchld._status
#define si_utime _sifields._sigchld._utime
#define si_stime _sifields._sigchld._stime
#define si_value _sifields._rt._sigval
#define si_int _sifields._rt._sigval.sival_int
#define si_ptr _sifields._rt._sigval.sival_ptr
#define si_addr _sifields._sigfault._addr
#define si_addr_lsb _sifields._sigfault._addr_lsb
#define si_band _sifields._sigpoll._band
#define si_fd _sifields._sigpoll._fd
#define si_call_addr _sifields._sigsys._call_addr
#define si_syscall _sifields._sigsys._syscall
#define si_arch _sifields._sigsys._arch

// The one-word set and the action record of the old sigaction call.
typedef unsigned int old_sigset_t; // signals 1..32
struct old_sigaction {
    __sighandler_t sa_handler;
    old_sigset_t sa_mask;
    unsigned long sa_flags;
    void (*sa_restorer)(void);
};

#ifndef TOVIX_HOST
static_assert(sizeof(siginfo_t) == SI_MAX_SIZE);
static_assert(sizeof(sigset_t) == 8);
static_assert(sizeof(stack_t) == 12);
static_assert(__builtin_offsetof(siginfo_t, si_pid) == 12);
static_assert(__builtin_offsetof(siginfo_t, si_uid) == 16);
static_assert(__builtin_offsetof(siginfo_t, si_status) == 20);
static_assert(__builtin_offsetof(siginfo_t, si_utime) == 24);
static_assert(__builtin_offsetof(siginfo_t, si_stime) == 28);
static_assert(__builtin_offsetof(siginfo_t, si_value) == 20);
static_assert(__builtin_offsetof(siginfo_t, si_tid) == 12);
static_assert(__builtin_offsetof(siginfo_t, si_overrun) == 16);
static_assert(__builtin_offsetof(siginfo_t, si_sys_private) == 24);
static_assert(__builtin_offsetof(siginfo_t, si_addr) == 12);
static_assert(__builtin_offsetof(siginfo_t, si_addr_lsb) == 16);
static_assert(__builtin_offsetof(siginfo_t, si_band) == 12);
static_assert(__builtin_offsetof(siginfo_t, si_fd) == 16);
static_assert(__builtin_offsetof(siginfo_t, si_call_addr) == 12);
static_assert(__builtin_offsetof(siginfo_t, si_syscall) == 16);
static_assert(__builtin_offsetof(siginfo_t, si_arch) == 20);
static_assert(sizeof(struct old_sigaction) == 16);
static_assert(__builtin_offsetof(struct old_sigaction, sa_mask) == 4);
static_assert(__builtin_offsetof(struct old_sigaction, sa_flags) == 8);
static_assert(__builtin_offsetof(struct old_sigaction, sa_restorer) == 12);
#endif
