// The audit subsystem's own records and the calls between its files:
// the control plane and delivery (audit.cpp, kauditd.cpp), record
// buffers (audit_buffer.cpp), rule lists (auditfilter.cpp), system-call
// contexts, records and matching (auditsc.cpp), watches (audit_watch.cpp)
// and trees (audit_tree.cpp).  Nothing outside kernel/audit includes it,
// except the audit test suites.
//
// Locks, outermost first: audit_cmd_mutex (one command at a time; the
// tree pruning takes it too), audit_filter_mutex (rule writers), then the
// spin locks of the queues, the free list, the serial and the rate limit.
// Rule readers take no lock: they walk the lists under RCU.
#pragma once

#include <tovix/audit.h>
#include <tovix/atomic.h>
#include <tovix/capability.h>
#include <tovix/fs_struct.h>
#include <tovix/mutex.h>
#include <tovix/skbuff.h>
#include <tovix/spinlock.h>
#include <tovix/time.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>
#include <tovix/wait.h>
#include <uapi/tovix/mqueue.h>

struct net;
struct sock;
struct sockaddr_storage;
struct vfsmount;

// ---- settings (audit.cpp)
extern "C" {
extern int audit_initialized; // -1 off until reboot, 0 not yet, 1 running
extern u32 audit_default;     // the boot option "audit=", reduced to 0 or 1
extern u32 audit_ever_enabled;
extern u32 audit_failure; // 0 silent, 1 log, 2 panic
extern int audit_pid;     // the daemon's thread-group id; 0 none
extern u32 audit_nlk_portid;
// Guards the daemon's pid, port and socket as a whole.
extern spinlock_t audit_daemon_lock;
extern struct sock *audit_sock;
extern u32 audit_rate_limit;
extern u32 audit_backlog_limit;
extern u32 audit_backlog_wait_time; // ticks
extern atomic_t audit_lost;
// The last sender of a terminating, hang-up or user signal to the daemon.
extern int audit_sig_pid;
extern kuid_t audit_sig_uid;
extern u32 audit_sig_sid;
extern struct audit_features af; // `audit_features`
extern struct mutex audit_cmd_mutex;
}

constexpr unsigned int AUDIT_BACKLOG_WAIT_TIME_DEFAULT = 60 * 250; // 60 s of ticks
constexpr unsigned int AUDIT_BACKLOG_WAIT_TIME_MAX = 10 * AUDIT_BACKLOG_WAIT_TIME_DEFAULT;
constexpr int AUDIT_FAIL_SILENT = 0;
constexpr int AUDIT_FAIL_PRINTK = 1;
constexpr int AUDIT_FAIL_PANIC = 2;

// ---- delivery (kauditd.cpp)
extern "C" {
extern struct sk_buff_head audit_skb_queue;
extern struct sk_buff_head audit_skb_hold_queue;
extern wait_queue_head_t kauditd_wait;
extern wait_queue_head_t audit_backlog_wait;
extern struct task_struct *kauditd_task;
}
int kauditd_thread(void *data);
void kauditd_send_skb(struct sk_buff *skb);
void audit_hold_skb(struct sk_buff *skb);
void audit_printk_skb(struct sk_buff *skb);

// ---- replies (audit.cpp): a queue of messages for one requester, sent
// by its own thread once the command that built it has finished.
struct audit_netlink_list {
    u32 portid;
    struct net *net;
    struct sk_buff_head q;
};
struct sk_buff *audit_make_reply(u32 portid, int seq, int type, int done, int multi, const void *payload,
                                 int size);
int audit_send_list(void *data); // the body of "audit_send_list"
// The namespace's kernel audit socket.
struct sock *audit_get_sk(const struct net *net);

// ---- name entries and system-call contexts (auditsc.cpp fills them)
struct audit_cap_data {
    kernel_cap_t permitted;
    kernel_cap_t inheritable;
    union {
        unsigned int fE; // the stored effective flag
        kernel_cap_t effective; // a task's effective set
    };
};

struct audit_names {
    struct list_head list; // in the context's names_list
    struct filename *name;
    int name_len; // -1 whole name; n > 0 the parent's first n bytes; 0 the working directory
    bool hidden;
    bool name_put; // this entry releases `name`
    unsigned long ino; // all ones: no inode
    dev_t dev;
    umode_t mode;
    kuid_t uid;
    kgid_t gid;
    dev_t rdev;
    u32 osid;
    struct audit_cap_data fcap;
    unsigned int fcap_ver;
    unsigned char type; // AUDIT_TYPE_*
    bool should_free; // allocated, not embedded
};

struct audit_aux_data {
    struct audit_aux_data *next;
    int type;
};

constexpr int AUDIT_AUX_PIDS = 16;

struct audit_aux_data_pids {
    struct audit_aux_data d;
    pid_t target_pid[AUDIT_AUX_PIDS];
    kuid_t target_auid[AUDIT_AUX_PIDS];
    kuid_t target_uid[AUDIT_AUX_PIDS];
    unsigned int target_sessionid[AUDIT_AUX_PIDS];
    u32 target_sid[AUDIT_AUX_PIDS];
    char target_comm[AUDIT_AUX_PIDS][16];
    int pid_count;
};

struct audit_aux_data_bprm_fcaps {
    struct audit_aux_data d;
    struct audit_cap_data fcap;
    unsigned int fcap_ver;
    struct audit_cap_data old_pcap;
    struct audit_cap_data new_pcap;
};

constexpr int AUDIT_TREE_REF_SLOTS = 31;

struct audit_tree_refs {
    struct audit_tree_refs *next;
    struct audit_chunk *c[AUDIT_TREE_REF_SLOTS];
};

struct audit_proctitle {
    int len;
    char *value;
};

constexpr int AUDIT_NAMES = 5; // name entries embedded in a context

struct audit_context {
    int dummy; // no syscall rules at entry: nothing filtered at exit
    int in_syscall;
    enum audit_state state, current_state;
    unsigned int serial; // 0: not yet assigned
    int major;
    struct timespec ctime;
    unsigned long argv[4];
    long return_code;
    u64 prio;
    int return_valid; // 0 none, 1 success, 2 failure
    struct audit_names preallocated_names[AUDIT_NAMES];
    int name_count;
    struct list_head names_list;
    char *filterkey;
    struct path pwd;
    struct audit_aux_data *aux;
    struct audit_aux_data *aux_pids;
    struct sockaddr_storage *sockaddr;
    size_t sockaddr_len;
    pid_t ppid;
    unsigned long personality;
    int arch;
    pid_t target_pid;
    kuid_t target_auid;
    kuid_t target_uid;
    unsigned int target_sessionid;
    u32 target_sid;
    char target_comm[16];
    struct audit_tree_refs *trees, *first_trees;
    struct list_head killed_trees;
    int tree_count;
    int type;
    union {
        struct {
            int nargs;
            long args[6];
        } socketcall;
        struct {
            kuid_t uid;
            kgid_t gid;
            umode_t mode;
            u32 osid;
            int has_perm;
            uid_t perm_uid;
            gid_t perm_gid;
            umode_t perm_mode;
            unsigned long qbytes;
        } ipc;
        struct {
            int mqdes;
            struct mq_attr mqstat;
        } mq_getsetattr;
        struct {
            int mqdes;
            int sigev_signo;
        } mq_notify;
        struct {
            int mqdes;
            size_t msg_len;
            unsigned int msg_prio;
            struct timespec abs_timeout;
        } mq_sendrecv;
        struct {
            int oflag;
            umode_t mode;
            struct mq_attr attr;
        } mq_open;
        struct {
            pid_t pid;
            struct audit_cap_data cap;
        } capset;
        struct {
            int fd;
            int flags;
        } mmap;
        struct {
            int argc;
        } execve;
    };
    int fds[2];
    struct audit_proctitle proctitle;
};

extern "C" {
// Inside a system call: its time and serial (assigning one on first use,
// and marking the call to be written at exit); 1 then, else 0.
int auditsc_get_stamp(struct audit_context *ctx, struct timespec *t, unsigned int *serial);
// The offset just after the parent part of `path`.
int parent_len(const char *path);
// 0 when the part of `path` after `parentlen` (-1: computed) is `dname`.
int audit_compare_dname_path(const char *dname, const char *path, int parentlen);
// The trees killed during the current call, or none outside one.
struct list_head *audit_killed_trees(void);
}

// ---- rule lists (auditfilter.cpp)
constexpr int AUDIT_INODE_BUCKETS = 32;
static inline int audit_hash_ino(u32 ino) { return static_cast<int>(ino & (AUDIT_INODE_BUCKETS - 1)); }

extern "C" {
extern struct list_head audit_filter_list[AUDIT_NR_LISTS];
extern struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS];
extern struct list_head audit_rules_list[AUDIT_NR_LISTS];
extern struct mutex audit_filter_mutex;
extern int audit_n_rules;
extern int audit_signals;
}

// Sets up the lists and the inode hash (audit_init).
void audit_filter_init(void);
int audit_rule_change(int type, void *data, size_t datasz);
int audit_list_rules_send(struct sk_buff *request_skb, int seq);
// A new terminated copy of the next `len` bytes: -EINVAL, -ENAMETOOLONG
// or -ENOMEM as an error pointer.
char *audit_unpack_string(void **bufp, size_t *remain, size_t len);
struct audit_entry *audit_dupe_rule(struct audit_krule *old);
void audit_free_rule_rcu(struct rcu_head *head);
// The change record of a rule ("add rule", "remove rule").
void audit_log_rule_change(const char *action, struct audit_krule *rule, int res);

// ---- matching (auditsc.cpp)
extern "C" {
int audit_comparator(u32 left, u32 op, u32 right);
int audit_uid_comparator(kuid_t left, u32 op, kuid_t right);
int audit_gid_comparator(kgid_t left, u32 op, kgid_t right);
// 1 to log a user message of `type`, 0 to drop it.
int audit_filter_user(int type);
// Non-zero when records of `type` are excluded.
int audit_filter_type(int type);
void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx);
// Recomputes which calls the entry and exit lists cover, after a change of
// either (audit_filter_mutex held): a call no rule covers skips the walk.
void audit_filter_summary_update(void);
}

// ---- record helpers shared with the context code (audit_buffer.cpp)
void audit_copy_inode(struct audit_names *name, const struct dentry *dentry, const struct inode *inode);
void audit_log_name(struct audit_context *context, struct audit_names *n, const struct path *path,
                    int record_num, int *call_panic);
void audit_log_fcaps(struct audit_buffer *ab, struct audit_names *name);
// The audit_buffer free list and the serial, for the host tests' fixtures.
void audit_buffer_init(void);

// ---- watches (audit_watch.cpp)
extern "C" {
// Gives the rule a new watch with two references: the rule's own and a
// temporary one (a successful audit_add_watch takes the temporary one
// over; the rule code drops it on every failure and after a delete).
int audit_to_watch(struct audit_krule *krule, char *path, int len, u32 op);
int audit_add_watch(struct audit_krule *krule, struct list_head **list);
void audit_remove_watch_rule(struct audit_krule *krule);
void audit_get_watch(struct audit_watch *watch);
void audit_put_watch(struct audit_watch *watch);
char *audit_watch_path(struct audit_watch *watch);
int audit_watch_compare(struct audit_watch *watch, unsigned long ino, dev_t dev);
}

// ---- trees (audit_tree.cpp)
extern "C" {
// Gives the rule a new tree with one temporary reference: consumed by
// audit_add_tree_rule (also on its failure), dropped by the rule code
// when the add fails before it and after a delete.
int audit_make_tree(struct audit_krule *rule, char *pathname, u32 op);
int audit_add_tree_rule(struct audit_krule *rule);
int audit_remove_tree_rule(struct audit_krule *rule);
void audit_put_tree(struct audit_tree *tree);
const char *audit_tree_path(struct audit_tree *tree);
void audit_trim_trees(void);
int audit_tag_tree(char *old_path, char *new_path);
struct audit_chunk *audit_tree_lookup(const struct inode *inode);
int audit_tree_match(struct audit_chunk *chunk, struct audit_tree *tree);
void audit_put_chunk(struct audit_chunk *chunk);
void audit_kill_trees(struct list_head *list);
}

// ---- the record being built (audit_buffer.cpp)
struct audit_buffer {
    struct list_head list; // in the free list
    struct sk_buff *skb; // the message: header, text, a NUL not counted
    struct audit_context *ctx;
    gfp_t gfp_mask; // decides whether the writer may sleep
};

constexpr int AUDIT_BUFSIZ = 1024; // text room of a new record, and the growth step
constexpr unsigned int AUDIT_MAXFREE = 16; // a freed buffer is kept while no more than this many are
// The last serial handed out (the next one is this plus one, skipping 0).
extern unsigned int audit_serial_last;
// Room after the text once the message grew by at least `extra` bytes;
// 0 when it could not grow (the loss is counted).
int audit_expand(struct audit_buffer *ab, int extra);
// The rate limit's state: when it last let the count start again, and
// the records counted since.
extern unsigned long audit_rate_last_check;
extern unsigned int audit_rate_messages;
// The rate limit's check for one more record: 1 when it may pass.
int audit_rate_check(void);

// ---- rule records (auditfilter_parse.cpp)
// The kernel rule of a rule record of `datasz` bytes, or an error pointer.
struct audit_entry *audit_data_to_entry(struct audit_rule_data *data, size_t datasz);
// The record of a kernel rule, for listing; none without memory.
struct audit_rule_data *audit_krule_to_data(struct audit_krule *krule);
void audit_free_rule(struct audit_entry *e);
// Whether a field type names a user identity, or a group identity (their
// values are kept as kernel identities too).
static inline bool audit_is_uid_field(u32 type)
{
    return (type >= AUDIT_F_UID && type <= AUDIT_F_FSUID) || type == AUDIT_F_LOGIN_UID || type == AUDIT_F_OBJ_UID;
}
static inline bool audit_is_gid_field(u32 type)
{
    return (type >= AUDIT_F_GID && type <= AUDIT_F_FSGID) || type == AUDIT_F_OBJ_GID;
}
// Whether a field type is one of the security module's strings.
static inline bool audit_is_tsm_field(u32 type)
{
    return (type >= AUDIT_F_SUBJ_USER && type <= AUDIT_F_SUBJ_CLEARANCE) ||
           (type >= AUDIT_F_OBJ_USER && type <= AUDIT_F_OBJ_LEVEL_HIGH);
}
