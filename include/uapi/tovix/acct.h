// The process accounting record that acct(2) appends to its file, one per
// ended process: the version-3 layout the accounting tools read.
#pragma once

// The same widths on the target and on a 64-bit host.
typedef unsigned short __acct_u16;
typedef unsigned int __acct_u32;

// A 13-bit mantissa times 8 to a 3-bit exponent (bits 15..13).
typedef __acct_u16 comp_t;

constexpr int ACCT_COMM = 16;
constexpr unsigned char ACCT_VERSION = 3;

// ac_flag bits.
constexpr unsigned char AFORK = 0x01; // forked and never executed a program
constexpr unsigned char ASU = 0x02;   // used superuser privileges
constexpr unsigned char ACORE = 0x08; // dumped core
constexpr unsigned char AXSIG = 0x10; // killed by a signal

struct acct_v3 {
    char ac_flag;
    char ac_version;
    __acct_u16 ac_tty;
    __acct_u32 ac_exitcode;
    __acct_u32 ac_uid;
    __acct_u32 ac_gid;
    __acct_u32 ac_pid;
    __acct_u32 ac_ppid;
    __acct_u32 ac_btime;
    __acct_u32 ac_etime; // an IEEE-754 single-precision value, in 1/100 s
    comp_t ac_utime;
    comp_t ac_stime;
    comp_t ac_mem;
    comp_t ac_io;
    comp_t ac_rw;
    comp_t ac_minflt;
    comp_t ac_majflt;
    comp_t ac_swaps;
    char ac_comm[ACCT_COMM];
};
static_assert(sizeof(struct acct_v3) == 64);
static_assert(__builtin_offsetof(struct acct_v3, ac_exitcode) == 4);
static_assert(__builtin_offsetof(struct acct_v3, ac_etime) == 28);
static_assert(__builtin_offsetof(struct acct_v3, ac_utime) == 32);
static_assert(__builtin_offsetof(struct acct_v3, ac_minflt) == 42);
static_assert(__builtin_offsetof(struct acct_v3, ac_comm) == 48);
