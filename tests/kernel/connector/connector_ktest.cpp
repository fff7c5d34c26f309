// The netlink connector from inside the kernel: the callback registry
// with its duplicate refusal and removal (also from within a callback),
// the checks a message passes before anyone is called (sizes, the buffer
// holding the whole message, the payload length against what was sent),
// and sending back to a callback's group or nobody.  Kernel tests run in
// PID 1 as root, on a socket created from the kernel.
#include <initializer_list>

#include <tovix/connector.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/netlink.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uio.h>

namespace {

// An identifier nobody else uses; its group (its idx) is one of the
// connector's 26.
constexpr u32 TEST_IDX = 9;
constexpr u32 TEST_VAL = 0x5a;

struct delivery {
    int calls;
    u32 seq;
    u16 len;
    u8 first, last; // of the payload
    u32 portid;
    bool delete_self; // the callback unregisters its own id
} seen;

void record(struct cn_msg *msg, struct netlink_skb_parms *nsp)
{
    seen.calls++;
    seen.seq = msg->seq;
    seen.len = msg->len;
    seen.first = msg->len ? msg->data[0] : 0;
    seen.last = msg->len ? msg->data[msg->len - 1] : 0;
    seen.portid = nsp->portid;
    if (seen.delete_self) {
        struct cb_id id = msg->id;
        cn_del_callback(&id);
    }
}

int other_calls;
void other(struct cn_msg *, struct netlink_skb_parms *) { other_calls++; }

// A netlink socket of the connector's protocol, released at scope end.
class cn_sock {
public:
    explicit cn_sock(ktest *t)
    {
        if (sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_CONNECTOR, &sock_) != 0) {
            KT_EXPECT(t, false);
            sock_ = nullptr;
        }
    }
    ~cn_sock()
    {
        if (sock_)
            sock_release(sock_);
    }
    cn_sock(const cn_sock &) = delete;
    cn_sock &operator=(const cn_sock &) = delete;
    struct socket *get() const { return sock_; }
    explicit operator bool() const { return sock_ != nullptr; }

    // Sends `sent` bytes to the kernel: a netlink header claiming
    // nl_payload bytes after it, a connector header for id with `len`,
    // the payload bytes numbered from 1.
    int send(u32 idx, u32 val, int nl_payload, u16 len, u32 seq, int sent = -1)
    {
        if (sent < 0)
            sent = NLMSG_HDRLEN + nl_payload;
        auto *buf = static_cast<u8 *>(kzalloc((size_t)sent + sizeof(struct cn_msg), GFP_KERNEL_CTX));
        if (!buf)
            return -ENOMEM;
        auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
        nlh->nlmsg_len = (u32)(NLMSG_HDRLEN + nl_payload);
        nlh->nlmsg_type = NLMSG_DONE;
        auto *msg = reinterpret_cast<struct cn_msg *>(buf + NLMSG_HDRLEN);
        msg->id = {idx, val};
        msg->seq = seq;
        msg->len = len;
        for (int i = NLMSG_HDRLEN + (int)sizeof(struct cn_msg); i < sent; i++)
            buf[i] = (u8)(i - NLMSG_HDRLEN - (int)sizeof(struct cn_msg) + 1);
        struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
        struct msghdr m = {};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        struct kvec v = {buf, (size_t)sent};
        int r = kernel_sendmsg(sock_, &m, &v, 1, (size_t)sent);
        kfree(buf);
        return r;
    }

    int recv(void *buf, size_t len)
    {
        struct msghdr m = {};
        struct kvec v = {buf, len};
        return kernel_recvmsg(sock_, &m, &v, 1, len, MSG_DONTWAIT);
    }

private:
    struct socket *sock_ = nullptr;
};

void registry(ktest *t)
{
    struct cb_id id = {TEST_IDX, TEST_VAL};
    KT_EXPECT_EQ(t, cn_add_callback(&id, "cn_test", record), 0);
    // The same (idx, val) again is refused and the first entry stays.
    KT_EXPECT_EQ(t, cn_add_callback(&id, "cn_test_again", other), -EINVAL);
    // The same idx with another val is another identifier.
    struct cb_id neighbour = {TEST_IDX, TEST_VAL + 1};
    KT_EXPECT_EQ(t, cn_add_callback(&neighbour, "cn_test_neighbour", other), 0);

    cn_sock s(t);
    if (!s)
        return;
    seen = {};
    other_calls = 0;
    KT_EXPECT_EQ(t, s.send(TEST_IDX, TEST_VAL, 24, 4, 71), NLMSG_HDRLEN + 24);
    KT_EXPECT_EQ(t, seen.calls, 1);
    KT_EXPECT_EQ(t, seen.seq, 71);
    KT_EXPECT_EQ(t, other_calls, 0);
    KT_EXPECT_EQ(t, s.send(TEST_IDX, TEST_VAL + 1, 20, 0, 72), NLMSG_HDRLEN + 20);
    KT_EXPECT_EQ(t, other_calls, 1);
    KT_EXPECT_EQ(t, seen.calls, 1);

    // Removed, nobody is called; removed twice, nothing happens.
    cn_del_callback(&neighbour);
    cn_del_callback(&neighbour);
    KT_EXPECT_EQ(t, s.send(TEST_IDX, TEST_VAL + 1, 20, 0, 73), NLMSG_HDRLEN + 20);
    KT_EXPECT_EQ(t, other_calls, 1);

    // A callback that unregisters itself finishes on its entry; the next
    // message finds nobody, and the id is free again.
    seen = {};
    seen.delete_self = true;
    s.send(TEST_IDX, TEST_VAL, 20, 0, 74);
    KT_EXPECT_EQ(t, seen.calls, 1);
    s.send(TEST_IDX, TEST_VAL, 20, 0, 75);
    KT_EXPECT_EQ(t, seen.calls, 1);
    KT_EXPECT_EQ(t, cn_add_callback(&id, "cn_test", record), 0);
    cn_del_callback(&id);
}

// What reaches a callback: only messages whose sizes hold.
void receive_checks(ktest *t)
{
    struct cb_id id = {TEST_IDX, TEST_VAL};
    KT_EXPECT_EQ(t, cn_add_callback(&id, "cn_test", record), 0);
    cn_sock s(t);
    if (!s) {
        cn_del_callback(&id);
        return;
    }
    constexpr int HDR = (int)sizeof(struct cn_msg);
    constexpr int MAX = CONNECTOR_MAX_MSG_SIZE;
    struct row {
        const char *what;
        u32 val;
        int nl_payload; // what the netlink header claims after itself
        int len;        // the connector header's payload length
        int sent;       // bytes sent (-1: what the header claims)
        bool called;
    };
    const row rows[] = {
        {"19 bytes: shorter than a connector header", TEST_VAL, HDR - 1, 0, -1, false},
        {"a bare header", TEST_VAL, HDR, 0, -1, true},
        {"len 4 with no payload sent", TEST_VAL, HDR, 4, -1, false},
        {"len 4 with 4 bytes", TEST_VAL, HDR + 4, 4, -1, true},
        {"len 5 with 4 bytes", TEST_VAL, HDR + 4, 5, -1, false},
        {"len 3 with 4 bytes", TEST_VAL, HDR + 4, 3, -1, true},
        {"len 65535 with 4 bytes", TEST_VAL, HDR + 4, 65535, -1, false},
        {"16384 bytes", TEST_VAL, MAX, MAX - HDR, -1, true},
        {"16385 bytes", TEST_VAL, MAX + 1, MAX + 1 - HDR, -1, false},
        {"a header claiming more than was sent", TEST_VAL, HDR + 40, 4, NLMSG_HDRLEN + HDR + 4, false},
        {"an identifier nobody registered", TEST_VAL + 7, HDR + 4, 4, -1, false},
    };
    u32 seq = 100;
    for (const row &r : rows) {
        seen = {};
        const int sent = r.sent < 0 ? NLMSG_HDRLEN + r.nl_payload : r.sent;
        const int got = s.send(TEST_IDX, r.val, r.nl_payload, (u16)r.len, ++seq, r.sent);
        if (got != sent || seen.calls != (r.called ? 1 : 0))
            ktest_fail(t, __FILE__, __LINE__, "%s: sent %d (of %d), %d calls", r.what, got, sent, seen.calls);
        if (r.called && (seen.seq != seq || seen.len != r.len ||
                         (r.len && (seen.first != 1 || seen.last != (u8)r.len)))) {
            ktest_fail(t, __FILE__, __LINE__, "%s: seq %u len %u payload %u..%u", r.what, seen.seq, seen.len,
                       seen.first, seen.last);
        }
    }
    cn_del_callback(&id);
}

// Sending back: to the group of the identifier's callback, or nobody.
void send_to_group(ktest *t)
{
    struct cb_id id = {TEST_IDX, TEST_VAL};
    KT_EXPECT_EQ(t, cn_add_callback(&id, "cn_test", record), 0);
    alignas(4) u8 out_buf[sizeof(struct cn_msg) + 8] = {};
    auto &out_msg = *reinterpret_cast<struct cn_msg *>(out_buf);
    out_msg.id = id;
    out_msg.seq = 4242;
    out_msg.len = 5;
    memcpy(out_msg.data, "hello", 5);

    // Nobody listens on group TEST_IDX yet.
    KT_EXPECT_EQ(t, cn_netlink_send(&out_msg, 0, 0, GFP_KERNEL_CTX), -ESRCH);
    // An identifier without a callback has no group to go to.
    out_msg.id.val = TEST_VAL + 7;
    KT_EXPECT_EQ(t, cn_netlink_send(&out_msg, 0, 0, GFP_KERNEL_CTX), -ENODEV);
    out_msg.id.val = TEST_VAL;
    {
        cn_sock l(t);
        if (!l)
            goto out;
        struct sockaddr_nl a = {AF_NETLINK, 0, 0, 1u << (TEST_IDX - 1)};
        KT_EXPECT_EQ(t, kernel_bind(l.get(), reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
        KT_EXPECT_EQ(t, cn_netlink_send(&out_msg, 0, 0, GFP_KERNEL_CTX), 0);
        // Two payload bytes more than the header's len go nowhere.
        KT_EXPECT_EQ(t, cn_netlink_send_mult(&out_msg, 3, 0, 0, GFP_KERNEL_CTX), 0);
        u8 buf[128];
        for (int len : {5, 3}) {
            int n = l.recv(buf, sizeof(buf));
            const int exact = NLMSG_HDRLEN + (int)sizeof(struct cn_msg) + len;
            KT_EXPECT_EQ(t, n, (int)NLMSG_ALIGN(exact));
            if (n < exact)
                continue;
            auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
            KT_EXPECT_EQ(t, nlh->nlmsg_len, exact);
            KT_EXPECT_EQ(t, nlh->nlmsg_type, NLMSG_DONE);
            KT_EXPECT_EQ(t, nlh->nlmsg_seq, 4242);
            KT_EXPECT_EQ(t, nlh->nlmsg_pid, 0);
            auto *msg = reinterpret_cast<struct cn_msg *>(buf + NLMSG_HDRLEN);
            KT_EXPECT(t, msg->id.idx == TEST_IDX && msg->id.val == TEST_VAL && msg->seq == 4242);
            KT_EXPECT(t, !memcmp(msg->data, "hello", (size_t)len));
        }
        KT_EXPECT_EQ(t, l.recv(buf, sizeof(buf)), -EAGAIN);
        // Another group named explicitly has nobody, and a port with no
        // socket refuses.
        KT_EXPECT_EQ(t, cn_netlink_send(&out_msg, 0, TEST_IDX + 1, GFP_KERNEL_CTX), -ESRCH);
        KT_EXPECT_EQ(t, cn_netlink_send(&out_msg, 0x7ffffff0, 0, GFP_KERNEL_CTX), -ECONNREFUSED);
    }
out:
    cn_del_callback(&id);
}

} // namespace

KTEST_SUITE(connector, KTEST_CASE(registry), KTEST_CASE(receive_checks), KTEST_CASE(send_to_group));
