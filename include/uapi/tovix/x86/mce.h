// The machine-check record as user space sees it (/dev/mcelog, the
// decoder chain and the firmware error-record store), the in-memory log
// that holds such records, and the requests of /dev/mcelog.
//
// Field order and widths are the user interface: little-endian, each
// field directly after the previous one, no padding (88 bytes).
#pragma once

#include <tovix/types.h>

// One machine-check event.
struct mce {
    __u64 status;     // bank STATUS (bank 128: thermal event status)
    __u64 misc;       // bank MISC or 0
    __u64 addr;       // bank ADDR or 0, masked to its valid granularity
    __u64 mcgstatus;  // IA32_MCG_STATUS at capture
    __u64 ip;         // interrupted instruction pointer, 0 if none
    __u64 tsc;        // time-stamp counter at capture
    __u64 time;       // wall-clock seconds at capture
    __u8 cpuvendor;   // vendor number of the boot processor
    __u8 inject_flags; // set by an error injector
    __u16 pad;
    __u32 cpuid;      // CPUID leaf 1 EAX
    __u8 cs;          // interrupted code segment selector
    __u8 bank;        // bank number; 128 for thermal events
    __u8 cpu;         // logical CPU number, low 8 bits
    __u8 finished;    // 1 once completely written into the log
    __u32 extcpu;     // logical CPU number
    __u32 socketid;   // physical package id
    __u32 apicid;     // initial APIC id
    __u64 mcgcap;     // IA32_MCG_CAP
};

static_assert(sizeof(struct mce) == 88, "the machine-check record is 88 bytes");
static_assert(__builtin_offsetof(struct mce, cpuvendor) == 56 && __builtin_offsetof(struct mce, cpuid) == 60 &&
              __builtin_offsetof(struct mce, cs) == 64 && __builtin_offsetof(struct mce, finished) == 67 &&
              __builtin_offsetof(struct mce, extcpu) == 68 && __builtin_offsetof(struct mce, mcgcap) == 80,
              "the machine-check record's fields sit where user space reads them");

#define MCE_LOG_LEN       32
#define MCE_LOG_SIGNATURE "MACHINECHECK"
#define MCE_OVERFLOW      0 // bit of `flags`: a record was dropped, the log being full

// Bank number of thermal events.
#define MCE_THERMAL_BANK 128

// The in-memory log.
struct mce_log {
    char signature[12]; // "MACHINECHECK", no terminating zero
    __u32 len;          // MCE_LOG_LEN
    __u32 next;         // index of the next free entry
    __u32 flags;        // bit MCE_OVERFLOW
    __u32 recordlen;    // sizeof(struct mce)
    struct mce entry[MCE_LOG_LEN];
};

// Requests of /dev/mcelog (type 'M', read, one int at the argument).
#define MCE_GET_RECORD_LEN   0x80044D01u // -> 88
#define MCE_GET_LOG_LEN      0x80044D02u // -> 32
#define MCE_GETCLEAR_FLAGS   0x80044D03u // -> old flags, replaced by 0

// The character device.
#define MCELOG_MINOR 227
