// Netlink's kernel-only interfaces, on protocol 30 (served by nothing
// else): a kernel socket registers its protocol and its release
// unregisters it, group counts grow with netlink_change_ngroups,
// netlink_clear_multicast_users empties a group, released bound sockets
// are announced on the notifier chain, and kernel unicasts to a full
// socket report one overrun.  Kernel tests run in PID 1 as root.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/notifier.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uio.h>

namespace {

constexpr int UNIT = 30;

// A user-side netlink socket created from the kernel, released at scope end.
class nlsock {
public:
    explicit nlsock(ktest *t, u32 portid = 0, u32 groups = 0, int *bind_err = nullptr)
    {
        int err = sock_create_kern(PF_NETLINK, SOCK_RAW, UNIT, &sock_);
        KT_EXPECT_EQ(t, err, 0);
        if (err) {
            sock_ = nullptr;
            return;
        }
        if (portid || groups) {
            struct sockaddr_nl a = {AF_NETLINK, 0, portid, groups};
            int r = kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
            if (bind_err)
                *bind_err = r;
            else
                KT_EXPECT_EQ(t, r, 0);
        }
    }
    ~nlsock() { release(); }
    void release()
    {
        if (sock_)
            sock_release(sock_);
        sock_ = nullptr;
    }
    nlsock(const nlsock &) = delete;
    nlsock &operator=(const nlsock &) = delete;
    struct socket *get() const { return sock_; }
    int join(int group, int opt = NETLINK_ADD_MEMBERSHIP)
    {
        return kernel_setsockopt(sock_, SOL_NETLINK, opt, reinterpret_cast<char *>(&group), sizeof(group));
    }
    int leave(int group) { return join(group, NETLINK_DROP_MEMBERSHIP); }

private:
    struct socket *sock_ = nullptr;
};

int received;
void count_input(struct sk_buff *) { received++; }

struct sock *kernel_socket(unsigned int groups)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.groups = groups;
    cfg.input = count_input;
    return netlink_kernel_create(&init_net, UNIT, &cfg);
}

void protocol_lifetime(ktest *t)
{
    struct socket *s = nullptr;
    // Nobody serves the protocol: refused once the module request fails.
    KT_EXPECT_EQ(t, sock_create_kern(PF_NETLINK, SOCK_RAW, UNIT, &s), -EPROTONOSUPPORT);

    struct sock *k = kernel_socket(40);
    KT_EXPECT(t, k != nullptr);
    if (!k)
        return;
    // One kernel socket per namespace and protocol: port 0 is taken.
    KT_EXPECT(t, kernel_socket(40) == nullptr);
    {
        nlsock u(t, 4242);
        KT_EXPECT_EQ(t, u.join(40), 0);
        KT_EXPECT_EQ(t, u.join(41), -EINVAL);
        KT_EXPECT(t, netlink_has_listeners(k, 40));
        KT_EXPECT(t, !netlink_has_listeners(k, 39));

        // More groups: the bitmap grows, old members stay.
        KT_EXPECT_EQ(t, netlink_change_ngroups(k, 100), 0);
        KT_EXPECT_EQ(t, u.join(100), 0);
        KT_EXPECT(t, netlink_has_listeners(k, 40) && netlink_has_listeners(k, 100));

        // Clearing a group makes every member leave it.
        netlink_clear_multicast_users(k, 40);
        KT_EXPECT(t, !netlink_has_listeners(k, 40));
        KT_EXPECT(t, netlink_has_listeners(k, 100));

        // Requests reach the input function synchronously.
        received = 0;
        struct msghdr m = {};
        struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        char data[16] = {};
        struct kvec v = {data, sizeof(data)};
        KT_EXPECT_EQ(t, kernel_sendmsg(u.get(), &m, &v, 1, sizeof(data)), (int)sizeof(data));
        KT_EXPECT_EQ(t, received, 1);
    }
    KT_EXPECT(t, !netlink_has_listeners(k, 100));
    netlink_kernel_release(k);
    KT_EXPECT_EQ(t, sock_create_kern(PF_NETLINK, SOCK_RAW, UNIT, &s), -EPROTONOSUPPORT);

    // The protocol may be served again.
    k = kernel_socket(0);
    KT_EXPECT(t, k != nullptr);
    if (k)
        netlink_kernel_release(k);
}

struct release_seen {
    struct notifier_block nb;
    int events;
    u32 portid;
    int protocol;
    struct net *net;
};
release_seen seen;

int on_release(struct notifier_block *, unsigned long event, void *ptr)
{
    auto *n = static_cast<struct netlink_notify *>(ptr);
    if (event == NETLINK_URELEASE && n->protocol == UNIT) {
        seen.events++;
        seen.portid = n->portid;
        seen.protocol = n->protocol;
        seen.net = n->net;
    }
    return NOTIFY_DONE;
}

void release_notifier(ktest *t)
{
    struct sock *k = kernel_socket(0);
    KT_EXPECT(t, k != nullptr);
    if (!k)
        return;
    seen = {};
    seen.nb.notifier_call = on_release;
    KT_EXPECT_EQ(t, netlink_register_notifier(&seen.nb), 0);
    {
        nlsock bound(t, 777);
        nlsock unbound(t);
    }
    KT_EXPECT_EQ(t, seen.events, 1);
    KT_EXPECT_EQ(t, seen.portid, 777);
    KT_EXPECT(t, seen.net == &init_net);
    netlink_unregister_notifier(&seen.nb);
    netlink_kernel_release(k);
}

void kernel_unicast_overrun(ktest *t)
{
    struct sock *k = kernel_socket(0);
    KT_EXPECT(t, k != nullptr);
    if (!k)
        return;
    {
        nlsock u(t, 999);
        struct sock *usk = u.get()->sk;
        usk->sk_rcvbuf = 4096;
        int delivered = 0, refused = 0;
        for (int i = 0; i < 32; i++) {
            struct sk_buff *skb = nlmsg_new(1000, GFP_KERNEL_CTX);
            KT_EXPECT(t, skb != nullptr);
            if (!skb)
                break;
            struct nlmsghdr *nlh = nlmsg_put(skb, 999, (u32)i, NLMSG_MIN_TYPE, 1000, 0);
            memset(nlmsg_data(nlh), 0, 1000);
            nlmsg_end(skb, nlh);
            int r = netlink_unicast(k, skb, 999, 1);
            if (r > 0)
                delivered++;
            else if (r == -EAGAIN)
                refused++;
        }
        KT_EXPECT(t, delivered > 0 && refused > 0 && delivered + refused == 32);
        // Every refusal counted as a drop, one error reported.
        KT_EXPECT_EQ(t, atomic_read(&usk->sk_drops), refused);
        KT_EXPECT_EQ(t, sock_error(usk), -ENOBUFS);
        KT_EXPECT_EQ(t, sock_error(usk), 0);
        // An unknown port.
        struct sk_buff *skb = nlmsg_new(0, GFP_KERNEL_CTX);
        KT_EXPECT_EQ(t, netlink_unicast(k, skb, 12345, 1), -ECONNREFUSED);
    }
    netlink_kernel_release(k);
}

void in_use_count(ktest *t)
{
    struct sock *k = kernel_socket(0);
    KT_EXPECT(t, k != nullptr);
    if (!k)
        return;
    {
        nlsock u(t);
        struct proto *prot = u.get()->sk->sk_prot;
        int before = sock_prot_inuse_get(&init_net, prot);
        {
            nlsock v(t);
            KT_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, prot), before + 1);
        }
        KT_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, prot), before);
        // Kernel sockets are not counted, coming or going.
        netlink_kernel_release(k);
        KT_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, prot), before);
        k = kernel_socket(0);
        KT_EXPECT_EQ(t, sock_prot_inuse_get(&init_net, prot), before);
    }
    if (k)
        netlink_kernel_release(k);
}

// The protocol's join and leave callbacks see group numbers (1-32), the
// same through bind's bitmap as through the options.
int bound[8], unbound[8], nbound, nunbound, refuse_group;
int record_bind(int group)
{
    if (group == refuse_group)
        return -EPERM;
    if (nbound < 8)
        bound[nbound++] = group;
    return 0;
}
void record_unbind(int group)
{
    if (nunbound < 8)
        unbound[nunbound++] = group;
}

void join_callbacks(ktest *t)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.bind = record_bind;
    cfg.unbind = record_unbind;
    struct sock *k = netlink_kernel_create(&init_net, UNIT, &cfg);
    KT_EXPECT(t, k != nullptr);
    if (!k)
        return;
    nbound = nunbound = 0;
    refuse_group = 0;
    {
        nlsock u(t, 0, 1u << 2);
        KT_EXPECT_EQ(t, nbound, 1);
        KT_EXPECT_EQ(t, bound[0], 3);
        KT_EXPECT_EQ(t, u.join(5), 0);
        KT_EXPECT_EQ(t, nbound, 2);
        KT_EXPECT_EQ(t, bound[1], 5);
        KT_EXPECT_EQ(t, u.leave(5), 0);
        KT_EXPECT_EQ(t, nunbound, 1);
        KT_EXPECT_EQ(t, unbound[0], 5);
    }
    // A refused join: bind fails and undoes the joins before it.
    nbound = nunbound = 0;
    refuse_group = 4;
    {
        int err = 0;
        nlsock u(t, 0, (1u << 1) | (1u << 3), &err);
        KT_EXPECT_EQ(t, err, -EPERM);
        KT_EXPECT_EQ(t, nbound, 1);
        KT_EXPECT_EQ(t, bound[0], 2);
        KT_EXPECT_EQ(t, nunbound, 1);
        KT_EXPECT_EQ(t, unbound[0], 2);
        KT_EXPECT_EQ(t, u.join(4), -EPERM);
    }
    netlink_kernel_release(k);
}

} // namespace

KTEST_SUITE(netlink, KTEST_CASE(protocol_lifetime), KTEST_CASE(release_notifier),
            KTEST_CASE(kernel_unicast_overrun), KTEST_CASE(in_use_count), KTEST_CASE(join_callbacks));
