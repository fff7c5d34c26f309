// ARP as user space sees it: hardware types, opcodes, the packet header
// that follows the link-layer header, and the record of the SIOCSARP,
// SIOCGARP and SIOCDARP requests.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/types.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/socket.h>

// Hardware types (device `type`, `ar_hrd`).  ARPHRD_ETHER and
// ARPHRD_LOOPBACK come with the Ethernet header.
#define ARPHRD_NETROM 0
#define ARPHRD_AX25 3
#define ARPHRD_IEEE802 6
#define ARPHRD_DLCI 15
#define ARPHRD_IEEE1394 24
#define ARPHRD_INFINIBAND 32
#define ARPHRD_ROSE 270
#define ARPHRD_FDDI 774
#define ARPHRD_IPGRE 778
#define ARPHRD_HIPPI 780
#define ARPHRD_NONE 0xFFFE
#define ARPHRD_VOID 0xFFFF
// The types IPv6 configures by kind.
#define ARPHRD_ARCNET 7
#define ARPHRD_TUNNEL 768
#define ARPHRD_TUNNEL6 769
#define ARPHRD_SIT 776
#define ARPHRD_IEEE802154 804
#define ARPHRD_6LOWPAN 825

// Protocol type carried by AX.25 and NET/ROM devices.
#define AX25_P_IP 0xCC

// Opcodes.
#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2

// Fixed part of an ARP packet, network byte order.  The addresses follow:
// sender hardware, sender IPv4, target hardware (absent on IEEE 1394),
// target IPv4.
struct arphdr {
    __be16 ar_hrd;
    __be16 ar_pro;
    unsigned char ar_hln;
    unsigned char ar_pln;
    __be16 ar_op;
};
static_assert(sizeof(struct arphdr) == 8);

// arp_flags.
#define ATF_COM 0x02         // complete: the hardware address is valid
#define ATF_PERM 0x04        // permanent
#define ATF_PUBL 0x08        // publish (proxy)
#define ATF_USETRAILERS 0x10 // unused
#define ATF_NETMASK 0x20     // arp_netmask is given
#define ATF_DONTPUB 0x40     // do not answer

struct arpreq {
    struct sockaddr arp_pa; // protocol address, AF_INET
    struct sockaddr arp_ha; // sa_family: hardware type
    int arp_flags;
    struct sockaddr arp_netmask;
    char arp_dev[16];
};
static_assert(sizeof(struct arpreq) == 68);
