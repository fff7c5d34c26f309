// Sumivo's network checks, one request per case, each in every mode of the
// confined copy's domain (sucase.h): inet stream bind, listen and connect,
// datagram and raw sends (a raw socket's port is its protocol), an IPv6
// bind, an IPv4-mapped destination that an IPv4 entry never grants, Unix
// names (abstract ones with a leading \000, an unbound listener as
// "anonymous", a path name); then the "network " lines the parser refuses,
// and an entry granting every protocol of its family.
#include "../ipv4/inet_client.h"
#include "sucase.h"

#include <uapi/tovix/in6.h>
#include <uapi/tovix/un.h>

using namespace inet_client;

namespace {

constexpr const char *DOMAIN = "<kernel> /tmp/snc/net";
constexpr u32 LOOPBACK = ip(127, 0, 0, 1);

long call(int op, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    long args[6] = {a, b, c, d, e, f};
    return socketcall(op, args);
}

struct sockaddr_in v4(u16 port)
{
    struct sockaddr_in sin = to_addr(LOOPBACK);
    sin.sin_port = bswap16(port);
    return sin;
}

constexpr u8 V6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 V6_MAPPED_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

// A Unix address: a path name, or (leading '@') an abstract one; its
// length covers exactly the name.
int unix_addr(struct sockaddr_un *sun, const char *name)
{
    memset(sun, 0, sizeof(*sun));
    sun->sun_family = AF_UNIX;
    size_t n = strlen(name);
    memcpy(sun->sun_path, name, n);
    if (name[0] == '@')
        sun->sun_path[0] = '\0';
    return (int)(2 + n);
}

// 0 for a non-negative result (a send's length), else the errno.
long zero_or(long rc) { return rc < 0 ? rc : 0; }

template <typename A> long bind_to(int fd, const A &addr, int len = sizeof(A))
{
    return call(SYS_BIND, fd, L(&addr), len);
}
template <typename A> long connect_to(int fd, const A &addr, int len = sizeof(A))
{
    return call(SYS_CONNECT, fd, L(&addr), len);
}
template <typename A> long send_to_addr(int fd, const void *buf, size_t n, const A &addr, int len = sizeof(A))
{
    return zero_or(call(SYS_SENDTO, fd, L(buf), (long)n, 0, L(&addr), len));
}

// ---- the manager's listeners, open across one run
int held = -1;
void close_held()
{
    if (held >= 0)
        sys_close(held);
    held = -1;
}
void listen_inet()
{
    held = open_socket(AF_INET, SOCK_STREAM, 0);
    set_int(held, SOL_SOCKET, SO_REUSEADDR, 1);
    bind_to(held, v4(40003));
    call(SYS_LISTEN, held, 8);
}
void bind_unix_dgram()
{
    sys_unlink("/tmp/sn/dg");
    held = open_socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un sun;
    int len = unix_addr(&sun, "/tmp/sn/dg");
    bind_to(held, sun, len);
}
void listen_unix_seqpacket()
{
    held = open_socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un sun;
    int len = unix_addr(&sun, "@sn-seq");
    bind_to(held, sun, len);
    call(SYS_LISTEN, held, 8);
}

// ---- the operations, in the confined copy
long op_stream_bind()
{
    int fd = open_socket(AF_INET, SOCK_STREAM, 0);
    return bind_to(fd, v4(40001));
}
long op_stream_listen()
{
    int fd = open_socket(AF_INET, SOCK_STREAM, 0);
    if (bind_to(fd, v4(40002)))
        return 1000; // the granted bind failed
    return call(SYS_LISTEN, fd, 4);
}
long op_stream_connect()
{
    int fd = open_socket(AF_INET, SOCK_STREAM, 0);
    return connect_to(fd, v4(40003));
}
long op_dgram_bind()
{
    int fd = open_socket(AF_INET, SOCK_DGRAM, 0);
    return bind_to(fd, v4(40004));
}
long op_dgram_send()
{
    int fd = open_socket(AF_INET, SOCK_DGRAM, 0);
    return send_to_addr(fd, "x", 1, v4(40005));
}
long op_dgram_connect()
{
    int fd = open_socket(AF_INET, SOCK_DGRAM, 0);
    return connect_to(fd, v4(40006));
}
long op_raw_send()
{
    int fd = open_socket(AF_INET, SOCK_RAW, 1);
    unsigned char buf[64];
    size_t n = build_icmp(buf, 8, 0x5355, 1, 8);
    return send_to_addr(fd, buf, n, v4(0));
}
long op_v6_bind()
{
    int fd = open_socket(AF_INET6, SOCK_STREAM, 0);
    return bind_to(fd, to_addr6(V6_LOOPBACK, 40008));
}
long op_v6_mapped_send()
{
    int fd = open_socket(AF_INET6, SOCK_DGRAM, 0);
    return send_to_addr(fd, "x", 1, to_addr6(V6_MAPPED_LOOPBACK, 40007));
}
long op_unix_abstract_bind()
{
    int fd = open_socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun;
    int len = unix_addr(&sun, "@sn-abs");
    return bind_to(fd, sun, len);
}
long op_unix_anonymous_listen()
{
    int fd = open_socket(AF_UNIX, SOCK_STREAM, 0);
    return call(SYS_LISTEN, fd, 4);
}
long op_unix_dgram_send()
{
    int fd = open_socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un sun;
    int len = unix_addr(&sun, "/tmp/sn/dg");
    return send_to_addr(fd, "x", 1, sun, len);
}
long op_unix_seqpacket_connect()
{
    int fd = open_socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un sun;
    int len = unix_addr(&sun, "@sn-seq");
    return connect_to(fd, sun, len);
}
long op_dgram_bind_granted_by_stream()
{
    int fd = open_socket(AF_INET, SOCK_DGRAM, 0);
    return bind_to(fd, v4(40009));
}
long op_short_bind()
{
    int fd = open_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = v4(40010);
    return bind_to(fd, sin, 8);
}

using sucase::request_case;

const request_case requests[] = {
    {"inet-stream-bind", nullptr, op_stream_bind, nullptr, "network inet stream bind 127.0.0.1 40001"},
    {"inet-stream-listen", nullptr, op_stream_listen, nullptr, "network inet stream listen 127.0.0.1 40002",
     nullptr, "network inet stream bind 127.0.0.1 40002\n", 0, true,
     "network inet stream bind/listen 127.0.0.1 40002"},
    {"inet-stream-connect", listen_inet, op_stream_connect, close_held,
     "network inet stream connect 127.0.0.1 40003"},
    {"inet-dgram-bind", nullptr, op_dgram_bind, nullptr, "network inet dgram bind 127.0.0.1 40004"},
    {"inet-dgram-send", nullptr, op_dgram_send, nullptr, "network inet dgram send 127.0.0.1 40005"},
    // connect on a datagram socket is a send.
    {"inet-dgram-connect", nullptr, op_dgram_connect, nullptr, "network inet dgram send 127.0.0.1 40006"},
    // The raw socket's protocol (ICMP) is the port.
    {"inet-raw-send", nullptr, op_raw_send, nullptr, "network inet raw send 127.0.0.1 1"},
    {"inet6-stream-bind", nullptr, op_v6_bind, nullptr, "network inet stream bind ::1 40008"},
    // The IPv4 entry for the same address never grants the mapped one.
    {"inet6-mapped-send", nullptr, op_v6_mapped_send, nullptr, "network inet dgram send ::ffff:127.0.0.1 40007",
     nullptr, "network inet dgram send 127.0.0.1 40007\n"},
    {"unix-abstract-bind", nullptr, op_unix_abstract_bind, nullptr, "network unix stream bind \\000sn-abs"},
    // Unbound: "anonymous"; the call itself then refuses.
    {"unix-anonymous-listen", nullptr, op_unix_anonymous_listen, nullptr, "network unix stream listen anonymous",
     nullptr, nullptr, -EINVAL},
    {"unix-dgram-send", bind_unix_dgram, op_unix_dgram_send, close_held, "network unix dgram send /tmp/sn/dg"},
    {"unix-seqpacket-connect", listen_unix_seqpacket, op_unix_seqpacket_connect, close_held,
     "network unix seqpacket connect \\000sn-seq"},
};

const request_case singles[] = {
    {"dgram-bind-by-stream", nullptr, op_dgram_bind_granted_by_stream, nullptr, ""},
    {"short-bind", nullptr, op_short_bind, nullptr, ""},
};

const sucase::area net_area = {
    "/bin/t_su_net", "/tmp/snc/net", DOMAIN, "/tmp/sn", requests, sizeof(requests) / sizeof(requests[0]), singles, 2,
};

int every_request_in_every_mode()
{
    CHECK(lo_up());
    CHECK(sucase::setup(net_area, "/tmp/snc"));
    CHECK(sucase::run_all(net_area) == 0);
    return 0;
}

// "network " lines: what the parser takes reads back as written, what it
// refuses (a port beyond 65535, mixed families, an unknown protocol or
// operation) is dropped.
int network_lines()
{
    CHECK(sucase::setup(net_area, "/tmp/snc"));
    static const sucase::line_case table[] = {
        {"network inet stream bind 127.0.0.1 1024-65535", "network inet stream bind 127.0.0.1 1024-65535"},
        {"network inet stream bind 127.0.0.1 1024-65536", nullptr},
        {"network inet stream bind 127.0.0.1 65536", nullptr},
        {"network inet dgram bind/send 10.0.0.1-10.0.0.9 53", "network inet dgram bind/send 10.0.0.1-10.0.0.9 53"},
        {"network inet raw send ::1-::2 58", "network inet raw send ::1-::2 58"},
        {"network inet stream connect 10.0.0.1-::1 80", nullptr},
        {"network inet stream connect 10.0.0.256 80", nullptr},
        {"network inet stream connect 10.0.0.1x 80", nullptr},
        {"network inet packet bind 10.0.0.1 80", nullptr},
        {"network inet stream accept 10.0.0.1 80", nullptr},
        {"network unix seqpacket bind/listen/connect \\000sn-x", "network unix seqpacket bind/listen/connect \\000sn-x"},
        {"network unix dgram send /tmp/sn/a\\040b", "network unix dgram send /tmp/sn/a\\040b"},
        {"network unix dgram send /tmp/sn/a b", nullptr},
    };
    CHECK(sucase::check_lines(DOMAIN, table, sizeof(table) / sizeof(table[0])) == 0);
    // Two lines on one address merge their operations.
    CHECK(sup::domain_policy(DOMAIN, "network inet stream bind 127.0.0.1 80\n"
                                     "network inet stream listen 127.0.0.1 80\n") > 0);
    CHECK(sucase::domain_has_line(DOMAIN, "network inet stream bind/listen 127.0.0.1 80"));
    CHECK(sucase::domain_lines(DOMAIN, "network inet stream bind/listen 127.0.0.1 80\n", true) > 0);
    CHECK(!sucase::domain_has_line(DOMAIN, "network inet stream bind/listen 127.0.0.1 80"));
    return 0;
}

// An entry's protocol is not compared: a stream bind entry grants a
// datagram bind to the same address and port.  A bind too short to hold
// an address is left to the call (no request, no record).
int entries_and_lengths()
{
    CHECK(sucase::setup(net_area, "/tmp/snc"));
    CHECK(sup::use_profile(DOMAIN, sup::enforcing) >= 0);
    CHECK(sup::domain_policy(DOMAIN, "network inet stream bind 127.0.0.1 40009\n") > 0);
    sup::drain();
    CHECK(sucase::run_op("dgram-bind-by-stream") == 0);
    CHECK(sucase::find_record("network inet dgram bind 127.0.0.1 40009", sup::enforcing, true));
    sucase::domain_lines(DOMAIN, "network inet stream bind 127.0.0.1 40009\n", true);
    sup::drain();
    CHECK(sucase::run_op("short-bind") == -EINVAL);
    CHECK(sup::no_record());
    CHECK(sup::use_profile(DOMAIN, sup::disabled) >= 0);
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    sucase::dispatch(net_area, argc, argv);
    static const user_case cases[] = {
        {"network_lines", network_lines},
        {"entries_and_lengths", entries_and_lengths},
        {"every_request_in_every_mode", every_request_in_every_mode},
    };
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
