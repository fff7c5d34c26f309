// Socket diagnostics in the kernel: the handler registry (EBUSY for a
// taken family, EINVAL beyond the table), requests dispatched through a
// real socket of protocol 4 to a test handler and to the legacy inet
// slot, the identity cookie, the memory figures in their order and the
// filter as the user attached it.  Kernel tests run in PID 1 as root.
#include <initializer_list>

#include <tovix/completion.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kthread.h>
#include <tovix/filter.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/sock_diag.h>
#include <tovix/string.h>
#include <uapi/tovix/filter.h>
#include <uapi/tovix/sock_diag.h>
#include <uapi/tovix/socket.h>

#include "genl_fixture.h"

namespace {

// No family of the image registers this one.
constexpr u8 TEST_FAMILY = 40;

// What the handler answers by request protocol: an errno of its own, or
// (DESCRIBE) a message describing the requesting socket.
constexpr u8 DESCRIBE = 7;
constexpr int HANDLER_ERR = -EXDEV;
constexpr int COMPAT_ERR = -EDOM;
enum { ATTR_MEM = 1, ATTR_FILTER = 2, ATTR_HIDDEN = 3 };

int handler_calls;

int describe_requester(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct sock *req_sk = NETLINK_CB(skb).sk;
    struct sk_buff *rep = nlmsg_new(256, GFP_KERNEL_CTX);
    if (!rep)
        return -ENOMEM;
    struct nlmsghdr *r = nlmsg_put(rep, NETLINK_CB(skb).portid, nlh->nlmsg_seq, SOCK_DIAG_BY_FAMILY,
                                   2 * sizeof(u32), 0);
    sock_diag_save_cookie(req_sk, static_cast<u32 *>(nlmsg_data(r)));
    if (sock_diag_put_meminfo(req_sk, rep, ATTR_MEM) || sock_diag_put_filterinfo(true, req_sk, rep, ATTR_FILTER) ||
        sock_diag_put_filterinfo(false, req_sk, rep, ATTR_HIDDEN)) {
        kfree_skb(rep);
        return -EMSGSIZE;
    }
    nlmsg_end(rep, r);
    int err = nlmsg_unicast(sock_net(skb->sk)->diag_nlsk, rep, NETLINK_CB(skb).portid);
    return err ? err : -EINTR;
}

int test_dump(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    handler_calls++;
    const auto *req = static_cast<const struct sock_diag_req *>(nlmsg_data(nlh));
    if (req->sdiag_family != TEST_FAMILY)
        return -EPROTO;
    return req->sdiag_protocol == DESCRIBE ? describe_requester(skb, nlh) : HANDLER_ERR;
}

int test_compat(struct sk_buff *, struct nlmsghdr *) { return COMPAT_ERR; }

const struct sock_diag_handler test_handler = {TEST_FAMILY, test_dump};
const struct sock_diag_handler rival_handler = {TEST_FAMILY, test_dump};
const struct sock_diag_handler beyond_table = {AF_MAX, test_dump};

// A request of `type` whose payload is `payload` bytes of a
// sock_diag_req (shorter payloads cut it).
int ask(nlsock &s, u16 type, u8 family, u8 protocol, size_t payload = sizeof(struct sock_diag_req),
        unsigned char *answer = nullptr, size_t answer_len = 0)
{
    union {
        struct nlmsghdr nlh;
        unsigned char bytes[64];
    } m;
    memset(&m, 0, sizeof(m));
    m.nlh.nlmsg_len = (u32)(NLMSG_HDRLEN + payload);
    m.nlh.nlmsg_type = type;
    m.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    m.nlh.nlmsg_seq = 9;
    m.bytes[NLMSG_HDRLEN] = family;
    m.bytes[NLMSG_HDRLEN + 1] = protocol;
    int n = s.send(m.bytes, m.nlh.nlmsg_len);
    if (n < 0)
        return n;
    unsigned char local[128];
    if (!answer) {
        answer = local;
        answer_len = sizeof(local);
    }
    int got = s.recv(answer, answer_len);
    if (got < (int)(NLMSG_HDRLEN + sizeof(int)))
        return 1000; // nothing came
    const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(answer);
    if (nlh->nlmsg_type != NLMSG_ERROR)
        return 2000 + nlh->nlmsg_type;
    return static_cast<const struct nlmsgerr *>(nlmsg_data(nlh))->error;
}

void registry(ktest *t)
{
    KT_EXPECT_EQ(t, sock_diag_register(&beyond_table), -EINVAL);
    sock_diag_unregister(&beyond_table); // ignored
    KT_EXPECT_EQ(t, sock_diag_register(&test_handler), 0);
    KT_EXPECT_EQ(t, sock_diag_register(&rival_handler), -EBUSY);
    KT_EXPECT_EQ(t, sock_diag_register(&test_handler), -EBUSY);
    sock_diag_unregister(&test_handler);
    // The slot is free again once its handler left.
    KT_EXPECT_EQ(t, sock_diag_register(&rival_handler), 0);
    sock_diag_unregister(&rival_handler);
}

void dispatch(ktest *t)
{
    nlsock s(t, &init_net, NETLINK_SOCK_DIAG);
    if (!s.ok())
        return;
    KT_EXPECT_EQ(t, sock_diag_register(&test_handler), 0);
    struct {
        const char *what;
        u16 type;
        u8 family;
        size_t payload;
        int answer;
        int calls;
    } cases[] = {
        {"by family, registered", SOCK_DIAG_BY_FAMILY, TEST_FAMILY, 2, HANDLER_ERR, 1},
        {"by family, longer request", SOCK_DIAG_BY_FAMILY, TEST_FAMILY, 40, HANDLER_ERR, 1},
        {"by family, 1-byte payload", SOCK_DIAG_BY_FAMILY, TEST_FAMILY, 1, -EINVAL, 0},
        {"by family, empty payload", SOCK_DIAG_BY_FAMILY, TEST_FAMILY, 0, -EINVAL, 0},
        {"family 41", SOCK_DIAG_BY_FAMILY, AF_MAX, 2, -EINVAL, 0},
        {"family 255", SOCK_DIAG_BY_FAMILY, 255, 2, -EINVAL, 0},
        {"family without handler", SOCK_DIAG_BY_FAMILY, TEST_FAMILY - 1, 2, -ENOENT, 0},
        {"type 17", 17, TEST_FAMILY, 2, -EINVAL, 0},
        {"type 21", 21, TEST_FAMILY, 2, -EINVAL, 0},
        {"legacy TCP, no handler", TCPDIAG_GETSOCK, AF_INET, 2, -EOPNOTSUPP, 0},
        {"legacy DCCP, no handler", DCCPDIAG_GETSOCK, AF_INET, 2, -EOPNOTSUPP, 0},
    };
    for (const auto &c : cases) {
        handler_calls = 0;
        int got = ask(s, c.type, c.family, 0, c.payload);
        if (got != c.answer || handler_calls != c.calls)
            ktest_fail(t, __FILE__, __LINE__, "%s: answer %d, handler calls %d", c.what, got, handler_calls);
    }

    sock_diag_register_inet_compat(test_compat);
    KT_EXPECT_EQ(t, ask(s, TCPDIAG_GETSOCK, AF_INET, 0), COMPAT_ERR);
    KT_EXPECT_EQ(t, ask(s, DCCPDIAG_GETSOCK, AF_INET, 0), COMPAT_ERR);
    sock_diag_unregister_inet_compat(test_compat);
    KT_EXPECT_EQ(t, ask(s, TCPDIAG_GETSOCK, AF_INET, 0), -EOPNOTSUPP);

    sock_diag_unregister(&test_handler);
    handler_calls = 0;
    KT_EXPECT_EQ(t, ask(s, SOCK_DIAG_BY_FAMILY, TEST_FAMILY, 0), -ENOENT);
    KT_EXPECT_EQ(t, handler_calls, 0);
}

void cookies(ktest *t)
{
    nlsock a(t, &init_net, NETLINK_SOCK_DIAG), b(t, &init_net, NETLINK_SOCK_DIAG);
    if (!a.ok() || !b.ok())
        return;
    struct sock *ska = a.get()->sk, *skb_ = b.get()->sk;
    u32 ca[2] = {1, 2};
    sock_diag_save_cookie(ska, ca);
    KT_EXPECT_EQ(t, ca[0], (u32)(unsigned long)ska);
    KT_EXPECT_EQ(t, ca[1], 0u);
    struct {
        u32 w0, w1;
        struct sock *sk;
        int answer;
    } cases[] = {
        {ca[0], ca[1], ska, 0},
        {ca[0], ca[1], skb_, -ESTALE},
        {INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE, ska, 0},
        {INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE, skb_, 0},
        {INET_DIAG_NOCOOKIE, ca[1], ska, -ESTALE},
        {ca[0], INET_DIAG_NOCOOKIE, ska, -ESTALE},
        {ca[0], 1, ska, -ESTALE},
        {ca[0] + 1, ca[1], ska, -ESTALE},
    };
    for (const auto &c : cases) {
        u32 cookie[2] = {c.w0, c.w1};
        KT_EXPECT_EQ(t, sock_diag_check_cookie(c.sk, cookie), c.answer);
    }
}

// The attribute of `type` in the reply's attributes after `hdrlen`.
const struct nlattr *find_attr(const struct nlmsghdr *nlh, int hdrlen, int type)
{
    const struct nlattr *a;
    int rem;
    nla_for_each_attr(a, reinterpret_cast<const struct nlattr *>(
                             static_cast<const unsigned char *>(nlmsg_data(nlh)) + NLMSG_ALIGN(hdrlen)),
                      nlmsg_len(nlh) - (int)NLMSG_ALIGN(hdrlen), rem)
    {
        if (nla_type(a) == type)
            return a;
    }
    return nullptr;
}

void meminfo(ktest *t)
{
    nlsock s(t, &init_net, NETLINK_SOCK_DIAG);
    if (!s.ok())
        return;
    struct sock *sk = s.get()->sk;
    // Distinct figures in every field, so that any two swapped show.
    const int rcvbuf = sk->sk_rcvbuf, sndbuf = sk->sk_sndbuf, fwd = sk->sk_forward_alloc,
              queued = sk->sk_wmem_queued, backlog = sk->sk_backlog.len;
    const int rmem = atomic_read(&sk->sk_rmem_alloc), wmem = atomic_read(&sk->sk_wmem_alloc),
              omem = atomic_read(&sk->sk_omem_alloc);
    atomic_set(&sk->sk_rmem_alloc, 300);
    atomic_set(&sk->sk_wmem_alloc, 501); // the socket's own unit is not reported
    atomic_set(&sk->sk_omem_alloc, 900);
    sk->sk_rcvbuf = 4000;
    sk->sk_sndbuf = 6000;
    sk->sk_forward_alloc = 700;
    sk->sk_wmem_queued = 800;
    sk->sk_backlog.len = 1000;

    struct sk_buff *m = alloc_skb(64, GFP_KERNEL_CTX);
    KT_EXPECT(t, m != nullptr);
    if (m) {
        KT_EXPECT_EQ(t, sock_diag_put_meminfo(sk, m, 5), 0);
        const auto *a = reinterpret_cast<const struct nlattr *>(m->data);
        KT_EXPECT_EQ(t, (int)a->nla_len, NLA_HDRLEN + 32);
        KT_EXPECT_EQ(t, nla_type(a), 5);
        const u32 want[SK_MEMINFO_VARS] = {300, 4000, 500, 6000, 700, 800, 900, 1000};
        KT_EXPECT(t, memcmp(nla_data(a), want, sizeof(want)) == 0);
        // A full message refuses a second copy and keeps its length.
        unsigned int len = m->len;
        KT_EXPECT_EQ(t, sock_diag_put_meminfo(sk, m, 5), -EMSGSIZE);
        KT_EXPECT_EQ(t, m->len, len);
        kfree_skb(m);
    }

    atomic_set(&sk->sk_rmem_alloc, rmem);
    atomic_set(&sk->sk_wmem_alloc, wmem);
    atomic_set(&sk->sk_omem_alloc, omem);
    sk->sk_rcvbuf = rcvbuf;
    sk->sk_sndbuf = sndbuf;
    sk->sk_forward_alloc = fwd;
    sk->sk_wmem_queued = queued;
    sk->sk_backlog.len = backlog;
}

int attach(struct socket *sock, std::initializer_list<sock_filter> insns)
{
    struct sock_fprog fprog = {(u16)insns.size(), const_cast<sock_filter *>(insns.begin())};
    return kernel_setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, reinterpret_cast<char *>(&fprog), sizeof(fprog));
}

void filterinfo(ktest *t)
{
    nlsock s(t, &init_net, NETLINK_SOCK_DIAG);
    if (!s.ok())
        return;
    struct sock *sk = s.get()->sk;
    struct sk_buff *m = alloc_skb(128, GFP_KERNEL_CTX);
    if (!m)
        return;
    // No filter: nothing appended either way it is asked.
    KT_EXPECT_EQ(t, sock_diag_put_filterinfo(true, sk, m, 2), 0);
    KT_EXPECT_EQ(t, m->len, 0u);
    // Not to be reported: an empty attribute.
    KT_EXPECT_EQ(t, sock_diag_put_filterinfo(false, sk, m, 3), 0);
    KT_EXPECT_EQ(t, m->len, (unsigned)NLA_HDRLEN);

    // Accepts everything: the answers of the describing request pass it.
    const sock_filter prog[] = {
        {BPF_LD | BPF_W | BPF_LEN, 0, 0, 0},
        {BPF_JMP | BPF_JGE | BPF_K, 0, 1, 16},
        {BPF_RET | BPF_K, 0, 0, 0xffff},
        {BPF_RET | BPF_K, 0, 0, 0x7777},
    };
    KT_EXPECT_EQ(t, attach(s.get(), {prog[0], prog[1], prog[2], prog[3]}), 0);
    skb_trim(m, 0);
    KT_EXPECT_EQ(t, sock_diag_put_filterinfo(true, sk, m, 2), 0);
    const auto *a = reinterpret_cast<const struct nlattr *>(m->data);
    KT_EXPECT_EQ(t, (int)a->nla_len, NLA_HDRLEN + (int)sizeof(prog));
    KT_EXPECT(t, memcmp(nla_data(a), prog, sizeof(prog)) == 0);
    KT_EXPECT_EQ(t, sock_diag_put_filterinfo(false, sk, m, 3), 0);
    // No room for the program: refused, the message as it was.
    while (skb_tailroom(m) >= (int)(NLA_HDRLEN + sizeof(prog)))
        skb_put(m, 4);
    unsigned int len = m->len;
    KT_EXPECT_EQ(t, sock_diag_put_filterinfo(true, sk, m, 2), -EMSGSIZE);
    KT_EXPECT_EQ(t, m->len, len);
    kfree_skb(m);

    // The same helpers through a request: the handler describes the socket
    // that asked, and its cookie names that socket.
    KT_EXPECT_EQ(t, sock_diag_register(&test_handler), 0);
    unsigned char answer[512];
    KT_EXPECT_EQ(t, ask(s, SOCK_DIAG_BY_FAMILY, TEST_FAMILY, DESCRIBE, 2, answer, sizeof(answer)),
                 2000 + SOCK_DIAG_BY_FAMILY);
    sock_diag_unregister(&test_handler);
    const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(answer);
    if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return;
    KT_EXPECT_EQ(t, nlh->nlmsg_seq, 9u);
    KT_EXPECT_EQ(t, sock_diag_check_cookie(sk, static_cast<const u32 *>(nlmsg_data(nlh))), 0);
    const struct nlattr *mem = find_attr(nlh, 8, ATTR_MEM), *flt = find_attr(nlh, 8, ATTR_FILTER),
                        *hidden = find_attr(nlh, 8, ATTR_HIDDEN);
    KT_EXPECT(t, mem && flt && hidden);
    if (!mem || !flt || !hidden)
        return;
    KT_EXPECT_EQ(t, nla_len(mem), 32);
    KT_EXPECT_EQ(t, static_cast<const u32 *>(nla_data(mem))[SK_MEMINFO_RCVBUF], (u32)sk->sk_rcvbuf);
    KT_EXPECT_EQ(t, static_cast<const u32 *>(nla_data(mem))[SK_MEMINFO_SNDBUF], (u32)sk->sk_sndbuf);
    KT_EXPECT_EQ(t, nla_len(flt), (int)sizeof(prog));
    KT_EXPECT(t, memcmp(nla_data(flt), prog, sizeof(prog)) == 0);
    KT_EXPECT_EQ(t, nla_len(hidden), 0);
}

// ---- a handler in use is not taken away

constexpr u8 BLOCKING_FAMILY = 38;
DECLARE_COMPLETION(handler_entered);
DECLARE_COMPLETION(handler_go);
DECLARE_COMPLETION(request_answered);
DECLARE_COMPLETION(unregister_returned);
bool unregistered;
bool unregistered_while_inside;
int blocking_answer;

int blocking_dump(struct sk_buff *, struct nlmsghdr *)
{
    complete(&handler_entered);
    wait_for_completion(&handler_go);
    unregistered_while_inside = READ_ONCE(unregistered);
    return HANDLER_ERR;
}

const struct sock_diag_handler blocking_handler = {BLOCKING_FAMILY, blocking_dump};

int requester(void *arg)
{
    blocking_answer = ask(*static_cast<nlsock *>(arg), SOCK_DIAG_BY_FAMILY, BLOCKING_FAMILY, 0);
    complete(&request_answered);
    return 0;
}

bool unregister_started;

int unregisterer(void *)
{
    WRITE_ONCE(unregister_started, true);
    sock_diag_unregister(&blocking_handler);
    WRITE_ONCE(unregistered, true);
    complete(&unregister_returned);
    return 0;
}

// Unregistering waits for the request inside the handler (with more CPUs
// than one the unregistering thread really runs meanwhile).
void unregister_waits_for_handler(ktest *t)
{
    nlsock s(t, &init_net, NETLINK_SOCK_DIAG);
    if (!s.ok())
        return;
    KT_EXPECT_EQ(t, sock_diag_register(&blocking_handler), 0);
    unregistered = unregistered_while_inside = false;
    struct task_struct *r = kthread_run(requester, &s, "diag_req");
    KT_EXPECT(t, !IS_ERR(r));
    if (IS_ERR(r)) {
        sock_diag_unregister(&blocking_handler);
        return;
    }
    wait_for_completion(&handler_entered);
    unregister_started = false;
    struct task_struct *u = kthread_create(unregisterer, nullptr, "diag_unreg");
    KT_EXPECT(t, !IS_ERR(u));
    if (IS_ERR(u)) {
        unregisterer(nullptr);
    } else {
        get_task_struct(u);
        wake_up_process(u);
        // The handler goes on once the other thread has either returned
        // (wrongly) or gone to sleep inside the unregistering.
        while (!READ_ONCE(unregistered) && (!READ_ONCE(unregister_started) || u->state == TASK_RUNNING))
            cond_resched();
        put_task_struct(u);
    }
    complete(&handler_go);
    wait_for_completion(&request_answered);
    wait_for_completion(&unregister_returned);
    KT_EXPECT_EQ(t, blocking_answer, HANDLER_ERR);
    KT_EXPECT(t, !unregistered_while_inside);
    KT_EXPECT_EQ(t, ask(s, SOCK_DIAG_BY_FAMILY, BLOCKING_FAMILY, 0), -ENOENT);
}

} // namespace

KTEST_SUITE(sock_diag, KTEST_CASE(registry), KTEST_CASE(dispatch), KTEST_CASE(cookies), KTEST_CASE(meminfo),
            KTEST_CASE(filterinfo), KTEST_CASE(unregister_waits_for_handler));
