// HIPPI frames: the framing-protocol words, the link-encapsulation header
// with switch and station addresses, then a SNAP part naming the
// EtherType: 40 bytes in all.
#pragma once

#include <cstddef>
#include <cstdint>

#define HIPPI_ALEN 6
#define HIPPI_HLEN 40
#define HIPPI_DATA_LEN 65280
#define HIPPI_EXTENDED_SAP 0xAA
#define HIPPI_UI_CMD 0x03
#define HIPPI_FP_FIXED 0x04800018 // the framing protocol's fixed word
#define HIPPI_ADDR_TYPE_IEEE 2    // destination and source address type

struct hippi_fp_hdr {
    uint32_t fixed;   // network order
    uint32_t d2_size; // payload length + 8, network order
};

// Byte 8 is, from its high bit down, fc (3 bits), double_wide (1) and
// message_type (4); byte 12 is dest_addr_type then src_addr_type, a
// nibble each.  The bit-fields list them low bit first.
struct hippi_le_hdr {
    uint8_t message_type : 4;
    uint8_t double_wide : 1;
    uint8_t fc : 3;
    uint8_t dest_switch_addr[3];
    uint8_t src_addr_type : 4;
    uint8_t dest_addr_type : 4;
    uint8_t src_switch_addr[3];
    uint16_t reserved;
    uint8_t daddr[HIPPI_ALEN];
    uint16_t locally_administered;
    uint8_t saddr[HIPPI_ALEN];
};

struct hippi_snap_hdr {
    uint8_t dsap;
    uint8_t ssap;
    uint8_t ctrl;
    uint8_t oui[3];
    uint16_t ethertype; // network order
};

struct hippi_hdr {
    struct hippi_fp_hdr fp;
    struct hippi_le_hdr le;
    struct hippi_snap_hdr snap;
};

static_assert(sizeof(struct hippi_fp_hdr) == 8);
static_assert(sizeof(struct hippi_le_hdr) == 24);
static_assert(sizeof(struct hippi_snap_hdr) == 8);
static_assert(sizeof(struct hippi_hdr) == HIPPI_HLEN);
static_assert(offsetof(struct hippi_hdr, le) == 8);
static_assert(offsetof(struct hippi_hdr, le.dest_switch_addr) == 9);
static_assert(offsetof(struct hippi_hdr, le.src_switch_addr) == 13);
static_assert(offsetof(struct hippi_hdr, le.reserved) == 16);
static_assert(offsetof(struct hippi_hdr, le.daddr) == 18);
static_assert(offsetof(struct hippi_hdr, le.saddr) == 26);
static_assert(offsetof(struct hippi_hdr, snap) == 32);
