// Kernel user, group and project ids: 32-bit values in the initial user
// namespace's numbering, each kind its own type so that an id of one kind
// is never passed where another is meant, nor a namespace-local number
// where a kernel id is.  -1 is the invalid id of every kind.
#pragma once

#include <tovix/types.h>

typedef u32 uid_t;
typedef u32 gid_t;
typedef u32 projid_t;
typedef u16 old_uid_t;
typedef u16 old_gid_t;

typedef struct {
    uid_t val;
} kuid_t;
typedef struct {
    gid_t val;
} kgid_t;
typedef struct {
    projid_t val;
} kprojid_t;

#define KUIDT_INIT(value) kuid_t{(uid_t)(value)}
#define KGIDT_INIT(value) kgid_t{(gid_t)(value)}

constexpr kuid_t GLOBAL_ROOT_UID = {0};
constexpr kgid_t GLOBAL_ROOT_GID = {0};
constexpr kuid_t INVALID_UID = {(uid_t)-1};
constexpr kgid_t INVALID_GID = {(gid_t)-1};
constexpr kprojid_t INVALID_PROJID = {(projid_t)-1};

static inline uid_t __kuid_val(kuid_t uid) { return uid.val; }
static inline gid_t __kgid_val(kgid_t gid) { return gid.val; }
static inline projid_t __kprojid_val(kprojid_t p) { return p.val; }

static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
static inline bool uid_gt(kuid_t a, kuid_t b) { return a.val > b.val; }
static inline bool gid_gt(kgid_t a, kgid_t b) { return a.val > b.val; }
static inline bool uid_lt(kuid_t a, kuid_t b) { return a.val < b.val; }
static inline bool gid_lt(kgid_t a, kgid_t b) { return a.val < b.val; }
static inline bool uid_valid(kuid_t uid) { return uid.val != (uid_t)-1; }
static inline bool gid_valid(kgid_t gid) { return gid.val != (gid_t)-1; }

// The ids shown for kernel ids that have no mapping in the viewer's
// namespace (adjustable at run time); project ids always show 65534.
constexpr int DEFAULT_OVERFLOWUID = 65534;
constexpr int DEFAULT_OVERFLOWGID = 65534;
constexpr projid_t OVERFLOW_PROJID = 65534;

extern "C" {
extern int overflowuid;
extern int overflowgid;
}

// A 32-bit id through a 16-bit result: itself if it fits, otherwise the
// overflow id cut to 16 bits.
static inline old_uid_t high2lowuid(uid_t uid) { return uid & ~0xffffu ? (old_uid_t)overflowuid : (old_uid_t)uid; }
static inline old_gid_t high2lowgid(gid_t gid) { return gid & ~0xffffu ? (old_gid_t)overflowgid : (old_gid_t)gid; }
// A 16-bit argument: 0xffff means -1 (leave unchanged), others widen.
static inline uid_t low2highuid(old_uid_t uid) { return uid == (old_uid_t)-1 ? (uid_t)-1 : (uid_t)uid; }
static inline gid_t low2highgid(old_gid_t gid) { return gid == (old_gid_t)-1 ? (gid_t)-1 : (gid_t)gid; }

struct user_namespace;

extern "C" {
kuid_t make_kuid(struct user_namespace *from, uid_t uid);
kgid_t make_kgid(struct user_namespace *from, gid_t gid);
kprojid_t make_kprojid(struct user_namespace *from, projid_t projid);
uid_t from_kuid(struct user_namespace *to, kuid_t uid);
gid_t from_kgid(struct user_namespace *to, kgid_t gid);
projid_t from_kprojid(struct user_namespace *to, kprojid_t projid);
uid_t from_kuid_munged(struct user_namespace *to, kuid_t uid);
gid_t from_kgid_munged(struct user_namespace *to, kgid_t gid);
projid_t from_kprojid_munged(struct user_namespace *to, kprojid_t projid);
}

static inline bool kuid_has_mapping(struct user_namespace *ns, kuid_t uid) { return from_kuid(ns, uid) != (uid_t)-1; }
static inline bool kgid_has_mapping(struct user_namespace *ns, kgid_t gid) { return from_kgid(ns, gid) != (gid_t)-1; }
