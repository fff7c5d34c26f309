// The security framework.  Every security decision the kernel asks for,
// and every security-relevant event it announces, goes through one of the
// `security_*` wrappers below; each wrapper calls one slot of the active
// hook table (`security_ops`) and returns its answer.
//
// Exactly one table is active: the default one, whose slots are the
// capability rules and an allow-all family (`cap_*`), or the table of the
// one major module that "security=" chose.  A module fills the slots it
// implements; registration fills the others with the defaults, so no slot
// is ever empty.  Kesh (ptrace scope) is no table: four wrappers ask it
// before the active table, whichever that is.
//
// `security_ops` is set once during single-threaded start-up
// (security_init) and never changes afterwards: wrappers read it without a
// lock.  No wrapper may run before security_init (checked in test builds).
#pragma once

#include <tovix/capability.h>
#include <tovix/gfp.h>
#include <tovix/key.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>

struct audit_context;
struct audit_krule;
struct cred;
struct dentry;
struct file;
struct flowi;
struct fown_struct;
struct iattr;
struct inode;
struct kern_ipc_perm;
struct mm_struct;
struct msg_msg;
struct msg_queue;
struct msghdr;
struct nameidata;
struct path;
struct qstr;
struct request_sock;
struct rlimit;
struct sem_array;
struct sembuf;
struct security_mnt_opts;
struct seq_file;
struct shmid_kernel;
struct siginfo;
struct sk_buff;
struct sock;
struct sockaddr;
struct socket;
struct super_block;
struct task_struct;
struct timespec;
struct timezone;
struct tovix_binprm;
struct user_namespace;
struct vfsmount;
struct vm_area_struct;
struct xattr;
struct xfrm_policy;
struct xfrm_sec_ctx;
struct xfrm_state;
struct xfrm_user_sec_ctx;

// The last argument of the `capable` hook: whether the check is audited.
#define SECURITY_CAP_NOAUDIT 0
#define SECURITY_CAP_AUDIT 1

// A module's name: at most this many characters.
constexpr int SECURITY_NAME_MAX = 10;

// Why an exec is unsafe (`tovix_binprm::unsafe`): its file-system state is
// shared outside the thread group; it is traced; its tracer held
// CAP_SYS_PTRACE when it attached; the task has no_new_privs.
constexpr int TSM_UNSAFE_SHARE = 1;
constexpr int TSM_UNSAFE_PTRACE = 2;
constexpr int TSM_UNSAFE_PTRACE_CAP = 4;
constexpr int TSM_UNSAFE_NO_NEW_PRIVS = 8;

// Which user ids a change sets (the `flags` of task_fix_setuid): one id
// (setuid), real and effective, real, effective and saved, the
// file-system id.
constexpr int TSM_SETID_ID = 1;
constexpr int TSM_SETID_RE = 2;
constexpr int TSM_SETID_RES = 4;
constexpr int TSM_SETID_FS = 8;

// The hooks, in table order: result, name, arguments.
#define SECURITY_HOOKS(HOOK)                                                                                  \
    HOOK(int, ptrace_access_check, (struct task_struct * child, unsigned int mode))                           \
    HOOK(int, ptrace_traceme, (struct task_struct * parent))                                                  \
    HOOK(int, capget,                                                                                         \
         (struct task_struct * target, kernel_cap_t * effective, kernel_cap_t * inheritable,                  \
          kernel_cap_t * permitted))                                                                          \
    HOOK(int, capset,                                                                                         \
         (struct cred * new_cred, const struct cred *old, const kernel_cap_t *effective,                      \
          const kernel_cap_t *inheritable, const kernel_cap_t *permitted))                                    \
    HOOK(int, capable, (const struct cred *cred, struct user_namespace *ns, int cap, int audit))              \
    HOOK(int, quotactl, (int cmds, int type, int id, struct super_block *sb))                                 \
    HOOK(int, quota_on, (struct dentry * dentry))                                                             \
    HOOK(int, syslog, (int type))                                                                             \
    HOOK(int, settime, (const struct timespec *ts, const struct timezone *tz))                                \
    HOOK(int, vm_enough_memory, (struct mm_struct * mm, long pages))                                          \
    HOOK(int, bprm_set_creds, (struct tovix_binprm * bprm))                                                   \
    HOOK(int, bprm_check_security, (struct tovix_binprm * bprm))                                              \
    HOOK(int, bprm_secureexec, (struct tovix_binprm * bprm))                                                  \
    HOOK(void, bprm_committing_creds, (struct tovix_binprm * bprm))                                           \
    HOOK(void, bprm_committed_creds, (struct tovix_binprm * bprm))                                            \
    HOOK(int, sb_alloc_security, (struct super_block * sb))                                                   \
    HOOK(void, sb_free_security, (struct super_block * sb))                                                   \
    HOOK(int, sb_copy_data, (char *orig, char *copy))                                                         \
    HOOK(int, sb_remount, (struct super_block * sb, void *data))                                              \
    HOOK(int, sb_kern_mount, (struct super_block * sb, int flags, void *data))                                \
    HOOK(int, sb_show_options, (struct seq_file * m, struct super_block *sb))                                 \
    HOOK(int, sb_statfs, (struct dentry * dentry))                                                            \
    HOOK(int, sb_mount,                                                                                       \
         (const char *dev_name, struct path *path, const char *type, unsigned long flags, void *data))        \
    HOOK(int, sb_umount, (struct vfsmount * mnt, int flags))                                                  \
    HOOK(int, sb_pivotroot, (struct path * old_path, struct path *new_path))                                  \
    HOOK(int, sb_set_mnt_opts,                                                                                \
         (struct super_block * sb, struct security_mnt_opts *opts, unsigned long kern_flags,                  \
          unsigned long *set_kern_flags))                                                                     \
    HOOK(int, sb_clone_mnt_opts, (const struct super_block *oldsb, struct super_block *newsb))                \
    HOOK(int, sb_parse_opts_str, (char *options, struct security_mnt_opts *opts))                             \
    HOOK(int, dentry_init_security,                                                                           \
         (struct dentry * dentry, int mode, struct qstr *name, void **ctx, u32 *ctxlen))                      \
    HOOK(int, path_unlink, (struct path * dir, struct dentry *dentry))                                        \
    HOOK(int, path_mkdir, (struct path * dir, struct dentry *dentry, umode_t mode))                           \
    HOOK(int, path_rmdir, (struct path * dir, struct dentry *dentry))                                         \
    HOOK(int, path_mknod, (struct path * dir, struct dentry *dentry, umode_t mode, unsigned int dev))         \
    HOOK(int, path_truncate, (struct path * path))                                                            \
    HOOK(int, path_symlink, (struct path * dir, struct dentry *dentry, const char *old_name))                 \
    HOOK(int, path_link, (struct dentry * old_dentry, struct path *new_dir, struct dentry *new_dentry))       \
    HOOK(int, path_rename,                                                                                    \
         (struct path * old_dir, struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry)) \
    HOOK(int, path_chmod, (struct path * path, umode_t mode))                                                 \
    HOOK(int, path_chown, (struct path * path, kuid_t uid, kgid_t gid))                                       \
    HOOK(int, path_chroot, (struct path * path))                                                              \
    HOOK(int, inode_alloc_security, (struct inode * inode))                                                   \
    HOOK(void, inode_free_security, (struct inode * inode))                                                   \
    HOOK(int, inode_init_security,                                                                            \
         (struct inode * inode, struct inode *dir, const struct qstr *qstr, const char **name, void **value,  \
          size_t *len))                                                                                       \
    HOOK(int, inode_create, (struct inode * dir, struct dentry *dentry, umode_t mode))                        \
    HOOK(int, inode_link, (struct dentry * old_dentry, struct inode *dir, struct dentry *new_dentry))         \
    HOOK(int, inode_unlink, (struct inode * dir, struct dentry *dentry))                                      \
    HOOK(int, inode_symlink, (struct inode * dir, struct dentry *dentry, const char *old_name))               \
    HOOK(int, inode_mkdir, (struct inode * dir, struct dentry *dentry, umode_t mode))                         \
    HOOK(int, inode_rmdir, (struct inode * dir, struct dentry *dentry))                                       \
    HOOK(int, inode_mknod, (struct inode * dir, struct dentry *dentry, umode_t mode, dev_t dev))              \
    HOOK(int, inode_rename,                                                                                   \
         (struct inode * old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)) \
    HOOK(int, inode_readlink, (struct dentry * dentry))                                                       \
    HOOK(int, inode_follow_link, (struct dentry * dentry, struct nameidata *nd))                              \
    HOOK(int, inode_permission, (struct inode * inode, int mask))                                             \
    HOOK(int, inode_setattr, (struct dentry * dentry, struct iattr *attr))                                    \
    HOOK(int, inode_getattr, (struct vfsmount * mnt, struct dentry *dentry))                                  \
    HOOK(int, inode_setxattr,                                                                                 \
         (struct dentry * dentry, const char *name, const void *value, size_t size, int flags))               \
    HOOK(void, inode_post_setxattr,                                                                           \
         (struct dentry * dentry, const char *name, const void *value, size_t size, int flags))               \
    HOOK(int, inode_getxattr, (struct dentry * dentry, const char *name))                                     \
    HOOK(int, inode_listxattr, (struct dentry * dentry))                                                      \
    HOOK(int, inode_removexattr, (struct dentry * dentry, const char *name))                                  \
    HOOK(int, inode_need_killpriv, (struct dentry * dentry))                                                  \
    HOOK(int, inode_killpriv, (struct dentry * dentry))                                                       \
    HOOK(int, inode_getsecurity, (const struct inode *inode, const char *name, void **buffer, bool alloc))    \
    HOOK(int, inode_setsecurity,                                                                              \
         (struct inode * inode, const char *name, const void *value, size_t size, int flags))                 \
    HOOK(int, inode_listsecurity, (struct inode * inode, char *buffer, size_t buffer_size))                   \
    HOOK(void, inode_getsecid, (const struct inode *inode, u32 *secid))                                       \
    HOOK(int, file_permission, (struct file * file, int mask))                                                \
    HOOK(int, file_alloc_security, (struct file * file))                                                      \
    HOOK(void, file_free_security, (struct file * file))                                                      \
    HOOK(int, file_ioctl, (struct file * file, unsigned int cmd, unsigned long arg))                          \
    HOOK(int, mmap_addr, (unsigned long addr))                                                                \
    HOOK(int, mmap_file,                                                                                      \
         (struct file * file, unsigned long reqprot, unsigned long prot, unsigned long flags))                \
    HOOK(int, file_mprotect, (struct vm_area_struct * vma, unsigned long reqprot, unsigned long prot))        \
    HOOK(int, file_lock, (struct file * file, unsigned int cmd))                                              \
    HOOK(int, file_fcntl, (struct file * file, unsigned int cmd, unsigned long arg))                          \
    HOOK(int, file_set_fowner, (struct file * file))                                                          \
    HOOK(int, file_send_sigiotask, (struct task_struct * tsk, struct fown_struct *fown, int sig))             \
    HOOK(int, file_receive, (struct file * file))                                                             \
    HOOK(int, file_open, (struct file * file, const struct cred *cred))                                       \
    HOOK(int, task_create, (unsigned long clone_flags))                                                       \
    HOOK(void, task_free, (struct task_struct * task))                                                        \
    HOOK(int, cred_alloc_blank, (struct cred * cred, gfp_t gfp))                                              \
    HOOK(void, cred_free, (struct cred * cred))                                                               \
    HOOK(int, cred_prepare, (struct cred * new_cred, const struct cred *old, gfp_t gfp))                      \
    HOOK(void, cred_transfer, (struct cred * new_cred, const struct cred *old))                               \
    HOOK(int, kernel_act_as, (struct cred * new_cred, u32 secid))                                             \
    HOOK(int, kernel_create_files_as, (struct cred * new_cred, struct inode *inode))                          \
    HOOK(int, kernel_module_request, (char *kmod_name))                                                       \
    HOOK(int, kernel_module_from_file, (struct file * file))                                                  \
    HOOK(int, task_fix_setuid, (struct cred * new_cred, const struct cred *old, int flags))                   \
    HOOK(int, task_setpgid, (struct task_struct * p, pid_t pgid))                                             \
    HOOK(int, task_getpgid, (struct task_struct * p))                                                         \
    HOOK(int, task_getsid, (struct task_struct * p))                                                          \
    HOOK(void, task_getsecid, (struct task_struct * p, u32 *secid))                                           \
    HOOK(int, task_setnice, (struct task_struct * p, int nice))                                               \
    HOOK(int, task_setioprio, (struct task_struct * p, int ioprio))                                           \
    HOOK(int, task_getioprio, (struct task_struct * p))                                                       \
    HOOK(int, task_setrlimit, (struct task_struct * p, unsigned int resource, struct rlimit *new_rlim))       \
    HOOK(int, task_setscheduler, (struct task_struct * p))                                                    \
    HOOK(int, task_getscheduler, (struct task_struct * p))                                                    \
    HOOK(int, task_movememory, (struct task_struct * p))                                                      \
    HOOK(int, task_kill, (struct task_struct * p, struct siginfo *info, int sig, u32 secid))                  \
    HOOK(int, task_wait, (struct task_struct * p))                                                            \
    HOOK(int, task_prctl,                                                                                     \
         (int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5))        \
    HOOK(void, task_to_inode, (struct task_struct * p, struct inode *inode))                                  \
    HOOK(int, ipc_permission, (struct kern_ipc_perm * ipcp, short flag))                                      \
    HOOK(void, ipc_getsecid, (struct kern_ipc_perm * ipcp, u32 *secid))                                       \
    HOOK(int, msg_msg_alloc_security, (struct msg_msg * msg))                                                 \
    HOOK(void, msg_msg_free_security, (struct msg_msg * msg))                                                 \
    HOOK(int, msg_queue_alloc_security, (struct msg_queue * msq))                                             \
    HOOK(void, msg_queue_free_security, (struct msg_queue * msq))                                             \
    HOOK(int, msg_queue_associate, (struct msg_queue * msq, int msqflg))                                      \
    HOOK(int, msg_queue_msgctl, (struct msg_queue * msq, int cmd))                                            \
    HOOK(int, msg_queue_msgsnd, (struct msg_queue * msq, struct msg_msg *msg, int msqflg))                    \
    HOOK(int, msg_queue_msgrcv,                                                                               \
         (struct msg_queue * msq, struct msg_msg *msg, struct task_struct *target, long type, int mode))      \
    HOOK(int, shm_alloc_security, (struct shmid_kernel * shp))                                                \
    HOOK(void, shm_free_security, (struct shmid_kernel * shp))                                                \
    HOOK(int, shm_associate, (struct shmid_kernel * shp, int shmflg))                                         \
    HOOK(int, shm_shmctl, (struct shmid_kernel * shp, int cmd))                                               \
    HOOK(int, shm_shmat, (struct shmid_kernel * shp, char *shmaddr, int shmflg))                              \
    HOOK(int, sem_alloc_security, (struct sem_array * sma))                                                   \
    HOOK(void, sem_free_security, (struct sem_array * sma))                                                   \
    HOOK(int, sem_associate, (struct sem_array * sma, int semflg))                                            \
    HOOK(int, sem_semctl, (struct sem_array * sma, int cmd))                                                  \
    HOOK(int, sem_semop, (struct sem_array * sma, struct sembuf *sops, unsigned int nsops, int alter))        \
    HOOK(int, netlink_send, (struct sock * sk, struct sk_buff *skb))                                          \
    HOOK(void, d_instantiate, (struct dentry * dentry, struct inode *inode))                                  \
    HOOK(int, getprocattr, (struct task_struct * p, char *name, char **value))                                \
    HOOK(int, setprocattr, (struct task_struct * p, char *name, void *value, size_t size))                    \
    HOOK(int, ismaclabel, (const char *name))                                                                 \
    HOOK(int, secid_to_secctx, (u32 secid, char **secdata, u32 *seclen))                                      \
    HOOK(int, secctx_to_secid, (const char *secdata, u32 seclen, u32 *secid))                                 \
    HOOK(void, release_secctx, (char *secdata, u32 seclen))                                                   \
    HOOK(int, inode_notifysecctx, (struct inode * inode, void *ctx, u32 ctxlen))                              \
    HOOK(int, inode_setsecctx, (struct dentry * dentry, void *ctx, u32 ctxlen))                               \
    HOOK(int, inode_getsecctx, (struct inode * inode, void **ctx, u32 *ctxlen))                               \
    HOOK(int, unix_stream_connect, (struct sock * sock, struct sock *other, struct sock *newsk))              \
    HOOK(int, unix_may_send, (struct socket * sock, struct socket *other))                                    \
    HOOK(int, socket_create, (int family, int type, int protocol, int kern))                                  \
    HOOK(int, socket_post_create, (struct socket * sock, int family, int type, int protocol, int kern))       \
    HOOK(int, socket_bind, (struct socket * sock, struct sockaddr *address, int addrlen))                     \
    HOOK(int, socket_connect, (struct socket * sock, struct sockaddr *address, int addrlen))                  \
    HOOK(int, socket_listen, (struct socket * sock, int backlog))                                             \
    HOOK(int, socket_accept, (struct socket * sock, struct socket *newsock))                                  \
    HOOK(int, socket_sendmsg, (struct socket * sock, struct msghdr *msg, int size))                           \
    HOOK(int, socket_recvmsg, (struct socket * sock, struct msghdr *msg, int size, int flags))                \
    HOOK(int, socket_getsockname, (struct socket * sock))                                                     \
    HOOK(int, socket_getpeername, (struct socket * sock))                                                     \
    HOOK(int, socket_getsockopt, (struct socket * sock, int level, int optname))                              \
    HOOK(int, socket_setsockopt, (struct socket * sock, int level, int optname))                              \
    HOOK(int, socket_shutdown, (struct socket * sock, int how))                                               \
    HOOK(int, socket_sock_rcv_skb, (struct sock * sk, struct sk_buff *skb))                                   \
    HOOK(int, socket_getpeersec_stream, (struct socket * sock, char *optval, int *optlen, unsigned int len))  \
    HOOK(int, socket_getpeersec_dgram, (struct socket * sock, struct sk_buff *skb, u32 *secid))               \
    HOOK(int, sk_alloc_security, (struct sock * sk, int family, gfp_t priority))                              \
    HOOK(void, sk_free_security, (struct sock * sk))                                                          \
    HOOK(void, sk_clone_security, (const struct sock *sk, struct sock *newsk))                                \
    HOOK(void, sk_getsecid, (struct sock * sk, u32 *secid))                                                   \
    HOOK(void, sock_graft, (struct sock * sk, struct socket *parent))                                         \
    HOOK(int, inet_conn_request, (struct sock * sk, struct sk_buff *skb, struct request_sock *req))           \
    HOOK(void, inet_csk_clone, (struct sock * newsk, const struct request_sock *req))                         \
    HOOK(void, inet_conn_established, (struct sock * sk, struct sk_buff *skb))                                \
    HOOK(int, secmark_relabel_packet, (u32 secid))                                                            \
    HOOK(void, secmark_refcount_inc, (void))                                                                  \
    HOOK(void, secmark_refcount_dec, (void))                                                                  \
    HOOK(void, req_classify_flow, (const struct request_sock *req, struct flowi *fl))                         \
    HOOK(int, tun_dev_alloc_security, (void **security))                                                      \
    HOOK(void, tun_dev_free_security, (void *security))                                                       \
    HOOK(int, tun_dev_create, (void))                                                                         \
    HOOK(int, tun_dev_attach_queue, (void *security))                                                         \
    HOOK(int, tun_dev_attach, (struct sock * sk, void *security))                                             \
    HOOK(int, tun_dev_open, (void *security))                                                                 \
    HOOK(void, skb_owned_by, (struct sk_buff * skb, struct sock *sk))                                         \
    HOOK(int, xfrm_policy_alloc_security,                                                                     \
         (struct xfrm_sec_ctx * *ctxp, struct xfrm_user_sec_ctx *sec_ctx, gfp_t gfp))                         \
    HOOK(int, xfrm_policy_clone_security, (struct xfrm_sec_ctx * old_ctx, struct xfrm_sec_ctx **new_ctx))    \
    HOOK(void, xfrm_policy_free_security, (struct xfrm_sec_ctx * ctx))                                        \
    HOOK(int, xfrm_policy_delete_security, (struct xfrm_sec_ctx * ctx))                                       \
    HOOK(int, xfrm_state_alloc, (struct xfrm_state * x, struct xfrm_user_sec_ctx *sec_ctx))                   \
    HOOK(int, xfrm_state_alloc_acquire, (struct xfrm_state * x, struct xfrm_sec_ctx *polsec, u32 secid))      \
    HOOK(void, xfrm_state_free_security, (struct xfrm_state * x))                                             \
    HOOK(int, xfrm_state_delete_security, (struct xfrm_state * x))                                            \
    HOOK(int, xfrm_policy_lookup, (struct xfrm_sec_ctx * ctx, u32 fl_secid, u8 dir))                          \
    HOOK(int, xfrm_state_pol_flow_match, (struct xfrm_state * x, struct xfrm_policy *xp, const struct flowi *fl)) \
    HOOK(int, xfrm_decode_session, (struct sk_buff * skb, u32 *secid, int ckall))                             \
    HOOK(int, key_alloc, (struct key * key, const struct cred *cred, unsigned long flags))                    \
    HOOK(void, key_free, (struct key * key))                                                                  \
    HOOK(int, key_permission, (key_ref_t key_ref, const struct cred *cred, unsigned int perm))                \
    HOOK(int, key_getsecurity, (struct key * key, char **buffer))                                             \
    HOOK(int, audit_rule_init, (u32 field, u32 op, char *rulestr, void **lsmrule))                            \
    HOOK(int, audit_rule_known, (struct audit_krule * krule))                                                 \
    HOOK(int, audit_rule_match,                                                                               \
         (u32 secid, u32 field, u32 op, void *lsmrule, struct audit_context *actx))                           \
    HOOK(void, audit_rule_free, (void *lsmrule))

struct security_operations {
    char name[SECURITY_NAME_MAX + 1];
#define SECURITY_HOOK_SLOT(ret, hook, params) ret(*hook) params;
    SECURITY_HOOKS(SECURITY_HOOK_SLOT)
#undef SECURITY_HOOK_SLOT
};

constexpr unsigned int SECURITY_NR_HOOKS = 193;
static_assert(sizeof(struct security_operations) - offsetof(struct security_operations, ptrace_access_check) ==
              SECURITY_NR_HOOKS * sizeof(void *));
#ifndef TOVIX_HOST
static_assert(offsetof(struct security_operations, ptrace_access_check) == 12);
static_assert(sizeof(struct security_operations) == 784);
#endif

// Mount options a module understands, parsed out of the mount data: at
// most NUM_SEL_MNT_OPTS of them.
constexpr int NUM_SEL_MNT_OPTS = 5;
struct security_mnt_opts {
    char **mnt_opts;
    int *mnt_opts_flags; // which option each one is
    int num_mnt_opts;
};

// A file capability attribute in the machine's words.
struct cpu_vfs_cap_data {
    u32 magic_etc;
    kernel_cap_t permitted;
    kernel_cap_t inheritable;
};

extern "C" {
// The active table: null until security_init, never null afterwards.
extern struct security_operations *security_ops;
// The default table ("default"): the capability rules and allow-all.
extern struct security_operations default_security_ops;

// ---- Start-up (single-threaded, before the other processors).
int security_init(void);
// "security=": keeps the first 10 characters of the module's name.
int choose_tsm(char *str);
// 1 when `ops` is the module "security=" chose, else 0: a major module
// asks this first and stays inactive on 0.
int security_module_enable(struct security_operations *ops);
// Makes `ops` the active table (its empty slots filled with the defaults
// first): 0, -EINVAL for no table, -EAGAIN when a module is active already.
int register_security(struct security_operations *ops);
// Fills every empty slot of `ops` with its default.
void security_fixup_ops(struct security_operations *ops);
// Makes the default table active again (a module that withdraws).
void reset_security_ops(void);

// ---- The defaults (`cap_` and the hook's name), each slot's own.
#define SECURITY_HOOK_DEFAULT(ret, hook, params) ret cap_##hook params;
SECURITY_HOOKS(SECURITY_HOOK_DEFAULT)
#undef SECURITY_HOOK_DEFAULT

// ---- Capability rules that no slot holds.
// The file's capability attribute, checked: 0, -ENODATA when it has none
// (or its file system keeps no attributes), -EINVAL when malformed.
int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps);
// 0 when the current task may change `p`'s scheduling, else -EPERM.
int cap_safe_nice(struct task_struct *p);

// The lowest address an unprivileged task may map, and the setting it
// follows (taken over at initcall level 0).
extern unsigned long mmap_min_addr;
extern unsigned long dac_mmap_min_addr;

// ---- Kesh, asked before the active table by four wrappers.
int kesh_ptrace_access_check(struct task_struct *child, unsigned int mode);
int kesh_ptrace_traceme(struct task_struct *parent);
void kesh_task_free(struct task_struct *task);
int kesh_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);

// ---- The wrappers.  Each asks the active table's slot of the same name
// and returns its answer, unless said otherwise.

// Kesh first: its refusal is final.
int security_ptrace_access_check(struct task_struct *child, unsigned int mode);
int security_ptrace_traceme(struct task_struct *parent);
int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                    kernel_cap_t *permitted);
int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
                    const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
// 0 when `cred` holds `cap` in `ns`, else -EPERM; audited or not.
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap);
int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap);
int security_quotactl(int cmds, int type, int id, struct super_block *sb);
int security_quota_on(struct dentry *dentry);
int security_syslog(int type);
int security_settime(const struct timespec *ts, const struct timezone *tz);
// The commit charge of `pages` more pages: 0 or -ENOMEM.
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);

int security_bprm_set_creds(struct tovix_binprm *bprm);
int security_bprm_check(struct tovix_binprm *bprm);
void security_bprm_committing_creds(struct tovix_binprm *bprm);
void security_bprm_committed_creds(struct tovix_binprm *bprm);
int security_bprm_secureexec(struct tovix_binprm *bprm);

int security_sb_alloc(struct super_block *sb);
void security_sb_free(struct super_block *sb);
int security_sb_copy_data(char *orig, char *copy);
int security_sb_remount(struct super_block *sb, void *data);
int security_sb_kern_mount(struct super_block *sb, int flags, void *data);
int security_sb_show_options(struct seq_file *m, struct super_block *sb);
int security_sb_statfs(struct dentry *dentry);
int security_sb_mount(const char *dev_name, struct path *path, const char *type, unsigned long flags, void *data);
int security_sb_umount(struct vfsmount *mnt, int flags);
int security_sb_pivotroot(struct path *old_path, struct path *new_path);
int security_sb_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts, unsigned long kern_flags,
                             unsigned long *set_kern_flags);
int security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb);
int security_sb_parse_opts_str(char *options, struct security_mnt_opts *opts);
int security_dentry_init_security(struct dentry *dentry, int mode, struct qstr *name, void **ctx, u32 *ctxlen);

// Inodes flagged private (IFL_PRIVATE) are the kernel's own: the inode and
// path wrappers answer for them without asking the table.
int security_inode_alloc(struct inode *inode); // clears i_security first
void security_inode_free(struct inode *inode);
// The security attributes of a new inode, handed to `initxattrs` to store:
// 0 also when the module keeps none.
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
                                 int (*initxattrs)(struct inode *inode, const struct xattr *xattr_array,
                                                   void *fs_data),
                                 void *fs_data);
// The older form: the one attribute through the out-pointers.
int security_old_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
                                     const char **name, void **value, size_t *len);
int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
int security_inode_unlink(struct inode *dir, struct dentry *dentry);
int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name);
int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_rmdir(struct inode *dir, struct dentry *dentry);
int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
// With RENAME_EXCHANGE the reverse move is asked first.
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                          struct dentry *new_dentry, unsigned int flags);
int security_inode_readlink(struct dentry *dentry);
int security_inode_follow_link(struct dentry *dentry, struct nameidata *nd);
int security_inode_permission(struct inode *inode, int mask);
int security_inode_setattr(struct dentry *dentry, struct iattr *attr);
int security_inode_getattr(struct vfsmount *mnt, struct dentry *dentry);
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
                                  int flags);
int security_inode_getxattr(struct dentry *dentry, const char *name);
int security_inode_listxattr(struct dentry *dentry);
int security_inode_removexattr(struct dentry *dentry, const char *name);
int security_inode_need_killpriv(struct dentry *dentry);
int security_inode_killpriv(struct dentry *dentry);
int security_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc);
int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags);
int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size);
void security_inode_getsecid(const struct inode *inode, u32 *secid);
int security_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen);
int security_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen);
int security_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen);
void security_d_instantiate(struct dentry *dentry, struct inode *inode);

int security_path_unlink(struct path *dir, struct dentry *dentry);
int security_path_mkdir(struct path *dir, struct dentry *dentry, umode_t mode);
int security_path_rmdir(struct path *dir, struct dentry *dentry);
int security_path_mknod(struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev);
int security_path_truncate(struct path *path);
int security_path_symlink(struct path *dir, struct dentry *dentry, const char *old_name);
int security_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry);
// With RENAME_EXCHANGE the reverse move is asked first.
int security_path_rename(struct path *old_dir, struct dentry *old_dentry, struct path *new_dir,
                         struct dentry *new_dentry, unsigned int flags);
int security_path_chmod(struct path *path, umode_t mode);
int security_path_chown(struct path *path, kuid_t uid, kgid_t gid);
int security_path_chroot(struct path *path);

// After the table's answer, the permission event a listener may refuse:
// open (PERM_OPEN) or access (PERM_READ); none for FM_NONOTIFY files.
int security_file_permission(struct file *file, int mask);
int security_file_alloc(struct file *file);
void security_file_free(struct file *file);
int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
// The table sees the protection asked for and the one the mapping gets:
// READ_IMPLIES_EXEC adds PROT_EXEC, except on a no-exec mount.
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags);
int security_mmap_addr(unsigned long addr);
int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);
int security_file_lock(struct file *file, unsigned int cmd);
int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
int security_file_set_fowner(struct file *file);
int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig);
int security_file_receive(struct file *file);
// After the table's answer, the open permission event (see above).
int security_file_open(struct file *file, const struct cred *cred);

int security_task_create(unsigned long clone_flags);
// Kesh forgets the task, then the table.
void security_task_free(struct task_struct *task);
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void security_cred_free(struct cred *cred);
int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp);
void security_transfer_creds(struct cred *new_cred, const struct cred *old);
int security_kernel_act_as(struct cred *new_cred, u32 secid);
int security_kernel_create_files_as(struct cred *new_cred, struct inode *inode);
int security_kernel_module_request(char *kmod_name);
int security_kernel_module_from_file(struct file *file);
// `flags`: TSM_SETID_*.
int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int security_task_setpgid(struct task_struct *p, pid_t pgid);
int security_task_getpgid(struct task_struct *p);
int security_task_getsid(struct task_struct *p);
void security_task_getsecid(struct task_struct *p, u32 *secid);
int security_task_setnice(struct task_struct *p, int nice);
int security_task_setioprio(struct task_struct *p, int ioprio);
int security_task_getioprio(struct task_struct *p);
int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim);
int security_task_setscheduler(struct task_struct *p);
int security_task_getscheduler(struct task_struct *p);
int security_task_movememory(struct task_struct *p);
int security_task_kill(struct task_struct *p, struct siginfo *info, int sig, u32 secid);
int security_task_wait(struct task_struct *p);
// Kesh first, then the table; -ENOSYS: no one owns the option, the prctl
// call handles it itself.
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                        unsigned long arg5);
void security_task_to_inode(struct task_struct *p, struct inode *inode);

int security_ipc_permission(struct kern_ipc_perm *ipcp, short flag);
void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid);
int security_msg_msg_alloc(struct msg_msg *msg);
void security_msg_msg_free(struct msg_msg *msg);
int security_msg_queue_alloc(struct msg_queue *msq);
void security_msg_queue_free(struct msg_queue *msq);
int security_msg_queue_associate(struct msg_queue *msq, int msqflg);
int security_msg_queue_msgctl(struct msg_queue *msq, int cmd);
int security_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int msqflg);
int security_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target, long type,
                              int mode);
int security_shm_alloc(struct shmid_kernel *shp);
void security_shm_free(struct shmid_kernel *shp);
int security_shm_associate(struct shmid_kernel *shp, int shmflg);
int security_shm_shmctl(struct shmid_kernel *shp, int cmd);
int security_shm_shmat(struct shmid_kernel *shp, char *shmaddr, int shmflg);
int security_sem_alloc(struct sem_array *sma);
void security_sem_free(struct sem_array *sma);
int security_sem_associate(struct sem_array *sma, int semflg);
int security_sem_semctl(struct sem_array *sma, int cmd);
int security_sem_semop(struct sem_array *sma, struct sembuf *sops, unsigned int nsops, int alter);

int security_netlink_send(struct sock *sk, struct sk_buff *skb);
int security_getprocattr(struct task_struct *p, char *name, char **value);
int security_setprocattr(struct task_struct *p, char *name, void *value, size_t size);
int security_ismaclabel(const char *name);
int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen);
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
void security_release_secctx(char *secdata, u32 seclen);

int security_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk);
int security_unix_may_send(struct socket *sock, struct socket *other);
int security_socket_create(int family, int type, int protocol, int kern);
int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern);
int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen);
int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen);
int security_socket_listen(struct socket *sock, int backlog);
int security_socket_accept(struct socket *sock, struct socket *newsock);
int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size);
int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags);
int security_socket_getsockname(struct socket *sock);
int security_socket_getpeername(struct socket *sock);
int security_socket_getsockopt(struct socket *sock, int level, int optname);
int security_socket_setsockopt(struct socket *sock, int level, int optname);
int security_socket_shutdown(struct socket *sock, int how);
int security_sock_rcv_skb(struct sock *sk, struct sk_buff *skb);
int security_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned int len);
int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid);
int security_sk_alloc(struct sock *sk, int family, gfp_t priority);
void security_sk_free(struct sock *sk);
void security_sk_clone(const struct sock *sk, struct sock *newsk);
// Labels the flow key with the socket's security id.
void security_sk_classify_flow(struct sock *sk, struct flowi *fl);
void security_req_classify_flow(const struct request_sock *req, struct flowi *fl);
void security_sock_graft(struct sock *sk, struct socket *parent);
int security_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req);
void security_inet_conn_established(struct sock *sk, struct sk_buff *skb);
int security_secmark_relabel_packet(u32 secid);
void security_secmark_refcount_inc(void);
void security_secmark_refcount_dec(void);
int security_tun_dev_alloc_security(void **security);
void security_tun_dev_free_security(void *security);
int security_tun_dev_create(void);
int security_tun_dev_attach_queue(void *security);
int security_tun_dev_attach(struct sock *sk, void *security);
int security_tun_dev_open(void *security);
void security_skb_owned_by(struct sk_buff *skb, struct sock *sk);

int security_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *sec_ctx, gfp_t gfp);
int security_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctx);
void security_xfrm_policy_free(struct xfrm_sec_ctx *ctx);
int security_xfrm_policy_delete(struct xfrm_sec_ctx *ctx);
int security_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *sec_ctx);
int security_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid);
void security_xfrm_state_free(struct xfrm_state *x);
int security_xfrm_state_delete(struct xfrm_state *x);
int security_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid, u8 dir);
int security_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi *fl);
// The packet's security id, every transform checked.
int security_xfrm_decode_session(struct sk_buff *skb, u32 *secid);
// Labels the flow key from the packet (cannot fail).
void security_skb_classify_flow(struct sk_buff *skb, struct flowi *fl);

int security_key_alloc(struct key *key, const struct cred *cred, unsigned long flags);
void security_key_free(struct key *key);
int security_key_permission(key_ref_t key_ref, const struct cred *cred, unsigned int perm);
int security_key_getsecurity(struct key *key, char **buffer);

int security_audit_rule_init(u32 field, u32 op, char *rulestr, void **lsmrule);
int security_audit_rule_known(struct audit_krule *krule);
int security_audit_rule_match(u32 secid, u32 field, u32 op, void *lsmrule, struct audit_context *actx);
void security_audit_rule_free(void *lsmrule);
}
