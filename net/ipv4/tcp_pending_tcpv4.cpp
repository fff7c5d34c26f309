// Stand-ins for the parts of TCP that other files bring: each reports
// that it is missing and gives the least answer its interface allows.
// A real definition anywhere replaces the stand-in at link time.
#include <tovix/tcp.h>

#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/percpu_counter.h>

#define PENDING __attribute__((weak))

// ---- TCP sockets (calls, options, close and state changes, memory)
PENDING atomic_long_t tcp_memory_allocated;
PENDING int tcp_memory_pressure;
PENDING long sysctl_tcp_mem[3];
PENDING struct percpu_counter tcp_orphan_count;
PENDING void tcp_done(struct sock *) { NOT_BUILT("TCP sockets"); }
PENDING void tcp_set_state(struct sock *, int) { NOT_BUILT("TCP sockets"); }
PENDING bool tcp_check_oom(struct sock *, int) { NOT_BUILT("TCP sockets"); return false; }
PENDING void tcp_close(struct sock *, long) { NOT_BUILT("TCP sockets"); }
PENDING int tcp_disconnect(struct sock *, int) { NOT_BUILT("TCP sockets"); return -EOPNOTSUPP; }
PENDING int tcp_ioctl(struct sock *, int, unsigned long) { NOT_BUILT("TCP sockets"); return -ENOIOCTLCMD; }
PENDING void tcp_shutdown(struct sock *, int) { NOT_BUILT("TCP sockets"); }
PENDING int tcp_setsockopt(struct sock *, int, int, char __user *, unsigned int)
{
    NOT_BUILT("TCP sockets");
    return -ENOPROTOOPT;
}
PENDING int tcp_getsockopt(struct sock *, int, int, char __user *, int __user *)
{
    NOT_BUILT("TCP sockets");
    return -ENOPROTOOPT;
}
PENDING int tcp_sendmsg(struct kiocb *, struct sock *, struct msghdr *, size_t)
{
    NOT_BUILT("TCP sockets");
    return -EOPNOTSUPP;
}
PENDING int tcp_recvmsg(struct kiocb *, struct sock *, struct msghdr *, size_t, int, int, int *)
{
    NOT_BUILT("TCP sockets");
    return -EOPNOTSUPP;
}
PENDING int tcp_sendpage(struct sock *, struct page *, int, size_t, int)
{
    NOT_BUILT("TCP sockets");
    return -EOPNOTSUPP;
}
PENDING void tcp_enter_memory_pressure(struct sock *) { NOT_BUILT("TCP sockets"); }

// ---- TCP segment transmission
PENDING int tcp_transmit_skb(struct sock *, struct sk_buff *skb, int clone_it, gfp_t)
{
    NOT_BUILT("TCP segment transmission");
    if (!clone_it)
        kfree_skb(skb);
    return -ENOBUFS;
}
PENDING unsigned int tcp_sync_mss(struct sock *sk, u32)
{
    NOT_BUILT("TCP segment transmission");
    return tcp_sk(sk)->mss_cache;
}
PENDING unsigned int tcp_current_mss(struct sock *sk)
{
    NOT_BUILT("TCP segment transmission");
    return tcp_sk(sk)->mss_cache;
}
PENDING int tcp_mtu_to_mss(struct sock *, int) { NOT_BUILT("TCP segment transmission"); return 48; }
PENDING int tcp_mss_to_mtu(struct sock *, int) { NOT_BUILT("TCP segment transmission"); return 68; }
PENDING void tcp_mtup_init(struct sock *) { NOT_BUILT("TCP segment transmission"); }
PENDING void tcp_select_initial_window(int, u32, u32 *, u32 *, int, u8 *rcv_wscale, u32)
{
    NOT_BUILT("TCP segment transmission");
    *rcv_wscale = 0;
}
PENDING int tcp_fragment(struct sock *, struct sk_buff *, u32, unsigned int)
{
    NOT_BUILT("TCP segment transmission");
    return -ENOMEM;
}
PENDING void tcp_event_new_data_sent(struct sock *, const struct sk_buff *) { NOT_BUILT("TCP segment transmission"); }
PENDING void __tcp_push_pending_frames(struct sock *, unsigned int, int) { NOT_BUILT("TCP segment transmission"); }
PENDING int tcp_retransmit_skb(struct sock *, struct sk_buff *)
{
    NOT_BUILT("TCP segment transmission");
    return -ENOMEM;
}
PENDING void tcp_send_loss_probe(struct sock *) { NOT_BUILT("TCP segment transmission"); }
PENDING void tcp_release_cb(struct sock *) { NOT_BUILT("TCP segment transmission"); }

// ---- TCP loss recovery
PENDING void tcp_enter_loss(struct sock *, int) { NOT_BUILT("TCP loss recovery"); }
PENDING void tcp_resume_early_retransmit(struct sock *) { NOT_BUILT("TCP loss recovery"); }
PENDING void tcp_clear_retrans(struct tcp_sock *) { NOT_BUILT("TCP loss recovery"); }
PENDING void tcp_simple_retransmit(struct sock *) { NOT_BUILT("TCP loss recovery"); }

// ---- TCP input
PENDING int tcp_rcv_state_process(struct sock *, struct sk_buff *, const struct tcphdr *, unsigned int)
{
    NOT_BUILT("TCP input");
    return 1; // the caller answers with a reset and frees the segment
}
PENDING void tcp_rcv_established(struct sock *, struct sk_buff *skb, const struct tcphdr *, unsigned int)
{
    NOT_BUILT("TCP input");
    kfree_skb(skb);
}
PENDING void tcp_initialize_rcv_mss(struct sock *) { NOT_BUILT("TCP input"); }
PENDING void tcp_finish_connect(struct sock *, struct sk_buff *) { NOT_BUILT("TCP input"); }
PENDING void tcp_reset(struct sock *) { NOT_BUILT("TCP input"); }

// ---- TCP metrics, SYN cookies and Fast Open
PENDING int sysctl_tcp_syncookies;
PENDING int sysctl_tcp_fastopen;
PENDING bool tcp_remember_stamp(struct sock *) { NOT_BUILT("TCP metrics"); return false; }
PENDING bool tcp_tw_remember_stamp(struct inet_timewait_sock *) { NOT_BUILT("TCP metrics"); return false; }
PENDING void tcp_update_metrics(struct sock *) { NOT_BUILT("TCP metrics"); }
PENDING void tcp_fetch_timewait_stamp(struct sock *, struct dst_entry *) { NOT_BUILT("TCP metrics"); }
PENDING bool tcp_peer_is_proven(struct request_sock *, struct dst_entry *, bool)
{
    NOT_BUILT("TCP metrics");
    return false;
}
PENDING void tcp_fastopen_cache_get(struct sock *, u16 *, struct tcp_fastopen_cookie *, int *, unsigned long *)
{
    NOT_BUILT("TCP metrics");
}
PENDING void tcp_fastopen_cache_set(struct sock *, u16, struct tcp_fastopen_cookie *, bool)
{
    NOT_BUILT("TCP metrics");
}
PENDING bool tcp_try_fastopen(struct sock *, struct sk_buff *, struct request_sock *, struct tcp_fastopen_cookie *,
                              struct dst_entry *)
{
    NOT_BUILT("TCP Fast Open");
    return false;
}
PENDING struct sock *cookie_v4_check(struct sock *, struct sk_buff *, struct ip_options *)
{
    NOT_BUILT("TCP SYN cookies");
    return nullptr;
}
PENDING u32 cookie_v4_init_sequence(struct sock *, struct sk_buff *, u16 *)
{
    NOT_BUILT("TCP SYN cookies");
    return 0;
}
