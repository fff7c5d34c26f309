// Usermode helpers: kernel code runs a user-space program and, if it asks,
// waits for its exec or its exit.  Requests go as work items to the ordered
// "khelper" workqueue, whose worker forks the thread that execs the
// program with the helper capability sets.  A global switch (disabled at
// boot, freezing during suspend, disabled at shutdown) refuses new helpers
// and lets the disabler wait for the running ones.
#pragma once

#include <tovix/gfp.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

struct cred;
struct completion;

// Wait modes of call_usermodehelper_exec.
#define UMH_NO_WAIT 0
#define UMH_WAIT_EXEC 1
#define UMH_WAIT_PROC 2
#define UMH_KILLABLE 4

enum umh_disable_depth {
    UMH_ENABLED = 0,
    UMH_FREEZING,
    UMH_DISABLED,
};

// Module names, terminator included.
#define MODULE_NAME_LEN 60
#define KMOD_PATH_LEN 256

struct subprocess_info {
    struct work_struct work;
    struct completion *complete;
    const char *path;
    char **argv;
    char **envp;
    int wait;
    int retval;
    int (*init)(struct subprocess_info *info, struct cred *new_cred);
    void (*cleanup)(struct subprocess_info *info);
    void *data;
};

extern "C" {
extern char modprobe_path[KMOD_PATH_LEN];

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp,
                                                  gfp_t gfp_mask,
                                                  int (*init)(struct subprocess_info *info,
                                                              struct cred *new_cred),
                                                  void (*cleanup)(struct subprocess_info *info),
                                                  void *data);
// Always consumes sub_info.
int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
void call_usermodehelper_freeinfo(struct subprocess_info *info);

int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);

int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);
void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
int __usermodehelper_disable(enum umh_disable_depth depth);
void usermodehelper_init(void);
}

#define request_module(mod...) __request_module(true, mod)
#define request_module_nowait(mod...) __request_module(false, mod)

static inline void usermodehelper_enable(void) { __usermodehelper_set_disable_depth(UMH_ENABLED); }
static inline int usermodehelper_disable(void) { return __usermodehelper_disable(UMH_DISABLED); }
