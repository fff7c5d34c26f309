// Traffic control as a program sees it: the request header of qdisc,
// class and filter messages, their attributes, handle arithmetic, and the
// size and rate tables a request may carry.
#pragma once

#include <tovix/types.h>

// ---- handles: major in the top 16 bits, minor in the low 16.
#define TC_H_MAJ_MASK 0xFFFF0000U
#define TC_H_MIN_MASK 0x0000FFFFU
#define TC_H_MAJ(h) ((h) & TC_H_MAJ_MASK)
#define TC_H_MIN(h) ((h) & TC_H_MIN_MASK)
#define TC_H_MAKE(maj, min) (((maj) & TC_H_MAJ_MASK) | ((min) & TC_H_MIN_MASK))
#define TC_H_UNSPEC 0U
#define TC_H_ROOT 0xFFFFFFFFU
#define TC_H_INGRESS 0xFFFFFFF1U

// ---- the request header after the netlink header.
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
static_assert(__builtin_offsetof(struct tcmsg, tcm_ifindex) == 4);
static_assert(__builtin_offsetof(struct tcmsg, tcm_handle) == 8);
static_assert(__builtin_offsetof(struct tcmsg, tcm_parent) == 12);
static_assert(__builtin_offsetof(struct tcmsg, tcm_info) == 16);

enum {
    TCA_UNSPEC,
    TCA_KIND = 1,
    TCA_OPTIONS = 2,
    TCA_STATS = 3,
    TCA_XSTATS = 4,
    TCA_RATE = 5,
    TCA_FCNT = 6,
    TCA_STATS2 = 7,
    TCA_STAB = 8,
    __TCA_MAX,
};
#define TCA_MAX (__TCA_MAX - 1)

// ---- size tables (TCA_STAB).
enum {
    TCA_STAB_UNSPEC,
    TCA_STAB_BASE = 1,
    TCA_STAB_DATA = 2,
    __TCA_STAB_MAX,
};
#define TCA_STAB_MAX (__TCA_STAB_MAX - 1)

// What a size table describes; TCA_STAB_DATA holds `tsize` u16 sizes.
struct tc_sizespec {
    __u8 cell_log;
    __u8 size_log;
    __s16 cell_align;
    __s32 overhead;
    __u32 linklayer;
    __u32 mpu;
    __u32 mtu;
    __u32 tsize;
};
static_assert(sizeof(struct tc_sizespec) == 24);
static_assert(__builtin_offsetof(struct tc_sizespec, overhead) == 4);
static_assert(__builtin_offsetof(struct tc_sizespec, tsize) == 20);

// ---- rate tables: 256 transmit times by cell after the ratespec.
enum {
    TC_LINKLAYER_UNAWARE = 0,
    TC_LINKLAYER_ETHERNET = 1,
    TC_LINKLAYER_ATM = 2,
};
#define TC_LINKLAYER_MASK 0x0F

struct tc_ratespec {
    __u8 cell_log;
    __u8 linklayer;
    __u16 overhead;
    __s16 cell_align;
    __u16 mpu;
    __u32 rate;
};
static_assert(sizeof(struct tc_ratespec) == 12);
static_assert(__builtin_offsetof(struct tc_ratespec, rate) == 8);

#define TC_RTAB_SIZE 1024

// ---- options of the fifo family and of pfifo_fast.
struct tc_fifo_qopt {
    __u32 limit;
};
static_assert(sizeof(struct tc_fifo_qopt) == 4);

// The number of bands pfifo_fast (and prio) report, and the highest
// priority their maps cover.
#define TCQ_PRIO_BANDS 16
#define TC_PRIO_MAX 15
struct tc_prio_qopt {
    int bands;
    __u8 priomap[TC_PRIO_MAX + 1];
};
static_assert(sizeof(struct tc_prio_qopt) == 20);
