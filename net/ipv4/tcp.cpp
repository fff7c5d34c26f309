// The TCP socket as its user sees it: a fresh control block's defaults,
// the sending and receiving calls, the options and the connection report,
// and how a connection ends (shutdown, close with its orphan, disconnect),
// with the limits on orphans and TCP's memory.
#include <tovix/tcp.h>

#include <tovix/capability.h>
#include <tovix/cpumask.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/inet_hashtables.h>
#include <tovix/jiffies.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/snmp.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>

#include <tovix/init.h>
#include <tovix/inet_common.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/percpu_counter.h>
#include <tovix/preempt.h>
#include <tovix/slab.h>

int sysctl_tcp_reordering = 3;
int sysctl_tcp_early_retrans = 3;
int sysctl_tcp_thin_dupack;
int sysctl_tcp_wmem[3] = {4 * 1024, 16 * 1024, 4 * 1024 * 1024};
int sysctl_tcp_rmem[3] = {4 * 1024, 87380, 6 * 1024 * 1024};

struct percpu_counter tcp_sockets_allocated;

void tcp_init_sock(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);

    __skb_queue_head_init(&tp->out_of_order_queue);
    tcp_init_xmit_timers(sk);

    __skb_queue_head_init(&tp->ucopy.prequeue);
    INIT_LIST_HEAD(&tp->tsq_node);
    tp->ucopy.task = nullptr;
    tp->ucopy.len = 0;
    tp->ucopy.memory = 0;

    icsk->icsk_rto = TCP_TIMEOUT_INIT;
    tp->mdev_us = 1000000; // the same second, in microseconds

    // Ten segments at first; slow start until the first loss.
    tp->snd_cwnd = TCP_INIT_CWND;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_clamp = ~0u;
    tp->mss_cache = TCP_MSS_DEFAULT;

    int reordering = sysctl_tcp_reordering;
    tp->reordering = (u8)reordering;
    // Early retransmit assumes the standard duplicate-ACK threshold.
    int early = sysctl_tcp_early_retrans;
    tp->do_early_retrans = early > 0 && early < 4 && !sysctl_tcp_thin_dupack && reordering == 3;

    icsk->icsk_ca_ops = &tcp_init_congestion_ops;
    tp->tsoffset = 0;

    sk->sk_state = TCP_CLOSE;

    sk->sk_write_space = sk_stream_write_space;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);

    icsk->icsk_sync_mss = tcp_sync_mss;

    sk->sk_sndbuf = sysctl_tcp_wmem[1];
    sk->sk_rcvbuf = sysctl_tcp_rmem[1];

    local_bh_disable();
    percpu_counter_inc(&tcp_sockets_allocated);
    local_bh_enable();
}

void tcp_sock_destruct(struct sock *sk)
{
    inet_sock_destruct(sk);
    kfree(tcp_sk(sk)->md5sig_info);
}

void __init tcp_init(void)
{
    if (percpu_counter_init(&tcp_sockets_allocated, 0))
        panic("TCP: failed to set up the socket counter\n");
    if (percpu_counter_init(&tcp_orphan_count, 0))
        panic("TCP: failed to set up the orphan counter\n");
    if (tcp_hashinfo_boot_init())
        panic("TCP: failed to allocate the connection tables\n");
    // The memory limits scale with the machine and the established table.
    tcp_init_mem(nr_free_buffer_pages(), tcp_hashinfo.ehash_mask + 1);
    tcp_metrics_init();
    tcp_tasklet_init();
    tcp_cong_init();
    tcp_v4_register();
    if (tcp4_proc_init())
        pr_err("TCP: failed to create /proc/net/tcp\n");
}

// ======================================================================
// The user's side of a connection: sending and receiving calls, the
// options, the connection report, and how a connection ends.
// ======================================================================

int sysctl_tcp_autocorking = 1;
int sysctl_tcp_min_tso_segs = 2;
long sysctl_tcp_mem[3] = {768, 1024, 1536};
int sysctl_tcp_max_orphans = 4096;

int tcp_memory_pressure;
atomic_long_t tcp_memory_allocated;
struct percpu_counter tcp_orphan_count;

namespace {

constexpr int TCP_DEFER_ACCEPT_INIT_S = 1;  // seconds before the first retransmission
constexpr int TCP_DEFER_ACCEPT_MAX_S = 120;
constexpr int TCP_MAX_KEEPIDLE = 32767;
constexpr int TCP_MAX_KEEPINTVL = 32767;
constexpr int TCP_MAX_KEEPCNT = 127;
constexpr int TCP_MAX_SYNCNT = 127;
constexpr int TCP_MIN_MSS_OPT = 88;
constexpr int TCP_MAX_WINDOW_CLAMP_MIN = SOCK_MIN_RCVBUF / 2; // 1120
// TIME-WAIT handling covers the last minute of an orphan's FIN-WAIT-2;
// a longer life waits the rest on the keepalive timer first.
constexpr int TCP_ACTION_FIN = 1 << 7;
constexpr int TCP_STATE_MASK = 0xF;
constexpr int SELECT_SIZE_HEAD = 1552; // linear room beside page fragments
constexpr int SELECT_SIZE_PAGED = 3600;
constexpr unsigned char REPAIR_FORCED_REUSE = 2; // as the bind conflict check reads it

constexpr u8 new_state[TCP_MAX_STATES] = {
    /* no state     */ TCP_CLOSE,
    /* ESTABLISHED  */ TCP_FIN_WAIT1 | TCP_ACTION_FIN,
    /* SYN_SENT     */ TCP_CLOSE,
    /* SYN_RECV     */ TCP_FIN_WAIT1 | TCP_ACTION_FIN,
    /* FIN_WAIT1    */ TCP_FIN_WAIT1,
    /* FIN_WAIT2    */ TCP_FIN_WAIT2,
    /* TIME_WAIT    */ TCP_CLOSE,
    /* CLOSE        */ TCP_CLOSE,
    /* CLOSE_WAIT   */ TCP_LAST_ACK | TCP_ACTION_FIN,
    /* LAST_ACK     */ TCP_LAST_ACK,
    /* LISTEN       */ TCP_CLOSE,
    /* CLOSING      */ TCP_CLOSING,
};

bool route_has(const struct sock *sk, int bit) { return (sk->sk_route_caps >> bit) & 1; }
bool route_can_gso(const struct sock *sk) { return (sk->sk_route_caps & NETIF_F_GSO_MASK) != 0; }

// The write queue: the tail is the newest segment, sk_send_head the first
// one not yet sent.
struct sk_buff *wq_tail(struct sock *sk) { return skb_peek_tail(&sk->sk_write_queue); }
bool wq_is_first(struct sock *sk, struct sk_buff *skb) { return skb_peek(&sk->sk_write_queue) == skb; }
bool have_unsent(struct sock *sk) { return sk->sk_send_head != nullptr; }

void wq_free_skb(struct sock *sk, struct sk_buff *skb)
{
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    sk->sk_wmem_queued -= (int)skb->truesize;
    sk_mem_uncharge(sk, (int)skb->truesize);
    __kfree_skb(skb);
}

void wq_purge(struct sock *sk)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
        wq_free_skb(sk, skb);
    sk_mem_reclaim(sk);
    sk->sk_send_head = nullptr;
    struct tcp_sock *tp = tcp_sk(sk);
    tp->highest_sack = nullptr;
    tp->retransmit_skb_hint = nullptr;
    tp->lost_skb_hint = nullptr;
}

bool stream_memory_free(const struct sock *sk)
{
    if (sk->sk_wmem_queued >= sk->sk_sndbuf)
        return false;
    return sk->sk_prot->stream_memory_free ? sk->sk_prot->stream_memory_free(sk) : true;
}

// Unsent bytes must stay below the low-water mark, per socket or global.
bool notsent_below_lowat(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 lowat = tp->notsent_lowat ? tp->notsent_lowat : sysctl_tcp_notsent_lowat;
    return tp->write_seq - tp->snd_nxt < lowat;
}

bool tcp_writable(const struct sock *sk)
{
    return sk->sk_sndbuf - sk->sk_wmem_queued >= (sk->sk_wmem_queued >> 1) && stream_memory_free(sk) &&
           notsent_below_lowat(sk);
}

void mark_push(struct tcp_sock *tp, struct sk_buff *skb)
{
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
    tp->pushed_seq = tp->write_seq;
}

bool forced_push(const struct tcp_sock *tp) { return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1)); }

void set_nospace(struct sock *sk, bool async_too)
{
    if (struct socket *sock = sk->sk_socket) {
        if (async_too)
            set_bit(SOCKF_ASYNC_NOSPACE, &sock->flags);
        set_bit(SOCKF_NOSPACE, &sock->flags);
    }
}

void clear_async_nospace(struct sock *sk)
{
    if (struct socket *sock = sk->sk_socket)
        clear_bit(SOCKF_ASYNC_NOSPACE, &sock->flags);
}

int select_size(const struct sock *sk, bool sg)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    int tmp = (int)tp->mss_cache;
    if (sg) {
        if (route_can_gso(sk))
            tmp = SELECT_SIZE_HEAD;
        else if (tmp >= SELECT_SIZE_PAGED && tmp < SELECT_SIZE_PAGED + (int)MAX_SKB_FRAGS * (int)PAGE_SIZE)
            tmp = SELECT_SIZE_PAGED;
    }
    return tmp;
}

void skb_entail(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    skb->csum = 0;
    tcb->seq = tcb->end_seq = tp->write_seq;
    tcb->tcp_flags = TCPHDR_ACK;
    tcb->sacked = 0;
    __skb_queue_tail(&sk->sk_write_queue, skb);
    if (!sk->sk_send_head)
        sk->sk_send_head = skb;
    if (!tp->highest_sack)
        tp->highest_sack = skb;
    sk->sk_wmem_queued += (int)skb->truesize;
    sk_mem_charge(sk, (int)skb->truesize);
    if (tp->nonagle & NAGLE_PUSH)
        tp->nonagle &= (u8)~NAGLE_PUSH;
}

// The segment `skb` leaves the write queue again, never having been sent.
void wq_unlink_unsent(struct sock *sk, struct sk_buff *skb)
{
    if (sk->sk_send_head == skb)
        sk->sk_send_head = nullptr;
    if (tcp_sk(sk)->highest_sack == skb)
        tcp_sk(sk)->highest_sack = nullptr;
    __skb_unlink(skb, &sk->sk_write_queue);
    wq_free_skb(sk, skb);
}

void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle, int size_goal)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!have_unsent(sk))
        return;
    struct sk_buff *skb = wq_tail(sk);
    if (!(flags & MSG_MORE) || forced_push(tp))
        mark_push(tp, skb);
    if (flags & MSG_OOB)
        tp->snd_up = tp->write_seq;

    // Autocorking: while packets of ours still sit below TCP, let small
    // writes gather; their completion restarts transmission.
    if ((int)skb->len < size_goal && sysctl_tcp_autocorking && !wq_is_first(sk, skb) &&
        atomic_read(&sk->sk_wmem_alloc) > (int)skb->truesize) {
        unsigned long bit = 1ul << TSQ_THROTTLED;
        if (!(__atomic_fetch_or(&tp->tsq_flags, bit, __ATOMIC_SEQ_CST) & bit))
            NET_INC_STATS(sock_net(sk), TOVIX_MIB_TCPAUTOCORKING);
        if (atomic_read(&sk->sk_wmem_alloc) > (int)skb->truesize)
            return;
    }
    if (flags & MSG_MORE)
        nonagle = NAGLE_CORK;
    __tcp_push_pending_frames(sk, (unsigned int)mss_now, nonagle);
}

// Pushes what waits under the current nonagle (after TCP_NODELAY/TCP_CORK).
void push_pending_now(struct sock *sk)
{
    if (have_unsent(sk))
        __tcp_push_pending_frames(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle);
}

void tcp_close_state_set(struct sock *sk, int state) { tcp_set_state(sk, state); }

// Moves toward closing; true when a FIN must go out.
bool tcp_close_state(struct sock *sk)
{
    int next = new_state[sk->sk_state];
    tcp_close_state_set(sk, next & TCP_STATE_MASK);
    return (next & TCP_ACTION_FIN) != 0;
}

int fin_time(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    int fin_timeout = tp->linger2 ? tp->linger2 : sysctl_tcp_fin_timeout;
    int rto = (int)inet_csk(sk)->icsk_rto;
    if (fin_timeout < (rto << 2) - (rto >> 1))
        fin_timeout = (rto << 2) - (rto >> 1);
    return fin_timeout;
}

int keepalive_time_when(const struct tcp_sock *tp)
{
    return tp->keepalive_time ? (int)tp->keepalive_time : sysctl_tcp_keepalive_time;
}
int keepalive_intvl_when(const struct tcp_sock *tp)
{
    return tp->keepalive_intvl ? (int)tp->keepalive_intvl : sysctl_tcp_keepalive_intvl;
}
int keepalive_probes(const struct tcp_sock *tp)
{
    return tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
}
u32 keepalive_time_elapsed(const struct tcp_sock *tp)
{
    const struct inet_connection_sock *icsk = &tp->inet_conn;
    u32 last = icsk->icsk_ack.lrcvtime;
    if (after(tp->rcv_tstamp, last))
        last = tp->rcv_tstamp;
    return tcp_time_stamp() - last;
}

// Defer-accept: seconds <-> retransmission count, the retransmission
// interval doubling from 1 s up to 120 s.
u8 secs_to_retrans(int seconds)
{
    if (seconds <= 0)
        return 0;
    int res = 1, timeout = TCP_DEFER_ACCEPT_INIT_S, period = timeout;
    while (seconds > period && res < 255) {
        res++;
        timeout <<= 1;
        if (timeout > TCP_DEFER_ACCEPT_MAX_S)
            timeout = TCP_DEFER_ACCEPT_MAX_S;
        period += timeout;
    }
    return (u8)res;
}

int retrans_to_secs(u8 retrans)
{
    if (!retrans)
        return 0;
    int timeout = TCP_DEFER_ACCEPT_INIT_S, period = timeout;
    while (--retrans) {
        timeout <<= 1;
        if (timeout > TCP_DEFER_ACCEPT_MAX_S)
            timeout = TCP_DEFER_ACCEPT_MAX_S;
        period += timeout;
    }
    return period;
}

} // namespace

void tcp_init_mem(unsigned long free_pages, unsigned int ehash_size)
{
    long limit = (long)(free_pages / 8);
    if (limit < 128)
        limit = 128;
    sysctl_tcp_mem[0] = limit / 4 * 3;
    sysctl_tcp_mem[1] = limit;
    sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;

    unsigned long by_pages = free_pages * 32;
    unsigned long wmax = by_pages < 4ul * 1024 * 1024 ? by_pages : 4ul * 1024 * 1024;
    unsigned long rmax = by_pages < 6ul * 1024 * 1024 ? by_pages : 6ul * 1024 * 1024;
    sysctl_tcp_wmem[0] = 4096;
    sysctl_tcp_wmem[1] = 16384;
    sysctl_tcp_wmem[2] = (int)(wmax > 65536 ? wmax : 65536);
    sysctl_tcp_rmem[0] = 4096;
    sysctl_tcp_rmem[1] = 87380;
    sysctl_tcp_rmem[2] = (int)(rmax > 87380 ? rmax : 87380);
    sysctl_tcp_max_orphans = (int)(ehash_size / 2);
}

// ---------------------------------------------------------------- sending

struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp)
{
    size = (size + 3) & ~3;
    struct sk_buff *skb = alloc_skb_fclone((unsigned int)(size + sk->sk_prot->max_header), gfp);
    if (skb) {
        if (sk_wmem_schedule(sk, (int)skb->truesize)) {
            skb_reserve(skb, sk->sk_prot->max_header);
            // Later appends may use only `size` bytes of the linear room.
            skb->reserved_tailroom = (u32)(skb->end - skb->tail) - (u32)size;
            return skb;
        }
        __kfree_skb(skb);
    } else {
        sk->sk_prot->enter_memory_pressure(sk);
        if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
            int half = sk->sk_wmem_queued >> 1;
            if (sk->sk_sndbuf > half)
                sk->sk_sndbuf = half > SOCK_MIN_SNDBUF ? half : SOCK_MIN_SNDBUF;
        }
    }
    return nullptr;
}

int tcp_send_mss(struct sock *sk, int *size_goal, int flags)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int mss_now = (int)tcp_current_mss(sk);
    u32 goal = (u32)mss_now;

    if (!(flags & MSG_OOB) && route_can_gso(sk) && mss_now > 0) {
        u32 hlen = inet_csk(sk)->icsk_af_ops ? inet_csk(sk)->icsk_af_ops->net_header_len : 20;
        hlen += inet_csk(sk)->icsk_ext_hdr_len + tp->tcp_header_len;
        // Half a millisecond of data at the pacing rate, at least a few segments.
        u32 want = sk->sk_pacing_rate / 2000;
        if (want < (u32)sysctl_tcp_min_tso_segs * (u32)mss_now)
            want = (u32)sysctl_tcp_min_tso_segs * (u32)mss_now;
        u32 dev_max = sk->sk_gso_max_size > hlen + 1 ? sk->sk_gso_max_size - 1 - hlen : (u32)mss_now;
        if (want > dev_max)
            want = dev_max;
        // Never more than half what the peer ever offered (all of a tiny window).
        u32 cutoff = tp->max_window > TCP_MSS_DEFAULT ? tp->max_window / 2 : tp->max_window;
        if (cutoff && want > cutoff)
            want = cutoff;
        if (want < (u32)mss_now)
            want = (u32)mss_now;
        u32 old = (u32)tp->xmit_size_goal_segs * (u32)mss_now;
        if (old && old <= want && old + (u32)mss_now > want) {
            goal = old;
        } else {
            u32 segs = want / (u32)mss_now;
            if (sk->sk_gso_max_segs && segs > sk->sk_gso_max_segs)
                segs = sk->sk_gso_max_segs;
            if (!segs)
                segs = 1;
            tp->xmit_size_goal_segs = (u16)segs;
            goal = segs * (u32)mss_now;
        }
    }
    *size_goal = (int)goal;
    return mss_now;
}

void tcp_free_fastopen_req(struct tcp_sock *tp)
{
    if (tp->fastopen_req) {
        kfree(tp->fastopen_req);
        tp->fastopen_req = nullptr;
    }
}

namespace {

int sendmsg_fastopen(struct sock *sk, struct msghdr *msg, int *copied_syn, size_t size)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!(sysctl_tcp_fastopen & 0x1))
        return -EOPNOTSUPP;
    if (tp->fastopen_req)
        return -EALREADY;
    tp->fastopen_req = (struct tcp_fastopen_request *)kzalloc(sizeof(*tp->fastopen_req), sk->sk_allocation);
    if (!tp->fastopen_req)
        return -ENOBUFS;
    tp->fastopen_req->data = msg;
    tp->fastopen_req->size = size;
    int err = __inet_stream_connect(sk->sk_socket, (struct sockaddr *)msg->msg_name, msg->msg_namelen,
                                    (msg->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0);
    *copied_syn = tp->fastopen_req->copied;
    tcp_free_fastopen_req(tp);
    return err;
}

// A new segment's linear room starts at the user bytes' own offset within
// eight, as its page fragments do (tcp_sendmsg): a copy between buffers
// misaligned to each other moves 64-byte blocks of single words, about
// twice the instructions of whole-word string moves, on the sending copy
// and on a reader's whose buffer keeps the writer's alignment.  The room
// moves down by at most 7 bytes into the header room, which stays far
// larger than any headers pushed in front of it; the room's size, and
// with it every segment's layout and charge, stays as it was.
void align_linear_room(struct sk_buff *skb, const char __user *from)
{
    unsigned int back = (unsigned int)((unsigned long)skb_tail_pointer(skb) - (unsigned long)from) & 7;
    skb_reserve(skb, -(int)back);
    skb->reserved_tailroom += back;
}

// Copies `copy` user bytes at `from` into the page fragment.
int copy_user_to_page(struct page *page, int off, const char __user *from, int copy)
{
    char *vaddr = (char *)kmap(page);
    unsigned long left = _copy_from_user(vaddr + off, from, (unsigned long)copy);
    kunmap(page);
    return left ? -EFAULT : 0;
}

} // namespace

int tcp_sendmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t size)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb;
    int flags = (int)msg->msg_flags, err = 0, copied = 0, copied_syn = 0, mss_now = 0, size_goal = 0;
    long timeo;
    bool sg;
    const struct iovec *iov;
    size_t iovlen;
    size_t offset = 0;

    lock_sock(sk);

    if (flags & MSG_FASTOPEN) {
        err = sendmsg_fastopen(sk, msg, &copied_syn, size);
        if (err == -EINPROGRESS && copied_syn > 0)
            goto out;
        if (err)
            goto out_err;
        offset = (size_t)copied_syn;
    }

    timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);

    if (!((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) &&
        !(sk->sk_state == TCP_SYN_RECV && tp->fastopen_rsk)) {
        err = sk_stream_wait_connect(sk, &timeo);
        if (err)
            goto do_error;
    }

    if (tp->repair) {
        if (tp->repair_queue == TCP_RECV_QUEUE) {
            copied = tcp_send_rcvq(sk, msg, size);
            goto out_nopush;
        }
        err = -EINVAL;
        if (tp->repair_queue == TCP_NO_QUEUE)
            goto out_err;
    }

    clear_async_nospace(sk);
    mss_now = tcp_send_mss(sk, &size_goal, flags);

    err = -EPIPE;
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
        goto do_error;

    sg = route_has(sk, NETIF_F_SG_BIT);
    iov = msg->msg_iov;
    iovlen = msg->msg_iovlen;

    for (size_t i = 0; i < iovlen; i++) {
        size_t seglen = iov[i].iov_len;
        const char __user *from = (const char __user *)iov[i].iov_base;

        // Bytes that already went out in a Fast Open SYN.
        if (offset) {
            if (offset >= seglen) {
                offset -= seglen;
                continue;
            }
            seglen -= offset;
            from += offset;
            offset = 0;
        }

        while (seglen > 0) {
            int copy = 0, max = size_goal;
            skb = wq_tail(sk);
            if (have_unsent(sk))
                copy = max - (int)skb->len;

            if (copy <= 0) {
            new_segment:
                if (!stream_memory_free(sk) || !notsent_below_lowat(sk))
                    goto wait_for_sndbuf;
                skb = sk_stream_alloc_skb(sk, select_size(sk, sg), sk->sk_allocation);
                if (!skb)
                    goto wait_for_memory;
                align_linear_room(skb, from);
                // The transmit path or the device completes the checksum.
                skb->ip_summed = CHECKSUM_PARTIAL;
                skb_entail(sk, skb);
                if (tp->repair)
                    TCP_SKB_CB(skb)->sacked |= CB_REPAIRED;
                copy = size_goal;
                max = size_goal;
            }

            if ((size_t)copy > seglen)
                copy = (int)seglen;

            if (skb_availroom(skb) > 0) {
                if (copy > skb_availroom(skb))
                    copy = skb_availroom(skb);
                unsigned char *to = skb_put(skb, (unsigned int)copy);
                if (_copy_from_user(to, from, (unsigned long)copy)) {
                    __skb_trim(skb, skb->len - (unsigned int)copy);
                    err = -EFAULT;
                    goto do_fault;
                }
            } else {
                bool merge = false;
                int i2 = skb_shinfo(skb)->nr_frags;
                struct page_frag *pfrag = &sk->sk_frag;
                if (!sk_page_frag_refill(sk, pfrag))
                    goto wait_for_memory;
                if (i2 > 0) {
                    skb_frag_t *last = &skb_shinfo(skb)->frags[i2 - 1];
                    merge = skb_frag_page(last) == pfrag->page &&
                            last->page_offset + last->size == pfrag->offset;
                }
                if (!merge) {
                    if (i2 == (int)MAX_SKB_FRAGS || !sg) {
                        mark_push(tp, skb);
                        goto new_segment;
                    }
                    // A new fragment starts at the user bytes' own offset
                    // within eight, so that the copy here, and a reader's
                    // whose buffer keeps the writer's alignment, move whole
                    // words rather than the block copy kept for buffers
                    // misaligned to each other.  Only where the bytes sit
                    // in the page changes; the refill left at least 32
                    // bytes of room, so the skip never exhausts it.
                    pfrag->offset = (u16)(pfrag->offset + (((unsigned long)from - pfrag->offset) & 7));
                }
                int room = (int)pfrag->size - (int)pfrag->offset;
                if (copy > room)
                    copy = room;
                if (!sk_wmem_schedule(sk, copy))
                    goto wait_for_memory;
                err = copy_user_to_page(pfrag->page, pfrag->offset, from, copy);
                if (err)
                    goto do_error;
                if (merge) {
                    skb_frag_size_add(&skb_shinfo(skb)->frags[i2 - 1], copy);
                } else {
                    skb_fill_page_desc(skb, i2, pfrag->page, pfrag->offset, copy);
                    get_page(pfrag->page);
                }
                pfrag->offset = (u16)(pfrag->offset + copy);
                skb->len += (unsigned int)copy;
                skb->data_len += (unsigned int)copy;
                skb->truesize += (unsigned int)copy;
                sk->sk_wmem_queued += copy;
                sk_mem_charge(sk, copy);
            }

            if (!copied)
                TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;

            tp->write_seq += (u32)copy;
            TCP_SKB_CB(skb)->end_seq += (u32)copy;
            skb_shinfo(skb)->gso_segs = 0;

            from += copy;
            copied += copy;
            seglen -= (size_t)copy;
            if (seglen == 0 && i + 1 == iovlen)
                goto out;

            if ((int)skb->len < max || (flags & MSG_OOB) || tp->repair)
                continue;

            if (forced_push(tp)) {
                mark_push(tp, skb);
                __tcp_push_pending_frames(sk, (unsigned int)mss_now, NAGLE_PUSH);
            } else if (skb == sk->sk_send_head) {
                tcp_push_one(sk, (unsigned int)mss_now);
            }
            continue;

        wait_for_sndbuf:
            set_nospace(sk, false);
        wait_for_memory:
            if (copied)
                tcp_push(sk, flags & ~MSG_MORE, mss_now, NAGLE_PUSH, size_goal);
            err = sk_stream_wait_memory(sk, &timeo);
            if (err)
                goto do_error;
            mss_now = tcp_send_mss(sk, &size_goal, flags);
        }
    }

out:
    if (copied)
        tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
out_nopush:
    release_sock(sk);
    return copied + copied_syn;

do_fault:
    if (!skb->len)
        wq_unlink_unsent(sk, skb);
do_error:
    if (copied + copied_syn)
        goto out;
out_err:
    err = sk_stream_error(sk, flags, err);
    release_sock(sk);
    return err;
}

int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
    if (!route_has(sk, NETIF_F_SG_BIT) ||
        !(route_has(sk, NETIF_F_IP_CSUM_BIT) || route_has(sk, NETIF_F_HW_CSUM_BIT)))
        return (int)sock_no_sendpage(sk->sk_socket, page, offset, size, flags);

    struct tcp_sock *tp = tcp_sk(sk);
    int mss_now, size_goal, err, copied = 0;
    long timeo;
    lock_sock(sk);
    timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);

    if (!((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) &&
        !(sk->sk_state == TCP_SYN_RECV && tp->fastopen_rsk)) {
        err = sk_stream_wait_connect(sk, &timeo);
        if (err)
            goto out_err;
    }
    clear_async_nospace(sk);
    mss_now = tcp_send_mss(sk, &size_goal, flags);
    err = -EPIPE;
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
        goto out_err;

    while (size > 0) {
        struct sk_buff *skb = wq_tail(sk);
        int copy = 0, i;
        if (!have_unsent(sk) || (copy = size_goal - (int)skb->len) <= 0) {
        new_segment:
            if (!stream_memory_free(sk))
                goto wait_for_sndbuf;
            skb = sk_stream_alloc_skb(sk, 0, sk->sk_allocation);
            if (!skb)
                goto wait_for_memory;
            skb_entail(sk, skb);
            copy = size_goal;
        }
        if ((size_t)copy > size)
            copy = (int)size;
        i = skb_shinfo(skb)->nr_frags;
        {
            bool merge = i > 0 && skb_frag_page(&skb_shinfo(skb)->frags[i - 1]) == page &&
                         skb_shinfo(skb)->frags[i - 1].page_offset + skb_shinfo(skb)->frags[i - 1].size ==
                             (u32)offset;
            if (!merge && i >= (int)MAX_SKB_FRAGS) {
                mark_push(tp, skb);
                goto new_segment;
            }
            // Charge first: a fragment is attached only with its bytes counted.
            if (!sk_wmem_schedule(sk, copy))
                goto wait_for_memory;
            if (merge) {
                skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
            } else {
                get_page(page);
                skb_fill_page_desc(skb, i, page, offset, copy);
            }
        }
        skb_shinfo(skb)->tx_flags |= SKBTX_SHARED_FRAG;
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->len += (unsigned int)copy;
        skb->data_len += (unsigned int)copy;
        skb->truesize += (unsigned int)copy;
        sk->sk_wmem_queued += copy;
        sk_mem_charge(sk, copy);
        tp->write_seq += (u32)copy;
        TCP_SKB_CB(skb)->end_seq += (u32)copy;
        skb_shinfo(skb)->gso_segs = 0;
        if (!copied)
            TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_PSH;
        copied += copy;
        offset += copy;
        size -= (size_t)copy;
        if (!size)
            break;
        if ((int)skb->len < size_goal || (flags & MSG_OOB))
            continue;
        if (forced_push(tp)) {
            mark_push(tp, skb);
            __tcp_push_pending_frames(sk, (unsigned int)mss_now, NAGLE_PUSH);
        } else if (skb == sk->sk_send_head) {
            tcp_push_one(sk, (unsigned int)mss_now);
        }
        continue;

    wait_for_sndbuf:
        set_nospace(sk, false);
    wait_for_memory:
        tcp_push(sk, flags & ~MSG_MORE, mss_now, NAGLE_PUSH, size_goal);
        err = sk_stream_wait_memory(sk, &timeo);
        if (err)
            goto do_error;
        mss_now = tcp_send_mss(sk, &size_goal, flags);
    }

    if (copied && !(flags & MSG_SENDPAGE_NOTLAST))
        tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
    release_sock(sk);
    return copied;

do_error:
    if (copied) {
        if (!(flags & MSG_SENDPAGE_NOTLAST))
            tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
        release_sock(sk);
        return copied;
    }
out_err:
    err = sk_stream_error(sk, flags, err);
    release_sock(sk);
    return err;
}

// -------------------------------------------------------------- receiving

namespace {

u32 skb_data_offset(const struct sk_buff *skb, u32 seq)
{
    u32 offset = seq - TCP_SKB_CB(skb)->seq;
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
        offset--;
    return offset;
}

void eat_skb(struct sock *sk, struct sk_buff *skb)
{
    __skb_unlink(skb, &sk->sk_receive_queue);
    __kfree_skb(skb);
}

int urgent_read(struct sock *sk, struct msghdr *msg, int len, int flags)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || tp->urg_data == URG_READ)
        return -EINVAL;
    if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
        return -ENOTCONN;
    if (tp->urg_data & URG_VALID) {
        int err = 0;
        char c = (char)tp->urg_data;
        if (!(flags & MSG_PEEK))
            tp->urg_data = URG_READ;
        msg->msg_flags |= MSG_OOB;
        if (len > 0) {
            if (!(flags & MSG_TRUNC))
                err = memcpy_toiovec(msg->msg_iov, (const unsigned char *)&c, 1);
            len = 1;
        } else {
            msg->msg_flags |= MSG_TRUNC;
        }
        return err ? -EFAULT : len;
    }
    if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN))
        return 0;
    return -EAGAIN;
}

// Repair: the write queue read back in order.
int peek_sndq(struct sock *sk, struct msghdr *msg, int len)
{
    int copied = 0, err = 0;
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_write_queue, skb)
    {
        int n = (int)skb->len;
        if (n > len - copied)
            n = len - copied;
        if (n <= 0)
            break;
        err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, n);
        if (err)
            break;
        copied += n;
    }
    return err ?: copied;
}

} // namespace

void tcp_cleanup_rbuf(struct sock *sk, int copied)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    bool time_to_ack = false;

    struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
    WARN(skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq),
         "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->copied_seq, TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt);

    if (inet_csk_ack_scheduled(sk)) {
        if (icsk->icsk_ack.blocked || tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss ||
            (copied > 0 &&
             ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED2) ||
              ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED) && !icsk->icsk_ack.pingpong)) &&
             !atomic_read(&sk->sk_rmem_alloc)))
            time_to_ack = true;
    }

    // A read that emptied a nearly full buffer reopens the window: say so now.
    if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
        u32 rcv_window_now = (u32)tcp_receive_window(tp);
        if (2 * rcv_window_now <= tp->window_clamp) {
            u32 new_window = __tcp_select_window(sk);
            if (new_window && new_window >= 2 * rcv_window_now)
                time_to_ack = true;
        }
    }
    if (time_to_ack)
        tcp_send_ack(sk);
}

void tcp_prequeue_process(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb;
    NET_INC_STATS_USER(sock_net(sk), TOVIX_MIB_TCPPREQUEUED);
    local_bh_disable();
    while ((skb = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr)
        skb->pfmemalloc ? __sk_backlog_rcv(sk, skb) : sk->sk_backlog_rcv(sk, skb);
    local_bh_enable();
    tp->ucopy.memory = 0;
}

struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off)
{
    struct sk_buff *skb;
    while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
        u32 offset = skb_data_offset(skb, seq);
        if (offset < skb->len || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
            *off = offset;
            return skb;
        }
        // Wholly consumed before `seq`: the reader moved past it.
        eat_skb(sk, skb);
    }
    return nullptr;
}

int tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb;
    u32 seq = tp->copied_seq, offset;
    int copied = 0;

    if (sk->sk_state == TCP_LISTEN)
        return -ENOTCONN;
    while ((skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
        if (offset < skb->len) {
            size_t len = skb->len - offset;
            if (tp->urg_data) {
                u32 urg_offset = tp->urg_seq - seq;
                if (urg_offset < len)
                    len = urg_offset;
                if (!len)
                    break;
            }
            int used = recv_actor(desc, skb, offset, len);
            if (used <= 0) {
                if (!copied)
                    copied = used;
                break;
            } else if ((size_t)used <= len) {
                seq += (u32)used;
                copied += used;
                offset += (u32)used;
            }
            // The actor may have dropped the lock and the queue changed.
            skb = tcp_recv_skb(sk, seq - 1, &offset);
            if (!skb)
                break;
            if (offset + 1 != skb->len)
                continue;
        }
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
            eat_skb(sk, skb);
            ++seq;
            break;
        }
        eat_skb(sk, skb);
        if (!desc->count)
            break;
        tp->copied_seq = seq;
    }
    tp->copied_seq = seq;
    tcp_rcv_space_adjust(sk);
    if (copied > 0) {
        tcp_recv_skb(sk, seq, &offset);
        tcp_cleanup_rbuf(sk, copied);
    }
    return copied;
}

namespace {

int tcp_splice_data_recv(read_descriptor_t *rd_desc, struct sk_buff *skb, unsigned int offset, size_t len)
{
    struct pipe_inode_info *pipe = (struct pipe_inode_info *)rd_desc->arg.data;
    size_t want = rd_desc->count < len ? rd_desc->count : len;
    int ret = skb_splice_bits(skb, offset, pipe, (unsigned int)want, 0);
    if (ret > 0)
        rd_desc->count -= (size_t)ret;
    return ret;
}

} // namespace

long tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int)
{
    struct sock *sk = sock->sk;
    long spliced = 0;
    int ret = 0;

    if (__builtin_expect(*ppos != 0, 0))
        return -ESPIPE;
    lock_sock(sk);
    long timeo = sock_rcvtimeo(sk, sock->file && (sock->file->f_flags & O_NONBLOCK));
    while (len) {
        read_descriptor_t desc = {};
        desc.arg.data = pipe;
        desc.count = len;
        ret = tcp_read_sock(sk, &desc, tcp_splice_data_recv);
        if (ret < 0)
            break;
        if (!ret) {
            if (spliced || sock_flag(sk, SOCK_DONE) || (sk->sk_shutdown & RCV_SHUTDOWN))
                break;
            if (sk->sk_err) {
                ret = sock_error(sk);
                break;
            }
            if (sk->sk_state == TCP_CLOSE) {
                if (!sock_flag(sk, SOCK_DONE))
                    ret = -ENOTCONN;
                break;
            }
            if (!timeo) {
                ret = -EAGAIN;
                break;
            }
            sk_wait_data(sk, &timeo);
            if (signal_pending(current)) {
                ret = sock_intr_errno(timeo);
                break;
            }
            continue;
        }
        len -= (size_t)ret;
        spliced += ret;
        if (!timeo)
            break;
        release_sock(sk);
        lock_sock(sk);
        if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) ||
            signal_pending(current))
            break;
    }
    release_sock(sk);
    return spliced ? spliced : ret;
}

int tcp_recvmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len_arg, int nonblock, int flags,
                int *addr_len)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int copied = 0, err, target;
    u32 peek_seq, *seq;
    unsigned long used;
    long timeo;
    struct sk_buff *skb;
    u32 urg_hole = 0;
    struct task_struct *user_recv = nullptr;
    int chunk;
    int len = len_arg > 0x7fffffff ? 0x7fffffff : (int)len_arg;
    (void)addr_len;

    lock_sock(sk);
    err = -ENOTCONN;
    if (sk->sk_state == TCP_LISTEN)
        goto out;

    timeo = sock_rcvtimeo(sk, nonblock);

    if (flags & MSG_OOB) {
        err = urgent_read(sk, msg, len, flags);
        goto out;
    }

    if (tp->repair) {
        err = -EPERM;
        if (!(flags & MSG_PEEK))
            goto out;
        if (tp->repair_queue == TCP_SEND_QUEUE) {
            err = peek_sndq(sk, msg, len);
            goto out;
        }
        err = -EINVAL;
        if (tp->repair_queue == TCP_NO_QUEUE)
            goto out;
    }

    seq = &tp->copied_seq;
    if (flags & MSG_PEEK) {
        peek_seq = tp->copied_seq;
        seq = &peek_seq;
    }
    target = sock_rcvlowat(sk, flags & MSG_WAITALL, len);

    do {
        u32 offset;

        // At the urgent mark: the byte is delivered on its own.
        if (tp->urg_data && tp->urg_seq == *seq) {
            if (copied)
                break;
            if (signal_pending(current)) {
                copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
                break;
            }
        }

        skb = nullptr;
        {
            struct sk_buff *it;
            skb_queue_walk(&sk->sk_receive_queue, it)
            {
                if (WARN(before(*seq, TCP_SKB_CB(it)->seq), "recvmsg bug: copied %X seq %X rcvnxt %X fl %X\n",
                         *seq, TCP_SKB_CB(it)->seq, tp->rcv_nxt, flags))
                    break;
                offset = skb_data_offset(it, *seq);
                if (offset < it->len) {
                    skb = it;
                    goto found_ok_skb;
                }
                if (TCP_SKB_CB(it)->tcp_flags & TCPHDR_FIN) {
                    skb = it;
                    goto found_fin_ok;
                }
                WARN(!(flags & MSG_PEEK), "recvmsg bug 2: copied %X seq %X rcvnxt %X fl %X\n", *seq,
                     TCP_SKB_CB(it)->seq, tp->rcv_nxt, flags);
            }
        }

        if (copied >= target && !sk->sk_backlog.tail)
            break;

        if (copied) {
            if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo ||
                signal_pending(current))
                break;
        } else {
            if (sock_flag(sk, SOCK_DONE))
                break;
            if (sk->sk_err) {
                copied = sock_error(sk);
                break;
            }
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                break;
            if (sk->sk_state == TCP_CLOSE) {
                if (!sock_flag(sk, SOCK_DONE)) {
                    // The connection never existed or was reset and reported.
                    copied = -ENOTCONN;
                    break;
                }
                break;
            }
            if (!timeo) {
                copied = -EAGAIN;
                break;
            }
            if (signal_pending(current)) {
                copied = sock_intr_errno(timeo);
                break;
            }
        }

        tcp_cleanup_rbuf(sk, copied);

        // A reader about to sleep offers its buffer: the receive path may
        // then copy in-order data straight into it while we wait.
        if (!sysctl_tcp_low_latency && tp->ucopy.task == user_recv) {
            if (!user_recv && !(flags & (MSG_TRUNC | MSG_PEEK))) {
                user_recv = current;
                tp->ucopy.task = user_recv;
                tp->ucopy.iov = msg->msg_iov;
            }
            tp->ucopy.len = len;
            WARN_ON(tp->copied_seq != tp->rcv_nxt && !(flags & (MSG_PEEK | MSG_TRUNC)));
            if (!skb_queue_empty(&tp->ucopy.prequeue))
                goto do_prequeue;
        }

        if (copied >= target) {
            // Run the backlog and look again.
            release_sock(sk);
            lock_sock(sk);
        } else {
            sk_wait_data(sk, &timeo);
        }

        if (user_recv) {
            chunk = len - tp->ucopy.len;
            if (chunk != 0) {
                NET_ADD_STATS_USER(sock_net(sk), TOVIX_MIB_TCPDIRECTCOPYFROMBACKLOG, (unsigned long)chunk);
                len -= chunk;
                copied += chunk;
            }
            if (tp->rcv_nxt == tp->copied_seq && !skb_queue_empty(&tp->ucopy.prequeue)) {
            do_prequeue:
                tcp_prequeue_process(sk);
                chunk = len - tp->ucopy.len;
                if (chunk != 0) {
                    NET_ADD_STATS_USER(sock_net(sk), TOVIX_MIB_TCPDIRECTCOPYFROMPREQUEUE, (unsigned long)chunk);
                    len -= chunk;
                    copied += chunk;
                }
            }
        }

        if ((flags & MSG_PEEK) && peek_seq - (u32)copied - urg_hole != tp->copied_seq) {
            pr_debug("TCP: TCP(%s:%d): Application bug, race in MSG_PEEK\n", current->comm,
                     current->pid);
            peek_seq = tp->copied_seq;
        }
        continue;

    found_ok_skb:
        used = skb->len - offset;
        if ((unsigned long)len < used)
            used = (unsigned long)len;

        if (tp->urg_data) {
            u32 urg_offset = tp->urg_seq - *seq;
            if (urg_offset < used) {
                if (!urg_offset) {
                    if (!sock_flag(sk, SOCK_URGINLINE)) {
                        ++*seq;
                        urg_hole++;
                        offset++;
                        used--;
                        if (!used)
                            goto skip_copy;
                    }
                } else {
                    used = urg_offset;
                }
            }
        }

        if (!(flags & MSG_TRUNC)) {
            err = skb_copy_datagram_iovec(skb, (int)offset, msg->msg_iov, (int)used);
            if (err) {
                if (!copied)
                    copied = -EFAULT;
                break;
            }
        }
        *seq += (u32)used;
        copied += (int)used;
        len -= (int)used;
        tcp_rcv_space_adjust(sk);

    skip_copy:
        if (tp->urg_data && after(tp->copied_seq, tp->urg_seq)) {
            tp->urg_data = 0;
            tcp_fast_path_check(sk);
        }
        if (used + offset < skb->len)
            continue;
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
            goto found_fin_ok;
        if (!(flags & MSG_PEEK))
            eat_skb(sk, skb);
        continue;

    found_fin_ok:
        ++*seq;
        if (!(flags & MSG_PEEK))
            eat_skb(sk, skb);
        break;
    } while (len > 0);

    if (user_recv) {
        if (!skb_queue_empty(&tp->ucopy.prequeue)) {
            tp->ucopy.len = copied > 0 ? len : 0;
            tcp_prequeue_process(sk);
            chunk = len - tp->ucopy.len;
            if (copied > 0 && chunk != 0) {
                NET_ADD_STATS_USER(sock_net(sk), TOVIX_MIB_TCPDIRECTCOPYFROMPREQUEUE, (unsigned long)chunk);
                len -= chunk;
                copied += chunk;
            }
        }
        tp->ucopy.task = nullptr;
        tp->ucopy.len = 0;
    }

    tcp_cleanup_rbuf(sk, copied);
    release_sock(sk);
    return copied;

out:
    release_sock(sk);
    return err;
}

unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
    struct sock *sk = sock->sk;
    const struct tcp_sock *tp = tcp_sk(sk);
    unsigned int mask = 0;

    sock_poll_wait(file, sk_sleep(sk), wait);
    int state = sk->sk_state;
    if (state == TCP_LISTEN)
        return reqsk_queue_empty(&inet_csk(sk)->icsk_accept_queue) ? 0 : (POLLIN | POLLRDNORM);

    if (sk->sk_shutdown == SHUTDOWN_MASK || state == TCP_CLOSE)
        mask |= POLLHUP;
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLIN | POLLRDNORM | POLLRDHUP;

    if (state != TCP_SYN_SENT && (state != TCP_SYN_RECV || tp->fastopen_rsk)) {
        int target = sock_rcvlowat(sk, 0, 0x7fffffff);
        if (tp->urg_seq == tp->copied_seq && !sock_flag(sk, SOCK_URGINLINE) && tp->urg_data)
            target++;
        if ((int)(READ_ONCE(tp->rcv_nxt) - READ_ONCE(tp->copied_seq)) >= target)
            mask |= POLLIN | POLLRDNORM;

        if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
            if (tcp_writable(sk)) {
                mask |= POLLOUT | POLLWRNORM;
            } else {
                set_nospace(sk, true);
                // A completion may have freed space between the test and the flag.
                __atomic_thread_fence(__ATOMIC_SEQ_CST);
                if (tcp_writable(sk))
                    mask |= POLLOUT | POLLWRNORM;
            }
        } else {
            mask |= POLLOUT | POLLWRNORM;
        }
        if (tp->urg_data & URG_VALID)
            mask |= POLLPRI;
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (sk->sk_err)
        mask |= POLLERR;
    return mask;
}

int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int answ;

    switch (cmd) {
    case SIOCINQ: {
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        bool slow = lock_sock_fast(sk);
        if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
            answ = 0;
        } else if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || before(tp->urg_seq, tp->copied_seq) ||
                   !before(tp->urg_seq, tp->rcv_nxt)) {
            answ = (int)(tp->rcv_nxt - tp->copied_seq);
            // The FIN takes a sequence number but carries no byte.
            if (answ && sock_flag(sk, SOCK_DONE))
                answ--;
        } else {
            answ = (int)(tp->urg_seq - tp->copied_seq);
        }
        unlock_sock_fast(sk, slow);
        break;
    }
    case SIOCATMARK:
        answ = tp->urg_data && tp->urg_seq == tp->copied_seq;
        break;
    case SIOCOUTQ:
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        answ = ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) ? 0 : (int)(tp->write_seq - tp->snd_una);
        break;
    case SIOCOUTQNSD:
        if (sk->sk_state == TCP_LISTEN)
            return -EINVAL;
        answ = ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) ? 0 : (int)(tp->write_seq - tp->snd_nxt);
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(answ, (int __user *)arg);
}

// ------------------------------------------------ options and the report

namespace {

int repair_options_set(struct tcp_sock *tp, const struct tcp_repair_opt __user *optbuf, unsigned int len)
{
    while (len >= sizeof(struct tcp_repair_opt)) {
        struct tcp_repair_opt opt;
        if (_copy_from_user(&opt, optbuf, sizeof(opt)))
            return -EFAULT;
        optbuf++;
        len -= sizeof(opt);
        switch (opt.opt_code) {
        case TCPOPT_MSS:
            tp->rx_opt.mss_clamp = (u16)opt.opt_val;
            break;
        case TCPOPT_WINDOW: {
            u16 snd_wscale = opt.opt_val & 0xFFFF;
            u16 rcv_wscale = opt.opt_val >> 16;
            if (snd_wscale > TCP_MAX_WSCALE || rcv_wscale > TCP_MAX_WSCALE)
                return -EFBIG;
            tp->rx_opt.snd_wscale = snd_wscale & 0xF;
            tp->rx_opt.rcv_wscale = rcv_wscale & 0xF;
            tp->rx_opt.wscale_ok = 1;
            break;
        }
        case TCPOPT_SACK_PERM:
            if (opt.opt_val != 0)
                return -EINVAL;
            tp->rx_opt.sack_ok |= TCP_SACK_SEEN;
            if (sysctl_tcp_fack)
                tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
            break;
        case TCPOPT_TIMESTAMP:
            if (opt.opt_val != 0)
                return -EINVAL;
            tp->rx_opt.tstamp_ok = 1;
            break;
        }
    }
    return 0;
}


int do_tcp_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    int val, err = 0;

    switch (optname) {
    case TCP_CONGESTION: {
        char name[TCP_CA_NAME_MAX];
        if (optlen < 1)
            return -EINVAL;
        unsigned int n = optlen < TCP_CA_NAME_MAX - 1 ? optlen : TCP_CA_NAME_MAX - 1;
        if (_copy_from_user(name, optval, n))
            return -EFAULT;
        name[n] = 0;
        lock_sock(sk);
        err = tcp_set_congestion_control(sk, name);
        release_sock(sk);
        return err;
    }
    case TCP_MD5SIG:
        // Keys are parsed by the signature code of the address family.
        if (!tcp_sk(sk)->af_specific || !tcp_sk(sk)->af_specific->md5_parse)
            return -ENOPROTOOPT;
        lock_sock(sk);
        err = tcp_sk(sk)->af_specific->md5_parse(sk, optval, (int)optlen);
        release_sock(sk);
        return err;
    default:
        break;
    }

    if (optlen < sizeof(int))
        return -EINVAL;
    if (get_user(val, (int __user *)optval))
        return -EFAULT;

    lock_sock(sk);
    switch (optname) {
    case TCP_MAXSEG:
        if (val < TCP_MIN_MSS_OPT || val > 32767)
            err = -EINVAL;
        else
            tp->rx_opt.user_mss = (u16)val;
        break;
    case TCP_NODELAY:
        if (val) {
            tp->nonagle |= NAGLE_OFF | NAGLE_PUSH;
            push_pending_now(sk);
        } else {
            tp->nonagle &= (u8)~NAGLE_OFF;
        }
        break;
    case TCP_THIN_LINEAR_TIMEOUTS:
        if (val < 0 || val > 1)
            err = -EINVAL;
        else
            tp->thin_lto = val & 1;
        break;
    case TCP_THIN_DUPACK:
        if (val < 0 || val > 1) {
            err = -EINVAL;
        } else {
            tp->thin_dupack = val & 1;
            if (tp->thin_dupack)
                tp->do_early_retrans = 0;
        }
        break;
    case TCP_REPAIR:
        if (!sk_net_capable(sk, CAP_NET_ADMIN) ||
            !((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_ESTABLISHED)))
            err = -EPERM;
        else if (val == 1) {
            tp->repair = 1;
            sk->sk_reuse = REPAIR_FORCED_REUSE; // the bind checks let a restored socket take its port
            tp->repair_queue = TCP_NO_QUEUE;
        } else if (val == 0) {
            tp->repair = 0;
            sk->sk_reuse = 0;
            tcp_send_window_probe(sk);
        } else {
            err = -EINVAL;
        }
        break;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair)
            err = -EPERM;
        else if (val >= 0 && val <= TCP_SEND_QUEUE)
            tp->repair_queue = (u8)val;
        else
            err = -EINVAL;
        break;
    case TCP_QUEUE_SEQ:
        if (sk->sk_state != TCP_CLOSE)
            err = -EPERM;
        else if (tp->repair_queue == TCP_SEND_QUEUE)
            tp->write_seq = (u32)val;
        else if (tp->repair_queue == TCP_RECV_QUEUE)
            tp->rcv_nxt = (u32)val;
        else
            err = -EINVAL;
        break;
    case TCP_REPAIR_OPTIONS:
        if (!tp->repair)
            err = -EINVAL;
        else if (sk->sk_state == TCP_ESTABLISHED)
            err = repair_options_set(tp, (const struct tcp_repair_opt __user *)optval, optlen);
        else
            err = -EPERM;
        break;
    case TCP_CORK:
        if (val) {
            tp->nonagle |= NAGLE_CORK;
        } else {
            tp->nonagle &= (u8)~NAGLE_CORK;
            if (tp->nonagle & NAGLE_OFF)
                tp->nonagle |= NAGLE_PUSH;
            push_pending_now(sk);
        }
        break;
    case TCP_KEEPIDLE:
        if (val < 1 || val > TCP_MAX_KEEPIDLE) {
            err = -EINVAL;
        } else {
            tp->keepalive_time = (unsigned int)val * HZ;
            if (sock_flag(sk, SOCK_KEEPOPEN) && !((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) {
                u32 elapsed = keepalive_time_elapsed(tp);
                elapsed = tp->keepalive_time > elapsed ? tp->keepalive_time - elapsed : 0;
                inet_csk_reset_keepalive_timer(sk, elapsed);
            }
        }
        break;
    case TCP_KEEPINTVL:
        if (val < 1 || val > TCP_MAX_KEEPINTVL)
            err = -EINVAL;
        else
            tp->keepalive_intvl = (unsigned int)val * HZ;
        break;
    case TCP_KEEPCNT:
        if (val < 1 || val > TCP_MAX_KEEPCNT)
            err = -EINVAL;
        else
            tp->keepalive_probes = (u8)val;
        break;
    case TCP_SYNCNT:
        if (val < 1 || val > TCP_MAX_SYNCNT)
            err = -EINVAL;
        else
            icsk->icsk_syn_retries = (u8)val;
        break;
    case TCP_LINGER2:
        if (val < 0)
            tp->linger2 = -1;
        else if (val > sysctl_tcp_fin_timeout / HZ)
            tp->linger2 = 0;
        else
            tp->linger2 = val * HZ;
        break;
    case TCP_DEFER_ACCEPT:
        icsk->icsk_accept_queue.rskq_defer_accept = secs_to_retrans(val);
        break;
    case TCP_WINDOW_CLAMP:
        if (!val) {
            if (sk->sk_state != TCP_CLOSE) {
                err = -EINVAL;
                break;
            }
            tp->window_clamp = 0;
        } else {
            tp->window_clamp = (u32)val < (u32)TCP_MAX_WINDOW_CLAMP_MIN ? (u32)TCP_MAX_WINDOW_CLAMP_MIN : (u32)val;
        }
        break;
    case TCP_QUICKACK:
        if (!val) {
            icsk->icsk_ack.pingpong = 1;
        } else {
            icsk->icsk_ack.pingpong = 0;
            if (((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) && inet_csk_ack_scheduled(sk)) {
                icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
                tcp_cleanup_rbuf(sk, 1);
                if (!(val & 1))
                    icsk->icsk_ack.pingpong = 1;
            }
        }
        break;
    case TCP_USER_TIMEOUT:
        if (val < 0)
            err = -EINVAL;
        else
            icsk->icsk_user_timeout = (u32)msecs_to_jiffies((unsigned int)val);
        break;
    case TCP_FASTOPEN:
        if (val >= 0 && ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
            err = fastopen_queue_set(sk, val);
        else
            err = -EINVAL;
        break;
    case TCP_TIMESTAMP:
        if (!tp->repair)
            err = -EPERM;
        else
            tp->tsoffset = (u32)val - tcp_time_stamp();
        break;
    case TCP_NOTSENT_LOWAT:
        tp->notsent_lowat = (u32)val;
        sk->sk_write_space(sk);
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return err;
}

int do_tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    (void)level;
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    int val, len;

    if (get_user(len, optlen))
        return -EFAULT;
    // Lengths are taken as unsigned: a negative one reads as large.
    unsigned int ulen = (unsigned int)len;

    switch (optname) {
    case TCP_MAXSEG:
        val = (int)tp->mss_cache;
        if (!val && ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
            val = tp->rx_opt.user_mss;
        if (tp->repair)
            val = tp->rx_opt.mss_clamp;
        break;
    case TCP_NODELAY:
        val = !!(tp->nonagle & NAGLE_OFF);
        break;
    case TCP_CORK:
        val = !!(tp->nonagle & NAGLE_CORK);
        break;
    case TCP_KEEPIDLE:
        val = keepalive_time_when(tp) / HZ;
        break;
    case TCP_KEEPINTVL:
        val = keepalive_intvl_when(tp) / HZ;
        break;
    case TCP_KEEPCNT:
        val = keepalive_probes(tp);
        break;
    case TCP_SYNCNT:
        val = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries;
        break;
    case TCP_LINGER2:
        val = tp->linger2;
        if (val >= 0)
            val = (val ? val : sysctl_tcp_fin_timeout) / HZ;
        break;
    case TCP_DEFER_ACCEPT:
        val = retrans_to_secs(icsk->icsk_accept_queue.rskq_defer_accept);
        break;
    case TCP_WINDOW_CLAMP:
        val = (int)tp->window_clamp;
        break;
    case TCP_INFO: {
        struct tcp_info info;
        tcp_get_info(sk, &info);
        unsigned int n = ulen < sizeof(info) ? ulen : (unsigned int)sizeof(info);
        if (put_user((int)n, optlen))
            return -EFAULT;
        if (_copy_to_user(optval, &info, n))
            return -EFAULT;
        return 0;
    }
    case TCP_QUICKACK:
        val = !icsk->icsk_ack.pingpong;
        break;
    case TCP_CONGESTION: {
        unsigned int n = ulen < TCP_CA_NAME_MAX ? ulen : TCP_CA_NAME_MAX;
        if (put_user((int)n, optlen))
            return -EFAULT;
        if (_copy_to_user(optval, icsk->icsk_ca_ops->name, n))
            return -EFAULT;
        return 0;
    }
    case TCP_THIN_LINEAR_TIMEOUTS:
        val = tp->thin_lto;
        break;
    case TCP_THIN_DUPACK:
        val = tp->thin_dupack;
        break;
    case TCP_REPAIR:
        val = tp->repair;
        break;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair)
            return -EINVAL;
        val = tp->repair_queue;
        break;
    case TCP_QUEUE_SEQ:
        if (tp->repair_queue == TCP_SEND_QUEUE)
            val = (int)tp->write_seq;
        else if (tp->repair_queue == TCP_RECV_QUEUE)
            val = (int)tp->rcv_nxt;
        else
            return -EINVAL;
        break;
    case TCP_USER_TIMEOUT:
        val = (int)jiffies_to_msecs(icsk->icsk_user_timeout);
        break;
    case TCP_FASTOPEN:
        val = icsk->icsk_accept_queue.fastopenq ? icsk->icsk_accept_queue.fastopenq->max_qlen : 0;
        break;
    case TCP_TIMESTAMP:
        val = (int)(tcp_time_stamp() + tp->tsoffset);
        break;
    case TCP_NOTSENT_LOWAT:
        val = (int)tp->notsent_lowat;
        break;
    default:
        return -ENOPROTOOPT;
    }

    unsigned int n = ulen < sizeof(int) ? ulen : (unsigned int)sizeof(int);
    if (put_user((int)n, optlen))
        return -EFAULT;
    if (_copy_to_user(optval, &val, n))
        return -EFAULT;
    return 0;
}

} // namespace

int fastopen_queue_set(struct sock *sk, int val)
{
    struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    if (!queue->fastopenq) {
        queue->fastopenq = (struct fastopen_queue *)kzalloc(sizeof(struct fastopen_queue), sk->sk_allocation);
        if (!queue->fastopenq)
            return -ENOMEM;
        sk->sk_destruct = tcp_sock_destruct;
        spin_lock_init(&queue->fastopenq->lock);
    }
    queue->fastopenq->max_qlen = val;
    return 0;
}

int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
    if (level != SOL_TCP)
        return inet_csk(sk)->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
    return do_tcp_setsockopt(sk, optname, optval, optlen);
}

int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    if (level != SOL_TCP)
        return inet_csk(sk)->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
    return do_tcp_getsockopt(sk, level, optname, optval, optlen);
}

void tcp_get_info(const struct sock *sk, struct tcp_info *info)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    u32 now = tcp_time_stamp();

    __builtin_memset(info, 0, sizeof(*info));
    info->tcpi_state = sk->sk_state;
    info->tcpi_ca_state = icsk->icsk_ca_state;
    info->tcpi_retransmits = icsk->icsk_retransmits;
    info->tcpi_probes = icsk->icsk_probes_out;
    info->tcpi_backoff = icsk->icsk_backoff;

    if (tp->rx_opt.tstamp_ok)
        info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
    if (tcp_is_sack(tp))
        info->tcpi_options |= TCPI_OPT_SACK;
    if (tp->rx_opt.wscale_ok) {
        info->tcpi_options |= TCPI_OPT_WSCALE;
        info->tcpi_snd_wscale = tp->rx_opt.snd_wscale & 0xF;
        info->tcpi_rcv_wscale = tp->rx_opt.rcv_wscale & 0xF;
    }
    if (tp->ecn_flags & ECN_NEGOTIATED)
        info->tcpi_options |= TCPI_OPT_ECN;
    if (tp->ecn_flags & ECN_SEEN_ECT)
        info->tcpi_options |= TCPI_OPT_ECN_SEEN;
    if (tp->syn_data_acked)
        info->tcpi_options |= TCPI_OPT_SYN_DATA;

    info->tcpi_rto = jiffies_to_usecs(icsk->icsk_rto);
    info->tcpi_ato = jiffies_to_usecs(icsk->icsk_ack.ato);
    info->tcpi_snd_mss = tp->mss_cache;
    info->tcpi_rcv_mss = icsk->icsk_ack.rcv_mss;

    if (sk->sk_state == TCP_LISTEN) {
        info->tcpi_unacked = sk->sk_ack_backlog;
        info->tcpi_sacked = sk->sk_max_ack_backlog;
    } else {
        info->tcpi_unacked = tp->packets_out;
        info->tcpi_sacked = tp->sacked_out;
    }
    info->tcpi_lost = tp->lost_out;
    info->tcpi_retrans = tp->retrans_out;
    info->tcpi_fackets = tp->fackets_out;

    info->tcpi_last_data_sent = jiffies_to_msecs(now - tp->lsndtime);
    info->tcpi_last_data_recv = jiffies_to_msecs(now - icsk->icsk_ack.lrcvtime);
    info->tcpi_last_ack_recv = jiffies_to_msecs(now - tp->rcv_tstamp);

    info->tcpi_pmtu = icsk->icsk_pmtu_cookie;
    info->tcpi_rcv_ssthresh = tp->rcv_ssthresh;
    info->tcpi_rtt = tp->srtt_us >> 3;
    info->tcpi_rttvar = tp->mdev_us >> 2;
    info->tcpi_snd_ssthresh = tp->snd_ssthresh;
    info->tcpi_snd_cwnd = tp->snd_cwnd;
    info->tcpi_advmss = tp->advmss;
    info->tcpi_reordering = tp->reordering;
    info->tcpi_rcv_rtt = jiffies_to_usecs(tp->rcv_rtt_est.rtt) >> 3;
    info->tcpi_rcv_space = (unsigned int)tp->rcvq_space.space;
    info->tcpi_total_retrans = tp->total_retrans;

    // A rate of all ones in 32 bits means no limit; say so in 64.
    u32 rate = READ_ONCE(sk->sk_pacing_rate);
    info->tcpi_pacing_rate = rate != ~0u ? rate : ~0ULL;
    rate = READ_ONCE(sk->sk_max_pacing_rate);
    info->tcpi_max_pacing_rate = rate != ~0u ? rate : ~0ULL;
}

// ------------------------------------------------- the end of a connection

void tcp_set_state(struct sock *sk, int state)
{
    int oldstate = sk->sk_state;

    switch (state) {
    case TCP_ESTABLISHED:
        if (oldstate != TCP_ESTABLISHED)
            TCP_INC_STATS(sock_net(sk), TCP_MIB_CURRESTAB);
        break;
    case TCP_CLOSE:
        if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
            TCP_INC_STATS(sock_net(sk), TCP_MIB_ESTABRESETS);
        if (sk->sk_prot->unhash)
            sk->sk_prot->unhash(sk);
        if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
            inet_put_port(sk);
        [[fallthrough]];
    default:
        if (oldstate == TCP_ESTABLISHED)
            TCP_DEC_STATS(sock_net(sk), TCP_MIB_CURRESTAB);
    }
    // Stored last: lockless readers of the state see the socket unhashed first.
    WRITE_ONCE(sk->sk_state, (unsigned char)state);
}

void tcp_done(struct sock *sk)
{
    struct request_sock *req = tcp_sk(sk)->fastopen_rsk;

    if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
    tcp_set_state(sk, TCP_CLOSE);
    inet_csk_clear_xmit_timers(sk);
    if (req)
        reqsk_fastopen_remove(sk, req, false);
    sk->sk_shutdown = SHUTDOWN_MASK;
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_state_change(sk);
    else
        inet_csk_destroy_sock(sk);
}

void tcp_shutdown(struct sock *sk, int how)
{
    if (!(how & SEND_SHUTDOWN))
        return;
    if ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_CLOSE_WAIT)) {
        if (tcp_close_state(sk))
            tcp_send_fin(sk);
    }
}

bool tcp_check_oom(struct sock *sk, int shift)
{
    (void)sk;
    bool too_many_orphans = false, out_of_socket_memory = false;

    // The cheap reading may lag by a batch per CPU; only near the limit
    // is it worth the exact count, which then decides.
    s64 orphans = percpu_counter_read_positive(&tcp_orphan_count) + (s64)percpu_counter_batch * num_online_cpus();
    if ((orphans << shift) > sysctl_tcp_max_orphans) {
        orphans = percpu_counter_sum_positive(&tcp_orphan_count);
        too_many_orphans = (orphans << shift) > sysctl_tcp_max_orphans;
    }
    if (sk->sk_wmem_queued > SOCK_MIN_SNDBUF && atomic_long_read(&tcp_memory_allocated) > sysctl_tcp_mem[2])
        out_of_socket_memory = true;

    if (too_many_orphans)
        if (net_ratelimit())
            pr_info("TCP: too many orphaned sockets\n");
    if (out_of_socket_memory)
        if (net_ratelimit())
            pr_info("TCP: out of memory -- consider tuning tcp_mem\n");
    return too_many_orphans || out_of_socket_memory;
}

void tcp_enter_memory_pressure(struct sock *sk)
{
    // One socket counts the episode; the others find the flag set.
    if (!READ_ONCE(tcp_memory_pressure) && !__atomic_exchange_n(&tcp_memory_pressure, 1, __ATOMIC_RELAXED))
        NET_INC_STATS(sock_net(sk), TOVIX_MIB_TCPMEMORYPRESSURES);
}

int tcp_disconnect(struct sock *sk, int flags)
{
    (void)flags;
    struct inet_sock *inet = inet_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    int old_state = sk->sk_state;

    if (old_state != TCP_CLOSE)
        tcp_set_state(sk, TCP_CLOSE);

    if (old_state == TCP_LISTEN) {
        inet_csk_listen_stop(sk);
    } else if (tp->repair) {
        sk->sk_err = ECONNABORTED;
    } else if (((1 << old_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2 |
                                    TCPF_SYN_RECV)) ||
               (tp->snd_nxt != tp->write_seq && ((1 << old_state) & (TCPF_CLOSING | TCPF_LAST_ACK)))) {
        // The peer still holds state for this connection: tell it to drop it.
        tcp_send_active_reset(sk, in_interrupt() || in_softirq() ? GFP_ATOMIC_CTX : sk->sk_allocation);
        sk->sk_err = ECONNRESET;
    } else if (old_state == TCP_SYN_SENT) {
        sk->sk_err = ECONNRESET;
    }

    inet_csk_clear_xmit_timers(sk);
    __skb_queue_purge(&sk->sk_receive_queue);
    wq_purge(sk);
    __skb_queue_purge(&tp->out_of_order_queue);

    inet->inet_dport = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        inet->inet_saddr = 0;
        inet->inet_rcv_saddr = 0;
    }

    sk->sk_shutdown = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->srtt_us = 0;
    // The next connection starts beyond anything the old peer may still accept.
    tp->write_seq += tp->max_window + 2;
    if (tp->write_seq == 0)
        tp->write_seq = 1;
    icsk->icsk_backoff = 0;
    tp->snd_cwnd = 2;
    icsk->icsk_probes_out = 0;
    tp->packets_out = 0;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_cnt = 0;
    tp->window_clamp = 0;
    tcp_set_ca_state(sk, TCP_CA_Open);
    tcp_clear_retrans(tp);
    inet_csk_delack_init(sk);
    sk->sk_send_head = nullptr;
    __builtin_memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
    inet_sk_dst_reset(sk);

    WARN_ON(inet->inet_num && !icsk->icsk_bind_hash);
    sk->sk_error_report(sk);
    return 0;
}

void tcp_close(struct sock *sk, long timeout)
{
    int data_was_unread = 0;
    int state;

    lock_sock(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;

    if (sk->sk_state == TCP_LISTEN) {
        tcp_set_state(sk, TCP_CLOSE);
        inet_csk_listen_stop(sk);
        goto adjudge_to_death;
    }

    {
        struct sk_buff *skb;
        while ((skb = __skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
            u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;
            if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
                len--;
            data_was_unread += (int)len;
            __kfree_skb(skb);
        }
    }
    sk_mem_reclaim(sk);

    if (sk->sk_state == TCP_CLOSE)
        goto adjudge_to_death;

    if (__builtin_expect(tcp_sk(sk)->repair, 0)) {
        sk->sk_prot->disconnect(sk, 0);
    } else if (data_was_unread) {
        // Unread data is lost: the peer must learn the transfer failed.
        NET_INC_STATS_USER(sock_net(sk), TOVIX_MIB_TCPABORTONCLOSE);
        tcp_set_state(sk, TCP_CLOSE);
        tcp_send_active_reset(sk, sk->sk_allocation);
    } else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
        sk->sk_prot->disconnect(sk, 0);
        NET_INC_STATS_USER(sock_net(sk), TOVIX_MIB_TCPABORTONDATA);
    } else if (tcp_close_state(sk)) {
        tcp_send_fin(sk);
    }

    sk_stream_wait_close(sk, timeout);

adjudge_to_death:
    state = sk->sk_state;
    sock_hold(sk);
    sock_orphan(sk);
    release_sock(sk);

    // From here the receive path may run on another CPU; the spin lock
    // with bottom halves off keeps it out while the orphan is judged.
    local_bh_disable();
    bh_lock_sock(sk);
    WARN_ON(sock_owned_by_user(sk));
    if (sk->sk_prot->orphan_count)
        percpu_counter_inc(sk->sk_prot->orphan_count);

    if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)
        goto out;

    if (sk->sk_state == TCP_FIN_WAIT2) {
        struct tcp_sock *tp = tcp_sk(sk);
        if (tp->linger2 < 0) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, GFP_ATOMIC_CTX);
            NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPABORTONLINGER);
        } else {
            int tmo = fin_time(sk);
            if (tmo > (int)TCP_TIMEWAIT_LEN) {
                inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - (int)TCP_TIMEWAIT_LEN));
            } else {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
    }
    if (sk->sk_state != TCP_CLOSE) {
        sk_mem_reclaim(sk);
        if (tcp_check_oom(sk, 0)) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk, GFP_ATOMIC_CTX);
            NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPABORTONMEMORY);
        }
    }

    if (sk->sk_state == TCP_CLOSE) {
        struct request_sock *req = tcp_sk(sk)->fastopen_rsk;
        if (req)
            reqsk_fastopen_remove(sk, req, false);
        inet_csk_destroy_sock(sk);
    }

out:
    bh_unlock_sock(sk);
    local_bh_enable();
    sock_put(sk);
}
