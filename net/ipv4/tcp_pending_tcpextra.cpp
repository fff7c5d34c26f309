// Stand-ins for what the other parts of TCP provide, so that this part
// links on its own.  Each answers as little as its interface allows.
#include <tovix/not_built.h>
#include <tovix/request_sock.h>
#include <tovix/tcp.h>

extern "C" {

__attribute__((weak)) struct request_sock_ops tcp_request_sock_ops = {};

__attribute__((weak)) void tcp_select_initial_window(int __space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
                                                     int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd)
{
    (void)__space;
    (void)mss;
    (void)window_clamp;
    (void)wscale_ok;
    (void)init_rcv_wnd;
    NOT_BUILT("TCP tcpout");
    *rcv_wnd = 0;
    *rcv_wscale = 0;
}

__attribute__((weak)) void tcp_mtup_init(struct sock *sk)
{
    (void)sk;
    NOT_BUILT("TCP tcpout");
}

__attribute__((weak)) void tcp_init_buffer_space(struct sock *sk)
{
    (void)sk;
    NOT_BUILT("TCP tcpin");
}

} // extern "C"
