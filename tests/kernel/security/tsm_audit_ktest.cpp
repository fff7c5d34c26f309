// The common text of security audit records, read back as a log reader
// sees it (a netlink socket in the audit log's multicast group gets a copy
// of each record as it is written): every kind of object, unknown kinds,
// the callbacks' place, sockets of each family and packet fields; and the
// network part filled from crafted IPv4 and IPv6 packets.
//
// The record rows run with a spinlock held: modules write records from
// such places.
#include <initializer_list>

#include <tovix/audit.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/securityfs.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tsm_audit.h>
#include <tovix/uio.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/audit.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/un.h>

#include "../audit/log_reader.h"
#include "../fs/path_ops.h"
#include "../sched/ktask.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr char kMarker[] = "ktest-tsm:";
const struct file_operations no_fops = {};

// The module's words around the common part.
void pre_words(struct audit_buffer *ab, void *) { audit_log_format(ab, "%s", kMarker); }
void post_words(struct audit_buffer *ab, void *) { audit_log_format(ab, " end"); }

// A log reader: the records of this suite, in order, each as the text
// that follows the marker.
class record_reader : public audit_log_reader {
public:
    explicit record_reader(ktest *t) : audit_log_reader(t, AUDIT_REC_SECURITY_MODULE, kMarker) {}
};

// " pid=... comm=..." of the current task, whose name needs no hex.
void current_fields(char *buf, size_t size)
{
    snprintf(buf, size, " pid=%d comm=\"%s\"", current->pid, current->comm);
}

// Writes one record of `a` and checks its text: the current task's fields,
// then `expect`, then the closing words.
void expect_record(ktest *t, record_reader &r, const char *what, struct common_audit_data *a, const char *expect)
{
    DEFINE_SPINLOCK(held);
    spin_lock(&held);
    common_tsm_audit(a, pre_words, post_words);
    spin_unlock(&held);

    char want[512];
    char task[64];
    current_fields(task, sizeof(task));
    snprintf(want, sizeof(want), "%s%s end", task, expect);
    const char *got = r.next();
    if (!got || strcmp(got, want) != 0)
        ktest_fail(t, __FILE__, __LINE__, "%s: got \"%s\", expected \"%s\"", what, got ? got : "(no record)", want);
}

// ---- kinds

// Every kind that names no socket, and the kinds outside the table.
void kinds_of_object(ktest *t)
{
    record_reader r(t);
    if (!r.ok())
        return;
    for (const char *c = current->comm; *c; c++)
        if (*c <= 0x20 || *c >= 0x7f || *c == '"')
            ktest_fail(t, __FILE__, __LINE__, "the runner's name needs hex: the rows assume it does not");

    // An entry whose name needs hex, seen by path, dentry and inode.
    struct dentry *entry = securityfs_create_file("tsm audit", 0444, nullptr, nullptr, &no_fops);
    if (IS_ERR(entry)) {
        ktest_fail(t, __FILE__, __LINE__, "securityfs entry: %ld", PTR_ERR(entry));
        return;
    }
    const unsigned long ino = entry->d_inode->i_ino;
    // An inode without any name.
    struct inode *nameless = new_inode(entry->d_sb);
    KT_EXPECT(t, nameless != nullptr);
    if (nameless)
        nameless->i_ino = 424242;
    char dev[64];
    snprintf(dev, sizeof(dev), " dev=\"%s\"", entry->d_sb->s_id);

    struct path root;
    get_fs_root(current->fs, &root);

    static char desc_plain[] = "user;0;0;3f010000;k1";
    static char desc_hex[] = "two words";
    static char kmod_plain[] = "fs-securityfs";
    static char kmod_quote[] = "a\"b";

    char text[160];
    common_audit_data a = {};

    // path
    a.type = TSM_AUDIT_DATA_PATH;
    a.u.path = root;
    snprintf(text, sizeof(text), " path=\"/\" dev=\"%s\" ino=%lu", root.dentry->d_sb->s_id,
             root.dentry->d_inode->i_ino);
    expect_record(t, r, "path", &a, text);

    // dentry: the name in hex, then the device and number
    a = {};
    a.type = TSM_AUDIT_DATA_DENTRY;
    a.u.dentry = entry;
    snprintf(text, sizeof(text), " name=74736D206175646974%s ino=%lu", dev, ino);
    expect_record(t, r, "dentry", &a, text);

    // inode: its alias's name; without one only the device and number
    a = {};
    a.type = TSM_AUDIT_DATA_INODE;
    a.u.inode = entry->d_inode;
    expect_record(t, r, "inode", &a, text);
    if (nameless) {
        a.u.inode = nameless;
        snprintf(text, sizeof(text), "%s ino=424242", dev);
        expect_record(t, r, "nameless inode", &a, text);
    }

    struct simple_row {
        const char *what;
        char type;
        int number;
        char *str;
        struct task_struct *tsk;
        const char *expect;
    };
    char self[64];
    snprintf(self, sizeof(self), " pid=%d comm=\"%s\"", task_pid_vnr(current), current->comm);
    const simple_row rows[] = {
        {"capability", TSM_AUDIT_DATA_CAP, 21, nullptr, nullptr, " capability=21 "},
        {"ipc", TSM_AUDIT_DATA_IPC, 77, nullptr, nullptr, " key=77 "},
        {"task", TSM_AUDIT_DATA_TASK, 0, nullptr, current, self},
        // The idle task has no pid in anybody's view.
        {"task 0", TSM_AUDIT_DATA_TASK, 0, nullptr, &init_task, ""},
        {"no task", TSM_AUDIT_DATA_TASK, 0, nullptr, nullptr, ""},
        {"key", TSM_AUDIT_DATA_KEY, 12345, nullptr, nullptr, " key_serial=12345"},
        {"key, top bit", TSM_AUDIT_DATA_KEY, -2, desc_plain, nullptr,
         " key_serial=4294967294 key_desc=\"user;0;0;3f010000;k1\""},
        {"key, hex", TSM_AUDIT_DATA_KEY, 3, desc_hex, nullptr, " key_serial=3 key_desc=74776F20776F726473"},
        {"none", TSM_AUDIT_DATA_NONE, 0, nullptr, nullptr, ""},
        {"kmod", TSM_AUDIT_DATA_KMOD, 0, kmod_plain, nullptr, " kmod=\"fs-securityfs\""},
        {"kmod, quote", TSM_AUDIT_DATA_KMOD, 0, kmod_quote, nullptr, " kmod=612262"},
        {"kind 0", 0, 21, kmod_plain, nullptr, ""},
        {"kind 11", 11, 21, kmod_plain, nullptr, ""},
        {"kind -1", -1, 21, kmod_plain, nullptr, ""},
    };
    for (const simple_row &row : rows) {
        a = {};
        a.type = row.type;
        switch (row.type) {
        case TSM_AUDIT_DATA_CAP: a.u.cap = row.number; break;
        case TSM_AUDIT_DATA_IPC: a.u.ipc_id = row.number; break;
        case TSM_AUDIT_DATA_TASK: a.u.tsk = row.tsk; break;
        case TSM_AUDIT_DATA_KEY:
            a.u.key_struct.key = row.number;
            a.u.key_struct.key_desc = row.str;
            break;
        default: a.u.kmod_name = row.str; break;
        }
        expect_record(t, r, row.what, &a, row.expect);
    }

    // No data: no record at all; no callbacks: only the common part.
    common_tsm_audit(nullptr, pre_words, post_words);
    a = {};
    a.type = TSM_AUDIT_DATA_NONE;
    common_tsm_audit(&a, nullptr, nullptr);
    KT_EXPECT(t, r.next() == nullptr);

    path_put(&root);
    if (nameless)
        iput(nameless);
    securityfs_remove(entry);
}

// The task's own fields follow the untrusted-string rule too.
int named_record(void *)
{
    common_audit_data a = {};
    a.type = TSM_AUDIT_DATA_NONE;
    common_tsm_audit(&a, pre_words, post_words);
    return 0;
}

void task_name_in_hex(ktest *t)
{
    record_reader r(t);
    if (!r.ok())
        return;
    struct task_struct *task = ktask_start(named_record, nullptr, "tsm agent");
    char want[64];
    snprintf(want, sizeof(want), " pid=%d comm=74736D206167656E74 end", task->pid);
    ktask_wait_dead(task);
    const char *got = r.next();
    if (!got || strcmp(got, want) != 0)
        ktest_fail(t, __FILE__, __LINE__, "got \"%s\", expected \"%s\"", got ? got : "(no record)", want);
}

// ---- sockets and packet fields

void lo_up()
{
    rtnl_lock();
    struct net_device *lo = init_net.loopback_dev;
    if (!(lo->flags & IFF_UP))
        dev_open(lo);
    rtnl_unlock();
}

constexpr __be32 be32(u32 v) { return __builtin_bswap32(v); }
constexpr __be16 be16(u16 v) { return __builtin_bswap16(v); }

struct sockaddr_in sin_of(u32 addr, u16 port)
{
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = be32(addr);
    sin.sin_port = be16(port);
    return sin;
}

struct in6_addr in6_of(std::initializer_list<u16> words)
{
    struct in6_addr a = {};
    int i = 0;
    for (u16 w : words)
        a.s6_addr16[i++] = be16(w);
    return a;
}

void expect_net(ktest *t, record_reader &r, const char *what, struct tsm_network_audit *net, const char *expect)
{
    common_audit_data a = {};
    a.type = TSM_AUDIT_DATA_NET;
    a.u.net = net;
    expect_record(t, r, what, &a, expect);
}

// Local and remote ends of IPv4 and IPv6 sockets, Unix names (a path, an abstract
// name in hex from its zero byte on, none), the packet's own addresses and
// ports of either family (zero ones left out) and the interface by index.
void network_fields(ktest *t)
{
    record_reader r(t);
    if (!r.ok())
        return;
    lo_up();

    struct socket *udp = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp), 0);
    if (udp) {
        struct tsm_network_audit net = {};
        net.sk = udp->sk;
        // Unbound: address 0.0.0.0, port 0.  The ports below are outside
        // the automatic range, where no other socket can land on them.
        expect_net(t, r, "unbound inet", &net, "");
        struct sockaddr_in sin = sin_of(0x7f000001, 7123);
        KT_EXPECT_EQ(t, kernel_bind(udp, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
        expect_net(t, r, "bound inet", &net, " laddr=127.0.0.1 lport=7123");
        sin = sin_of(0x7f000001, 7124);
        KT_EXPECT_EQ(t, kernel_connect(udp, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0), 0);
        expect_net(t, r, "connected inet", &net, " laddr=127.0.0.1 lport=7123 faddr=127.0.0.1 fport=7124");
        sock_release(udp);
    }

    // The same from an IPv6 socket's own addresses.
    struct socket *udp6 = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &udp6), 0);
    if (udp6) {
        struct tsm_network_audit net = {};
        net.sk = udp6->sk;
        expect_net(t, r, "unbound inet6", &net, "");
        struct sockaddr_in6 sin6 = {};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = in6_of({0, 0, 0, 0, 0, 0, 0, 1});
        sin6.sin6_port = be16(7125);
        KT_EXPECT_EQ(t, kernel_bind(udp6, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)), 0);
        expect_net(t, r, "bound inet6", &net, " laddr=::1 lport=7125");
        sin6.sin6_port = be16(7126);
        KT_EXPECT_EQ(t, kernel_connect(udp6, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6), 0), 0);
        expect_net(t, r, "connected inet6", &net, " laddr=::1 lport=7125 faddr=::1 fport=7126");
        sock_release(udp6);
    }

    struct socket *local = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &local), 0);
    if (local) {
        struct tsm_network_audit net = {};
        net.sk = local->sk;
        expect_net(t, r, "unbound unix", &net, "");
        struct sockaddr_un sun = {AF_UNIX, "\0tsm\x01"};
        KT_EXPECT_EQ(t, kernel_bind(local, reinterpret_cast<struct sockaddr *>(&sun), 2 + 5), 0);
        expect_net(t, r, "abstract unix", &net, " path=0074736D01");
        sock_release(local);
    }
    local = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &local), 0);
    if (local) {
        struct tsm_network_audit net = {};
        net.sk = local->sk;
        struct sockaddr_un sun = {AF_UNIX, "/tsm-audit-sock"};
        KT_EXPECT_EQ(t, kernel_bind(local, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)), 0);
        expect_net(t, r, "path unix", &net, " path=\"/tsm-audit-sock\"");
        sock_release(local);
        path_ops::do_unlink("/tsm-audit-sock");
    }

    struct tsm_network_audit net = {};
    net.family = AF_INET;
    net.fam.v4.saddr = be32(0x0a000001);
    net.fam.v4.daddr = be32(0xc0a80102);
    net.sport = be16(1234);
    net.dport = be16(80);
    expect_net(t, r, "ipv4 packet", &net, " saddr=10.0.0.1 src=1234 daddr=192.168.1.2 dest=80");
    net.fam.v4.saddr = 0;
    net.dport = 0;
    expect_net(t, r, "ipv4 packet, zeros", &net, " src=1234 daddr=192.168.1.2");
    // Another family: the fields mean nothing.
    net.family = AF_UNIX;
    expect_net(t, r, "other family", &net, "");

    net = {};
    net.family = AF_INET6;
    net.fam.v6.saddr = in6_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
    net.fam.v6.daddr = in6_of({0xfe80, 0, 0, 0, 0, 0, 0, 2});
    net.sport = be16(5);
    net.dport = be16(6);
    expect_net(t, r, "ipv6 packet", &net, " saddr=2001:db8::1 src=5 daddr=fe80::2 dest=6");
    net.fam.v6.saddr = in6_of({});
    net.sport = 0;
    expect_net(t, r, "ipv6 packet, unspecified", &net, " daddr=fe80::2 dest=6");

    net = {};
    net.netif = init_net.loopback_dev->ifindex;
    char want[32];
    snprintf(want, sizeof(want), " netif=%s", init_net.loopback_dev->name);
    expect_net(t, r, "interface", &net, want);
    net.netif = 0x7ffffff0;
    expect_net(t, r, "no such interface", &net, "");
}

// ---- packets

// An IPv4 packet as the rows describe it: data at the network header, or
// past the IP header as local delivery leaves it; the transport bytes in
// the head or in a page piece.
struct v4_packet {
    u8 protocol;
    u16 frag_off;       // host order: flags and offset
    unsigned ihl;       // header words
    unsigned transport; // transport bytes present (the two ports first)
    bool pulled;
    bool paged;
    unsigned short_by;  // bytes cut from a bare header
};

struct sk_buff *build_v4(const v4_packet &p)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    unsigned hlen = p.ihl * 4;
    u8 *h = static_cast<u8 *>(skb_put(skb, hlen - p.short_by));
    memset(h, 0, hlen - p.short_by);
    skb_reset_network_header(skb);
    if (p.short_by)
        return skb;
    auto *ih = reinterpret_cast<struct iphdr *>(h);
    ih->version = 4;
    ih->ihl = p.ihl & 0xf;
    ih->protocol = p.protocol;
    ih->frag_off = be16(p.frag_off);
    ih->saddr = be32(0x0a000001);
    ih->daddr = be32(0x0a000002);
    const u8 ports[8] = {0x04, 0xd2, 0x00, 0x50, 0, 0, 0, 0}; // 1234 -> 80
    if (p.paged) {
        struct page *page = alloc_page(GFP_KERNEL_CTX);
        if (!page) {
            kfree_skb(skb);
            return nullptr;
        }
        memcpy(page_address(page), ports, sizeof(ports));
        skb_fill_page_desc(skb, 0, page, 0, static_cast<int>(p.transport));
        skb->len += p.transport;
        skb->data_len += p.transport;
        skb->truesize += PAGE_SIZE;
    } else {
        memcpy(skb_put(skb, p.transport), ports, p.transport);
    }
    if (p.pulled)
        skb_pull(skb, hlen);
    return skb;
}

constexpr __be16 kUnset = 0xaaaa; // ports the call must leave alone

void ipv4_packets(ktest *t)
{
    struct row {
        const char *what;
        v4_packet packet;
        int result;
        bool addresses;
        bool ports;
        int proto; // -1: left alone
    };
    static const row rows[] = {
        {"tcp", {IPPROTO_TCP, 0, 5, 20, false, false, 0}, 0, true, true, IPPROTO_TCP},
        {"udp", {IPPROTO_UDP, 0, 5, 8, false, false, 0}, 0, true, true, IPPROTO_UDP},
        {"dccp", {IPPROTO_DCCP, 0, 5, 12, false, false, 0}, 0, true, true, IPPROTO_DCCP},
        {"sctp", {IPPROTO_SCTP, 0, 5, 12, false, false, 0}, 0, true, true, IPPROTO_SCTP},
        // The ports follow the options.
        {"tcp, options", {IPPROTO_TCP, 0, 7, 20, false, false, 0}, 0, true, true, IPPROTO_TCP},
        // The first fragment has the transport header, the later ones not.
        {"first fragment", {IPPROTO_UDP, IP_MF, 5, 8, false, false, 0}, 0, true, true, IPPROTO_UDP},
        {"middle fragment", {IPPROTO_UDP, IP_MF | 185, 5, 8, false, false, 0}, 0, true, false, IPPROTO_UDP},
        {"last fragment", {IPPROTO_TCP, 1, 5, 8, false, false, 0}, 0, true, false, IPPROTO_TCP},
        {"icmp", {IPPROTO_ICMP, 0, 5, 8, false, false, 0}, -EINVAL, true, false, IPPROTO_ICMP},
        {"raw", {IPPROTO_RAW, 0, 5, 8, false, false, 0}, -EINVAL, true, false, IPPROTO_RAW},
        // As local delivery hands it on: the IP header already pulled.
        {"udp, pulled", {IPPROTO_UDP, 0, 5, 8, true, false, 0}, 0, true, true, IPPROTO_UDP},
        {"tcp, paged", {IPPROTO_TCP, 0, 5, 4, false, true, 0}, 0, true, true, IPPROTO_TCP},
        {"tcp, paged and pulled", {IPPROTO_TCP, 0, 6, 4, true, true, 0}, 0, true, true, IPPROTO_TCP},
        // A transport header too short for its ports: none.
        {"udp, 3 bytes", {IPPROTO_UDP, 0, 5, 3, false, false, 0}, 0, true, false, IPPROTO_UDP},
        {"udp, 3 bytes paged", {IPPROTO_UDP, 0, 5, 3, false, true, 0}, 0, true, false, IPPROTO_UDP},
        // No whole network header.
        {"19 bytes", {0, 0, 5, 0, false, false, 1}, -EINVAL, false, false, -1},
        {"empty", {0, 0, 5, 0, false, false, 20}, -EINVAL, false, false, -1},
    };
    for (const row &r : rows) {
        struct sk_buff *skb = build_v4(r.packet);
        if (!skb) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no packet", r.what);
            continue;
        }
        struct tsm_network_audit net = {};
        net.sport = net.dport = kUnset;
        common_audit_data ad = {};
        ad.type = TSM_AUDIT_DATA_NET;
        ad.u.net = &net;
        u8 proto = 0xee;
        int got = ipv4_skb_to_auditdata(skb, &ad, &proto);
        if (got != r.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: result %d, expected %d", r.what, got, r.result);
        bool addresses = net.fam.v4.saddr == be32(0x0a000001) && net.fam.v4.daddr == be32(0x0a000002);
        bool untouched = !net.fam.v4.saddr && !net.fam.v4.daddr;
        if (r.addresses ? !addresses : !untouched)
            ktest_fail(t, __FILE__, __LINE__, "%s: addresses 0x%x 0x%x", r.what, net.fam.v4.saddr, net.fam.v4.daddr);
        bool ports = net.sport == be16(1234) && net.dport == be16(80);
        bool kept = net.sport == kUnset && net.dport == kUnset;
        if (r.ports ? !ports : !kept)
            ktest_fail(t, __FILE__, __LINE__, "%s: ports 0x%x 0x%x", r.what, net.sport, net.dport);
        if (proto != (r.proto < 0 ? 0xee : r.proto))
            ktest_fail(t, __FILE__, __LINE__, "%s: protocol %u", r.what, proto);
        // The protocol is optional.
        KT_EXPECT_EQ(t, ipv4_skb_to_auditdata(skb, &ad, nullptr), r.result);
        kfree_skb(skb);
    }
}

// The addresses of an IPv6 packet, and its upper-layer header behind the
// extension headers: its protocol and ports.
void ipv6_packets(ktest *t)
{
    for (bool pulled : {false, true}) {
        for (bool hop : {false, true}) {
            struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
            if (!skb) {
                ktest_fail(t, __FILE__, __LINE__, "no packet");
                return;
            }
            skb_reserve(skb, 64);
            auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
            memset(h, 0, sizeof(*h));
            skb_reset_network_header(skb);
            h->version = 6;
            h->nexthdr = hop ? NEXTHDR_HOP : IPPROTO_TCP;
            h->saddr = in6_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
            h->daddr = in6_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});
            if (hop) {
                // Hop-by-hop options: PadN over the six option bytes.
                const u8 opts[8] = {IPPROTO_TCP, 0, 1, 4, 0, 0, 0, 0};
                memcpy(skb_put(skb, sizeof(opts)), opts, sizeof(opts));
            }
            const u8 ports[20] = {0x04, 0xd2, 0x00, 0x50};
            memcpy(skb_put(skb, sizeof(ports)), ports, sizeof(ports));
            const struct in6_addr src = h->saddr;
            const struct in6_addr dst = h->daddr;
            if (pulled)
                skb_pull(skb, sizeof(struct ipv6hdr));

            struct tsm_network_audit net = {};
            net.sport = net.dport = kUnset;
            common_audit_data ad = {};
            ad.u.net = &net;
            u8 proto = 0xee;
            KT_EXPECT_EQ(t, ipv6_skb_to_auditdata(skb, &ad, &proto), 0);
            KT_EXPECT(t, !memcmp(&net.fam.v6.saddr, &src, sizeof(src)));
            KT_EXPECT(t, !memcmp(&net.fam.v6.daddr, &dst, sizeof(dst)));
            KT_EXPECT_EQ(t, proto, IPPROTO_TCP);
            KT_EXPECT(t, net.sport == be16(1234) && net.dport == be16(80));
            kfree_skb(skb);
        }
    }

    // One byte short of the fixed header.
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL_CTX);
    if (!skb)
        return;
    memset(skb_put(skb, sizeof(struct ipv6hdr) - 1), 0x11, sizeof(struct ipv6hdr) - 1);
    skb_reset_network_header(skb);
    struct tsm_network_audit net = {};
    common_audit_data ad = {};
    ad.u.net = &net;
    KT_EXPECT_EQ(t, ipv6_skb_to_auditdata(skb, &ad, nullptr), -EINVAL);
    KT_EXPECT(t, net.fam.v6.saddr.s6_addr32[0] == 0);
    kfree_skb(skb);
}

// A packet's record as a module writes it: the fields filled from the
// packet, then the text.
void packet_record(ktest *t)
{
    record_reader r(t);
    if (!r.ok())
        return;
    struct sk_buff *skb = build_v4({IPPROTO_UDP, 0, 5, 8, true, false, 0});
    if (!skb) {
        ktest_fail(t, __FILE__, __LINE__, "no packet");
        return;
    }
    struct tsm_network_audit net = {};
    net.family = AF_INET;
    common_audit_data ad = {};
    ad.type = TSM_AUDIT_DATA_NET;
    ad.u.net = &net;
    KT_EXPECT_EQ(t, ipv4_skb_to_auditdata(skb, &ad, nullptr), 0);
    expect_record(t, r, "udp packet", &ad, " saddr=10.0.0.1 src=1234 daddr=10.0.0.2 dest=80");
    kfree_skb(skb);
}

} // namespace

KTEST_SUITE(tsm_audit, KTEST_CASE(kinds_of_object), KTEST_CASE(task_name_in_hex), KTEST_CASE(network_fields),
            KTEST_CASE(ipv4_packets), KTEST_CASE(ipv6_packets), KTEST_CASE(packet_record));
