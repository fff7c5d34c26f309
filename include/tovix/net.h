// BSD sockets: the `socket` object every socket file carries, the
// per-family operation table, the family registry and the entry points
// through which system calls and kernel code reach a family.
//
// A socket lives in sockfs as an inode with an open file; its protocol
// state is the `sock` of <tovix/sock.h>.  Families register a
// `net_proto_family` (slots 0..NPROTO-1, written under a spin lock, read
// under RCU); `__sock_create` requests "net-pf-N" for an empty slot.
// Every call here may sleep unless it says otherwise; errors are negative
// errno values.
#pragma once

#include <tovix/bitops.h>
#include <tovix/cache.h>
#include <tovix/list.h>
#include <tovix/rcupdate.h>
#include <tovix/types.h>
#include <tovix/wait.h>
#include <tovix/x86/checksum.h>
#include <uapi/tovix/socket.h>

#ifndef __user
#define __user
#endif

struct file;
struct inode;
struct kiocb;
struct module;
struct net;
struct page;
struct pipe_inode_info;
struct poll_table_struct;
struct sock;
struct sockaddr;
struct vm_area_struct;
struct fasync_struct;
struct kvec;
struct timespec;

// One slot per address family 0..40.
constexpr int NPROTO = AF_MAX;

typedef enum {
    SS_FREE = 0,
    SS_UNCONNECTED,
    SS_CONNECTING,
    SS_CONNECTED,
    SS_DISCONNECTING,
} socket_state;

// Bits of socket.flags (atomic bit operations).
enum {
    SOCKF_ASYNC_NOSPACE = 0,        // a sender ran out of space: SIGIO on space
    SOCKF_ASYNC_WAITDATA = 1,       // a reader sleeps for data
    SOCKF_NOSPACE = 2,              // a writer waits for space
    SOCKF_PASSCRED = 3,             // SO_PASSCRED
    SOCKF_PASSSEC = 4,              // SO_PASSSEC
    SOCKF_EXTERNALLY_ALLOCATED = 5, // not in sockfs: release leaves inode and counters
};

// Kinds of sock_wake_async.
enum {
    SOCK_WAKE_IO,
    SOCK_WAKE_WAITD,
    SOCK_WAKE_SPACE,
    SOCK_WAKE_URG,
};

// Wait queue and SIGIO list of a socket; freed after an RCU grace period
// because wake-ups read it under RCU.
struct socket_wq {
    wait_queue_head_t wait;
    struct fasync_struct *fasync_list;
    struct rcu_head rcu;
} ____cacheline_aligned;

// Signal codes of the SIGIO a socket sends (the band of sock_wake_async).
#ifndef POLL_IN
#define POLL_IN ((2 << 16) | 1)
#define POLL_OUT ((2 << 16) | 2)
#define POLL_MSG ((2 << 16) | 3)
#define POLL_ERR ((2 << 16) | 4)
#define POLL_PRI ((2 << 16) | 5)
#define POLL_HUP ((2 << 16) | 6)
#endif

struct proto_ops;

struct socket {
    socket_state state;
    short type;
    bitmap_word flags; // SOCKF_* bits
    struct socket_wq *wq; // under RCU for wake-ups
    struct file *file;    // none for kernel sockets never mapped
    struct sock *sk;
    const struct proto_ops *ops;
};

// A family's socket operations; every slot but the last three must be
// filled (with the sock_no_* stubs where unsupported).
struct proto_ops {
    int family;
    struct module *owner;
    int (*release)(struct socket *sock);
    int (*bind)(struct socket *sock, struct sockaddr *myaddr, int sockaddr_len);
    int (*connect)(struct socket *sock, struct sockaddr *vaddr, int sockaddr_len, int flags);
    int (*socketpair)(struct socket *sock1, struct socket *sock2);
    int (*accept)(struct socket *sock, struct socket *newsock, int flags);
    int (*getname)(struct socket *sock, struct sockaddr *addr, int *sockaddr_len, int peer);
    unsigned int (*poll)(struct file *file, struct socket *sock, struct poll_table_struct *wait);
    int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
    int (*listen)(struct socket *sock, int len);
    int (*shutdown)(struct socket *sock, int flags);
    int (*setsockopt)(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen);
    int (*getsockopt)(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
    int (*sendmsg)(struct kiocb *iocb, struct socket *sock, struct msghdr *m, size_t total_len);
    int (*recvmsg)(struct kiocb *iocb, struct socket *sock, struct msghdr *m, size_t total_len, int flags);
    int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
    ssize_t (*sendpage)(struct socket *sock, struct page *page, int offset, size_t size, int flags);
    ssize_t (*splice_read)(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                           unsigned int flags);
    int (*set_peek_off)(struct sock *sk, int val);
};

struct net_proto_family {
    int family;
    int (*create)(struct net *net, struct socket *sock, int protocol, int kern);
    struct module *owner;
};

struct scm_cookie;

// Per-call state of one send or receive, on the caller's stack.
struct sock_iocb {
    struct list_head list;
    int flags;
    int size;
    struct socket *sock;
    struct sock *sk;
    struct scm_cookie *scm;
    struct msghdr *msg, async_msg;
    struct kiocb *kiocb;
};

extern "C" {

extern const struct file_operations socket_file_ops;

// ---- sockfs objects
struct socket *sock_alloc(void);
void sock_release(struct socket *sock);
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname);
struct socket *sock_from_file(struct file *file, int *err);
struct socket *sockfd_lookup(int fd, int *err);
int sock_map_fd(struct socket *sock, int flags);
// The socket of a sockfs inode.
struct socket *SOCKET_I(struct inode *inode);
struct inode *SOCK_INODE(struct socket *socket);

// ---- family registry
int sock_register(const struct net_proto_family *fam);
void sock_unregister(int family);
void brioctl_set(int (*hook)(struct net *, unsigned int, void __user *));
void vlan_ioctl_set(int (*hook)(struct net *, void __user *));
void dlci_ioctl_set(int (*hook)(unsigned int, void __user *));

// ---- creation
int __sock_create(struct net *net, int family, int type, int proto, struct socket **res, int kern);
int sock_create(int family, int type, int proto, struct socket **res);
int sock_create_kern(int family, int type, int proto, struct socket **res);
int sock_create_lite(int family, int type, int proto, struct socket **res);

// ---- sending and receiving
int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int sock_sendmsg_nosec(struct socket *sock, struct msghdr *msg, size_t len);
int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int sock_recvmsg_nosec(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int sock_wake_async(struct socket *sock, int how, int band);

// ---- kernel users of sockets
int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len);
int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len, int flags);
int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_listen(struct socket *sock, int backlog);
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen);
int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen);
int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg);
int kernel_sock_shutdown(struct socket *sock, int how);

// ---- refusing stubs for unsupported proto_ops slots
int sock_no_bind(struct socket *, struct sockaddr *, int);
int sock_no_connect(struct socket *, struct sockaddr *, int, int);
int sock_no_socketpair(struct socket *, struct socket *);
int sock_no_accept(struct socket *, struct socket *, int);
int sock_no_getname(struct socket *, struct sockaddr *, int *, int);
unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *);
int sock_no_ioctl(struct socket *, unsigned int, unsigned long);
int sock_no_listen(struct socket *, int);
int sock_no_shutdown(struct socket *, int);
int sock_no_setsockopt(struct socket *, int, int, char __user *, unsigned int);
int sock_no_getsockopt(struct socket *, int, int, char __user *, int __user *);
int sock_no_sendmsg(struct kiocb *, struct socket *, struct msghdr *, size_t);
int sock_no_recvmsg(struct kiocb *, struct socket *, struct msghdr *, size_t, int);
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);

// ---- adapters for families whose sockets go straight to a proto
int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
int sock_common_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags);
int sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen);

// ---- address and message copying (system-call boundary)
// verify_iovec modes: the kernel reads user memory (a send) or writes it.
#ifndef VERIFY_READ
#define VERIFY_READ 0
#define VERIFY_WRITE 1
#endif
int move_addr_to_kernel(void __user *uaddr, int ulen, struct sockaddr_storage *kaddr);
int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, void __user *uaddr, int __user *ulen);
int verify_iovec(struct msghdr *m, struct iovec *iov, struct sockaddr_storage *address, int mode);
int csum_partial_copy_fromiovecend(unsigned char *kdata, struct iovec *iov, int offset, unsigned int len,
                                   __wsum *csump);
unsigned long iov_pages(const struct iovec *iov, int offset, unsigned long nr_segs);

// "sockets: used %d" line of /proc/net/sockstat.
struct seq_file;
void socket_seq_show(struct seq_file *seq);

// Device ioctls: the socket layer hands them to the device core.
int dev_ioctl(struct net *net, unsigned int cmd, void __user *arg);

// ---- system calls
long sys_socketcall(int call, unsigned long __user *args);
long sys_socket(int family, int type, int protocol);
long sys_socketpair(int family, int type, int protocol, int __user *usockvec);
long sys_bind(int fd, struct sockaddr __user *umyaddr, int addrlen);
long sys_connect(int fd, struct sockaddr __user *uservaddr, int addrlen);
long sys_listen(int fd, int backlog);
long sys_accept4(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen, int flags);
long sys_accept(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen);
long sys_getsockname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len);
long sys_getpeername(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len);
long sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags, struct sockaddr __user *addr,
                int addr_len);
long sys_send(int fd, void __user *buff, size_t len, unsigned int flags);
long sys_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags, struct sockaddr __user *addr,
                  int __user *addr_len);
long sys_recv(int fd, void __user *ubuf, size_t size, unsigned int flags);
long sys_setsockopt(int fd, int level, int optname, char __user *optval, int optlen);
long sys_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen);
long sys_shutdown(int fd, int how);
long sys_sendmsg(int fd, struct msghdr __user *msg, unsigned int flags);
long sys_recvmsg(int fd, struct msghdr __user *msg, unsigned int flags);
long sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags);
long sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
                  struct timespec __user *timeout);

} // extern "C"
