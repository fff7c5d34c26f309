// The collector of passed local sockets, driven from the init task's own
// descriptor table: sockets get descriptors, descriptors ride in
// SCM_RIGHTS messages, closing them leaves references only in queues.
// Each case counts the local sockets in existence before and after, and
// the passed sockets in flight, so what was collected (and what was not)
// shows as numbers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <initializer_list>

#include <tovix/af_unix.h>
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/kthread.h>
#include <tovix/sched.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/scm.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/task_work.h>
#include <tovix/uio.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/un.h>

namespace {

// Lets every queued file release run: the init task's own task work and
// the delayed releases.  A release may close files in turn (a socket's
// queue holding other sockets), one level per round; the chains here are
// at most seven deep.
void settle()
{
    for (int round = 0; round < 8; round++) {
        task_work_run();
        flush_delayed_fput();
    }
}

// A local socket with a descriptor in the init task's table.
int new_fd(int type, struct socket **out = nullptr)
{
    struct socket *sock;
    int err = sock_create(PF_UNIX, type, 0, &sock);
    if (err)
        return err;
    int fd = sock_map_fd(sock, 0);
    if (fd < 0)
        sock_release(sock);
    else if (out)
        *out = sock;
    return fd;
}

int new_pair(int type, int fds[2])
{
    struct socket *a, *b;
    fds[0] = new_fd(type, &a);
    fds[1] = new_fd(type, &b);
    if (fds[0] < 0 || fds[1] < 0)
        return -ENOMEM;
    return a->ops->socketpair(a, b);
}

struct socket *sock_of(int fd)
{
    int err;
    struct socket *sock = sockfd_lookup(fd, &err);
    if (sock)
        fput(sock->file); // the descriptor keeps it
    return sock;
}

// Sends one byte carrying the `n` descriptors of `passed` over the socket
// of `via`.
int send_fds(int via, const int *passed, int n)
{
    static char ctl[cmsg_space(sizeof(int) * SCM_MAX_FD_COUNT)];
    memset(ctl, 0, sizeof(ctl));
    auto *h = reinterpret_cast<struct cmsghdr *>(ctl);
    h->cmsg_len = cmsg_len(sizeof(int) * (unsigned)n);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    memcpy(ctl + sizeof(struct cmsghdr), passed, sizeof(int) * (unsigned)n);
    struct msghdr msg = {};
    msg.msg_control = ctl;
    msg.msg_controllen = cmsg_space(sizeof(int) * (unsigned)n);
    msg.msg_flags = MSG_DONTWAIT;
    char byte = 'f';
    struct kvec v = {&byte, 1};
    struct socket *sock = sock_of(via);
    if (!sock)
        return -EBADF;
    return kernel_sendmsg(sock, &msg, &v, 1, 1);
}

// One byte carrying `n` copies of the descriptor `passed`.
int send_fd(int via, int passed, int n = 1)
{
    static int copies[SCM_MAX_FD_COUNT];
    for (int i = 0; i < n; i++)
        copies[i] = passed;
    return send_fds(via, copies, n);
}

void close_fd(int fd) { sys_close((unsigned)fd); }

// Any release runs the collector while something is in flight.
void release_one()
{
    close_fd(new_fd(SOCK_DGRAM));
    settle();
}

// A pair whose ends are each sent over themselves and then closed is
// unreachable; nothing collects it until the next release.
void pair_sent_over_itself(ktest *t)
{
    int base = unix_sock_count();
    int p[2];
    KT_EXPECT_EQ(t, new_pair(SOCK_STREAM, p), 0);
    KT_EXPECT_EQ(t, send_fd(p[0], p[0]), 1);
    KT_EXPECT_EQ(t, send_fd(p[1], p[1]), 1);
    KT_EXPECT_EQ(t, unix_tot_inflight, 2u);
    close_fd(p[0]);
    close_fd(p[1]);
    settle();
    // Only the queues hold them now: still there.
    KT_EXPECT_EQ(t, unix_sock_count(), base + 2);
    KT_EXPECT_EQ(t, unix_tot_inflight, 2u);
    release_one();
    KT_EXPECT_EQ(t, unix_tot_inflight, 0u);
    KT_EXPECT_EQ(t, unix_sock_count(), base);
}

// A socket whose receiver still holds a descriptor is no garbage.
void held_socket_is_kept(ktest *t)
{
    int base = unix_sock_count();
    int p[2];
    KT_EXPECT_EQ(t, new_pair(SOCK_DGRAM, p), 0);
    int x = new_fd(SOCK_STREAM);
    KT_EXPECT(t, x >= 0);
    // x travels in p[1]'s queue; its descriptor stays open, and p[0] is
    // also sent over itself and kept open.
    KT_EXPECT_EQ(t, send_fd(p[0], x), 1);
    KT_EXPECT_EQ(t, send_fd(p[0], p[0]), 1);
    KT_EXPECT_EQ(t, unix_tot_inflight, 2u);
    release_one();
    KT_EXPECT_EQ(t, unix_tot_inflight, 2u);
    KT_EXPECT_EQ(t, unix_sock_count(), base + 3);
    // Closing x leaves it held by p[1]'s queue, which p[1]'s descriptor
    // reaches: still kept.
    close_fd(x);
    release_one();
    KT_EXPECT_EQ(t, unix_tot_inflight, 2u);
    KT_EXPECT_EQ(t, unix_sock_count(), base + 3);
    close_fd(p[0]);
    close_fd(p[1]);
    settle();
    release_one();
    KT_EXPECT_EQ(t, unix_tot_inflight, 0u);
    KT_EXPECT_EQ(t, unix_sock_count(), base);
}

// Sockets passed inside sockets: the sixth level of nesting is refused.
void nesting_limit(ktest *t)
{
    int base = unix_sock_count();
    int p[7][2];
    for (auto &q : p)
        KT_EXPECT_EQ(t, new_pair(SOCK_DGRAM, q), 0);
    // p[i][0] goes into p[i + 1][1]'s queue; each receiver's depth is
    // one more than the deepest socket it received.
    for (int i = 0; i < 5; i++)
        KT_EXPECT_EQ(t, send_fd(p[i + 1][0], p[i][1]), 1);
    KT_EXPECT_EQ(t, unix_sk(sock_of(p[5][1])->sk)->recursion_level, 5);
    KT_EXPECT_EQ(t, send_fd(p[6][0], p[5][1]), -ETOOMANYREFS);
    // Refused whole: nothing attached, nothing counted.
    KT_EXPECT_EQ(t, unix_tot_inflight, 5u);
    // A non-socket file passes at any depth and is never counted.
    KT_EXPECT_EQ(t, send_fd(p[6][0], 0), 1);
    KT_EXPECT_EQ(t, unix_tot_inflight, 5u);
    for (auto &q : p) {
        close_fd(q[0]);
        close_fd(q[1]);
    }
    settle();
    KT_EXPECT_EQ(t, unix_tot_inflight, 0u);
    KT_EXPECT_EQ(t, unix_sock_count(), base);
}

// Above 16,000 files in flight a sender runs the collector itself, with
// no release to start it.
void sender_trigger(ktest *t)
{
    int base = unix_sock_count();
    int p[2], q[2];
    KT_EXPECT_EQ(t, new_pair(SOCK_STREAM, p), 0);
    KT_EXPECT_EQ(t, new_pair(SOCK_DGRAM, q), 0);
    // 64 messages of 253 copies of p[0] into p[1]'s queue (p[0] itself
    // receives nothing, so its depth stays 0), and p[1] once into p[0]'s:
    // a cycle of 16,193 references.
    for (int i = 0; i < 64; i++)
        KT_EXPECT_EQ(t, send_fd(p[0], p[0], SCM_MAX_FD_COUNT), 1);
    KT_EXPECT_EQ(t, send_fd(p[1], p[1]), 1);
    KT_EXPECT_EQ(t, unix_tot_inflight, 64u * SCM_MAX_FD_COUNT + 1);
    // Closing both releases nothing (their files are in flight), so no
    // release runs the collector.
    close_fd(p[0]);
    close_fd(p[1]);
    settle();
    KT_EXPECT_EQ(t, unix_tot_inflight, 64u * SCM_MAX_FD_COUNT + 1);
    KT_EXPECT_EQ(t, unix_sock_count(), base + 4);
    // An unrelated send collects the pair.
    KT_EXPECT_EQ(t, send_fd(q[0], 0), 1);
    settle();
    KT_EXPECT_EQ(t, unix_tot_inflight, 0u);
    KT_EXPECT_EQ(t, unix_sock_count(), base + 2);
    close_fd(q[0]);
    close_fd(q[1]);
    settle();
    KT_EXPECT_EQ(t, unix_sock_count(), base);
}

// A listener whose queued, never accepted connection holds the listener
// itself: the embryo's queue is scanned as the listener's child.
void listener_embryos_scanned(ktest *t)
{
    int base = unix_sock_count();
    struct socket *ls;
    int l = new_fd(SOCK_STREAM, &ls);
    int c = new_fd(SOCK_STREAM);
    KT_EXPECT(t, l >= 0 && c >= 0);
    struct sockaddr_un a = {AF_UNIX, "\0gc-listener"};
    KT_EXPECT_EQ(t, kernel_bind(ls, reinterpret_cast<struct sockaddr *>(&a), 2 + 12), 0);
    KT_EXPECT_EQ(t, kernel_listen(ls, 4), 0);
    KT_EXPECT_EQ(t, kernel_connect(sock_of(c), reinterpret_cast<struct sockaddr *>(&a), 2 + 12, 0), 0);
    // The connection's data lands in the embryo's queue, on the listener.
    KT_EXPECT_EQ(t, send_fd(c, l), 1);
    KT_EXPECT_EQ(t, unix_tot_inflight, 1u);
    KT_EXPECT_EQ(t, unix_sock_count(), base + 3);
    close_fd(l);
    settle();
    KT_EXPECT_EQ(t, unix_sock_count(), base + 3);
    // Closing the client runs the collector: listener and embryo go.
    close_fd(c);
    settle();
    KT_EXPECT_EQ(t, unix_tot_inflight, 0u);
    KT_EXPECT_EQ(t, unix_sock_count(), base);
}

// A socket reachable through x's queue whose second reference sits in a
// packet of a garbage cycle: collecting the cycle gives back both units
// the first scan took, and the packet's release then leaves the socket
// exactly the one reference x's queue holds.
void reachable_socket_held_by_garbage(ktest *t)
{
    int base = unix_sock_count();
    int x[2], r[2], g[2];
    KT_EXPECT_EQ(t, new_pair(SOCK_DGRAM, x), 0);
    KT_EXPECT_EQ(t, new_pair(SOCK_DGRAM, r), 0);
    KT_EXPECT_EQ(t, new_pair(SOCK_DGRAM, g), 0);
    struct unix_sock *ru = unix_sk(sock_of(r[0])->sk);
    KT_EXPECT_EQ(t, send_fd(x[0], r[0]), 1);
    const int both[2] = {g[1], r[0]};
    KT_EXPECT_EQ(t, send_fds(g[0], both, 2), 1);
    KT_EXPECT_EQ(t, unix_tot_inflight, 3u);
    // g[0]'s release collects: g[1] is held only by its own queue, r[0]
    // also by x's.
    for (int fd : {r[0], r[1], g[1], g[0]})
        close_fd(fd);
    settle();
    // Left: x's pair, r[0], and r[1], which r[0] still names as its peer.
    KT_EXPECT_EQ(t, unix_sock_count(), base + 4);
    KT_EXPECT_EQ(t, unix_tot_inflight, 1u);
    const long left = atomic_long_read(&ru->inflight);
    KT_EXPECT_EQ(t, left, 1);
    KT_EXPECT(t, !list_empty(&ru->link));
    KT_EXPECT_EQ(t, ru->gc_flags, 0u);
    // A count already short would trip the collector's own checks on the
    // way out: leave the sockets be then.
    if (left != 1 || list_empty(&ru->link))
        return;
    close_fd(x[0]);
    close_fd(x[1]);
    settle();
    KT_EXPECT_EQ(t, unix_tot_inflight, 0u);
    KT_EXPECT_EQ(t, unix_sock_count(), base);
}

struct peeker {
    struct sk_buff *skb;
    struct scm_cookie scm;
    volatile int done;
};

int peek_files(void *arg)
{
    auto *p = static_cast<peeker *>(arg);
    int err = unix_peek_fds(&p->scm, p->skb);
    WRITE_ONCE(p->done, err ? err : 1);
    return 0;
}

// A peek duplicates the files of a packet, references a collection could
// not see: while a collection runs, the peek waits for its end.
void peek_waits_for_collection(ktest *t)
{
    int p[2];
    KT_EXPECT_EQ(t, new_pair(SOCK_DGRAM, p), 0);
    int x = new_fd(SOCK_STREAM);
    KT_EXPECT_EQ(t, send_fd(p[0], x), 1);
    struct sock *rx = sock_of(p[1])->sk;
    struct file *xf = sock_of(x)->file;
    long before = file_count(xf);

    static peeker pk;
    pk = {};
    pk.skb = skb_peek(&rx->sk_receive_queue);
    KT_EXPECT(t, pk.skb != nullptr);
    unix_gc_hold(true);
    struct task_struct *k = kthread_run(peek_files, &pk, "unix-peek");
    KT_EXPECT(t, !IS_ERR(k));
    // Until it sleeps (or, wrongly, finishes): no reference may appear
    // while the collection runs.
    while (!READ_ONCE(pk.done) && k->state != TASK_UNINTERRUPTIBLE)
        schedule();
    KT_EXPECT_EQ(t, READ_ONCE(pk.done), 0);
    KT_EXPECT_EQ(t, file_count(xf), before);
    unix_gc_hold(false);
    while (!READ_ONCE(pk.done))
        schedule();
    KT_EXPECT_EQ(t, pk.done, 1);
    KT_EXPECT_EQ(t, file_count(xf), before + 1);
    // The in-flight count is the packet's alone.
    KT_EXPECT_EQ(t, atomic_long_read(&unix_sk(sock_of(x)->sk)->inflight), 1);
    __scm_destroy(&pk.scm);
    close_fd(x);
    close_fd(p[0]);
    close_fd(p[1]);
    settle();
    KT_EXPECT_EQ(t, unix_tot_inflight, 0u);
}

} // namespace

KTEST_SUITE(unix_gc, KTEST_CASE(pair_sent_over_itself), KTEST_CASE(held_socket_is_kept), KTEST_CASE(nesting_limit),
            KTEST_CASE(sender_trigger), KTEST_CASE(listener_embryos_scanned),
            KTEST_CASE(peek_waits_for_collection), KTEST_CASE(reachable_socket_held_by_garbage));
