// Socket records and numbers of the user ABI (i386): addresses, message
// headers, control messages, address families, socket types, message
// flags and the SOL_SOCKET options.  Shared with user space.
#pragma once

#include <uapi/tovix/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned short sa_family_t;
typedef unsigned int socklen_t;

// Every socket address starts with its family.
struct sockaddr {
    sa_family_t sa_family;
    char sa_data[14];
};

// Room for any socket address the system knows; the kernel never copies
// more than this from or to a user.
#define _K_SS_MAXSIZE 128
struct __attribute__((aligned(sizeof(void *)))) sockaddr_storage {
    sa_family_t ss_family;
    char __data[_K_SS_MAXSIZE - sizeof(unsigned short)];
};

struct msghdr {
    void *msg_name;              // socket address
    int msg_namelen;             // its length
    struct iovec *msg_iov;       // data vector
    __SIZE_TYPE__ msg_iovlen;    // its element count
    void *msg_control;           // control messages
    __SIZE_TYPE__ msg_controllen; // bytes of control buffer
    unsigned int msg_flags;      // flags of the received message
};

// One entry of sendmmsg/recvmmsg.
struct mmsghdr {
    struct msghdr msg_hdr;
    unsigned int msg_len; // bytes sent or received for this entry
};

// A control-message record: this header, then the data; records start on
// 4-byte boundaries.  cmsg_len counts the header and the unpadded data.
struct cmsghdr {
    unsigned int cmsg_len; // size_t on i386; fixed so every build sees one layout
    int cmsg_level;
    int cmsg_type;
};

// SCM_CREDENTIALS and SO_PEERCRED.
struct ucred {
    unsigned int pid;
    unsigned int uid;
    unsigned int gid;
};

// SO_LINGER: linger on close for l_linger seconds when l_onoff.
struct linger {
    int l_onoff;
    int l_linger;
};

#ifdef __cplusplus
}
#endif

// Control-message arithmetic.
#define CMSG_ALIGN(len) (((len) + sizeof(long) - 1) & ~(sizeof(long) - 1))
#define CMSG_DATA(cmsg) ((unsigned char *)(cmsg) + CMSG_ALIGN(sizeof(struct cmsghdr)))
#define CMSG_SPACE(len) (CMSG_ALIGN(sizeof(struct cmsghdr)) + CMSG_ALIGN(len))
#define CMSG_LEN(len) (CMSG_ALIGN(sizeof(struct cmsghdr)) + (len))
#define __CMSG_FIRSTHDR(ctl, len)                                                                                      \
    ((len) >= sizeof(struct cmsghdr) ? (struct cmsghdr *)(ctl) : (struct cmsghdr *)0)
#define CMSG_FIRSTHDR(msg) __CMSG_FIRSTHDR((msg)->msg_control, (msg)->msg_controllen)
#define CMSG_OK(mhdr, cmsg)                                                                                            \
    ((cmsg)->cmsg_len >= sizeof(struct cmsghdr) &&                                                                     \
     (cmsg)->cmsg_len <= (unsigned long)((mhdr)->msg_controllen - ((char *)(cmsg) - (char *)(mhdr)->msg_control)))

// The record after `cmsg` in a buffer of `size` bytes at `ctl`, or none.
static inline struct cmsghdr *__cmsg_nxthdr(void *ctl, __SIZE_TYPE__ size, struct cmsghdr *cmsg)
{
    struct cmsghdr *next = (struct cmsghdr *)((unsigned char *)cmsg + CMSG_ALIGN(cmsg->cmsg_len));
    if ((unsigned long)((char *)(next + 1) - (char *)ctl) > size)
        return (struct cmsghdr *)0;
    return next;
}
#define CMSG_NXTHDR(mhdr, cmsg) __cmsg_nxthdr((mhdr)->msg_control, (mhdr)->msg_controllen, (cmsg))

// Address families (protocol families carry the same numbers).
#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_LOCAL 1
#define AF_INET 2
#define AF_AX25 3
#define AF_IPX 4
#define AF_APPLETALK 5
#define AF_NETROM 6
#define AF_BRIDGE 7
#define AF_ATMPVC 8
#define AF_X25 9
#define AF_INET6 10
#define AF_ROSE 11
#define AF_DECnet 12
#define AF_NETBEUI 13
#define AF_SECURITY 14
#define AF_KEY 15
#define AF_NETLINK 16
#define AF_ROUTE AF_NETLINK
#define AF_PACKET 17
#define AF_ASH 18
#define AF_ECONET 19
#define AF_ATMSVC 20
#define AF_RDS 21
#define AF_SNA 22
#define AF_IRDA 23
#define AF_PPPOX 24
#define AF_WANPIPE 25
#define AF_LLC 26
#define AF_CAN 29
#define AF_TIPC 30
#define AF_BLUETOOTH 31
#define AF_IUCV 32
#define AF_RXRPC 33
#define AF_ISDN 34
#define AF_PHONET 35
#define AF_IEEE802154 36
#define AF_CAIF 37
#define AF_ALG 38
#define AF_NFC 39
#define AF_VSOCK 40
#define AF_MAX 41

#define PF_UNSPEC AF_UNSPEC
#define PF_UNIX AF_UNIX
#define PF_LOCAL AF_LOCAL
#define PF_INET AF_INET
#define PF_INET6 AF_INET6
#define PF_NETLINK AF_NETLINK
#define PF_ROUTE AF_ROUTE
#define PF_PACKET AF_PACKET
#define PF_KEY AF_KEY
#define PF_BLUETOOTH AF_BLUETOOTH
#define PF_MAX AF_MAX

// Socket types; the bits above the low four of socket()'s type argument
// may only be these two creation flags.
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_DCCP 6
#define SOCK_PACKET 10
#define SOCK_MAX (SOCK_PACKET + 1)
#define SOCK_TYPE_MASK 0xf
#define SOCK_CLOEXEC 0x80000  // O_CLOEXEC
#define SOCK_NONBLOCK 0x800   // O_NONBLOCK

// Message flags of send, receive and msg_flags.
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_TRYHARD 0x4
#define MSG_CTRUNC 0x8
#define MSG_PROBE 0x10
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_FIN 0x200
#define MSG_SYN 0x400
#define MSG_CONFIRM 0x800
#define MSG_RST 0x1000
#define MSG_ERRQUEUE 0x2000
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
#define MSG_WAITFORONE 0x10000
#define MSG_SENDPAGE_NOTLAST 0x20000
#define MSG_EOF MSG_FIN
#define MSG_FASTOPEN 0x20000000
#define MSG_CMSG_CLOEXEC 0x40000000

// Option levels.
#define SOL_IP 0
#define SOL_SOCKET 1
#define SOL_TCP 6
#define SOL_UDP 17
#define SOL_IPV6 41
#define SOL_ICMPV6 58
#define SOL_RAW 255
#define SOL_PACKET 263
#define SOL_NETLINK 270

// SOL_SOCKET options.
#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_DONTROUTE 5
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_OOBINLINE 10
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_LINGER 13
#define SO_BSDCOMPAT 14
#define SO_REUSEPORT 15
#define SO_PASSCRED 16
#define SO_PEERCRED 17
#define SO_RCVLOWAT 18
#define SO_SNDLOWAT 19
#define SO_RCVTIMEO 20
#define SO_SNDTIMEO 21
#define SO_SECURITY_AUTHENTICATION 22
#define SO_SECURITY_ENCRYPTION_TRANSPORT 23
#define SO_SECURITY_ENCRYPTION_NETWORK 24
#define SO_BINDTODEVICE 25
#define SO_ATTACH_FILTER 26
#define SO_GET_FILTER SO_ATTACH_FILTER
#define SO_DETACH_FILTER 27
#define SO_PEERNAME 28
#define SO_TIMESTAMP 29
#define SO_ACCEPTCONN 30
#define SO_PEERSEC 31
#define SO_SNDBUFFORCE 32
#define SO_RCVBUFFORCE 33
#define SO_PASSSEC 34
#define SO_TIMESTAMPNS 35
#define SO_MARK 36
#define SO_TIMESTAMPING 37
#define SO_PROTOCOL 38
#define SO_DOMAIN 39
#define SO_RXQ_OVFL 40
#define SO_WIFI_STATUS 41
#define SO_PEEK_OFF 42
#define SO_NOFCS 43
#define SO_LOCK_FILTER 44
#define SO_SELECT_ERR_QUEUE 45
#define SO_BUSY_POLL 46
#define SO_MAX_PACING_RATE 47
#define SO_BPF_EXTENSIONS 48

// SOL_SOCKET control-message types.
#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2
#define SCM_TIMESTAMP SO_TIMESTAMP
#define SCM_TIMESTAMPNS SO_TIMESTAMPNS
#define SCM_TIMESTAMPING SO_TIMESTAMPING
#define SCM_WIFI_STATUS SO_WIFI_STATUS
#define SCM_MAX_FD 253

// SO_TIMESTAMPING request bits.
#define SOF_TIMESTAMPING_TX_HARDWARE 0x01
#define SOF_TIMESTAMPING_TX_SOFTWARE 0x02
#define SOF_TIMESTAMPING_RX_HARDWARE 0x04
#define SOF_TIMESTAMPING_RX_SOFTWARE 0x08
#define SOF_TIMESTAMPING_SOFTWARE 0x10
#define SOF_TIMESTAMPING_SYS_HARDWARE 0x20
#define SOF_TIMESTAMPING_RAW_HARDWARE 0x40
#define SOF_TIMESTAMPING_MASK 0x7f

// shutdown() directions.
#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

// Largest listen() backlog by default (net.core.somaxconn).
#define SOMAXCONN 128

// socketcall() call numbers.
#define SYS_SOCKET 1
#define SYS_BIND 2
#define SYS_CONNECT 3
#define SYS_LISTEN 4
#define SYS_ACCEPT 5
#define SYS_GETSOCKNAME 6
#define SYS_GETPEERNAME 7
#define SYS_SOCKETPAIR 8
#define SYS_SEND 9
#define SYS_RECV 10
#define SYS_SENDTO 11
#define SYS_RECVFROM 12
#define SYS_SHUTDOWN 13
#define SYS_SETSOCKOPT 14
#define SYS_GETSOCKOPT 15
#define SYS_SENDMSG 16
#define SYS_RECVMSG 17
#define SYS_ACCEPT4 18
#define SYS_RECVMMSG 19
#define SYS_SENDMMSG 20

#if defined(__cplusplus) && !defined(TOVIX_HOST) && defined(__i386__)
static_assert(sizeof(struct sockaddr) == 16);
static_assert(sizeof(struct sockaddr_storage) == 128);
static_assert(sizeof(struct msghdr) == 28);
static_assert(__builtin_offsetof(struct msghdr, msg_namelen) == 4);
static_assert(__builtin_offsetof(struct msghdr, msg_iov) == 8);
static_assert(__builtin_offsetof(struct msghdr, msg_iovlen) == 12);
static_assert(__builtin_offsetof(struct msghdr, msg_control) == 16);
static_assert(__builtin_offsetof(struct msghdr, msg_controllen) == 20);
static_assert(__builtin_offsetof(struct msghdr, msg_flags) == 24);
static_assert(sizeof(struct mmsghdr) == 32);
static_assert(__builtin_offsetof(struct mmsghdr, msg_len) == 28);
static_assert(sizeof(struct cmsghdr) == 12);
static_assert(sizeof(struct ucred) == 12);
static_assert(sizeof(struct linger) == 8);
#endif
#ifdef __cplusplus
static_assert(SOL_TCP == 6 && SOL_UDP == 17, "socket option levels");
static_assert(MSG_FASTOPEN == 0x20000000, "MSG_FASTOPEN");
#endif
