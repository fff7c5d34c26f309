// Auditing: what the rest of the kernel sees of the audit subsystem.
//
// A record is written only through an audit_buffer: audit_log_start gives
// one (or none: not initialised, type excluded, backlog full, no memory),
// the audit_log_* writers append text to it, audit_log_end hands it to
// delivery.  Every writer accepts none and then does nothing, so callers
// never test the buffer between writes.  Whether auditing is on is the
// caller's question (`audit_enabled`), not audit_log_start's.
//
// The event hooks (__audit_*) are called by the subsystems that know the
// facts of an audited system call; each is called only for a task whose
// audit context is not a dummy one.  The rule records (audit_krule and
// friends) are here because the security modules compile their parts.
#pragma once

#include <tovix/capability.h>
#include <tovix/compiler.h>
#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/rcupdate.h>
#include <tovix/stdarg.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/audit.h>

struct audit_buffer;
struct audit_context;
struct audit_names;
struct audit_watch;
struct audit_tree;
struct audit_chunk;
struct cred;
struct dentry;
struct filename;
struct inode;
struct kern_ipc_perm;
struct mq_attr;
struct path;
struct sigevent;
struct task_struct;
struct timespec;
struct tovix_binprm;

// The system-call classes audit rules name (registered at start-up).
constexpr int AUDIT_CLASS_DIR_WRITE = 0; // calls that change directories
constexpr int AUDIT_CLASS_CHATTR = 2;    // calls that change attributes
constexpr int AUDIT_CLASS_READ = 4;
constexpr int AUDIT_CLASS_WRITE = 6;
constexpr int AUDIT_CLASS_SIGNAL = 8;
constexpr int AUDIT_CLASS_SIGNAL_32 = 9; // a secondary architecture's: never registered here

// Login uid and session id of a task nobody logged in as.
constexpr unsigned int AUDIT_SESSION_UNSET = 4294967295u;

// ---- per-task states (the result of the task, entry and exit rules)
enum audit_state {
    AUDIT_DISABLED = 0,      // never record
    AUDIT_BUILD_CONTEXT = 1, // collect; record only if a rule or an event asks
    AUDIT_RECORD_CONTEXT = 2 // always record
};

// ---- kernel operators (the wire codes are AUDIT_OP_* in the same order)
enum audit_op {
    Audit_equal,
    Audit_not_equal,
    Audit_bitmask,
    Audit_bittest,
    Audit_lt,
    Audit_gt,
    Audit_le,
    Audit_ge,
    Audit_bad
};

// ---- kernel rules
struct audit_field {
    u32 type;
    u32 val; // as sent, after the parse conversions
    kuid_t uid; // identity fields; invalid otherwise
    kgid_t gid;
    u32 op; // enum audit_op
    char *tsm_str; // a security-module field's text
    void *tsm_rule; // the module's compiled rule, or none while it refuses the text
};

struct audit_krule {
    int vers_ops; // always 2
    u32 flags; // only AUDIT_LIST_PREPEND, cleared once inserted
    u32 listnr;
    u32 action;
    u32 mask[AUDIT_BITMASK_SIZE]; // classes expanded
    u32 buflen; // sum of the string lengths
    u32 field_count;
    char *filterkey;
    struct audit_field *fields;
    struct audit_field *arch_f;
    struct audit_field *inode_f;
    struct audit_watch *watch;
    struct audit_tree *tree;
    struct list_head rlist; // in the rules of its watch or tree
    struct list_head list; // in audit_rules_list
    u64 prio;
};

struct audit_entry {
    struct list_head list; // in the matching list or bucket, read under RCU
    struct rcu_head rcu;
    struct audit_krule rule;
};

extern "C" {

// 0 off, 1 on, 2 locked (on, and no setting changes until reboot).
extern u32 audit_enabled;

// ---- the system-call classes (lib/audit.cpp registers them)
// The ABI of an audit architecture number: always 0, the native one (no
// other system-call table exists here).
int audit_classify_arch(int arch);
// How a permission rule reads the call `nr`: 2 open, 3 openat,
// 4 socketcall, 5 execve (their arguments decide), 0 any other (its
// class decides).
int audit_classify_syscall(int abi, unsigned int nr);
// Registers class `cls` (below 16) as the calls of `list`, ended by all
// ones: 0, -EINVAL (a number of 2032 or more, a class registered twice)
// or -ENOMEM.
int audit_register_class(int cls, const unsigned int *list);
// Non-zero when the call `nr` belongs to the registered class `cls`.
int audit_match_class(int cls, unsigned int nr);

// ---- writing records
struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type);
__printf(2, 3) void audit_log_format(struct audit_buffer *ab, const char *fmt, ...);
void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args);
void audit_log_end(struct audit_buffer *ab);
__printf(4, 5) void audit_log(struct audit_context *ctx, gfp_t gfp_mask, int type, const char *fmt, ...);
// A new serial number, never 0.
unsigned int audit_serial(void);

// Two upper-case hex digits per byte.
void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len);
// The bytes between double quotes.
void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t len);
// True when the text must be written in hex: a '"', a byte below 0x21 or above 0x7e.
bool audit_string_contains_control(const char *string, size_t len);
// Quoted when it may be, else hex (a reader tells them apart by the quote).
void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len);
void audit_log_untrustedstring(struct audit_buffer *ab, const char *string);
void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path);
// " key=" and the key, or "(null)".
void audit_log_key(struct audit_buffer *ab, const char *key);
void audit_log_cap(struct audit_buffer *ab, const char *prefix, const kernel_cap_t *cap);
int audit_log_task_context(struct audit_buffer *ab);
void audit_log_secctx(struct audit_buffer *ab, u32 secid);
void audit_log_session_info(struct audit_buffer *ab);
void audit_log_task_info(struct audit_buffer *ab, struct task_struct *tsk);
// The path walk refused to follow a link: records 1702 and 1302.
void audit_log_link_denied(const char *operation, const struct path *link);

// Counts one lost record and reports it under the failure mode.
void audit_log_lost(const char *message);
// Applies the failure mode (silent, log, halt) to a text.
void audit_panic(const char *message);

// ---- the security module reloaded its policy
int audit_update_tsm_rules(void);

// ---- identity of a task's login session (audit_set_loginuid changes it)
kuid_t audit_get_loginuid(struct task_struct *tsk);
unsigned int audit_get_sessionid(struct task_struct *tsk);
// Called by the login-uid file with the value user space wrote.
int audit_set_loginuid(kuid_t loginuid);

// ---- task lifecycle and system calls
int audit_alloc(struct task_struct *tsk); // 0 or -ENOMEM (the fork fails)
void __audit_free(struct task_struct *tsk);
void __audit_syscall_entry(int arch, int major, unsigned long a1, unsigned long a2, unsigned long a3,
                           unsigned long a4);
void __audit_syscall_exit(int success, long return_code);

// ---- names and inodes met by the path walk
void __audit_getname(struct filename *name);
struct filename *__audit_reusename(const char __user *uptr);
void audit_putname(struct filename *name);
// Flags of __audit_inode.
constexpr unsigned int AUDIT_INODE_PARENT = 1;
constexpr unsigned int AUDIT_INODE_HIDDEN = 2;
void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags);
// Types of an audit name entry (the nametype= of a PATH record).
constexpr unsigned char AUDIT_TYPE_UNKNOWN = 0;
constexpr unsigned char AUDIT_TYPE_NORMAL = 1;
constexpr unsigned char AUDIT_TYPE_PARENT = 2;
constexpr unsigned char AUDIT_TYPE_CHILD_DELETE = 3;
constexpr unsigned char AUDIT_TYPE_CHILD_CREATE = 4;
void __audit_inode_child(const struct inode *parent, const struct dentry *dentry, unsigned char type);

// ---- facts of the current call
void __audit_ipc_obj(struct kern_ipc_perm *ipcp);
void __audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode);
void __audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr);
void __audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio, const struct timespec *abs_timeout);
void __audit_mq_notify(int mqdes, const struct sigevent *notification);
void __audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat);
void __audit_bprm(struct tovix_binprm *bprm);
int __audit_socketcall(int nargs, unsigned long *args);
void __audit_fd_pair(int fd1, int fd2);
int __audit_sockaddr(int len, void *addr);
void __audit_mmap_fd(int fd, int flags);
void __audit_log_capset(const struct cred *new_cred, const struct cred *old_cred);
void __audit_ptrace(struct task_struct *t);
int __audit_signal_info(int sig, struct task_struct *t);
int __audit_log_bprm_fcaps(struct tovix_binprm *bprm, const struct cred *new_cred, const struct cred *old_cred);

// ---- records written outside the system-call path
void audit_core_dumps(long signr);
void __audit_seccomp(unsigned long syscall, long signr, int code);

} // extern "C"

// The text between double quotes (for texts the writer chose itself).
static inline void audit_log_string(struct audit_buffer *ab, const char *string)
{
    audit_log_n_string(ab, string, __builtin_strlen(string));
}
