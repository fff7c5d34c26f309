// Segment transmission is built separately; until it arrives, loss
// recovery links against these markers.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/tcp.h>

extern "C" {

__attribute__((weak)) int tcp_fragment(struct sock *, struct sk_buff *, u32, unsigned int, gfp_t)
{
    NOT_BUILT("TCP tcpout");
    return -ENOMEM;
}

__attribute__((weak)) int tcp_retransmit_skb(struct sock *, struct sk_buff *)
{
    NOT_BUILT("TCP tcpout");
    return -EAGAIN;
}

__attribute__((weak)) void tcp_xmit_retransmit_queue(struct sock *) { NOT_BUILT("TCP tcpout"); }

__attribute__((weak)) unsigned int tcp_current_mss(struct sock *sk)
{
    NOT_BUILT("TCP tcpout");
    return tcp_sk(sk)->mss_cache;
}

__attribute__((weak)) void __tcp_push_pending_frames(struct sock *, unsigned int, int) { NOT_BUILT("TCP tcpout"); }

__attribute__((weak)) bool tcp_may_send_now(struct sock *)
{
    NOT_BUILT("TCP tcpout");
    return false;
}

} // extern "C"
