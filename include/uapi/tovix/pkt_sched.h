// Option and rate records of the queueing disciplines as user space sees
// them in traffic-control messages.
#pragma once

#include <tovix/types.h>

// The number of bands pfifo_fast (and prio) report, and the highest
// priority their maps cover.
#define TCQ_PRIO_BANDS 16
#define TC_PRIO_MAX 15

// Options of pfifo_fast: its band count and the priority-to-band map.
struct tc_prio_qopt {
    int bands;
    __u8 priomap[TC_PRIO_MAX + 1];
};

// Options of the fifo family: the packet or byte limit.
struct tc_fifo_qopt {
    __u32 limit;
};

enum {
    TC_LINKLAYER_UNAWARE = 0,
    TC_LINKLAYER_ETHERNET = 1,
    TC_LINKLAYER_ATM = 2,
};
#define TC_LINKLAYER_MASK 0x0F

// A rate as user space gives it (bytes per second, 32 bits; the 64-bit
// rate travels in its own attribute).
struct tc_ratespec {
    __u8 cell_log;
    __u8 linklayer;
    __u16 overhead;
    __s16 cell_align;
    __u16 mpu;
    __u32 rate;
};

// The header of traffic-control messages (after the netlink header).
struct tcmsg {
    __u8 tcm_family;
    __u8 tcm__pad1;
    __u16 tcm__pad2;
    __s32 tcm_ifindex;
    __u32 tcm_handle;
    __u32 tcm_parent;
    __u32 tcm_info;
};

static_assert(sizeof(struct tcmsg) == 20);
static_assert(sizeof(struct tc_prio_qopt) == 20);
static_assert(sizeof(struct tc_fifo_qopt) == 4);
static_assert(sizeof(struct tc_ratespec) == 12);
