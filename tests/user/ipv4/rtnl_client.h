// What the user tests share to talk rtnetlink: a request builder with
// attributes, the exchange of a request for its acknowledgement, a dump,
// and a walk over a message's attributes.  The socket helpers of inet_client.h
// come with it.  One program includes it once; everything is inline.
#pragma once

#include <uapi/tovix/fib_rules.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"
#include "inet_client.h"

namespace rtnl_client {

using namespace inet_client;

// Binds to a port of the socket's own, listening to `groups`.
inline long bind_groups(int fd, u32 groups)
{
    struct sockaddr_nl sa;
    memset(&sa, 0, sizeof(sa));
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    long args[3] = {fd, L(&sa), sizeof(sa)};
    return socketcall(SYS_BIND, args);
}

// A datagram to the kernel's rtnetlink socket.
inline long send_raw(int fd, const void *buf, size_t len)
{
    struct sockaddr_nl sa;
    memset(&sa, 0, sizeof(sa));
    sa.nl_family = AF_NETLINK;
    long args[6] = {fd, L(buf), (long)len, 0, L(&sa), sizeof(sa)};
    return socketcall(SYS_SENDTO, args);
}

inline long recv_raw(int fd, void *buf, size_t len, int flags = 0)
{
    long args[6] = {fd, L(buf), (long)len, flags, 0, 0};
    return socketcall(SYS_RECVFROM, args);
}

// One request: the netlink header, the family's header record, then
// attributes appended in order.
struct request {
    alignas(4) unsigned char buf[512];
    struct nlmsghdr *nlh() { return (struct nlmsghdr *)buf; }
    void start(int type, int flags, const void *hdr, size_t hdrlen, u32 seq)
    {
        memset(buf, 0, sizeof(buf));
        nlh()->nlmsg_type = (u16)type;
        nlh()->nlmsg_flags = (u16)(NLM_F_REQUEST | flags);
        nlh()->nlmsg_seq = seq;
        memcpy(buf + NLMSG_HDRLEN, hdr, hdrlen);
        nlh()->nlmsg_len = (u32)(NLMSG_HDRLEN + hdrlen);
    }
    unsigned char *tail() { return buf + NLMSG_ALIGN(nlh()->nlmsg_len); }
    struct nlattr *put(int type, const void *data, size_t len)
    {
        struct nlattr *nla = (struct nlattr *)tail();
        nla->nla_type = (u16)type;
        nla->nla_len = (u16)(NLA_HDRLEN + len);
        if (len)
            memcpy((unsigned char *)nla + NLA_HDRLEN, data, len);
        nlh()->nlmsg_len = (u32)((unsigned char *)nla - buf) + NLA_ALIGN(nla->nla_len);
        return nla;
    }
    void put_u32(int type, u32 v) { put(type, &v, 4); }
    void put_u64(int type, u64 v) { put(type, &v, 8); }
    void put_str(int type, const char *s) { put(type, s, strlen(s) + 1); }
    struct nlattr *nest_start(int type) { return put(type, nullptr, 0); }
    void nest_end(struct nlattr *nla)
    {
        nla->nla_len = (u16)(tail() - (unsigned char *)nla);
    }
};

// Where answers land; large enough for one part of any dump.
alignas(4) inline unsigned char rbuf[32768];

// The error of the acknowledgement that answers `seq` (0 for success);
// 1000 and up when something else came.
inline int read_ack(int fd, u32 seq)
{
    long n = recv_raw(fd, rbuf, sizeof(rbuf));
    if (n < (long)NLMSG_HDRLEN)
        return 1000;
    struct nlmsghdr *nlh = (struct nlmsghdr *)rbuf;
    if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_seq != seq)
        return 1001;
    return ((struct nlmsgerr *)NLMSG_DATA(nlh))->error;
}

// Sends the request asking for an acknowledgement and returns the error
// it carries; 1002 when it could not be sent whole.
inline int send_and_ack(int fd, request &r)
{
    r.nlh()->nlmsg_flags |= NLM_F_ACK;
    if (send_raw(fd, r.buf, r.nlh()->nlmsg_len) != (long)r.nlh()->nlmsg_len)
        return 1002;
    return read_ack(fd, r.nlh()->nlmsg_seq);
}

// Sends a dump request and hands every message of the answer to fn;
// returns the number of messages, or the error the dump ended with, or
// -1000 when the answer is malformed.
template <typename F> inline long dump(int fd, int type, const void *hdr, size_t hdrlen, u32 seq, F fn)
{
    request r;
    r.start(type, NLM_F_DUMP, hdr, hdrlen, seq);
    if (send_raw(fd, r.buf, r.nlh()->nlmsg_len) != (long)r.nlh()->nlmsg_len)
        return -1000;
    long count = 0;
    for (;;) {
        long n = recv_raw(fd, rbuf, sizeof(rbuf));
        if (n <= 0)
            return -1000;
        for (struct nlmsghdr *h = (struct nlmsghdr *)rbuf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != seq)
                return -1000;
            if (h->nlmsg_type == NLMSG_DONE) {
                int err;
                memcpy(&err, NLMSG_DATA(h), sizeof(err));
                return err < 0 ? err : count;
            }
            if (h->nlmsg_type == NLMSG_ERROR)
                return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
            fn(h);
            count++;
        }
    }
}

// Walks the attributes that follow a header record of hdrlen bytes in one
// message, calling fn(type, payload, payload length) for each.
template <typename F> inline void for_each_attr(const struct nlmsghdr *h, size_t hdrlen, F fn)
{
    int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(hdrlen);
    const unsigned char *p = (const unsigned char *)NLMSG_DATA(h) + NLMSG_ALIGN(hdrlen);
    while (rem >= (int)NLA_HDRLEN) {
        const struct nlattr *a = (const struct nlattr *)p;
        if (a->nla_len < NLA_HDRLEN || a->nla_len > rem)
            return;
        fn(a->nla_type & 0x3fff, p + NLA_HDRLEN, (int)a->nla_len - (int)NLA_HDRLEN);
        rem -= NLA_ALIGN(a->nla_len);
        p += NLA_ALIGN(a->nla_len);
    }
}

// One policy rule as a dump lists it: its header and the attributes the
// tests look at.
struct rule_seen {
    struct fib_rule_hdr frh;
    u32 priority, table, src, dst;
    bool has_priority, has_src;
};

// The rules of `family` in list order, at most max; their number or the
// error the dump ended with.
inline int list_rules(int fd, u32 seq, rule_seen *out, int max, int family)
{
    struct fib_rule_hdr frh;
    memset(&frh, 0, sizeof(frh));
    frh.family = (u8)family;
    int count = 0;
    long n = dump(fd, RTM_GETRULE, &frh, sizeof(frh), seq, [&](const struct nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWRULE || count >= max)
            return;
        rule_seen &s = out[count++];
        memset(&s, 0, sizeof(s));
        memcpy(&s.frh, NLMSG_DATA(h), sizeof(s.frh));
        s.table = s.frh.table;
        for_each_attr(h, sizeof(struct fib_rule_hdr), [&](int type, const unsigned char *p, int len) {
            if (len != 4)
                return;
            if (type == FRA_PRIORITY) {
                memcpy(&s.priority, p, 4);
                s.has_priority = true;
            } else if (type == FRA_TABLE)
                memcpy(&s.table, p, 4);
            else if (type == FRA_SRC) {
                memcpy(&s.src, p, 4);
                s.has_src = true;
            } else if (type == FRA_DST)
                memcpy(&s.dst, p, 4);
        });
    });
    return n < 0 ? (int)n : count;
}

} // namespace rtnl_client
