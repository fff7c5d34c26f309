// Stand-ins for what other parts of TCP provide, until they arrive.
#include <tovix/not_built.h>
#include <tovix/tcp.h>

extern "C" {

__attribute__((weak)) int sysctl_tcp_adv_win_scale = 1;

__attribute__((weak)) u32 tcp_init_cwnd(const struct tcp_sock *, const struct dst_entry *)
{
    NOT_BUILT("TCP tcpin");
    return 0;
}

__attribute__((weak)) void tcp_enter_cwr(struct sock *, const int)
{
    NOT_BUILT("TCP tcploss");
}

__attribute__((weak)) void tcp_write_timer_handler(struct sock *)
{
    NOT_BUILT("TCP tcpv4");
}

__attribute__((weak)) void tcp_delack_timer_handler(struct sock *)
{
    NOT_BUILT("TCP tcpv4");
}

} // extern "C"
