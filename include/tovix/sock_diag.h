// Socket diagnostics, kernel side: the registry of per-family handlers
// that answer requests by family on netlink protocol 4, the legacy inet
// handler, and the helpers handlers describe a socket with.
//
// Contract:
// - A handler's `dump` runs in the requester's context with
//   `sock_diag_table_mutex` held: unregistering waits until no request is
//   inside it.  It answers 0 or a negative errno (acknowledged as such),
//   or -EINTR after starting a dump.
// - Requests are handled one at a time (one mutex for the protocol).
// - The put functions append to a message being built and never sleep.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/sock_diag.h>

struct nlmsghdr;
struct sk_buff;
struct sock;

struct sock_diag_handler {
    u8 family;
    int (*dump)(struct sk_buff *skb, struct nlmsghdr *nlh);
};

extern "C" {

// -EINVAL for a family of 41 or more, -EBUSY when its slot is taken.
int sock_diag_register(const struct sock_diag_handler *h);
void sock_diag_unregister(const struct sock_diag_handler *h);
void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));
void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh));

// The socket's identity: its address, low word then high word.
void sock_diag_save_cookie(void *sk, u32 *cookie);
// 0 when cookie names sk or no socket (both words INET_DIAG_NOCOOKIE),
// else -ESTALE.
int sock_diag_check_cookie(void *sk, const u32 *cookie);
// Appends the SK_MEMINFO_VARS figures as attribute `attrtype`.
int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype);
// Appends the socket's classic filter as the user attached it (nothing
// without one; an empty attribute when the caller may not report it).
int sock_diag_put_filterinfo(bool may_report, struct sock *sk, struct sk_buff *skb, int attrtype);

} // extern "C"
