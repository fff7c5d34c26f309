// SETovix and sockets: the class every (family, type, protocol) gets, the
// port and node checks of bind and connect, Unix connect and send between
// labelled sockets, the peer's context through SO_PEERSEC and
// SCM_SECURITY, and the per-message Netlink permissions; then, under a
// variant of the test policy with "always_check_network", datagrams on lo
// refused by the interface, node and peer rules.  The domains are
// policy/setovix/test/net.tp's: confined steps run in children that enter
// one (stxp::in_domain), and the unconfined case process labels sockets it
// makes itself through /proc/self/attr/sockcreate.  Each refusal is
// checked with its answer and its "avc:  denied" record.
#include "../runtime/ulib.h"
#include "../ipv4/inet_client.h"
#include "stxp.h"

#include <uapi/tovix/audit.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/un.h>

using namespace inet_client;

namespace {

// ---- sockets

long call(int op, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    long args[6] = {a, b, c, d, e, f};
    return socketcall(op, args);
}

struct fd_guard {
    int fd;
    explicit fd_guard(long v) : fd((int)v) {}
    ~fd_guard()
    {
        if (fd >= 0)
            sys_close(fd);
    }
};

// Sockets the case process makes get this type ("" = its own).
long sockcreate(const char *type)
{
    char ctx[128];
    if (!*type)
        return stxp::write_exact("/proc/self/attr/sockcreate", "", 0) < 0 ? -1 : 0;
    stxp::context_of(type, true, ctx, sizeof(ctx));
    return stxp::write_exact("/proc/self/attr/sockcreate", ctx, strlen(ctx)) < 0 ? -1 : 0;
}

long labelled_socket(const char *type, int family, int stype, int protocol = 0)
{
    if (sockcreate(type))
        return -1;
    long fd = open_socket(family, stype, protocol);
    sockcreate("");
    return fd;
}

struct sockaddr_in v4(u32 addr, u16 port)
{
    struct sockaddr_in sin = to_addr(addr);
    sin.sin_port = bswap16(port);
    return sin;
}

constexpr u8 V6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 V6_BAD_NODE[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u32 BAD_NODE = ip(10, 77, 0, 1);

// An abstract Unix address (no file), its length.
struct sockaddr_un unix_addr(const char *name, int *len)
{
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    size_t n = strlen(name);
    memcpy(sun.sun_path + 1, name, n);
    *len = (int)(sizeof(sun.sun_family) + 1 + n);
    return sun;
}

// The child's exit status carries a call's errno (0 for success).
int code_of(long rc) { return rc < 0 ? (int)(-rc) & 0xff : 0; }
bool exited_errno(int status, int err) { return exited_with(status, err); }

// ---- the class table: a domain without sockets is refused each create,
// and the record names the class.

struct class_row {
    int family, type, protocol;
    const char *tclass;
};

constexpr class_row kClasses[] = {
    {AF_UNIX, SOCK_STREAM, 0, "unix_stream_socket"},
    {AF_UNIX, SOCK_SEQPACKET, 0, "unix_stream_socket"},
    {AF_UNIX, SOCK_DGRAM, 0, "unix_dgram_socket"},
    {AF_INET, SOCK_STREAM, 0, "tcp_socket"},
    {AF_INET, SOCK_STREAM, 132, "rawip_socket"},
    {AF_INET, SOCK_DGRAM, 0, "udp_socket"},
    {AF_INET, SOCK_DGRAM, 136, "rawip_socket"},
    {AF_INET, SOCK_RAW, 1, "rawip_socket"},
    {AF_INET6, SOCK_STREAM, 6, "tcp_socket"},
    {AF_INET6, SOCK_DGRAM, 17, "udp_socket"},
    {AF_INET6, SOCK_DCCP, 0, "dccp_socket"},
    {AF_NETLINK, SOCK_RAW, 0, "netlink_route_socket"},
    {AF_NETLINK, SOCK_RAW, 3, "netlink_firewall_socket"},
    {AF_NETLINK, SOCK_RAW, 4, "netlink_tcpdiag_socket"},
    {AF_NETLINK, SOCK_RAW, 5, "netlink_zklog_socket"},
    {AF_NETLINK, SOCK_RAW, 6, "netlink_xfrm_socket"},
    {AF_NETLINK, SOCK_RAW, 7, "netlink_setovix_socket"},
    {AF_NETLINK, SOCK_RAW, 9, "netlink_audit_socket"},
    {AF_NETLINK, SOCK_RAW, 13, "netlink_ip6fw_socket"},
    {AF_NETLINK, SOCK_RAW, 14, "netlink_dnrt_socket"},
    {AF_NETLINK, SOCK_RAW, 15, "netlink_kobject_uevent_socket"},
    {AF_NETLINK, SOCK_RAW, 16, "netlink_socket"},
    {AF_PACKET, SOCK_RAW, 0, "packet_socket"},
    {AF_KEY, SOCK_RAW, 2, "key_socket"},
    {AF_APPLETALK, SOCK_DGRAM, 0, "appletalk_socket"},
    {3, SOCK_DGRAM, 0, "socket"},
};
constexpr int kClassCount = sizeof(kClasses) / sizeof(kClasses[0]);

int create_every_class(void *)
{
    int bad = 0;
    for (const class_row &r : kClasses) {
        long fd = open_socket(r.family, r.type, r.protocol);
        if (fd != -EACCES)
            bad++;
        if (fd >= 0)
            sys_close((int)fd);
    }
    return bad;
}

int class_table()
{
    CHECK(stxp::set_enforcing(1) == 0);
    stxp::mark();
    CHECK(exited_with(stxp::in_domain("net_nosock_t", create_every_class, nullptr), 0));
    for (const class_row &r : kClasses)
        if (stxp::denials("net_nosock_t", "create", r.tclass) < 1) {
            print("class_table: no create denial for ");
            print(r.tclass);
            print("\n");
            return 2;
        }
    // Permissive: the same refusal answers with a socket and is recorded
    // once however often it is asked.
    CHECK(stxp::set_enforcing(0) == 0);
    stxp::mark();
    static const class_row udp = {AF_INET, SOCK_DGRAM, 0, "udp_socket"};
    auto twice = [](void *) -> int {
        int bad = 0;
        for (int i = 0; i < 2; i++) {
            long fd = open_socket(udp.family, udp.type, udp.protocol);
            bad += fd < 0;
            if (fd >= 0)
                sys_close((int)fd);
        }
        return bad;
    };
    CHECK(exited_with(stxp::in_domain("net_nosock_t", twice, nullptr), 0));
    CHECK(stxp::denials("net_nosock_t", "create", "udp_socket") == 1);
    CHECK(stxp::set_enforcing(1) == 0);
    return 0;
}

// ---- bind and connect

struct bind_row {
    const char *what;
    int family, type;
    u32 addr4;
    const u8 *addr6;
    u16 port;
    int err;
    const char *perm; // the refused permission
};

int local_range_low()
{
    char buf[64];
    long n = read_file("/proc/sys/net/ipv4/ip_local_port_range", buf, sizeof(buf) - 1);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    long v = 0;
    for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return (int)v;
}

const bind_row kBinds[] = {
    {"udp reserved port of net_port_t", AF_INET, SOCK_DGRAM, LOOPBACK, nullptr, 4097, EACCES, "name_bind"},
    {"tcp reserved port of net_port_t", AF_INET, SOCK_STREAM, LOOPBACK, nullptr, 4097, EACCES, "name_bind"},
    {"udp port_t below the range", AF_INET, SOCK_DGRAM, LOOPBACK, nullptr, 5000, 0, nullptr},
    {"udp net_port_t inside the range: node only", AF_INET, SOCK_DGRAM, LOOPBACK, nullptr, 40001, 0, nullptr},
    {"udp port 0: node only", AF_INET, SOCK_DGRAM, LOOPBACK, nullptr, 0, 0, nullptr},
    {"udp refused node", AF_INET, SOCK_DGRAM, BAD_NODE, nullptr, 0, EACCES, "node_bind"},
    {"tcp refused node", AF_INET, SOCK_STREAM, BAD_NODE, nullptr, 0, EACCES, "node_bind"},
    {"v6 udp reserved port", AF_INET6, SOCK_DGRAM, 0, V6_LOOPBACK, 4097, EACCES, "name_bind"},
    {"v6 udp refused node", AF_INET6, SOCK_DGRAM, 0, V6_BAD_NODE, 0, EACCES, "node_bind"},
};

int bind_one(void *p)
{
    const bind_row &r = *static_cast<const bind_row *>(p);
    fd_guard s(open_socket(r.family, r.type, 0));
    if (s.fd < 0)
        return 200;
    if (r.family == AF_INET) {
        struct sockaddr_in a = v4(r.addr4, r.port);
        return code_of(call(SYS_BIND, s.fd, L(&a), sizeof(a)));
    }
    struct sockaddr_in6 a = to_addr6(*reinterpret_cast<const u8(*)[16]>(r.addr6), r.port);
    return code_of(call(SYS_BIND, s.fd, L(&a), sizeof(a)));
}

int name_and_node_binds()
{
    // The inside-the-range row needs 40001 inside it.
    CHECK(local_range_low() > 0 && local_range_low() <= 40001);
    CHECK(stxp::set_enforcing(1) == 0);
    for (const bind_row &r : kBinds) {
        stxp::mark();
        int st = stxp::in_domain("net_bind_t", bind_one, const_cast<bind_row *>(&r));
        const char *tclass = r.type == SOCK_STREAM ? "tcp_socket" : "udp_socket";
        if (!exited_errno(st, r.err) || (r.perm && stxp::denials("net_bind_t", r.perm, tclass) != 1)) {
            print("name_and_node_binds: ");
            print(r.what);
            print_num(" status", st);
            return 2;
        }
    }
    return 0;
}

int connect_one(void *p)
{
    long which = (long)p;
    if (which == 2) { // an IPv6 address cut to 20 bytes
        fd_guard s(open_socket(AF_INET6, SOCK_STREAM, 0));
        struct sockaddr_in6 a = to_addr6(V6_LOOPBACK, 5000);
        return code_of(call(SYS_CONNECT, s.fd, L(&a), 20));
    }
    fd_guard s(open_socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_in a = v4(LOOPBACK, which == 0 ? 4097 : 5000);
    return code_of(call(SYS_CONNECT, s.fd, L(&a), sizeof(a)));
}

int name_connect()
{
    CHECK(lo_up());
    CHECK(stxp::set_enforcing(1) == 0);
    stxp::mark();
    CHECK(exited_errno(stxp::in_domain("net_bind_t", connect_one, (void *)0), EACCES));
    CHECK(stxp::denials("net_bind_t", "name_connect", "tcp_socket") == 1);
    // Allowed: the connection itself is refused, nobody listens.
    int st = stxp::in_domain("net_bind_t", connect_one, (void *)1);
    if (!exited_errno(st, ECONNREFUSED))
        print_num("name_connect: allowed connect status", st);
    CHECK(exited_errno(st, ECONNREFUSED));
    CHECK(exited_errno(stxp::in_domain("net_bind_t", connect_one, (void *)2), EINVAL));
    return 0;
}

// ---- Unix sockets

struct unix_step {
    int type;
    const char *name;
};

int unix_reach(void *p)
{
    const unix_step &u = *static_cast<const unix_step *>(p);
    fd_guard s(open_socket(AF_UNIX, u.type, 0));
    if (s.fd < 0)
        return 200;
    int len;
    struct sockaddr_un a = unix_addr(u.name, &len);
    if (u.type == SOCK_STREAM)
        return code_of(call(SYS_CONNECT, s.fd, L(&a), len));
    return code_of(call(SYS_SENDTO, s.fd, L("x"), 1, 0, L(&a), len));
}

int unix_connectto_sendto()
{
    CHECK(stxp::set_enforcing(1) == 0);
    // Both ends made by the case process, labelled net_ok_t.
    fd_guard listener(labelled_socket("net_ok_t", AF_UNIX, SOCK_STREAM));
    fd_guard receiver(labelled_socket("net_ok_t", AF_UNIX, SOCK_DGRAM));
    CHECK(listener.fd >= 0 && receiver.fd >= 0);
    int len;
    struct sockaddr_un a = unix_addr("stxnet-stream", &len);
    CHECK(call(SYS_BIND, listener.fd, L(&a), len) == 0);
    CHECK(call(SYS_LISTEN, listener.fd, 8) == 0);
    struct sockaddr_un d = unix_addr("stxnet-dgram", &len);
    CHECK(call(SYS_BIND, receiver.fd, L(&d), len) == 0);
    unix_step stream = {SOCK_STREAM, "stxnet-stream"}, dgram = {SOCK_DGRAM, "stxnet-dgram"};
    struct row {
        const char *domain;
        unix_step *step;
        int err;
        const char *perm, *tclass;
    } rows[] = {
        {"net_ok_t", &stream, 0, nullptr, nullptr},
        {"net_bind_t", &stream, EACCES, "connectto", "unix_stream_socket"},
        {"net_ok_t", &dgram, 0, nullptr, nullptr},
        {"net_bind_t", &dgram, EACCES, "sendto", "unix_dgram_socket"},
    };
    for (const row &r : rows) {
        stxp::mark();
        int st = stxp::in_domain(r.domain, unix_reach, r.step);
        CHECK(exited_errno(st, r.err));
        if (r.perm)
            CHECK(stxp::denials(r.domain, r.perm, r.tclass) == 1);
    }
    return 0;
}

// SO_PEERSEC: an accepted connection knows its client's context and the
// client the server side's; too small a buffer is told the length; a
// UDP socket has no peer label.
int peersec_stream()
{
    fd_guard listener(open_socket(AF_UNIX, SOCK_STREAM, 0)); // kernel_t
    CHECK(listener.fd >= 0);
    int len;
    struct sockaddr_un a = unix_addr("stxnet-peer", &len);
    CHECK(call(SYS_BIND, listener.fd, L(&a), len) == 0);
    CHECK(call(SYS_LISTEN, listener.fd, 8) == 0);
    fd_guard client(labelled_socket("net_ok_t", AF_UNIX, SOCK_STREAM));
    CHECK(client.fd >= 0);
    CHECK(call(SYS_CONNECT, client.fd, L(&a), len) == 0);
    fd_guard server(call(SYS_ACCEPT, listener.fd, 0, 0));
    CHECK(server.fd >= 0);

    char ctx[256];
    int optlen = sizeof(ctx);
    memset(ctx, 0, sizeof(ctx));
    CHECK(getopt(server.fd, SOL_SOCKET, SO_PEERSEC, ctx, &optlen) == 0);
    CHECK(streq(ctx, "system_u:system_r:net_ok_t"));
    CHECK(optlen == (int)strlen(ctx) + 1);
    optlen = sizeof(ctx);
    memset(ctx, 0, sizeof(ctx));
    CHECK(getopt(client.fd, SOL_SOCKET, SO_PEERSEC, ctx, &optlen) == 0);
    CHECK(streq(ctx, "system_u:system_r:kernel_t"));
    int small = 4;
    CHECK(getopt(server.fd, SOL_SOCKET, SO_PEERSEC, ctx, &small) == -ERANGE);
    CHECK(small == (int)strlen("system_u:system_r:net_ok_t") + 1);
    fd_guard udp(open_socket(AF_INET, SOCK_DGRAM, 0));
    optlen = sizeof(ctx);
    CHECK(getopt(udp.fd, SOL_SOCKET, SO_PEERSEC, ctx, &optlen) == -ENOPROTOOPT);
    return 0;
}

// SCM_SECURITY: a datagram carries its sender's context to a receiver
// that asked for it.
int scm_security()
{
    fd_guard receiver(open_socket(AF_UNIX, SOCK_DGRAM, 0));
    fd_guard sender(labelled_socket("net_ok_t", AF_UNIX, SOCK_DGRAM));
    CHECK(receiver.fd >= 0 && sender.fd >= 0);
    CHECK(set_int(receiver.fd, SOL_SOCKET, SO_PASSSEC, 1) == 0);
    int len;
    struct sockaddr_un a = unix_addr("stxnet-scm", &len);
    CHECK(call(SYS_BIND, receiver.fd, L(&a), len) == 0);
    CHECK(call(SYS_SENDTO, sender.fd, L("hello"), 5, 0, L(&a), len) == 5);
    char data[16], ctl[256];
    struct iovec iov = {data, sizeof(data)};
    struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl));
    CHECK(recv_msg(receiver.fd, &m) == 5);
    bool found = false;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_SECURITY) {
            const char *text = (const char *)CMSG_DATA(c);
            size_t n = c->cmsg_len - CMSG_LEN(0);
            const char *want = "system_u:system_r:net_ok_t";
            found = n >= strlen(want) && memcmp(text, want, strlen(want)) == 0;
        }
    CHECK(found);
    return 0;
}

// ---- Netlink messages: read types pass, write types and relays are
// refused, an unknown type is refused in enforcing mode and only recorded
// in permissive mode.

struct nl_row {
    int protocol;
    u16 type;
    int err; // enforcing
    const char *perm, *tclass;
    size_t len = 0; // bytes sent; 0: a whole message
};

constexpr nl_row kNetlink[] = {
    {NETLINK_ROUTE, RTM_GETLINK, 0, nullptr, nullptr},
    {NETLINK_ROUTE, RTM_NEWROUTE, EACCES, "nlmsg_write", "netlink_route_socket"},
    {NETLINK_ROUTE, 99, EINVAL, nullptr, nullptr},
    {NETLINK_AUDIT, 1150, EACCES, "nlmsg_relay", "netlink_audit_socket"},
    {NETLINK_AUDIT, 1001, EACCES, "nlmsg_write", "netlink_audit_socket"},
    // Shorter than a message header: refused in either mode.
    {NETLINK_ROUTE, RTM_GETLINK, EINVAL, nullptr, nullptr, 8},
};

int netlink_one(void *p)
{
    const nl_row &r = *static_cast<const nl_row *>(p);
    fd_guard s(open_socket(AF_NETLINK, SOCK_RAW, r.protocol));
    if (s.fd < 0)
        return 200;
    struct {
        struct nlmsghdr h;
        u8 body[64];
    } msg;
    memset(&msg, 0, sizeof(msg));
    msg.h.nlmsg_len = sizeof(msg);
    msg.h.nlmsg_type = r.type;
    msg.h.nlmsg_flags = NLM_F_REQUEST;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    size_t len = r.len ? r.len : sizeof(msg);
    long rc = call(SYS_SENDTO, s.fd, L(&msg), len, 0, L(&kernel), sizeof(kernel));
    return rc == (long)len ? 0 : code_of(rc);
}

int netlink_tables()
{
    for (int enforcing = 1; enforcing >= 0; enforcing--) {
        CHECK(stxp::set_enforcing(enforcing) == 0);
        for (const nl_row &r : kNetlink) {
            stxp::mark();
            int st = stxp::in_domain("net_nl_t", netlink_one, const_cast<nl_row *>(&r));
            int err = enforcing || r.len ? r.err : 0;
            if (!exited_errno(st, err)) {
                print_num("netlink_tables: type", r.type);
                print_num("netlink_tables: status", st);
                return 2;
            }
            if (r.perm && enforcing)
                CHECK(stxp::denials("net_nl_t", r.perm, r.tclass) == 1);
            if (r.type == 99)
                CHECK(contains(stxp::collected(), "unrecognized netlink message type=99 for sclass=30"));
        }
    }
    CHECK(stxp::set_enforcing(1) == 0);
    return 0;
}

// ---- labelled IPsec through the test key manager: a TCP connection on
// lo whose two directions ride states labelled with each end's domain;
// each end learns the other's label from the states, not from a socket.

const char *const KM_CTL = "/sys/kernel/debug/xfrm_test_km/ctl";

bool km_ready()
{
    long fd = sys_open(KM_CTL, O_WRONLY);
    if (fd < 0) {
        sys_mkdir("/sys/kernel", 0755);
        sys_mkdir("/sys/kernel/debug", 0755);
        if (sys(__NR_mount, L("none"), L("/sys/kernel/debug"), L("debugfs"), 0, 0) != 0)
            return false;
        fd = sys_open(KM_CTL, O_WRONLY);
    }
    if (fd < 0)
        return false;
    sys_close((int)fd);
    // The test image's transform types and modes (once a boot).
    const char *const once_only[] = {"test-types", "test-modes"};
    for (const char *once : once_only) {
        long rc = write_text_file(KM_CTL, once);
        if (rc < 0 && rc != -EALREADY)
            return false;
    }
    return true;
}

int labelled_connection();

int ipsec_peer_labels()
{
    CHECK(lo_up());
    CHECK(km_ready());
    CHECK(stxp::set_enforcing(1) == 0);
    // IPv6: its connect labels the flow with the socket's SID, which is
    // what picks the state.
    const char *lines[] = {
        "state-add family=10 proto=50 spi=0x300 dst=::1 src=::1 mode=0 reqid=7 key=0x1234 "
        "ctx=system_u:system_r:net_ok_t",
        "state-add family=10 proto=50 spi=0x301 dst=::1 src=::1 mode=0 reqid=7 key=0x1234 "
        "ctx=system_u:system_r:net_bind_t",
        "policy-add family=10 dir=1 action=0 tproto=50 tmode=0 treqid=7 dst=::1 src=::1 sel=1 "
        "ctx=system_u:system_r:net_ok_t",
        "policy-add family=10 dir=0 action=0 tproto=50 tmode=0 treqid=7 dst=::1 src=::1 sel=1 "
        "ctx=system_u:system_r:net_ok_t",
    };
    for (const char *line : lines)
        CHECK(write_text_file(KM_CTL, line) > 0);
    // A label that is no context is refused.
    CHECK(write_text_file(KM_CTL, "state-add family=10 proto=50 spi=0x302 dst=::1 src=::1 mode=0 reqid=8 "
                                  "ctx=system_u:system_r:no_such_t") == -EINVAL);

    CHECK(labelled_connection() == 0);
    CHECK(write_text_file(KM_CTL, "policy-flush") > 0);
    CHECK(write_text_file(KM_CTL, "state-flush") > 0);
    return 0;
}

// The connection of ipsec_peer_labels, closed before its states go.
int labelled_connection()
{
    fd_guard listener(labelled_socket("net_bind_t", AF_INET6, SOCK_STREAM));
    fd_guard client(labelled_socket("net_ok_t", AF_INET6, SOCK_STREAM));
    CHECK(listener.fd >= 0 && client.fd >= 0);
    struct sockaddr_in6 a = to_addr6(V6_LOOPBACK, 0);
    int alen = sizeof(a);
    CHECK(call(SYS_BIND, listener.fd, L(&a), sizeof(a)) == 0);
    CHECK(call(SYS_GETSOCKNAME, listener.fd, L(&a), L(&alen)) == 0);
    CHECK(call(SYS_LISTEN, listener.fd, 4) == 0);
    CHECK(call(SYS_CONNECT, client.fd, L(&a), sizeof(a)) == 0);
    fd_guard server(call(SYS_ACCEPT, listener.fd, 0, 0));
    CHECK(server.fd >= 0);
    CHECK(call(SYS_SENDTO, client.fd, L("via esp"), 7, 0, 0, 0) == 7);
    char buf[16];
    recv_timeout(server.fd, 30);
    CHECK(call(SYS_RECVFROM, server.fd, L(buf), sizeof(buf), 0, 0, 0) == 7);

    char ctx[128];
    int optlen = sizeof(ctx);
    memset(ctx, 0, sizeof(ctx));
    CHECK(getopt(server.fd, SOL_SOCKET, SO_PEERSEC, ctx, &optlen) == 0);
    CHECK(streq(ctx, "system_u:system_r:net_ok_t"));
    optlen = sizeof(ctx);
    memset(ctx, 0, sizeof(ctx));
    CHECK(getopt(client.fd, SOL_SOCKET, SO_PEERSEC, ctx, &optlen) == 0);
    CHECK(streq(ctx, "system_u:system_r:net_bind_t"));
    return 0;
}

// ---- datagrams on lo with every packet checked

long load_variant()
{
    static char image[4 << 20];
    long fd = sys_open("/etc/setovix/net.pol", O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0;
    for (long n; (n = sys_read((int)fd, image + len, sizeof image - len)) > 0;)
        len += n;
    sys_close((int)fd);
    long lfd = sys_open("/sys/fs/setovix/load", O_WRONLY);
    if (lfd < 0)
        return lfd;
    long wrote = sys_write((int)lfd, image, len);
    sys_close((int)lfd);
    return wrote == len ? 0 : -1;
}

// A bound UDP socket of `type` on 127.0.0.1: its port in *port.
long udp_receiver(const char *type, u16 *port)
{
    long fd = labelled_socket(type, AF_INET, SOCK_DGRAM);
    if (fd < 0)
        return fd;
    struct sockaddr_in a = v4(LOOPBACK, 0);
    int alen = sizeof(a);
    if (call(SYS_BIND, fd, L(&a), sizeof(a)) || call(SYS_GETSOCKNAME, fd, L(&a), L(&alen))) {
        sys_close((int)fd);
        return -1;
    }
    *port = bswap16(a.sin_port);
    recv_timeout((int)fd, 30);
    return fd;
}

long send_udp(int fd, u16 port)
{
    struct sockaddr_in a = v4(LOOPBACK, port);
    return call(SYS_SENDTO, fd, L("ping"), 4, 0, L(&a), sizeof(a));
}

int lo_datagrams_checked()
{
    CHECK(lo_up());
    CHECK(load_variant() == 0);
    CHECK(stxp::set_enforcing(1) == 0);
    u16 ok_port = 0, nopeer_port = 0;
    fd_guard ok_rx(udp_receiver("net_ok_t", &ok_port));
    fd_guard nopeer_rx(udp_receiver("net_nopeer_t", &nopeer_port));
    CHECK(ok_rx.fd >= 0 && nopeer_rx.fd >= 0);
    char buf[8];

    // Senders refused by the interface and by the node rules learn it.
    struct row {
        const char *sender;
        long sent;
        const char *perm, *tclass;
    } rows[] = {
        {"net_ok_t", 4, nullptr, nullptr},
        {"net_noif_t", -ECONNREFUSED, "egress", "netif"},
        {"net_nonode_t", -ECONNREFUSED, "sendto", "node"},
    };
    for (const row &r : rows) {
        fd_guard tx(labelled_socket(r.sender, AF_INET, SOCK_DGRAM));
        CHECK(tx.fd >= 0);
        stxp::mark();
        long sent = send_udp(tx.fd, ok_port);
        if (sent != r.sent)
            print_num(r.sender, sent);
        CHECK(sent == r.sent);
        if (r.perm)
            CHECK(stxp::denials(r.sender, r.perm, r.tclass) == 1);
        else
            CHECK(recv_from(ok_rx.fd, buf, sizeof(buf), 0) == 4);
    }

    // A receiver without peer:recv never sees the datagram: lo keeps the
    // order, so once a later one reached the other receiver the first was
    // refused already.
    fd_guard tx(labelled_socket("net_ok_t", AF_INET, SOCK_DGRAM));
    CHECK(tx.fd >= 0);
    stxp::mark();
    CHECK(send_udp(tx.fd, nopeer_port) == 4);
    CHECK(send_udp(tx.fd, ok_port) == 4);
    CHECK(recv_from(ok_rx.fd, buf, sizeof(buf), 0) == 4);
    CHECK(recv_from(nopeer_rx.fd, buf, sizeof(buf), MSG_DONTWAIT) == -EAGAIN);
    const char *peer_denial[] = {"avc:  denied  { recv }", "scontext=system_u:system_r:net_nopeer_t",
                                 "tcontext=system_u:object_r:unlabeled_t", "tclass=peer", nullptr};
    CHECK(stxp::count(peer_denial) == 1);
    return 0;
}

} // namespace

CASES({"class_table", class_table}, {"name_and_node_binds", name_and_node_binds}, {"name_connect", name_connect},
      {"unix_connectto_sendto", unix_connectto_sendto}, {"peersec_stream", peersec_stream},
      {"scm_security", scm_security}, {"netlink_tables", netlink_tables}, {"ipsec_peer_labels", ipsec_peer_labels},
      {"lo_datagrams_checked", lo_datagrams_checked})
