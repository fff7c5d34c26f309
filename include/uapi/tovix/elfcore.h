// The records of an ELF core file that describe the process rather than its
// memory: the per-thread status and the process summary, i386 layout.
#pragma once

#include <uapi/tovix/elf.h>

// Note types.
#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_PRPSINFO 3
#define NT_TASKSTRUCT 4
#define NT_AUXV 6
#define NT_386_TLS 0x200
#define NT_386_IOPERM 0x201
#define NT_X86_XSTATE 0x202
#define NT_PRXFPREG 0x46e62b7f
#define NT_SIGINFO 0x53494749
#define NT_FILE 0x46494c45

typedef struct elf32_note {
    Elf32_Word n_namesz;
    Elf32_Word n_descsz;
    Elf32_Word n_type;
} Elf32_Nhdr;

#define ELF_NGREG 17
typedef unsigned long elf_greg_t;
typedef elf_greg_t elf_gregset_t[ELF_NGREG];

struct elf_siginfo {
    int si_signo;
    int si_code;
    int si_errno;
};

struct elf_timeval {
    int tv_sec;
    int tv_usec;
};

struct elf_prstatus {
    struct elf_siginfo pr_info;
    short pr_cursig;
    unsigned long pr_sigpend;
    unsigned long pr_sighold;
    int pr_pid;
    int pr_ppid;
    int pr_pgrp;
    int pr_sid;
    struct elf_timeval pr_utime;
    struct elf_timeval pr_stime;
    struct elf_timeval pr_cutime;
    struct elf_timeval pr_cstime;
    elf_gregset_t pr_reg; // bx cx dx si di bp ax ds es fs gs orig_ax ip cs flags sp ss
    int pr_fpvalid;
};

#define ELF_PRARGSZ 80

struct elf_prpsinfo {
    char pr_state;
    char pr_sname;
    char pr_zomb;
    char pr_nice;
    unsigned long pr_flag;
    unsigned short pr_uid;
    unsigned short pr_gid;
    int pr_pid;
    int pr_ppid;
    int pr_pgrp;
    int pr_sid;
    char pr_fname[16];
    char pr_psargs[ELF_PRARGSZ];
};

static_assert(sizeof(Elf32_Nhdr) == 12);
static_assert(sizeof(struct elf_prstatus) == 144);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_cursig) == 12);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_sigpend) == 16);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_pid) == 24);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_utime) == 40);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_reg) == 72);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_fpvalid) == 140);
static_assert(sizeof(struct elf_prpsinfo) == 124);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_flag) == 4);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_uid) == 8);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_pid) == 12);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_fname) == 28);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_psargs) == 44);
