// Ostrand's process attributes: the text a task reads from and writes to
// /proc/PID/attr/{current,prev,exec}.
//
// Reading shows one profile as "NAME (MODE)\n" ("NAME\n" when unconfined),
// prefixed by ":NS://" when the profile lives below the reader's namespace;
// a profile in a namespace the reader cannot see is -EACCES.  Writing
// "current" steers change_hat and change_profile, writing "exec" sets the
// profile of the next exec; only a task may write its own attributes.
// Every function here may sleep (allocations, credential commits).
#pragma once

#include <tovix/types.h>

struct task_struct;
struct ozr_profile;

extern "C" {
// The getprocattr hook: the length of the text put in a new buffer
// `*value` (kfree'd by the caller), or a negative error.
int ostrand_getprocattr(struct task_struct *task, char *name, char **value);
// The setprocattr hook: `size` on success, or a negative error.  `value`
// is the writer's page; a last byte other than NUL is overwritten only
// when the page has room after it.
int ostrand_setprocattr(struct task_struct *task, char *name, void *value, size_t size);

// Formats `profile` as seen from the current task's namespace into a new
// buffer `*string`; returns its length without the terminating NUL.
int ozr_getprocattr(struct ozr_profile *profile, char **string);
// "TOKEN^HAT\0HAT..." within `size` bytes: change_hat, or with `test` set
// only the permission test.
int ozr_setprocattr_changehat(char *args, size_t size, int test);
// "[:NS:[//]]PROFILE": change_profile now, or at the next exec with
// `onexec`; with `test` only the permission test.
int ozr_setprocattr_changeprofile(char *fqname, bool onexec, int test);
}
