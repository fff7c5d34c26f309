// Ethernet frame layout and the EtherType numbers the system uses.
#pragma once

#include <cstdint>

#define ETH_ALEN 6        // octets in one address
#define ETH_HLEN 14       // octets in the header
#define ETH_ZLEN 60       // shortest frame without the check sum
#define ETH_DATA_LEN 1500 // largest payload
#define ETH_FRAME_LEN 1514
#define ETH_FCS_LEN 4

#define ETH_P_LOOP 0x0060
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_8021Q 0x8100
#define ETH_P_IPV6 0x86DD
#define ETH_P_PPP_SES 0x8864
#define ETH_P_MPLS_UC 0x8847
#define ETH_P_MPLS_MC 0x8848
#define ETH_P_8021AD 0x88A8
#define ETH_P_802_EX1 0x88B5 // local experimental
#define ETH_P_FCOE 0x8906
#define ETH_P_TEB 0x6558
#define ETH_P_802_3_MIN 0x0600 // smaller type fields are 802.3 lengths
#define ETH_P_802_3 0x0001
#define ETH_P_ALL 0x0003
#define ETH_P_802_2 0x0004

#define ARPHRD_ETHER 1
#define ARPHRD_LOOPBACK 772

struct ethhdr {
    unsigned char h_dest[ETH_ALEN];
    unsigned char h_source[ETH_ALEN];
    uint16_t h_proto; // network order
} __attribute__((packed));

static_assert(sizeof(struct ethhdr) == 14);
