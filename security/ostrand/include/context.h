// Stand-in until the owner's header arrives: the current profile and the
// mode helpers.
#pragma once

#include "ostrand.h"

struct cred;

// The credential's security pointer.
struct ozr_task_cxt {
    struct ozr_profile *profile;
    struct ozr_profile *onexec;
    struct ozr_profile *previous;
    u64 token;
};

extern "C" {
// The profile of the current task's credential as it is.
struct ozr_profile *__ozr_current_profile(void);
// The same, moved first to the newest profile of its identity.
struct ozr_profile *ozr_current_profile(void);
// The confining profile of a credential.
struct ozr_profile *ozr_cred_profile(const struct cred *cred);
}

static inline bool unconfined(const struct ozr_profile *p) { return p->mode == OSTRAND_UNCONFINED; }
bool COMPLAIN_MODE(const struct ozr_profile *p);
bool KILL_MODE(const struct ozr_profile *p);
int AUDIT_MODE(const struct ozr_profile *p);
