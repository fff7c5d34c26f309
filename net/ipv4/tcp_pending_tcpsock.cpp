// Stand-ins for the TCP services the user-facing calls lean on until the
// areas that own them arrive.  Each reports itself and gives the least
// answer its interface allows.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/tcp.h>

// Settings read by the socket calls; their owners define them with the
// sysctl table.
__attribute__((weak)) int sysctl_tcp_fastopen = 1;
__attribute__((weak)) int sysctl_tcp_fin_timeout = 60 * HZ;
__attribute__((weak)) int sysctl_tcp_keepalive_time = 2 * 60 * 60 * HZ;
__attribute__((weak)) int sysctl_tcp_keepalive_intvl = 75 * HZ;
__attribute__((weak)) int sysctl_tcp_keepalive_probes = 9;
__attribute__((weak)) int sysctl_tcp_syn_retries = 6;

__attribute__((weak)) void __tcp_push_pending_frames(struct sock *, unsigned int, int)
{
    NOT_BUILT("TCP tcpout");
}
__attribute__((weak)) void tcp_push_one(struct sock *, unsigned int) { NOT_BUILT("TCP tcpout"); }
__attribute__((weak)) unsigned int tcp_current_mss(struct sock *sk)
{
    NOT_BUILT("TCP tcpout");
    return tcp_sk(sk)->mss_cache;
}
__attribute__((weak)) u32 __tcp_select_window(struct sock *)
{
    NOT_BUILT("TCP tcpout");
    return 0;
}
__attribute__((weak)) void tcp_send_fin(struct sock *) { NOT_BUILT("TCP tcpv4"); }
__attribute__((weak)) void tcp_send_active_reset(struct sock *, gfp_t) { NOT_BUILT("TCP tcpv4"); }
__attribute__((weak)) void tcp_send_ack(struct sock *) { NOT_BUILT("TCP tcpv4"); }
__attribute__((weak)) void tcp_send_window_probe(struct sock *) { NOT_BUILT("TCP tcpv4"); }
__attribute__((weak)) void tcp_time_wait(struct sock *, int, int) { NOT_BUILT("TCP tcpv4"); }
__attribute__((weak)) void tcp_clear_retrans(struct tcp_sock *) { NOT_BUILT("TCP tcploss"); }
__attribute__((weak)) void tcp_rcv_space_adjust(struct sock *) { NOT_BUILT("TCP tcpin"); }
__attribute__((weak)) int tcp_send_rcvq(struct sock *, struct msghdr *, size_t)
{
    NOT_BUILT("TCP tcpin");
    return -ENOSYS;
}
