// IPv4 routing tables as a program sees them, as root and first process on
// lo: route messages (add, the refusals, the dump with tables above 255,
// delete), the route ioctls with their mask checks, and the /proc/net
// files route, fib_trie and fib_triestat.
#include <initializer_list>

#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/route.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>

#include "runtime/ulib.h"
#include "rtnl_client.h"

namespace {

using namespace rtnl_client;

// One route of a dump.
struct route_seen {
    u8 dst_len, table, type, scope, protocol;
    u32 dst, oif, table_attr;
};

// Dumps family 2 and reports the routes to `want` (network order) of
// length `len`; returns how many matched, -1 on a broken dump.
int find_routes(int fd, u32 seq, u32 want, int len, route_seen *seen)
{
    struct rtmsg rtm;
    memset(&rtm, 0, sizeof(rtm));
    rtm.rtm_family = AF_INET;
    int found = 0;
    bool foreign = false;
    long n = dump(fd, RTM_GETROUTE, &rtm, sizeof(rtm), seq, [&](const struct nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWROUTE) {
            foreign = true;
            return;
        }
        const struct rtmsg *m = (const struct rtmsg *)NLMSG_DATA(h);
        route_seen s;
        memset(&s, 0, sizeof(s));
        s.dst_len = m->rtm_dst_len;
        s.table = m->rtm_table;
        s.type = m->rtm_type;
        s.scope = m->rtm_scope;
        s.protocol = m->rtm_protocol;
        for_each_attr(h, sizeof(*m), [&](int type, const unsigned char *p, int) {
            u32 v;
            memcpy(&v, p, 4);
            if (type == RTA_DST)
                s.dst = v;
            else if (type == RTA_OIF)
                s.oif = v;
            else if (type == RTA_TABLE)
                s.table_attr = v;
        });
        if (s.dst == want && s.dst_len == len) {
            if (seen)
                *seen = s;
            found++;
        }
    });
    return n < 0 || foreign ? -1 : found;
}

char text[8192];

// The whole of a /proc file, NUL-terminated; its length or -1.
long read_file(const char *path)
{
    long n = ::read_file(path, text, sizeof(text));
    return n < 0 ? -1 : n;
}

struct rtmsg route_hdr(int dst_len, u8 table = RT_TABLE_MAIN)
{
    struct rtmsg rtm;
    memset(&rtm, 0, sizeof(rtm));
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = (u8)dst_len;
    rtm.rtm_table = table;
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_scope = RT_SCOPE_LINK;
    rtm.rtm_type = RTN_UNICAST;
    return rtm;
}

int route_messages_add_list_and_delete()
{
    CHECK(lo_up());
    int fd = open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    CHECK(fd >= 0);
    request r;
    u32 seq = 10;
    const u32 net = ip(10, 9, 0, 0);

    struct rtmsg rtm = route_hdr(16);
    r.start(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rtm, sizeof(rtm), ++seq);
    r.put_u32(RTA_DST, net);
    r.put_u32(RTA_OIF, 1);
    CHECK(send_and_ack(fd, r) == 0);
    // Twice: exclusive refuses, so does a plain create of the same route.
    CHECK(send_and_ack(fd, r) == -EEXIST);
    r.nlh()->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE;
    r.nlh()->nlmsg_seq = ++seq;
    CHECK(send_and_ack(fd, r) == -EEXIST);

    route_seen s;
    CHECK(find_routes(fd, ++seq, net, 16, &s) == 1);
    CHECK(s.table == RT_TABLE_MAIN && s.table_attr == RT_TABLE_MAIN);
    CHECK(s.oif == 1 && s.scope == RT_SCOPE_LINK && s.type == RTN_UNICAST && s.protocol == RTPROT_STATIC);

    CHECK(read_file("/proc/net/route") > 0);
    CHECK(contains(text, "lo\t0000090A\t00000000\t0001\t0\t0\t0\t0000FFFF"));

    // Host bits under the prefix, a type past the last, a short header.
    r.start(RTM_NEWROUTE, NLM_F_CREATE, &rtm, sizeof(rtm), ++seq);
    r.put_u32(RTA_DST, ip(10, 9, 0, 1));
    r.put_u32(RTA_OIF, 1);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    struct rtmsg bad = rtm;
    bad.rtm_type = 12;
    r.start(RTM_NEWROUTE, NLM_F_CREATE, &bad, sizeof(bad), ++seq);
    CHECK(send_and_ack(fd, r) == -EINVAL);
    for (int type : {RTM_NEWROUTE, RTM_DELROUTE}) {
        r.start(type, NLM_F_CREATE, &rtm, 8, ++seq);
        CHECK(send_and_ack(fd, r) == -EINVAL);
    }
    // A table that does not exist has nothing to delete.
    struct rtmsg other = route_hdr(16, 77);
    r.start(RTM_DELROUTE, 0, &other, sizeof(other), ++seq);
    r.put_u32(RTA_DST, net);
    CHECK(send_and_ack(fd, r) == -ESRCH);

    // A table above 255: reported as 252 with the real number beside it.
    struct rtmsg big = route_hdr(24, 0);
    r.start(RTM_NEWROUTE, NLM_F_CREATE, &big, sizeof(big), ++seq);
    r.put_u32(RTA_DST, ip(10, 7, 7, 0));
    r.put_u32(RTA_OIF, 1);
    r.put_u32(RTA_TABLE, 1000);
    CHECK(send_and_ack(fd, r) == 0);
    CHECK(find_routes(fd, ++seq, ip(10, 7, 7, 0), 24, &s) == 1);
    CHECK(s.table == RT_TABLE_COMPAT && s.table_attr == 1000);
    r.start(RTM_DELROUTE, 0, &big, sizeof(big), ++seq);
    r.put_u32(RTA_DST, ip(10, 7, 7, 0));
    r.put_u32(RTA_TABLE, 1000);
    CHECK(send_and_ack(fd, r) == 0);

    r.start(RTM_DELROUTE, 0, &rtm, sizeof(rtm), ++seq);
    r.put_u32(RTA_DST, net);
    CHECK(send_and_ack(fd, r) == 0);
    r.nlh()->nlmsg_seq = ++seq;
    CHECK(send_and_ack(fd, r) == -ESRCH);
    CHECK(find_routes(fd, ++seq, net, 16, nullptr) == 0);
    CHECK(read_file("/proc/net/route") > 0);
    CHECK(!contains(text, "0000090A"));
    sys_close(fd);
    return 0;
}

struct rtentry route_entry(u32 dst, u32 mask, const char *dev)
{
    struct rtentry rt;
    memset(&rt, 0, sizeof(rt));
    struct sockaddr_in *d = (struct sockaddr_in *)&rt.rt_dst;
    d->sin_family = AF_INET;
    d->sin_addr.s_addr = dst;
    struct sockaddr_in *m = (struct sockaddr_in *)&rt.rt_genmask;
    m->sin_family = AF_INET;
    m->sin_addr.s_addr = mask;
    rt.rt_flags = RTF_UP;
    rt.rt_dev = const_cast<char *>(dev);
    return rt;
}

int route_ioctls_add_and_delete()
{
    CHECK(lo_up());
    int fd = open_socket(AF_INET, SOCK_RAW, 1);
    CHECK(fd >= 0);
    struct rtentry rt = route_entry(ip(10, 8, 0, 0), ip(255, 255, 0, 0), "lo");
    rt.rt_metric = 3; // priority 2
    CHECK(sys(__NR_ioctl, fd, SIOCADDRT, L(&rt)) == 0);
    CHECK(read_file("/proc/net/route") > 0);
    CHECK(contains(text, "lo\t0000080A\t00000000\t0001\t0\t0\t2\t0000FFFF"));

    // Masks that are not contiguous, or that leave host bits set.
    struct rtentry holes = route_entry(ip(10, 0, 0, 0), ip(255, 0, 255, 0), "lo");
    CHECK(sys(__NR_ioctl, fd, SIOCADDRT, L(&holes)) == -EINVAL);
    struct rtentry hostbits = route_entry(ip(10, 0, 0, 1), ip(255, 255, 255, 0), "lo");
    CHECK(sys(__NR_ioctl, fd, SIOCADDRT, L(&hostbits)) == -EINVAL);
    struct rtentry family = rt;
    family.rt_dst.sa_family = 0;
    CHECK(sys(__NR_ioctl, fd, SIOCADDRT, L(&family)) == -EAFNOSUPPORT);
    struct rtentry nodev = route_entry(ip(10, 6, 0, 0), ip(255, 255, 0, 0), "nosuch0");
    CHECK(sys(__NR_ioctl, fd, SIOCADDRT, L(&nodev)) == -ENODEV);
    struct rtentry badname = route_entry(ip(10, 6, 0, 0), ip(255, 255, 0, 0), (const char *)16);
    CHECK(sys(__NR_ioctl, fd, SIOCADDRT, L(&badname)) == -EFAULT);
    CHECK(sys(__NR_ioctl, fd, SIOCADDRT, 16) == -EFAULT);
    struct rtentry nogw = route_entry(ip(10, 6, 0, 0), ip(255, 255, 0, 0), "lo");
    nogw.rt_flags |= RTF_GATEWAY;
    CHECK(sys(__NR_ioctl, fd, SIOCADDRT, L(&nogw)) == -EINVAL);

    CHECK(sys(__NR_ioctl, fd, SIOCDELRT, L(&rt)) == 0);
    CHECK(sys(__NR_ioctl, fd, SIOCDELRT, L(&rt)) == -ESRCH);
    CHECK(read_file("/proc/net/route") > 0);
    CHECK(!contains(text, "0000080A"));
    sys_close(fd);
    return 0;
}

int proc_files_list_the_tables()
{
    CHECK(lo_up());
    CHECK(read_file("/proc/net/route") > 0);
    CHECK(contains(text, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"));
    // lo's routes are local-table routes: the main table lists none.
    CHECK(!contains(text, "0000007F"));
    CHECK(read_file("/proc/net/fib_trie") > 0);
    CHECK(contains(text, "Local:\n"));
    CHECK(contains(text, "/32 host LOCAL"));
    CHECK(read_file("/proc/net/fib_triestat") > 0);
    CHECK(contains(text, "Basic info: size of leaf: 20 bytes, size of tnode: 28 bytes.\n"));
    CHECK(contains(text, "Counters:\n---------\n"));
    return 0;
}

} // namespace

CASES({"route_messages_add_list_and_delete", route_messages_add_list_and_delete},
      {"route_ioctls_add_and_delete", route_ioctls_add_and_delete},
      {"proc_files_list_the_tables", proc_files_list_the_tables})
