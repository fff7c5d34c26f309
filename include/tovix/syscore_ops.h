// Callbacks of the machine's core hardware (interrupt controllers, timers)
// that run after every ordinary device on the way down and before them on
// the way up: on one CPU with interrupts off, so they take no locks.
#pragma once

#include <tovix/list.h>

struct syscore_ops {
    struct list_head node;
    int (*suspend)(void);
    void (*resume)(void);
    void (*shutdown)(void);
};

extern "C" {
void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
// Newest first; the first failure resumes those already suspended and
// is returned.
int syscore_suspend(void);
// Oldest first.
void syscore_resume(void);
// Newest first.
void syscore_shutdown(void);
// For tests: trades the registered records for those on `other`, so a
// test can run the calls over records of its own while the system's
// stay registered (and untouched) on its list.
void syscore_swap_list(struct list_head *other);
}
