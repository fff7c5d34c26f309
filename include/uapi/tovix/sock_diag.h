// Socket monitoring over netlink protocol 4 (NETLINK_SOCK_DIAG): the
// request types, the header every request by family starts with, the
// order of the memory figures a handler reports and the marker of an
// absent socket cookie.
#pragma once

#include <tovix/types.h>

// Message types of protocol 4.
#define TCPDIAG_GETSOCK 18      // legacy inet request, TCP
#define DCCPDIAG_GETSOCK 19     // legacy inet request, DCCP
#define SOCK_DIAG_BY_FAMILY 20  // request for one address family's handler

// After the netlink header of a request by family; the family's own
// fields follow.
struct sock_diag_req {
    u8 sdiag_family;
    u8 sdiag_protocol;
};

// The memory attribute: SK_MEMINFO_VARS 32-bit values in this order.
enum {
    SK_MEMINFO_RMEM_ALLOC,
    SK_MEMINFO_RCVBUF,
    SK_MEMINFO_WMEM_ALLOC,
    SK_MEMINFO_SNDBUF,
    SK_MEMINFO_FWD_ALLOC,
    SK_MEMINFO_WMEM_QUEUED,
    SK_MEMINFO_OPTMEM,
    SK_MEMINFO_BACKLOG,
    SK_MEMINFO_VARS,
};

// Both cookie words set: the request names no particular socket.
#define INET_DIAG_NOCOOKIE (~0U)

static_assert(sizeof(struct sock_diag_req) == 2);
static_assert(__builtin_offsetof(struct sock_diag_req, sdiag_protocol) == 1);
static_assert(SK_MEMINFO_VARS == 8);
