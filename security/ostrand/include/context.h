// Provisional: the declarations this tree needs from the module's task
// context layer, until its own header lands here.
#pragma once

#include <tovix/types.h>

#include "ostrand.h"

struct cred;
struct task_struct;

struct ozr_task_cxt {
    struct ozr_profile *profile;
    struct ozr_profile *onexec;
    struct ozr_profile *previous;
    u64 token;
};

extern "C" {
extern int ostrand_g_profile_mode;
extern int ostrand_g_audit;
struct ozr_profile *ozr_get_task_profile(struct task_struct *task);
struct ozr_profile *__ozr_current_profile(void);
}

static inline bool unconfined(const struct ozr_profile *p) { return p->mode == OSTRAND_UNCONFINED; }
static inline bool COMPLAIN_MODE(const struct ozr_profile *p)
{
    return ostrand_g_profile_mode == OSTRAND_COMPLAIN || p->mode == OSTRAND_COMPLAIN;
}
static inline bool KILL_MODE(const struct ozr_profile *p)
{
    return ostrand_g_profile_mode == OSTRAND_KILL || p->mode == OSTRAND_KILL;
}
static inline int AUDIT_MODE(const struct ozr_profile *p)
{
    return ostrand_g_audit != AUDIT_NORMAL ? ostrand_g_audit : p->audit;
}
