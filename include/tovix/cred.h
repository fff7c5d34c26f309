// Credentials: a task's identity (ids, capabilities, keyrings, security
// blob, user namespace, supplementary groups) in an immutable,
// reference-counted `cred` record.  A task points at two: `real_cred`
// (objective: how others see it) and `cred` (subjective: what it acts as;
// the same record except while a kernel service overrides it).
//
// Records are never changed once installed: copy the current ones
// (prepare_creds), edit the copy, then install it (commit_creds) or throw
// it away (abort_creds).  Only a task changes its own pointers, except at
// fork and final free; readers of another task's credentials hold RCU or a
// reference (get_task_cred).
//
// Also here: the per-user accounting record `user_struct`.
#pragma once

#include <tovix/atomic.h>
#include <tovix/capability.h>
#include <tovix/group_info.h>
#include <tovix/list.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/uidgid.h>

struct key;
struct user_namespace;

// One per kernel uid with live credentials: the counters that per-user
// resource limits are checked against.
struct user_struct {
    atomic_t __count;
    atomic_t processes; // tasks whose real uid this is
    atomic_t sigpending;
    atomic_t inotify_watches;
    atomic_t inotify_devs;
    atomic_t fanotify_listeners;
    atomic_long_t epoll_watches;
    unsigned long mq_bytes;
    unsigned long locked_shm;
    struct key *uid_keyring;
    struct key *session_keyring;
    struct hlist_node uidhash_node;
    kuid_t uid;
    atomic_long_t locked_vm;
};

struct cred {
    atomic_t usage;
    kuid_t uid;   // real
    kgid_t gid;
    kuid_t suid;  // saved
    kgid_t sgid;
    kuid_t euid;  // effective
    kgid_t egid;
    kuid_t fsuid; // file access
    kgid_t fsgid;
    unsigned securebits;
    kernel_cap_t cap_inheritable;
    kernel_cap_t cap_permitted;
    kernel_cap_t cap_effective;
    kernel_cap_t cap_bset;
    unsigned char jit_keyring;
    struct key *session_keyring;
    struct key *process_keyring;
    struct key *thread_keyring;
    struct key *request_key_auth;
    void *security;
    struct user_struct *user;
    struct user_namespace *user_ns;
    struct group_info *group_info;
    struct rcu_head rcu;
};
#ifndef TOVIX_HOST
static_assert(sizeof(struct cred) == 116);
#endif

extern "C" {
extern struct cred init_cred;
extern struct user_struct root_user;

void cred_init(void);
void __put_cred(struct cred *cred);
struct cred *prepare_creds(void);
struct cred *prepare_exec_creds(void);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
struct cred *cred_alloc_blank(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
const struct cred *get_task_cred(struct task_struct *task);
int copy_creds(struct task_struct *p, unsigned long clone_flags);
void exit_creds(struct task_struct *tsk);

// Per-user records.
int uid_cache_init(void);
struct user_struct *alloc_uid(kuid_t uid);
struct user_struct *find_user(kuid_t uid);
void free_uid(struct user_struct *up);
}

static inline struct cred *get_new_cred(struct cred *cred)
{
    atomic_inc(&cred->usage);
    return cred;
}
static inline const struct cred *get_cred(const struct cred *cred)
{
    return get_new_cred(const_cast<struct cred *>(cred));
}
static inline void put_cred(const struct cred *cred)
{
    struct cred *c = const_cast<struct cred *>(cred);
    if (atomic_dec_and_test(&c->usage))
        __put_cred(c);
}

static inline struct user_struct *get_uid(struct user_struct *u)
{
    atomic_inc(&u->__count);
    return u;
}

// The current task's subjective credentials: stable for as long as the
// task runs, since only the task itself replaces them.
static inline const struct cred *current_cred(void) { return rcu_dereference(get_current()->cred); }
static inline const struct cred *current_real_cred(void) { return rcu_dereference(get_current()->real_cred); }
// Another task's objective credentials: valid only under rcu_read_lock().
static inline const struct cred *__task_cred(struct task_struct *task) { return rcu_dereference(task->real_cred); }

static inline kuid_t current_uid(void) { return current_cred()->uid; }
static inline kgid_t current_gid(void) { return current_cred()->gid; }
static inline kuid_t current_euid(void) { return current_cred()->euid; }
static inline kgid_t current_egid(void) { return current_cred()->egid; }
static inline kuid_t current_fsuid(void) { return current_cred()->fsuid; }
static inline kgid_t current_fsgid(void) { return current_cred()->fsgid; }
static inline struct user_namespace *current_user_ns(void) { return current_cred()->user_ns; }
static inline struct user_struct *current_user(void) { return current_cred()->user; }

// System-call bodies (the system-call table comes with the entry work).
extern "C" {
long sys_getuid(void);
long sys_geteuid(void);
long sys_getgid(void);
long sys_getegid(void);
long sys_getuid16(void);
long sys_geteuid16(void);
long sys_getgid16(void);
long sys_getegid16(void);
long sys_getresuid(uid_t *ruidp, uid_t *euidp, uid_t *suidp);
long sys_getresgid(gid_t *rgidp, gid_t *egidp, gid_t *sgidp);
long sys_getresuid16(old_uid_t *ruidp, old_uid_t *euidp, old_uid_t *suidp);
long sys_getresgid16(old_gid_t *rgidp, old_gid_t *egidp, old_gid_t *sgidp);
long sys_getgroups(int gidsetsize, gid_t *grouplist);
long sys_getgroups16(int gidsetsize, old_gid_t *grouplist);

// The setters: 0 or a negative error, except setfsuid and setfsgid, which
// always answer the previous file-system id.
long sys_setuid(uid_t uid);
long sys_setreuid(uid_t ruid, uid_t euid);
long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long sys_setfsuid(uid_t uid);
long sys_setgid(gid_t gid);
long sys_setregid(gid_t rgid, gid_t egid);
long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long sys_setfsgid(gid_t gid);
long sys_setgroups(int gidsetsize, gid_t *grouplist);
long sys_setuid16(old_uid_t uid);
long sys_setreuid16(old_uid_t ruid, old_uid_t euid);
long sys_setresuid16(old_uid_t ruid, old_uid_t euid, old_uid_t suid);
long sys_setfsuid16(old_uid_t uid);
long sys_setgid16(old_gid_t gid);
long sys_setregid16(old_gid_t rgid, old_gid_t egid);
long sys_setresgid16(old_gid_t rgid, old_gid_t egid, old_gid_t sgid);
long sys_setfsgid16(old_gid_t gid);
long sys_setgroups16(int gidsetsize, old_gid_t *grouplist);
}
