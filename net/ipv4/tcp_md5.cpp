// TCP MD5 signatures (RFC 2385): the per-socket list of peer keys, the
// option that manages it, the digest of IPv4 segments over a per-CPU
// "md5" transform, and the check of inbound segments.
#include <tovix/bug.h>
#include <tovix/crypto.h>
#include <tovix/errno.h>
#include <tovix/scatterlist.h>
#include <tovix/mutex.h>
#include <tovix/netdevice.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>
#include <tovix/string.h>
#include <tovix/tcp.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/net_utils.h>

namespace {

// ---- digest steps over the pool's transform

// Adds one kernel buffer to the running digest.  The pseudo-header lives in
// per-CPU memory, which may lie in the vmalloc area, where neighbouring
// pages are not neighbours in memory: such a buffer is described page by
// page.
int md5_update_buf(struct tcp_md5sig_pool *hp, const void *buf, unsigned int len)
{
    struct scatterlist sg[2];
    if (!is_vmalloc_addr(buf)) {
        sg_init_one(sg, buf, len);
        return crypto_hash_update(&hp->md5_desc, sg, len);
    }
    const unsigned long addr = reinterpret_cast<unsigned long>(buf);
    const unsigned int offset = (unsigned int)(addr & ~PAGE_MASK);
    const unsigned int first = PAGE_SIZE - offset < len ? PAGE_SIZE - offset : len;
    BUG_ON(len - first > PAGE_SIZE); // small records only
    sg_init_table(sg, len > first ? 2 : 1);
    sg_set_page(&sg[0], vmalloc_to_page(buf), first, offset);
    if (len > first)
        sg_set_page(&sg[1], vmalloc_to_page(reinterpret_cast<const u8 *>(buf) + first), len - first, 0);
    return crypto_hash_update(&hp->md5_desc, sg, len);
}

// ---- the pool

DEFINE_MUTEX(tcp_md5sig_mutex);
// Set once and never freed: readers load it without a lock.
struct tcp_md5sig_pool *tcp_md5sig_pool_pcpu;

bool key_matches(const struct tcp_md5sig_key *key, const union tcp_md5_addr *addr, int family)
{
    if (key->family != family)
        return false;
    const unsigned int size = family == AF_INET ? 4 : 16;
    return memcmp(&key->addr, addr, size) == 0;
}

struct tcp_md5sig_info *md5_info(const struct sock *sk)
{
    return rcu_dereference(tcp_sk(sk)->md5sig_info);
}

void md5_key_free_rcu(struct rcu_head *head)
{
    kfree(container_of(head, struct tcp_md5sig_key, rcu));
}

int md5_hash_pseudo4(struct tcp_md5sig_pool *hp, __be32 daddr, __be32 saddr, unsigned int nbytes)
{
    struct tcp4_pseudohdr *bp = &hp->md5_blk.ip4;
    bp->saddr = saddr;
    bp->daddr = daddr;
    bp->pad = 0;
    bp->protocol = IPPROTO_TCP;
    bp->len = cpu_to_be16((u16)nbytes);
    return md5_update_buf(hp, bp, sizeof(*bp));
}

void md5_pool_empty(struct tcp_md5sig_pool *pool)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct hash_desc *d = &per_cpu_ptr(pool, cpu)->md5_desc;
        if (d->tfm != nullptr)
            crypto_free_hash(d->tfm);
        d->tfm = nullptr;
    }
}

// The "md5" transforms of every possible CPU's record, or the first error;
// on failure none stays allocated.
int md5_pool_fill(struct tcp_md5sig_pool *pool)
{
    int cpu;
    for_each_possible_cpu(cpu)
        memset(per_cpu_ptr(pool, cpu), 0, sizeof(*pool));
    for_each_possible_cpu(cpu) {
        // Type 8 with this mask takes a synchronous hash of either
        // interface, seen through the scatterlist one.
        struct crypto_tfm *tfm = crypto_alloc_base("md5", CRYPTO_ALG_TYPE_HASH, 0x8e);
        if (IS_ERR(tfm)) {
            md5_pool_empty(pool);
            return (int)PTR_ERR(tfm);
        }
        per_cpu_ptr(pool, cpu)->md5_desc.tfm = __crypto_hash_cast(tfm);
    }
    return 0;
}

} // namespace

extern "C" {

bool tcp_alloc_md5sig_pool(void)
{
    if (__atomic_load_n(&tcp_md5sig_pool_pcpu, __ATOMIC_ACQUIRE) != nullptr)
        return true;
    mutex_lock(&tcp_md5sig_mutex);
    if (tcp_md5sig_pool_pcpu == nullptr) {
        // One transform per CPU: a digest runs with bottom halves off on
        // its CPU's record, never two at once on one transform.  In FIPS
        // mode md5 is refused, and so is every key.
        auto *pool = alloc_percpu(struct tcp_md5sig_pool);
        if (pool != nullptr && md5_pool_fill(pool) == 0)
            __atomic_store_n(&tcp_md5sig_pool_pcpu, pool, __ATOMIC_RELEASE);
        else if (pool != nullptr)
            free_percpu(pool);
    }
    mutex_unlock(&tcp_md5sig_mutex);
    return tcp_md5sig_pool_pcpu != nullptr;
}

struct tcp_md5sig_pool *tcp_get_md5sig_pool(void)
{
    local_bh_disable();
    struct tcp_md5sig_pool *p = __atomic_load_n(&tcp_md5sig_pool_pcpu, __ATOMIC_ACQUIRE);
    if (p != nullptr)
        return this_cpu_ptr(p);
    local_bh_enable();
    return nullptr;
}

void tcp_put_md5sig_pool(void) { local_bh_enable(); }

int tcp_md5_hash_header(struct tcp_md5sig_pool *hp, const struct tcphdr *th)
{
    struct tcphdr hdr;
    memcpy(&hdr, th, sizeof(hdr));
    hdr.check = 0; // options are not part of the signature either
    return md5_update_buf(hp, &hdr, sizeof(hdr));
}

int tcp_md5_hash_skb_data(struct tcp_md5sig_pool *hp, const struct sk_buff *skb, unsigned int header_len)
{
    const unsigned int head_data_len = skb_headlen(skb) > header_len ? skb_headlen(skb) - header_len : 0;
    const struct skb_shared_info *shi = skb_shinfo(skb);
    if (head_data_len && md5_update_buf(hp, skb->data + header_len, head_data_len))
        return 1;
    for (unsigned int i = 0; i < shi->nr_frags; ++i) {
        // The hash walk maps the page itself, high memory included.
        const skb_frag_t *f = &shi->frags[i];
        struct scatterlist sg;
        sg_init_table(&sg, 1);
        sg_set_page(&sg, skb_frag_page(f), skb_frag_size(f), f->page_offset);
        if (crypto_hash_update(&hp->md5_desc, &sg, skb_frag_size(f)))
            return 1;
    }
    struct sk_buff *frag_iter;
    skb_walk_frags(skb, frag_iter)
    {
        if (tcp_md5_hash_skb_data(hp, frag_iter, 0))
            return 1;
    }
    return 0;
}

int tcp_md5_hash_buf(struct tcp_md5sig_pool *hp, const void *buf, unsigned int len)
{
    return md5_update_buf(hp, buf, len);
}

int tcp_md5_hash_key(struct tcp_md5sig_pool *hp, const struct tcp_md5sig_key *key)
{
    return key->keylen ? md5_update_buf(hp, key->key, key->keylen) : 0;
}

struct tcp_md5sig_key *tcp_md5_do_lookup(struct sock *sk, const union tcp_md5_addr *addr, int family)
{
    struct tcp_md5sig_info *md5sig = md5_info(sk);
    if (md5sig == nullptr)
        return nullptr;
    for (struct hlist_node *n = rcu_dereference(md5sig->head.first); n != nullptr; n = rcu_dereference(n->next)) {
        struct tcp_md5sig_key *key = hlist_entry(n, struct tcp_md5sig_key, node);
        if (key_matches(key, addr, family))
            return key;
    }
    return nullptr;
}

int tcp_md5_do_add(struct sock *sk, const union tcp_md5_addr *addr, int family, const u8 *newkey, u8 newkeylen,
                   gfp_t gfp)
{
    if (newkeylen > TCP_MD5SIG_MAXKEYLEN)
        return -EINVAL;
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_md5sig_key *key = tcp_md5_do_lookup(sk, addr, family);
    if (key != nullptr) {
        // Readers may see the old and new bytes mixed for one segment;
        // such a segment fails its check and is retransmitted.
        memcpy(key->key, newkey, newkeylen);
        key->keylen = newkeylen;
        return 0;
    }
    struct tcp_md5sig_info *md5sig = tp->md5sig_info;
    if (md5sig == nullptr) {
        md5sig = (struct tcp_md5sig_info *)kmalloc(sizeof(*md5sig), gfp);
        if (md5sig == nullptr)
            return -ENOMEM;
        // Segmentation offload would copy one signature onto many segments.
        sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
        sk->sk_route_nocaps |= NETIF_F_GSO_MASK;
        INIT_HLIST_HEAD(&md5sig->head);
        rcu_assign_pointer(tp->md5sig_info, md5sig);
    }
    key = (struct tcp_md5sig_key *)sock_kmalloc(sk, sizeof(*key), gfp);
    if (key == nullptr)
        return -ENOMEM;
    if (!tcp_alloc_md5sig_pool()) {
        sock_kfree_s(sk, key, sizeof(*key));
        return -ENOMEM;
    }
    memcpy(key->key, newkey, newkeylen);
    key->keylen = newkeylen;
    key->family = (u8)family;
    memset(&key->addr, 0, sizeof(key->addr));
    memcpy(&key->addr, addr, family == AF_INET ? 4 : 16);
    hlist_add_head_rcu(&key->node, &md5sig->head);
    return 0;
}

int tcp_md5_do_del(struct sock *sk, const union tcp_md5_addr *addr, int family)
{
    struct tcp_md5sig_key *key = tcp_md5_do_lookup(sk, addr, family);
    if (key == nullptr)
        return -ENOENT;
    hlist_del_rcu(&key->node);
    (void)atomic_sub_return((int)sizeof(*key), &sk->sk_omem_alloc);
    call_rcu(&key->rcu, md5_key_free_rcu);
    return 0;
}

void tcp_clear_md5_list(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_md5sig_info *md5sig = tp->md5sig_info;
    if (md5sig == nullptr)
        return;
    struct tcp_md5sig_key *key;
    struct hlist_node *n;
    hlist_for_each_entry_safe(key, n, &md5sig->head, node)
    {
        hlist_del_rcu(&key->node);
        (void)atomic_sub_return((int)sizeof(*key), &sk->sk_omem_alloc);
        call_rcu(&key->rcu, md5_key_free_rcu);
    }
    tp->md5sig_info = nullptr;
    kfree_rcu(md5sig, rcu);
}

int tcp_md5_copy_cmd(struct tcp_md5sig *cmd, char __user *optval, int optlen, sa_family_t family)
{
    if (optlen < (int)sizeof(*cmd))
        return -EINVAL;
    if (copy_from_user(cmd, optval, sizeof(*cmd)))
        return -EFAULT;
    return cmd->tcpm_addr.ss_family == family ? 0 : -EINVAL;
}

int tcp_md5_apply_cmd(struct sock *sk, const struct tcp_md5sig *cmd, const union tcp_md5_addr *addr, int family)
{
    if (!cmd->tcpm_keylen)
        return tcp_md5_do_del(sk, addr, family);
    if (cmd->tcpm_keylen > TCP_MD5SIG_MAXKEYLEN)
        return -EINVAL;
    return tcp_md5_do_add(sk, addr, family, cmd->tcpm_key, (u8)cmd->tcpm_keylen, GFP_KERNEL_CTX);
}

int tcp_v4_parse_md5_keys(struct sock *sk, char __user *optval, int optlen)
{
    struct tcp_md5sig cmd;
    const int err = tcp_md5_copy_cmd(&cmd, optval, optlen, AF_INET);
    if (err)
        return err;
    const struct sockaddr_in *sin = (const struct sockaddr_in *)&cmd.tcpm_addr;
    return tcp_md5_apply_cmd(sk, &cmd, (const union tcp_md5_addr *)&sin->sin_addr.s_addr, AF_INET);
}

struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *sk, struct sock *addr_sk)
{
    const union tcp_md5_addr *addr = (const union tcp_md5_addr *)&inet_sk(addr_sk)->inet_daddr;
    return tcp_md5_do_lookup(sk, addr, AF_INET);
}

struct tcp_md5sig_key *tcp_v4_reqsk_md5_lookup(struct sock *sk, struct request_sock *req)
{
    const union tcp_md5_addr *addr = (const union tcp_md5_addr *)&inet_rsk(req)->ir_rmt_addr;
    return tcp_md5_do_lookup(sk, addr, AF_INET);
}

int tcp_v4_md5_hash_hdr(char *md5_hash, struct tcp_md5sig_key *key, __be32 daddr, __be32 saddr,
                        const struct tcphdr *th)
{
    struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();
    if (hp == nullptr) {
        memset(md5_hash, 0, 16);
        return 1;
    }
    const bool failed = crypto_hash_init(&hp->md5_desc) || md5_hash_pseudo4(hp, daddr, saddr, th->doff << 2) ||
                        tcp_md5_hash_header(hp, th) || tcp_md5_hash_key(hp, key) ||
                        crypto_hash_final(&hp->md5_desc, (u8 *)md5_hash);
    tcp_put_md5sig_pool();
    if (failed)
        memset(md5_hash, 0, 16);
    return failed ? 1 : 0;
}

int tcp_v4_md5_hash_skb(char *md5_hash, struct tcp_md5sig_key *key, const struct sock *sk,
                        const struct request_sock *req, const struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    __be32 saddr, daddr;
    if (sk != nullptr) {
        saddr = inet_sk(sk)->inet_saddr;
        daddr = inet_sk(sk)->inet_daddr;
    } else if (req != nullptr) {
        saddr = inet_rsk(req)->ir_loc_addr;
        daddr = inet_rsk(req)->ir_rmt_addr;
    } else {
        const struct iphdr *iph = ip_hdr(skb);
        saddr = iph->saddr;
        daddr = iph->daddr;
    }
    struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();
    if (hp == nullptr) {
        memset(md5_hash, 0, 16);
        return 1;
    }
    // The TCP header starts the packet's data once it is built or parsed;
    // its offset from the data start is the same in both cases.
    const unsigned int th_off = (unsigned int)((const u8 *)th - skb->data);
    const bool failed = crypto_hash_init(&hp->md5_desc) || md5_hash_pseudo4(hp, daddr, saddr, skb->len - th_off) ||
                        tcp_md5_hash_header(hp, th) || tcp_md5_hash_skb_data(hp, skb, th_off + (th->doff << 2)) ||
                        tcp_md5_hash_key(hp, key) || crypto_hash_final(&hp->md5_desc, (u8 *)md5_hash);
    tcp_put_md5sig_pool();
    if (failed)
        memset(md5_hash, 0, 16);
    return failed ? 1 : 0;
}

int tcp_inbound_md5_verdict(struct sock *sk, const struct sk_buff *skb, struct tcp_md5sig_key *expected,
                            int (*calc)(char *, struct tcp_md5sig_key *, const struct sock *,
                                        const struct request_sock *, const struct sk_buff *))
{
    const u8 *present = tcp_parse_md5sig_option(tcp_hdr(skb));
    if (expected == nullptr && present == nullptr)
        return TCP_MD5_ACCEPT;
    if (expected != nullptr && present == nullptr) {
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPMD5NOTFOUND);
        return TCP_MD5_COUNTED;
    }
    if (expected == nullptr) {
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPMD5UNEXPECTED);
        return TCP_MD5_COUNTED;
    }
    u8 newhash[16];
    if (calc((char *)newhash, expected, nullptr, nullptr, skb))
        return TCP_MD5_FAILED;
    return memcmp(present, newhash, 16) == 0 ? TCP_MD5_ACCEPT : TCP_MD5_MISMATCH;
}

bool tcp_v4_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb)
{
    const struct iphdr *iph = ip_hdr(skb);
    const struct tcphdr *th = tcp_hdr(skb);
    struct tcp_md5sig_key *expected = tcp_md5_do_lookup(sk, (const union tcp_md5_addr *)&iph->saddr, AF_INET);
    const int verdict = tcp_inbound_md5_verdict(sk, skb, expected, tcp_v4_md5_hash_skb);
    if (verdict == TCP_MD5_FAILED || verdict == TCP_MD5_MISMATCH) {
        if (net_ratelimit())
            pr_info("TCP: MD5 Hash failed for (%pI4, %d)->(%pI4, %d)%s\n", &iph->saddr, be16_to_cpu(th->source),
                    &iph->daddr, be16_to_cpu(th->dest), verdict == TCP_MD5_FAILED ? " tcp_v4_calc_md5_hash failed" : "");
    }
    return verdict != TCP_MD5_ACCEPT;
}

const struct tcp_sock_af_ops tcp_sock_ipv4_specific = {
    .md5_lookup = tcp_v4_md5_lookup,
    .calc_md5_hash = tcp_v4_md5_hash_skb,
    .md5_parse = tcp_v4_parse_md5_keys,
};

const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops = {
    .md5_lookup = tcp_v4_reqsk_md5_lookup,
    .calc_md5_hash = tcp_v4_md5_hash_skb,
};

} // extern "C"
