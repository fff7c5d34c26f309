// Local (Unix-domain) sockets: the table of sockets and their names, the
// three socket types' operations (connections, data transfer, poll,
// ioctls), /proc/net/unix and the family's start-up.
//
// Data is queued straight onto the receiver's queue, charged to the
// sender's send buffer; there is no send queue.  A stream or seqpacket
// connection is made by queueing an embryo socket (the owner of a 1-byte
// request packet) on the listener; accept grafts it onto the new socket.
// Passed files and their collector live in garbage.cpp.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/af_unix.h>
#include <tovix/checksum.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/net_namespace.h>
#include <tovix/pid.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/seq_file_net.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/signal.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/stat.h>

namespace {

// Connection states this family uses (the values TCP gives them).
constexpr unsigned char TCP_ESTABLISHED = 1;
constexpr unsigned char TCP_SYN_SENT = 2;
constexpr unsigned char TCP_CLOSE = 7;
constexpr unsigned char TCP_LISTEN = 10;

// Stream packets: at most one page of linear head plus 32 KiB of pages.
constexpr unsigned int UNIX_STREAM_HEAD = 3904;
constexpr unsigned int UNIX_SKB_FRAGS_SZ = 32768;
// Datagrams keep up to this much linear, the rest (at most 17 pages) paged.
constexpr unsigned int UNIX_DGRAM_HEAD = 16192;
constexpr unsigned int UNIX_DGRAM_FRAGS_SZ = 17 * 4096;
// Page blocks of up to 32 KiB carry the paged part.
constexpr int UNIX_FRAG_ORDER = 3;

// The caller's address with room for the terminator a path name gets.
struct unix_name_buf {
    union {
        struct sockaddr_un sun;
        char bytes[sizeof(struct sockaddr_un) + 1];
    };
};

atomic_long_t unix_nr_socks;
// The next generated name; advanced under unix_table_lock.
unsigned int ordernum = 1;

struct proto unix_proto = {};

struct sock *&unix_peer(struct sock *sk) { return unix_sk(sk)->peer; }
bool unix_our_peer(struct sock *sk, struct sock *osk) { return unix_peer(osk) == sk; }
bool unix_may_send(struct sock *sk, struct sock *osk) { return unix_peer(osk) == nullptr || unix_our_peer(sk, osk); }
bool connection_type(const struct sock *sk) { return sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET; }
unsigned int unix_skb_len(const struct sk_buff *skb) { return skb->len - UNIXCB(skb)->consumed; }

// Four times the charged send memory fits the send buffer.
bool unix_writable(const struct sock *sk) { return (atomic_read(&sk->sk_wmem_alloc) << 2) <= sk->sk_sndbuf; }

// The folded, complemented Internet checksum of a name, 8 bits of it.
unsigned int unix_hash_fold(const void *p, int len)
{
    unsigned int hash = (unsigned int)(u16)csum_fold(csum_partial(p, len, 0));
    hash ^= hash >> 8;
    return hash & (UNIX_HASH_SIZE - 1);
}

struct hlist_head *unix_sockets_unbound(void *addr)
{
    unsigned long hash = (unsigned long)addr;
    hash ^= hash >> 16;
    hash ^= hash >> 8;
    hash %= UNIX_HASH_SIZE;
    return &unix_socket_table[UNIX_HASH_SIZE + hash];
}

struct sock *node_sock(struct hlist_node *n) { return container_of(n, struct sock, __sk_common.skc_node); }

void __unix_remove_socket(struct sock *sk)
{
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init(&sk->sk_node);
        __sock_put(sk);
    }
}

void __unix_insert_socket(struct hlist_head *list, struct sock *sk)
{
    WARN_ON(!hlist_unhashed(&sk->sk_node));
    hlist_add_head(&sk->sk_node, list);
    sock_hold(sk);
}

void unix_remove_socket(struct sock *sk)
{
    spin_lock(&unix_table_lock);
    __unix_remove_socket(sk);
    spin_unlock(&unix_table_lock);
}

void unix_insert_socket(struct hlist_head *list, struct sock *sk)
{
    spin_lock(&unix_table_lock);
    __unix_insert_socket(list, sk);
    spin_unlock(&unix_table_lock);
}

// Under unix_table_lock: the socket of this namespace and type bound to
// the abstract name (chain `hash` ^ type), or none.
struct sock *__unix_find_socket_byname(struct net *net, const struct sockaddr_un *sunname, int len, int type,
                                       unsigned int hash)
{
    for (struct hlist_node *n = unix_socket_table[hash ^ (unsigned)type].first; n; n = n->next) {
        struct sock *s = node_sock(n);
        struct unix_sock *u = unix_sk(s);
        if (!net_eq(sock_net(s), net))
            continue;
        if (u->addr->len == len && !memcmp(u->addr->name, sunname, (size_t)len))
            return s;
    }
    return nullptr;
}

struct sock *unix_find_socket_byname(struct net *net, const struct sockaddr_un *sunname, int len, int type,
                                     unsigned int hash)
{
    spin_lock(&unix_table_lock);
    struct sock *s = __unix_find_socket_byname(net, sunname, len, type, hash);
    if (s)
        sock_hold(s);
    spin_unlock(&unix_table_lock);
    return s;
}

// The socket bound to a socket inode; the namespace plays no part.
struct sock *unix_find_socket_byinode(struct inode *i)
{
    struct sock *found = nullptr;
    spin_lock(&unix_table_lock);
    for (struct hlist_node *n = unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)].first; n; n = n->next) {
        struct sock *s = node_sock(n);
        struct dentry *dentry = unix_sk(s)->path.dentry;
        if (dentry && dentry->d_inode == i) {
            sock_hold(s);
            found = s;
            break;
        }
    }
    spin_unlock(&unix_table_lock);
    return found;
}

void unix_release_addr(struct unix_address *addr)
{
    if (atomic_dec_and_test(&addr->refcnt))
        kfree(addr);
}

// Checks an address of `len` bytes in `buf` and gives its effective
// length; a path name is terminated in the buffer, an abstract name gets
// its hash.
int unix_mkname(struct unix_name_buf *buf, int len, unsigned int *hashp)
{
    if (len <= (int)sizeof(short) || len > (int)sizeof(struct sockaddr_un))
        return -EINVAL;
    if (buf->sun.sun_family != AF_UNIX)
        return -EINVAL;
    if (buf->sun.sun_path[0]) {
        buf->bytes[len] = 0;
        return (int)strlen(buf->sun.sun_path) + 1 + (int)sizeof(short);
    }
    *hashp = unix_hash_fold(buf, len);
    return len;
}

// Copies a caller's address into `buf`, as much of it as an address holds.
void unix_copy_name(struct unix_name_buf *buf, const struct sockaddr *addr, int len)
{
    memset(buf, 0, sizeof(*buf));
    if (len > 0)
        memcpy(buf, addr, len < (int)sizeof(struct sockaddr_un) ? (size_t)len : sizeof(struct sockaddr_un));
}

void init_peercred(struct sock *sk)
{
    put_pid(sk->sk_peer_pid);
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    sk->sk_peer_pid = get_pid(task_tgid(current));
    sk->sk_peer_cred = get_cred(current_cred());
}

void copy_peercred(struct sock *sk, struct sock *peersk)
{
    put_pid(sk->sk_peer_pid);
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    sk->sk_peer_pid = get_pid(peersk->sk_peer_pid);
    sk->sk_peer_cred = peersk->sk_peer_cred ? get_cred(peersk->sk_peer_cred) : nullptr;
}

// ---- the relay of a datagram peer's queue space
//
// A datagram socket whose peer's queue is full waits for space on the
// peer's `peer_wait`.  Poll (and epoll, whose entries outlive one call)
// does not register there directly, since the peer may be freed first:
// the socket hangs its own `peer_wake` entry on the peer and relays the
// wake-up to its own queue, and takes the entry off whenever the
// connection changes or the socket goes.

int unix_dgram_peer_wake_relay(wait_queue_t *q, unsigned int mode, int flags, void *key)
{
    (void)mode;
    (void)flags;
    struct unix_sock *u = container_of(q, struct unix_sock, peer_wake);
    // Called under the peer's peer_wait lock.
    list_del_init(&q->task_list);
    u->peer_wake.private_ = nullptr;
    rcu_read_lock();
    struct socket_wq *wq = rcu_dereference(u->sk.sk_wq);
    if (wq && waitqueue_active(&wq->wait))
        __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, key);
    rcu_read_unlock();
    return 0;
}

bool unix_dgram_peer_wake_connect(struct sock *sk, struct sock *other)
{
    struct unix_sock *u = unix_sk(sk);
    wait_queue_head_t *q = unix_peer_wait(other);
    bool connected = false;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    if (!u->peer_wake.private_) {
        u->peer_wake.private_ = other;
        list_add(&u->peer_wake.task_list, &q->task_list);
        connected = true;
    }
    spin_unlock_irqrestore(&q->lock, flags);
    return connected;
}

void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other)
{
    struct unix_sock *u = unix_sk(sk);
    wait_queue_head_t *q = unix_peer_wait(other);
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    if (u->peer_wake.private_ == other) {
        list_del_init(&u->peer_wake.task_list);
        u->peer_wake.private_ = nullptr;
    }
    spin_unlock_irqrestore(&q->lock, flags);
}

// The connection changed: a writer polling for the old peer looks again.
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other)
{
    unix_dgram_peer_wake_disconnect(sk, other);
    rcu_read_lock();
    struct socket_wq *wq = rcu_dereference(sk->sk_wq);
    if (wq && waitqueue_active(&wq->wait))
        __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
    rcu_read_unlock();
}

// True (with the relay armed) while the peer's queue stays full.
bool unix_dgram_peer_wake_me(struct sock *sk, struct sock *other)
{
    bool connected = unix_dgram_peer_wake_connect(sk, other);
    if (unix_recvq_full(other))
        return true;
    if (connected)
        unix_dgram_peer_wake_disconnect(sk, other);
    return false;
}

// ---- creation and release

int unix_reader_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key);

// In a ping-pong the writer's own socket has the writer's reader waiting
// on it, which a space wake-up passes over: seeing that the reader is all
// the queue holds saves the whole walk under the queue's lock.  Read
// without the lock, as waitqueue_active is: a waiter added meanwhile looks
// at the space itself after queueing (sock_poll_wait's barrier), and a
// stale entry is at worst compared, never followed.
inline bool only_reader_waits(wait_queue_head_t *q)
{
    struct list_head *first = READ_ONCE(q->task_list.next);
    if (READ_ONCE(first->next) != &q->task_list)
        return false;
    wait_queue_t *w = list_entry(first, wait_queue_t, task_list);
    wait_queue_func_t func = READ_ONCE(w->func);
    return func == unix_reader_wake_function || func == receiver_wake_function;
}

void unix_write_space(struct sock *sk)
{
    // A woken writer preempts us after the read-side section, not inside
    // it (see sock_def_readable).
    preempt_disable();
    rcu_read_lock();
    if (unix_writable(sk)) {
        struct socket_wq *wq = rcu_dereference(sk->sk_wq);
        if (wq && waitqueue_active(&wq->wait) && !only_reader_waits(&wq->wait))
            __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, 1,
                               (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));
        sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
    }
    rcu_read_unlock();
    preempt_enable();
}

void unix_sock_destructor(struct sock *sk)
{
    struct unix_sock *u = unix_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    WARN_ON(!hlist_unhashed(&sk->sk_node));
    WARN_ON(sk->sk_socket);
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_info("unix: Attempt to release alive unix socket: %p\n", sk);
        return;
    }
    if (u->addr)
        unix_release_addr(u->addr);
    atomic_long_add(-1, &unix_nr_socks);
    local_bh_disable();
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    local_bh_enable();
}

void unix_dgram_disconnected(struct sock *sk, struct sock *other);

void unix_release_sock(struct sock *sk, bool embrion)
{
    struct unix_sock *u = unix_sk(sk);
    unix_remove_socket(sk);

    unix_state_lock(sk);
    sock_orphan(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;
    struct path path = u->path;
    u->path.dentry = nullptr;
    u->path.mnt = nullptr;
    unsigned char state = sk->sk_state;
    sk->sk_state = TCP_CLOSE;
    unix_state_unlock(sk);

    __wake_up(unix_peer_wait(sk), TASK_INTERRUPTIBLE, 0, nullptr);

    struct sock *skpair = unix_peer(sk);
    if (skpair) {
        if (connection_type(sk)) {
            unix_state_lock(skpair);
            skpair->sk_shutdown = SHUTDOWN_MASK;
            if (!skb_queue_empty(&sk->sk_receive_queue) || embrion)
                skpair->sk_err = ECONNRESET;
            unix_state_unlock(skpair);
            skpair->sk_state_change(skpair);
            sk_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP);
        } else
            unix_dgram_peer_wake_disconnect(sk, skpair);
        sock_put(skpair);
        unix_peer(sk) = nullptr;
    }

    struct sk_buff *skb;
    while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
        if (state == TCP_LISTEN)
            unix_release_sock(skb->sk, true);
        kfree_skb(skb);
    }

    if (path.dentry)
        path_put(&path);
    sock_put(sk);

    // Releasing a socket may have made a cycle of passed sockets
    // unreachable.
    if (READ_ONCE(unix_tot_inflight))
        unix_gc();
}

struct sock *unix_create1(struct net *net, struct socket *sock)
{
    struct sock *sk = nullptr;
    atomic_long_add(1, &unix_nr_socks);
    if ((unsigned long)atomic_long_read(&unix_nr_socks) > 2 * get_max_files())
        goto out;
    sk = sk_alloc(net, PF_UNIX, GFP_KERNEL_CTX, &unix_proto);
    if (!sk)
        goto out;
    sock_init_data(sock, sk);
    sk->sk_write_space = unix_write_space;
    sk->sk_max_ack_backlog = (unsigned short)net->unx.sysctl_max_dgram_qlen;
    sk->sk_destruct = unix_sock_destructor;
    {
        struct unix_sock *u = unix_sk(sk);
        u->addr = nullptr;
        u->path.dentry = nullptr;
        u->path.mnt = nullptr;
        u->peer = nullptr;
        spin_lock_init(&u->lock);
        atomic_long_set(&u->inflight, 0);
        INIT_LIST_HEAD(&u->link);
        mutex_init(&u->readlock);
        u->recursion_level = 0;
        u->gc_flags = 0;
        init_waitqueue_head(&u->peer_wq.wait);
        u->peer_wake.flags = 0;
        u->peer_wake.private_ = nullptr;
        u->peer_wake.func = unix_dgram_peer_wake_relay;
        INIT_LIST_HEAD(&u->peer_wake.task_list);
    }
    unix_insert_socket(unix_sockets_unbound(sk), sk);
out:
    if (!sk)
        atomic_long_add(-1, &unix_nr_socks);
    else {
        local_bh_disable();
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
        local_bh_enable();
    }
    return sk;
}

// ---- names

int unix_autobind(struct socket *sock)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct unix_sock *u = unix_sk(sk);
    unsigned int retries = 0;
    struct unix_address *addr;

    int err = mutex_lock_interruptible(&u->readlock);
    if (err)
        return err;
    err = 0;
    if (u->addr)
        goto out;

    err = -ENOMEM;
    addr = static_cast<struct unix_address *>(kzalloc(sizeof(*addr) + sizeof(short) + 16, GFP_KERNEL_CTX));
    if (!addr)
        goto out;
    addr->name->sun_family = AF_UNIX;
    atomic_set(&addr->refcnt, 1);

retry:
    addr->len = snprintf(addr->name->sun_path + 1, 16, "%05x", READ_ONCE(ordernum)) + 1 + (int)sizeof(short);
    addr->hash = unix_hash_fold(addr->name, addr->len);

    spin_lock(&unix_table_lock);
    ordernum = (ordernum + 1) & 0xFFFFF;
    if (__unix_find_socket_byname(net, addr->name, addr->len, sock->type, addr->hash)) {
        spin_unlock(&unix_table_lock);
        cond_resched();
        // Every generated name of this namespace and type is taken.
        if (retries++ == 0xFFFFF) {
            err = -ENOSPC;
            kfree(addr);
            goto out;
        }
        goto retry;
    }
    addr->hash ^= sk->sk_type;
    __unix_remove_socket(sk);
    u->addr = addr;
    __unix_insert_socket(&unix_socket_table[addr->hash], sk);
    spin_unlock(&unix_table_lock);
    err = 0;
out:
    mutex_unlock(&u->readlock);
    return err;
}

// The socket a name leads to, with a reference, or none (*error set).
struct sock *unix_find_other(struct net *net, struct unix_name_buf *buf, int len, int type, unsigned int hash,
                             int *error)
{
    struct sock *u;
    int err;
    if (buf->sun.sun_path[0]) {
        struct path path;
        err = kern_path(buf->sun.sun_path, LK_FOLLOW, &path);
        if (err)
            goto fail;
        {
            struct inode *inode = path.dentry->d_inode;
            err = inode_permission(inode, PERM_WRITE);
            if (err)
                goto put_fail;
            err = -ECONNREFUSED;
            if (!S_ISSOCK(inode->i_mode))
                goto put_fail;
            u = unix_find_socket_byinode(inode);
            if (!u)
                goto put_fail;
            if (u->sk_type == (unsigned)type)
                touch_atime(&path);
            path_put(&path);
            err = -EPROTOTYPE;
            if (u->sk_type != (unsigned)type) {
                sock_put(u);
                goto fail;
            }
        }
        return u;
    put_fail:
        path_put(&path);
        goto fail;
    }
    err = -ECONNREFUSED;
    u = unix_find_socket_byname(net, &buf->sun, len, type, hash);
    if (!u)
        goto fail;
    if (unix_sk(u)->path.dentry)
        touch_atime(&unix_sk(u)->path);
    return u;
fail:
    *error = err;
    return nullptr;
}

int unix_mknod(const char *sun_path, umode_t mode, struct path *res)
{
    struct path path;
    struct dentry *dentry = kern_path_create(AT_FDCWD, sun_path, &path, 0);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    int err = security_path_mknod(&path, dentry, mode, 0);
    if (!err) {
        err = vfs_mknod(path.dentry->d_inode, dentry, mode, 0);
        if (!err) {
            res->mnt = mntget(path.mnt);
            res->dentry = dget(dentry);
        }
    }
    done_path_create(&path, dentry);
    return err;
}

void unix_copy_addr(struct msghdr *msg, struct sock *sk)
{
    struct unix_sock *u = unix_sk(sk);
    if (u->addr) {
        msg->msg_namelen = u->addr->len;
        memcpy(msg->msg_name, u->addr->name, (size_t)u->addr->len);
    }
}

// ---- control messages

void scm_set_cred(struct scm_cookie *scm, struct pid *pid, kuid_t uid, kgid_t gid)
{
    scm->pid = get_pid(pid);
    scm->creds.pid = pid ? (u32)pid_vnr(pid) : 0;
    scm->creds.uid = uid;
    scm->creds.gid = gid;
}

void scm_destroy(struct scm_cookie *scm)
{
    if (scm->pid) {
        put_pid(scm->pid);
        scm->pid = nullptr;
    }
    if (scm->fp)
        __scm_destroy(scm);
}

int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm)
{
    // A small record: stores in line, not a call to memset.
    *scm = {};
    scm->creds.uid = INVALID_UID;
    scm->creds.gid = INVALID_GID;
    security_socket_getpeersec_dgram(sock, nullptr, &scm->secid);
    if (msg->msg_controllen <= 0)
        return 0;
    return __scm_send(sock, msg, scm);
}

void scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm)
{
    if (!msg->msg_control) {
        if (test_bit(SOCKF_PASSCRED, &sock->flags) || scm->fp)
            msg->msg_flags |= MSG_CTRUNC;
        scm_destroy(scm);
        return;
    }
    if (test_bit(SOCKF_PASSCRED, &sock->flags)) {
        struct ucred ucreds;
        ucreds.pid = scm->creds.pid;
        ucreds.uid = from_kuid_munged(current_user_ns(), scm->creds.uid);
        ucreds.gid = from_kgid_munged(current_user_ns(), scm->creds.gid);
        put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucreds), &ucreds);
    }
    if (scm->pid) {
        put_pid(scm->pid);
        scm->pid = nullptr;
    }
    if (test_bit(SOCKF_PASSSEC, &sock->flags)) {
        char *secdata;
        u32 seclen;
        if (!security_secid_to_secctx(scm->secid, &secdata, &seclen)) {
            put_cmsg(msg, SOL_SOCKET, SCM_SECURITY, (int)seclen, secdata);
            security_release_secctx(secdata, seclen);
        }
    }
    if (scm->fp)
        scm_detach_fds(msg, scm);
}

// The sender's process and ids ride along when either side asks for them.
void maybe_add_creds(struct sk_buff *skb, const struct socket *sock, const struct sock *other)
{
    if (UNIXCB(skb)->pid)
        return;
    if (test_bit(SOCKF_PASSCRED, &sock->flags) || !other->sk_socket ||
        test_bit(SOCKF_PASSCRED, &other->sk_socket->flags)) {
        UNIXCB(skb)->pid = get_pid(task_tgid(current));
        UNIXCB(skb)->uid = current_uid();
        UNIXCB(skb)->gid = current_gid();
    }
}

int sk_peek_offset(const struct sock *sk, int flags)
{
    if ((flags & MSG_PEEK) && sk->sk_peek_off >= 0)
        return sk->sk_peek_off;
    return 0;
}

void sk_peek_offset_bwd(struct sock *sk, int val)
{
    if (sk->sk_peek_off >= 0)
        sk->sk_peek_off = sk->sk_peek_off >= val ? sk->sk_peek_off - val : 0;
}

void sk_peek_offset_fwd(struct sock *sk, int val)
{
    if (sk->sk_peek_off >= 0)
        sk->sk_peek_off += val;
}

// Under `other`'s state lock, which it releases: sleeps exclusively on
// other's peer_wait while other is alive, open for receiving and full.
long unix_wait_for_peer(struct sock *other, long timeo)
{
    struct unix_sock *u = unix_sk(other);
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    prepare_to_wait_exclusive(&u->peer_wq.wait, &wait, TASK_INTERRUPTIBLE);
    bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) && unix_recvq_full(other);
    unix_state_unlock(other);
    if (sched)
        timeo = schedule_timeout(timeo);
    finish_wait(&u->peer_wq.wait, &wait);
    return timeo;
}

// Two state locks in address order; one when both are the same.
void unix_state_double_lock(struct sock *sk1, struct sock *sk2)
{
    if (!sk2 || sk1 == sk2) {
        unix_state_lock(sk1);
        return;
    }
    if (sk1 < sk2) {
        unix_state_lock(sk1);
        unix_state_lock_nested(sk2);
    } else {
        unix_state_lock(sk2);
        unix_state_lock_nested(sk1);
    }
}

void unix_state_double_unlock(struct sock *sk1, struct sock *sk2)
{
    if (!sk2 || sk1 == sk2) {
        unix_state_unlock(sk1);
        return;
    }
    unix_state_unlock(sk1);
    unix_state_unlock(sk2);
}

void unix_dgram_disconnected(struct sock *sk, struct sock *other)
{
    if (!skb_queue_empty(&sk->sk_receive_queue)) {
        skb_queue_purge(&sk->sk_receive_queue);
        __wake_up(unix_peer_wait(sk), TASK_INTERRUPTIBLE, 0, nullptr);
        // A peer connected back loses its packets with an error, so it
        // knows.
        if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
            other->sk_err = ECONNRESET;
            other->sk_error_report(other);
        }
    }
}

// ---- socket operations

int unix_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    unix_release_sock(sk, false);
    sock->sk = nullptr;
    return 0;
}

int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct unix_sock *u = unix_sk(sk);
    struct unix_name_buf buf;
    unsigned int hash = 0;
    struct unix_address *addr;
    struct hlist_head *list;
    int err;

    if (addr_len < (int)sizeof(short) || uaddr->sa_family != AF_UNIX)
        return -EINVAL;
    if (addr_len == (int)sizeof(short))
        return unix_autobind(sock);

    unix_copy_name(&buf, uaddr, addr_len);
    err = unix_mkname(&buf, addr_len, &hash);
    if (err < 0)
        return err;
    addr_len = err;

    err = mutex_lock_interruptible(&u->readlock);
    if (err)
        return err;
    err = -EINVAL;
    if (u->addr)
        goto out_up;

    err = -ENOMEM;
    addr = static_cast<struct unix_address *>(kmalloc(sizeof(*addr) + (size_t)addr_len, GFP_KERNEL_CTX));
    if (!addr)
        goto out_up;
    memcpy(addr->name, &buf, (size_t)addr_len);
    addr->len = addr_len;
    addr->hash = hash ^ sk->sk_type;
    atomic_set(&addr->refcnt, 1);

    if (buf.sun.sun_path[0]) {
        struct path path;
        umode_t mode = (umode_t)(S_IFSOCK | (SOCK_INODE(sock)->i_mode & ~(umode_t)current_umask()));
        err = unix_mknod(buf.sun.sun_path, mode, &path);
        if (err) {
            if (err == -EEXIST)
                err = -EADDRINUSE;
            unix_release_addr(addr);
            goto out_up;
        }
        addr->hash = UNIX_HASH_PATH;
        hash = (unsigned int)(path.dentry->d_inode->i_ino & (UNIX_HASH_SIZE - 1));
        spin_lock(&unix_table_lock);
        u->path = path;
        list = &unix_socket_table[hash];
    } else {
        spin_lock(&unix_table_lock);
        err = -EADDRINUSE;
        if (__unix_find_socket_byname(net, &buf.sun, addr_len, sk->sk_type, hash)) {
            unix_release_addr(addr);
            goto out_unlock;
        }
        list = &unix_socket_table[addr->hash];
    }
    err = 0;
    __unix_remove_socket(sk);
    u->addr = addr;
    __unix_insert_socket(list, sk);
out_unlock:
    spin_unlock(&unix_table_lock);
out_up:
    mutex_unlock(&u->readlock);
    return err;
}

int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct unix_name_buf buf;
    struct sock *other;
    unsigned int hash = 0;
    int err;

    if (alen >= (int)sizeof(short) && addr->sa_family != AF_UNSPEC) {
        unix_copy_name(&buf, addr, alen);
        err = unix_mkname(&buf, alen, &hash);
        if (err < 0)
            return err;
        alen = err;
        if (test_bit(SOCKF_PASSCRED, &sock->flags) && !unix_sk(sk)->addr && (err = unix_autobind(sock)) != 0)
            return err;
    restart:
        other = unix_find_other(net, &buf, alen, sock->type, hash, &err);
        if (!other)
            return err;
        unix_state_double_lock(sk, other);
        if (sock_flag(other, SOCK_DEAD)) {
            unix_state_double_unlock(sk, other);
            sock_put(other);
            goto restart;
        }
        err = -EPERM;
        if (!unix_may_send(sk, other))
            goto out_unlock;
        err = security_unix_may_send(sk->sk_socket, other->sk_socket);
        if (err)
            goto out_unlock;
    } else if (alen < (int)sizeof(short)) {
        return -EINVAL;
    } else {
        other = nullptr;
        unix_state_double_lock(sk, other);
    }

    if (unix_peer(sk)) {
        struct sock *old = unix_peer(sk);
        unix_peer(sk) = other;
        unix_state_double_unlock(sk, other);
        if (other != old) {
            unix_dgram_peer_wake_disconnect_wakeup(sk, old);
            unix_dgram_disconnected(sk, old);
        }
        sock_put(old);
    } else {
        unix_peer(sk) = other;
        unix_state_double_unlock(sk, other);
    }
    return 0;

out_unlock:
    unix_state_double_unlock(sk, other);
    sock_put(other);
    return err;
}

int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct unix_sock *u = unix_sk(sk), *newu, *otheru;
    struct unix_name_buf buf;
    struct sock *newsk = nullptr;
    struct sock *other = nullptr;
    struct sk_buff *skb = nullptr;
    unsigned int hash = 0;
    unsigned char st;
    long timeo;
    int err;

    unix_copy_name(&buf, uaddr, addr_len);
    err = unix_mkname(&buf, addr_len, &hash);
    if (err < 0)
        goto out;
    addr_len = err;

    if (test_bit(SOCKF_PASSCRED, &sock->flags) && !u->addr && (err = unix_autobind(sock)) != 0)
        goto out;

    timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

    // The embryo and its request packet come first: past this point
    // nothing may fail for want of memory.
    err = -ENOMEM;
    newsk = unix_create1(net, nullptr);
    if (!newsk)
        goto out;
    skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL_CTX);
    if (!skb)
        goto out;

restart:
    other = unix_find_other(net, &buf, addr_len, sk->sk_type, hash, &err);
    if (!other)
        goto out;

    unix_state_lock(other);
    if (sock_flag(other, SOCK_DEAD)) {
        unix_state_unlock(other);
        sock_put(other);
        goto restart;
    }
    err = -ECONNREFUSED;
    if (other->sk_state != TCP_LISTEN)
        goto out_unlock;
    if (other->sk_shutdown & RCV_SHUTDOWN)
        goto out_unlock;

    if (unix_recvq_full(other)) {
        err = -EAGAIN;
        if (!timeo)
            goto out_unlock;
        timeo = unix_wait_for_peer(other, timeo);
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            goto out;
        sock_put(other);
        goto restart;
    }

    st = sk->sk_state;
    switch (st) {
    case TCP_CLOSE:
        break;
    case TCP_ESTABLISHED:
        err = -EISCONN;
        goto out_unlock;
    default:
        err = -EINVAL;
        goto out_unlock;
    }

    unix_state_lock_nested(sk);
    if (sk->sk_state != st) {
        unix_state_unlock(sk);
        unix_state_unlock(other);
        sock_put(other);
        goto restart;
    }

    err = security_unix_stream_connect(sk, other, newsk);
    if (err) {
        unix_state_unlock(sk);
        goto out_unlock;
    }

    // The embryo joins: it sees us as its peer and the listener's name.
    sock_hold(sk);
    unix_peer(newsk) = sk;
    newsk->sk_state = TCP_ESTABLISHED;
    newsk->sk_type = sk->sk_type;
    init_peercred(newsk);
    newu = unix_sk(newsk);
    rcu_assign_pointer(newsk->sk_wq, &newu->peer_wq);
    otheru = unix_sk(other);
    if (otheru->addr) {
        atomic_inc(&otheru->addr->refcnt);
        newu->addr = otheru->addr;
    }
    if (otheru->path.dentry) {
        path_get(&otheru->path);
        newu->path = otheru->path;
    }
    copy_peercred(sk, other);

    sock->state = SS_CONNECTED;
    sk->sk_state = TCP_ESTABLISHED;
    sock_hold(newsk);
    // The embryo's reference is taken before others can see it as our peer.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    WRITE_ONCE(unix_peer(sk), newsk);
    unix_state_unlock(sk);

    skb_queue_tail(&other->sk_receive_queue, skb);
    unix_state_unlock(other);
    other->sk_data_ready(other);
    sock_put(other);
    return 0;

out_unlock:
    if (other)
        unix_state_unlock(other);
out:
    kfree_skb(skb);
    if (newsk)
        unix_release_sock(newsk, false);
    if (other)
        sock_put(other);
    return err;
}

int unix_socketpair(struct socket *socka, struct socket *sockb)
{
    struct sock *ska = socka->sk, *skb = sockb->sk;
    sock_hold(ska);
    sock_hold(skb);
    unix_peer(ska) = skb;
    unix_peer(skb) = ska;
    init_peercred(ska);
    init_peercred(skb);
    if (ska->sk_type != SOCK_DGRAM) {
        ska->sk_state = TCP_ESTABLISHED;
        skb->sk_state = TCP_ESTABLISHED;
        socka->state = SS_CONNECTED;
        sockb->state = SS_CONNECTED;
    }
    return 0;
}

void unix_sock_inherit_flags(const struct socket *old, struct socket *newsock)
{
    if (test_bit(SOCKF_PASSCRED, &old->flags))
        set_bit(SOCKF_PASSCRED, &newsock->flags);
    if (test_bit(SOCKF_PASSSEC, &old->flags))
        set_bit(SOCKF_PASSSEC, &newsock->flags);
}

int unix_accept(struct socket *sock, struct socket *newsock, int flags)
{
    struct sock *sk = sock->sk;
    struct sk_buff *skb;
    struct sock *tsk;
    int err;

    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    if (sk->sk_state != TCP_LISTEN)
        return -EINVAL;

    // The request packet's owner is the embryo; it lives on by its own
    // reference once the packet goes.
    skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
    if (!skb)
        return err == 0 ? -EINVAL : err;
    tsk = skb->sk;
    skb_free_datagram(sk, skb);
    __wake_up(unix_peer_wait(sk), TASK_INTERRUPTIBLE, 1, nullptr);

    unix_state_lock(tsk);
    newsock->state = SS_CONNECTED;
    unix_sock_inherit_flags(sock, newsock);
    sock_graft(tsk, newsock);
    unix_state_unlock(tsk);
    return 0;
}

int unix_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    struct sock *sk = sock->sk;
    auto *sunaddr = reinterpret_cast<struct sockaddr_un *>(uaddr);
    if (peer) {
        sk = unix_peer_get(sk);
        if (!sk)
            return -ENOTCONN;
    } else
        sock_hold(sk);

    struct unix_sock *u = unix_sk(sk);
    unix_state_lock(sk);
    if (!u->addr) {
        sunaddr->sun_family = AF_UNIX;
        sunaddr->sun_path[0] = 0;
        *uaddr_len = sizeof(short);
    } else {
        memcpy(sunaddr, u->addr->name, (size_t)u->addr->len);
        *uaddr_len = u->addr->len;
    }
    unix_state_unlock(sk);
    sock_put(sk);
    return 0;
}

int unix_listen(struct socket *sock, int backlog)
{
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);
    int err = -EOPNOTSUPP;
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return err;
    err = -EINVAL;
    if (!u->addr)
        return err;
    unix_state_lock(sk);
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
        goto out_unlock;
    if (backlog > sk->sk_max_ack_backlog)
        __wake_up(unix_peer_wait(sk), TASK_INTERRUPTIBLE, 0, nullptr);
    sk->sk_max_ack_backlog = (unsigned short)backlog;
    sk->sk_state = TCP_LISTEN;
    init_peercred(sk);
    err = 0;
out_unlock:
    unix_state_unlock(sk);
    return err;
}

int unix_shutdown(struct socket *sock, int mode)
{
    struct sock *sk = sock->sk;
    struct sock *other;
    if (mode < SHUT_RD || mode > SHUT_RDWR)
        return -EINVAL;
    // 0, 1, 2 become the bits RCV_SHUTDOWN, SEND_SHUTDOWN and both.
    ++mode;

    unix_state_lock(sk);
    sk->sk_shutdown |= (unsigned)mode;
    other = unix_peer(sk);
    if (other)
        sock_hold(other);
    unix_state_unlock(sk);
    sk->sk_state_change(sk);

    if (other && connection_type(sk)) {
        unsigned int peer_mode = 0;
        if (mode & RCV_SHUTDOWN)
            peer_mode |= SEND_SHUTDOWN;
        if (mode & SEND_SHUTDOWN)
            peer_mode |= RCV_SHUTDOWN;
        unix_state_lock(other);
        other->sk_shutdown |= peer_mode;
        unix_state_unlock(other);
        other->sk_state_change(other);
        if (peer_mode == SHUTDOWN_MASK)
            sk_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
        else if (peer_mode & RCV_SHUTDOWN)
            sk_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
    }
    if (other)
        sock_put(other);
    return 0;
}

int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    long amount;
    switch (cmd) {
    case SIOCOUTQ:
        amount = unix_outq_len(sk);
        return put_user((int)amount, reinterpret_cast<int __user *>(arg));
    case SIOCINQ:
        amount = unix_inq_len(sk);
        if (amount < 0)
            return (int)amount;
        return put_user((int)amount, reinterpret_cast<int __user *>(arg));
    default:
        // The devices' commands pass on to the generic code.
        return -ENOIOCTLCMD;
    }
}

unsigned int unix_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk;
    unsigned int mask = 0;
    sock_poll_wait(file, sk_sleep(sk), wait);

    if (sk->sk_err)
        mask |= POLLERR;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    if (connection_type(sk) && sk->sk_state == TCP_CLOSE)
        mask |= POLLHUP;
    // Writable also after the peer shut down, so writers are not stuck.
    if (unix_writable(sk))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    return mask;
}

unsigned int unix_dgram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk;
    unsigned int mask = 0;
    sock_poll_wait(file, sk_sleep(sk), wait);

    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    if (sk->sk_type == SOCK_SEQPACKET) {
        if (sk->sk_state == TCP_CLOSE)
            mask |= POLLHUP;
        if (sk->sk_state == TCP_SYN_SENT)
            return mask;
    }
    if (!(poll_requested_events(wait) & (POLLWRBAND | POLLWRNORM | POLLOUT)))
        return mask;

    bool writable = unix_writable(sk);
    struct sock *other = unix_peer_get(sk);
    if (other) {
        if (unix_peer(other) != sk) {
            unix_state_lock(sk);
            if (unix_peer(sk) == other && unix_dgram_peer_wake_me(sk, other))
                writable = false;
            unix_state_unlock(sk);
        }
        sock_put(other);
    }
    if (writable)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCKF_ASYNC_NOSPACE, &sk->sk_socket->flags);
    return mask;
}

int unix_set_peek_off(struct sock *sk, int val)
{
    struct unix_sock *u = unix_sk(sk);
    if (mutex_lock_interruptible(&u->readlock))
        return -EINTR;
    sk->sk_peek_off = val;
    mutex_unlock(&u->readlock);
    return 0;
}

// ---- sending

int unix_dgram_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct unix_sock *u = unix_sk(sk);
    struct unix_name_buf buf;
    bool named = false;
    struct sock *other = nullptr;
    int namelen = 0;
    unsigned int hash = 0;
    struct sk_buff *skb = nullptr;
    struct scm_cookie scm;
    size_t data_len = 0;
    int max_level;
    long timeo;
    int err;

    wait_for_unix_gc();
    err = scm_send(sock, msg, &scm);
    if (err < 0)
        return err;

    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out;

    if (msg->msg_namelen) {
        unix_copy_name(&buf, static_cast<struct sockaddr *>(msg->msg_name), msg->msg_namelen);
        err = unix_mkname(&buf, msg->msg_namelen, &hash);
        if (err < 0)
            goto out;
        namelen = err;
        named = true;
    } else {
        err = -ENOTCONN;
        other = unix_peer_get(sk);
        if (!other)
            goto out;
    }

    if (test_bit(SOCKF_PASSCRED, &sock->flags) && !u->addr && (err = unix_autobind(sock)) != 0)
        goto out;

    err = -EMSGSIZE;
    if (len > (size_t)(unsigned int)(sk->sk_sndbuf - 32))
        goto out;

    if (len > UNIX_DGRAM_HEAD) {
        data_len = len - UNIX_DGRAM_HEAD;
        if (data_len > UNIX_DGRAM_FRAGS_SZ)
            data_len = UNIX_DGRAM_FRAGS_SZ;
        data_len = (data_len + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
    }
    skb = sock_alloc_send_pskb(sk, len - data_len, data_len, msg->msg_flags & MSG_DONTWAIT, &err, UNIX_FRAG_ORDER);
    if (!skb)
        goto out;

    err = unix_scm_to_skb(&scm, skb, true);
    if (err < 0)
        goto out_free;
    max_level = err + 1;
    UNIXCB(skb)->secid = scm.secid;

    skb_put(skb, (unsigned int)(len - data_len));
    skb->data_len = (unsigned int)data_len;
    skb->len = (unsigned int)len;
    err = skb_copy_datagram_from_iovec(skb, 0, msg->msg_iov, 0, (int)len);
    if (err)
        goto out_free;

    timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);

restart:
    if (!other) {
        err = -ECONNRESET;
        if (!named)
            goto out_free;
        other = unix_find_other(net, &buf, namelen, sk->sk_type, hash, &err);
        if (!other)
            goto out_free;
    }

    if (sk_filter(other, skb) < 0) {
        // A filtered datagram is lost as on the wire: the send succeeded.
        err = (int)len;
        goto out_free;
    }

    unix_state_lock(other);
    err = -EPERM;
    if (!unix_may_send(sk, other))
        goto out_unlock;

    if (sock_flag(other, SOCK_DEAD)) {
        // The receiver is going: forget it if it was our peer.
        unix_state_unlock(other);
        sock_put(other);
        err = 0;
        unix_state_lock(sk);
        if (unix_peer(sk) == other) {
            unix_peer(sk) = nullptr;
            unix_dgram_peer_wake_disconnect_wakeup(sk, other);
            unix_state_unlock(sk);
            unix_dgram_disconnected(sk, other);
            sock_put(other);
            err = -ECONNREFUSED;
        } else
            unix_state_unlock(sk);
        other = nullptr;
        if (err)
            goto out_free;
        goto restart;
    }

    err = -EPIPE;
    if (other->sk_shutdown & RCV_SHUTDOWN)
        goto out_unlock;

    if (sk->sk_type != SOCK_SEQPACKET) {
        err = security_unix_may_send(sk->sk_socket, other->sk_socket);
        if (err)
            goto out_unlock;
    }

    // A receiver connected back to us never counts as full.
    if (unix_peer(other) != sk && unix_recvq_full(other)) {
        if (!timeo) {
            err = -EAGAIN;
            goto out_unlock;
        }
        timeo = unix_wait_for_peer(other, timeo);
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            goto out_free;
        goto restart;
    }

    if (sock_flag(other, SOCK_RCVTSTAMP))
        skb->tstamp = ktime_get_real();
    maybe_add_creds(skb, sock, other);
    skb_queue_tail(&other->sk_receive_queue, skb);
    if (max_level > unix_sk(other)->recursion_level)
        unix_sk(other)->recursion_level = (unsigned char)max_level;
    unix_state_unlock(other);
    other->sk_data_ready(other);
    sock_put(other);
    scm_destroy(&scm);
    return (int)len;

out_unlock:
    unix_state_unlock(other);
out_free:
    kfree_skb(skb);
out:
    if (other)
        sock_put(other);
    scm_destroy(&scm);
    return err;
}

int unix_stream_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct sock *other = nullptr;
    struct sk_buff *skb = nullptr;
    struct scm_cookie scm;
    size_t sent = 0;
    bool fds_sent = false;
    int max_level;
    int err;

    wait_for_unix_gc();
    err = scm_send(sock, msg, &scm);
    if (err < 0)
        return err;

    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out_err;
    if (msg->msg_namelen) {
        err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
        goto out_err;
    }
    err = -ENOTCONN;
    other = READ_ONCE(unix_peer(sk));
    if (!other)
        goto out_err;
    if (sk->sk_shutdown & SEND_SHUTDOWN)
        goto pipe_err;

    while (sent < len) {
        size_t size = len - sent;
        // Half the send buffer at most, so two packets are always in flight.
        size_t half = (size_t)(sk->sk_sndbuf >> 1) - 64;
        if (size > half)
            size = half;
        if (size > UNIX_STREAM_HEAD + UNIX_SKB_FRAGS_SZ)
            size = UNIX_STREAM_HEAD + UNIX_SKB_FRAGS_SZ;
        size_t data_len = size > UNIX_STREAM_HEAD ? size - UNIX_STREAM_HEAD : 0;
        data_len = (data_len + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
        if (data_len > size)
            data_len = size;

        skb = sock_alloc_send_pskb(sk, size - data_len, data_len, msg->msg_flags & MSG_DONTWAIT, &err,
                                   UNIX_FRAG_ORDER);
        if (!skb)
            goto out_err;

        // Files ride with the first packet only.
        err = unix_scm_to_skb(&scm, skb, !fds_sent);
        if (err < 0) {
            kfree_skb(skb);
            goto out_err;
        }
        max_level = err + 1;
        fds_sent = true;

        skb_put(skb, (unsigned int)(size - data_len));
        skb->data_len = (unsigned int)data_len;
        skb->len = (unsigned int)size;
        err = skb_copy_datagram_from_iovec(skb, 0, msg->msg_iov, (int)sent, (int)size);
        if (err) {
            kfree_skb(skb);
            goto out_err;
        }

        unix_state_lock(other);
        if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN))
            goto pipe_err_free;
        maybe_add_creds(skb, sock, other);
        skb_queue_tail(&other->sk_receive_queue, skb);
        if (max_level > unix_sk(other)->recursion_level)
            unix_sk(other)->recursion_level = (unsigned char)max_level;
        unix_state_unlock(other);
        other->sk_data_ready(other);
        sent += size;
    }
    scm_destroy(&scm);
    return (int)sent;

pipe_err_free:
    unix_state_unlock(other);
    kfree_skb(skb);
pipe_err:
    if (sent == 0 && !(msg->msg_flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    err = -EPIPE;
out_err:
    scm_destroy(&scm);
    return sent ? (int)sent : err;
}

int unix_seqpacket_sendmsg(struct kiocb *kiocb, struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    int err = sock_error(sk);
    if (err)
        return err;
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    if (msg->msg_namelen)
        msg->msg_namelen = 0;
    return unix_dgram_sendmsg(kiocb, sock, msg, len);
}

// ---- receiving

int unix_dgram_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);
    struct scm_cookie scm;
    struct sk_buff *skb;
    int peeked, skip;
    int err;

    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (mutex_lock_interruptible(&u->readlock))
        return (flags & MSG_DONTWAIT) ? -EAGAIN : -ERESTARTSYS;

    skip = sk_peek_offset(sk, flags);
    skb = __skb_recv_datagram(sk, (unsigned)flags, &peeked, &skip, &err);
    if (!skb) {
        unix_state_lock(sk);
        // A shut-down seqpacket socket reads end of file.
        if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN))
            err = 0;
        unix_state_unlock(sk);
        goto out_unlock;
    }

    // One writer waiting for room in our queue may go on; the barrier
    // pairs with the one of its wait, between its queueing and its check.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (waitqueue_active(&u->peer_wq.wait))
        __wake_up_sync_key(&u->peer_wq.wait, TASK_INTERRUPTIBLE, 1,
                           (void *)(unsigned long)(POLLOUT | POLLWRNORM | POLLWRBAND));

    if (msg->msg_name)
        unix_copy_addr(msg, skb->sk);

    if (size > skb->len - (unsigned)skip)
        size = skb->len - (unsigned)skip;
    else if (size < skb->len - (unsigned)skip)
        msg->msg_flags |= MSG_TRUNC;

    err = skb_copy_datagram_iovec(skb, skip, msg->msg_iov, (int)size);
    if (err)
        goto out_free;

    if (sock_flag(sk, SOCK_RCVTSTAMP))
        __sock_recv_timestamp(msg, sk, skb);

    scm = {};
    scm_set_cred(&scm, UNIXCB(skb)->pid, UNIXCB(skb)->uid, UNIXCB(skb)->gid);
    scm.secid = UNIXCB(skb)->secid;

    if (!(flags & MSG_PEEK)) {
        if (UNIXCB(skb)->fp)
            unix_detach_fds(&scm, skb);
        sk_peek_offset_bwd(sk, (int)skb->len);
    } else {
        sk_peek_offset_fwd(sk, (int)size);
        if (UNIXCB(skb)->fp) {
            err = unix_peek_fds(&scm, skb);
            if (err) {
                scm_destroy(&scm);
                goto out_free;
            }
        }
    }

    err = (flags & MSG_TRUNC) ? (int)(skb->len - (unsigned)skip) : (int)size;
    scm_recv(sock, msg, &scm);

out_free:
    skb_free_datagram(sk, skb);
out_unlock:
    mutex_unlock(&u->readlock);
    return err;
}

int unix_seqpacket_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    if (sock->sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    return unix_dgram_recvmsg(iocb, sock, msg, size, flags);
}

// Sleeps until the queue's last packet is not `last`, an error or
// receive shutdown shows, a signal comes or the time runs out.
// A reader wakes for input, an error or a hang-up (or a wake-up with no
// key), not for the write space its own socket reports to its writers.
int unix_reader_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
    unsigned long bits = (unsigned long)key;
    if (bits && !(bits & (POLLIN | POLLERR | POLLHUP | POLLRDHUP)))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

long unix_stream_data_wait(struct sock *sk, long timeo, struct sk_buff *last)
{
    wait_queue_t wait = {0, current, unix_reader_wake_function, LIST_HEAD_INIT(wait.task_list)};
    auto done = [&] {
        return skb_peek_tail(&sk->sk_receive_queue) != last || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
               signal_pending(current) || !timeo;
    };
    unix_state_lock(sk);
    for (;;) {
        // Queued under the state lock, which every writer takes to queue
        // its packet: a packet we do not see here wakes us below.
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        if (done())
            break;
        set_bit(SOCKF_ASYNC_WAITDATA, &sk->sk_socket->flags);
        unix_state_unlock(sk);
        timeo = schedule_timeout(timeo);
        unix_state_lock(sk);
        if (sock_flag(sk, SOCK_DEAD))
            break;
        clear_bit(SOCKF_ASYNC_WAITDATA, &sk->sk_socket->flags);
        // Woken for our data (the usual case): look before queueing again,
        // which a wake-up that took our entry off would make a second trip
        // through the queue's lock, and finish_wait a third.
        if (done())
            break;
    }
    finish_wait(sk_sleep(sk), &wait);
    unix_state_unlock(sk);
    return timeo;
}

struct sk_buff *queue_next(struct sk_buff *skb, struct sk_buff_head *q)
{
    struct sk_buff *next = skb->next;
    return next == reinterpret_cast<struct sk_buff *>(q) ? nullptr : next;
}

int unix_stream_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);
    bool want_addr = msg->msg_name != nullptr;
    int copied = 0;
    bool noblock = flags & MSG_DONTWAIT;
    bool check_creds = false;
    struct scm_cookie scm;
    int target, skip;
    int err = 0;
    long timeo;

    if (sk->sk_state != TCP_ESTABLISHED)
        return -EINVAL;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;

    target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)size);
    timeo = sock_rcvtimeo(sk, noblock);
    scm = {};

    if (mutex_lock_interruptible(&u->readlock))
        return noblock ? -EAGAIN : -ERESTARTSYS;

    skip = sk_peek_offset(sk, flags);

    do {
        struct sk_buff *skb, *last;
        int chunk;

        unix_state_lock(sk);
        last = skb = skb_peek(&sk->sk_receive_queue);
    again:
        if (!skb) {
            u->recursion_level = 0;
            if (copied >= target)
                goto unlock;
            // An error or shutdown matters only with the queue empty.
            err = sock_error(sk);
            if (err)
                goto unlock;
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                goto unlock;
            unix_state_unlock(sk);
            err = -EAGAIN;
            if (!timeo)
                break;
            mutex_unlock(&u->readlock);
            timeo = unix_stream_data_wait(sk, timeo, last);
            if (signal_pending(current) || mutex_lock_interruptible(&u->readlock)) {
                err = sock_intr_errno(timeo);
                scm_recv(sock, msg, &scm);
                return copied ? copied : err;
            }
            continue;
        unlock:
            unix_state_unlock(sk);
            break;
        }

        while (skip >= (int)unix_skb_len(skb)) {
            skip -= (int)unix_skb_len(skb);
            last = skb;
            skb = queue_next(skb, &sk->sk_receive_queue);
            if (!skb)
                goto again;
        }
        unix_state_unlock(sk);

        if (check_creds) {
            // Data of different writers never shares one call.
            if (UNIXCB(skb)->pid != scm.pid || !uid_eq(UNIXCB(skb)->uid, scm.creds.uid) ||
                !gid_eq(UNIXCB(skb)->gid, scm.creds.gid))
                break;
        } else if (test_bit(SOCKF_PASSCRED, &sock->flags)) {
            scm_set_cred(&scm, UNIXCB(skb)->pid, UNIXCB(skb)->uid, UNIXCB(skb)->gid);
            check_creds = true;
        }

        if (want_addr) {
            unix_copy_addr(msg, skb->sk);
            want_addr = false;
        }

        chunk = (int)unix_skb_len(skb) - skip;
        if (chunk > (int)size)
            chunk = (int)size;
        if (skb_copy_datagram_iovec(skb, (int)UNIXCB(skb)->consumed + skip, msg->msg_iov, chunk)) {
            if (copied == 0)
                copied = -EFAULT;
            break;
        }
        copied += chunk;
        size -= (size_t)chunk;

        if (!(flags & MSG_PEEK)) {
            UNIXCB(skb)->consumed += (u32)chunk;
            sk_peek_offset_bwd(sk, chunk);
            if (UNIXCB(skb)->fp)
                unix_detach_fds(&scm, skb);
            if (unix_skb_len(skb))
                break;
            skb_unlink(skb, &sk->sk_receive_queue);
            consume_skb(skb);
            // Files of two packets never share one call.
            if (scm.fp)
                break;
        } else {
            if (UNIXCB(skb)->fp) {
                int perr = unix_peek_fds(&scm, skb);
                if (perr && !copied)
                    copied = perr;
            }
            sk_peek_offset_fwd(sk, chunk);
            // A peek returns data of one packet only.
            break;
        }
    } while (size);

    mutex_unlock(&u->readlock);
    scm_recv(sock, msg, &scm);
    return copied ? copied : err;
}

// ---- the operation tables

const struct proto_ops unix_stream_ops = {
    .family = PF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
};

const struct proto_ops unix_dgram_ops = {
    .family = PF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_no_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
};

const struct proto_ops unix_seqpacket_ops = {
    .family = PF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_seqpacket_sendmsg,
    .recvmsg = unix_seqpacket_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
};

int unix_create(struct net *net, struct socket *sock, int protocol, int)
{
    if (protocol && protocol != PF_UNIX)
        return -EPROTONOSUPPORT;
    sock->state = SS_UNCONNECTED;
    switch (sock->type) {
    case SOCK_STREAM:
        sock->ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        // Raw local sockets are datagram sockets.
        sock->type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        sock->ops = &unix_dgram_ops;
        break;
    case SOCK_SEQPACKET:
        sock->ops = &unix_seqpacket_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    return unix_create1(net, sock) ? 0 : -ENOMEM;
}

const struct net_proto_family unix_family_ops = {
    .family = PF_UNIX,
    .create = unix_create,
    .owner = nullptr,
};

// ---- /proc/net/unix
//
// The position holds the chain in its upper bits and a 1-based index
// within the chain in the lower 22.

constexpr unsigned int BUCKET_SPACE = 22;
loff_t set_bucket_offset(unsigned long bucket, unsigned long offset) { return (loff_t)((bucket << BUCKET_SPACE) | offset); }
unsigned long get_bucket(loff_t pos) { return (unsigned long)pos >> BUCKET_SPACE; }
unsigned long get_offset(loff_t pos) { return (unsigned long)pos & ((1UL << BUCKET_SPACE) - 1); }

struct sock *unix_from_bucket(struct seq_file *seq, loff_t *pos)
{
    unsigned long offset = get_offset(*pos);
    unsigned long bucket = get_bucket(*pos);
    unsigned long count = 0;
    for (struct hlist_node *n = unix_socket_table[bucket].first; n; n = n->next) {
        struct sock *sk = node_sock(n);
        if (!net_eq(sock_net(sk), seq_file_net(seq)))
            continue;
        if (++count == offset)
            return sk;
    }
    return nullptr;
}

// The next socket of the reader's namespace after `sk` (none or the
// start token: the one at *pos).  *pos counts the reader's sockets only.
struct sock *unix_next_socket(struct seq_file *seq, struct sock *sk, loff_t *pos)
{
    unsigned long bucket;
    while (sk && sk != SEQ_START_TOKEN) {
        struct hlist_node *n = sk->sk_node.next;
        sk = n ? node_sock(n) : nullptr;
        if (!sk)
            goto next_bucket;
        if (net_eq(sock_net(sk), seq_file_net(seq)))
            return sk;
    }
    do {
        sk = unix_from_bucket(seq, pos);
        if (sk)
            return sk;
    next_bucket:
        bucket = get_bucket(*pos) + 1;
        *pos = set_bucket_offset(bucket, 1);
    } while (bucket < 2 * UNIX_HASH_SIZE);
    return nullptr;
}

void *unix_seq_start(struct seq_file *seq, loff_t *pos)
{
    spin_lock(&unix_table_lock);
    if (!*pos)
        return SEQ_START_TOKEN;
    if (get_bucket(*pos) >= 2 * UNIX_HASH_SIZE)
        return nullptr;
    return unix_next_socket(seq, nullptr, pos);
}

void *unix_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return unix_next_socket(seq, static_cast<struct sock *>(v), pos);
}

void unix_seq_stop(struct seq_file *, void *) { spin_unlock(&unix_table_lock); }

int unix_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
        return 0;
    }
    struct sock *s = static_cast<struct sock *>(v);
    struct unix_sock *u = unix_sk(s);
    unix_state_lock(s);
    unsigned int st;
    if (s->sk_socket)
        st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED;
    else
        st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING;
    seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, (unsigned)atomic_read(&s->sk_refcnt), 0u,
               s->sk_state == TCP_LISTEN ? 0x10000u : 0u, (unsigned)s->sk_type, st, sock_i_ino(s));
    if (u->addr) {
        int len = u->addr->len - (int)sizeof(short);
        const char *name = u->addr->name->sun_path;
        seq_putc(seq, ' ');
        if (u->addr->hash < UNIX_HASH_PATH) {
            // Abstract: an at sign for the leading NUL, the rest raw.
            seq_putc(seq, '@');
            seq_write(seq, name + 1, (size_t)(len - 1));
        } else
            seq_write(seq, name, (size_t)(len - 1)); // without the terminator
    }
    unix_state_unlock(s);
    seq_putc(seq, '\n');
    return 0;
}

const struct seq_operations unix_seq_ops = {
    .start = unix_seq_start,
    .stop = unix_seq_stop,
    .next = unix_seq_next,
    .show = unix_seq_show,
};

int unix_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &unix_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations unix_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = unix_seq_open,
    .release = seq_release_net,
};

// ---- start-up

int unix_net_init(struct net *net)
{
    net->unx.sysctl_max_dgram_qlen = 10;
    if (unix_sysctl_register(net))
        return -ENOMEM;
    if (!proc_create("unix", 0, net->proc_net, &unix_seq_fops)) {
        unix_sysctl_unregister(net);
        return -ENOMEM;
    }
    return 0;
}

void unix_net_exit(struct net *net)
{
    unix_sysctl_unregister(net);
    remove_proc_entry("unix", net->proc_net);
}

struct pernet_operations unix_net_ops = {
    .init = unix_net_init,
    .exit = unix_net_exit,
};

} // namespace

extern "C" {

struct hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
DEFINE_SPINLOCK(unix_table_lock);

long unix_inq_len(struct sock *sk)
{
    long amount = 0;
    if (sk->sk_state == TCP_LISTEN)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
    if (connection_type(sk)) {
        struct sk_buff *skb;
        skb_queue_walk(&sk->sk_receive_queue, skb) amount += unix_skb_len(skb);
    } else {
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = skb->len;
    }
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
    return amount;
}

long unix_outq_len(struct sock *sk) { return sk_wmem_alloc_get(sk); }

struct sock *unix_peer_get(struct sock *s)
{
    unix_state_lock(s);
    struct sock *peer = unix_peer(s);
    if (peer)
        sock_hold(peer);
    unix_state_unlock(s);
    return peer;
}

// The local sockets of a namespace, for the tests: created, bound and
// connected like any other, with no file behind them.
int unix_sock_count(void) { return (int)atomic_long_read(&unix_nr_socks); }

int __init af_unix_init(void)
{
    unix_proto.obj_size = sizeof(struct unix_sock);
    strlcpy(unix_proto.name, "UNIX", sizeof(unix_proto.name));
    int rc = proto_register(&unix_proto, 1);
    if (rc) {
        pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", __func__);
        return rc;
    }
    sock_register(&unix_family_ops);
    register_pernet_subsys(&unix_net_ops);
    return 0;
}

} // extern "C"

fs_initcall(af_unix_init);
