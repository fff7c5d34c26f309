// Core dumps: the driver that decides on, names and opens a dump, and the
// forward-only writing primitives the program formats' writers use.
#pragma once

#include <tovix/completion.h>
#include <tovix/types.h>

struct file;
struct pt_regs;
struct siginfo;
struct task_struct;

struct coredump_params {
    const struct siginfo *siginfo;
    struct pt_regs *regs;
    struct file *file;
    unsigned long limit;
    unsigned long mm_flags; // taken once, so filter and dump mode agree
    loff_t written;         // bytes produced so far, holes included
};

// A task parked in exit while a dump of its address space runs.
struct core_thread {
    struct task_struct *task; // cleared by the dumper to let it go
    struct core_thread *next;
};

struct core_state {
    atomic_t nr_threads;      // tasks still to check in
    struct core_thread dumper; // the dumping task; heads the parked list
    struct completion startup; // the last task to check in completes it
};

extern "C" {
extern int core_uses_pid;
extern int core_pipe_limit; // pipe dumps at once; 0: no limit, no waiting

void do_coredump(const struct siginfo *siginfo);
int dump_emit(struct coredump_params *cprm, const void *addr, int nr);
int dump_skip(struct coredump_params *cprm, size_t nr);
int dump_align(struct coredump_params *cprm, int align);
// Parks an exiting task of an address space that is being dumped.
void coredump_check_in(struct core_state *core_state);
}
