// AGP mode negotiation over register values: what the request, the bridge
// and the graphics card have in common, with the repairs AGP 2.x and 3.0
// requests and bridge reports need.  No device access, no printing: the
// lines to log come back as notes (mode.cpp prints them).
#include "mode_calc.h"

#include <initializer_list>

namespace {

constexpr u32 AGP2_RESERVED = 0x00FFFCC8;
constexpr u32 AGP3_RESERVED = 0x00FF00C4;

constexpr int ERRATA_FW = 1;
constexpr int ERRATA_SBA = 2;
constexpr int ERRATA_1X = 4;

void note(agp_mode_notes *notes, int kind, u32 a = 0, u32 b = 0)
{
    if (!notes || notes->count >= sizeof(notes->note) / sizeof(notes->note[0]))
        return;
    notes->note[notes->count++] = agp_mode_note{kind, a, b};
}

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }
u32 max_u32(u32 a, u32 b) { return a > b ? a : b; }

u32 field(u32 v, u32 mask, int shift) { return (v & mask) >> shift; }

u32 with_field(u32 v, u32 mask, int shift, u32 f) { return (v & ~mask) | ((f << shift) & mask); }

// A bit stays in the bridge's value only when all three offer it.
u32 keep_common(u32 bridge, u32 vga, u32 req, u32 bit)
{
    if (!((bridge & bit) && (vga & bit) && (req & bit)))
        bridge &= ~bit;
    return bridge;
}

u32 agp_v2_rules(u32 req, u32 bridge, u32 vga, int errata, agp_mode_notes *notes)
{
    if (req & AGP2_RESERVED) {
        note(notes, AGP_NOTE_RESERVED, req & AGP2_RESERVED, req);
        req &= ~AGP2_RESERVED;
    }

    // Firmware that reports only its highest rate still runs the lower ones.
    switch (bridge & AGPSTAT_RATE_MASK) {
    case AGPSTAT2_4X:
        bridge |= AGPSTAT2_2X | AGPSTAT2_1X;
        note(notes, AGP_NOTE_BRIDGE_ONLY_X4);
        break;
    case AGPSTAT2_2X:
        bridge |= AGPSTAT2_1X;
        note(notes, AGP_NOTE_BRIDGE_ONLY_X2);
        break;
    }

    // A request names one rate: the highest of those it names.
    switch (req & AGPSTAT_RATE_MASK) {
    case 0:
        req |= AGPSTAT2_1X;
        note(notes, AGP_NOTE_RATE_X0);
        break;
    case 3:
        req &= ~AGPSTAT2_1X;
        break;
    case 5:
    case 6:
    case 7:
        req &= ~(AGPSTAT2_1X | AGPSTAT2_2X);
        break;
    }

    for (u32 bit : {AGPSTAT_SBA, AGPSTAT2_4X, AGPSTAT2_2X, AGPSTAT2_1X})
        bridge = keep_common(bridge, vga, req, bit);

    if (bridge & AGPSTAT2_4X)
        bridge &= ~(AGPSTAT2_2X | AGPSTAT2_1X);
    if (bridge & AGPSTAT2_2X)
        bridge &= ~(AGPSTAT2_4X | AGPSTAT2_1X);
    if (bridge & AGPSTAT2_1X)
        bridge &= ~(AGPSTAT2_2X | AGPSTAT2_4X);

    if (errata & ERRATA_FW)
        bridge &= ~AGPSTAT_FW;
    if (errata & ERRATA_SBA)
        bridge &= ~AGPSTAT_SBA;
    if (errata & ERRATA_1X) {
        bridge &= ~(AGPSTAT2_2X | AGPSTAT2_4X);
        bridge |= AGPSTAT2_1X;
    }

    // Fast writes are not defined at 1x.
    if (bridge & AGPSTAT2_1X)
        bridge &= ~AGPSTAT_FW;
    return bridge;
}

u32 agp_v3_rules(u32 req, u32 bridge, u32 vga, int errata, agp_mode_notes *notes)
{
    if (req & AGP3_RESERVED) {
        note(notes, AGP_NOTE_RESERVED, req & AGP3_RESERVED, req);
        req &= ~AGP3_RESERVED;
    }

    u32 rate = req & AGPSTAT_RATE_MASK;
    if (rate == 0) {
        note(notes, AGP_NOTE_RATE_X0_AGP3);
        req |= AGPSTAT3_4X;
    }
    if (rate >= 3) {
        note(notes, AGP_NOTE_RATE_HIGH_AGP3, rate * 4);
        req = (req & ~AGPSTAT_RATE_MASK) | AGPSTAT3_8X;
    }

    bridge = with_field(bridge, AGPSTAT_ARQSZ_MASK, AGPSTAT_ARQSZ_SHIFT,
                        max_u32(field(bridge, AGPSTAT_ARQSZ_MASK, AGPSTAT_ARQSZ_SHIFT),
                                field(vga, AGPSTAT_ARQSZ_MASK, AGPSTAT_ARQSZ_SHIFT)));
    bridge = with_field(bridge, AGPSTAT_CAL_MASK, AGPSTAT_CAL_SHIFT,
                        min_u32(field(bridge, AGPSTAT_CAL_MASK, AGPSTAT_CAL_SHIFT),
                                field(vga, AGPSTAT_CAL_MASK, AGPSTAT_CAL_SHIFT)));
    // Side-band addressing is mandatory in AGP 3.0 mode.
    bridge |= AGPSTAT_SBA;

    if (!(req & AGPSTAT_AGP3)) {
        note(notes, AGP_NOTE_BROKEN_AGP2_FLAGS, req);
        req = (req & ~AGPSTAT_RATE_MASK) | AGPSTAT3_4X;
    }

    if (req & AGPSTAT3_8X) {
        // A side that cannot do 8x settles the matter at 4x; the errata
        // are about the faster modes and are not applied then.
        if (!(bridge & AGPSTAT3_8X) || !(vga & AGPSTAT3_8X)) {
            note(notes, !(bridge & AGPSTAT3_8X) ? AGP_NOTE_BRIDGE_NO_X8 : AGP_NOTE_CARD_NO_X8);
            bridge &= ~(AGPSTAT3_8X | AGPSTAT3_RSVD);
            bridge |= AGPSTAT3_4X;
            return bridge;
        }
        bridge &= ~(AGPSTAT3_4X | AGPSTAT3_RSVD);
    } else {
        bridge &= ~(AGPSTAT3_8X | AGPSTAT3_RSVD);
        bridge |= AGPSTAT3_4X;
    }

    if (errata & ERRATA_FW)
        bridge &= ~AGPSTAT_FW;
    if (errata & ERRATA_SBA)
        bridge &= ~AGPSTAT_SBA;
    if (errata & ERRATA_1X) {
        bridge &= ~(AGPSTAT3_8X | AGPSTAT3_RSVD);
        bridge |= AGPSTAT3_4X;
    }
    return bridge;
}

} // namespace

extern "C" {

u32 agp_mode_negotiate(u32 requested, u32 bridge_agpstat, u32 vga_agpstat, bool agp3, int errata,
                       struct agp_mode_notes *notes)
{
    u32 rq = min_u32(field(requested, AGPSTAT_RQ_MASK, AGPSTAT_RQ_SHIFT),
                     min_u32(field(bridge_agpstat, AGPSTAT_RQ_MASK, AGPSTAT_RQ_SHIFT),
                             field(vga_agpstat, AGPSTAT_RQ_MASK, AGPSTAT_RQ_SHIFT)));
    bridge_agpstat = with_field(bridge_agpstat, AGPSTAT_RQ_MASK, AGPSTAT_RQ_SHIFT, rq);

    if (!((bridge_agpstat & AGPSTAT_FW) && (vga_agpstat & AGPSTAT_FW) && (requested & AGPSTAT_FW)))
        bridge_agpstat &= ~AGPSTAT_FW;

    if (agp3)
        return agp_v3_rules(requested, bridge_agpstat, vga_agpstat, errata, notes);
    return agp_v2_rules(requested, bridge_agpstat, vga_agpstat, errata, notes);
}

unsigned int agp_mode_command_rate(u32 command, bool agp3)
{
    unsigned int rate = command & AGPSTAT_RATE_MASK;
    return agp3 ? rate * 4 : rate;
}

} // extern "C"
