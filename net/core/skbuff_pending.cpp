// Stand-ins for functions of the socket, device and destination-cache
// code that the socket-buffer code calls and that are built beside it on
// other branches; each goes when the real one arrives.
#include <tovix/compiler.h>
#include <tovix/not_built.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>

extern "C" {

__attribute__((weak)) void dst_release(struct dst_entry *) { NOT_BUILT("destination cache"); }

__attribute__((weak)) void sock_wfree(struct sk_buff *) { NOT_BUILT("socket write accounting"); }
__attribute__((weak)) void sock_rfree(struct sk_buff *) { NOT_BUILT("socket read accounting"); }
__attribute__((weak)) bool sk_page_frag_refill(struct sock *, struct page_frag *)
{
    NOT_BUILT("socket page fragments");
    return false;
}
__attribute__((weak)) void sk_free(struct sock *) { NOT_BUILT("socket freeing"); }
__attribute__((weak)) void lock_sock_nested(struct sock *, int) { NOT_BUILT("socket owner lock"); }
__attribute__((weak)) void release_sock(struct sock *) { NOT_BUILT("socket owner lock"); }

__attribute__((weak)) u16 skb_network_protocol(struct sk_buff *skb, int *)
{
    NOT_BUILT("network protocol of a packet");
    return skb->protocol;
}

} // extern "C"
