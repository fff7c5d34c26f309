// The socket layer in the kernel, through the test family (PF_KTEST):
// the family registry's refusals, kernel sockets sending to each other,
// the receive-queue limit, peeking, datagram_poll, the ioctl hand-over to
// the devices, the socket file's extended attribute, the buffer-size
// options' mend, listen-queue sizing, protocol memory scheduling and
// option-memory limits.  Kernel tests run in PID 1 as root.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "test_family.h"

#include <initializer_list>

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/poll.h>
#include <tovix/request_sock.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/slab_def.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/sockios.h>

namespace {

// A bound kernel socket of the test family, released at scope end.
class ksock {
public:
    explicit ksock(ktest *t, unsigned int port = 0)
    {
        int err = sock_create_kern(PF_KTEST, SOCK_DGRAM, 0, &sock_);
        KT_EXPECT_EQ(t, err, 0);
        if (err)
            sock_ = nullptr;
        else if (port) {
            struct sockaddr_ktest a = {AF_KTEST, 0, port};
            KT_EXPECT_EQ(t, kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
        }
    }
    ~ksock()
    {
        if (sock_)
            sock_release(sock_);
    }
    ksock(const ksock &) = delete;
    ksock &operator=(const ksock &) = delete;
    struct socket *get() const { return sock_; }
    struct sock *sk() const { return sock_->sk; }

private:
    struct socket *sock_ = nullptr;
};

int send_to(struct socket *s, unsigned int port, const void *data, size_t len)
{
    struct sockaddr_ktest a = {AF_KTEST, 0, port};
    struct msghdr msg = {};
    struct kvec v = {const_cast<void *>(data), len};
    msg.msg_name = &a;
    msg.msg_namelen = sizeof(a);
    return kernel_sendmsg(s, &msg, &v, 1, len);
}

int recv_from(struct socket *s, void *buf, size_t len, int flags)
{
    struct msghdr msg = {};
    struct kvec v = {buf, len};
    return kernel_recvmsg(s, &msg, &v, 1, len, flags | MSG_DONTWAIT);
}

// A packet owned by nobody with a chosen true size.
struct sk_buff *packet(unsigned int len, unsigned int truesize)
{
    struct sk_buff *skb = alloc_skb(len, GFP_KERNEL_CTX);
    if (skb) {
        memset(skb_put(skb, len), 'p', len);
        skb->truesize = truesize;
    }
    return skb;
}

void registry_refusals(ktest *t)
{
    static const struct net_proto_family too_high = {.family = NPROTO, .create = nullptr, .owner = nullptr};
    static const struct net_proto_family again = {.family = PF_KTEST, .create = nullptr, .owner = nullptr};
    KT_EXPECT_EQ(t, sock_register(&too_high), -ENOBUFS);
    KT_EXPECT_EQ(t, sock_register(&again), -EEXIST);
    // Families nothing builds: the module request fails and no socket
    // stays behind; out-of-range families and types are refused first.
    struct socket *s = nullptr;
    for (int family : {AF_IPX, AF_ECONET})
        KT_EXPECT_EQ(t, sock_create_kern(family, SOCK_DGRAM, 0, &s), -EAFNOSUPPORT);
    // A built family without the type: neither IPv4 nor IPv6 has
    // sequenced packets.
    KT_EXPECT_EQ(t, sock_create_kern(PF_INET, SOCK_SEQPACKET, 0, &s), -ESOCKTNOSUPPORT);
    KT_EXPECT_EQ(t, sock_create_kern(PF_INET6, SOCK_SEQPACKET, 0, &s), -ESOCKTNOSUPPORT);
    KT_EXPECT_EQ(t, sock_create_kern(NPROTO, SOCK_DGRAM, 0, &s), -EAFNOSUPPORT);
    KT_EXPECT_EQ(t, sock_create_kern(PF_KTEST, SOCK_MAX, 0, &s), -EINVAL);
    KT_EXPECT_EQ(t, sock_create_kern(PF_KTEST, SOCK_STREAM, 0, &s), -ESOCKTNOSUPPORT);
}

void kernel_sockets_exchange(ktest *t)
{
    ksock a(t, 5001), b(t, 5002);
    if (!a.get() || !b.get())
        return;
    KT_EXPECT_EQ(t, send_to(a.get(), 5002, "hello", 5), 5);
    char buf[16] = {};
    KT_EXPECT_EQ(t, recv_from(b.get(), buf, sizeof(buf), 0), 5);
    KT_EXPECT_EQ(t, memcmp(buf, "hello", 5), 0);
    KT_EXPECT_EQ(t, recv_from(b.get(), buf, sizeof(buf), 0), -EAGAIN);
    // A port nobody holds refuses the datagram.
    KT_EXPECT_EQ(t, send_to(a.get(), 5999, "x", 1), -ECONNREFUSED);
    // The sender's charge went back when the packet changed owner.
    KT_EXPECT_EQ(t, sk_wmem_alloc_get(a.sk()), 0);
    KT_EXPECT_EQ(t, sk_rmem_alloc_get(b.sk()), 0);
}

void queue_limit_is_tested_before_charging(ktest *t)
{
    ksock s(t, 5010);
    if (!s.get())
        return;
    struct sock *sk = s.sk();
    sk->sk_rcvbuf = 4096;
    KT_EXPECT_EQ(t, sock_queue_rcv_skb(sk, packet(10, 4000)), 0);
    KT_EXPECT_EQ(t, sk_rmem_alloc_get(sk), 4000);
    // 4000 < 4096: accepted although it takes the charge past the limit.
    KT_EXPECT_EQ(t, sock_queue_rcv_skb(sk, packet(10, 200)), 0);
    KT_EXPECT_EQ(t, sk_rmem_alloc_get(sk), 4200);
    struct sk_buff *third = packet(10, 200);
    KT_EXPECT_EQ(t, sock_queue_rcv_skb(sk, third), -ENOMEM);
    kfree_skb(third);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_drops), 1);
    // Reading gives the charge back.
    char buf[16];
    KT_EXPECT_EQ(t, recv_from(s.get(), buf, sizeof(buf), 0), 10);
    KT_EXPECT_EQ(t, recv_from(s.get(), buf, sizeof(buf), 0), 10);
    KT_EXPECT_EQ(t, sk_rmem_alloc_get(sk), 0);
}

void peeking(ktest *t)
{
    ksock s(t, 5020);
    if (!s.get())
        return;
    struct sock *sk = s.sk();
    struct sk_buff *empty = packet(0, 256), *p1 = packet(100, 512), *p2 = packet(100, 512);
    KT_EXPECT_EQ(t, sock_queue_rcv_skb(sk, empty), 0);
    KT_EXPECT_EQ(t, sock_queue_rcv_skb(sk, p1), 0);
    KT_EXPECT_EQ(t, sock_queue_rcv_skb(sk, p2), 0);

    int peeked, off = 0, err;
    // An empty packet never peeked is returned at offset 0, and skipped
    // by the next peek.
    struct sk_buff *got = __skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err);
    KT_EXPECT(t, got == empty);
    KT_EXPECT_EQ(t, peeked, 0);
    if (got)
        skb_free_datagram(sk, got);
    off = 0;
    got = __skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err);
    KT_EXPECT(t, got == p1);
    if (got)
        skb_free_datagram(sk, got);
    // Offset 150 over 100 + 100 bytes: the second, 50 bytes in.
    off = 150;
    got = __skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err);
    KT_EXPECT(t, got == p2);
    KT_EXPECT_EQ(t, off, 50);
    if (got)
        skb_free_datagram(sk, got);
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_receive_queue), 3u);
    // A non-blocking read of an empty queue.
    skb_queue_purge(&sk->sk_receive_queue);
    KT_EXPECT(t, skb_recv_datagram(sk, 0, 1, &err) == nullptr);
    KT_EXPECT_EQ(t, err, -EAGAIN);
    // After a receive shutdown: no packet and no error.
    kernel_sock_shutdown(s.get(), SHUT_RD);
    err = 1;
    KT_EXPECT(t, skb_recv_datagram(sk, 0, 0, &err) == nullptr);
    KT_EXPECT_EQ(t, err, 0);
}

void poll_mask(ktest *t)
{
    ksock s(t, 5030);
    if (!s.get())
        return;
    struct sock *sk = s.sk();
    unsigned int mask = datagram_poll(nullptr, s.get(), nullptr);
    KT_EXPECT_EQ(t, mask, POLLOUT | POLLWRNORM | POLLWRBAND);
    KT_EXPECT_EQ(t, sock_queue_rcv_skb(sk, packet(4, 256)), 0);
    mask = datagram_poll(nullptr, s.get(), nullptr);
    KT_EXPECT(t, mask & POLLIN);
    KT_EXPECT(t, mask & POLLRDNORM);
    // Half the send buffer in flight: not writable, SIGIO armed for space.
    atomic_set(&sk->sk_wmem_alloc, sk->sk_sndbuf / 2);
    clear_bit(SOCKF_ASYNC_NOSPACE, &s.get()->flags);
    mask = datagram_poll(nullptr, s.get(), nullptr);
    KT_EXPECT_EQ(t, mask & POLLOUT, 0u);
    KT_EXPECT(t, test_bit(SOCKF_ASYNC_NOSPACE, &s.get()->flags));
    atomic_set(&sk->sk_wmem_alloc, 1);
    kernel_sock_shutdown(s.get(), SHUT_RDWR);
    mask = datagram_poll(nullptr, s.get(), nullptr);
    KT_EXPECT(t, mask & POLLRDHUP);
    KT_EXPECT(t, mask & POLLHUP);
}

void ioctl_reaches_devices(ktest *t)
{
    struct socket *s;
    KT_EXPECT_EQ(t, sock_create_kern(PF_KTEST, SOCK_DGRAM, 0, &s), 0);
    struct file *f = sock_alloc_file(s, 0, nullptr);
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f)) {
        sock_release(s);
        return;
    }
    // The family knows no command; the socket file hands it to the device
    // core, which reads the request first and then answers for the device
    // (lo is index 1) or refuses an unknown command with ENOTTY.
    KT_EXPECT_EQ(t, kernel_sock_ioctl(s, 0x1234, 0), -ENOIOCTLCMD);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    KT_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, 0x1234, (unsigned long)&ifr), -ENOTTY);
    KT_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, SIOCGIFINDEX, (unsigned long)&ifr), 0);
    KT_EXPECT_EQ(t, ifr.ifr_ifindex, 1);
    strcpy(ifr.ifr_name, "nosuchdev");
    KT_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, SIOCGIFINDEX, (unsigned long)&ifr), -ENODEV);
    set_fs(oldfs);
    KT_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, SIOCGIFINDEX, 0), -EFAULT);

    // The socket file's protocol name and its listing.
    char name[32] = {};
    struct dentry *d = f->f_path.dentry;
    KT_EXPECT_EQ(t, d->d_inode->i_op->getxattr(d, "system.sockprotoname", name, sizeof(name)), 6);
    KT_EXPECT_STREQ(t, name, "KTEST");
    KT_EXPECT_EQ(t, d->d_inode->i_op->getxattr(d, "system.sockprotoname", name, 3), -ERANGE);
    KT_EXPECT_EQ(t, d->d_inode->i_op->getxattr(d, "system.sockprotoname", nullptr, 0), 6);
    KT_EXPECT_EQ(t, d->d_inode->i_op->getxattr(d, "user.other", name, sizeof(name)), -ENODATA);
    KT_EXPECT_EQ(t, d->d_inode->i_op->listxattr(d, nullptr, 0), 21);
    fput(f);
}

// Reads back an int option through the kernel helpers.
int getopt_int(struct socket *s, int opt)
{
    int v = -12345, len = sizeof(v);
    int err = kernel_getsockopt(s, SOL_SOCKET, opt, reinterpret_cast<char *>(&v), &len);
    return err ? err : v;
}

int setopt_int(struct socket *s, int opt, int v)
{
    return kernel_setsockopt(s, SOL_SOCKET, opt, reinterpret_cast<char *>(&v), sizeof(v));
}

void buffer_sizes_stay_positive(ktest *t)
{
    ksock s(t, 5040);
    if (!s.get())
        return;
    struct {
        int opt;
        int val;
        int expect;
    } cases[] = {
        {SO_SNDBUF, 1000, 4480},
        {SO_SNDBUF, 100000, 200000},
        {SO_SNDBUF, 1000000, 327680}, // wmem_max 163840
        {SO_SNDBUF, -1, 327680},      // unsigned limit
        {SO_RCVBUF, 0, 2240},
        // The FORCE options have no wmem_max limit: the doubling must not
        // wrap (a negative buffer stops every send).
        {SO_SNDBUFFORCE, -1, 0x7ffffffe},
        {SO_SNDBUFFORCE, 1 << 30, 0x7ffffffe},
        {SO_RCVBUFFORCE, -1, 0x7ffffffe},
        {SO_RCVBUFFORCE, 0x40000001, 0x7ffffffe},
        {SO_RCVBUFFORCE, 1000, 2240},
    };
    for (auto &c : cases) {
        KT_EXPECT_EQ(t, setopt_int(s.get(), c.opt, c.val), 0);
        int get = c.opt == SO_SNDBUF || c.opt == SO_SNDBUFFORCE ? SO_SNDBUF : SO_RCVBUF;
        KT_EXPECT_EQ(t, getopt_int(s.get(), get), c.expect);
    }
    // The plain options once the limits exceed 2^30.
    u32 old_w = sysctl_wmem_max, old_r = sysctl_rmem_max;
    sysctl_wmem_max = 0x80000000u;
    sysctl_rmem_max = 0xffffffffu;
    KT_EXPECT_EQ(t, setopt_int(s.get(), SO_SNDBUF, 0x7fffffff), 0);
    KT_EXPECT_EQ(t, getopt_int(s.get(), SO_SNDBUF), 0x7ffffffe);
    KT_EXPECT_EQ(t, setopt_int(s.get(), SO_RCVBUF, -2), 0);
    KT_EXPECT_EQ(t, getopt_int(s.get(), SO_RCVBUF), 0x7ffffffe);
    sysctl_wmem_max = old_w;
    sysctl_rmem_max = old_r;
}

void listen_queue_sizes(ktest *t)
{
    struct {
        int max_syn_backlog;
        unsigned int backlog;
        u32 entries;
        u8 qlen_log;
    } cases[] = {
        {256, 5, 16, 4},
        {256, 8, 16, 4},
        {256, 100, 128, 7},
        {256, 1024, 512, 9},
        {2048, 2048, 4096, 12}, // above a page: the virtually contiguous allocator
    };
    int old = sysctl_max_syn_backlog;
    for (auto &c : cases) {
        struct request_sock_queue q = {};
        sysctl_max_syn_backlog = c.max_syn_backlog;
        KT_EXPECT_EQ(t, reqsk_queue_alloc(&q, c.backlog), 0);
        if (!q.listen_opt)
            continue;
        KT_EXPECT_EQ(t, q.listen_opt->nr_table_entries, c.entries);
        KT_EXPECT_EQ(t, q.listen_opt->max_qlen_log, c.qlen_log);
        reqsk_queue_destroy(&q);
        KT_EXPECT(t, q.listen_opt == nullptr);
    }
    sysctl_max_syn_backlog = old;
}

// Requests freed by the queue's destruction count here.
int destroyed_requests;
void count_destructor(struct request_sock *) { destroyed_requests++; }

void listen_queue_destroy_frees_requests(ktest *t)
{
    struct kmem_cache *cache = kmem_cache_create("ktest_request_sock", sizeof(struct request_sock), 0, 0, nullptr);
    KT_EXPECT(t, cache != nullptr);
    if (!cache)
        return;
    static struct request_sock_ops ops = {};
    ops.slab = cache;
    ops.destructor = count_destructor;
    struct request_sock_queue q = {};
    KT_EXPECT_EQ(t, reqsk_queue_alloc(&q, 16), 0);
    for (int i = 0; i < 5; i++) {
        auto *req = static_cast<struct request_sock *>(kmem_cache_alloc(cache, GFP_KERNEL_CTX));
        req->rsk_ops = &ops;
        u32 slot = (u32)i % q.listen_opt->nr_table_entries;
        req->dl_next = q.listen_opt->syn_table[slot];
        q.listen_opt->syn_table[slot] = req;
        q.listen_opt->qlen++;
    }
    destroyed_requests = 0;
    reqsk_queue_destroy(&q);
    KT_EXPECT_EQ(t, destroyed_requests, 5);
    kmem_cache_destroy(cache);
}

// A protocol with accounting for the scheduling table.
atomic_long_t fake_allocated;
long fake_mem[3] = {100, 150, 200};
int fake_wmem[3] = {0, 0, 0};
int fake_rmem[3] = {0, 0, 0};
int fake_pressure;
int pressure_entered;
void fake_enter_pressure(struct sock *) { pressure_entered++; }

void memory_scheduling(ktest *t)
{
    ksock s(t, 5050);
    if (!s.get())
        return;
    struct sock *sk = s.sk();
    struct proto fake = *sk->sk_prot;
    fake.memory_allocated = &fake_allocated;
    fake.sysctl_mem = fake_mem;
    fake.sysctl_wmem = fake_wmem;
    fake.sysctl_rmem = fake_rmem;
    fake.memory_pressure = &fake_pressure;
    fake.enter_memory_pressure = fake_enter_pressure;
    fake.sockets_allocated = nullptr;
    struct proto *saved = sk->sk_prot;
    sk->sk_prot = &fake;

    // 99 pages in use: 4097 bytes take 2 more, no pressure (101 <= 150).
    atomic_long_set(&fake_allocated, 99);
    fake_pressure = 0;
    pressure_entered = 0;
    KT_EXPECT_EQ(t, __sk_mem_schedule(sk, 4097, SK_MEM_SEND), 1);
    KT_EXPECT_EQ(t, atomic_long_read(&fake_allocated), 101);
    KT_EXPECT_EQ(t, sk->sk_forward_alloc, 8192);
    KT_EXPECT_EQ(t, pressure_entered, 0);
    __sk_mem_reclaim(sk);
    KT_EXPECT_EQ(t, sk->sk_forward_alloc, 0);
    KT_EXPECT_EQ(t, atomic_long_read(&fake_allocated), 99);

    // Over the hard limit a datagram send is refused and undone.
    atomic_long_set(&fake_allocated, 199);
    KT_EXPECT_EQ(t, __sk_mem_schedule(sk, 4097, SK_MEM_SEND), 0);
    KT_EXPECT_EQ(t, atomic_long_read(&fake_allocated), 199);
    KT_EXPECT_EQ(t, sk->sk_forward_alloc, 0);
    KT_EXPECT_EQ(t, pressure_entered, 1);

    // Receive below the minimum guarantee passes above the pressure mark,
    // not above the hard limit.
    fake_rmem[0] = 4096;
    atomic_long_set(&fake_allocated, 160);
    KT_EXPECT_EQ(t, __sk_mem_schedule(sk, 100, SK_MEM_RECV), 1);
    __sk_mem_reclaim(sk);
    atomic_long_set(&fake_allocated, 200);
    KT_EXPECT_EQ(t, __sk_mem_schedule(sk, 100, SK_MEM_RECV), 0);
    fake_rmem[0] = 0;
    sk->sk_prot = saved;
}

void option_memory_limit(ktest *t)
{
    ksock s(t, 5060);
    if (!s.get())
        return;
    struct sock *sk = s.sk();
    // Exactly optmem_max is refused even with nothing charged.
    KT_EXPECT(t, sock_kmalloc(sk, sysctl_optmem_max, GFP_KERNEL_CTX) == nullptr);
    KT_EXPECT(t, sock_kmalloc(sk, -1, GFP_KERNEL_CTX) == nullptr);
    void *p = sock_kmalloc(sk, sysctl_optmem_max - 1, GFP_KERNEL_CTX);
    KT_EXPECT(t, p != nullptr);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), sysctl_optmem_max - 1);
    if (p)
        sock_kfree_s(sk, p, sysctl_optmem_max - 1);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), 0);
    // A send-buffer wait that cannot wait: EAGAIN with SIGIO armed.
    int err = 0;
    sk->sk_sndbuf = 1;
    KT_EXPECT(t, sock_alloc_send_skb(sk, 100, 1, &err) == nullptr);
    KT_EXPECT_EQ(t, err, -EAGAIN);
    KT_EXPECT(t, test_bit(SOCKF_ASYNC_NOSPACE, &s.get()->flags));
    sk->sk_sndbuf = 163840;
    KT_EXPECT(t, sock_alloc_send_pskb(sk, 0, 69633, 1, &err, 0) == nullptr);
    KT_EXPECT_EQ(t, err, -EMSGSIZE);
    struct sk_buff *big = sock_alloc_send_pskb(sk, 0, 69632, 1, &err, 0);
    KT_EXPECT(t, big != nullptr);
    if (big) {
        KT_EXPECT_EQ(t, skb_shinfo(big)->nr_frags, 17);
        kfree_skb(big);
    }
    KT_EXPECT_EQ(t, sk_wmem_alloc_get(sk), 0);
}

// A socket serving reclaim turns the reserve paths on while it lasts:
// the allocator's key (reserve tags on slab objects) and the receive
// buffers' flag, both counted, both off again after the last one.
void memalloc_sockets_turn_on_reserves(ktest *t)
{
    ksock a(t, 5030), b(t, 5031);
    if (!a.get() || !b.get())
        return;
    KT_EXPECT(t, !static_key_enabled(&memalloc_socks) && !memalloc_socks_enabled);
    sk_set_memalloc(a.sk());
    sk_set_memalloc(b.sk());
    KT_EXPECT(t, static_key_enabled(&memalloc_socks) && memalloc_socks_enabled);
    KT_EXPECT(t, sock_flag(a.sk(), SOCK_MEMALLOC) && (a.sk()->sk_allocation & GFP_USE_RESERVES));
    // Buffers still come and go with the tags on (the allocator's own paths).
    struct sk_buff *skb = __alloc_skb(1500, GFP_ATOMIC_CTX, SKB_ALLOC_RX);
    KT_EXPECT(t, skb != nullptr);
    kfree_skb(skb);
    sk_clear_memalloc(a.sk());
    KT_EXPECT(t, static_key_enabled(&memalloc_socks) && memalloc_socks_enabled);
    sk_clear_memalloc(b.sk());
    KT_EXPECT(t, !static_key_enabled(&memalloc_socks) && !memalloc_socks_enabled);
    KT_EXPECT(t, !sock_flag(a.sk(), SOCK_MEMALLOC) && !(a.sk()->sk_allocation & GFP_USE_RESERVES));
}

} // namespace

KTEST_SUITE(sock, KTEST_CASE(registry_refusals), KTEST_CASE(kernel_sockets_exchange),
            KTEST_CASE(queue_limit_is_tested_before_charging), KTEST_CASE(peeking), KTEST_CASE(poll_mask),
            KTEST_CASE(ioctl_reaches_devices), KTEST_CASE(buffer_sizes_stay_positive),
            KTEST_CASE(listen_queue_sizes), KTEST_CASE(listen_queue_destroy_frees_requests),
            KTEST_CASE(memory_scheduling), KTEST_CASE(option_memory_limit),
            KTEST_CASE(memalloc_sockets_turn_on_reserves));
