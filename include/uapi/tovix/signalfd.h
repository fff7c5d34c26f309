// Signal descriptors as user space sees them: the flags of signalfd4 and
// the 128-byte record each read returns per signal.
#pragma once

#define SFD_NONBLOCK 0x800
#define SFD_CLOEXEC 0x80000

struct signalfd_siginfo {
    unsigned int ssi_signo;
    int ssi_errno;
    int ssi_code; // the low half of the kernel's code, sign-extended
    unsigned int ssi_pid;
    unsigned int ssi_uid;
    int ssi_fd;
    unsigned int ssi_tid;
    unsigned int ssi_band;
    unsigned int ssi_overrun;
    unsigned int ssi_trapno;
    int ssi_status;
    int ssi_int;
    unsigned long long ssi_ptr; // 32-bit values sign-extended
    unsigned long long ssi_utime;
    unsigned long long ssi_stime;
    unsigned long long ssi_addr;
    unsigned short ssi_addr_lsb;
    unsigned char __pad[46];
} __attribute__((packed, aligned(4)));

static_assert(sizeof(struct signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_status) == 40);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_ptr) == 48);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_addr) == 72);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_addr_lsb) == 80);
