// The BSD socket layer: sockfs (every socket an inode with an open file),
// the address-family registry, socket creation and release, the file
// operations of socket files, the send and receive entry points with
// their security checkpoints, the kernel-side helpers, and the socket
// system calls reached through socketcall, recvmmsg and sendmmsg.
//
// Protocol work is never done here: it goes to the family's proto_ops.
// Every system call takes its socket through the light descriptor lookup
// and drops the reference at its end; descriptors are installed only when
// nothing can fail any more.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <climits>

#include <tovix/auditsc.h>
#include <tovix/aio.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kmod.h>
#include <tovix/module.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/mutex.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/not_built.h>
#include <tovix/nsproxy.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/scm.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/signal.h>
#include <tovix/skbuff.h>
#include <tovix/splice.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/time.h>

extern "C" int net_ratelimit(void);

namespace {

constexpr unsigned long SOCKFS_MAGIC = 0x534F434B;

// The socket and its inode in one object: the socket of an inode is found
// by the inode's fixed position.
struct socket_alloc {
    struct socket socket;
    struct inode vfs_inode;
};

struct kmem_cache *sock_inode_cachep;
struct vfsmount *sock_mnt;

// Sockets allocated in sockfs, per CPU; readers sum and clamp.
DEFINE_PER_CPU(int, sockets_in_use);

void sockets_in_use_add(int delta)
{
    preempt_disable();
    *this_cpu_ptr(&sockets_in_use) += delta;
    preempt_enable();
}

// ---- the family registry

DEFINE_SPINLOCK(net_family_lock);
const struct net_proto_family *net_families[NPROTO];

} // namespace

extern "C" {

struct socket *SOCKET_I(struct inode *inode) { return &container_of(inode, struct socket_alloc, vfs_inode)->socket; }
struct inode *SOCK_INODE(struct socket *socket) { return &container_of(socket, struct socket_alloc, socket)->vfs_inode; }

} // extern "C"

namespace {

// ---- sockfs

struct inode *sock_alloc_inode(struct super_block *)
{
    auto *ei = static_cast<struct socket_alloc *>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL_CTX));
    if (!ei)
        return nullptr;
    auto *wq = static_cast<struct socket_wq *>(kmalloc(sizeof(struct socket_wq), GFP_KERNEL_CTX));
    if (!wq) {
        kmem_cache_free(sock_inode_cachep, ei);
        return nullptr;
    }
    init_waitqueue_head(&wq->wait);
    wq->fasync_list = nullptr;
    RCU_INIT_POINTER(ei->socket.wq, wq);

    ei->socket.state = SS_UNCONNECTED;
    ei->socket.flags = 0;
    ei->socket.ops = nullptr;
    ei->socket.sk = nullptr;
    ei->socket.file = nullptr;
    return &ei->vfs_inode;
}

void sock_destroy_inode(struct inode *inode)
{
    auto *ei = container_of(inode, struct socket_alloc, vfs_inode);
    // Wake-ups may still read the queue under RCU.
    struct socket_wq *wq = ei->socket.wq;
    kfree_rcu(wq, rcu);
    kmem_cache_free(sock_inode_cachep, ei);
}

void init_once(void *foo)
{
    auto *ei = static_cast<struct socket_alloc *>(foo);
    inode_init_once(&ei->vfs_inode);
}

const struct super_operations sockfs_ops = {
    .alloc_inode = sock_alloc_inode,
    .destroy_inode = sock_destroy_inode,
    .statfs = simple_statfs,
};

char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(dentry, buffer, buflen, "socket:[%lu]", dentry->d_inode->i_ino);
}

const struct dentry_operations sockfs_dentry_operations = {
    .d_dname = sockfs_dname,
};

struct dentry *sockfs_mount(struct file_system_type *fs_type, int, const char *, void *)
{
    return mount_pseudo(fs_type, "socket:", &sockfs_ops, &sockfs_dentry_operations, SOCKFS_MAGIC);
}

struct file_system_type sock_fs_type = {
    .name = "sockfs",
    .mount = sockfs_mount,
    .kill_sb = kill_anon_super,
};

constexpr char XATTR_SOCKPROTONAME[] = "system.sockprotoname";
constexpr size_t XATTR_NAME_SOCKPROTONAME_LEN = sizeof(XATTR_SOCKPROTONAME) - 1;

ssize_t sockfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
    if (strncmp(name, XATTR_SOCKPROTONAME, XATTR_NAME_SOCKPROTONAME_LEN) != 0)
        return -ENODATA;
    const char *proto_name = reinterpret_cast<const char *>(dentry->d_name.name);
    size_t proto_size = strlen(proto_name) + 1;
    if (value) {
        if (proto_size > size)
            return -ERANGE;
        memcpy(value, proto_name, proto_size);
    }
    return (ssize_t)proto_size;
}

ssize_t sockfs_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
    ssize_t len = security_inode_listsecurity(dentry->d_inode, buffer, size);
    if (len < 0)
        return len;
    ssize_t used = len;
    if (buffer) {
        if (size < (size_t)used)
            return -ERANGE;
        buffer += len;
    }
    len = (ssize_t)XATTR_NAME_SOCKPROTONAME_LEN + 1;
    used += len;
    if (buffer) {
        if (size < (size_t)used)
            return -ERANGE;
        memcpy(buffer, XATTR_SOCKPROTONAME, (size_t)len);
    }
    return used;
}

const struct inode_operations sockfs_inode_ops = {
    .getxattr = sockfs_getxattr,
    .listxattr = sockfs_listxattr,
};

// ---- socket file operations

ssize_t sock_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
ssize_t sock_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
ssize_t sock_read_iter(struct kiocb *iocb, struct iov_iter *to);
ssize_t sock_write_iter(struct kiocb *iocb, struct iov_iter *from);
unsigned int sock_poll(struct file *file, struct poll_table_struct *wait);
long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int sock_mmap(struct file *file, struct vm_area_struct *vma);
int sock_close(struct inode *inode, struct file *filp);
int sock_fasync(int fd, struct file *filp, int on);
ssize_t sock_sendpage(struct file *file, struct page *page, int offset, size_t size, loff_t *ppos, int more);
ssize_t sock_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                         unsigned int flags);

// Opening a socket through its /proc descriptor link is refused.
int sock_no_open(struct inode *, struct file *) { return -ENXIO; }

} // namespace

extern "C" {

const struct file_operations socket_file_ops = {
    .llseek = no_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .aio_read = sock_aio_read,
    .aio_write = sock_aio_write,
    .read_iter = sock_read_iter,
    .write_iter = sock_write_iter,
    .poll = sock_poll,
    .unlocked_ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .open = sock_no_open,
    .release = sock_close,
    .fasync = sock_fasync,
    .sendpage = sock_sendpage,
    .splice_write = generic_splice_sendpage,
    .splice_read = sock_splice_read,
};

struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname)
{
    struct qstr name = {};
    if (!dname)
        dname = sock->sk ? sock->sk->sk_prot_creator->name : "";
    name.name = reinterpret_cast<const unsigned char *>(dname);
    name.len = (u32)strlen(dname);

    struct path path;
    path.dentry = d_alloc_pseudo(sock_mnt->mnt_sb, &name);
    if (unlikely(!path.dentry))
        return static_cast<struct file *>(ERR_PTR(-ENOMEM));
    path.mnt = mntget(sock_mnt);
    d_instantiate(path.dentry, SOCK_INODE(sock));

    struct file *file = alloc_file(&path, FM_READ | FM_WRITE, &socket_file_ops);
    if (unlikely(IS_ERR(file))) {
        // The inode stays with the caller, who releases the socket.
        ihold(path.dentry->d_inode);
        path_put(&path);
        return file;
    }
    sock->file = file;
    file->f_flags = O_RDWR | (flags & O_NONBLOCK);
    file->private_data = sock;
    return file;
}

int sock_map_fd(struct socket *sock, int flags)
{
    int fd = get_unused_fd_flags((unsigned)flags);
    if (unlikely(fd < 0))
        return fd;
    struct file *newfile = sock_alloc_file(sock, flags, nullptr);
    if (likely(!IS_ERR(newfile))) {
        fd_install((unsigned)fd, newfile);
        return fd;
    }
    put_unused_fd((unsigned)fd);
    return (int)PTR_ERR(newfile);
}

struct socket *sock_from_file(struct file *file, int *err)
{
    if (file->f_op == &socket_file_ops)
        return static_cast<struct socket *>(file->private_data);
    *err = -ENOTSOCK;
    return nullptr;
}

struct socket *sockfd_lookup(int fd, int *err)
{
    struct file *file = fget((unsigned)fd);
    if (!file) {
        *err = -EBADF;
        return nullptr;
    }
    struct socket *sock = sock_from_file(file, err);
    if (!sock)
        fput(file);
    return sock;
}

} // extern "C"

namespace {

// The socket of a descriptor through the light lookup; *fput_needed says
// whether the caller drops a reference at the end.
struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed)
{
    struct fd f = fdget((unsigned)fd);
    *err = -EBADF;
    if (f.file) {
        struct socket *sock = sock_from_file(f.file, err);
        if (likely(sock)) {
            *fput_needed = f.flags;
            return sock;
        }
        fdput(f);
    }
    return nullptr;
}

void fput_light(struct file *file, int fput_needed)
{
    if (fput_needed)
        fput(file);
}

// Runs op on the socket of descriptor fd, the descriptor's file held for
// the call; without a socket, the lookup's -EBADF or -ENOTSOCK.
template <typename Op> long with_socket(int fd, Op op)
{
    int err, fput_needed;
    struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    long ret = op(sock);
    fput_light(sock->file, fput_needed);
    return ret;
}

} // namespace

extern "C" {

struct socket *sock_alloc(void)
{
    struct inode *inode = new_inode_pseudo(sock_mnt->mnt_sb);
    if (!inode)
        return nullptr;
    struct socket *sock = SOCKET_I(inode);
    inode->i_ino = get_next_ino();
    inode->i_mode = S_IFSOCK | S_IRWXUGO;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_op = &sockfs_inode_ops;
    // Opening the socket again through /proc/PID/fd reaches sock_no_open.
    inode->i_fop = &socket_file_ops;
    sockets_in_use_add(1);
    return sock;
}

void sock_release(struct socket *sock)
{
    if (sock->ops) {
        struct module *owner = sock->ops->owner;
        sock->ops->release(sock);
        sock->ops = nullptr;
        module_put(owner);
    }
    if (rcu_dereference_raw(sock->wq)->fasync_list)
        pr_err("%s: fasync list not empty!\n", "sock_release");
    if (test_bit(SOCKF_EXTERNALLY_ALLOCATED, &sock->flags))
        return;
    sockets_in_use_add(-1);
    if (!sock->file) {
        iput(SOCK_INODE(sock));
        return;
    }
    sock->file = nullptr;
}

void sock_tx_timestamp(struct sock *sk, u8 *tx_flags)
{
    *tx_flags = 0;
    if (sock_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE))
        *tx_flags |= SKBTX_HW_TSTAMP;
    if (sock_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE))
        *tx_flags |= SKBTX_SW_TSTAMP;
    if (sock_flag(sk, SOCK_WIFI_STATUS))
        *tx_flags |= SKBTX_WIFI_STATUS;
}

} // extern "C"

namespace {

// A synchronous control block for one send or receive.
int wait_sync(struct kiocb *iocb, int ret)
{
    if (ret == -EIOCBQUEUED)
        ret = (int)wait_on_sync_kiocb(iocb);
    return ret;
}

int do_sock_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, bool nosec)
{
    if (!nosec) {
        int err = security_socket_sendmsg(sock, msg, (int)size);
        if (err)
            return err;
    }
    return sock->ops->sendmsg(iocb, sock, msg, size);
}

int do_sock_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags, bool nosec)
{
    if (!nosec) {
        int err = security_socket_recvmsg(sock, msg, (int)size, flags);
        if (err)
            return err;
    }
    return sock->ops->recvmsg(iocb, sock, msg, size, flags);
}

int sync_sendmsg(struct socket *sock, struct msghdr *msg, size_t size, bool nosec)
{
    struct kiocb iocb;
    init_sync_kiocb(&iocb, nullptr, current);
    return wait_sync(&iocb, do_sock_sendmsg(&iocb, sock, msg, size, nosec));
}

int sync_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags, bool nosec)
{
    struct kiocb iocb;
    init_sync_kiocb(&iocb, nullptr, current);
    iocb.ki_nbytes = size;
    return wait_sync(&iocb, do_sock_recvmsg(&iocb, sock, msg, size, flags, nosec));
}

} // namespace

extern "C" {

int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t size) { return sync_sendmsg(sock, msg, size, false); }
int sock_sendmsg_nosec(struct socket *sock, struct msghdr *msg, size_t size)
{
    return sync_sendmsg(sock, msg, size, true);
}
int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    return sync_recvmsg(sock, msg, size, flags, false);
}
int sock_recvmsg_nosec(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    return sync_recvmsg(sock, msg, size, flags, true);
}

int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size)
{
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    // The kernel vector has the user vector's layout.
    msg->msg_iov = reinterpret_cast<struct iovec *>(vec);
    msg->msg_iovlen = num;
    int result = sock_sendmsg(sock, msg, size);
    set_fs(oldfs);
    return result;
}

int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size, int flags)
{
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    msg->msg_iov = reinterpret_cast<struct iovec *>(vec);
    msg->msg_iovlen = num;
    int result = sock_recvmsg(sock, msg, size, flags);
    set_fs(oldfs);
    return result;
}

// ---- receive timestamps and per-packet control messages

void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    bool need_software_tstamp = sock_flag(sk, SOCK_RCVTSTAMP);
    if (need_software_tstamp && skb->tstamp == 0)
        skb->tstamp = ktime_get_real();
    if (need_software_tstamp) {
        if (!sock_flag(sk, SOCK_RCVTSTAMPNS)) {
            struct timeval tv;
            s64 ns = skb->tstamp;
            tv.tv_sec = (long)(ns / 1000000000);
            tv.tv_usec = (long)((ns % 1000000000) / 1000);
            put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP, sizeof(tv), &tv);
        } else {
            struct timespec ts;
            s64 ns = skb->tstamp;
            ts.tv_sec = (long)(ns / 1000000000);
            ts.tv_nsec = (long)(ns % 1000000000);
            put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(ts), &ts);
        }
    }

    struct timespec ts[3];
    memset(ts, 0, sizeof(ts));
    bool empty = true;
    auto set_ts = [](struct timespec *t, ktime_t v) {
        t->tv_sec = (long)(v / 1000000000);
        t->tv_nsec = (long)(v % 1000000000);
    };
    if (sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE) && skb->tstamp != 0) {
        set_ts(&ts[0], skb->tstamp);
        empty = false;
    }
    struct skb_shared_hwtstamps *shhwtstamps = &skb_shinfo(skb)->hwtstamps;
    if (sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE) && shhwtstamps->syststamp != 0) {
        set_ts(&ts[1], shhwtstamps->syststamp);
        empty = false;
    }
    if (sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE) && shhwtstamps->hwtstamp != 0) {
        set_ts(&ts[2], shhwtstamps->hwtstamp);
        empty = false;
    }
    if (!empty)
        put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING, sizeof(ts), &ts);
}

void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->wifi_acked_valid)
        return;
    int ack = skb->wifi_acked;
    put_cmsg(msg, SOL_SOCKET, SCM_WIFI_STATUS, sizeof(ack), &ack);
}

void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    struct skb_shared_hwtstamps *hw = &skb_shinfo(skb)->hwtstamps;
    if (sock_flag(sk, SOCK_RCVTSTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE) ||
        (skb->tstamp != 0 && sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE)) ||
        (hw->hwtstamp != 0 && sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE)) ||
        (hw->syststamp != 0 && sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE)))
        __sock_recv_timestamp(msg, sk, skb);
    else
        sk->sk_stamp = skb->tstamp;
    __sock_recv_wifi_status(msg, sk, skb);
    if (sock_flag(sk, SOCK_RXQ_OVFL) && skb->dropcount)
        put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(u32), &skb->dropcount);
}

} // extern "C"

namespace {

// ---- file operations

// Vector reads and writes build their own message around the vector.
ssize_t do_sock_read(struct msghdr *msg, struct kiocb *iocb, struct file *file, const struct iovec *iov,
                     unsigned long nr_segs)
{
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    size_t size = 0;
    for (unsigned long i = 0; i < nr_segs; i++)
        size += iov[i].iov_len;
    msg->msg_name = nullptr;
    msg->msg_namelen = 0;
    msg->msg_control = nullptr;
    msg->msg_controllen = 0;
    msg->msg_iov = const_cast<struct iovec *>(iov);
    msg->msg_iovlen = nr_segs;
    msg->msg_flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    return do_sock_recvmsg(iocb, sock, msg, size, (int)msg->msg_flags, false);
}

ssize_t sock_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
    if (!is_sync_kiocb(iocb))
        return -EINVAL; // queued requests have no socket path
    if (pos != 0)
        return -ESPIPE;
    if (iocb->ki_nbytes == 0)
        return 0;
    struct msghdr msg;
    return do_sock_read(&msg, iocb, iocb->ki_filp, iov, nr_segs);
}

ssize_t sock_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
    if (!is_sync_kiocb(iocb))
        return -EINVAL;
    if (pos != 0)
        return -ESPIPE;
    struct file *file = iocb->ki_filp;
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    size_t size = 0;
    for (unsigned long i = 0; i < nr_segs; i++)
        size += iov[i].iov_len;
    struct msghdr msg;
    msg.msg_name = nullptr;
    msg.msg_namelen = 0;
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = nr_segs;
    msg.msg_flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    if (sock->type == SOCK_SEQPACKET)
        msg.msg_flags |= MSG_EOR;
    return do_sock_sendmsg(iocb, sock, &msg, size, false);
}

// read, write, readv and writev come here, through the VFS's inline
// synchronous path: a one-byte message costs less than through aio_read.
// Only user or kernel vectors reach a socket this way.
__always_inline bool sock_iter_ok(struct kiocb *iocb, struct iov_iter *it)
{
    return is_sync_kiocb(iocb) && !(it->type & ITER_BVEC) && !it->iov_offset;
}

__always_inline void sock_iter_msg(struct msghdr *msg, struct file *file, struct iov_iter *it)
{
    msg->msg_name = nullptr;
    msg->msg_namelen = 0;
    msg->msg_control = nullptr;
    msg->msg_controllen = 0;
    msg->msg_iov = const_cast<struct iovec *>(it->iov);
    msg->msg_iovlen = it->nr_segs;
    msg->msg_flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
}

ssize_t sock_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    if (!sock_iter_ok(iocb, to))
        return -EINVAL;
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    if (to->count == 0)
        return 0;
    struct file *file = iocb->ki_filp;
    struct msghdr msg;
    sock_iter_msg(&msg, file, to);
    return do_sock_recvmsg(iocb, static_cast<struct socket *>(file->private_data), &msg, to->count,
                           (int)msg.msg_flags, false);
}

ssize_t sock_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    if (!sock_iter_ok(iocb, from))
        return -EINVAL;
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    struct file *file = iocb->ki_filp;
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    struct msghdr msg;
    sock_iter_msg(&msg, file, from);
    if (sock->type == SOCK_SEQPACKET)
        msg.msg_flags |= MSG_EOR;
    return do_sock_sendmsg(iocb, sock, &msg, from->count, false);
}

ssize_t sock_sendpage(struct file *file, struct page *page, int offset, size_t size, loff_t *, int more)
{
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    int flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
    flags |= more;
    return kernel_sendpage(sock, page, offset, size, flags);
}

ssize_t sock_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                         unsigned int flags)
{
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    if (unlikely(!sock->ops->splice_read))
        return -EINVAL;
    return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

int sock_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    return sock->ops->mmap(file, sock, vma);
}

int sock_close(struct inode *inode, struct file *)
{
    sock_release(SOCKET_I(inode));
    return 0;
}

int sock_fasync(int fd, struct file *filp, int on)
{
    struct socket *sock = static_cast<struct socket *>(filp->private_data);
    struct sock *sk = sock->sk;
    if (sk == nullptr)
        return -EINVAL;
    lock_sock(sk);
    struct socket_wq *wq = rcu_dereference_raw(sock->wq);
    fasync_helper(fd, filp, on, &wq->fasync_list);
    if (!wq->fasync_list)
        sock_reset_flag(sk, SOCK_FASYNC);
    else
        sock_set_flag(sk, SOCK_FASYNC);
    release_sock(sk);
    return 0;
}

unsigned int sock_poll(struct file *file, struct poll_table_struct *wait)
{
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    unsigned int busy_flag = 0;
    struct sock *sk = sock->sk;
    // Busy polling needs a NAPI context recorded by a driver that can
    // poll on request; none of this system's drivers can, so the bit is
    // reported and the pass finds nothing to run.
    if (sk && sk->sk_ll_usec && sk->sk_napi_id && !need_resched() && !signal_pending(current))
        busy_flag = POLL_BUSY_LOOP;
    return busy_flag | sock->ops->poll(file, sock, wait);
}

// ---- bridge, VLAN and DLCI ioctl handlers, installed by their modules

DEFINE_MUTEX(br_ioctl_mutex);
int (*br_ioctl_hook)(struct net *, unsigned int cmd, void __user *arg);
DEFINE_MUTEX(vlan_ioctl_mutex);
int (*vlan_ioctl_hook)(struct net *, void __user *arg);
DEFINE_MUTEX(dlci_ioctl_mutex);
int (*dlci_ioctl_hook)(unsigned int, void __user *);

// Calls a module's handler under its mutex, asking for the module first
// when no handler is installed; -ENOPKG when there still is none.
template <typename Hook, typename Call>
long call_ioctl_hook(Hook &hook, struct mutex *lock, const char *module, Call call)
{
    if (!hook)
        request_module(module);
    mutex_lock(lock);
    long err = hook ? call(hook) : -ENOPKG;
    mutex_unlock(lock);
    return err;
}

long sock_do_ioctl(struct net *net, struct socket *sock, unsigned int cmd, unsigned long arg)
{
    void __user *argp = reinterpret_cast<void __user *>(arg);
    int err = sock->ops->ioctl(sock, cmd, arg);
    // A family that does not know the command passes it to the devices.
    if (err == -ENOIOCTLCMD)
        err = dev_ioctl(net, cmd, argp);
    return err;
}

long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    struct sock *sk = sock->sk;
    void __user *argp = reinterpret_cast<void __user *>(arg);
    struct net *net = sock_net(sk);
    long err;

    if ((cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE_LAST) || (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST))
        return dev_ioctl(net, cmd, argp);

    switch (cmd) {
    case FIOSETOWN:
    case SIOCSPGRP: {
        int pid;
        err = -EFAULT;
        if (get_user(pid, static_cast<int __user *>(argp)))
            break;
        err = f_setown(file, (unsigned long)pid, 1);
        break;
    }
    case FIOGETOWN:
    case SIOCGPGRP:
        err = put_user(f_getown(file), static_cast<int __user *>(argp));
        break;
    case SIOCGIFBR:
    case SIOCSIFBR:
    case SIOCBRADDBR:
    case SIOCBRDELBR:
        err = call_ioctl_hook(br_ioctl_hook, &br_ioctl_mutex, "bridge",
                              [&](auto hook) { return hook(net, cmd, argp); });
        break;
    case SIOCGIFVLAN:
    case SIOCSIFVLAN:
        err = call_ioctl_hook(vlan_ioctl_hook, &vlan_ioctl_mutex, "8021q",
                              [&](auto hook) { return hook(net, argp); });
        break;
    case SIOCADDDLCI:
    case SIOCDELDLCI:
        err = call_ioctl_hook(dlci_ioctl_hook, &dlci_ioctl_mutex, "dlci",
                              [&](auto hook) { return hook(cmd, argp); });
        break;
    default:
        err = sock_do_ioctl(net, sock, cmd, arg);
        break;
    }
    return err;
}

} // namespace

extern "C" {

void brioctl_set(int (*hook)(struct net *, unsigned int, void __user *))
{
    mutex_lock(&br_ioctl_mutex);
    br_ioctl_hook = hook;
    mutex_unlock(&br_ioctl_mutex);
}

void vlan_ioctl_set(int (*hook)(struct net *, void __user *))
{
    mutex_lock(&vlan_ioctl_mutex);
    vlan_ioctl_hook = hook;
    mutex_unlock(&vlan_ioctl_mutex);
}

void dlci_ioctl_set(int (*hook)(unsigned int, void __user *))
{
    mutex_lock(&dlci_ioctl_mutex);
    dlci_ioctl_hook = hook;
    mutex_unlock(&dlci_ioctl_mutex);
}

int sock_wake_async(struct socket *sock, int how, int band)
{
    if (!sock)
        return -1;
    rcu_read_lock();
    struct socket_wq *wq = rcu_dereference(sock->wq);
    if (!wq || !wq->fasync_list) {
        rcu_read_unlock();
        return -1;
    }
    switch (how) {
    case SOCK_WAKE_WAITD:
        if (test_bit(SOCKF_ASYNC_WAITDATA, &sock->flags))
            break;
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_SPACE:
        if (!test_and_clear_bit(SOCKF_ASYNC_NOSPACE, &sock->flags))
            break;
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_IO:
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_URG:
        kill_fasync(&wq->fasync_list, SIGURG, band);
        break;
    }
    rcu_read_unlock();
    return 0;
}

int sock_create_lite(int family, int type, int protocol, struct socket **res)
{
    int err = security_socket_create(family, type, protocol, 1);
    if (err)
        goto out;
    {
        struct socket *sock = sock_alloc();
        if (!sock) {
            err = -ENOMEM;
            goto out;
        }
        sock->type = (short)type;
        err = security_socket_post_create(sock, family, type, protocol, 1);
        if (err) {
            sock_release(sock);
            goto out;
        }
        *res = sock;
        return 0;
    }
out:
    *res = nullptr;
    return err;
}

int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int kern)
{
    static bool obsolete_warned;
    const struct net_proto_family *pf;
    struct socket *sock;
    int err;

    if (family < 0 || family >= NPROTO)
        return -EAFNOSUPPORT;
    if (type < 0 || type >= SOCK_MAX)
        return -EINVAL;

    // The old way to a packet socket.
    if (family == PF_INET && type == SOCK_PACKET) {
        if (!__atomic_exchange_n(&obsolete_warned, true, __ATOMIC_RELAXED))
            pr_info("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
        family = PF_PACKET;
    }

    err = security_socket_create(family, type, protocol, kern);
    if (err)
        return err;

    sock = sock_alloc();
    if (!sock) {
        if (net_ratelimit())
            pr_warn("socket: no more sockets\n");
        return -ENFILE;
    }
    sock->type = (short)type;

    if (rcu_dereference_raw(net_families[family]) == nullptr)
        request_module("net-pf-%d", family);

    rcu_read_lock();
    pf = rcu_dereference(net_families[family]);
    err = -EAFNOSUPPORT;
    if (!pf || !try_module_get(pf->owner)) {
        rcu_read_unlock();
        goto out_release;
    }
    rcu_read_unlock();

    err = pf->create(net, sock, protocol, kern);
    if (err < 0)
        goto out_module_put;

    // The socket now holds its ops' module instead of the family's.
    if (!try_module_get(sock->ops->owner))
        goto out_module_busy;
    module_put(pf->owner);

    err = security_socket_post_create(sock, family, type, protocol, kern);
    if (err)
        goto out_sock_release;
    *res = sock;
    return 0;

out_module_busy:
    err = -EAFNOSUPPORT;
out_module_put:
    sock->ops = nullptr;
    module_put(pf->owner);
out_sock_release:
    sock_release(sock);
    return err;

out_release:
    sock_release(sock);
    return err;
}

int sock_create(int family, int type, int protocol, struct socket **res)
{
    return __sock_create(current->nsproxy->net_ns, family, type, protocol, res, 0);
}

int sock_create_kern(int family, int type, int protocol, struct socket **res)
{
    return __sock_create(&init_net, family, type, protocol, res, 1);
}

// ---- family registry

int sock_register(const struct net_proto_family *ops)
{
    int err;
    if (ops->family >= NPROTO) {
        pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
        return -ENOBUFS;
    }
    spin_lock(&net_family_lock);
    if (rcu_dereference_raw(net_families[ops->family]))
        err = -EEXIST;
    else {
        rcu_assign_pointer(net_families[ops->family], ops);
        err = 0;
    }
    spin_unlock(&net_family_lock);
    pr_info("NET: Registered protocol family %d\n", ops->family);
    return err;
}

void sock_unregister(int family)
{
    BUG_ON(family < 0 || family >= NPROTO);
    spin_lock(&net_family_lock);
    RCU_INIT_POINTER(net_families[family], nullptr);
    spin_unlock(&net_family_lock);
    synchronize_rcu();
    pr_info("NET: Unregistered protocol family %d\n", family);
}

// ---- kernel helpers

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen) { return sock->ops->bind(sock, addr, addrlen); }
int kernel_listen(struct socket *sock, int backlog) { return sock->ops->listen(sock, backlog); }

int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
    struct sock *sk = sock->sk;
    int err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
    if (err < 0)
        return err;
    err = sock->ops->accept(sock, *newsock, flags);
    if (err < 0) {
        sock_release(*newsock);
        *newsock = nullptr;
        return err;
    }
    (*newsock)->ops = sock->ops;
    (void)try_module_get((*newsock)->ops->owner);
    return err;
}

int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
    return sock->ops->connect(sock, addr, addrlen, flags);
}

int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
    return sock->ops->getname(sock, addr, addrlen, 0);
}

int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
    return sock->ops->getname(sock, addr, addrlen, 1);
}

int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err;
    if (level == SOL_SOCKET)
        err = sock_getsockopt(sock, level, optname, optval, optlen);
    else
        err = sock->ops->getsockopt(sock, level, optname, optval, optlen);
    set_fs(oldfs);
    return err;
}

int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err;
    if (level == SOL_SOCKET)
        err = sock_setsockopt(sock, level, optname, optval, optlen);
    else
        err = sock->ops->setsockopt(sock, level, optname, optval, optlen);
    set_fs(oldfs);
    return err;
}

int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
    if (sock->ops->sendpage)
        return (int)sock->ops->sendpage(sock, page, offset, size, flags);
    return (int)sock_no_sendpage(sock, page, offset, size, flags);
}

int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg)
{
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int err = (int)sock->ops->ioctl(sock, (unsigned)cmd, arg);
    set_fs(oldfs);
    return err;
}

int kernel_sock_shutdown(struct socket *sock, int how) { return sock->ops->shutdown(sock, how); }

void socket_seq_show(struct seq_file *seq)
{
    int counter = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        counter += per_cpu(sockets_in_use, cpu);
    if (counter < 0)
        counter = 0;
    seq_printf(seq, "sockets: used %d\n", counter);
}

} // extern "C"

// ---- start-up

namespace {

int __init sock_init(void)
{
    // The networking sysctl root comes with the namespaces; the buffer
    // caches are needed by every family.
    skb_init();

    sock_inode_cachep =
        kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), 0,
                          SLAB_ALIGN_CACHELINE | SLAB_RECLAIMABLE | SLAB_SPREAD_HINT, init_once);
    if (!sock_inode_cachep)
        return -ENOMEM;
    int err = register_filesystem(&sock_fs_type);
    if (err)
        return err;
    sock_mnt = kern_mount(&sock_fs_type);
    if (IS_ERR(sock_mnt)) {
        err = (int)PTR_ERR(sock_mnt);
        unregister_filesystem(&sock_fs_type);
        sock_mnt = nullptr;
        return err;
    }
    return 0;
}

} // namespace

core_initcall(sock_init);

// ---- the socket system calls

namespace {

// Vectors up to this many elements live on the stack; more than the
// maximum are refused.
constexpr size_t UIO_FASTIOV = 8;
constexpr size_t UIO_MAXIOV = 1024;
// Control data up to this many bytes lives on the stack.
constexpr size_t CTL_STACK_BYTES = 32;

int copy_msghdr_from_user(struct msghdr *kmsg, struct msghdr __user *umsg)
{
    if (copy_from_user(kmsg, umsg, sizeof(struct msghdr)))
        return -EFAULT;
    if (kmsg->msg_namelen < 0)
        return -EINVAL;
    if (kmsg->msg_namelen > (int)sizeof(struct sockaddr_storage))
        kmsg->msg_namelen = sizeof(struct sockaddr_storage);
    return 0;
}

// The destination a batch of sends was last checked against.
struct used_address {
    struct sockaddr_storage name;
    unsigned int name_len;
};

// The vector of a message: the stack array when it fits, else a heap one
// the caller frees (when it differs from the stack array).
int msg_iovec(const struct msghdr *msg, struct iovec *iovstack, struct iovec **iovp)
{
    *iovp = iovstack;
    if (msg->msg_iovlen > UIO_MAXIOV)
        return -EMSGSIZE;
    if (msg->msg_iovlen > UIO_FASTIOV) {
        *iovp = static_cast<struct iovec *>(kmalloc(msg->msg_iovlen * sizeof(struct iovec), GFP_KERNEL_CTX));
        if (!*iovp)
            return -ENOMEM;
    }
    return 0;
}

long ___sys_sendmsg(struct socket *sock, struct msghdr __user *msg, struct msghdr *msg_sys, unsigned int flags,
                    struct used_address *used_address)
{
    struct sockaddr_storage address;
    struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    // Aligned for the control records a protocol reads from it.
    unsigned char ctl[CTL_STACK_BYTES] __aligned(sizeof(long));
    unsigned char *ctl_buf = ctl;
    size_t ctl_len;
    long err = copy_msghdr_from_user(msg_sys, msg);
    if (err)
        return err;
    err = msg_iovec(msg_sys, iovstack, &iov);
    if (err)
        return err;

    {
        int total = verify_iovec(msg_sys, iov, &address, VERIFY_READ);
        if (total < 0) {
            err = total;
            goto out_freeiov;
        }
        size_t total_len = (size_t)total;

        err = -ENOBUFS;
        if (msg_sys->msg_controllen > INT_MAX)
            goto out_freeiov;
        ctl_len = msg_sys->msg_controllen;
        if (ctl_len) {
            if (ctl_len > sizeof(ctl)) {
                ctl_buf = static_cast<unsigned char *>(sock_kmalloc(sock->sk, (int)ctl_len, GFP_KERNEL_CTX));
                if (ctl_buf == nullptr)
                    goto out_freeiov;
            }
            err = -EFAULT;
            if (copy_from_user(ctl_buf, msg_sys->msg_control, ctl_len))
                goto out_freectl;
            msg_sys->msg_control = ctl_buf;
        }
        msg_sys->msg_flags = flags;
        if (sock->file->f_flags & O_NONBLOCK)
            msg_sys->msg_flags |= MSG_DONTWAIT;

        // A batch skips the send check for a destination checked before.
        if (used_address && msg_sys->msg_name && used_address->name_len == (unsigned)msg_sys->msg_namelen &&
            !memcmp(&used_address->name, msg_sys->msg_name, used_address->name_len)) {
            err = sock_sendmsg_nosec(sock, msg_sys, total_len);
            goto out_freectl;
        }
        err = sock_sendmsg(sock, msg_sys, total_len);
        if (used_address && err >= 0) {
            used_address->name_len = (unsigned)msg_sys->msg_namelen;
            if (msg_sys->msg_name)
                memcpy(&used_address->name, msg_sys->msg_name, used_address->name_len);
        }
    }
out_freectl:
    if (ctl_buf != ctl)
        sock_kfree_s(sock->sk, ctl_buf, (int)ctl_len);
out_freeiov:
    if (iov != iovstack)
        kfree(iov);
    return err;
}

long ___sys_recvmsg(struct socket *sock, struct msghdr __user *msg, struct msghdr *msg_sys, unsigned int flags,
                    int nosec)
{
    struct sockaddr_storage addr;
    struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    long err = copy_msghdr_from_user(msg_sys, msg);
    if (err)
        return err;
    err = msg_iovec(msg_sys, iovstack, &iov);
    if (err)
        return err;

    {
        // The user's name buffer; the protocol writes the kernel copy.
        void __user *uaddr = msg_sys->msg_name;
        int __user *uaddr_len = &msg->msg_namelen;
        int total = verify_iovec(msg_sys, iov, &addr, VERIFY_WRITE);
        if (total < 0) {
            err = total;
            goto out_freeiov;
        }
        size_t total_len = (size_t)total;
        unsigned char __user *cmsg_ptr = static_cast<unsigned char __user *>(msg_sys->msg_control);
        msg_sys->msg_flags = flags & MSG_CMSG_CLOEXEC;
        msg_sys->msg_namelen = 0;
        if (sock->file->f_flags & O_NONBLOCK)
            flags |= MSG_DONTWAIT;
        err = nosec ? sock_recvmsg_nosec(sock, msg_sys, total_len, (int)flags)
                    : sock_recvmsg(sock, msg_sys, total_len, (int)flags);
        if (err < 0)
            goto out_freeiov;
        long len = err;
        if (uaddr != nullptr) {
            err = move_addr_to_user(&addr, msg_sys->msg_namelen, uaddr, uaddr_len);
            if (err < 0)
                goto out_freeiov;
        }
        err = -EFAULT;
        if (put_user(msg_sys->msg_flags, &msg->msg_flags))
            goto out_freeiov;
        if (put_user((size_t)(static_cast<unsigned char __user *>(msg_sys->msg_control) - cmsg_ptr),
                     &msg->msg_controllen))
            goto out_freeiov;
        err = len;
    }
out_freeiov:
    if (iov != iovstack)
        kfree(iov);
    return err;
}

constexpr unsigned int SOCK_CREATE_FLAGS = SOCK_CLOEXEC | SOCK_NONBLOCK;

} // namespace

extern "C" {

int move_addr_to_kernel(void __user *uaddr, int ulen, struct sockaddr_storage *kaddr)
{
    if (ulen < 0 || ulen > (int)sizeof(struct sockaddr_storage))
        return -EINVAL;
    if (ulen == 0)
        return 0;
    if (copy_from_user(kaddr, uaddr, (unsigned long)ulen))
        return -EFAULT;
    return audit_sockaddr(ulen, kaddr);
}

int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, void __user *uaddr, int __user *ulen)
{
    int len;
    BUG_ON(klen > (int)sizeof(struct sockaddr_storage));
    if (get_user(len, ulen))
        return -EFAULT;
    if (len > klen)
        len = klen;
    if (len < 0)
        return -EINVAL;
    if (len) {
        if (copy_to_user(uaddr, kaddr, (unsigned long)len))
            return -EFAULT;
    }
    // The full length, so the caller sees that its buffer was short.
    return put_user(klen, ulen) ? -EFAULT : 0;
}

long sys_socket(int family, int type, int protocol)
{
    static_assert(SOCK_CLOEXEC == O_CLOEXEC && SOCK_NONBLOCK == O_NONBLOCK);
    struct socket *sock;
    int flags = type & ~SOCK_TYPE_MASK;
    if (flags & ~(int)SOCK_CREATE_FLAGS)
        return -EINVAL;
    type &= SOCK_TYPE_MASK;

    int retval = sock_create(family, type, protocol, &sock);
    if (retval < 0)
        return retval;
    retval = sock_map_fd(sock, flags & (O_CLOEXEC | O_NONBLOCK));
    if (retval < 0)
        sock_release(sock);
    return retval;
}

long sys_socketpair(int family, int type, int protocol, int __user *usockvec)
{
    struct socket *sock1, *sock2;
    struct file *newfile1, *newfile2;
    int fd1, fd2, err;
    int flags = type & ~SOCK_TYPE_MASK;
    if (flags & ~(int)SOCK_CREATE_FLAGS)
        return -EINVAL;
    type &= SOCK_TYPE_MASK;
    flags &= O_CLOEXEC | O_NONBLOCK;

    err = sock_create(family, type, protocol, &sock1);
    if (err < 0)
        goto out;
    err = sock_create(family, type, protocol, &sock2);
    if (err < 0)
        goto out_release_1;
    err = sock1->ops->socketpair(sock1, sock2);
    if (err < 0)
        goto out_release_both;

    fd1 = get_unused_fd_flags((unsigned)flags);
    if (unlikely(fd1 < 0)) {
        err = fd1;
        goto out_release_both;
    }
    fd2 = get_unused_fd_flags((unsigned)flags);
    if (unlikely(fd2 < 0)) {
        err = fd2;
        goto out_put_unused_1;
    }
    newfile1 = sock_alloc_file(sock1, flags, nullptr);
    if (unlikely(IS_ERR(newfile1))) {
        err = (int)PTR_ERR(newfile1);
        goto out_put_unused_both;
    }
    newfile2 = sock_alloc_file(sock2, flags, nullptr);
    if (IS_ERR(newfile2)) {
        err = (int)PTR_ERR(newfile2);
        goto out_fput_1;
    }
    err = put_user(fd1, &usockvec[0]);
    if (err)
        goto out_fput_both;
    err = put_user(fd2, &usockvec[1]);
    if (err)
        goto out_fput_both;
    fd_install((unsigned)fd1, newfile1);
    fd_install((unsigned)fd2, newfile2);
    audit_fd_pair(fd1, fd2);
    return 0;

out_fput_both:
    // The files own the sockets now: dropping them releases both.
    fput(newfile2);
    fput(newfile1);
    put_unused_fd((unsigned)fd2);
    put_unused_fd((unsigned)fd1);
    return -EFAULT;
out_fput_1:
    fput(newfile1);
    put_unused_fd((unsigned)fd2);
    put_unused_fd((unsigned)fd1);
    sock_release(sock2);
    return err;
out_put_unused_both:
    put_unused_fd((unsigned)fd2);
out_put_unused_1:
    put_unused_fd((unsigned)fd1);
out_release_both:
    sock_release(sock2);
out_release_1:
    sock_release(sock1);
out:
    return err;
}

long sys_bind(int fd, struct sockaddr __user *umyaddr, int addrlen)
{
    return with_socket(fd, [&](struct socket *sock) {
        struct sockaddr_storage address;
        int err = move_addr_to_kernel(umyaddr, addrlen, &address);
        if (err >= 0) {
            err = security_socket_bind(sock, reinterpret_cast<struct sockaddr *>(&address), addrlen);
            if (!err)
                err = sock->ops->bind(sock, reinterpret_cast<struct sockaddr *>(&address), addrlen);
        }
        return err;
    });
}

long sys_listen(int fd, int backlog)
{
    return with_socket(fd, [&](struct socket *sock) {
        int somaxconn = sock_net(sock->sk)->core.sysctl_somaxconn;
        if ((unsigned int)backlog > (unsigned int)somaxconn)
            backlog = somaxconn;
        int err = security_socket_listen(sock, backlog);
        if (!err)
            err = sock->ops->listen(sock, backlog);
        return err;
    });
}

long sys_accept4(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen, int flags)
{
    struct socket *sock, *newsock;
    struct file *newfile;
    int err, len, newfd, fput_needed;
    struct sockaddr_storage address;

    if (flags & ~(int)SOCK_CREATE_FLAGS)
        return -EINVAL;

    sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        goto out;

    err = -ENFILE;
    newsock = sock_alloc();
    if (!newsock)
        goto out_put;
    newsock->type = sock->type;
    newsock->ops = sock->ops;
    // The accepted socket keeps the family's code loaded too.
    (void)try_module_get(newsock->ops->owner);

    newfd = get_unused_fd_flags((unsigned)flags);
    if (unlikely(newfd < 0)) {
        err = newfd;
        sock_release(newsock);
        goto out_put;
    }
    newfile = sock_alloc_file(newsock, flags, sock->sk->sk_prot_creator->name);
    if (unlikely(IS_ERR(newfile))) {
        err = (int)PTR_ERR(newfile);
        put_unused_fd((unsigned)newfd);
        sock_release(newsock);
        goto out_put;
    }

    err = security_socket_accept(sock, newsock);
    if (err)
        goto out_fd;
    err = sock->ops->accept(sock, newsock, (int)sock->file->f_flags);
    if (err < 0)
        goto out_fd;

    if (upeer_sockaddr) {
        if (newsock->ops->getname(newsock, reinterpret_cast<struct sockaddr *>(&address), &len, 2) < 0) {
            err = -ECONNABORTED;
            goto out_fd;
        }
        err = move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
        if (err < 0)
            goto out_fd;
    }
    fd_install((unsigned)newfd, newfile);
    err = newfd;
out_put:
    fput_light(sock->file, fput_needed);
out:
    return err;
out_fd:
    fput(newfile);
    put_unused_fd((unsigned)newfd);
    goto out_put;
}

long sys_accept(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen)
{
    return sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

long sys_connect(int fd, struct sockaddr __user *uservaddr, int addrlen)
{
    return with_socket(fd, [&](struct socket *sock) {
        struct sockaddr_storage address;
        int err = move_addr_to_kernel(uservaddr, addrlen, &address);
        if (err >= 0)
            err = security_socket_connect(sock, reinterpret_cast<struct sockaddr *>(&address), addrlen);
        if (!err)
            err = sock->ops->connect(sock, reinterpret_cast<struct sockaddr *>(&address), addrlen,
                                     (int)sock->file->f_flags);
        return err;
    });
}

namespace {
long do_getname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len, int peer)
{
    return with_socket(fd, [&](struct socket *sock) {
        struct sockaddr_storage address;
        int len;
        int err = peer ? security_socket_getpeername(sock) : security_socket_getsockname(sock);
        if (!err) {
            err = sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(&address), &len, peer);
            if (!err)
                err = move_addr_to_user(&address, len, usockaddr, usockaddr_len);
        }
        return err;
    });
}
} // namespace

long sys_getsockname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len)
{
    return do_getname(fd, usockaddr, usockaddr_len, 0);
}

long sys_getpeername(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len)
{
    return do_getname(fd, usockaddr, usockaddr_len, 1);
}

long sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags, struct sockaddr __user *addr,
                int addr_len)
{
    struct sockaddr_storage address;
    struct msghdr msg;
    struct iovec iov;
    int err, fput_needed;

    if (len > INT_MAX)
        len = INT_MAX;
    struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    iov.iov_base = buff;
    iov.iov_len = len;
    msg.msg_name = nullptr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    msg.msg_namelen = 0;
    if (addr) {
        err = move_addr_to_kernel(addr, addr_len, &address);
        if (err < 0)
            goto out_put;
        msg.msg_name = &address;
        msg.msg_namelen = addr_len;
    }
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    msg.msg_flags = flags;
    err = sock_sendmsg(sock, &msg, len);
out_put:
    fput_light(sock->file, fput_needed);
    return err;
}

long sys_send(int fd, void __user *buff, size_t len, unsigned int flags)
{
    return sys_sendto(fd, buff, len, flags, nullptr, 0);
}

long sys_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags, struct sockaddr __user *addr,
                  int __user *addr_len)
{
    struct iovec iov;
    struct msghdr msg;
    struct sockaddr_storage address;
    int err, err2, fput_needed;

    if (size > INT_MAX)
        size = INT_MAX;
    struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    msg.msg_iovlen = 1;
    msg.msg_iov = &iov;
    iov.iov_len = size;
    iov.iov_base = ubuf;
    msg.msg_name = addr ? &address : nullptr;
    msg.msg_namelen = 0;
    msg.msg_flags = 0;
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    err = sock_recvmsg(sock, &msg, size, (int)flags);
    if (err >= 0 && addr != nullptr) {
        err2 = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
        if (err2 < 0)
            err = err2;
    }
    fput_light(sock->file, fput_needed);
    return err;
}

long sys_recv(int fd, void __user *ubuf, size_t size, unsigned int flags)
{
    return sys_recvfrom(fd, ubuf, size, flags, nullptr, nullptr);
}

long sys_setsockopt(int fd, int level, int optname, char __user *optval, int optlen)
{
    if (optlen < 0)
        return -EINVAL;
    return with_socket(fd, [&](struct socket *sock) {
        int err = security_socket_setsockopt(sock, level, optname);
        if (err)
            return err;
        if (level == SOL_SOCKET)
            return sock_setsockopt(sock, level, optname, optval, (unsigned)optlen);
        return sock->ops->setsockopt(sock, level, optname, optval, (unsigned)optlen);
    });
}

long sys_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen)
{
    return with_socket(fd, [&](struct socket *sock) {
        int err = security_socket_getsockopt(sock, level, optname);
        if (err)
            return err;
        if (level == SOL_SOCKET)
            return sock_getsockopt(sock, level, optname, optval, optlen);
        return sock->ops->getsockopt(sock, level, optname, optval, optlen);
    });
}

long sys_shutdown(int fd, int how)
{
    return with_socket(fd, [&](struct socket *sock) {
        int err = security_socket_shutdown(sock, how);
        return err ? err : sock->ops->shutdown(sock, how);
    });
}

long sys_sendmsg(int fd, struct msghdr __user *msg, unsigned int flags)
{
    return with_socket(fd, [&](struct socket *sock) {
        struct msghdr msg_sys;
        return ___sys_sendmsg(sock, msg, &msg_sys, flags, nullptr);
    });
}

long sys_recvmsg(int fd, struct msghdr __user *msg, unsigned int flags)
{
    return with_socket(fd, [&](struct socket *sock) {
        struct msghdr msg_sys;
        return ___sys_recvmsg(sock, msg, &msg_sys, flags, 0);
    });
}

long sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags)
{
    int fput_needed, err;
    struct msghdr msg_sys;
    struct used_address used_address;
    long ret = 0;

    if (vlen > UIO_MAXIOV)
        vlen = UIO_MAXIOV;
    unsigned int datagrams = 0;
    struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    used_address.name_len = UINT_MAX;
    struct mmsghdr __user *entry = mmsg;
    while (datagrams < vlen) {
        ret = ___sys_sendmsg(sock, &entry->msg_hdr, &msg_sys, flags, &used_address);
        if (ret < 0)
            break;
        ret = put_user((unsigned int)ret, &entry->msg_len) ? -EFAULT : 0;
        ++entry;
        if (ret)
            break;
        ++datagrams;
    }
    fput_light(sock->file, fput_needed);
    if (datagrams != 0)
        return datagrams;
    return ret;
}

} // extern "C"

namespace {

long __sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
                    struct timespec *timeout)
{
    int fput_needed, err;
    long ret = 0;
    struct msghdr msg_sys;
    ktime_t end_time = 0;
    unsigned int datagrams = 0;

    if (timeout) {
        if (!timespec_valid(timeout))
            return -EINVAL;
        end_time = ktime_add(ktime_get(), timespec_to_ktime(*timeout));
    }
    struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;

    ret = sock_error(sock->sk);
    if (ret)
        goto out_put;

    {
        struct mmsghdr __user *entry = mmsg;
        while (datagrams < vlen) {
            // The receive check covers the first datagram of the call.
            ret = ___sys_recvmsg(sock, &entry->msg_hdr, &msg_sys, flags & ~MSG_WAITFORONE, (int)datagrams);
            if (ret < 0)
                break;
            ret = put_user((unsigned int)ret, &entry->msg_len) ? -EFAULT : 0;
            ++entry;
            if (ret)
                break;
            ++datagrams;
            if (flags & MSG_WAITFORONE)
                flags |= MSG_DONTWAIT;
            if (timeout) {
                ktime_t left = ktime_sub(end_time, ktime_get());
                if (left < 0)
                    left = 0;
                timeout->tv_sec = (long)(left / 1000000000);
                timeout->tv_nsec = (long)(left % 1000000000);
                if (left == 0)
                    break;
            }
            if (msg_sys.msg_flags & MSG_OOB)
                break;
        }
    }

out_put:
    fput_light(sock->file, fput_needed);
    if (ret == 0)
        return datagrams;
    if (datagrams != 0) {
        // The error goes to the next call (or SO_ERROR); EAGAIN only
        // ended the batch.
        if (ret != -EAGAIN)
            sock->sk->sk_err = (int)-ret;
        return datagrams;
    }
    return ret;
}

} // namespace

extern "C" {

long sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
                  struct timespec __user *timeout)
{
    if (!timeout)
        return __sys_recvmmsg(fd, mmsg, vlen, flags, nullptr);
    struct timespec timeout_sys;
    if (copy_from_user(&timeout_sys, timeout, sizeof(timeout_sys)))
        return -EFAULT;
    long datagrams = __sys_recvmmsg(fd, mmsg, vlen, flags, &timeout_sys);
    if (datagrams > 0 && copy_to_user(timeout, &timeout_sys, sizeof(timeout_sys)))
        datagrams = -EFAULT;
    return datagrams;
}

} // extern "C"

namespace {

// Argument bytes of each socketcall call.
#define AL(x) ((x) * sizeof(unsigned long))
constexpr unsigned char nargs[21] = {
    AL(0), AL(3), AL(3), AL(3), AL(2), AL(3), AL(3), AL(3), AL(4), AL(4), AL(4),
    AL(6), AL(6), AL(2), AL(5), AL(5), AL(3), AL(3), AL(4), AL(5), AL(4),
};
#undef AL

} // namespace

extern "C" {

long sys_socketcall(int call, unsigned long __user *args)
{
    unsigned long a[6];
    if (call < 1 || call > SYS_SENDMMSG)
        return -EINVAL;
    unsigned int len = nargs[call];
    if (len > sizeof(a))
        return -EINVAL;
    if (copy_from_user(a, args, len))
        return -EFAULT;
    int err = audit_socketcall((int)(len / sizeof(a[0])), a);
    if (err)
        return err;

    unsigned long a0 = a[0], a1 = a[1];
    auto up = [](unsigned long v) { return reinterpret_cast<void __user *>(v); };
    switch (call) {
    case SYS_SOCKET:
        return sys_socket((int)a0, (int)a1, (int)a[2]);
    case SYS_BIND:
        return sys_bind((int)a0, static_cast<struct sockaddr __user *>(up(a1)), (int)a[2]);
    case SYS_CONNECT:
        return sys_connect((int)a0, static_cast<struct sockaddr __user *>(up(a1)), (int)a[2]);
    case SYS_LISTEN:
        return sys_listen((int)a0, (int)a1);
    case SYS_ACCEPT:
        return sys_accept4((int)a0, static_cast<struct sockaddr __user *>(up(a1)),
                           static_cast<int __user *>(up(a[2])), 0);
    case SYS_GETSOCKNAME:
        return sys_getsockname((int)a0, static_cast<struct sockaddr __user *>(up(a1)),
                               static_cast<int __user *>(up(a[2])));
    case SYS_GETPEERNAME:
        return sys_getpeername((int)a0, static_cast<struct sockaddr __user *>(up(a1)),
                               static_cast<int __user *>(up(a[2])));
    case SYS_SOCKETPAIR:
        return sys_socketpair((int)a0, (int)a1, (int)a[2], static_cast<int __user *>(up(a[3])));
    case SYS_SEND:
        return sys_send((int)a0, up(a1), a[2], (unsigned)a[3]);
    case SYS_SENDTO:
        return sys_sendto((int)a0, up(a1), a[2], (unsigned)a[3], static_cast<struct sockaddr __user *>(up(a[4])),
                          (int)a[5]);
    case SYS_RECV:
        return sys_recv((int)a0, up(a1), a[2], (unsigned)a[3]);
    case SYS_RECVFROM:
        return sys_recvfrom((int)a0, up(a1), a[2], (unsigned)a[3], static_cast<struct sockaddr __user *>(up(a[4])),
                            static_cast<int __user *>(up(a[5])));
    case SYS_SHUTDOWN:
        return sys_shutdown((int)a0, (int)a1);
    case SYS_SETSOCKOPT:
        return sys_setsockopt((int)a0, (int)a1, (int)a[2], static_cast<char __user *>(up(a[3])), (int)a[4]);
    case SYS_GETSOCKOPT:
        return sys_getsockopt((int)a0, (int)a1, (int)a[2], static_cast<char __user *>(up(a[3])),
                              static_cast<int __user *>(up(a[4])));
    case SYS_SENDMSG:
        return sys_sendmsg((int)a0, static_cast<struct msghdr __user *>(up(a1)), (unsigned)a[2]);
    case SYS_SENDMMSG:
        return sys_sendmmsg((int)a0, static_cast<struct mmsghdr __user *>(up(a1)), (unsigned)a[2], (unsigned)a[3]);
    case SYS_RECVMSG:
        return sys_recvmsg((int)a0, static_cast<struct msghdr __user *>(up(a1)), (unsigned)a[2]);
    case SYS_RECVMMSG:
        return sys_recvmmsg((int)a0, static_cast<struct mmsghdr __user *>(up(a1)), (unsigned)a[2], (unsigned)a[3],
                            static_cast<struct timespec __user *>(up(a[4])));
    case SYS_ACCEPT4:
        return sys_accept4((int)a0, static_cast<struct sockaddr __user *>(up(a1)),
                           static_cast<int __user *>(up(a[2])), (int)a[3]);
    }
    return -EINVAL;
}

} // extern "C"
