// Fibre Channel link header as it lies on the wire: the two addresses,
// then, for IPv4 and ARP, an LLC/SNAP part naming the EtherType.
#pragma once

#include <cstdint>

#define FC_ALEN 6
#define FC_HLEN 20 // address header and the LLC/SNAP part
#define FC_ID_LEN 3
#define EXTENDED_SAP 0xAA
#define UI_CMD 0x03

struct fch_hdr {
    uint8_t daddr[FC_ALEN];
    uint8_t saddr[FC_ALEN];
};

struct fcllc {
    uint8_t dsap;
    uint8_t ssap;
    uint8_t llc;
    uint8_t protid[3];
    uint16_t ethertype; // network order
};

static_assert(sizeof(struct fch_hdr) == 12);
static_assert(sizeof(struct fcllc) == 8);
static_assert(sizeof(struct fch_hdr) + sizeof(struct fcllc) == FC_HLEN);
