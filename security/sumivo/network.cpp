// Sumivo network checks: which addresses a domain's IPv4, IPv6 and Unix
// sockets may bind, listen on, connect or send to.  An inet request names
// the address and port (for raw sockets the protocol number stands for the
// port); a Unix request names the socket address as a word.
#include <tovix/errno.h>
#include <tovix/inet.h>
#include <tovix/kernel.h>
#include <tovix/net.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/un.h>

#include "audit.h"
#include "checks.h"
#include "policy.h"
#include "util.h"

// Indexed by socket type; 0 and 4 are no type a line can name.
const char *const sumivo_proto_keyword[6] = {" ", "stream", "dgram", "raw", " ", "seqpacket"};
const char *const sumivo_socket_keyword[SUMIVO_MAX_NETWORK_OPERATION] = {"bind", "listen", "connect", "send"};

namespace {

constexpr int MAX_PROTO = 6;

// Operation index by socket type and operation; 0 (never a network
// index) marks the combinations that are not examined.
constexpr u8 inet2mac[MAX_PROTO][SUMIVO_MAX_NETWORK_OPERATION] = {
    {},
    {SUMIVO_MAC_NETWORK_INET_STREAM_BIND, SUMIVO_MAC_NETWORK_INET_STREAM_LISTEN,
     SUMIVO_MAC_NETWORK_INET_STREAM_CONNECT, 0},
    {SUMIVO_MAC_NETWORK_INET_DGRAM_BIND, 0, 0, SUMIVO_MAC_NETWORK_INET_DGRAM_SEND},
    {SUMIVO_MAC_NETWORK_INET_RAW_BIND, 0, 0, SUMIVO_MAC_NETWORK_INET_RAW_SEND},
    {},
    {},
};
constexpr u8 unix2mac[MAX_PROTO][SUMIVO_MAX_NETWORK_OPERATION] = {
    {},
    {SUMIVO_MAC_NETWORK_UNIX_STREAM_BIND, SUMIVO_MAC_NETWORK_UNIX_STREAM_LISTEN,
     SUMIVO_MAC_NETWORK_UNIX_STREAM_CONNECT, 0},
    {SUMIVO_MAC_NETWORK_UNIX_DGRAM_BIND, 0, 0, SUMIVO_MAC_NETWORK_UNIX_DGRAM_SEND},
    {},
    {},
    {SUMIVO_MAC_NETWORK_UNIX_SEQPACKET_BIND, SUMIVO_MAC_NETWORK_UNIX_SEQPACKET_LISTEN,
     SUMIVO_MAC_NETWORK_UNIX_SEQPACKET_CONNECT, 0},
};

// What one socket call asks for.
struct addr_info {
    u8 protocol;  // socket type
    u8 operation; // sumivo_network_acl_index
};

// ---------------------------------------------------------------- matchers

bool check_inet_acl(struct sumivo_request_info *r, const struct sumivo_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct sumivo_inet_acl, head);
    const bool is_ipv6 = r->param.inet_network.is_ipv6;
    const u8 *address = reinterpret_cast<const u8 *>(r->param.inet_network.address);
    if (!(acl->perm & (1 << r->param.inet_network.operation)) ||
        !sumivo_compare_number_union(r->param.inet_network.port, &acl->port))
        return false;
    if (acl->address.group)
        return sumivo_address_matches_group(is_ipv6, r->param.inet_network.address, acl->address.group);
    const size_t size = is_ipv6 ? 16 : 4;
    return acl->address.is_ipv6 == is_ipv6 && memcmp(acl->address.ip[0], address, size) <= 0 &&
           memcmp(address, acl->address.ip[1], size) <= 0;
}

bool check_unix_acl(struct sumivo_request_info *r, const struct sumivo_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct sumivo_unix_acl, head);
    return (acl->perm & (1 << r->param.unix_network.operation)) &&
           sumivo_compare_name_union(r->param.unix_network.address, &acl->name);
}

// ---------------------------------------------------------------- same and merge

bool same_inet_acl(const struct sumivo_acl_info *a, const struct sumivo_acl_info *b)
{
    const auto *p1 = container_of(a, struct sumivo_inet_acl, head);
    const auto *p2 = container_of(b, struct sumivo_inet_acl, head);
    return p1->protocol == p2->protocol && sumivo_same_ipaddr_union(&p1->address, &p2->address) &&
           sumivo_same_number_union(&p1->port, &p2->port);
}

bool same_unix_acl(const struct sumivo_acl_info *a, const struct sumivo_acl_info *b)
{
    const auto *p1 = container_of(a, struct sumivo_unix_acl, head);
    const auto *p2 = container_of(b, struct sumivo_unix_acl, head);
    return p1->protocol == p2->protocol && sumivo_same_name_union(&p1->name, &p2->name);
}

// The protocol keyword and the operation list that begin both kinds of
// line; false when either is missing.
bool parse_protocol_and_perm(struct sumivo_acl_param *param, u8 *protocol, u8 *perm)
{
    const char *proto = sumivo_read_token(param);
    const char *operation = sumivo_read_token(param);
    for (*protocol = 0; *protocol < MAX_PROTO; (*protocol)++)
        if (!strcmp(proto, sumivo_proto_keyword[*protocol]))
            break;
    *perm = 0;
    for (u8 type = 0; type < SUMIVO_MAX_NETWORK_OPERATION; type++)
        if (sumivo_permstr(operation, sumivo_socket_keyword[type]))
            *perm |= 1 << type;
    return *protocol < MAX_PROTO && *perm;
}

// One address of a range: IPv4 when the text has no ':' and is dotted
// IPv4, else IPv6.  The whole text must be used.
bool parse_address(const char *text, const int len, const bool want_ipv6, u8 *dst)
{
    const char *end;
    if (len <= 0)
        return false;
    if (want_ipv6)
        return in6_pton(text, len, dst, -1, &end) > 0 && end == text + len;
    return in4_pton(text, len, dst, -1, &end) > 0 && end == text + len;
}

// ---------------------------------------------------------------- check loops

// The address text of an audit line: the address and " %u" with the port.
int inet_loop(struct sumivo_request_info *r)
{
    char buf[128];
    int len;
    if (r->param.inet_network.is_ipv6)
        len = snprintf(buf, sizeof(buf), "%pI6c", r->param.inet_network.address);
    else
        len = snprintf(buf, sizeof(buf), "%pI4", r->param.inet_network.address);
    snprintf(buf + len, sizeof(buf) - len, " %u", r->param.inet_network.port);
    int error;
    do {
        sumivo_check_acl(r, check_inet_acl);
        error = sumivo_supervisor(r, "network inet %s %s %s\n", sumivo_proto_keyword[r->param.inet_network.protocol],
                                  sumivo_socket_keyword[r->param.inet_network.operation], buf);
    } while (error == 1);
    return error;
}

int inet_entry(const struct addr_info *info, const u32 *address, const bool is_ipv6, const u16 port)
{
    const u8 type = inet2mac[info->protocol][info->operation];
    if (!type)
        return 0;
    struct sumivo_request_info r;
    int error = 0;
    const int idx = srcu_read_lock(&sumivo_ss);
    if (sumivo_init_request_info(&r, nullptr, type) != SUMIVO_CONFIG_DISABLED) {
        r.param_type = SUMIVO_TYPE_INET_ACL;
        r.param.inet_network.protocol = info->protocol;
        r.param.inet_network.operation = info->operation;
        r.param.inet_network.is_ipv6 = is_ipv6;
        r.param.inet_network.address = address;
        r.param.inet_network.port = port;
        error = inet_loop(&r);
    }
    srcu_read_unlock(&sumivo_ss, idx);
    return error;
}

// An inet address given to a socket call; port is the raw socket's
// protocol number.  Addresses of another family, or too short, are left to
// the call's own checks.
int check_inet_address(const struct sockaddr *addr, const int addr_len, const u16 raw_port,
                       const struct addr_info *info)
{
    const u32 *address;
    bool is_ipv6;
    u16 port;
    switch (addr->sa_family) {
    case AF_INET6: {
        if (addr_len < 24) // up to the address, without the scope id
            return 0;
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        address = reinterpret_cast<const u32 *>(sin6->sin6_addr.s6_addr);
        is_ipv6 = true;
        port = ntohs(sin6->sin6_port);
        break;
    }
    case AF_INET: {
        if (addr_len < (int)sizeof(struct sockaddr_in))
            return 0;
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(addr);
        address = reinterpret_cast<const u32 *>(&sin->sin_addr.s_addr);
        is_ipv6 = false;
        port = ntohs(sin->sin_port);
        break;
    }
    default:
        return 0;
    }
    if (info->protocol == SOCK_RAW)
        port = raw_port;
    return inet_entry(info, address, is_ipv6, port);
}

int unix_loop(struct sumivo_request_info *r)
{
    int error;
    do {
        sumivo_check_acl(r, check_unix_acl);
        error = sumivo_supervisor(r, "network unix %s %s %s\n", sumivo_proto_keyword[r->param.unix_network.protocol],
                                  sumivo_socket_keyword[r->param.unix_network.operation],
                                  r->param.unix_network.address->name);
    } while (error == 1);
    return error;
}

// A Unix address: "anonymous" when it has no name, a path name up to its
// first NUL, an abstract name (leading NUL) at its full length.
int check_unix_address(const struct sockaddr *addr, int addr_len, const struct addr_info *info)
{
    if (addr_len < (int)sizeof(sa_family_t) || addr->sa_family != AF_UNIX)
        return 0;
    const u8 type = unix2mac[info->protocol][info->operation];
    if (!type)
        return 0;
    if (addr_len > (int)sizeof(struct sockaddr_un))
        addr_len = sizeof(struct sockaddr_un);
    struct sumivo_request_info r;
    int error = 0;
    const int idx = srcu_read_lock(&sumivo_ss);
    if (sumivo_init_request_info(&r, nullptr, type) != SUMIVO_CONFIG_DISABLED) {
        const char *name = reinterpret_cast<const struct sockaddr_un *>(addr)->sun_path;
        int len = addr_len - (int)sizeof(sa_family_t);
        if (len <= 0) {
            name = "anonymous";
            len = 9;
        } else if (name[0]) {
            len = (int)strnlen(name, len);
        }
        struct sumivo_path_info address = {};
        address.name = sumivo_encode2(name, len);
        if (address.name) {
            sumivo_fill_path_info(&address);
            r.param_type = SUMIVO_TYPE_UNIX_ACL;
            r.param.unix_network.protocol = info->protocol;
            r.param.unix_network.operation = info->operation;
            r.param.unix_network.address = &address;
            error = unix_loop(&r);
            kfree(address.name);
        } else {
            error = -ENOMEM;
        }
    }
    srcu_read_unlock(&sumivo_ss, idx);
    return error;
}

// The family a socket's calls are examined for, or 0: a kernel service's
// sockets and other families are not.
int examined_family(const struct socket *sock)
{
    if (get_fs().seg == KERNEL_DS.seg || !sock->sk)
        return 0;
    const int family = sock->sk->sk_family;
    return family == AF_UNIX || family == AF_INET || family == AF_INET6 ? family : 0;
}

int check_address(struct socket *sock, const int family, const struct sockaddr *addr, const int addr_len,
                  const struct addr_info *info)
{
    if (family == AF_UNIX)
        return check_unix_address(addr, addr_len, info);
    return check_inet_address(addr, addr_len, sock->sk->sk_protocol, info);
}

} // namespace

bool sumivo_parse_ipaddr_union(struct sumivo_acl_param *param, struct sumivo_ipaddr_union *ptr)
{
    if (param->data[0] == '@') {
        param->data++;
        ptr->group = sumivo_get_group(param, SUMIVO_ADDRESS_GROUP);
        return ptr->group != nullptr;
    }
    const char *token = sumivo_read_token(param);
    const char *dash = strchr(token, '-');
    const int len1 = dash ? (int)(dash - token) : (int)strlen(token);
    ptr->is_ipv6 = strchr(token, ':') != nullptr;
    if (!ptr->is_ipv6 && !parse_address(token, len1, false, ptr->ip[0]))
        ptr->is_ipv6 = true; // not dotted IPv4: it must be IPv6
    if (!parse_address(token, len1, ptr->is_ipv6, ptr->ip[0]))
        return false;
    if (!dash) {
        memcpy(ptr->ip[1], ptr->ip[0], sizeof(ptr->ip[1]));
        return true;
    }
    return parse_address(dash + 1, (int)strlen(dash + 1), ptr->is_ipv6, ptr->ip[1]);
}

void sumivo_print_ip(char *buf, const unsigned int size, const struct sumivo_ipaddr_union *ptr)
{
    const bool range = memcmp(ptr->ip[0], ptr->ip[1], ptr->is_ipv6 ? 16 : 4) != 0;
    if (ptr->is_ipv6)
        snprintf(buf, size, range ? "%pI6c-%pI6c" : "%pI6c", ptr->ip[0], ptr->ip[1]);
    else
        snprintf(buf, size, range ? "%pI4-%pI4" : "%pI4", ptr->ip[0], ptr->ip[1]);
}

int sumivo_write_inet_network(struct sumivo_acl_param *param)
{
    struct sumivo_inet_acl e = {};
    e.head.type = SUMIVO_TYPE_INET_ACL;
    int error = -EINVAL;
    if (parse_protocol_and_perm(param, &e.protocol, &e.perm) && sumivo_parse_ipaddr_union(param, &e.address) &&
        sumivo_parse_number_union(param, &e.port) && e.port.values[1] <= 65535)
        error = sumivo_update_domain(&e.head, sizeof(e), param, same_inet_acl, sumivo_merge_perm<struct sumivo_inet_acl>);
    sumivo_put_group(e.address.group);
    sumivo_put_number_union(&e.port);
    return error;
}

int sumivo_write_unix_network(struct sumivo_acl_param *param)
{
    struct sumivo_unix_acl e = {};
    e.head.type = SUMIVO_TYPE_UNIX_ACL;
    int error = -EINVAL;
    if (parse_protocol_and_perm(param, &e.protocol, &e.perm) && sumivo_parse_name_union(param, &e.name))
        error = sumivo_update_domain(&e.head, sizeof(e), param, same_unix_acl, sumivo_merge_perm<struct sumivo_unix_acl>);
    sumivo_put_name_union(&e.name);
    return error;
}

int sumivo_socket_bind_permission(struct socket *sock, struct sockaddr *addr, int addr_len)
{
    const int family = examined_family(sock);
    const unsigned int type = sock->type;
    if (!family)
        return 0;
    switch (type) {
    case SOCK_STREAM:
    case SOCK_DGRAM:
    case SOCK_RAW:
    case SOCK_SEQPACKET:
        break;
    default:
        return 0;
    }
    const struct addr_info info = {(u8)type, SUMIVO_NETWORK_BIND};
    return check_address(sock, family, addr, addr_len, &info);
}

int sumivo_socket_listen_permission(struct socket *sock)
{
    const int family = examined_family(sock);
    const unsigned int type = sock->type;
    if (!family || (type != SOCK_STREAM && type != SOCK_SEQPACKET))
        return 0;
    struct sockaddr_storage addr;
    int addr_len = sizeof(addr);
    const int error = sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(&addr), &addr_len, 0);
    if (error)
        return error;
    const struct addr_info info = {(u8)type, SUMIVO_NETWORK_LISTEN};
    return check_address(sock, family, reinterpret_cast<struct sockaddr *>(&addr), addr_len, &info);
}

int sumivo_socket_connect_permission(struct socket *sock, struct sockaddr *addr, int addr_len)
{
    const int family = examined_family(sock);
    const unsigned int type = sock->type;
    u8 operation;
    if (!family)
        return 0;
    switch (type) {
    case SOCK_DGRAM:
    case SOCK_RAW:
        operation = SUMIVO_NETWORK_SEND;
        break;
    case SOCK_STREAM:
    case SOCK_SEQPACKET:
        operation = SUMIVO_NETWORK_CONNECT;
        break;
    default:
        return 0;
    }
    const struct addr_info info = {(u8)type, operation};
    return check_address(sock, family, addr, addr_len, &info);
}

int sumivo_socket_sendmsg_permission(struct socket *sock, struct msghdr *msg, int)
{
    const int family = examined_family(sock);
    const unsigned int type = sock->type;
    if (!msg->msg_name || !family || (type != SOCK_DGRAM && type != SOCK_RAW))
        return 0;
    const struct addr_info info = {(u8)type, SUMIVO_NETWORK_SEND};
    return check_address(sock, family, static_cast<struct sockaddr *>(msg->msg_name), msg->msg_namelen, &info);
}
