// TCP's extras driven directly inside the kernel: MD5 signatures (an RFC
// 2385 vector worked out with a standard MD5, digests over every block
// boundary and packet layout against a reference MD5 checked on the RFC
// 1321 vectors, the key list, the inbound verdicts and their counters),
// SYN cookies on crafted segments, the Fast Open server's fallbacks
// without a cookie cipher, and the metrics cache (RTO from a cached RTT,
// chain reclaim, PAWS memory, the Fast Open client cache) over lo's route.
#include <initializer_list>
#include <tovix/binfmts.h>
#include <tovix/genetlink.h>
#include <tovix/net.h>
#include <tovix/netlink.h>
#include <tovix/uio.h>
#include <tovix/nlattr.h>
#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/inet_hashtables.h>
#include <tovix/mount.h>
#include <tovix/pid_namespace.h>
#include <uapi/tovix/fcntl.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/percpu_counter.h>
#include <tovix/rcupdate.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>

#include "tcp_ktest_util.h"
#include "../../../crypto/testmgr_vectors.h"
#include <tovix/cryptohash.h>
#include <tovix/timekeeping.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>

extern "C" struct request_sock_ops tcp_request_sock_ops;

namespace {

using tcpfx::lo_up;

constexpr u32 be32(u32 v) { return __builtin_bswap32(v); }
constexpr u16 be16(u16 v) { return __builtin_bswap16(v); }

using tcpfx::net_mib;

// ---- sockets

struct proto tcpextra_prot;
struct request_sock_ops tcpextra_req_ops;

struct sock *new_tcp_sock()
{
    tcpfx::init_proto(tcpextra_prot, "TCPEXTRA");
    struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL_CTX, &tcpextra_prot);
    if (sk != nullptr) {
        sock_init_data(nullptr, sk);
        tcp_init_sock(sk);
    }
    return sk;
}

void drop_tcp_sock(struct sock *sk)
{
    tcp_clear_md5_list(sk);
    struct dst_entry *dst = sk->sk_dst_cache;
    sk->sk_dst_cache = nullptr;
    if (dst != nullptr)
        dst_release(dst);
    tcpfx::free_sock(sk);
}

// ---- a reference MD5, one shot, itself checked on RFC 1321's vectors

void ref_md5(const u8 *msg, size_t len, u8 out[16])
{
    u32 h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    u32 block[16];
    const size_t total = ((len + 8) / 64 + 1) * 64;
    for (size_t off = 0; off < total; off += 64) {
        u8 *b = reinterpret_cast<u8 *>(block);
        for (size_t i = 0; i < 64; i++) {
            const size_t at = off + i;
            u8 v = 0;
            if (at < len)
                v = msg[at];
            else if (at == len)
                v = 0x80;
            else if (at >= total - 8)
                v = (u8)(((u64)len * 8) >> (8 * (at - (total - 8))));
            b[i] = v;
        }
        md5_transform(h, block);
    }
    for (int i = 0; i < 16; i++)
        out[i] = (u8)(h[i / 4] >> (8 * (i % 4)));
}

bool hex_is(const u8 *d, const char *hex)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++)
        if (hex[2 * i] != digits[d[i] >> 4] || hex[2 * i + 1] != digits[d[i] & 15])
            return false;
    return true;
}

void reference_md5_matches_rfc1321(ktest *t)
{
    for (const hash_testvec &v : md5_tv_template) {
        u8 d[16];
        ref_md5(reinterpret_cast<const u8 *>(v.plaintext), v.psize, d);
        KT_EXPECT(t, !memcmp(d, v.digest, sizeof(d)));
    }
}

// ---- crafted segments

struct seg {
    u32 saddr = 0x0A000001, daddr = 0x0A000002; // host order
    u16 sport = 179, dport = 4321;
    u32 seq = 0x01020304, ack = 0x05060708;
    u8 flags = TCPHDR_ACK | TCPHDR_PSH;
    u16 window = 0x4000, check = 0xabcd;
    bool md5_opt = true;       // NOP NOP and the 18-byte option
    bool ts_opt = false;       // NOP NOP and a timestamp (tsval, tsecr)
    u32 tsval = 0, tsecr = 0;
    const u8 *sig = nullptr;   // the option's 16 bytes (none: zeros)
    const u8 *data = nullptr;
    unsigned len = 0;
    unsigned in_head = ~0u;    // data bytes in the linear part; the rest in...
    bool rest_in_frag_list = false; // ...a page fragment, or a frag_list packet
};

struct sk_buff *build(const seg &s)
{
    const unsigned thlen = 20 + (s.md5_opt ? 20 : 0) + (s.ts_opt ? 12 : 0);
    const unsigned head = s.in_head < s.len ? s.in_head : s.len;
    const unsigned rest = s.len - head;
    struct sk_buff *skb = alloc_skb(64 + 20 + thlen + head, GFP_KERNEL_CTX);
    if (skb == nullptr)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, 20 + thlen + head));
    memset(p, 0, 20 + thlen);
    struct iphdr *iph = reinterpret_cast<struct iphdr *>(p);
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 64;
    iph->protocol = IPPROTO_TCP;
    iph->tot_len = be16((u16)(20 + thlen + s.len));
    iph->saddr = be32(s.saddr);
    iph->daddr = be32(s.daddr);
    u8 *t8 = p + 20;
    struct tcphdr *th = reinterpret_cast<struct tcphdr *>(t8);
    th->source = be16(s.sport);
    th->dest = be16(s.dport);
    th->seq = be32(s.seq);
    th->ack_seq = be32(s.ack);
    th->doff = thlen / 4;
    t8[13] = s.flags;
    th->window = be16(s.window);
    th->check = be16(s.check);
    if (s.md5_opt) {
        t8[20] = TCPOPT_NOP;
        t8[21] = TCPOPT_NOP;
        t8[22] = TCPOPT_MD5SIG;
        t8[23] = TCPOLEN_MD5SIG;
        if (s.sig != nullptr)
            memcpy(t8 + 24, s.sig, 16);
    }
    if (s.ts_opt) {
        u8 *o = t8 + 20 + (s.md5_opt ? 20 : 0);
        o[0] = TCPOPT_NOP;
        o[1] = TCPOPT_NOP;
        o[2] = TCPOPT_TIMESTAMP;
        o[3] = TCPOLEN_TIMESTAMP;
        const u32 v[2] = {be32(s.tsval), be32(s.tsecr)};
        memcpy(o + 4, v, 8);
    }
    if (head)
        memcpy(t8 + thlen, s.data, head);
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    __skb_pull(skb, 20);
    if (rest) {
        if (s.rest_in_frag_list) {
            struct sk_buff *tail = alloc_skb(rest, GFP_KERNEL_CTX);
            if (tail == nullptr) {
                kfree_skb(skb);
                return nullptr;
            }
            memcpy(skb_put(tail, rest), s.data + head, rest);
            skb_shinfo(skb)->frag_list = tail;
        } else {
            struct page *pg = alloc_page(GFP_KERNEL_CTX);
            if (pg == nullptr) {
                kfree_skb(skb);
                return nullptr;
            }
            u8 *va = static_cast<u8 *>(kmap_atomic(pg));
            memcpy(va + 100, s.data + head, rest);
            kunmap_atomic(va);
            skb_fill_page_desc(skb, 0, pg, 100, (int)rest);
        }
        skb->len += rest;
        skb->data_len += rest;
        skb->truesize += rest;
    }
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    cb->seq = s.seq;
    cb->end_seq = s.seq + s.len + ((s.flags & TCPHDR_SYN) ? 1 : 0) + ((s.flags & TCPHDR_FIN) ? 1 : 0);
    cb->tcp_flags = s.flags;
    return skb;
}

struct tcp_md5sig_key make_key(const char *bytes, unsigned len)
{
    struct tcp_md5sig_key k;
    memset(&k, 0, sizeof(k));
    k.keylen = (u8)len;
    k.family = AF_INET;
    memcpy(k.key, bytes, len);
    return k;
}

// What the signature covers, laid end to end for the reference MD5.
size_t signed_bytes(const seg &s, const struct tcp_md5sig_key &k, u8 *out)
{
    const unsigned thlen = 20 + (s.md5_opt ? 20 : 0);
    u8 *p = out;
    const u32 sa = be32(s.saddr), da = be32(s.daddr);
    memcpy(p, &sa, 4);
    memcpy(p + 4, &da, 4);
    p[8] = 0;
    p[9] = IPPROTO_TCP;
    p[10] = (u8)((thlen + s.len) >> 8);
    p[11] = (u8)(thlen + s.len);
    p += 12;
    const u16 w[] = {be16(s.sport), be16(s.dport)};
    memcpy(p, w, 4);
    const u32 sq[] = {be32(s.seq), be32(s.ack)};
    memcpy(p + 4, sq, 8);
    p[12] = (u8)((thlen / 4) << 4);
    p[13] = s.flags;
    const u16 w2[] = {be16(s.window), 0, 0};
    memcpy(p + 14, w2, 6);
    p += 20;
    memcpy(p, s.data, s.len);
    p += s.len;
    memcpy(p, k.key, k.keylen);
    p += k.keylen;
    return (size_t)(p - out);
}

const u8 kHello[] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'B', 'G', 'P', ' ', 'p', 'e', 'e', 'r', '!'};

void md5_rfc2385_vector(ktest *t)
{
    KT_EXPECT(t, tcp_alloc_md5sig_pool());
    const struct tcp_md5sig_key key = make_key("secret-key", 10);
    struct row {
        const char *what;
        unsigned in_head;
        bool frag_list;
        u16 check;
        u8 sig_fill; // the option's own bytes are not signed
    };
    const row rows[] = {
        {"linear", ~0u, false, 0xabcd, 0},
        {"page fragment", 0, false, 0xabcd, 0},
        {"split head and page", 5, false, 0x1234, 0x5a},
        {"split head and frag_list", 7, true, 0, 0xff},
        {"all in frag_list", 0, true, 0xffff, 1},
    };
    for (const row &r : rows) {
        u8 sig[16];
        memset(sig, r.sig_fill, sizeof(sig));
        seg s;
        s.data = kHello;
        s.len = sizeof(kHello);
        s.in_head = r.in_head;
        s.rest_in_frag_list = r.frag_list;
        s.check = r.check;
        s.sig = sig;
        struct sk_buff *skb = build(s);
        KT_EXPECT(t, skb != nullptr);
        if (skb == nullptr)
            continue;
        u8 d[16];
        struct tcp_md5sig_key k = key;
        KT_EXPECT_EQ(t, tcp_v4_md5_hash_skb(reinterpret_cast<char *>(d), &k, nullptr, nullptr, skb), 0);
        if (!hex_is(d, "81a690999a5be8e89c6252ea5a6ea03d"))
            ktest_fail(t, __FILE__, __LINE__, "%s", r.what);
        kfree_skb(skb);
    }
    // One data byte or one key byte more changes it.
    seg s;
    u8 other[sizeof(kHello)];
    memcpy(other, kHello, sizeof(other));
    other[3] ^= 1;
    s.data = other;
    s.len = sizeof(other);
    struct sk_buff *skb = build(s);
    if (skb != nullptr) {
        u8 d[16];
        struct tcp_md5sig_key k = key;
        tcp_v4_md5_hash_skb(reinterpret_cast<char *>(d), &k, nullptr, nullptr, skb);
        KT_EXPECT(t, !hex_is(d, "81a690999a5be8e89c6252ea5a6ea03d"));
        kfree_skb(skb);
    }
}

void md5_every_block_boundary(ktest *t)
{
    static u8 data[1100];
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (u8)(i * 7 + 3);
    static u8 flat[12 + 20 + sizeof(data) + 80];
    const unsigned lens[] = {0, 1, 11, 12, 19, 20, 31, 32, 33, 55, 56, 63, 64, 65, 119, 120, 200, 1000};
    const unsigned keylens[] = {0, 1, 16, 44, 80};
    int mismatches = 0;
    for (unsigned len : lens)
        for (unsigned kl : keylens)
            for (unsigned split = 0; split < 2; split++) {
                char kb[80];
                for (unsigned i = 0; i < 80; i++)
                    kb[i] = (char)(0xA0 + i);
                const struct tcp_md5sig_key key = make_key(kb, kl);
                seg s;
                s.data = data;
                s.len = len;
                s.in_head = split ? len / 3 : ~0u;
                s.md5_opt = (len & 1) != 0; // options are never signed either way
                struct sk_buff *skb = build(s);
                if (skb == nullptr) {
                    mismatches++;
                    continue;
                }
                u8 got[16], want[16];
                struct tcp_md5sig_key k = key;
                tcp_v4_md5_hash_skb(reinterpret_cast<char *>(got), &k, nullptr, nullptr, skb);
                ref_md5(flat, signed_bytes(s, key, flat), want);
                if (memcmp(got, want, 16) != 0)
                    mismatches++;
                kfree_skb(skb);
            }
    KT_EXPECT_EQ(t, mismatches, 0);

    // A header-only reply: the pseudo-header counts the header alone.
    seg s;
    s.md5_opt = true;
    const struct tcp_md5sig_key key = make_key("k3y", 3);
    struct sk_buff *skb = build(s);
    if (skb != nullptr) {
        u8 got[16], want[16];
        struct tcp_md5sig_key k = key;
        KT_EXPECT_EQ(t, tcp_v4_md5_hash_hdr(reinterpret_cast<char *>(got), &k, be32(s.daddr), be32(s.saddr),
                                            tcp_hdr(skb)),
                     0);
        ref_md5(flat, signed_bytes(s, key, flat), want);
        KT_EXPECT(t, memcmp(got, want, 16) == 0);
        kfree_skb(skb);
    }
}

void md5_key_list(ktest *t)
{
    struct sock *sk = new_tcp_sock();
    KT_EXPECT(t, sk != nullptr);
    if (sk == nullptr)
        return;
    const __be32 a = be32(0x0A000001), b = be32(0x0A000002), c = be32(0x0A000003);
    const auto *pa = reinterpret_cast<const union tcp_md5_addr *>(&a);
    const auto *pb = reinterpret_cast<const union tcp_md5_addr *>(&b);
    const auto *pc = reinterpret_cast<const union tcp_md5_addr *>(&c);
    const int omem0 = atomic_read(&sk->sk_omem_alloc);

    KT_EXPECT(t, tcp_md5_do_lookup(sk, pa, AF_INET) == nullptr);
    KT_EXPECT_EQ(t, tcp_md5_do_del(sk, pa, AF_INET), -ENOENT);
    KT_EXPECT_EQ(t, tcp_md5_do_add(sk, pa, AF_INET, (const u8 *)"0123456789", 10, GFP_KERNEL_CTX), 0);
    // Offload would copy one signature onto many segments.
    KT_EXPECT(t, (sk->sk_route_nocaps & NETIF_F_GSO_MASK) == NETIF_F_GSO_MASK);
    KT_EXPECT_EQ(t, tcp_md5_do_add(sk, pb, AF_INET, (const u8 *)"bbbb", 4, GFP_KERNEL_CTX), 0);
    KT_EXPECT(t, atomic_read(&sk->sk_omem_alloc) > omem0);

    struct tcp_md5sig_key *ka = tcp_md5_do_lookup(sk, pa, AF_INET);
    KT_EXPECT(t, ka != nullptr && ka->keylen == 10 && memcmp(ka->key, "0123456789", 10) == 0);
    KT_EXPECT(t, tcp_md5_do_lookup(sk, pc, AF_INET) == nullptr);
    // The same address under another family is another key.
    KT_EXPECT(t, tcp_md5_do_lookup(sk, pa, AF_INET6) == nullptr);

    // Replacing keeps the record and changes bytes and length.
    KT_EXPECT_EQ(t, tcp_md5_do_add(sk, pa, AF_INET, (const u8 *)"abcdefghijklmnopqrst", 20, GFP_KERNEL_CTX), 0);
    KT_EXPECT(t, tcp_md5_do_lookup(sk, pa, AF_INET) == ka);
    KT_EXPECT(t, ka->keylen == 20 && memcmp(ka->key, "abcdefghijklmnopqrst", 20) == 0);

    u8 long_key[81];
    memset(long_key, 'x', sizeof(long_key));
    KT_EXPECT_EQ(t, tcp_md5_do_add(sk, pc, AF_INET, long_key, 81, GFP_KERNEL_CTX), -EINVAL);
    KT_EXPECT_EQ(t, tcp_md5_do_add(sk, pc, AF_INET, long_key, 80, GFP_KERNEL_CTX), 0);
    KT_EXPECT_EQ(t, tcp_v4_parse_md5_keys(sk, nullptr, (int)sizeof(struct tcp_md5sig) - 1), -EINVAL);

    KT_EXPECT_EQ(t, tcp_md5_do_del(sk, pa, AF_INET), 0);
    KT_EXPECT(t, tcp_md5_do_lookup(sk, pa, AF_INET) == nullptr);
    KT_EXPECT(t, tcp_md5_do_lookup(sk, pb, AF_INET) != nullptr);
    KT_EXPECT_EQ(t, tcp_md5_do_del(sk, pa, AF_INET), -ENOENT);
    KT_EXPECT_EQ(t, tcp_md5_do_del(sk, pb, AF_INET), 0);
    KT_EXPECT_EQ(t, tcp_md5_do_del(sk, pc, AF_INET), 0);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), omem0);
    drop_tcp_sock(sk);
}

void md5_inbound_verdicts(ktest *t)
{
    struct sock *sk = new_tcp_sock();
    KT_EXPECT(t, sk != nullptr);
    if (sk == nullptr)
        return;
    const __be32 peer = be32(0x0A000001);
    enum opt { NONE, RIGHT, WRONG_KEY, OTHER_DATA };
    struct row {
        const char *what;
        bool keyed;
        opt option;
        bool drop;
        int field; // counter expected to rise, or -1
    };
    const row rows[] = {
        {"no key, no option", false, NONE, false, -1},
        {"no key, signed segment", false, RIGHT, true, TOVIX_MIB_TCPMD5UNEXPECTED},
        {"key, unsigned segment", true, NONE, true, TOVIX_MIB_TCPMD5NOTFOUND},
        {"key, right signature", true, RIGHT, false, -1},
        {"key, signed with another key", true, WRONG_KEY, true, -1},
        {"key, signature of other data", true, OTHER_DATA, true, -1},
    };
    for (const row &r : rows) {
        if (r.keyed)
            tcp_md5_do_add(sk, reinterpret_cast<const union tcp_md5_addr *>(&peer), AF_INET,
                           (const u8 *)"secret-key", 10, GFP_KERNEL_CTX);
        else
            tcp_md5_do_del(sk, reinterpret_cast<const union tcp_md5_addr *>(&peer), AF_INET);
        seg s;
        s.data = kHello;
        s.len = sizeof(kHello);
        s.md5_opt = r.option != NONE;
        u8 sig[16] = {};
        if (r.option != NONE) {
            struct tcp_md5sig_key k = r.option == WRONG_KEY ? make_key("secret-kez", 10) : make_key("secret-key", 10);
            seg signed_seg = s;
            u8 other[sizeof(kHello)];
            if (r.option == OTHER_DATA) {
                memcpy(other, kHello, sizeof(other));
                other[0] = 'J';
                signed_seg.data = other;
            }
            struct sk_buff *tmp = build(signed_seg);
            if (tmp != nullptr) {
                tcp_v4_md5_hash_skb(reinterpret_cast<char *>(sig), &k, nullptr, nullptr, tmp);
                kfree_skb(tmp);
            }
            s.sig = sig;
        }
        struct sk_buff *skb = build(s);
        KT_EXPECT(t, skb != nullptr);
        if (skb == nullptr)
            continue;
        const unsigned long nf0 = net_mib(TOVIX_MIB_TCPMD5NOTFOUND), un0 = net_mib(TOVIX_MIB_TCPMD5UNEXPECTED);
        local_bh_disable();
        const bool drop = tcp_v4_inbound_md5_hash(sk, skb);
        local_bh_enable();
        if (drop != r.drop)
            ktest_fail(t, __FILE__, __LINE__, "%s", r.what);
        const unsigned long nf = net_mib(TOVIX_MIB_TCPMD5NOTFOUND) - nf0, un = net_mib(TOVIX_MIB_TCPMD5UNEXPECTED) - un0;
        KT_EXPECT_EQ(t, nf, r.field == TOVIX_MIB_TCPMD5NOTFOUND ? 1ul : 0ul);
        KT_EXPECT_EQ(t, un, r.field == TOVIX_MIB_TCPMD5UNEXPECTED ? 1ul : 0ul);
        kfree_skb(skb);
    }
    drop_tcp_sock(sk);
}

// ---- SYN cookies

void syncookie_encode_and_check(ktest *t)
{
    struct sock *lsk = new_tcp_sock();
    KT_EXPECT(t, lsk != nullptr);
    if (lsk == nullptr)
        return;
    struct row {
        u16 offered, used;
    };
    const row rows[] = {{1400, 1300}, {9000, 1460}, {500, 536}, {1460, 1460}, {1440, 1440}, {1299, 536}};
    for (const row &r : rows) {
        seg syn;
        syn.flags = TCPHDR_SYN;
        syn.md5_opt = false;
        syn.seq = 0x7000000u + r.offered;
        struct sk_buff *skb = build(syn);
        KT_EXPECT(t, skb != nullptr);
        if (skb == nullptr)
            continue;
        const unsigned long sent0 = net_mib(TOVIX_MIB_SYNCOOKIESSENT);
        u16 mss = r.offered;
        lsk->sk_state = TCP_LISTEN;
        tcp_sk(lsk)->rx_opt.ts_recent_stamp = 0;
        const u32 cookie = cookie_v4_init_sequence(lsk, skb, &mss);
        kfree_skb(skb);
        KT_EXPECT_EQ(t, mss, r.used);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_SYNCOOKIESSENT) - sent0, 1ul);
        // The listener notes when it last overflowed.
        KT_EXPECT(t, !time_after((unsigned long)tcp_sk(lsk)->rx_opt.ts_recent_stamp, jiffies) &&
                         time_after_eq((unsigned long)tcp_sk(lsk)->rx_opt.ts_recent_stamp + 60 * HZ, jiffies));

        seg ack = syn;
        ack.flags = TCPHDR_ACK;
        ack.seq = syn.seq + 1;
        ack.ack = cookie + 1;
        skb = build(ack);
        if (skb != nullptr) {
            KT_EXPECT_EQ(t, __cookie_v4_check(ip_hdr(skb), tcp_hdr(skb), cookie), (int)r.used);
            KT_EXPECT_EQ(t, __cookie_v4_check(ip_hdr(skb), tcp_hdr(skb), cookie + 0x10000), 0);
            kfree_skb(skb);
        }
        // Another peer port with the same numbers does not validate.
        ack.sport++;
        skb = build(ack);
        if (skb != nullptr) {
            KT_EXPECT_EQ(t, __cookie_v4_check(ip_hdr(skb), tcp_hdr(skb), cookie), 0);
            kfree_skb(skb);
        }
    }
    drop_tcp_sock(lsk);
}

void syncookie_ack_refused(ktest *t)
{
    struct sock *lsk = new_tcp_sock();
    KT_EXPECT(t, lsk != nullptr);
    if (lsk == nullptr)
        return;
    lsk->sk_state = TCP_LISTEN;
    seg syn;
    syn.flags = TCPHDR_SYN;
    syn.md5_opt = false;
    struct sk_buff *skb = build(syn);
    u16 mss = 1460;
    const u32 cookie = skb != nullptr ? cookie_v4_init_sequence(lsk, skb, &mss) : 0;
    kfree_skb(skb);
    const int saved = sysctl_tcp_syncookies;
    struct row {
        const char *what;
        int setting;
        u8 flags;
        u32 ack_delta;     // added to cookie + 1
        long overflow_age; // ticks since the listener's overflow
        unsigned long failed;
    };
    // Every refusal hands the listener back, which answers with a reset.
    const row rows[] = {
        {"cookies off", 0, TCPHDR_ACK, 0, 0, 0},
        {"reset", 1, TCPHDR_ACK | TCPHDR_RST, 0, 0, 0},
        {"no overflow for over 3 s", 1, TCPHDR_ACK, 0, 3 * HZ + 10, 1},
        {"wrong cookie", 1, TCPHDR_ACK, 0x01000000, 0, 1},
    };
    for (const row &r : rows) {
        sysctl_tcp_syncookies = r.setting;
        tcp_sk(lsk)->rx_opt.ts_recent_stamp = (long)(jiffies - r.overflow_age);
        seg ack = syn;
        ack.flags = r.flags;
        ack.seq = syn.seq + 1;
        ack.ack = cookie + 1 + r.ack_delta;
        skb = build(ack);
        if (skb == nullptr)
            continue;
        const unsigned long f0 = net_mib(TOVIX_MIB_SYNCOOKIESFAILED), rv0 = net_mib(TOVIX_MIB_SYNCOOKIESRECV);
        local_bh_disable();
        struct sock *got = cookie_v4_check(lsk, skb, nullptr);
        local_bh_enable();
        if (got != lsk)
            ktest_fail(t, __FILE__, __LINE__, "%s", r.what);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_SYNCOOKIESFAILED) - f0, r.failed);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_SYNCOOKIESRECV) - rv0, 0ul);
        kfree_skb(skb);
    }
    sysctl_tcp_syncookies = saved;
    drop_tcp_sock(lsk);
}

void syncookie_timestamp_options(ktest *t)
{
    struct inet_request_sock ireq;
    memset(&ireq, 0, sizeof(ireq));
    struct row {
        bool wscale_ok;
        u8 wscale;
        bool sack, ecn;
        u32 bits;
    };
    const row rows[] = {{true, 7, true, false, 0x17}, {false, 0, false, false, 0x0f}, {true, 14, false, true, 0x2e},
                        {true, 0, true, true, 0x30}};
    for (const row &r : rows) {
        ireq.wscale_ok = r.wscale_ok;
        ireq.snd_wscale = r.wscale;
        ireq.sack_ok = r.sack;
        ireq.ecn_ok = r.ecn;
        const u32 now = tcp_time_stamp();
        const u32 ts = cookie_init_timestamp(&ireq.req);
        KT_EXPECT_EQ(t, ts & 63u, r.bits);
        KT_EXPECT(t, !after(ts, tcp_time_stamp()) && !before(ts, now - 64));
    }

    const int saved_ecn = init_net.ipv4.sysctl_tcp_ecn;
    struct crow {
        bool saw;
        u32 tsecr_bits;
        int ecn_setting;
        bool accept;
        bool wscale_ok;
        u8 wscale;
        bool sack, ecn;
    };
    const crow crows[] = {
        // no timestamp echoed: nothing of the SYN's options survived
        {false, 0x17, 1, true, false, 0, false, false},
        {true, 0x17, 0, true, true, 7, true, false},
        {true, 0x0f, 0, true, false, 0, false, false},
        {true, 0x2e, 0, false, true, 14, false, true}, // ECN while the namespace has it off
        {true, 0x2e, 1, true, true, 14, false, true},
    };
    for (const crow &r : crows) {
        init_net.ipv4.sysctl_tcp_ecn = r.ecn_setting;
        struct tcp_options_received opt;
        memset(&opt, 0, sizeof(opt));
        opt.saw_tstamp = r.saw;
        opt.rcv_tsecr = 0x12345600 | r.tsecr_bits;
        opt.sack_ok = 1;
        opt.wscale_ok = 1;
        opt.snd_wscale = 3;
        bool ecn = false;
        KT_EXPECT_EQ(t, cookie_check_timestamp(&opt, &init_net, &ecn), r.accept);
        if (!r.accept)
            continue;
        KT_EXPECT_EQ(t, (bool)opt.wscale_ok, r.wscale_ok);
        if (r.wscale_ok)
            KT_EXPECT_EQ(t, opt.snd_wscale, r.wscale);
        KT_EXPECT_EQ(t, opt.sack_ok != 0, r.sack);
        KT_EXPECT_EQ(t, ecn, r.ecn);
    }
    init_net.ipv4.sysctl_tcp_ecn = saved_ecn;
}

// A valid cookie ACK builds the request from itself alone and hands it to
// the family's child creation; the request's own operations come with
// passive open, so the test lends them a cache when they have none.
struct sock *cookie_child;
struct request_sock *cookie_req;
struct dst_entry *cookie_dst;
struct sock *cookie_syn_recv_sock(struct sock *, struct sk_buff *, struct request_sock *req, struct dst_entry *dst)
{
    struct sock *child = new_tcp_sock();
    if (child == nullptr)
        return nullptr;
    cookie_req = req;
    cookie_dst = dst;
    cookie_child = child;
    return child;
}

void syncookie_ack_makes_the_connection(ktest *t)
{
    lo_up();
    if (tcp_request_sock_ops.slab == nullptr) {
        tcp_request_sock_ops.family = AF_INET;
        tcp_request_sock_ops.obj_size = sizeof(struct tcp_request_sock);
        tcp_request_sock_ops.slab = kmem_cache_create("tcpextra_request", sizeof(struct tcp_request_sock), 0, 0,
                                                      nullptr);
    }
    KT_EXPECT(t, tcp_request_sock_ops.slab != nullptr);
    struct sock *lsk = new_tcp_sock();
    KT_EXPECT(t, lsk != nullptr);
    if (lsk == nullptr || tcp_request_sock_ops.slab == nullptr)
        return;
    lsk->sk_state = TCP_LISTEN;
    struct inet_connection_sock_af_ops ops;
    memset(&ops, 0, sizeof(ops));
    ops.syn_recv_sock = cookie_syn_recv_sock;
    const struct inet_connection_sock_af_ops *saved_ops = inet_csk(lsk)->icsk_af_ops;
    inet_csk(lsk)->icsk_af_ops = &ops;
    const int saved_ecn = init_net.ipv4.sysctl_tcp_ecn;
    init_net.ipv4.sysctl_tcp_ecn = 1;

    struct row {
        const char *what;
        u16 offered, mss;
        bool ts;
        u32 tsecr_bits;
        bool sack, wscale_ok, ecn;
        u8 wscale;
    };
    const row rows[] = {
        {"timestamps with SACK and scale 7", 1400, 1300, true, 0x17, true, true, false, 7},
        {"timestamps, ECN, no scaling", 9000, 1460, true, 0x2f, false, false, true, 0},
        // Without an echoed timestamp nothing of the SYN's options survives.
        {"no timestamps", 500, 536, false, 0, false, false, false, 0},
    };
    for (const row &r : rows) {
        seg syn;
        syn.saddr = 0x7F000002;
        syn.daddr = 0x7F000001;
        syn.sport = 40123;
        syn.dport = 5001;
        syn.flags = TCPHDR_SYN;
        syn.md5_opt = false;
        syn.seq = 0x11223344;
        struct sk_buff *skb = build(syn);
        if (skb == nullptr)
            continue;
        u16 mss = r.offered;
        const u32 cookie = cookie_v4_init_sequence(lsk, skb, &mss);
        kfree_skb(skb);

        seg ack = syn;
        ack.flags = TCPHDR_ACK;
        ack.seq = syn.seq + 1;
        ack.ack = cookie + 1;
        ack.ts_opt = r.ts;
        ack.tsval = 777777;
        ack.tsecr = 0x12345600 | r.tsecr_bits;
        skb = build(ack);
        if (skb == nullptr)
            continue;
        cookie_child = nullptr;
        cookie_req = nullptr;
        const unsigned long recv0 = net_mib(TOVIX_MIB_SYNCOOKIESRECV);
        local_bh_disable();
        struct sock *got = cookie_v4_check(lsk, skb, nullptr);
        local_bh_enable();
        kfree_skb(skb);
        if (got == nullptr || got != cookie_child) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no child", r.what);
            continue;
        }
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_SYNCOOKIESRECV) - recv0, 1ul);
        KT_EXPECT(t, cookie_dst != nullptr);
        struct request_sock *req = cookie_req;
        struct tcp_request_sock *treq = tcp_rsk(req);
        struct inet_request_sock *ireq = inet_rsk(req);
        KT_EXPECT_EQ(t, req->mss, r.mss);
        KT_EXPECT_EQ(t, treq->rcv_isn, syn.seq);
        KT_EXPECT_EQ(t, treq->snt_isn, cookie);
        KT_EXPECT_EQ(t, ireq->ir_num, 5001);
        KT_EXPECT_EQ(t, ireq->ir_rmt_port, be16(40123));
        KT_EXPECT_EQ(t, ireq->ir_loc_addr, be32(0x7F000001));
        KT_EXPECT_EQ(t, ireq->ir_rmt_addr, be32(0x7F000002));
        KT_EXPECT_EQ(t, (bool)ireq->tstamp_ok, r.ts);
        KT_EXPECT_EQ(t, req->ts_recent, r.ts ? 777777u : 0u);
        KT_EXPECT_EQ(t, treq->snt_synack, r.ts ? ack.tsecr : 0u);
        KT_EXPECT_EQ(t, (bool)ireq->sack_ok, r.sack);
        KT_EXPECT_EQ(t, (bool)ireq->wscale_ok, r.wscale_ok);
        if (r.wscale_ok)
            KT_EXPECT_EQ(t, ireq->snd_wscale, r.wscale);
        KT_EXPECT_EQ(t, (bool)ireq->ecn_ok, r.ecn);
        // Queued for accept with its child.
        KT_EXPECT(t, inet_csk(lsk)->icsk_accept_queue.rskq_accept_head == req && req->sk == got);
        reqsk_queue_remove(&inet_csk(lsk)->icsk_accept_queue, lsk);
        reqsk_free(req);
        dst_release(cookie_dst);
        drop_tcp_sock(got);
    }
    init_net.ipv4.sysctl_tcp_ecn = saved_ecn;
    inet_csk(lsk)->icsk_af_ops = saved_ops;
    drop_tcp_sock(lsk);
}

// ---- Fast Open server: cookies under a known key, and the SYNs that make
// no child

// AES-128 under the key 00 01 .. 0f of the block (127.0.0.1, 127.0.0.1,
// 0, 0) begins with these bytes (the cipher checked against FIPS-197's
// appendix C.1 vector under the same key).
const u8 kLoopbackCookie[8] = {0xcd, 0x54, 0x79, 0x39, 0x77, 0x80, 0x22, 0xd0};

void fastopen_cookies_and_fallbacks(ktest *t)
{
    u8 key[16];
    for (int i = 0; i < 16; i++)
        key[i] = (u8)i;
    // As the key's sysctl does: draw the boot key first, or the first
    // cookie would install it over this one.
    tcp_fastopen_init_key_once(false);
    KT_EXPECT_EQ(t, tcp_fastopen_reset_cipher(key, sizeof(key)), 0);
    struct tcp_fastopen_cookie foc;
    tcp_fastopen_cookie_gen(be32(0x7F000001), be32(0x7F000001), &foc);
    KT_EXPECT_EQ(t, foc.len, 8);
    KT_EXPECT_EQ(t, memcmp(foc.val, kLoopbackCookie, 8), 0);

    struct sock *lsk = new_tcp_sock();
    KT_EXPECT(t, lsk != nullptr);
    if (lsk == nullptr)
        return;
    lsk->sk_state = TCP_LISTEN;
    struct fastopen_queue fq;
    memset(&fq, 0, sizeof(fq));
    spin_lock_init(&fq.lock);
    inet_csk(lsk)->icsk_accept_queue.fastopenq = &fq;
    const int saved = sysctl_tcp_fastopen;

    enum ck { NO_OPTION = -1, REQUEST = 0, EIGHT = 8 };
    struct row {
        const char *what;
        int setting;
        int max_qlen, qlen;
        bool data;
        ck cookie;
        int field; // counter expected to rise, or -1
        int cookie_out; // the SYN-ACK's cookie: none, or the valid one
    };
    const row rows[] = {
        {"server side off", 1, 4, 0, true, EIGHT, -1, -1},
        {"no data and no cookie option", 3, 4, 0, false, NO_OPTION, -1, -1},
        {"listener without Fast Open", 3, 0, 0, true, EIGHT, -1, -1},
        {"queue full", 3, 2, 2, true, EIGHT, TOVIX_MIB_TCPFASTOPENLISTENOVERFLOW, -1},
        {"cookie request", 3, 4, 0, false, REQUEST, TOVIX_MIB_TCPFASTOPENCOOKIEREQD, 8},
        {"data with a wrong cookie", 3, 4, 0, true, EIGHT, TOVIX_MIB_TCPFASTOPENPASSIVEFAIL, 8},
        {"no-cookie setting needs data", 0x203, 4, 0, false, EIGHT, TOVIX_MIB_TCPFASTOPENPASSIVEFAIL, 8},
    };
    const int fields[] = {TOVIX_MIB_TCPFASTOPENLISTENOVERFLOW, TOVIX_MIB_TCPFASTOPENCOOKIEREQD,
                          TOVIX_MIB_TCPFASTOPENPASSIVEFAIL, TOVIX_MIB_TCPFASTOPENPASSIVE};
    for (const row &r : rows) {
        sysctl_tcp_fastopen = r.setting;
        fq.max_qlen = r.max_qlen;
        fq.qlen = r.qlen;
        seg syn;
        syn.flags = TCPHDR_SYN;
        syn.md5_opt = false;
        syn.data = kHello;
        syn.len = r.data ? sizeof(kHello) : 0;
        syn.saddr = syn.daddr = 0x7F000001;
        struct sk_buff *skb = build(syn);
        if (skb == nullptr)
            continue;
        struct tcp_fastopen_cookie c;
        c.len = (s8)r.cookie;
        memset(c.val, 0x42, sizeof(c.val));
        unsigned long before[4];
        for (int i = 0; i < 4; i++)
            before[i] = net_mib(fields[i]);
        local_bh_disable();
        const bool child = tcp_try_fastopen(lsk, skb, nullptr, &c, nullptr);
        local_bh_enable();
        if (child)
            ktest_fail(t, __FILE__, __LINE__, "%s", r.what);
        // A SYN the server side considers gets the valid cookie back.
        KT_EXPECT_EQ(t, c.len, r.cookie_out);
        if (r.cookie_out == 8 && memcmp(c.val, kLoopbackCookie, 8) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: cookie", r.what);
        KT_EXPECT_EQ(t, fq.qlen, r.qlen);
        for (int i = 0; i < 4; i++)
            KT_EXPECT_EQ(t, net_mib(fields[i]) - before[i], fields[i] == r.field ? 1ul : 0ul);
        kfree_skb(skb);
    }
    sysctl_tcp_fastopen = saved;
    inet_csk(lsk)->icsk_accept_queue.fastopenq = nullptr;
    drop_tcp_sock(lsk);
}

// With the 0x200 setting a SYN's data makes the child at once, cookie or
// not; the family's child creation is stood in for here.
struct sock *fastopen_child;
int stub_rebuild_header(struct sock *) { return 0; }
struct sock *stub_syn_recv_sock(struct sock *, struct sk_buff *, struct request_sock *, struct dst_entry *dst);
struct inet_connection_sock_af_ops fastopen_af_ops; // filled by the test
struct sock *stub_syn_recv_sock(struct sock *, struct sk_buff *, struct request_sock *, struct dst_entry *dst)
{
    if (dst != nullptr)
        return nullptr; // Fast Open creates its child without a route
    struct sock *child = new_tcp_sock();
    if (child == nullptr)
        return nullptr;
    inet_csk(child)->icsk_af_ops = &fastopen_af_ops;
    sock_hold(child); // the creation reference, dropped by the caller
    bh_lock_sock(child);
    fastopen_child = child;
    return child;
}

void fastopen_no_cookie_setting_takes_syn_data(ktest *t)
{
    struct sock *lsk = new_tcp_sock();
    KT_EXPECT(t, lsk != nullptr);
    if (lsk == nullptr)
        return;
    lsk->sk_state = TCP_LISTEN;
    fastopen_af_ops.rebuild_header = stub_rebuild_header;
    fastopen_af_ops.syn_recv_sock = stub_syn_recv_sock;
    const struct inet_connection_sock_af_ops *saved_ops = inet_csk(lsk)->icsk_af_ops;
    inet_csk(lsk)->icsk_af_ops = &fastopen_af_ops;
    struct fastopen_queue fq;
    memset(&fq, 0, sizeof(fq));
    spin_lock_init(&fq.lock);
    fq.max_qlen = 4;
    inet_csk(lsk)->icsk_accept_queue.fastopenq = &fq;
    static struct tcp_request_sock treq;
    memset(&treq, 0, sizeof(treq));
    tcpextra_req_ops.family = AF_INET;
    treq.req.req.rsk_ops = &tcpextra_req_ops;
    treq.req.req.num_retrans = 3;
    const int saved = sysctl_tcp_fastopen;
    sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE | TFO_SERVER_COOKIE_NOT_REQD;

    seg syn;
    syn.flags = TCPHDR_SYN;
    syn.md5_opt = false;
    syn.window = 0x3456;
    syn.data = kHello;
    syn.len = sizeof(kHello);
    struct sk_buff *skb = build(syn);
    KT_EXPECT(t, skb != nullptr);
    if (skb != nullptr) {
        struct tcp_fastopen_cookie c;
        c.len = -1;
        const unsigned long passive0 = net_mib(TOVIX_MIB_TCPFASTOPENPASSIVE);
        const int lref0 = atomic_read(&lsk->sk_refcnt);
        fastopen_child = nullptr;
        local_bh_disable();
        const bool made = tcp_try_fastopen(lsk, skb, &treq.req.req, &c, nullptr);
        local_bh_enable();
        KT_EXPECT(t, made);
        struct sock *child = fastopen_child;
        KT_EXPECT(t, child != nullptr);
        if (made && child != nullptr) {
            struct tcp_sock *ctp = tcp_sk(child);
            KT_EXPECT_EQ(t, c.len, -1); // the SYN-ACK carries no cookie
            KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPFASTOPENPASSIVE) - passive0, 1ul);
            KT_EXPECT_EQ(t, fq.qlen, 1);
            KT_EXPECT(t, ctp->fastopen_rsk == &treq.req.req && treq.listener == lsk);
            KT_EXPECT_EQ(t, atomic_read(&lsk->sk_refcnt), lref0 + 1);
            KT_EXPECT_EQ(t, treq.req.req.num_retrans, 0);
            // The SYN's window is never scaled.
            KT_EXPECT_EQ(t, ctp->snd_wnd, 0x3456u);
            KT_EXPECT_EQ(t, ctp->rcv_nxt, syn.seq + 1 + sizeof(kHello));
            KT_EXPECT_EQ(t, treq.rcv_nxt, ctp->rcv_nxt);
            KT_EXPECT_EQ(t, ctp->syn_data_acked, 1);
            // The data waits for the application, without the header.
            struct sk_buff *q = skb_peek(&child->sk_receive_queue);
            KT_EXPECT(t, q != nullptr && q->len == sizeof(kHello) && memcmp(q->data, kHello, 5) == 0);
            KT_EXPECT_EQ(t, inet_csk(child)->icsk_pending, ICSK_TIME_RETRANS);
            KT_EXPECT(t, inet_csk(lsk)->icsk_accept_queue.rskq_accept_head == &treq.req.req &&
                             treq.req.req.sk == child);
            KT_EXPECT_EQ(t, lsk->sk_ack_backlog, 1);
            // The creation reference is gone; the armed timer holds one.
            KT_EXPECT(t, timer_pending(&inet_csk(child)->icsk_retransmit_timer));
            KT_EXPECT_EQ(t, atomic_read(&child->sk_refcnt), 2);

            // The handshake completes before accept: the slot is free again
            // and the request stays for accept to free.
            reqsk_fastopen_remove(child, &treq.req.req, false);
            KT_EXPECT_EQ(t, fq.qlen, 0);
            KT_EXPECT(t, ctp->fastopen_rsk == nullptr && treq.listener == nullptr);
            KT_EXPECT_EQ(t, atomic_read(&lsk->sk_refcnt), lref0);
            reqsk_queue_remove(&inet_csk(lsk)->icsk_accept_queue, lsk);
            skb_queue_purge(&child->sk_receive_queue);
            drop_tcp_sock(child);
        }
        kfree_skb(skb);
    }
    sysctl_tcp_fastopen = saved;
    inet_csk(lsk)->icsk_accept_queue.fastopenq = nullptr;
    inet_csk(lsk)->icsk_af_ops = saved_ops;
    drop_tcp_sock(lsk);
}

// ---- the metrics cache over lo's route

bool metrics_ready()
{
    if (init_net.ipv4.tcp_metrics_hash == nullptr)
        tcp_metrics_init();
    lo_up();
    return init_net.ipv4.tcp_metrics_hash != nullptr;
}

// A socket from 127.0.0.1 to peer (host order) holding the route to it.
struct sock *routed_sock(u32 peer)
{
    struct sock *sk = new_tcp_sock();
    if (sk == nullptr)
        return nullptr;
    inet_sk(sk)->inet_saddr = be32(0x7F000001);
    inet_sk(sk)->inet_daddr = be32(peer);
    struct flowi4 fl4;
    memset(&fl4, 0, sizeof(fl4));
    fl4.daddr = be32(peer);
    fl4.saddr = be32(0x7F000001);
    struct rtable *rt = ip_route_output_key(&init_net, &fl4);
    if (IS_ERR(rt)) {
        drop_tcp_sock(sk);
        return nullptr;
    }
    sk->sk_dst_cache = &rt->dst;
    return sk;
}

// Connection history left by a socket that closes with this state; false
// when no socket could be routed towards the peer.
bool close_with(u32 peer, u32 srtt_us, u8 backoff)
{
    struct sock *sk = routed_sock(peer);
    if (sk == nullptr) {
        pr_err("close_with: no routed socket to %08x\n", peer);
        return false;
    }
    tcp_sk(sk)->srtt_us = srtt_us;
    tcp_sk(sk)->mdev_us = srtt_us / 8;
    inet_csk(sk)->icsk_backoff = backoff;
    tcp_update_metrics(sk);
    drop_tcp_sock(sk);
    return true;
}

struct opened {
    u32 rto;
    u32 cwnd;
    u32 rttvar;
};

opened open_to(u32 peer, u32 total_retrans = 0)
{
    opened o = {0, 0, 0};
    struct sock *sk = routed_sock(peer);
    if (sk == nullptr)
        return o;
    tcp_sk(sk)->total_retrans = total_retrans;
    tcp_init_metrics(sk);
    o = {inet_csk(sk)->icsk_rto, tcp_sk(sk)->snd_cwnd, tcp_sk(sk)->rttvar_us};
    drop_tcp_sock(sk);
    return o;
}

void metrics_initial_rto_and_window(ktest *t)
{
    KT_EXPECT(t, metrics_ready());
    struct row {
        const char *what;
        u32 peer;
        u32 closed_srtt; // 0: no earlier connection
        u8 backoff;
        u32 total_retrans;
        u32 rto, cwnd;
    };
    const row rows[] = {
        // 100 ms cached (stored 800,000): 25 + max(2 x 25, 50) ticks
        {"cached 100 ms", 0x7F4D0001, 800000, 0, 0, 75, 10},
        // 400 ms: 100 + 200
        {"cached 400 ms", 0x7F4D0002, 3200000, 0, 0, 300, 10},
        // 12 ms: the minimum RTO dominates
        {"cached 12 ms", 0x7F4D0003, 96000, 0, 0, 3 + 50, 10},
        {"no history", 0x7F4D0004, 0, 0, 0, 3 * HZ, 10},
        // a connection that backed off forgets the RTT it had
        {"history from a backed-off connection", 0x7F4D0005, 800000, 1, 0, 3 * HZ, 10},
        {"SYN retransmitted twice", 0x7F4D0006, 800000, 0, 2, 75, 1},
        {"SYN retransmitted once", 0x7F4D0007, 800000, 0, 1, 75, 10},
    };
    for (const row &r : rows) {
        if (r.backoff)
            KT_EXPECT(t, close_with(r.peer, r.closed_srtt, 0));
        if (r.closed_srtt)
            KT_EXPECT(t, close_with(r.peer, r.closed_srtt, r.backoff));
        const opened o = open_to(r.peer, r.total_retrans);
        if (o.rto != r.rto || o.cwnd != r.cwnd)
            ktest_fail(t, __FILE__, __LINE__, "%s", r.what);
        if (!r.closed_srtt)
            KT_EXPECT_EQ(t, o.rttvar, 3000000u);
    }
}

u32 bucket_of(u32 peer_host)
{
    const unsigned log = init_net.ipv4.tcp_metrics_hash_log;
    return (be32(peer_host) * 0x9E370001u) >> (32 - log);
}

void metrics_full_chain_reclaims_oldest(ktest *t)
{
    KT_EXPECT(t, metrics_ready());
    // The cache starts empty: an entry that an earlier suite's connection
    // left in this chain (a TIME-WAIT socket dying late updates its own)
    // would take the place of the oldest one here.
    tcp_metrics_flush_all(&init_net);
    // Seven peers of one chain, from 127.88.0.1 on.
    u32 peers[7];
    int n = 0;
    const u32 first = 0x7F580001;
    peers[n++] = first;
    for (u32 a = first + 1; n < 7 && a < 0x7F600000; a++)
        if (bucket_of(a) == bucket_of(first))
            peers[n++] = a;
    KT_EXPECT_EQ(t, n, 7);
    if (n != 7)
        return;
    // Six entries, each updated in a later tick than the one before.
    // The tick is read after the update: one that came during it would
    // give this entry and the next the same stamp, and a tie goes to
    // whichever the chain walk meets first.
    for (int i = 0; i < 6; i++) {
        KT_EXPECT(t, close_with(peers[i], 800000, 0));
        const unsigned long stamped = jiffies;
        while (jiffies == stamped)
            schedule_timeout_uninterruptible(1);
    }
    KT_EXPECT(t, close_with(peers[6], 800000, 0));
    // The first (least recently updated) made room for the seventh.  The
    // survivors are looked at first: opening towards a peer without an
    // entry creates one and evicts the next oldest.
    for (int i = 1; i < 7; i++) {
        const u32 rto = open_to(peers[i]).rto;
        if (rto != 75u)
            ktest_fail(t, __FILE__, __LINE__, "peer %d of the chain opened with RTO %u", i, rto);
    }
    KT_EXPECT_EQ(t, open_to(peers[0]).rto, 3u * HZ);
    KT_EXPECT_EQ(t, open_to(peers[1]).rto, 3u * HZ);
}

void metrics_paws_memory(ktest *t)
{
    KT_EXPECT(t, metrics_ready());
    const u32 peer = 0x7F4E0001;
    struct sock *sk = routed_sock(peer);
    KT_EXPECT(t, sk != nullptr);
    if (sk == nullptr)
        return;
    tcp_sk(sk)->rx_opt.ts_recent = 100000;
    tcp_sk(sk)->rx_opt.ts_recent_stamp = (long)get_seconds();
    KT_EXPECT(t, tcp_remember_stamp(sk));

    struct tcp_request_sock treq;
    memset(&treq, 0, sizeof(treq));
    treq.req.ir_loc_addr = be32(0x7F000001);
    treq.req.ir_rmt_addr = be32(peer);
    struct row {
        u32 ts_recent;
        bool paws_check;
        bool proven;
    };
    // An older timestamp from the same peer within 60 s is a stale SYN.
    const row rows[] = {{50000, true, false},  {99998, true, false}, {99999, true, true},
                        {100000, true, true},  {200000, true, true}, {50000, false, false}};
    for (const row &r : rows) {
        treq.req.req.ts_recent = r.ts_recent;
        KT_EXPECT_EQ(t, tcp_peer_is_proven(&treq.req.req, sk->sk_dst_cache, r.paws_check), r.proven);
    }
    KT_EXPECT(t, !tcp_peer_is_proven(&treq.req.req, nullptr, true));

    // A new connection to the peer starts from the remembered value.
    struct sock *sk2 = routed_sock(peer);
    if (sk2 != nullptr) {
        tcp_fetch_timewait_stamp(sk2, sk2->sk_dst_cache);
        KT_EXPECT_EQ(t, tcp_sk(sk2)->rx_opt.ts_recent, 100000u);
        KT_EXPECT(t, tcp_sk(sk2)->rx_opt.ts_recent_stamp != 0);
        drop_tcp_sock(sk2);
    }
    drop_tcp_sock(sk);
}

void metrics_fastopen_client_cache(ktest *t)
{
    KT_EXPECT(t, metrics_ready());
    const u32 peer = 0x7F4F0001;
    struct sock *sk = routed_sock(peer);
    KT_EXPECT(t, sk != nullptr);
    if (sk == nullptr)
        return;
    struct got {
        u16 mss;
        struct tcp_fastopen_cookie c;
        int loss;
        unsigned long last;
    };
    auto get = [sk] {
        got g;
        g.mss = 0;
        g.c.len = -7;
        g.loss = -7;
        g.last = 7;
        tcp_fastopen_cache_get(sk, &g.mss, &g.c, &g.loss, &g.last);
        return g;
    };
    // Nothing cached yet: the outputs stay as they were.
    got g = get();
    KT_EXPECT(t, g.mss == 0 && g.c.len == -7 && g.loss == -7);

    struct tcp_fastopen_cookie c8;
    c8.len = 8;
    memcpy(c8.val, "ABCDEFGH", 8);
    tcp_fastopen_cache_set(sk, 1400, &c8, false);
    g = get();
    KT_EXPECT(t, g.mss == 1400 && g.c.len == 8 && memcmp(g.c.val, "ABCDEFGH", 8) == 0 && g.loss == 0 && g.last == 0);

    // Losses count up; an empty cookie and MSS 0 leave the stored ones.
    struct tcp_fastopen_cookie none;
    none.len = 0;
    tcp_fastopen_cache_set(sk, 0, &none, true);
    tcp_fastopen_cache_set(sk, 0, nullptr, true);
    g = get();
    KT_EXPECT(t, g.mss == 1400 && g.c.len == 8 && g.loss == 2 && g.last != 0);
    // A SYN that got through clears them.
    tcp_fastopen_cache_set(sk, 0, nullptr, false);
    g = get();
    KT_EXPECT(t, g.loss == 0 && g.last == 0 && g.c.len == 8);
    drop_tcp_sock(sk);
}

// ---- the "tcp_metrics" netlink family, through a kernel netlink socket

struct genl_sock {
    struct socket *sock = nullptr;
    genl_sock()
    {
        if (__sock_create(&init_net, PF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock, 1) != 0) {
            sock = nullptr;
            return;
        }
        struct sockaddr_nl a;
        memset(&a, 0, sizeof(a));
        a.nl_family = AF_NETLINK;
        kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    }
    ~genl_sock()
    {
        if (sock != nullptr)
            sock_release(sock);
    }
    int send(const void *data, size_t len)
    {
        struct sockaddr_nl kernel;
        memset(&kernel, 0, sizeof(kernel));
        kernel.nl_family = AF_NETLINK;
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        struct kvec v = {const_cast<void *>(data), len};
        msg.msg_name = &kernel;
        msg.msg_namelen = sizeof(kernel);
        return kernel_sendmsg(sock, &msg, &v, 1, len);
    }
    int recv(void *buf, size_t len)
    {
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        struct kvec v = {buf, len};
        return kernel_recvmsg(sock, &msg, &v, 1, len, MSG_DONTWAIT);
    }
};

struct genl_req {
    union {
        struct nlmsghdr nlh;
        unsigned char bytes[256];
    };
    genl_req(u16 type, u8 cmd, u16 flags = 0)
    {
        memset(bytes, 0, sizeof(bytes));
        nlh.nlmsg_type = type;
        nlh.nlmsg_flags = (u16)(NLM_F_REQUEST | flags);
        nlh.nlmsg_seq = 9;
        nlh.nlmsg_len = NLMSG_HDRLEN + GENL_HDRLEN;
        struct genlmsghdr *g = reinterpret_cast<struct genlmsghdr *>(bytes + NLMSG_HDRLEN);
        g->cmd = cmd;
        g->version = 1;
    }
    void put(u16 type, const void *data, size_t len)
    {
        struct nlattr *a = reinterpret_cast<struct nlattr *>(bytes + NLMSG_ALIGN(nlh.nlmsg_len));
        a->nla_len = (u16)(NLA_HDRLEN + len);
        a->nla_type = type;
        memcpy(reinterpret_cast<unsigned char *>(a) + NLA_HDRLEN, data, len);
        nlh.nlmsg_len = NLMSG_ALIGN(nlh.nlmsg_len) + a->nla_len;
    }
};

unsigned char nl_rx[8192];

// The first answer: 0 and the message for data, else the error it
// carries (1000 when nothing came).
int nl_answer(genl_sock &s, const struct nlmsghdr **msg)
{
    const int n = s.recv(nl_rx, sizeof(nl_rx));
    if (n < (int)NLMSG_HDRLEN)
        return 1000;
    const struct nlmsghdr *h = reinterpret_cast<const struct nlmsghdr *>(nl_rx);
    if (h->nlmsg_type == NLMSG_ERROR)
        return static_cast<const struct nlmsgerr *>(nlmsg_data(h))->error;
    *msg = h;
    return 0;
}

int nl_ask(genl_sock &s, genl_req &r, const struct nlmsghdr **msg = nullptr)
{
    const struct nlmsghdr *dummy;
    if (msg == nullptr)
        r.nlh.nlmsg_flags |= NLM_F_ACK;
    if (s.send(r.bytes, r.nlh.nlmsg_len) < 0)
        return 1001;
    return nl_answer(s, msg != nullptr ? msg : &dummy);
}

u16 metrics_family(genl_sock &s)
{
    genl_req r(GENL_ID_CTRL, CTRL_CMD_GETFAMILY);
    r.put(CTRL_ATTR_FAMILY_NAME, "tcp_metrics", 12);
    const struct nlmsghdr *h = nullptr;
    if (nl_ask(s, r, &h) != 0)
        return 0;
    struct nlattr *tb[CTRL_ATTR_MAX + 1];
    nla_parse(tb, CTRL_ATTR_MAX, nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN), nullptr);
    return tb[CTRL_ATTR_FAMILY_ID] != nullptr ? nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]) : 0;
}

void metrics_netlink_family(ktest *t)
{
    KT_EXPECT(t, metrics_ready());
    const u32 peer = 0x7F500001, other = 0x7F500002;
    KT_EXPECT(t, close_with(peer, 800000, 0));
    KT_EXPECT(t, close_with(other, 800000, 0));
    genl_sock s;
    KT_EXPECT(t, s.sock != nullptr);
    if (s.sock == nullptr)
        return;
    const u16 id = metrics_family(s);
    KT_EXPECT(t, id != 0);
    const __be32 peer_be = be32(peer);

    // GET: addresses, age, then the values with RTT in microseconds
    // (type 6) before the millisecond form (type 1).
    genl_req get(id, 1);
    get.put(1, &peer_be, 4);
    const struct nlmsghdr *h = nullptr;
    KT_EXPECT_EQ(t, nl_ask(s, get, &h), 0);
    if (h != nullptr) {
        KT_EXPECT_EQ(t, static_cast<const struct genlmsghdr *>(nlmsg_data(h))->cmd, 1);
        struct nlattr *tb[13];
        nla_parse(tb, 12, nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN), nullptr);
        KT_EXPECT(t, tb[1] != nullptr && nla_get_be32(tb[1]) == peer_be);
        KT_EXPECT(t, tb[11] != nullptr && nla_get_be32(tb[11]) == be32(0x7F000001));
        KT_EXPECT(t, tb[3] != nullptr && nla_len(tb[3]) == 8);
        KT_EXPECT(t, tb[6] != nullptr);
        if (tb[6] != nullptr) {
            u32 types[8] = {}, vals[8] = {};
            int n = 0;
            struct nlattr *pos;
            int rem;
            nla_for_each_nested(pos, tb[6], rem) {
                if (n < 8) {
                    types[n] = nla_type(pos);
                    vals[n] = nla_get_u32(pos);
                }
                n++;
            }
            KT_EXPECT(t, n >= 3);
            KT_EXPECT(t, types[0] == 6 && vals[0] == 800000);
            KT_EXPECT(t, types[1] == 1 && vals[1] == 800);
        }
    }
    struct row {
        const char *what;
        u8 cmd;
        int attr;     // 0: none
        const void *val;
        int len;
        int want;
    };
    const __be32 unknown = be32(0x7F5000FF);
    const u8 short_v6[15] = {};
    const row rows[] = {
        {"GET of an unknown peer", 1, 1, &unknown, 4, -ESRCH},
        {"GET without an address", 1, 0, nullptr, 0, -EAFNOSUPPORT},
        {"GET with a short IPv6 address", 1, 2, short_v6, 15, -EINVAL},
        {"DEL of the peer", 2, 1, &peer_be, 4, 0},
        {"GET after DEL", 1, 1, &peer_be, 4, -ESRCH},
        {"DEL again", 2, 1, &peer_be, 4, -ESRCH},
        {"DEL of everything", 2, 0, nullptr, 0, 0},
    };
    for (const row &r : rows) {
        genl_req q(id, r.cmd);
        if (r.attr)
            q.put((u16)r.attr, r.val, (size_t)r.len);
        const int got = nl_ask(s, q);
        if (got != r.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d", r.what, got);
    }
    // The flush took the other peer too.
    genl_req q(id, 1);
    const __be32 other_be = be32(other);
    q.put(1, &other_be, 4);
    KT_EXPECT_EQ(t, nl_ask(s, q), -ESRCH);
}

// ---- /proc/net/tcp

struct proto tcpextra_hashed_prot;

struct sock *hashed_sock(int state, u16 lport, u32 peer, u16 pport)
{
    if (!tcpextra_hashed_prot.obj_size) {
        strlcpy(tcpextra_hashed_prot.name, "TCPEXTRAH", sizeof(tcpextra_hashed_prot.name));
        tcpextra_hashed_prot.obj_size = sizeof(struct tcp_sock);
        tcpextra_hashed_prot.h.hashinfo = &tcp_hashinfo;
    }
    struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL_CTX, &tcpextra_hashed_prot);
    if (sk == nullptr)
        return nullptr;
    sock_init_data(nullptr, sk);
    tcp_init_sock(sk);
    sk->sk_state = (u8)state;
    inet_sk(sk)->inet_rcv_saddr = inet_sk(sk)->inet_saddr = be32(0x7F000001);
    inet_sk(sk)->inet_num = lport;
    inet_sk(sk)->inet_sport = be16(lport);
    inet_sk(sk)->inet_daddr = be32(peer);
    inet_sk(sk)->inet_dport = be16(pport);
    return sk;
}

char *read_proc_tcp(size_t chunk, long *total)
{
    struct vfsmount *proc = init_pid_ns.proc_mnt;
    if (proc == nullptr)
        return nullptr;
    struct file *f = file_open_root(proc->mnt_root, proc, "net/tcp", O_RDONLY);
    if (IS_ERR(f))
        return nullptr;
    char *text = static_cast<char *>(kzalloc(8192, GFP_KERNEL_CTX));
    long at = 0;
    while (text != nullptr && at < 8000) {
        const int n = kernel_read(f, at, text + at, chunk);
        if (n < 0) {
            kfree(text);
            text = nullptr;
        } else if (n == 0) {
            break;
        } else {
            at += n;
        }
    }
    fput(f);
    *total = at;
    return text;
}

int count_of(const char *text, const char *needle)
{
    int n = 0;
    for (const char *p = strstr(text, needle); p != nullptr; p = strstr(p + 1, needle))
        n++;
    return n;
}

void proc_net_tcp_listing(ktest *t)
{
    lo_up();
    {
        long dummy;
        char *probe = read_proc_tcp(4096, &dummy);
        if (probe == nullptr)
            KT_EXPECT_EQ(t, tcp4_proc_init(), 0);
        kfree(probe);
    }
    // The TCP tables are set up with TCP itself; until it is registered
    // the listing walks small ones made here.
    if (tcp_hashinfo.ehash == nullptr) {
        inet_hashinfo_init(&tcp_hashinfo);
        KT_EXPECT_EQ(t, inet_hashinfo_alloc_tables(&tcp_hashinfo, 256, 16, 64), 0);
    }
    tcpextra_req_ops.family = AF_INET;
    struct sock *lsk = hashed_sock(TCP_LISTEN, 5001, 0, 0);
    struct sock *esk = hashed_sock(TCP_ESTABLISHED, 5001, 0x7F000002, 54321);
    KT_EXPECT(t, lsk != nullptr && esk != nullptr);
    if (lsk == nullptr || esk == nullptr)
        return;
    struct request_sock_queue *q = &inet_csk(lsk)->icsk_accept_queue;
    KT_EXPECT_EQ(t, reqsk_queue_alloc(q, 8), 0);
    lsk->sk_ack_backlog = 2;
    // Three pending requests, two of them in one chain, one of another
    // family that the IPv4 listing leaves out.
    static struct tcp_request_sock reqs[4];
    memset(reqs, 0, sizeof(reqs));
    struct request_sock_ops v6ops = tcpextra_req_ops;
    v6ops.family = AF_INET6;
    for (int i = 0; i < 4; i++) {
        struct request_sock *r = &reqs[i].req.req;
        r->rsk_ops = i == 3 ? &v6ops : &tcpextra_req_ops;
        reqs[i].req.ir_loc_addr = be32(0x7F000001);
        reqs[i].req.ir_rmt_addr = be32(0x7F000003);
        reqs[i].req.ir_rmt_port = be16((u16)(40000 + i));
        r->expires = jiffies + 3 * HZ;
        const u32 chain = i == 1 ? 0 : (u32)i + 2;
        r->dl_next = q->listen_opt->syn_table[chain];
        q->listen_opt->syn_table[chain] = r;
        q->listen_opt->qlen++;
    }
    tcp_sk(esk)->write_seq = 1000;
    tcp_sk(esk)->snd_una = 900;
    tcp_sk(esk)->rcv_nxt = 5000;
    tcp_sk(esk)->copied_seq = 4990;
    inet_hash(lsk);
    inet_hash(esk);

    long whole_len = 0, pieces_len = 0;
    char *whole = read_proc_tcp(4096, &whole_len);
    char *pieces = read_proc_tcp(37, &pieces_len);
    KT_EXPECT(t, whole != nullptr && pieces != nullptr);
    if (whole != nullptr && pieces != nullptr) {
        const char *hdr = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                          "timeout inode";
        KT_EXPECT(t, strncmp(whole, hdr, strlen(hdr)) == 0);
        // Every line, the header too, is 149 characters and a newline.
        int bad = 0, lines = 0;
        for (const char *p = whole; *p; lines++) {
            const char *nl = strchr(p, '\n');
            if (nl == nullptr || nl - p != 149)
                bad++;
            if (nl == nullptr)
                break;
            p = nl + 1;
        }
        KT_EXPECT_EQ(t, bad, 0);
        KT_EXPECT(t, lines >= 5);
        KT_EXPECT_EQ(t, count_of(whole, ": 0100007F:1389 00000000:0000 0A 00000000:00000002 00:00000000 00000000"), 1);
        // The listener's IPv4 requests follow it: SYN-RECV, timer 1.
        KT_EXPECT_EQ(t, count_of(whole, ": 0100007F:1389 0300007F:9C4"), 3);
        KT_EXPECT_EQ(t, count_of(whole, " 03 00000000:00000000 01:"), 3);
        KT_EXPECT_EQ(t, count_of(whole, "0300007F:9C43"), 0);
        const char *l = strstr(whole, ": 0100007F:1389 00000000:0000 0A");
        const char *r = strstr(whole, " 03 00000000:00000000 01:");
        KT_EXPECT(t, l != nullptr && r != nullptr && l < r);
        // The connection: queues from the sequence numbers; ssthresh still
        // infinite shows as -1.
        const char *e = strstr(whole, ": 0100007F:1389 0200007F:D431 01 00000064:0000000A 00:00000000 00000000");
        KT_EXPECT(t, e != nullptr);
        // rto, ato, quick/pingpong, cwnd, then -1 (the listener's last
        // field is its Fast Open limit, 0).
        KT_EXPECT_EQ(t, count_of(whole, " 0 10 -1 "), 1);
        // Read 37 bytes at a time, every entry comes exactly once (the
        // requests' time left runs on between the reads).
        KT_EXPECT_EQ(t, pieces_len, whole_len);
        for (char *text : {whole, pieces})
            for (char *p = strstr(text, " 01:"); p != nullptr; p = strstr(p + 1, " 01:"))
                memset(p + 4, 'X', 8);
        KT_EXPECT(t, strcmp(whole, pieces) == 0);
    }
    kfree(whole);
    kfree(pieces);

    inet_unhash(esk);
    inet_unhash(lsk);
    for (u32 i = 0; i < q->listen_opt->nr_table_entries; i++)
        q->listen_opt->syn_table[i] = nullptr;
    q->listen_opt->qlen = 0;
    reqsk_queue_destroy(q);
    drop_tcp_sock(esk);
    drop_tcp_sock(lsk);
}

} // namespace

KTEST_SUITE(tcp_tcpextra, KTEST_CASE(reference_md5_matches_rfc1321), KTEST_CASE(md5_rfc2385_vector),
            KTEST_CASE(md5_every_block_boundary), KTEST_CASE(md5_key_list), KTEST_CASE(md5_inbound_verdicts),
            KTEST_CASE(syncookie_encode_and_check), KTEST_CASE(syncookie_ack_refused),
            KTEST_CASE(syncookie_timestamp_options),
            KTEST_CASE(syncookie_ack_makes_the_connection), KTEST_CASE(fastopen_cookies_and_fallbacks),
            KTEST_CASE(fastopen_no_cookie_setting_takes_syn_data),
            KTEST_CASE(metrics_initial_rto_and_window), KTEST_CASE(metrics_full_chain_reclaims_oldest),
            KTEST_CASE(metrics_paws_memory), KTEST_CASE(metrics_fastopen_client_cache),
            KTEST_CASE(proc_net_tcp_listing), KTEST_CASE(metrics_netlink_family));
