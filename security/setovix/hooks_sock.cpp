// Socket hooks: every socket gets a class from its family, type and
// protocol and a SID from its creator, each socket call is checked against
// them, and connections carry labels across: a Unix stream pair learns
// each other's SID, a TCP request its listener's and the packet's peer
// label, and user space can ask for the peer's context.  Netlink sockets
// are also checked per message type, read or write.
#include <tovix/audit.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/inet_hashtables.h>
#include <tovix/net.h>
#include <tovix/printk.h>
#include <tovix/request_sock.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>

#include "include/avc.h"
#include "include/classmap.h"
#include "include/hooks.h"
#include "include/hooks_net.h"
#include "include/netnode.h"
#include "include/netport.h"
#include "include/objsec.h"
#include "include/security.h"
#include "include/setovix.h"
#include "include/xfrm.h"

atomic_t setovix_secmark_refcount = ATOMIC_INIT(0);

namespace {

constexpr int PROT_SOCK = 1024; // ports below it are reserved

// Every class with Netlink message permissions has them at the same bits,
// as every IP socket class but TCP has node_bind.
constexpr u32 NLMSG_READ = NETLINK_ROUTE_SOCKET__NLMSG_READ;
constexpr u32 NLMSG_WRITE = NETLINK_ROUTE_SOCKET__NLMSG_WRITE;
static_assert(NLMSG_READ == NETLINK_TCPDIAG_SOCKET__NLMSG_READ && NLMSG_READ == NETLINK_XFRM_SOCKET__NLMSG_READ);
static_assert(NLMSG_WRITE == NETLINK_XFRM_SOCKET__NLMSG_WRITE);
constexpr u32 IP_SOCKET__NODE_BIND = UDP_SOCKET__NODE_BIND;
static_assert(IP_SOCKET__NODE_BIND == RAWIP_SOCKET__NODE_BIND && IP_SOCKET__NODE_BIND == DCCP_SOCKET__NODE_BIND);

u16 socket_type_to_security_class(int family, int type, int protocol)
{
    switch (family) {
    case AF_UNIX:
        switch (type) {
        case SOCK_STREAM:
        case SOCK_SEQPACKET:
            return SECCLASS_UNIX_STREAM_SOCKET;
        case SOCK_DGRAM:
            return SECCLASS_UNIX_DGRAM_SOCKET;
        }
        return SECCLASS_SOCKET;
    case AF_INET:
    case AF_INET6:
        switch (type) {
        case SOCK_STREAM:
            return protocol == 0 || protocol == IPPROTO_TCP ? SECCLASS_TCP_SOCKET : SECCLASS_RAWIP_SOCKET;
        case SOCK_DGRAM:
            return protocol == 0 || protocol == IPPROTO_UDP ? SECCLASS_UDP_SOCKET : SECCLASS_RAWIP_SOCKET;
        case SOCK_DCCP:
            return SECCLASS_DCCP_SOCKET;
        }
        return SECCLASS_RAWIP_SOCKET;
    case AF_NETLINK:
        switch (protocol) {
        case 0:
            return SECCLASS_NETLINK_ROUTE_SOCKET;
        case 3:
            return SECCLASS_NETLINK_FIREWALL_SOCKET;
        case 4:
            return SECCLASS_NETLINK_TCPDIAG_SOCKET;
        case 5:
            return SECCLASS_NETLINK_ZKLOG_SOCKET;
        case 6:
            return SECCLASS_NETLINK_XFRM_SOCKET;
        case 7:
            return SECCLASS_NETLINK_SETOVIX_SOCKET;
        case 9:
            return SECCLASS_NETLINK_AUDIT_SOCKET;
        case 13:
            return SECCLASS_NETLINK_IP6FW_SOCKET;
        case 14:
            return SECCLASS_NETLINK_DNRT_SOCKET;
        case 15:
            return SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET;
        }
        return SECCLASS_NETLINK_SOCKET;
    case AF_PACKET:
        return SECCLASS_PACKET_SOCKET;
    case AF_KEY:
        return SECCLASS_KEY_SOCKET;
    case AF_APPLETALK:
        return SECCLASS_APPLETALK_SOCKET;
    }
    return SECCLASS_SOCKET;
}

const struct task_security_struct *current_tsec(void)
{
    return static_cast<const struct task_security_struct *>(current_cred()->security);
}

// The SID a new socket of `secclass` gets from its creator.
int socket_sockcreate_sid(const struct task_security_struct *tsec, u16 secclass, u32 *socksid)
{
    if (tsec->sockcreate_sid) {
        *socksid = tsec->sockcreate_sid;
        return 0;
    }
    return security_transition_sid(tsec->sid, tsec->sid, secclass, nullptr, socksid);
}

struct sk_security_struct *sk_sec(const struct sock *sk)
{
    return static_cast<struct sk_security_struct *>(sk->sk_security);
}

struct inode_security_struct *sock_isec(struct socket *sock)
{
    return static_cast<struct inode_security_struct *>(SOCK_INODE(sock)->i_security);
}

// Kernel sockets (SID 1) pass every check.
// The check with its record's data, out of line: the quiet path of
// sock_has_perm carries none of it.
noinline int sock_has_perm_recorded(u32 sid, struct sock *sk, u32 perms)
{
    struct sk_security_struct *sksec = sk_sec(sk);
    struct common_audit_data ad;
    struct tsm_network_audit net;
    stx_net_audit_init(&ad, &net, sk, 0);
    return avc_has_perm(sid, sksec->sid, sksec->sclass, perms, &ad);
}

int sock_has_perm(struct task_struct *task, struct sock *sk, u32 perms)
{
    struct sk_security_struct *sksec = sk_sec(sk);
    if (sksec->sid == SECINITSID_KERNEL)
        return 0;
    // Every send and receive checks: the record's data only for a check
    // the cache cannot grant quietly.
    u32 sid = task_sid(task);
    if (likely(avc_allows_quietly(sid, sksec->sid, sksec->sclass, perms)))
        return 0;
    return sock_has_perm_recorded(sid, sk, perms);
}

int setovix_socket_create(int family, int type, int protocol, int kern)
{
    if (kern)
        return 0;
    const struct task_security_struct *tsec = current_tsec();
    u16 secclass = socket_type_to_security_class(family, type, protocol);
    u32 newsid;
    int rc = socket_sockcreate_sid(tsec, secclass, &newsid);
    if (rc)
        return rc;
    return avc_has_perm(tsec->sid, newsid, secclass, SOCKET__CREATE, nullptr);
}

int setovix_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
    struct inode_security_struct *isec = sock_isec(sock);
    u16 sclass = socket_type_to_security_class(family, type, protocol);
    u32 sid = SECINITSID_KERNEL;
    if (!kern) {
        int rc = socket_sockcreate_sid(current_tsec(), sclass, &sid);
        if (rc)
            return rc;
    }
    isec->sclass = sclass;
    isec->sid = sid;
    isec->initialized = 1;
    if (sock->sk) {
        struct sk_security_struct *sksec = sk_sec(sock->sk);
        sksec->sclass = sclass;
        sksec->sid = sid;
    }
    return 0;
}

// The address of a bind or connect, when the call gives enough of it for
// the sock's family.
bool inet_addr_fits(u16 family, int addrlen)
{
    return addrlen >= (family == AF_INET ? (int)sizeof(struct sockaddr_in) : 24);
}

int setovix_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
    struct sock *sk = sock->sk;
    int err = sock_has_perm(current, sk, SOCKET__BIND);
    if (err)
        return err;
    u16 family = sk->sk_family;
    if (family != AF_INET && family != AF_INET6)
        return 0;
    if (!inet_addr_fits(family, addrlen))
        return -EINVAL;
    struct sk_security_struct *sksec = sk_sec(sk);
    struct common_audit_data ad;
    struct tsm_network_audit net;
    stx_net_audit_init(&ad, &net, nullptr, family);
    const void *addrp;
    unsigned short snum;
    if (family == AF_INET) {
        const struct sockaddr_in *addr4 = reinterpret_cast<const struct sockaddr_in *>(address);
        snum = ntohs(addr4->sin_port);
        addrp = &addr4->sin_addr.s_addr;
    } else {
        const struct sockaddr_in6 *addr6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
        snum = ntohs(addr6->sin6_port);
        addrp = &addr6->sin6_addr;
    }
    u32 sid;
    if (snum) {
        int low, high;
        inet_get_local_port_range(sock_net(sk), &low, &high);
        if (snum < (low > PROT_SOCK ? low : PROT_SOCK) || snum > high) {
            err = stx_netport_sid(sk->sk_protocol, snum, &sid);
            if (err)
                return err;
            net.sport = htons(snum);
            err = avc_has_perm(sksec->sid, sid, sksec->sclass, SOCKET__NAME_BIND, &ad);
            if (err)
                return err;
        }
    }
    u32 node_perm = sksec->sclass == SECCLASS_TCP_SOCKET ? TCP_SOCKET__NODE_BIND : IP_SOCKET__NODE_BIND;
    err = stx_netnode_sid(addrp, family, &sid);
    if (err)
        return err;
    net.sport = htons(snum);
    if (family == AF_INET)
        memcpy(&net.fam.v4.saddr, addrp, 4);
    else
        memcpy(&net.fam.v6.saddr, addrp, 16);
    return avc_has_perm(sksec->sid, sid, sksec->sclass, node_perm, &ad);
}

int setovix_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
    struct sock *sk = sock->sk;
    int err = sock_has_perm(current, sk, SOCKET__CONNECT);
    if (err)
        return err;
    struct sk_security_struct *sksec = sk_sec(sk);
    if (sksec->sclass != SECCLASS_TCP_SOCKET && sksec->sclass != SECCLASS_DCCP_SOCKET)
        return 0;
    u16 family = sk->sk_family;
    if (!inet_addr_fits(family, addrlen))
        return -EINVAL;
    // The port sits at the same place in both address forms.
    unsigned short snum = ntohs(reinterpret_cast<const struct sockaddr_in *>(address)->sin_port);
    u32 sid;
    err = stx_netport_sid(sk->sk_protocol, snum, &sid);
    if (err)
        return err;
    struct common_audit_data ad;
    struct tsm_network_audit net;
    stx_net_audit_init(&ad, &net, nullptr, family);
    net.dport = htons(snum);
    u32 perm = sksec->sclass == SECCLASS_TCP_SOCKET ? TCP_SOCKET__NAME_CONNECT : DCCP_SOCKET__NAME_CONNECT;
    return avc_has_perm(sksec->sid, sid, sksec->sclass, perm, &ad);
}

int setovix_socket_listen(struct socket *sock, int) { return sock_has_perm(current, sock->sk, SOCKET__LISTEN); }

int setovix_socket_accept(struct socket *sock, struct socket *newsock)
{
    int err = sock_has_perm(current, sock->sk, SOCKET__ACCEPT);
    if (err)
        return err;
    struct inode_security_struct *isec = sock_isec(sock);
    struct inode_security_struct *newisec = sock_isec(newsock);
    newisec->sclass = isec->sclass;
    newisec->sid = isec->sid;
    newisec->initialized = 1;
    return 0;
}

int setovix_socket_sendmsg(struct socket *sock, struct msghdr *, int)
{
    return sock_has_perm(current, sock->sk, SOCKET__WRITE);
}

int setovix_socket_recvmsg(struct socket *sock, struct msghdr *, int, int)
{
    return sock_has_perm(current, sock->sk, SOCKET__READ);
}

int setovix_socket_getsockname(struct socket *sock) { return sock_has_perm(current, sock->sk, SOCKET__GETATTR); }

int setovix_socket_getpeername(struct socket *sock) { return sock_has_perm(current, sock->sk, SOCKET__GETATTR); }

int setovix_socket_setsockopt(struct socket *sock, int, int)
{
    return sock_has_perm(current, sock->sk, SOCKET__SETOPT);
}

int setovix_socket_getsockopt(struct socket *sock, int, int)
{
    return sock_has_perm(current, sock->sk, SOCKET__GETOPT);
}

int setovix_socket_shutdown(struct socket *sock, int) { return sock_has_perm(current, sock->sk, SOCKET__SHUTDOWN); }

int setovix_socket_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk)
{
    struct sk_security_struct *sksec_sock = sk_sec(sock);
    struct sk_security_struct *sksec_other = sk_sec(other);
    struct sk_security_struct *sksec_new = sk_sec(newsk);
    struct common_audit_data ad;
    struct tsm_network_audit net;
    stx_net_audit_init(&ad, &net, other, 0);
    int err = avc_has_perm(sksec_sock->sid, sksec_other->sid, sksec_other->sclass, UNIX_STREAM_SOCKET__CONNECTTO,
                           &ad);
    if (err)
        return err;
    sksec_new->peer_sid = sksec_sock->sid;
    err = security_sid_mls_copy(sksec_other->sid, sksec_sock->sid, &sksec_new->sid);
    if (err)
        return err;
    sksec_sock->peer_sid = sksec_new->sid;
    return 0;
}

int setovix_socket_unix_may_send(struct socket *sock, struct socket *other)
{
    struct sk_security_struct *ssec = sk_sec(sock->sk);
    struct sk_security_struct *osec = sk_sec(other->sk);
    struct common_audit_data ad;
    struct tsm_network_audit net;
    stx_net_audit_init(&ad, &net, other->sk, 0);
    return avc_has_perm(ssec->sid, osec->sid, osec->sclass, SOCKET__SENDTO, &ad);
}

int setovix_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned int len)
{
    struct sk_security_struct *sksec = sk_sec(sock->sk);
    u32 peer_sid = 0;
    if (sksec->sclass == SECCLASS_UNIX_STREAM_SOCKET || sksec->sclass == SECCLASS_TCP_SOCKET)
        peer_sid = sksec->peer_sid;
    if (peer_sid == 0)
        return -ENOPROTOOPT;
    char *scontext = nullptr;
    u32 scontext_len = 0;
    int err = security_sid_to_context(peer_sid, &scontext, &scontext_len);
    if (err)
        return err;
    if (scontext_len > len)
        err = -ERANGE;
    else if (copy_to_user(optval, scontext, scontext_len))
        err = -EFAULT;
    if (put_user((int)scontext_len, optlen))
        err = -EFAULT;
    kfree(scontext);
    return err;
}

int setovix_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid)
{
    u32 peer_secid = 0;
    u16 family;
    if (skb && skb->protocol == htons(ETH_P_IP))
        family = AF_INET;
    else if (skb && skb->protocol == htons(ETH_P_IPV6))
        family = AF_INET6;
    else if (sock)
        family = sock->sk->sk_family;
    else
        goto out;
    if (sock && family == AF_UNIX)
        peer_secid = sock_isec(sock)->sid;
    else if (skb && setovix_skb_peerlbl_sid(skb, family, &peer_secid))
        peer_secid = 0;
out:
    *secid = peer_secid;
    return peer_secid == 0 ? -EINVAL : 0;
}

int setovix_sk_alloc_security(struct sock *sk, int, gfp_t priority)
{
    struct sk_security_struct *sksec =
        static_cast<struct sk_security_struct *>(kzalloc(sizeof(*sksec), priority));
    if (!sksec)
        return -ENOMEM;
    sksec->sid = SECINITSID_UNLABELED;
    sksec->peer_sid = SECINITSID_UNLABELED;
    sk->sk_security = sksec;
    return 0;
}

void setovix_sk_free_security(struct sock *sk)
{
    struct sk_security_struct *sksec = sk_sec(sk);
    sk->sk_security = nullptr;
    kfree(sksec);
}

void setovix_sk_clone_security(const struct sock *sk, struct sock *newsk)
{
    struct sk_security_struct *sksec = sk_sec(sk);
    struct sk_security_struct *newsksec = sk_sec(newsk);
    newsksec->sid = sksec->sid;
    newsksec->peer_sid = sksec->peer_sid;
    newsksec->sclass = sksec->sclass;
}

void setovix_sk_getsecid(struct sock *sk, u32 *secid)
{
    *secid = sk ? sk_sec(sk)->sid : SECINITSID_ANY_SOCKET;
}

void setovix_sock_graft(struct sock *sk, struct socket *parent)
{
    struct inode_security_struct *isec = sock_isec(parent);
    struct sk_security_struct *sksec = sk_sec(sk);
    if (sk->sk_family == AF_INET || sk->sk_family == AF_INET6 || sk->sk_family == AF_UNIX)
        isec->sid = sksec->sid;
    sksec->sclass = isec->sclass;
}

// An IPv4 packet reaching an IPv6 socket (a mapped address) is IPv4.
u16 packet_family(const struct sock *sk, const struct sk_buff *skb)
{
    if (sk->sk_family == AF_INET6 && skb->protocol == htons(ETH_P_IP))
        return AF_INET;
    return sk->sk_family;
}

int setovix_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
    struct sk_security_struct *sksec = sk_sec(sk);
    u32 peersid;
    int err = setovix_skb_peerlbl_sid(skb, packet_family(sk, skb), &peersid);
    if (err)
        return err;
    if (peersid == 0) {
        req->secid = sksec->sid;
        req->peer_secid = 0;
        return 0;
    }
    u32 newsid;
    err = security_sid_mls_copy(sksec->sid, peersid, &newsid);
    if (err)
        return err;
    req->secid = newsid;
    req->peer_secid = peersid;
    return 0;
}

void setovix_inet_csk_clone(struct sock *newsk, const struct request_sock *req)
{
    struct sk_security_struct *newsksec = sk_sec(newsk);
    newsksec->sid = req->secid;
    newsksec->peer_sid = req->peer_secid;
}

void setovix_inet_conn_established(struct sock *sk, struct sk_buff *skb)
{
    struct sk_security_struct *sksec = sk_sec(sk);
    u32 peer_sid;
    if (setovix_skb_peerlbl_sid(skb, packet_family(sk, skb), &peer_sid) == 0)
        sksec->peer_sid = peer_sid;
}

void setovix_req_classify_flow(const struct request_sock *req, struct flowi *fl)
{
    fl->u.__fl_common.flowic_secid = req->secid;
}

int setovix_secmark_relabel_packet(u32 sid)
{
    return avc_has_perm(current_sid(), sid, SECCLASS_PACKET, PACKET__RELABELTO, nullptr);
}

void setovix_secmark_refcount_inc(void) { atomic_inc(&setovix_secmark_refcount); }

void setovix_secmark_refcount_dec(void) { atomic_dec(&setovix_secmark_refcount); }

int setovix_tun_dev_alloc_security(void **security)
{
    struct tun_security_struct *tunsec =
        static_cast<struct tun_security_struct *>(kzalloc(sizeof(*tunsec), GFP_KERNEL_CTX));
    if (!tunsec)
        return -ENOMEM;
    tunsec->sid = current_sid();
    *security = tunsec;
    return 0;
}

void setovix_tun_dev_free_security(void *security) { kfree(security); }

int setovix_tun_dev_create(void)
{
    u32 sid = current_sid();
    return avc_has_perm(sid, sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__CREATE, nullptr);
}

int setovix_tun_dev_attach_queue(void *security)
{
    struct tun_security_struct *tunsec = static_cast<struct tun_security_struct *>(security);
    return avc_has_perm(current_sid(), tunsec->sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__ATTACH_QUEUE, nullptr);
}

int setovix_tun_dev_attach(struct sock *sk, void *security)
{
    struct tun_security_struct *tunsec = static_cast<struct tun_security_struct *>(security);
    struct sk_security_struct *sksec = sk_sec(sk);
    sksec->sid = tunsec->sid;
    sksec->sclass = SECCLASS_TUN_SOCKET;
    return 0;
}

int setovix_tun_dev_open(void *security)
{
    struct tun_security_struct *tunsec = static_cast<struct tun_security_struct *>(security);
    u32 sid = current_sid();
    int err = avc_has_perm(sid, tunsec->sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__RELABELFROM, nullptr);
    if (err)
        return err;
    err = avc_has_perm(sid, sid, SECCLASS_TUN_SOCKET, TUN_SOCKET__RELABELTO, nullptr);
    if (err)
        return err;
    tunsec->sid = sid;
    return 0;
}

void setovix_skb_owned_by(struct sk_buff *skb, struct sock *sk) { skb_set_owner_w(skb, sk); }

// ---- Netlink messages

struct nlmsg_perm {
    u16 nlmsg_type;
    u32 perm;
};

constexpr struct nlmsg_perm nlmsg_route_perms[] = {
    {16, NLMSG_WRITE}, {17, NLMSG_WRITE}, {18, NLMSG_READ},  {19, NLMSG_WRITE},
    {20, NLMSG_WRITE}, {21, NLMSG_WRITE}, {22, NLMSG_READ},  {24, NLMSG_WRITE},
    {25, NLMSG_WRITE}, {26, NLMSG_READ},  {28, NLMSG_WRITE}, {29, NLMSG_WRITE},
    {30, NLMSG_READ},  {32, NLMSG_WRITE}, {33, NLMSG_WRITE}, {34, NLMSG_READ},
    {36, NLMSG_WRITE}, {37, NLMSG_WRITE}, {38, NLMSG_READ},  {40, NLMSG_WRITE},
    {41, NLMSG_WRITE}, {42, NLMSG_READ},  {44, NLMSG_WRITE}, {45, NLMSG_WRITE},
    {46, NLMSG_READ},  {48, NLMSG_WRITE}, {49, NLMSG_WRITE}, {50, NLMSG_READ},
    {52, NLMSG_WRITE}, {58, NLMSG_READ},  {62, NLMSG_READ},  {66, NLMSG_READ},
    {67, NLMSG_WRITE}, {72, NLMSG_WRITE}, {73, NLMSG_WRITE}, {74, NLMSG_READ},
    {78, NLMSG_READ},  {79, NLMSG_WRITE}, {80, NLMSG_WRITE}, {82, NLMSG_READ},
    {84, NLMSG_WRITE}, {85, NLMSG_WRITE}, {86, NLMSG_READ},
};
static_assert(sizeof(nlmsg_route_perms) / sizeof(nlmsg_route_perms[0]) == 43);

constexpr struct nlmsg_perm nlmsg_tcpdiag_perms[] = {
    {18, NLMSG_READ},
    {19, NLMSG_READ},
    {20, NLMSG_READ},
};

constexpr struct nlmsg_perm nlmsg_xfrm_perms[] = {
    {16, NLMSG_WRITE}, {17, NLMSG_WRITE}, {18, NLMSG_READ},  {19, NLMSG_WRITE},
    {20, NLMSG_WRITE}, {21, NLMSG_READ},  {22, NLMSG_WRITE}, {23, NLMSG_WRITE},
    {24, NLMSG_WRITE}, {25, NLMSG_WRITE}, {26, NLMSG_WRITE}, {27, NLMSG_WRITE},
    {28, NLMSG_WRITE}, {29, NLMSG_WRITE}, {30, NLMSG_WRITE}, {31, NLMSG_READ},
};
static_assert(sizeof(nlmsg_xfrm_perms) / sizeof(nlmsg_xfrm_perms[0]) == 16);

constexpr struct nlmsg_perm nlmsg_audit_perms[] = {
    {1000, NETLINK_AUDIT_SOCKET__NLMSG_READ},      {1001, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},
    {1002, NETLINK_AUDIT_SOCKET__NLMSG_READPRIV},  {1003, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},
    {1004, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},     {1005, NETLINK_AUDIT_SOCKET__NLMSG_RELAY},
    {1010, NETLINK_AUDIT_SOCKET__NLMSG_READ},      {1011, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},
    {1012, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},     {1013, NETLINK_AUDIT_SOCKET__NLMSG_READPRIV},
    {1014, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},     {1015, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},
    {1016, NETLINK_AUDIT_SOCKET__NLMSG_READ},      {1017, NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT},
    {1018, NETLINK_AUDIT_SOCKET__NLMSG_WRITE},     {1019, NETLINK_AUDIT_SOCKET__NLMSG_READ},
};
static_assert(sizeof(nlmsg_audit_perms) / sizeof(nlmsg_audit_perms[0]) == 16);

template <size_t N> int nlmsg_find(const struct nlmsg_perm (&table)[N], u16 nlmsg_type, u32 *perm)
{
    for (const struct nlmsg_perm &row : table)
        if (row.nlmsg_type == nlmsg_type) {
            *perm = row.perm;
            return 0;
        }
    return -EINVAL;
}

// 0 and the permission of the message type for the class; -EINVAL for a
// type the class's table lacks; -ENOENT for a class without a table.
int setovix_nlmsg_lookup(u16 sclass, u16 nlmsg_type, u32 *perm)
{
    switch (sclass) {
    case SECCLASS_NETLINK_ROUTE_SOCKET:
        return nlmsg_find(nlmsg_route_perms, nlmsg_type, perm);
    case SECCLASS_NETLINK_TCPDIAG_SOCKET:
        return nlmsg_find(nlmsg_tcpdiag_perms, nlmsg_type, perm);
    case SECCLASS_NETLINK_XFRM_SOCKET:
        return nlmsg_find(nlmsg_xfrm_perms, nlmsg_type, perm);
    case SECCLASS_NETLINK_AUDIT_SOCKET:
        // User messages ride on whole ranges.
        if ((nlmsg_type >= 1100 && nlmsg_type <= 1199) || (nlmsg_type >= 2100 && nlmsg_type <= 2999)) {
            *perm = NETLINK_AUDIT_SOCKET__NLMSG_RELAY;
            return 0;
        }
        return nlmsg_find(nlmsg_audit_perms, nlmsg_type, perm);
    }
    return -ENOENT;
}

int setovix_netlink_send(struct sock *sk, struct sk_buff *skb)
{
    int err = cap_netlink_send(sk, skb);
    if (err)
        return err;
    if (skb->len < NLMSG_HDRLEN)
        return -EINVAL;
    const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(skb->data);
    struct sk_security_struct *sksec = sk_sec(sk);
    u32 perm;
    err = setovix_nlmsg_lookup(sksec->sclass, nlh->nlmsg_type, &perm);
    if (err == 0)
        return sock_has_perm(current, sk, perm);
    if (err == -ENOENT)
        return 0;
    audit_log(nullptr, GFP_ATOMIC_CTX, AUDIT_REC_SETOVIX_ERR,
              "SETovix:  unrecognized netlink message type=%hu for sclass=%hu", nlh->nlmsg_type, sksec->sclass);
    if (!setovix_enforcing || security_get_allow_unknown())
        return 0;
    return -EINVAL;
}

} // namespace

int setovix_skb_peerlbl_sid(struct sk_buff *skb, u16 family, u32 *sid)
{
    (void)family;
    u32 xfrm_sid;
    if (setovix_xfrm_skb_sid(skb, &xfrm_sid))
        return -EACCES;
    // No labelled networking here: its label is always the empty one.
    if (security_net_peersid_resolve(0, 0, xfrm_sid, sid)) {
        pr_warn("SETovix: failure in setovix_skb_peerlbl_sid(), unable to determine packet's peer label\n");
        return -EACCES;
    }
    return 0;
}

void setovix_install_sock_hooks(struct security_operations *ops)
{
    ops->unix_stream_connect = setovix_socket_unix_stream_connect;
    ops->unix_may_send = setovix_socket_unix_may_send;
    ops->socket_create = setovix_socket_create;
    ops->socket_post_create = setovix_socket_post_create;
    ops->socket_bind = setovix_socket_bind;
    ops->socket_connect = setovix_socket_connect;
    ops->socket_listen = setovix_socket_listen;
    ops->socket_accept = setovix_socket_accept;
    ops->socket_sendmsg = setovix_socket_sendmsg;
    ops->socket_recvmsg = setovix_socket_recvmsg;
    ops->socket_getsockname = setovix_socket_getsockname;
    ops->socket_getpeername = setovix_socket_getpeername;
    ops->socket_getsockopt = setovix_socket_getsockopt;
    ops->socket_setsockopt = setovix_socket_setsockopt;
    ops->socket_shutdown = setovix_socket_shutdown;
    ops->socket_getpeersec_stream = setovix_socket_getpeersec_stream;
    ops->socket_getpeersec_dgram = setovix_socket_getpeersec_dgram;
    ops->sk_alloc_security = setovix_sk_alloc_security;
    ops->sk_free_security = setovix_sk_free_security;
    ops->sk_clone_security = setovix_sk_clone_security;
    ops->sk_getsecid = setovix_sk_getsecid;
    ops->sock_graft = setovix_sock_graft;
    ops->inet_conn_request = setovix_inet_conn_request;
    ops->inet_csk_clone = setovix_inet_csk_clone;
    ops->inet_conn_established = setovix_inet_conn_established;
    ops->secmark_relabel_packet = setovix_secmark_relabel_packet;
    ops->secmark_refcount_inc = setovix_secmark_refcount_inc;
    ops->secmark_refcount_dec = setovix_secmark_refcount_dec;
    ops->req_classify_flow = setovix_req_classify_flow;
    ops->tun_dev_alloc_security = setovix_tun_dev_alloc_security;
    ops->tun_dev_free_security = setovix_tun_dev_free_security;
    ops->tun_dev_create = setovix_tun_dev_create;
    ops->tun_dev_attach_queue = setovix_tun_dev_attach_queue;
    ops->tun_dev_attach = setovix_tun_dev_attach;
    ops->tun_dev_open = setovix_tun_dev_open;
    ops->skb_owned_by = setovix_skb_owned_by;
    ops->netlink_send = setovix_netlink_send;
}
