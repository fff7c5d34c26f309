// UTS namespaces: the host name, the domain name and the system
// identification strings that uname reports.  `uts_sem` guards every read
// and change of the names.
#pragma once

#include <tovix/kref.h>
#include <tovix/types.h>

constexpr unsigned __NEW_UTS_LEN = 64;
constexpr unsigned __OLD_UTS_LEN = 8;

// The user records of newuname, uname and olduname.
struct new_utsname {
    char sysname[__NEW_UTS_LEN + 1];
    char nodename[__NEW_UTS_LEN + 1];
    char release[__NEW_UTS_LEN + 1];
    char version[__NEW_UTS_LEN + 1];
    char machine[__NEW_UTS_LEN + 1];
    char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(struct new_utsname) == 390);

struct old_utsname {
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
};
static_assert(sizeof(struct old_utsname) == 325);

struct oldold_utsname {
    char sysname[9];
    char nodename[9];
    char release[9];
    char version[9];
    char machine[9];
};
static_assert(sizeof(struct oldold_utsname) == 45);

struct user_namespace;

struct uts_namespace {
    struct kref kref;
    struct new_utsname name;
    struct user_namespace *user_ns;
    unsigned int proc_inum;
};

// The personality flag that makes uname report a 2.6 release.
constexpr unsigned int UNAME26 = 0x0020000;

struct rw_semaphore;

extern "C" {
extern struct uts_namespace init_uts_ns;
extern struct rw_semaphore uts_sem;

struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns,
                                   struct uts_namespace *old_ns);
void free_uts_ns(struct kref *kref);

// The 2.6 form of `release` ("2.6.<40 + minor><rest>"), cut to len bytes
// with its NUL, into buf; returns the bytes to copy, the NUL included.
size_t uname26_release(char *buf, size_t len, const char *release);

long sys_newuname(struct new_utsname *name);
long sys_uname(struct old_utsname *name);
long sys_olduname(struct oldold_utsname *name);
}

static inline void get_uts_ns(struct uts_namespace *ns) { kref_get(&ns->kref); }
static inline void put_uts_ns(struct uts_namespace *ns) { kref_put(&ns->kref, free_uts_ns); }
