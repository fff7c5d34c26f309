// The user interface of /dev/hpet: the record the information request
// returns and the ioctl commands (type 'h').  Every layout here is part of
// the user ABI.
#pragma once

#include <tovix/types.h>

// What a program learns about the comparator it was handed: its interrupt
// frequency in Hz (0 before one is set), whether it can run periodically
// (0x10), its block and its index in the block.
struct hpet_info {
    u32 hi_ireqfreq;
    u32 hi_flags;
    u16 hi_hpet;
    u16 hi_timer;
};
static_assert(sizeof(struct hpet_info) == 12);
static_assert(__builtin_offsetof(struct hpet_info, hi_flags) == 4);
static_assert(__builtin_offsetof(struct hpet_info, hi_hpet) == 8);
static_assert(__builtin_offsetof(struct hpet_info, hi_timer) == 10);

// The periodic-capable bit of hi_flags.
constexpr unsigned int HPET_INFO_PERIODIC = 0x10;

constexpr unsigned int HPET_REQ_INTERRUPT_ON = 0x6801;  // start expiry interrupts
constexpr unsigned int HPET_REQ_INTERRUPT_OFF = 0x6802; // stop them
constexpr unsigned int HPET_REQ_INFO = 0x800c6803;      // struct hpet_info out
constexpr unsigned int HPET_REQ_PERIODIC_ON = 0x6804;   // periodic mode from the next interrupt on
constexpr unsigned int HPET_REQ_PERIODIC_OFF = 0x6805;  // back to one-shot
constexpr unsigned int HPET_REQ_SET_FREQ = 0x40046806;  // frequency in Hz, by value
