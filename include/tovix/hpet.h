// HPET blocks offered to user programs through /dev/hpet.
//
// A block is registered once, by the x86 platform code for its own block
// (with the comparators it keeps for the tick and the CMOS emulation
// marked reserved) or by the ACPI driver for a "PNP0103" device, and stays
// for the system's lifetime.  Each open of /dev/hpet takes the next free
// comparator over all blocks; reserved ones count as permanently open.
//
// `hpet_mutex` serialises opens and ioctls; `hpet_lock` (interrupts off)
// guards the flags, the expiry count and comparator programming against
// the interrupt handler.
#pragma once

#include <tovix/types.h>
#include <tovix/wait.h>
#include <uapi/tovix/hpet.h>

#ifndef __iomem
#define __iomem
#endif

struct clocksource;
struct fasync_struct;

// One comparator's registers, 32 bytes each from offset 0x100.
struct hpet_timer_regs {
    u64 hpet_config;  // configuration (low word) and allowed routes (high word)
    u64 hpet_compare; // comparator value
    u64 hpet_fsb[2];  // FSB route, then reserved
};
static_assert(sizeof(struct hpet_timer_regs) == 32);

// The general registers of a block; comparators follow.
struct hpet_regs {
    u64 hpet_cap;    // capabilities; the upper word is the period in fs
    u64 res0;
    u64 hpet_config; // bit 0 enables the counter
    u64 res1;
    u64 hpet_isr;    // interrupt status, a bit per comparator
    u64 res2[25];
    u64 hpet_mc;     // main counter
    u64 res3;
    struct hpet_timer_regs hpet_timers[];
};
static_assert(__builtin_offsetof(struct hpet_regs, hpet_config) == 0x10);
static_assert(__builtin_offsetof(struct hpet_regs, hpet_isr) == 0x20);
static_assert(__builtin_offsetof(struct hpet_regs, hpet_mc) == 0xf0);
static_assert(__builtin_offsetof(struct hpet_regs, hpet_timers) == 0x100);

// Comparator configuration bits this driver uses.
constexpr u32 Tn_INT_TYPE_CNF_MASK = 0x0002;     // level-triggered
constexpr u32 Tn_INT_ENB_CNF_MASK = 0x0004;      // interrupt enable
constexpr u32 Tn_TYPE_CNF_MASK = 0x0008;         // periodic mode
constexpr u32 Tn_PER_INT_CAP_MASK = 0x0010;      // periodic capable
constexpr u32 Tn_VAL_SET_CNF_MASK = 0x0040;      // next write sets the period's accumulator
constexpr u32 Tn_32MODE_CNF_MASK = 0x0100;       // force 32-bit mode
constexpr u32 Tn_INT_ROUTE_CNF_MASK = 0x3e00;    // interrupt route
constexpr unsigned int Tn_INT_ROUTE_CNF_SHIFT = 9;

// What the registering caller fills in.
struct hpet_data {
    unsigned long hd_phys_address;
    void __iomem *hd_address; // mapped registers
    unsigned short hd_nirqs;  // interrupts, one per comparator
    unsigned int hd_state;    // bit i: comparator i is the platform's
    unsigned int hd_irq[32];
};

struct hpets;

// One comparator.
struct hpet_dev {
    struct hpets *hd_hpets;
    struct hpet_regs __iomem *hd_hpet;
    struct hpet_timer_regs __iomem *hd_timer;
    unsigned long hd_ireqfreq; // period in counter ticks; 0: none set
    unsigned long hd_irqdata;  // expiries since the last read
    wait_queue_head_t hd_waitqueue;
    struct fasync_struct *hd_async_queue;
    unsigned int hd_flags;     // HPET_OPEN, HPET_IE, HPET_PERIODIC, HPET_SHARED_IRQ
    unsigned int hd_irq;       // the interrupt requested while enabled
    unsigned int hd_hdwirq;    // the interrupt routed to the comparator; 0: none
    char hd_name[7];           // "hpet%d" with the comparator's index
};

constexpr unsigned int HPET_OPEN = 0x1;
constexpr unsigned int HPET_IE = 0x2;
constexpr unsigned int HPET_PERIODIC = 0x4;
constexpr unsigned int HPET_SHARED_IRQ = 0x8;

// One registered block.
struct hpets {
    struct hpets *hp_next; // registration order
    struct hpet_regs __iomem *hp_hpet;
    unsigned long hp_hpet_phys;
    struct clocksource *hp_clocksource; // none in this system
    u64 hp_tick_freq;                   // counter ticks per second
    unsigned long hp_delta;             // ticks a comparator write needs to land ahead
    unsigned int hp_ntimer;
    unsigned int hp_which;              // block number from 0
    struct hpet_dev hp_dev[];
};

extern "C" {
// Registers a block: 0 (also for a block already known), -ENOMEM, or
// -ENODEV when the interrupts do not match the comparators.
int hpet_alloc(struct hpet_data *hdp);
// Hands the platform block's free comparators to hpet_alloc; id is the
// capabilities word.
void hpet_reserve_platform_timers(unsigned int id);
}
