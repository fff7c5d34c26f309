// Generic netlink from kernel tests through real sockets: a bound
// netlink socket made in the kernel, and a request being built.  Requests
// take the path a user program's take.
#pragma once

#include <tovix/genetlink.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <uapi/tovix/genetlink.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>

// ---- a netlink socket of the kernel, bound, released at scope end

class nlsock {
public:
    explicit nlsock(ktest *t, struct net *net = &init_net, int protocol = NETLINK_GENERIC) : t_(t)
    {
        int err = __sock_create(net, PF_NETLINK, SOCK_RAW, protocol, &sock_, 1);
        KT_EXPECT_EQ(t, err, 0);
        if (err) {
            sock_ = nullptr;
            return;
        }
        struct sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
        KT_EXPECT_EQ(t, kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
        struct sockaddr_nl me = {};
        int len = sizeof(me);
        KT_EXPECT_EQ(t, kernel_getsockname(sock_, reinterpret_cast<struct sockaddr *>(&me), &len), 0);
        port_ = me.nl_pid;
    }
    ~nlsock()
    {
        if (sock_)
            sock_release(sock_);
    }
    nlsock(const nlsock &) = delete;
    nlsock &operator=(const nlsock &) = delete;

    // Closes the socket now: its port is gone.
    void release()
    {
        if (sock_)
            sock_release(sock_);
        sock_ = nullptr;
    }

    bool ok() const { return sock_ != nullptr; }
    u32 port() const { return port_; }
    struct socket *get() const { return sock_; }

    int join(unsigned int group)
    {
        int g = static_cast<int>(group);
        return kernel_setsockopt(sock_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, reinterpret_cast<char *>(&g), sizeof(g));
    }

    // Sends len bytes to the kernel; the answer is queued when it returns.
    int send(const void *data, size_t len)
    {
        struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        struct msghdr msg = {};
        struct kvec v = {const_cast<void *>(data), len};
        msg.msg_name = &kernel;
        msg.msg_namelen = sizeof(kernel);
        return kernel_sendmsg(sock_, &msg, &v, 1, len);
    }

    // One datagram (several messages, for a dump part); -EAGAIN for none.
    int recv(void *buf, size_t len)
    {
        struct msghdr msg = {};
        struct kvec v = {buf, len};
        return kernel_recvmsg(sock_, &msg, &v, 1, len, MSG_DONTWAIT);
    }

private:
    ktest *t_;
    struct socket *sock_ = nullptr;
    u32 port_ = 0;
};

// A generic netlink request being built: header, generic header, the
// family's header room, attributes.
struct genl_request {
    union {
        struct nlmsghdr nlh;
        unsigned char bytes[512];
    };
    genl_request(u16 type, u16 flags, u8 cmd, u8 version = 1, unsigned int hdrsize = 0, u32 seq = 77)
    {
        memset(bytes, 0, sizeof(bytes));
        nlh.nlmsg_type = type;
        nlh.nlmsg_flags = static_cast<u16>(NLM_F_REQUEST | flags);
        nlh.nlmsg_seq = seq;
        nlh.nlmsg_len = static_cast<u32>(NLMSG_HDRLEN + NLMSG_ALIGN(GENL_HDRLEN + hdrsize));
        struct genlmsghdr *g = reinterpret_cast<struct genlmsghdr *>(bytes + NLMSG_HDRLEN);
        g->cmd = cmd;
        g->version = version;
    }
    void *userhdr() { return bytes + NLMSG_HDRLEN + GENL_HDRLEN; }
    void put(u16 type, const void *data, size_t len)
    {
        struct nlattr *a = reinterpret_cast<struct nlattr *>(bytes + NLMSG_ALIGN(nlh.nlmsg_len));
        a->nla_len = static_cast<u16>(NLA_HDRLEN + len);
        a->nla_type = type;
        memcpy(reinterpret_cast<unsigned char *>(a) + NLA_HDRLEN, data, len);
        nlh.nlmsg_len = NLMSG_ALIGN(nlh.nlmsg_len) + a->nla_len;
    }
    void put_u16(u16 type, u16 v) { put(type, &v, sizeof(v)); }
    void put_u32(u16 type, u32 v) { put(type, &v, sizeof(v)); }
    void put_str(u16 type, const char *s) { put(type, s, strlen(s) + 1); }
};

// The error an NLMSG_ERROR answer carries (0 for an acknowledgement), or
// 1 when the answer is something else, 2 when nothing came; the answer
// lands in buf.
inline int genl_answer_error(nlsock &s, void *buf, size_t len)
{
    int n = s.recv(buf, len);
    if (n < static_cast<int>(NLMSG_HDRLEN + sizeof(int)))
        return 2;
    const struct nlmsghdr *nlh = static_cast<const struct nlmsghdr *>(buf);
    if (nlh->nlmsg_type != NLMSG_ERROR)
        return 1;
    return static_cast<const struct nlmsgerr *>(nlmsg_data(nlh))->error;
}

// Sends the request with NLM_F_ACK and answers its error.
inline int genl_ask(nlsock &s, genl_request &r, void *buf, size_t len)
{
    r.nlh.nlmsg_flags |= NLM_F_ACK;
    int n = s.send(r.bytes, r.nlh.nlmsg_len);
    if (n < 0)
        return n;
    return genl_answer_error(s, buf, len);
}
