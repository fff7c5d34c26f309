// What the network-module tests share: loading and removing modules from
// the module directory, /proc/modules, the kernel log from a mark on, and
// links as rtnetlink describes them.  One program includes it once;
// everything is inline.
#pragma once

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_link.h>

#include "runtime/ulib.h"
#include "packet/packet_client.h"

namespace netmod_client {

using namespace rtnl_client;
using namespace packet_client;

inline const char moddir[] = "/lib/modules/3.16.0-9-vesk-686-pae/";

inline long finit_module(int fd, const char *args, int flags) { return sys(__NR_finit_module, fd, L(args), flags); }
inline long delete_module(const char *name, unsigned flags) { return sys(__NR_delete_module, L(name), (long)flags); }

inline void cat(char *dst, const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    memcpy(dst, a, la);
    memcpy(dst + la, b, lb + 1);
}

inline long load(const char *file, const char *args)
{
    char path[128];
    cat(path, moddir, file);
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = finit_module((int)fd, args, 0);
    sys_close((int)fd);
    return r;
}


inline char text[8192];

inline bool loaded(const char *name)
{
    if (read_file("/proc/modules", text, sizeof(text)) < 0)
        return false;
    size_t n = strlen(name);
    for (const char *p = text; *p;) {
        if (memcmp(p, name, n) == 0 && p[n] == ' ')
            return true;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return false;
}

// ---- the kernel log, read from a mark on
inline long kmsg_fd = -1;

inline void kmsg_mark()
{
    if (kmsg_fd < 0)
        kmsg_fd = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    sys(__NR_lseek, kmsg_fd, 0, 2 /* SEEK_END */);
}

inline bool kmsg_has(const char *needle)
{
    char rec[1024];
    long n;
    while ((n = sys_read((int)kmsg_fd, rec, sizeof(rec) - 1)) > 0 || n == -EPIPE) {
        if (n < 0)
            continue;
        rec[n] = '\0';
        if (contains(rec, needle))
            return true;
    }
    print("netmod: not in the log: ");
    print(needle);
    print("\n");
    return false;
}

// ---- links as rtnetlink describes them

struct link {
    bool found;
    int index;
    unsigned int flags;
    u32 txqlen;
    unsigned char addr[6];
    int addr_len;
    char kind[16];
    struct rtnl_link_stats64 stats;
};

inline int rtnl_socket() { return open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }

inline struct ifinfomsg link_hdr(int index = 0, unsigned int flags = 0, unsigned int change = 0)
{
    struct ifinfomsg ifm;
    memset(&ifm, 0, sizeof(ifm));
    ifm.ifi_index = index;
    ifm.ifi_flags = flags;
    ifm.ifi_change = change;
    return ifm;
}

// The link called `name`; `found` false when there is none.
inline link get_link(const char *name)
{
    link l;
    memset(&l, 0, sizeof(l));
    int fd = rtnl_socket();
    request r;
    struct ifinfomsg ifm = link_hdr();
    r.start(RTM_GETLINK, 0, &ifm, sizeof(ifm), 1);
    r.put_str(IFLA_IFNAME, name);
    if (send_raw(fd, r.buf, r.nlh()->nlmsg_len) == (long)r.nlh()->nlmsg_len && recv_raw(fd, rbuf, sizeof(rbuf)) > 0) {
        const struct nlmsghdr *h = (const struct nlmsghdr *)rbuf;
        if (h->nlmsg_type == RTM_NEWLINK) {
            const struct ifinfomsg *m = (const struct ifinfomsg *)NLMSG_DATA(h);
            l.found = true;
            l.index = m->ifi_index;
            l.flags = m->ifi_flags;
            for_each_attr(h, sizeof(struct ifinfomsg), [&](int type, const unsigned char *p, int len) {
                if (type == IFLA_TXQLEN && len == 4)
                    memcpy(&l.txqlen, p, 4);
                else if (type == IFLA_ADDRESS && len <= 6) {
                    memcpy(l.addr, p, (size_t)len);
                    l.addr_len = len;
                } else if (type == IFLA_STATS64 && len == (int)sizeof(l.stats))
                    memcpy(&l.stats, p, sizeof(l.stats));
                else if (type == IFLA_LINKINFO) {
                    const unsigned char *q = p;
                    int rem = len;
                    while (rem >= (int)NLA_HDRLEN) {
                        const struct nlattr *a = (const struct nlattr *)q;
                        if (a->nla_len < NLA_HDRLEN || a->nla_len > rem)
                            break;
                        if ((a->nla_type & 0x3fff) == IFLA_INFO_KIND && a->nla_len - NLA_HDRLEN < 16)
                            memcpy(l.kind, q + NLA_HDRLEN, a->nla_len - NLA_HDRLEN);
                        rem -= NLA_ALIGN(a->nla_len);
                        q += NLA_ALIGN(a->nla_len);
                    }
                }
            });
        }
    }
    sys_close(fd);
    return l;
}

// Sets the link's flags in `change` to those in `flags`; with `txqlen`
// not negative, its queue length too.
inline int change_link(int index, unsigned int flags, unsigned int change, int txqlen = -1)
{
    int fd = rtnl_socket();
    request r;
    struct ifinfomsg ifm = link_hdr(index, flags, change);
    r.start(RTM_NEWLINK, 0, &ifm, sizeof(ifm), 3);
    if (txqlen >= 0)
        r.put_u32(IFLA_TXQLEN, (u32)txqlen);
    int err = send_and_ack(fd, r);
    sys_close(fd);
    return err;
}

inline int set_up(int index) { return change_link(index, IFF_UP, IFF_UP); }

} // namespace netmod_client
