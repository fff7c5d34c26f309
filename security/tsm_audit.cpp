// The common part of security audit records, and the network part filled
// from a packet.  This file keeps no state and takes no reference that
// outlives a call (a dentry alias and a device by index are held only
// while their names are written); every record is allocated atomically,
// since modules write them with spinlocks held and from packet receive.
// Names that a user chose (paths, command names, descriptions, module
// names) go through the audit log's untrusted-string rule.
#include <tovix/af_unix.h>
#include <tovix/audit.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/ipv6_sock.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tsm_audit.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/socket.h>

namespace {

// ---- packets

// `len` bytes at `offset` from skb->data: in place, or copied into `buf`
// from a non-linear packet.  A negative offset is a header the stack has
// already pulled (the receive path's view): it must lie whole in the
// buffer's head.  Null when the packet does not hold the bytes.
const void *packet_bytes(const struct sk_buff *skb, int offset, int len, void *buf)
{
    if (offset >= 0)
        return skb_header_pointer(skb, offset, len, buf);
    if (skb->data + offset < skb->head || offset + len > static_cast<int>(skb_headlen(skb)))
        return nullptr;
    return skb->data + offset;
}

// The packet's network header, in place or copied into `buf`; null when
// the packet is too short to hold one.
template <typename Header> const Header *network_header(const struct sk_buff *skb, Header *buf)
{
    return static_cast<const Header *>(packet_bytes(skb, skb_network_offset(skb), sizeof(Header), buf));
}

// The two ports that open a TCP, UDP, DCCP or SCTP header, when `len`
// bytes of it are there; else the ports stay as they were.
void read_ports(const struct sk_buff *skb, int offset, int len, struct tsm_network_audit *net)
{
    u8 buf[20];
    const auto *p = static_cast<const u8 *>(packet_bytes(skb, offset, len, buf));
    if (!p)
        return;
    memcpy(&net->sport, p, sizeof(net->sport));
    memcpy(&net->dport, p + 2, sizeof(net->dport));
}

// The bytes of a transport header that name its ports, by protocol; 0
// for the others.
int ports_header_len(u8 protocol, bool whole_header)
{
    switch (protocol) {
    case IPPROTO_TCP: return whole_header ? 20 : 4;
    case IPPROTO_UDP: return whole_header ? 8 : 4;
    case IPPROTO_DCCP:
    case IPPROTO_SCTP: return whole_header ? 12 : 4;
    default: return 0;
    }
}

// ---- record text

void print_ipv4_addr(struct audit_buffer *ab, __be32 addr, __be16 port, const char *name1, const char *name2)
{
    if (addr)
        audit_log_format(ab, " %s=%pI4", name1, &addr);
    if (port)
        audit_log_format(ab, " %s=%d", name2, ntohs(port));
}

bool ipv6_addr_unspecified(const struct in6_addr *addr)
{
    return (addr->s6_addr32[0] | addr->s6_addr32[1] | addr->s6_addr32[2] | addr->s6_addr32[3]) == 0;
}

void print_ipv6_addr(struct audit_buffer *ab, const struct in6_addr *addr, __be16 port, const char *name1,
                     const char *name2)
{
    if (!ipv6_addr_unspecified(addr))
        audit_log_format(ab, " %s=%pI6c", name1, addr);
    if (port)
        audit_log_format(ab, " %s=%d", name2, ntohs(port));
}

// The task's command name as it is now: copied without its lock, which
// an interrupted holder may own; a rename meanwhile gives a mixed name,
// never an unterminated one.
void log_comm(struct audit_buffer *ab, struct task_struct *tsk)
{
    char comm[TASK_COMM_LEN];
    memcpy(comm, tsk->comm, sizeof(comm));
    comm[sizeof(comm) - 1] = '\0';
    audit_log_untrustedstring(ab, comm);
}

// A dentry's name, stable against a rename under its lock.
void log_dentry_name(struct audit_buffer *ab, struct dentry *dentry)
{
    audit_log_format(ab, " name=");
    spin_lock(&dentry->d_lock);
    audit_log_untrustedstring(ab, reinterpret_cast<const char *>(dentry->d_name.name));
    spin_unlock(&dentry->d_lock);
}

void log_dev_ino(struct audit_buffer *ab, const struct inode *inode)
{
    audit_log_format(ab, " dev=");
    audit_log_untrustedstring(ab, inode->i_sb->s_id);
    audit_log_format(ab, " ino=%lu", inode->i_ino);
}

// A local socket: the path it is bound to, else its abstract or generated
// name (an abstract one in hex, from its leading zero byte on).
void log_unix_name(struct audit_buffer *ab, struct sock *sk)
{
    struct unix_sock *u = unix_sk(sk);
    if (READ_ONCE(u->path.dentry)) {
        audit_log_d_path(ab, " path=", &u->path);
        return;
    }
    struct unix_address *addr = READ_ONCE(u->addr);
    if (!addr)
        return;
    int len = addr->len - static_cast<int>(sizeof(short));
    if (len <= 0)
        return;
    const char *p = addr->name->sun_path;
    audit_log_format(ab, " path=");
    if (*p)
        audit_log_n_untrustedstring(ab, p, strnlen(p, static_cast<size_t>(len)));
    else
        audit_log_n_hex(ab, reinterpret_cast<const unsigned char *>(p), static_cast<size_t>(len));
}

void log_net(struct audit_buffer *ab, const struct tsm_network_audit *net)
{
    if (struct sock *sk = net->sk) {
        switch (sk->sk_family) {
        case AF_INET: {
            const struct inet_sock *inet = inet_sk(sk);
            print_ipv4_addr(ab, inet->inet_rcv_saddr, inet->inet_sport, "laddr", "lport");
            print_ipv4_addr(ab, inet->inet_daddr, inet->inet_dport, "faddr", "fport");
            break;
        }
        case AF_INET6: {
            const struct inet_sock *inet = inet_sk(sk);
            print_ipv6_addr(ab, sk_v6_rcv_saddr(sk), inet->inet_sport, "laddr", "lport");
            print_ipv6_addr(ab, sk_v6_daddr(sk), inet->inet_dport, "faddr", "fport");
            break;
        }
        case AF_UNIX:
            log_unix_name(ab, sk);
            break;
        default:
            break;
        }
    }

    switch (net->family) {
    case AF_INET:
        print_ipv4_addr(ab, net->fam.v4.saddr, net->sport, "saddr", "src");
        print_ipv4_addr(ab, net->fam.v4.daddr, net->dport, "daddr", "dest");
        break;
    case AF_INET6:
        print_ipv6_addr(ab, &net->fam.v6.saddr, net->sport, "saddr", "src");
        print_ipv6_addr(ab, &net->fam.v6.daddr, net->dport, "daddr", "dest");
        break;
    default:
        break;
    }

    if (net->netif > 0) {
        struct net_device *dev = dev_get_by_index(&init_net, net->netif);
        if (dev) {
            audit_log_format(ab, " netif=%s", dev->name);
            dev_put(dev);
        }
    }
}

// The object's part of the record, by kind; nothing for kinds unknown.
void dump_common_audit_data(struct audit_buffer *ab, struct common_audit_data *a)
{
    audit_log_format(ab, " pid=%d comm=", current->pid);
    log_comm(ab, current);

    switch (a->type) {
    case TSM_AUDIT_DATA_PATH: {
        audit_log_d_path(ab, " path=", &a->u.path);
        if (struct inode *inode = a->u.path.dentry->d_inode)
            log_dev_ino(ab, inode);
        break;
    }
    case TSM_AUDIT_DATA_NET:
        if (a->u.net)
            log_net(ab, a->u.net);
        break;
    case TSM_AUDIT_DATA_CAP:
        audit_log_format(ab, " capability=%d ", a->u.cap);
        break;
    case TSM_AUDIT_DATA_IPC:
        audit_log_format(ab, " key=%d ", a->u.ipc_id);
        break;
    case TSM_AUDIT_DATA_TASK: {
        struct task_struct *tsk = a->u.tsk;
        if (!tsk)
            break;
        pid_t pid = task_pid_vnr(tsk);
        if (pid) {
            audit_log_format(ab, " pid=%d comm=", pid);
            log_comm(ab, tsk);
        }
        break;
    }
    case TSM_AUDIT_DATA_KEY:
        audit_log_format(ab, " key_serial=%u", static_cast<unsigned int>(a->u.key_struct.key));
        if (a->u.key_struct.key_desc) {
            audit_log_format(ab, " key_desc=");
            audit_log_untrustedstring(ab, a->u.key_struct.key_desc);
        }
        break;
    case TSM_AUDIT_DATA_KMOD:
        audit_log_format(ab, " kmod=");
        audit_log_untrustedstring(ab, a->u.kmod_name);
        break;
    case TSM_AUDIT_DATA_INODE: {
        struct inode *inode = a->u.inode;
        if (struct dentry *dentry = d_find_alias(inode)) {
            log_dentry_name(ab, dentry);
            dput(dentry);
        }
        log_dev_ino(ab, inode);
        break;
    }
    case TSM_AUDIT_DATA_DENTRY: {
        struct dentry *dentry = a->u.dentry;
        log_dentry_name(ab, dentry);
        if (struct inode *inode = dentry->d_inode)
            log_dev_ino(ab, inode);
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" {

void common_tsm_audit(struct common_audit_data *a, void (*pre_audit)(struct audit_buffer *, void *),
                      void (*post_audit)(struct audit_buffer *, void *))
{
    if (!a)
        return;
    struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC_CTX, AUDIT_REC_SECURITY_MODULE);
    if (!ab)
        return;
    if (pre_audit)
        pre_audit(ab, a);
    dump_common_audit_data(ab, a);
    if (post_audit)
        post_audit(ab, a);
    audit_log_end(ab);
}

int ipv4_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
    struct iphdr buf;
    const struct iphdr *ih = network_header(skb, &buf);
    if (!ih)
        return -EINVAL;

    struct tsm_network_audit *net = ad->u.net;
    net->fam.v4.saddr = ih->saddr;
    net->fam.v4.daddr = ih->daddr;
    if (proto)
        *proto = ih->protocol;
    // A later fragment carries no transport header.
    if (ntohs(ih->frag_off) & IP_OFFSET)
        return 0;

    int len = ports_header_len(ih->protocol, false);
    if (!len)
        return -EINVAL;
    read_ports(skb, skb_network_offset(skb) + ih->ihl * 4, len, net);
    return 0;
}

int ipv6_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto)
{
    struct ipv6hdr buf;
    const struct ipv6hdr *ip6 = network_header(skb, &buf);
    if (!ip6)
        return -EINVAL;

    struct tsm_network_audit *net = ad->u.net;
    net->fam.v6.saddr = ip6->saddr;
    net->fam.v6.daddr = ip6->daddr;

    u8 nexthdr = ip6->nexthdr;
    __be16 frag_off;
    int offset = ipv6_skip_exthdr(skb, skb_network_offset(skb) + static_cast<int>(sizeof(buf)), &nexthdr, &frag_off);
    if (offset < 0)
        return 0;
    if (proto)
        *proto = nexthdr;

    int len = ports_header_len(nexthdr, true);
    if (!len)
        return -EINVAL;
    read_ports(skb, offset, len, net);
    return 0;
}

} // extern "C"
