// Interface records and flags of the user ABI (i386): the interface
// request, the interface list and the device map of the SIOC*IF* ioctls.
// Shared with user space.
#pragma once

#include <uapi/tovix/socket.h>

#define IFNAMSIZ 16
#define IFALIASZ 256

// Interface flags (SIOCGIFFLAGS / SIOCSIFFLAGS).
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_NOTRAILERS 0x20
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MASTER 0x400
#define IFF_SLAVE 0x800
#define IFF_MULTICAST 0x1000
#define IFF_PORTSEL 0x2000
#define IFF_AUTOMEDIA 0x4000
#define IFF_DYNAMIC 0x8000
#define IFF_LOWER_UP 0x10000
#define IFF_DORMANT 0x20000
#define IFF_ECHO 0x40000
#define IFF_VOLATILE                                                                                                   \
    (IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER | IFF_SLAVE | IFF_RUNNING |                 \
     IFF_LOWER_UP | IFF_DORMANT)

// Operational states (RFC 2863) and link modes.
enum {
    IF_OPER_UNKNOWN,
    IF_OPER_NOTPRESENT,
    IF_OPER_DOWN,
    IF_OPER_LOWERLAYERDOWN,
    IF_OPER_TESTING,
    IF_OPER_DORMANT,
    IF_OPER_UP,
};
enum {
    IF_LINK_MODE_DEFAULT,
    IF_LINK_MODE_DORMANT,
};

#ifdef __cplusplus
extern "C" {
#endif

// Device map (SIOCGIFMAP / SIOCSIFMAP).
struct ifmap {
    unsigned long mem_start;
    unsigned long mem_end;
    unsigned short base_addr;
    unsigned char irq;
    unsigned char dma;
    unsigned char port;
};

// Interface request: a device name, then one value chosen by the command.
struct ifreq {
    union {
        char ifrn_name[IFNAMSIZ]; // the last byte is forced to NUL
    } ifr_ifrn;
    union {
        struct sockaddr ifru_addr;
        struct sockaddr ifru_dstaddr;
        struct sockaddr ifru_broadaddr;
        struct sockaddr ifru_netmask;
        struct sockaddr ifru_hwaddr;
        short ifru_flags;
        int ifru_ivalue;
        int ifru_mtu;
        struct ifmap ifru_map;
        char ifru_slave[IFNAMSIZ];
        char ifru_newname[IFNAMSIZ];
        void *ifru_data;
    } ifr_ifru;
};

#define ifr_name ifr_ifrn.ifrn_name
#define ifr_hwaddr ifr_ifru.ifru_hwaddr
#define ifr_addr ifr_ifru.ifru_addr
#define ifr_dstaddr ifr_ifru.ifru_dstaddr
#define ifr_broadaddr ifr_ifru.ifru_broadaddr
#define ifr_netmask ifr_ifru.ifru_netmask
#define ifr_flags ifr_ifru.ifru_flags
#define ifr_metric ifr_ifru.ifru_ivalue
#define ifr_mtu ifr_ifru.ifru_mtu
#define ifr_map ifr_ifru.ifru_map
#define ifr_slave ifr_ifru.ifru_slave
#define ifr_data ifr_ifru.ifru_data
#define ifr_ifindex ifr_ifru.ifru_ivalue
#define ifr_bandwidth ifr_ifru.ifru_ivalue
#define ifr_qlen ifr_ifru.ifru_ivalue
#define ifr_newname ifr_ifru.ifru_newname

// Interface list (SIOCGIFCONF): a buffer of ifreq records, or a null
// buffer to ask for the size.
struct ifconf {
    int ifc_len;
    union {
        char *ifcu_buf;
        struct ifreq *ifcu_req;
    } ifc_ifcu;
};

#define ifc_buf ifc_ifcu.ifcu_buf
#define ifc_req ifc_ifcu.ifcu_req

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus) && !defined(TOVIX_HOST) && defined(__i386__)
static_assert(sizeof(struct ifmap) == 16);
static_assert(__builtin_offsetof(struct ifmap, base_addr) == 8);
static_assert(__builtin_offsetof(struct ifmap, port) == 12);
static_assert(sizeof(struct ifreq) == 32);
static_assert(__builtin_offsetof(struct ifreq, ifr_ifru) == 16);
static_assert(sizeof(struct ifconf) == 8);
#endif
