// Generic netlink clients among the user tests: raw socket calls, a
// bound netlink socket, a request being built and attributes taken apart.
#pragma once

#include "runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/genetlink.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/unistd.h>

inline long sc(int call, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long args[6] = {a0, a1, a2, a3, a4, a5};
    return sys(__NR_socketcall, call, L(args));
}

// A bound netlink socket of the protocol, joined to `groups` (bit n-1 is
// group n), or a negative error.
inline long nl_open(int proto, u32 groups = 0, int type = SOCK_RAW)
{
    long fd = sc(SYS_SOCKET, AF_NETLINK, type, proto);
    if (fd < 0)
        return fd;
    sockaddr_nl a = {AF_NETLINK, 0, 0, groups};
    long err = sc(SYS_BIND, fd, L(&a), sizeof(a));
    if (err < 0) {
        sys_close((int)fd);
        return err;
    }
    return fd;
}

inline u32 nl_port(long fd)
{
    sockaddr_nl a = {};
    int len = sizeof(a);
    sc(SYS_GETSOCKNAME, fd, L(&a), L(&len));
    return a.nl_pid;
}

inline long send_kernel(long fd, const void *buf, size_t len)
{
    sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
    return sc(SYS_SENDTO, fd, L(buf), (long)len, 0, L(&k), sizeof(k));
}

inline long recv_nb(long fd, void *buf, size_t len) { return sc(SYS_RECV, fd, L(buf), (long)len, MSG_DONTWAIT); }

// A controller request being built.
struct request {
    union {
        nlmsghdr nlh;
        unsigned char bytes[512];
    };
    request(u16 type, u16 flags, u8 cmd, u32 seq)
    {
        memset(bytes, 0, sizeof(bytes));
        nlh.nlmsg_len = NLMSG_HDRLEN + GENL_HDRLEN;
        nlh.nlmsg_type = type;
        nlh.nlmsg_flags = (u16)(NLM_F_REQUEST | flags);
        nlh.nlmsg_seq = seq;
        genlmsghdr *g = (genlmsghdr *)(bytes + NLMSG_HDRLEN);
        g->cmd = cmd;
        g->version = 1;
    }
    void put(u16 type, const void *data, size_t len)
    {
        nlattr *a = (nlattr *)(bytes + NLMSG_ALIGN(nlh.nlmsg_len));
        a->nla_len = (u16)(NLA_HDRLEN + len);
        a->nla_type = type;
        memcpy((unsigned char *)a + NLA_HDRLEN, data, len);
        nlh.nlmsg_len = NLMSG_ALIGN(nlh.nlmsg_len) + a->nla_len;
    }
    void put_str(u16 type, const char *s) { put(type, s, strlen(s) + 1); }
    void put_u16(u16 type, u16 v) { put(type, &v, sizeof(v)); }
    void put_u32(u16 type, u32 v) { put(type, &v, sizeof(v)); }
};

// The attributes of a stream by type (the first of each), up to max.
inline void attrs(const unsigned char *data, int len, const nlattr **tb, int max)
{
    for (int i = 0; i <= max; i++)
        tb[i] = nullptr;
    while (len >= NLA_HDRLEN) {
        const nlattr *a = (const nlattr *)data;
        if (a->nla_len < NLA_HDRLEN || a->nla_len > len)
            break;
        int type = a->nla_type & NLA_TYPE_MASK;
        if (type <= max && !tb[type])
            tb[type] = a;
        int step = NLA_ALIGN(a->nla_len);
        data += step;
        len -= step;
    }
}

inline const unsigned char *payload(const nlattr *a) { return (const unsigned char *)a + NLA_HDRLEN; }
inline int payload_len(const nlattr *a) { return a->nla_len - NLA_HDRLEN; }
inline u32 get_u32(const nlattr *a)
{
    u32 v;
    memcpy(&v, payload(a), 4);
    return v;
}
inline u16 get_u16(const nlattr *a)
{
    u16 v;
    memcpy(&v, payload(a), 2);
    return v;
}

// The id of the generic netlink family `name` from the controller (the
// reply read into buf), 0 when it is not there.
inline u16 genl_family_id(long fd, const char *name, unsigned char *buf, size_t size)
{
    request r(GENL_ID_CTRL, 0, CTRL_CMD_GETFAMILY, 1);
    r.put_str(CTRL_ATTR_FAMILY_NAME, name);
    if (send_kernel(fd, r.bytes, r.nlh.nlmsg_len) != (long)r.nlh.nlmsg_len)
        return 0;
    long n = recv_nb(fd, buf, size);
    const nlmsghdr *nlh = (const nlmsghdr *)buf;
    if (n < NLMSG_HDRLEN + GENL_HDRLEN || nlh->nlmsg_type != GENL_ID_CTRL)
        return 0;
    const nlattr *tb[CTRL_ATTR_MAX + 1];
    attrs(buf + NLMSG_HDRLEN + GENL_HDRLEN, (int)nlh->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN, tb, CTRL_ATTR_MAX);
    return tb[CTRL_ATTR_FAMILY_ID] ? get_u16(tb[CTRL_ATTR_FAMILY_ID]) : 0;
}
