// Fast Open, server side: the system-wide cookie key, cookies for a
// client's addresses, the per-listener bound on children whose handshake
// is not complete, and the child created straight from a SYN with data.
#include <tovix/crypto.h>
#include <tovix/errno.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/net_utils.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>

extern "C" {
int sysctl_tcp_fastopen = TFO_CLIENT_ENABLE;
struct tcp_fastopen_context *tcp_fastopen_ctx;
}

namespace {

DEFINE_SPINLOCK(tcp_fastopen_ctx_lock);
u8 fastopen_key[TCP_FASTOPEN_KEY_LENGTH];

// Room for one more child on the listener: a full queue may still take
// one when its oldest held reset request has served its minute.
bool fastopen_queue_check(struct sock *sk)
{
    struct fastopen_queue *fastopenq = inet_csk(sk)->icsk_accept_queue.fastopenq;
    if (fastopenq == nullptr || fastopenq->max_qlen == 0)
        return false;
    struct request_sock *req1 = nullptr;
    spin_lock(&fastopenq->lock);
    if (fastopenq->qlen >= fastopenq->max_qlen) {
        req1 = fastopenq->rskq_rst_head;
        if (req1 == nullptr || time_after(req1->expires, jiffies)) {
            spin_unlock(&fastopenq->lock);
            NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPFASTOPENLISTENOVERFLOW);
            return false;
        }
        fastopenq->rskq_rst_head = req1->dl_next;
        if (fastopenq->rskq_rst_head == nullptr)
            fastopenq->rskq_rst_tail = nullptr;
        fastopenq->qlen--;
    }
    spin_unlock(&fastopenq->lock);
    if (req1 != nullptr)
        reqsk_free(req1);
    return true;
}

bool fastopen_create_child(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
    struct fastopen_queue *fastopenq = inet_csk(sk)->icsk_accept_queue.fastopenq;
    const u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    const bool syn_data = end_seq != TCP_SKB_CB(skb)->seq + 1;

    req->num_retrans = 0;
    req->num_timeout = 0;
    req->sk = nullptr;
    struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr);
    if (child == nullptr)
        return false;

    spin_lock(&fastopenq->lock);
    fastopenq->qlen++;
    spin_unlock(&fastopenq->lock);

    struct tcp_sock *tp = tcp_sk(child);
    tp->fastopen_rsk = req;
    sock_hold(sk);
    tcp_rsk(req)->listener = sk;

    // Windows in SYN segments are never scaled.
    tp->snd_wnd = be16_to_cpu(tcp_hdr(skb)->window);

    // The request is not in the SYN table: the child itself retransmits
    // the SYN-ACK.
    inet_csk_reset_xmit_timer(child, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT, TCP_RTO_MAX);

    inet_csk_reqsk_queue_add(sk, req, child);

    inet_csk(child)->icsk_af_ops->rebuild_header(child);
    tcp_init_congestion_control(child);
    tcp_mtup_init(child);
    tcp_init_metrics(child);
    tcp_init_buffer_space(child);

    if (syn_data) {
        struct sk_buff *skb2 = skb_get(skb);
        skb_dst_drop(skb2);
        __skb_pull(skb2, tcp_hdrlen(skb));
        skb_set_owner_r(skb2, child);
        __skb_queue_tail(&child->sk_receive_queue, skb2);
        tp->syn_data_acked = 1;
    }
    tcp_rsk(req)->rcv_nxt = tp->rcv_nxt = end_seq;
    sk->sk_data_ready(sk);
    bh_unlock_sock(child);
    sock_put(child);
    return true;
}

} // namespace

extern "C" {

void tcp_fastopen_ctx_free(struct rcu_head *head)
{
    struct tcp_fastopen_context *ctx = container_of(head, struct tcp_fastopen_context, rcu);
    crypto_free_cipher(ctx->tfm);
    kfree(ctx);
}

int tcp_fastopen_reset_cipher(void *key, unsigned int len)
{
    struct tcp_fastopen_context *ctx = (struct tcp_fastopen_context *)kmalloc(sizeof(*ctx), GFP_KERNEL_CTX);
    if (ctx == nullptr)
        return -ENOMEM;
    ctx->tfm = crypto_alloc_cipher("aes", 0, 0);
    if (IS_ERR(ctx->tfm)) {
        const int err = (int)PTR_ERR(ctx->tfm);
        pr_err("TCP: TFO aes cipher alloc error: %d\n", err);
        kfree(ctx);
        return err;
    }
    if (len > TCP_FASTOPEN_KEY_LENGTH)
        len = TCP_FASTOPEN_KEY_LENGTH;
    int err = crypto_cipher_setkey(ctx->tfm, (const u8 *)key, len);
    if (err) {
        pr_err("TCP: TFO cipher key error: %d\n", err);
        crypto_free_cipher(ctx->tfm);
        kfree(ctx);
        return err;
    }
    memcpy(ctx->key, key, len);
    spin_lock(&tcp_fastopen_ctx_lock);
    struct tcp_fastopen_context *octx = tcp_fastopen_ctx;
    rcu_assign_pointer(tcp_fastopen_ctx, ctx);
    spin_unlock(&tcp_fastopen_ctx_lock);
    if (octx != nullptr)
        call_rcu(&octx->rcu, tcp_fastopen_ctx_free);
    return 0;
}

void tcp_fastopen_init_key_once(bool publish)
{
    // Drawn once; installing it is the caller's choice (the sysctl that
    // replaces the key draws without publishing).
    if (net_get_random_once(fastopen_key, sizeof(fastopen_key)) && publish)
        tcp_fastopen_reset_cipher(fastopen_key, sizeof(fastopen_key));
}

bool __tcp_fastopen_cookie_gen(const void *path, struct tcp_fastopen_cookie *foc)
{
    tcp_fastopen_init_key_once(true);
    bool ok = false;
    rcu_read_lock();
    struct tcp_fastopen_context *ctx = rcu_dereference(tcp_fastopen_ctx);
    if (ctx != nullptr) {
        u8 out[16];
        crypto_cipher_encrypt_one(ctx->tfm, out, (const u8 *)path);
        memcpy(foc->val, out, TCP_FASTOPEN_COOKIE_SIZE);
        foc->len = TCP_FASTOPEN_COOKIE_SIZE;
        ok = true;
    }
    rcu_read_unlock();
    return ok;
}

void tcp_fastopen_cookie_gen(__be32 src, __be32 dst, struct tcp_fastopen_cookie *foc)
{
    const __be32 path[4] = {src, dst, 0, 0};
    foc->len = -1;
    __tcp_fastopen_cookie_gen(path, foc);
}

bool tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                      struct tcp_fastopen_cookie *foc, struct dst_entry *dst)
{
    (void)dst;
    const bool syn_data = TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1;
    if (!((sysctl_tcp_fastopen & TFO_SERVER_ENABLE) && (syn_data || foc->len >= 0) && fastopen_queue_check(sk))) {
        foc->len = -1;
        return false;
    }

    struct tcp_fastopen_cookie valid_foc;
    valid_foc.len = -1;
    bool create = syn_data && (sysctl_tcp_fastopen & TFO_SERVER_COOKIE_NOT_REQD);
    if (!create) {
        tcp_fastopen_cookie_gen(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, &valid_foc);
        create = valid_foc.len == TCP_FASTOPEN_COOKIE_SIZE && foc->len == TCP_FASTOPEN_COOKIE_SIZE &&
                 memcmp(foc->val, valid_foc.val, TCP_FASTOPEN_COOKIE_SIZE) == 0;
    }
    if (create && fastopen_create_child(sk, skb, req)) {
        foc->len = -1;
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPFASTOPENPASSIVE);
        return true;
    }
    NET_INC_STATS_BH(sock_net(sk),
                     foc->len == 0 ? TOVIX_MIB_TCPFASTOPENCOOKIEREQD : TOVIX_MIB_TCPFASTOPENPASSIVEFAIL);
    *foc = valid_foc;
    return false;
}

// Ends a Fast Open request.  A reset child that was accepted already
// keeps its slot for a minute, so a burst of reset connections cannot
// cycle the listener's Fast Open slots.
void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset)
{
    struct sock *lsk = tcp_rsk(req)->listener;
    struct fastopen_queue *fastopenq = inet_csk(lsk)->icsk_accept_queue.fastopenq;

    tcp_sk(sk)->fastopen_rsk = nullptr;
    spin_lock_bh(&fastopenq->lock);
    fastopenq->qlen--;
    tcp_rsk(req)->listener = nullptr;
    if (req->sk == nullptr) {
        if (reset && lsk->sk_state == TCP_LISTEN) {
            req->expires = jiffies + 60 * HZ;
            req->dl_next = nullptr;
            if (fastopenq->rskq_rst_head == nullptr)
                fastopenq->rskq_rst_head = req;
            else
                fastopenq->rskq_rst_tail->dl_next = req;
            fastopenq->rskq_rst_tail = req;
            fastopenq->qlen++;
        } else {
            reqsk_free(req);
        }
    }
    // Not accepted yet: accept frees the request.
    spin_unlock_bh(&fastopenq->lock);
    sock_put(lsk);
}

} // extern "C"
