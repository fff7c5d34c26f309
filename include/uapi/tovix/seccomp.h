// Secure computing: the modes, the record a filter reads for each system
// call, and the verdicts a filter returns.
#pragma once


#define SECCOMP_MODE_DISABLED 0
#define SECCOMP_MODE_STRICT 1 // read, write, exit and sigreturn only
#define SECCOMP_MODE_FILTER 2

// A verdict: the action in the upper bits, its data in the lower 16.
#define SECCOMP_RET_KILL 0x00000000u
#define SECCOMP_RET_TRAP 0x00030000u
#define SECCOMP_RET_ERRNO 0x00050000u
#define SECCOMP_RET_TRACE 0x7ff00000u
#define SECCOMP_RET_ALLOW 0x7fff0000u
#define SECCOMP_RET_ACTION 0x7fff0000u
#define SECCOMP_RET_DATA 0x0000ffffu

// si_code of the SIGSYS a trap verdict raises.
#define SYS_SECCOMP 1

// The audit code of a 32-bit x86 call.
#define AUDIT_ARCH_I386 0x40000003u

struct seccomp_data {
    int nr;
    unsigned int arch;
    unsigned long long instruction_pointer;
    unsigned long long args[6];
};

static_assert(sizeof(struct seccomp_data) == 64);
static_assert(__builtin_offsetof(struct seccomp_data, arch) == 4);
static_assert(__builtin_offsetof(struct seccomp_data, instruction_pointer) == 8);
static_assert(__builtin_offsetof(struct seccomp_data, args) == 16);
