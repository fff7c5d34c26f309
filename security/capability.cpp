// The allow-all family: the default of every hook slot that no
// capability rule fills.  A module's empty slots get these too, so each is
// exactly what a system without that module answers: allowed, nothing to
// keep, nothing to free, no label.
#include <tovix/errno.h>
#include <tovix/security.h>

extern "C" {

// ---------------------------------------------------------------- system, exec, superblocks
int cap_quotactl(int, int, int, struct super_block *) { return 0; }
int cap_quota_on(struct dentry *) { return 0; }
int cap_syslog(int) { return 0; }
int cap_bprm_check_security(struct tovix_binprm *) { return 0; }
void cap_bprm_committing_creds(struct tovix_binprm *) {}
void cap_bprm_committed_creds(struct tovix_binprm *) {}
int cap_sb_alloc_security(struct super_block *) { return 0; }
void cap_sb_free_security(struct super_block *) {}
int cap_sb_copy_data(char *, char *) { return 0; }
int cap_sb_remount(struct super_block *, void *) { return 0; }
int cap_sb_kern_mount(struct super_block *, int, void *) { return 0; }
int cap_sb_show_options(struct seq_file *, struct super_block *) { return 0; }
int cap_sb_statfs(struct dentry *) { return 0; }
int cap_sb_mount(const char *, struct path *, const char *, unsigned long, void *) { return 0; }
int cap_sb_umount(struct vfsmount *, int) { return 0; }
int cap_sb_pivotroot(struct path *, struct path *) { return 0; }
int cap_sb_set_mnt_opts(struct super_block *, struct security_mnt_opts *opts, unsigned long, unsigned long *)
{
    return opts->num_mnt_opts ? -EOPNOTSUPP : 0;
}

int cap_sb_clone_mnt_opts(const struct super_block *, struct super_block *) { return 0; }
int cap_sb_parse_opts_str(char *, struct security_mnt_opts *) { return 0; }
int cap_dentry_init_security(struct dentry *, int, struct qstr *, void **, u32 *)
{
    return -EOPNOTSUPP;
}

// ---------------------------------------------------------------- paths
int cap_path_unlink(struct path *, struct dentry *) { return 0; }
int cap_path_mkdir(struct path *, struct dentry *, umode_t) { return 0; }
int cap_path_rmdir(struct path *, struct dentry *) { return 0; }
int cap_path_mknod(struct path *, struct dentry *, umode_t, unsigned int) { return 0; }
int cap_path_truncate(struct path *) { return 0; }
int cap_path_symlink(struct path *, struct dentry *, const char *) { return 0; }
int cap_path_link(struct dentry *, struct path *, struct dentry *) { return 0; }
int cap_path_rename(struct path *, struct dentry *, struct path *, struct dentry *) { return 0; }
int cap_path_chmod(struct path *, umode_t) { return 0; }
int cap_path_chown(struct path *, kuid_t, kgid_t) { return 0; }
int cap_path_chroot(struct path *) { return 0; }

// ---------------------------------------------------------------- inodes
int cap_inode_alloc_security(struct inode *) { return 0; }
void cap_inode_free_security(struct inode *) {}
int cap_inode_init_security(struct inode *, struct inode *, const struct qstr *, const char **, void **, size_t *)
{
    return -EOPNOTSUPP;
}

int cap_inode_create(struct inode *, struct dentry *, umode_t) { return 0; }
int cap_inode_link(struct dentry *, struct inode *, struct dentry *) { return 0; }
int cap_inode_unlink(struct inode *, struct dentry *) { return 0; }
int cap_inode_symlink(struct inode *, struct dentry *, const char *) { return 0; }
int cap_inode_mkdir(struct inode *, struct dentry *, umode_t) { return 0; }
int cap_inode_rmdir(struct inode *, struct dentry *) { return 0; }
int cap_inode_mknod(struct inode *, struct dentry *, umode_t, dev_t) { return 0; }
int cap_inode_rename(struct inode *, struct dentry *, struct inode *, struct dentry *) { return 0; }
int cap_inode_readlink(struct dentry *) { return 0; }
int cap_inode_follow_link(struct dentry *, struct nameidata *) { return 0; }
int cap_inode_permission(struct inode *, int) { return 0; }
int cap_inode_setattr(struct dentry *, struct iattr *) { return 0; }
int cap_inode_getattr(struct vfsmount *, struct dentry *) { return 0; }
void cap_inode_post_setxattr(struct dentry *, const char *, const void *, size_t, int) {}
int cap_inode_getxattr(struct dentry *, const char *) { return 0; }
int cap_inode_listxattr(struct dentry *) { return 0; }
int cap_inode_getsecurity(const struct inode *, const char *, void **, bool)
{
    return -EOPNOTSUPP;
}

int cap_inode_setsecurity(struct inode *, const char *, const void *, size_t, int)
{
    return -EOPNOTSUPP;
}

int cap_inode_listsecurity(struct inode *, char *, size_t) { return 0; }
void cap_inode_getsecid(const struct inode *, u32 *secid)
{
    *secid = 0;
}

// ---------------------------------------------------------------- files
int cap_file_permission(struct file *, int) { return 0; }
int cap_file_alloc_security(struct file *) { return 0; }
void cap_file_free_security(struct file *) {}
int cap_file_ioctl(struct file *, unsigned int, unsigned long) { return 0; }
int cap_file_mprotect(struct vm_area_struct *, unsigned long, unsigned long) { return 0; }
int cap_file_lock(struct file *, unsigned int) { return 0; }
int cap_file_fcntl(struct file *, unsigned int, unsigned long) { return 0; }
int cap_file_set_fowner(struct file *) { return 0; }
int cap_file_send_sigiotask(struct task_struct *, struct fown_struct *, int) { return 0; }
int cap_file_receive(struct file *) { return 0; }
int cap_file_open(struct file *, const struct cred *) { return 0; }

// ---------------------------------------------------------------- tasks and credentials
int cap_task_create(unsigned long) { return 0; }
void cap_task_free(struct task_struct *) {}
int cap_cred_alloc_blank(struct cred *, gfp_t) { return 0; }
void cap_cred_free(struct cred *) {}
int cap_cred_prepare(struct cred *, const struct cred *, gfp_t) { return 0; }
void cap_cred_transfer(struct cred *, const struct cred *) {}
int cap_kernel_act_as(struct cred *, u32) { return 0; }
int cap_kernel_create_files_as(struct cred *, struct inode *) { return 0; }
int cap_kernel_module_request(char *) { return 0; }
int cap_kernel_module_from_file(struct file *) { return 0; }
int cap_task_setpgid(struct task_struct *, pid_t) { return 0; }
int cap_task_getpgid(struct task_struct *) { return 0; }
int cap_task_getsid(struct task_struct *) { return 0; }
void cap_task_getsecid(struct task_struct *, u32 *secid)
{
    *secid = 0;
}

int cap_task_getioprio(struct task_struct *) { return 0; }
int cap_task_setrlimit(struct task_struct *, unsigned int, struct rlimit *) { return 0; }
int cap_task_getscheduler(struct task_struct *) { return 0; }
int cap_task_movememory(struct task_struct *) { return 0; }
int cap_task_kill(struct task_struct *, struct siginfo *, int, u32) { return 0; }
int cap_task_wait(struct task_struct *) { return 0; }
void cap_task_to_inode(struct task_struct *, struct inode *) {}

// ---------------------------------------------------------------- IPC
int cap_ipc_permission(struct kern_ipc_perm *, short) { return 0; }
void cap_ipc_getsecid(struct kern_ipc_perm *, u32 *secid)
{
    *secid = 0;
}

int cap_msg_msg_alloc_security(struct msg_msg *) { return 0; }
void cap_msg_msg_free_security(struct msg_msg *) {}
int cap_msg_queue_alloc_security(struct msg_queue *) { return 0; }
void cap_msg_queue_free_security(struct msg_queue *) {}
int cap_msg_queue_associate(struct msg_queue *, int) { return 0; }
int cap_msg_queue_msgctl(struct msg_queue *, int) { return 0; }
int cap_msg_queue_msgsnd(struct msg_queue *, struct msg_msg *, int) { return 0; }
int cap_msg_queue_msgrcv(struct msg_queue *, struct msg_msg *, struct task_struct *, long, int) { return 0; }
int cap_shm_alloc_security(struct shmid_kernel *) { return 0; }
void cap_shm_free_security(struct shmid_kernel *) {}
int cap_shm_associate(struct shmid_kernel *, int) { return 0; }
int cap_shm_shmctl(struct shmid_kernel *, int) { return 0; }
int cap_shm_shmat(struct shmid_kernel *, char *, int) { return 0; }
int cap_sem_alloc_security(struct sem_array *) { return 0; }
void cap_sem_free_security(struct sem_array *) {}
int cap_sem_associate(struct sem_array *, int) { return 0; }
int cap_sem_semctl(struct sem_array *, int) { return 0; }
int cap_sem_semop(struct sem_array *, struct sembuf *, unsigned int, int) { return 0; }

// ---------------------------------------------------------------- labels and process attributes
void cap_d_instantiate(struct dentry *, struct inode *) {}
int cap_getprocattr(struct task_struct *, char *, char **)
{
    return -EINVAL;
}

int cap_setprocattr(struct task_struct *, char *, void *, size_t)
{
    return -EINVAL;
}

int cap_ismaclabel(const char *) { return 0; }
int cap_secid_to_secctx(u32, char **, u32 *)
{
    return -EOPNOTSUPP;
}

int cap_secctx_to_secid(const char *, u32, u32 *secid)
{
    *secid = 0;
    return 0;
}

void cap_release_secctx(char *, u32) {}
int cap_inode_notifysecctx(struct inode *, void *, u32) { return 0; }
int cap_inode_setsecctx(struct dentry *, void *, u32) { return 0; }
int cap_inode_getsecctx(struct inode *, void **, u32 *)
{
    return -EOPNOTSUPP;
}

// ---------------------------------------------------------------- sockets and packets
int cap_unix_stream_connect(struct sock *, struct sock *, struct sock *) { return 0; }
int cap_unix_may_send(struct socket *, struct socket *) { return 0; }
int cap_socket_create(int, int, int, int) { return 0; }
int cap_socket_post_create(struct socket *, int, int, int, int) { return 0; }
int cap_socket_bind(struct socket *, struct sockaddr *, int) { return 0; }
int cap_socket_connect(struct socket *, struct sockaddr *, int) { return 0; }
int cap_socket_listen(struct socket *, int) { return 0; }
int cap_socket_accept(struct socket *, struct socket *) { return 0; }
int cap_socket_sendmsg(struct socket *, struct msghdr *, int) { return 0; }
int cap_socket_recvmsg(struct socket *, struct msghdr *, int, int) { return 0; }
int cap_socket_getsockname(struct socket *) { return 0; }
int cap_socket_getpeername(struct socket *) { return 0; }
int cap_socket_getsockopt(struct socket *, int, int) { return 0; }
int cap_socket_setsockopt(struct socket *, int, int) { return 0; }
int cap_socket_shutdown(struct socket *, int) { return 0; }
int cap_socket_sock_rcv_skb(struct sock *, struct sk_buff *) { return 0; }
int cap_socket_getpeersec_stream(struct socket *, char *, int *, unsigned int)
{
    return -ENOPROTOOPT;
}

int cap_socket_getpeersec_dgram(struct socket *, struct sk_buff *, u32 *)
{
    return -ENOPROTOOPT;
}

int cap_sk_alloc_security(struct sock *, int, gfp_t) { return 0; }
void cap_sk_free_security(struct sock *) {}
void cap_sk_clone_security(const struct sock *, struct sock *) {}
void cap_sk_getsecid(struct sock *, u32 *) {}
void cap_sock_graft(struct sock *, struct socket *) {}
int cap_inet_conn_request(struct sock *, struct sk_buff *, struct request_sock *) { return 0; }
void cap_inet_csk_clone(struct sock *, const struct request_sock *) {}
void cap_inet_conn_established(struct sock *, struct sk_buff *) {}
int cap_secmark_relabel_packet(u32) { return 0; }
void cap_secmark_refcount_inc(void) {}
void cap_secmark_refcount_dec(void) {}
void cap_req_classify_flow(const struct request_sock *, struct flowi *) {}
int cap_tun_dev_alloc_security(void **) { return 0; }
void cap_tun_dev_free_security(void *) {}
int cap_tun_dev_create(void) { return 0; }
int cap_tun_dev_attach_queue(void *) { return 0; }
int cap_tun_dev_attach(struct sock *, void *) { return 0; }
int cap_tun_dev_open(void *) { return 0; }
void cap_skb_owned_by(struct sk_buff *, struct sock *) {}

// ---------------------------------------------------------------- IPsec
int cap_xfrm_policy_alloc_security(struct xfrm_sec_ctx **, struct xfrm_user_sec_ctx *, gfp_t) { return 0; }
int cap_xfrm_policy_clone_security(struct xfrm_sec_ctx *, struct xfrm_sec_ctx **) { return 0; }
void cap_xfrm_policy_free_security(struct xfrm_sec_ctx *) {}
int cap_xfrm_policy_delete_security(struct xfrm_sec_ctx *) { return 0; }
int cap_xfrm_state_alloc(struct xfrm_state *, struct xfrm_user_sec_ctx *) { return 0; }
int cap_xfrm_state_alloc_acquire(struct xfrm_state *, struct xfrm_sec_ctx *, u32) { return 0; }
void cap_xfrm_state_free_security(struct xfrm_state *) {}
int cap_xfrm_state_delete_security(struct xfrm_state *) { return 0; }
int cap_xfrm_policy_lookup(struct xfrm_sec_ctx *, u32, u8) { return 0; }
int cap_xfrm_state_pol_flow_match(struct xfrm_state *, struct xfrm_policy *, const struct flowi *)
{
    return 1;
}

int cap_xfrm_decode_session(struct sk_buff *, u32 *, int) { return 0; }

// ---------------------------------------------------------------- keys and audit rules
int cap_key_alloc(struct key *, const struct cred *, unsigned long) { return 0; }
void cap_key_free(struct key *) {}
int cap_key_permission(key_ref_t, const struct cred *, unsigned int) { return 0; }
int cap_key_getsecurity(struct key *, char **buffer)
{
    *buffer = nullptr;
    return 0;
}

int cap_audit_rule_init(u32, u32, char *, void **) { return 0; }
int cap_audit_rule_known(struct audit_krule *) { return 0; }
int cap_audit_rule_match(u32, u32, u32, void *, struct audit_context *) { return 0; }
void cap_audit_rule_free(void *) {}

} // extern "C"
