// Multi-level security: validity of levels, ranges and contexts; the MLS
// part of context strings (print and parse); the range of newly computed
// contexts; translation of ranges between policies.  With MLS disabled in
// the policy every operation does nothing and succeeds.  Callers hold the
// policy lock; allocations are atomic unless a gfp is passed.
#pragma once

#include <tovix/gfp.h>
#include "context.h"

struct policydb;
struct sidtab;
struct user_datum;

extern "C" {
// 1 when valid, else 0.
int mls_level_isvalid(struct policydb *p, struct mls_level *l);
int mls_range_isvalid(struct policydb *p, struct mls_range *r);
int mls_context_isvalid(struct policydb *p, struct context *c);

// Bytes the MLS part (":" and the range) adds to c's string.
int mls_compute_context_len(struct policydb *p, struct context *context);
// Writes the MLS part at *scontext and a NUL after it; *scontext moves to
// that NUL.
void mls_sid_to_context(struct policydb *p, struct context *context, char **scontext);

// Parses the MLS part of a context string in place: *scontext points
// after the type field, which ended with `oldc`; def_sid (or 0) gives the
// range when the string has none.  0, -EINVAL or -ENOMEM; on failure the
// caller destroys context.
int mls_context_to_sid(struct policydb *p, char oldc, char **scontext, struct context *context,
                       struct sidtab *s, u32 def_sid);
// A level or range given alone (audit rules); 0, -EINVAL or -ENOMEM.
int mls_from_string(struct policydb *p, char *str, struct context *context, gfp_t gfp);

// context's (empty) range becomes a copy of `range`; 0 or -ENOMEM.
int mls_range_set(struct context *context, struct mls_range *range);
// Range for a reachable context of `user` from `fromcon`; 0 or -EINVAL.
int mls_setup_user_range(struct policydb *p, struct context *fromcon, struct user_datum *user,
                         struct context *usercon);
// Rewrites c's levels with the values of their names in newp; 0, -EINVAL
// or -ENOMEM.
int mls_convert_context(struct policydb *oldp, struct policydb *newp, struct context *context);
// Range of a new context (specified: AVTAB_TRANSITION, _MEMBER or _CHANGE);
// `sock`: the class is a socket class.  0, -EINVAL or -ENOMEM.
int mls_compute_sid(struct policydb *p, struct context *scontext, struct context *tcontext, u16 tclass,
                    u32 specified, struct context *newcontext, bool sock);
}
