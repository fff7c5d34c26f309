// Ostrand's shared model: profile and namespace records, modes, flags,
// and the few helpers every part of the module uses.
//
// A profile is reference counted; its last put frees it after an RCU
// grace period, except that the unconfined profile of a namespace
// (PFLAG_NS_COUNT) carries the namespace's count, so its last put frees
// the namespace with it.  Records here are only created and released; the
// profile tree that lists them, and its lock, belong to the policy layer.
#pragma once

#include <tovix/capability.h>
#include <tovix/gfp.h>
#include <tovix/kref.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/rcupdate.h>
#include <tovix/types.h>
#include <uapi/tovix/resource.h>

#include "match.h"

struct dentry;

enum profile_mode {
    OSTRAND_ENFORCE = 0,
    OSTRAND_COMPLAIN = 1,
    OSTRAND_KILL = 2,
    OSTRAND_UNCONFINED = 3,
};

enum audit_mode {
    AUDIT_NORMAL = 0,
    AUDIT_QUIET_DENIED = 1,
    AUDIT_QUIET = 2,
    AUDIT_NOQUIET = 3,
    AUDIT_ALL = 4,
};

enum profile_flags : long {
    PFLAG_HAT = 0x1,
    PFLAG_NULL = 0x4,
    PFLAG_IX_ON_NAME_ERROR = 0x8,
    PFLAG_IMMUTABLE = 0x10,
    PFLAG_USER_DEFINED = 0x20,
    PFLAG_NO_LIST_REF = 0x40,
    PFLAG_OLD_NULL_TRANS = 0x100,
    PFLAG_INVALID = 0x200,
    PFLAG_NS_COUNT = 0x400,
    PFLAG_MEDIATE_DELETED = 0x10000,
};

// Path-name flag a profile gets when its blob names none.
constexpr u32 PATH_MEDIATE_DELETED = 0x10000;

struct ozr_policy {
    char *name;  // last component, inside hname
    char *hname; // owned
    struct list_head list;
    struct list_head profiles;
};

struct ozr_policydb {
    struct ozr_dfa *dfa;
    u32 start[7]; // 0 the automaton's start; 2..6 derived; 1 unused
};

// Exec transition names (x-table).
struct ozr_domain {
    int size;
    char **table;
};

struct ozr_file_rules {
    u32 start;
    struct ozr_dfa *dfa;
    struct ozr_domain trans;
};

struct ozr_caps {
    kernel_cap_t allow;
    kernel_cap_t audit;
    kernel_cap_t quiet;
    kernel_cap_t kill;
    kernel_cap_t extended;
};

struct ozr_rlimit {
    u32 mask;
    struct rlimit limits[RLIM_NLIMITS]; // only rlim_max is used
};

enum {
    OZRFS_PROF_DIR = 0,
    OZRFS_PROF_PROFS = 1,
    OZRFS_PROF_NAME = 2,
    OZRFS_PROF_MODE = 3,
    OZRFS_PROF_ATTACH = 4,
    OZRFS_PROF_HASH = 5,
    OZRFS_PROF_COUNT = 6,
};

enum {
    OZRFS_NS_DIR = 0,
    OZRFS_NS_PROFS = 1,
    OZRFS_NS_NS = 2,
    OZRFS_NS_COUNT = 3,
    OZRFS_NS_MAX_COUNT = 4,
    OZRFS_NS_SIZE = 5,
    OZRFS_NS_MAX_SIZE = 6,
    OZRFS_NS_OWNER = 7,
    OZRFS_NS_DENTS = 8,
};

struct ozr_namespace;
struct ozr_profile;

struct ozr_replacedby {
    struct kref count;
    struct ozr_profile *profile; // RCU; holds a reference
};

struct ozr_profile {
    struct ozr_policy base;
    struct kref count;
    struct callback_head rcu;
    struct ozr_profile *parent; // RCU; holds a reference
    struct ozr_namespace *ns;   // holds a namespace reference
    struct ozr_replacedby *replacedby;
    char *rename;
    char *attach;
    struct ozr_dfa *xmatch;
    int xmatch_len;
    enum audit_mode audit;
    long mode;
    long flags;
    u32 path_flags;
    struct ozr_policydb policy;
    struct ozr_file_rules file;
    struct ozr_caps caps;
    struct ozr_rlimit rlimits;
    u8 *hash;
    char *dirname;
    struct dentry *dents[OZRFS_PROF_COUNT];
};

struct ozr_ns_acct {
    int max_size;
    int max_count;
    int size;
    int count;
};

struct ozr_namespace {
    struct ozr_policy base;
    struct ozr_namespace *parent;
    struct mutex lock;
    struct ozr_ns_acct acct;
    struct ozr_profile *unconfined;
    struct list_head sub_ns;
    atomic_t uniq_null;
    long uniq_id;
    struct dentry *dents[OZRFS_NS_DENTS];
};

extern "C" {
// "ostrand.paranoid_load": verify automata and exec indices at load.
extern bool ostrand_paranoid_load;

// Policy memory: NULL for 0 bytes; the general allocator up to 16 pages
// (tried without I/O and quietly), else virtually contiguous memory;
// zeroed when the flags ask.  Freed with ozr_kvfree.
void *__ozr_kvmalloc(size_t size, gfp_t flags);
void ozr_kvfree(void *buffer);

// Splits "[:ns:[//]]profile" in place, white space trimmed: the profile
// part (NULL when empty or missing), `*ns_name` the namespace or NULL.
char *ozr_split_fqname(char *fqname, char **ns_name);

// A zeroed profile with count 1 and a fresh replacedby, named by a copy of
// `hname` without its trailing white space; NULL when out of memory.
struct ozr_profile *ozr_alloc_profile(const char *hname);
// Releases everything the profile owns, then the record.
void ozr_free_profile(struct ozr_profile *profile);
void ozr_free_profile_kref(struct kref *kref);
void ozr_free_replacedby_kref(struct kref *kref);
}

static inline struct ozr_profile *ozr_get_profile(struct ozr_profile *p)
{
    if (p)
        kref_get(&p->count);
    return p;
}

static inline void ozr_put_profile(struct ozr_profile *p)
{
    if (p)
        kref_put(&p->count, ozr_free_profile_kref);
}

// A namespace's reference is its unconfined profile's.
static inline void ozr_put_namespace(struct ozr_namespace *ns)
{
    if (ns)
        ozr_put_profile(ns->unconfined);
}

static inline void ozr_put_replacedby(struct ozr_replacedby *r)
{
    if (r)
        kref_put(&r->count, ozr_free_replacedby_kref);
}
