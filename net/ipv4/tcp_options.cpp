// Reading the options of received segments, and the timestamp test that
// keeps old duplicates out of a wrapped sequence space.
#include <tovix/tcp.h>

#include <tovix/byteorder.h>
#include <tovix/net_utils.h>
#include <tovix/printk.h>
#include <tovix/string.h>

int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_fack = 1;
int sysctl_tcp_dsack = 1;

namespace {

// Options sit wherever the sender put them: read byte by byte.
inline u16 get_be16(const u8 *p) { return (u16)((p[0] << 8) | p[1]); }
inline u32 get_be32(const u8 *p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

void parse_fastopen(const u8 *ptr, int opsize, bool syn, struct tcp_fastopen_cookie *foc)
{
    // The magic, a cookie request (nothing after it), or a cookie of whole
    // 16-bit words; anything odd is someone else's experiment.
    if (!foc || !syn || opsize < TCPOLEN_EXP_FASTOPEN_BASE || (opsize & 1))
        return;
    if (get_be16(ptr) != TCPOPT_FASTOPEN_MAGIC)
        return;
    int len = opsize - TCPOLEN_EXP_FASTOPEN_BASE;
    if (len >= TCP_FASTOPEN_COOKIE_MIN && len <= TCP_FASTOPEN_COOKIE_MAX)
        memcpy(foc->val, ptr + 2, (size_t)len);
    else if (len != 0)
        len = -1;
    foc->len = (s8)len;
}

} // namespace

void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
                       struct tcp_fastopen_cookie *foc)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const u8 *ptr = (const u8 *)(th + 1);
    int length = (int)th->doff * 4 - (int)sizeof(struct tcphdr);

    opt_rx->saw_tstamp = 0;

    while (length > 0) {
        int opcode = *ptr++;
        if (opcode == TCPOPT_EOL)
            return;
        if (opcode == TCPOPT_NOP) {
            length--;
            continue;
        }
        if (length < 2)
            return;
        int opsize = *ptr++;
        // No partial options: a size that cannot be or that runs past
        // the header ends the walk.
        if (opsize < 2 || opsize > length)
            return;
        switch (opcode) {
        case TCPOPT_MSS:
            if (opsize == TCPOLEN_MSS && th->syn && !estab) {
                u16 in_mss = get_be16(ptr);
                if (in_mss) {
                    if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
                        in_mss = opt_rx->user_mss;
                    opt_rx->mss_clamp = in_mss;
                }
            }
            break;
        case TCPOPT_WINDOW:
            if (opsize == TCPOLEN_WINDOW && th->syn && !estab && sysctl_tcp_window_scaling) {
                int snd_wscale = *ptr;
                opt_rx->wscale_ok = 1;
                if (snd_wscale > TCP_MAX_WSCALE) {
                    if (net_ratelimit())
                        pr_info("TCP: %s: Illegal window scaling value %d >14 received\n", __func__, snd_wscale);
                    snd_wscale = TCP_MAX_WSCALE;
                }
                opt_rx->snd_wscale = (u16)snd_wscale;
            }
            break;
        case TCPOPT_TIMESTAMP:
            if (opsize == TCPOLEN_TIMESTAMP &&
                ((estab && opt_rx->tstamp_ok) || (!estab && sysctl_tcp_timestamps))) {
                opt_rx->saw_tstamp = 1;
                opt_rx->rcv_tsval = get_be32(ptr);
                opt_rx->rcv_tsecr = get_be32(ptr + 4);
            }
            break;
        case TCPOPT_SACK_PERM:
            if (opsize == TCPOLEN_SACK_PERM && th->syn && !estab && sysctl_tcp_sack) {
                opt_rx->sack_ok = TCP_SACK_SEEN;
                opt_rx->dsack = 0;
                opt_rx->num_sacks = 0;
            }
            break;
        case TCPOPT_SACK:
            if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
                !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok) {
                // Where the blocks are; the scoreboard reads them later.
                TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const u8 *)th);
            }
            break;
        case TCPOPT_MD5SIG:
            // Checked against the key by the signature code, which finds
            // it again with tcp_parse_md5sig_option.
            break;
        case TCPOPT_EXP:
            parse_fastopen(ptr, opsize, th->syn, foc);
            break;
        default:
            break;
        }
        ptr += opsize - 2;
        length -= opsize;
    }
}

const u8 *tcp_parse_md5sig_option(const struct tcphdr *th)
{
    int length = (int)th->doff * 4 - (int)sizeof(*th);
    const u8 *ptr = (const u8 *)(th + 1);

    if (length < TCPOLEN_MD5SIG)
        return nullptr;
    while (length > 0) {
        int opcode = *ptr++;
        if (opcode == TCPOPT_EOL)
            return nullptr;
        if (opcode == TCPOPT_NOP) {
            length--;
            continue;
        }
        if (length < 2)
            return nullptr;
        int opsize = *ptr++;
        if (opsize < 2 || opsize > length)
            return nullptr;
        if (opcode == TCPOPT_MD5SIG)
            return opsize == TCPOLEN_MD5SIG ? ptr : nullptr;
        ptr += opsize - 2;
        length -= opsize;
    }
    return nullptr;
}

bool tcp_parse_aligned_timestamp(struct tcp_sock *tp, const struct tcphdr *th)
{
    const u8 *ptr = (const u8 *)(th + 1);
    // NOP, NOP, kind 8, length 10: one compare instead of the walk.
    constexpr u32 aligned = ((u32)TCPOPT_NOP << 24) | ((u32)TCPOPT_NOP << 16) | ((u32)TCPOPT_TIMESTAMP << 8) |
                            (u32)TCPOLEN_TIMESTAMP;
    if (get_be32(ptr) != aligned)
        return false;
    tp->rx_opt.saw_tstamp = 1;
    tp->rx_opt.rcv_tsval = get_be32(ptr + 4);
    u32 ecr = get_be32(ptr + 8);
    tp->rx_opt.rcv_tsecr = ecr ? ecr - tp->tsoffset : 0;
    return true;
}

bool tcp_fast_parse_options(const struct sk_buff *skb, const struct tcphdr *th, struct tcp_sock *tp)
{
    if (th->doff == sizeof(*th) / 4) {
        tp->rx_opt.saw_tstamp = 0;
        return false;
    }
    if (tp->rx_opt.tstamp_ok && th->doff == (sizeof(*th) + TCPOLEN_TSTAMP_ALIGNED) / 4) {
        if (tcp_parse_aligned_timestamp(tp, th))
            return true;
    }
    tcp_parse_options(skb, &tp->rx_opt, 1, nullptr);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
        tp->rx_opt.rcv_tsecr -= tp->tsoffset;
    return true;
}

// An ACK that only repeats what we know (nothing new acknowledged, no
// window change, no data) may carry an older timestamp when the peer's
// segments were reordered; dropping it would lose nothing, but it must
// not count as a PAWS failure either, within one RTO of age.
static bool tcp_disordered_ack(const struct sock *sk, const struct sk_buff *skb)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct tcphdr *th = tcp_hdr(skb);
    const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    u32 seq = cb->seq;
    u32 ack = cb->ack_seq;

    if (!th->ack || seq != cb->end_seq || seq != tp->rcv_nxt || ack != tp->snd_una)
        return false;
    // It would update the send window: not a mere duplicate.
    u32 nwin = (u32)be16_to_cpu(th->window) << tp->rx_opt.snd_wscale;
    if (after(ack, tp->snd_una) || after(seq, tp->snd_wl1) || (seq == tp->snd_wl1 && nwin > tp->snd_wnd))
        return false;
    return (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <= (s32)(inet_csk(sk)->icsk_rto * 1024 / 250);
}

bool tcp_paws_discard(const struct sock *sk, const struct sk_buff *skb)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    return !tcp_paws_check(&tp->rx_opt, TCP_PAWS_WINDOW) && !tcp_disordered_ack(sk, skb);
}
