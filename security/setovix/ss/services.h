// The security server's own state and workers, shared by its files
// (services*.cpp) and the host tests.  Everything here is read under
// `policy_rwlock` (readers) and replaced only under it (writer); loads
// and boolean commits are serialised by the setovixfs mutex.
#pragma once

#include <tovix/errno.h>
#include <tovix/rwlock.h>
#include <tovix/spinlock.h>
#include <tovix/slab.h>
#include <tovix/types.h>

#include "../include/security.h"
#include "context.h"
#include "policydb.h"
#include "sidtab.h"

// One kernel class of the class mapping: its policy value (0 when the
// policy lacks it) and the policy bit of each kernel permission (0 when
// missing).
struct setovix_map {
    u16 value;
    u32 num_perms;
    u32 perms[32];
};

// A zeroed array of `n` elements of `size` bytes, or null (also when the
// size would overflow).
static inline void *ss_kcalloc(size_t n, size_t size, gfp_t gfp)
{
    if (size && n > static_cast<size_t>(-1) / size)
        return nullptr;
    size_t bytes = n * size;
    return kzalloc(bytes ? bytes : 1, gfp);
}

extern "C" {

extern struct policydb policydb;
extern struct sidtab sidtab;
extern rwlock_t policy_rwlock;
extern u32 latest_granting;
extern struct setovix_map *current_mapping;
extern u16 current_mapping_size;

// The module's mode (setovix.cpp); the server reads it for permissive
// answers of transition checks and context conversion.
extern int setovix_enforcing;

// Decision of policy class values for two contexts (no mapping).
void context_struct_compute_av(struct context *scontext, struct context *tcontext, u16 tclass,
                               struct av_decision *avd);
// A context to a new atomic string (`*len` counts the NUL); a null
// `scontext` computes only the length.  0 or -ENOMEM.
int context_struct_to_string(struct context *context, char **scontext, u32 *len);
// Parses a writable NUL-terminated string of `len` bytes against `pol`
// into `ctx` (`def_sid` gives a range when the string has none, 0 for
// none): 0 or -EINVAL, nothing to free on failure.
int string_to_context_struct(struct policydb *pol, struct sidtab *sidtabp, char *scontext, u32 len,
                             struct context *ctx, u32 def_sid);
// New SID for a transition, member or change rule (AVTAB_TRANSITION ...);
// `kern`: tclass is a kernel class number, else a policy value.
int security_compute_sid(u32 ssid, u32 tsid, u16 orig_tclass, u32 specified, const char *objname, u32 *out_sid,
                         bool kern);
int security_sid_to_context_core(u32 sid, char **scontext, u32 *len, int force);
int security_context_to_sid_core(const char *scontext, u32 len, u32 *sid, u32 def_sid, gfp_t gfp, int force);

// The class mapping of `pol` against the kernel's class map: 0, -EINVAL
// (reject_unknown and something missing) or -ENOMEM.
int setovix_set_mapping(struct policydb *pol, const struct security_class_mapping *map, struct setovix_map **out_map,
                        u16 *out_size);
// The value of user, role or type `name` in `p` (table SYM_USERS,
// SYM_ROLES or SYM_TYPES), or 0 when it has none.
u32 symbol_value(struct policydb *p, unsigned int sym, const char *name);

// Kernel class to policy class value, and a policy value back to the
// kernel class that maps to it (0 if none); under the read lock.
u16 unmap_class(u16 tclass);
u16 map_class(u16 pol_value);

// Invalidates cached routes and IPsec bundles of every network namespace
// after a policy change (kernel glue; the host tests count the calls).
void ss_bump_route_generations(void);
// The caller's login user id and session id for configuration records.
void ss_caller_audit_ids(u32 *auid, u32 *ses);

// A reload shuts the active SID table to new SIDs while it copies and
// converts it (kernel glue; no-ops on the host).  The loader brackets that
// window with begin and end; a caller refused a SID (-ENOMEM) takes a
// mark before asking, and ss_sidtab_copy_wait(mark) tells whether a copy
// overlapped the question, after waiting for its end (only a caller that
// may sleep waits; the others keep the refusal).
void ss_sidtab_copy_begin(void);
void ss_sidtab_copy_end(void);
unsigned int ss_sidtab_copy_mark(void);
bool ss_sidtab_copy_wait(unsigned int mark);

} // extern "C"

// A new SID asked for while a reload copies the SID table is refused with
// -ENOMEM, a refusal no policy makes: a caller that may sleep waits for
// the copy to end and asks again, under the policy then in force.
template <typename Ask> inline int ask_past_reload(Ask ask)
{
    for (;;) {
        unsigned int mark = ss_sidtab_copy_mark();
        int rc = ask();
        if (rc != -ENOMEM || !ss_sidtab_copy_wait(mark))
            return rc;
    }
}
