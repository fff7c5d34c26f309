// The arithmetic of AGP mode negotiation and of the AGP 3.5 isochronous
// split: pure functions over register values, shared by the kernel
// (mode.cpp and isoch.cpp, which read and write the devices and log) and
// the host tests.  Nothing here touches a device or prints; what the
// negotiation has to say is handed back as notes, in the order it met
// them, for the caller to log.
#pragma once

#include <tovix/types.h>

// Status and command bits of an AGP capability (AGPSTAT and AGPCMD share
// the layout).  The rate field's bits mean 1x/2x/4x in AGP 2 form and
// 4x/8x in AGP 3 form.
constexpr u32 AGPSTAT2_1X = 1u << 0;
constexpr u32 AGPSTAT2_2X = 1u << 1;
constexpr u32 AGPSTAT2_4X = 1u << 2;
constexpr u32 AGPSTAT3_4X = 1u << 0;
constexpr u32 AGPSTAT3_8X = 1u << 1;
constexpr u32 AGPSTAT3_RSVD = 1u << 2;
constexpr u32 AGPSTAT_RATE_MASK = 0x7;
constexpr u32 AGPSTAT_AGP3 = 1u << 3; // AGPSTAT_MODE_3_0 of the core's header
constexpr u32 AGPSTAT_FW = 1u << 4;
constexpr u32 AGPSTAT_AGP_ENABLE = 1u << 8;
constexpr u32 AGPSTAT_SBA = 1u << 9;
constexpr int AGPSTAT_CAL_SHIFT = 10;
constexpr u32 AGPSTAT_CAL_MASK = 7u << AGPSTAT_CAL_SHIFT;
constexpr int AGPSTAT_ARQSZ_SHIFT = 13;
constexpr u32 AGPSTAT_ARQSZ_MASK = 7u << AGPSTAT_ARQSZ_SHIFT;
constexpr int AGPSTAT_RQ_SHIFT = 24;
constexpr u32 AGPSTAT_RQ_MASK = 0xFFu << AGPSTAT_RQ_SHIFT;
// Isochronous support (AGPSTAT of an AGP 3.5 bridge).
constexpr u32 AGPSTAT_ISOCH = 1u << 17;
// AGPCTRL: calibration cycles off, for an AGP 3.0 bridge run in AGP 2 form.
constexpr u32 AGPCTRL_CAL_OFF = 1u << 9;

// What the negotiation has to report.  `a` and `b` are the numbers its
// line shows.
enum agp_mode_note_kind {
    AGP_NOTE_RESERVED = 1,      // a: the reserved bits, b: the request as given
    AGP_NOTE_BRIDGE_ONLY_X4,    // AGP 2 bridge reports 4x alone
    AGP_NOTE_BRIDGE_ONLY_X2,    // AGP 2 bridge reports 2x alone
    AGP_NOTE_RATE_X0,           // AGP 2 request without a rate: 1x
    AGP_NOTE_RATE_X0_AGP3,      // AGP 3 request without a rate: 4x
    AGP_NOTE_RATE_HIGH_AGP3,    // a: the rate asked for (field x 4); 8x
    AGP_NOTE_BROKEN_AGP2_FLAGS, // a: the request
    AGP_NOTE_BRIDGE_NO_X8,
    AGP_NOTE_CARD_NO_X8,
};

struct agp_mode_note {
    int kind;
    u32 a, b;
};

// At most one note of each kind, so this never overflows.
struct agp_mode_notes {
    unsigned int count;
    struct agp_mode_note note[10];
};

// The bridge's isochronous budget.
struct agp_isoch_target {
    u32 maxbw; // NISTAT bits 16-23
    u32 n;     // NISTAT bits 8-15
    u32 y;     // NISTAT bits 6-7
    u32 rq;    // AGPSTAT bits 24-31
};

struct agp_isoch_master {
    u32 maxbw, n, y; // from its NISTAT; n and y are replaced by the split
    u32 rq;          // the split's request-queue slots
};

// Why an isochronous split failed.
enum agp_isoch_error {
    AGP_ISOCH_OK = 0,
    AGP_ISOCH_NO_BANDWIDTH = 1, // sum of maxbw above the bridge's
    AGP_ISOCH_NO_TRANSACTIONS,  // sum of n above the bridge's
    AGP_ISOCH_NO_SLOTS,         // request-queue slots above the bridge's
};

extern "C" {

// The negotiated status: request-queue depth and fast writes merged over
// the request, the bridge and the card, then the AGP 3 rules (`agp3`,
// the bridge runs in AGP 3.0 mode) or the AGP 2 rules, each with the
// bridge's errata (`flags`: 1 no fast writes, 2 no side-band addressing,
// 4 the lowest rate).  `notes` (may be null) collects the lines to log.
u32 agp_mode_negotiate(u32 requested, u32 bridge_agpstat, u32 vga_agpstat, bool agp3, int errata,
                       struct agp_mode_notes *notes);

// The AGP rate a command means, as logged: 4x or 8x from the field in AGP
// 3 form, the field itself in AGP 2 form.
unsigned int agp_mode_command_rate(u32 command, bool agp3);

// Stable order of `count` masters by ascending `maxbw`: order[i] is the
// index of the i-th; equal values keep their given order.
void agp_isoch_order(const struct agp_isoch_master *masters, unsigned int count, unsigned int *order);

// First half of the isochronous pass, over masters in sorted order: the
// payload size code every device will use (the largest one), or
// AGP_ISOCH_NO_BANDWIDTH.
int agp_isoch_payload(const struct agp_isoch_target *target, const struct agp_isoch_master *masters,
                      unsigned int count, u32 *y);

// Second half, once the bridge runs with the payload code `target->y` and
// `target->n` was read again: every master's n, y and request-queue slots.
// 0, or an AGP_ISOCH_ error (the masters are then only partly filled).
int agp_isoch_split(const struct agp_isoch_target *target, struct agp_isoch_master *masters,
                    unsigned int count);

// Request-queue slots the index-th of `count` masters gets in the
// non-isochronous share of the bridge's `rq` slots.
u32 agp_isoch_fallback_rq(u32 rq, unsigned int count, unsigned int index);

} // extern "C"
