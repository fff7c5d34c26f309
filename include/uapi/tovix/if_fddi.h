// FDDI frames: frame control, the two addresses, then an 802.2 or a SNAP
// LLC part.  Packed: the LLC part starts at the odd offset 13.
#pragma once

#include <cstddef>
#include <cstdint>

#define FDDI_K_ALEN 6
#define FDDI_K_8022_HLEN 16 // frame control, addresses, 802.2 LLC
#define FDDI_K_SNAP_HLEN 21 // frame control, addresses, SNAP LLC
#define FDDI_K_SNAP_DLEN 4470 // largest payload after a SNAP header
#define FDDI_K_LLC_ZLEN 13 // frame control and the addresses

#define FDDI_FC_K_ASYNC_LLC_DEF 0x54 // frame control of an asynchronous LLC frame
#define FDDI_EXTENDED_SAP 0xAA
#define FDDI_UI_CMD 0x03
#define FDDI_8022_DSAP 0xE0 // the 802.2 service point this link layer hands on as such

struct fddi_8022_1_hdr {
    uint8_t dsap;
    uint8_t ssap;
    uint8_t ctrl;
} __attribute__((packed));

struct fddi_snap_hdr {
    uint8_t dsap;
    uint8_t ssap;
    uint8_t ctrl;
    uint8_t oui[3];
    uint16_t ethertype; // network order
} __attribute__((packed));

struct fddihdr {
    uint8_t fc;
    uint8_t daddr[FDDI_K_ALEN];
    uint8_t saddr[FDDI_K_ALEN];
    union {
        struct fddi_8022_1_hdr llc_8022_1;
        struct fddi_snap_hdr llc_snap;
    } hdr;
} __attribute__((packed));

static_assert(sizeof(struct fddi_8022_1_hdr) == 3);
static_assert(sizeof(struct fddi_snap_hdr) == 8);
static_assert(sizeof(struct fddihdr) == FDDI_K_SNAP_HLEN);
static_assert(offsetof(struct fddihdr, daddr) == 1);
static_assert(offsetof(struct fddihdr, saddr) == 7);
static_assert(offsetof(struct fddihdr, hdr) == FDDI_K_LLC_ZLEN);
static_assert(offsetof(struct fddihdr, hdr.llc_snap.ethertype) == 19);
