// AGP mode negotiation and the AGP 3.5 isochronous set-up over functions
// of the software PCI bus: a host bridge with an AGP capability and, behind
// it, a display function and multimedia masters with their own.  Each case
// puts its functions on the bus, makes a bridge record the global
// `agp_bridge` for the negotiation, runs the enable (or the isochronous
// set-up alone), and reads back what reached every function's registers
// and the log; then it takes everything off again.
#include <tovix/agp_backend.h>
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/pci_swbus.h>
#include <tovix/string.h>

#include "../../../drivers/char/agp/agp.h"
#include "../../../drivers/char/agp/mode_calc.h"
#include "../capture.h"

#include <initializer_list>

namespace {

// Identities no driver of the system claims.
constexpr u16 VENDOR = 0x1b36;
constexpr u16 DEV_BRIDGE = 0x7a01;
constexpr u16 DEV_DISPLAY = 0x7a02;
constexpr u16 DEV_MEDIA = 0x7a03;

constexpr u32 CLASS_HOST = 0x060000;
constexpr u32 CLASS_VGA = 0x030000;
constexpr u32 CLASS_MEDIA = 0x040000;

// Where every function's AGP capability sits.
constexpr int CAP = 0x40;

constexpr unsigned int BRIDGE = PCI_DEVFN(0x10, 0);
constexpr unsigned int MASTER[] = {PCI_DEVFN(0x11, 0), PCI_DEVFN(0x12, 0), PCI_DEVFN(0x13, 0)};

constexpr u32 RQ(u32 n) { return n << AGPSTAT_RQ_SHIFT; }
constexpr u32 NISTAT(u32 maxbw, u32 n, u32 y) { return maxbw << 16 | n << 8 | y << 6; }
constexpr u32 V3_BOTH = AGPSTAT3_4X | AGPSTAT3_8X;
constexpr u32 V2_ALL = AGPSTAT2_1X | AGPSTAT2_2X | AGPSTAT2_4X;

struct agp_fn {
    u16 device;
    u32 class_code;
    bool agp; // has the capability
    u8 major, minor;
    u32 status; // AGPSTAT
    u32 nistat;
};

void build(u8 *cfg, const agp_fn &f)
{
    memset(cfg, 0, 256);
    pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, VENDOR);
    pci_swbus_cfg_put(cfg, PCI_DEVICE_ID, 2, f.device);
    pci_swbus_cfg_put(cfg, PCI_CLASS_REVISION, 4, f.class_code << 8 | 1);
    if (!f.agp)
        return;
    pci_swbus_cfg_put(cfg, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
    pci_swbus_cfg_put(cfg, PCI_CAPABILITY_LIST, 1, CAP);
    pci_swbus_cfg_put(cfg, CAP, 1, PCI_CAP_ID_AGP);
    pci_swbus_cfg_put(cfg, CAP + 2, 1, (u32)(f.major << 4 | f.minor));
    pci_swbus_cfg_put(cfg, CAP + AGPSTAT, 4, f.status);
    pci_swbus_cfg_put(cfg, CAP + AGPNISTAT, 4, f.nistat);
}

// The functions of one case on the bus, the bridge record the global one;
// all gone again at the end of the scope.
class agp_rig {
public:
    agp_rig(ktest *t, const agp_fn &bridge, const agp_fn *masters, unsigned int n, int errata) : t_(t)
    {
        u8 cfg[256];
        build(cfg, bridge);
        struct pci_dev *pdev = pci_swbus_add_function(BRIDGE, cfg, sizeof(cfg));
        if (IS_ERR_OR_NULL(pdev)) {
            ktest_fail(t, __FILE__, __LINE__, "bridge not added: %ld", PTR_ERR(pdev));
            return;
        }
        bridge_dev_ = pdev;
        for (unsigned int i = 0; i < n; i++) {
            build(cfg, masters[i]);
            pdev = pci_swbus_add_function(MASTER[i], cfg, sizeof(cfg));
            if (IS_ERR_OR_NULL(pdev)) {
                ktest_fail(t, __FILE__, __LINE__, "master %u not added: %ld", i, PTR_ERR(pdev));
                return;
            }
            added_ = i + 1;
        }
        if (agp_bridge) {
            ktest_fail(t, __FILE__, __LINE__, "an AGP bridge is registered already");
            return;
        }
        br_ = agp_alloc_bridge();
        if (!br_) {
            ktest_fail(t, __FILE__, __LINE__, "no bridge record");
            return;
        }
        br_->dev = bridge_dev_;
        br_->capndx = CAP;
        br_->mode = bridge.status;
        br_->flags = errata;
        for (unsigned int i = 0; i <= added_; i++)
            pci_swbus_clear_writes(i == 0 ? BRIDGE : MASTER[i - 1]);
        ok_ = agp_bridge == br_;
        if (!ok_)
            ktest_fail(t, __FILE__, __LINE__, "the record is not the global bridge");
    }
    ~agp_rig()
    {
        if (br_)
            agp_put_bridge(br_);
        KT_EXPECT(t_, agp_bridge == nullptr);
        for (unsigned int i = added_; i > 0; i--)
            pci_swbus_remove_function(MASTER[i - 1]);
        if (bridge_dev_)
            pci_swbus_remove_function(BRIDGE);
    }
    agp_rig(const agp_rig &) = delete;
    agp_rig &operator=(const agp_rig &) = delete;

    bool ok() const { return ok_; }
    struct agp_bridge_data *bridge() { return br_; }

private:
    ktest *t_;
    struct pci_dev *bridge_dev_ = nullptr;
    unsigned int added_ = 0;
    struct agp_bridge_data *br_ = nullptr;
    bool ok_ = false;
};

u32 peek(unsigned int devfn, int where, int size) { return pci_swbus_peek(devfn, where, size); }

// Writes that reached one register of a function.
unsigned int writes_to(unsigned int devfn, int where, int size)
{
    return pci_swbus_count_writes(devfn, where, size, nullptr);
}

bool logged(const char *log, const char *text) { return text == nullptr || strstr(log, text) != nullptr; }

// ---- Negotiation: bridge and one display function, through the enable.

struct negotiation {
    const char *what;
    agp_fn bridge;
    agp_fn card;
    u32 requested;
    int errata;
    u32 command; // in every AGP function's AGPCMD; 0: none written
    const char *line1, *line2, *line3;
};

void check_negotiation(ktest *t, const negotiation &r)
{
    agp_rig rig(t, r.bridge, &r.card, 1, r.errata);
    if (!rig.ok())
        return;
    ktest_util::capture cap;
    agp_generic_enable(rig.bridge(), r.requested);
    const char *log = cap.finish();

    unsigned int bridge_writes = writes_to(BRIDGE, CAP + AGPCMD, 4);
    unsigned int card_writes = writes_to(MASTER[0], CAP + AGPCMD, 4);
    if (r.command == 0) {
        if (bridge_writes || card_writes)
            ktest_fail(t, __FILE__, __LINE__, "%s: a command was written", r.what);
    } else {
        if (bridge_writes != 1 || peek(BRIDGE, CAP + AGPCMD, 4) != r.command)
            ktest_fail(t, __FILE__, __LINE__, "%s: bridge command 0x%x (%u writes), want 0x%x", r.what,
                       peek(BRIDGE, CAP + AGPCMD, 4), bridge_writes, r.command);
        bool card_has_agp = r.card.agp;
        if (card_has_agp && (card_writes != 1 || peek(MASTER[0], CAP + AGPCMD, 4) != r.command))
            ktest_fail(t, __FILE__, __LINE__, "%s: card command 0x%x (%u writes), want 0x%x", r.what,
                       peek(MASTER[0], CAP + AGPCMD, 4), card_writes, r.command);
    }
    for (const char *line : {r.line1, r.line2, r.line3})
        if (!logged(log, line))
            ktest_fail(t, __FILE__, __LINE__, "%s: no line \"%s\" in:\n%s", r.what, line, log);
}

constexpr agp_fn v3_bridge(u32 status, u8 minor = 0)
{
    return agp_fn{DEV_BRIDGE, CLASS_HOST, true, 3, minor, AGPSTAT_AGP3 | status, 0};
}
constexpr agp_fn v2_bridge(u32 status) { return agp_fn{DEV_BRIDGE, CLASS_HOST, true, 2, 0, status, 0}; }
constexpr agp_fn card(u32 status, u8 major = 3) { return agp_fn{DEV_DISPLAY, CLASS_VGA, true, major, 0, status, 0}; }

void negotiations(ktest *t)
{
    const negotiation rows[] = {
        {"AGP 3 rate field 3", v3_bridge(V3_BOTH | RQ(16)), card(AGPSTAT_AGP3 | V3_BOTH | RQ(8)),
         AGPSTAT_AGP3 | 3 | RQ(31), 0,
         AGPSTAT_AGP3 | AGPSTAT3_8X | AGPSTAT_SBA | AGPSTAT_AGP_ENABLE | RQ(8), "AGP 3.0 bridge",
         " tried to set rate=x12. Setting to AGP3 x8 mode.", "putting AGP V3 device into 8x mode"},
        {"8x refused by the card, errata ignored", v3_bridge(V3_BOTH | AGPSTAT_FW | RQ(16)),
         card(AGPSTAT_AGP3 | AGPSTAT3_4X | AGPSTAT_FW | RQ(16)), AGPSTAT_AGP3 | AGPSTAT3_8X | AGPSTAT_FW | RQ(16), 7,
         AGPSTAT_AGP3 | AGPSTAT3_4X | AGPSTAT_FW | AGPSTAT_SBA | AGPSTAT_AGP_ENABLE | RQ(16),
         " requested AGPx8 but graphic card not capable.", "putting AGP V3 device into 4x mode", nullptr},
        {"AGP 3 rate 0", v3_bridge(V3_BOTH | RQ(4)), card(AGPSTAT_AGP3 | V3_BOTH | RQ(4)), AGPSTAT_AGP3 | RQ(4), 0,
         AGPSTAT_AGP3 | AGPSTAT3_4X | AGPSTAT_SBA | AGPSTAT_AGP_ENABLE | RQ(4),
         " tried to set rate=x0. Setting to AGP3 x4 mode.", "putting AGP V3 device into 4x mode", nullptr},
        {"errata 7 in AGP 2 form", v2_bridge(V2_ALL | AGPSTAT_FW | AGPSTAT_SBA | RQ(8)),
         card(V2_ALL | AGPSTAT_FW | AGPSTAT_SBA | RQ(8), 2), V2_ALL | AGPSTAT_FW | AGPSTAT_SBA | RQ(8), 7,
         AGPSTAT2_1X | AGPSTAT_AGP_ENABLE | RQ(8), "AGP 2.0 bridge", "putting AGP V2 device into 1x mode", nullptr},
        {"bridge claiming 4x only, 1x asked", v2_bridge(AGPSTAT2_4X | AGPSTAT_FW | RQ(8)),
         card(V2_ALL | AGPSTAT_FW | RQ(8), 2), AGPSTAT2_1X | AGPSTAT_FW | RQ(8), 0,
         AGPSTAT2_1X | AGPSTAT_AGP_ENABLE | RQ(8), "agpgart: BIOS bug. AGP bridge claims to only support x4 rate.",
         "putting AGP V2 device into 1x mode", nullptr},
        // An AGP 3.0 bridge the firmware left in AGP 2 form: no calibration
        // cycles in the command (AGPCTRL is checked below).
        {"AGP 3.0 bridge in legacy mode", agp_fn{DEV_BRIDGE, CLASS_HOST, true, 3, 0, V2_ALL | (5u << 10) | RQ(8), 0},
         card(V2_ALL | (5u << 10) | RQ(8), 2), AGPSTAT2_4X | RQ(8), 0, AGPSTAT2_4X | AGPSTAT_AGP_ENABLE | RQ(8),
         "bridge is in legacy mode, falling back to 2.x", "putting AGP V2 device into 4x mode", nullptr},
        {"8x refused by the bridge", v3_bridge(AGPSTAT3_4X | RQ(8)), card(AGPSTAT_AGP3 | V3_BOTH | RQ(8)),
         AGPSTAT_AGP3 | AGPSTAT3_8X | RQ(8), 0, AGPSTAT_AGP3 | AGPSTAT3_4X | AGPSTAT_SBA | AGPSTAT_AGP_ENABLE | RQ(8),
         " requested AGPx8 but bridge not capable.", "putting AGP V3 device into 4x mode", nullptr},
        {"AGP 2 flags in AGP 3 mode", v3_bridge(V3_BOTH | RQ(8)), card(AGPSTAT_AGP3 | V3_BOTH | RQ(8)),
         AGPSTAT3_8X | RQ(8), 0, AGPSTAT_AGP3 | AGPSTAT3_4X | AGPSTAT_SBA | AGPSTAT_AGP_ENABLE | RQ(8),
         " passes broken AGP2 flags (8000002) in AGP3 mode. Fixed.", "putting AGP V3 device into 4x mode", nullptr},
        {"reserved bits of an AGP 2 request", v2_bridge(V2_ALL | RQ(8)), card(V2_ALL | RQ(8), 2),
         0xC8 | AGPSTAT2_4X | RQ(8), 0, AGPSTAT2_4X | AGPSTAT_AGP_ENABLE | RQ(8),
         "agpgart: reserved bits set (c8) in mode 0x80000cc. Fixed.", "putting AGP V2 device into 4x mode", nullptr},
        {"AGP 2 rate 0", v2_bridge(V2_ALL | RQ(8)), card(V2_ALL | RQ(8), 2), RQ(8), 0,
         AGPSTAT2_1X | AGPSTAT_AGP_ENABLE | RQ(8), " tried to set rate=x0. Setting to x1 mode.",
         "putting AGP V2 device into 1x mode", nullptr},
        {"bridge claiming 2x only", v2_bridge(AGPSTAT2_2X | RQ(8)), card(V2_ALL | RQ(8), 2),
         AGPSTAT2_2X | AGPSTAT2_1X | RQ(8), 0, AGPSTAT2_2X | AGPSTAT_AGP_ENABLE | RQ(8),
         "agpgart: BIOS bug. AGP bridge claims to only support x2 rate. Fixing up support for x1",
         "putting AGP V2 device into 2x mode", nullptr},
        {"display function without AGP", v3_bridge(V3_BOTH | RQ(8)),
         agp_fn{DEV_DISPLAY, CLASS_VGA, false, 0, 0, 0, 0}, AGPSTAT_AGP3 | AGPSTAT3_8X | RQ(8), 0, 0,
         "agpgart: Couldn't find an AGP VGA controller.", nullptr, nullptr},
    };
    for (const negotiation &r : rows)
        check_negotiation(t, r);
}

// The legacy fall-back sets the calibration-off bit and keeps the rest of
// AGPCTRL; an AGP 3.0 bridge in AGP 3.0 mode leaves AGPCTRL alone.
void legacy_mode_control(ktest *t)
{
    for (bool legacy : {true, false}) {
        agp_fn b = legacy ? agp_fn{DEV_BRIDGE, CLASS_HOST, true, 3, 0, V2_ALL | RQ(8), 0}
                          : v3_bridge(V3_BOTH | RQ(8));
        agp_fn c = legacy ? card(V2_ALL | RQ(8), 2) : card(AGPSTAT_AGP3 | V3_BOTH | RQ(8));
        agp_rig rig(t, b, &c, 1, 0);
        if (!rig.ok())
            return;
        pci_swbus_poke(BRIDGE, CAP + AGPCTRL, 4, AGPCTRL_GTLBEN | AGPCTRL_APERENB);
        agp_generic_enable(rig.bridge(), legacy ? AGPSTAT2_4X | RQ(8) : AGPSTAT_AGP3 | AGPSTAT3_4X | RQ(8));
        u32 want = AGPCTRL_GTLBEN | AGPCTRL_APERENB | (legacy ? AGPCTRL_CAL_OFF : 0);
        KT_EXPECT_EQ(t, peek(BRIDGE, CAP + AGPCTRL, 4), want);
        KT_EXPECT_EQ(t, writes_to(BRIDGE, CAP + AGPCTRL, 4), legacy ? 1u : 0u);
    }
}

// ---- The isochronous set-up on an AGP 3.5 bridge.

constexpr agp_fn v35_bridge(u32 rq, u32 nistat, bool isoch = true)
{
    return agp_fn{DEV_BRIDGE, CLASS_HOST, true, 3, 5,
                  AGPSTAT_AGP3 | (isoch ? AGPSTAT_ISOCH : 0) | V3_BOTH | RQ(rq), nistat};
}
constexpr agp_fn master(u16 device, u32 class_code, u32 nistat, u8 major = 3, bool agp3_mode = true)
{
    return agp_fn{device, class_code, true, major, 0, (agp3_mode ? AGPSTAT_AGP3 : 0) | V3_BOTH | RQ(4), nistat};
}

u32 command_rq(unsigned int devfn) { return (peek(devfn, CAP + AGPCMD, 4) & AGPSTAT_RQ_MASK) >> AGPSTAT_RQ_SHIFT; }

// The bridge's transactions per period follow the payload size it is set
// to, as the hardware's would: 128 at code 0, halved per step.
bool bridge_nicmd_write(unsigned int, u8 *cfg, int where, int size, u32 val, void *)
{
    if (where == CAP + AGPNICMD && size == 2) {
        u32 y = (val >> 6) & 3;
        cfg[CAP + AGPNISTAT + 1] = (u8)(128u >> y);
    }
    return false;
}
const pci_swbus_hooks bridge_hooks = {bridge_nicmd_write, nullptr};

struct fallback_case {
    const char *what;
    agp_fn bridge;
    unsigned int masters;
    agp_fn m[3];
    u32 rq[3]; // each master's AGPCMD queue depth afterwards
    const char *reason;
};

// A failed isochronous pass leaves only the queue to share, in the order
// the pass put the masters in (by bandwidth), the last taking the rest.
void fallback_shares(ktest *t)
{
    const fallback_case rows[] = {
        {"three masters over 32 slots", v35_bridge(32, NISTAT(50, 32, 0)), 3,
         {master(DEV_MEDIA, CLASS_MEDIA, NISTAT(10, 0, 0)), master(DEV_DISPLAY, CLASS_VGA, NISTAT(30, 0, 0)),
          master(DEV_MEDIA, CLASS_MEDIA, NISTAT(20, 0, 0))},
         {10, 12, 10},
         "isochronous bandwidth required by AGP 3.0 devices exceeds that which is supported by the AGP 3.0 bridge!"},
        {"one master above the bridge's bandwidth", v35_bridge(28, NISTAT(40, 32, 0)), 1,
         {master(DEV_DISPLAY, CLASS_VGA, NISTAT(41, 0, 0))},
         {28},
         "isochronous bandwidth required by AGP 3.0 devices exceeds that which is supported by the AGP 3.0 bridge!"},
        {"transactions above the bridge's", v35_bridge(32, NISTAT(60, 2, 1)), 2,
         {master(DEV_DISPLAY, CLASS_VGA, NISTAT(8, 0, 1)), master(DEV_MEDIA, CLASS_MEDIA, NISTAT(8, 0, 1))},
         {16, 16},
         "number of isochronous transactions per period required by AGP 3.0 devices exceeds that which is "
         "supported by the AGP 3.0 bridge!"},
        // 16 transactions of payload code 3 would need 64 slots of a queue of
        // 32: nothing is left to share, and no count may wrap.
        {"isochronous slots above the bridge's queue", v35_bridge(32, NISTAT(60, 16, 3)), 1,
         {master(DEV_DISPLAY, CLASS_VGA, NISTAT(16, 0, 3))},
         {32},
         "number of request queue slots required by the isochronous bandwidth requested by AGP 3.0 devices "
         "exceeds the number provided by the AGP 3.0 bridge!"},
    };
    for (const fallback_case &r : rows) {
        agp_rig rig(t, r.bridge, r.m, r.masters, 0);
        if (!rig.ok())
            return;
        ktest_util::capture cap;
        int ret = agp_3_5_enable(rig.bridge());
        const char *log = cap.finish();
        if (ret != -ENODEV)
            ktest_fail(t, __FILE__, __LINE__, "%s: result %d", r.what, ret);
        for (unsigned int i = 0; i < r.masters; i++) {
            if (command_rq(MASTER[i]) != r.rq[i])
                ktest_fail(t, __FILE__, __LINE__, "%s: master %u has %u slots, want %u", r.what, i,
                           command_rq(MASTER[i]), r.rq[i]);
            // The fall-back sets no isochronous command.
            if (writes_to(MASTER[i], CAP + AGPNICMD, 2) != 0)
                ktest_fail(t, __FILE__, __LINE__, "%s: master %u NICMD written", r.what, i);
        }
        if (!logged(log, r.reason) ||
            !logged(log, "something bad happened setting up isochronous xfers; falling back to "
                         "non-isochronous xfer mode"))
            ktest_fail(t, __FILE__, __LINE__, "%s: log:\n%s", r.what, log);
    }
}

// Payload code 3 on the bridge: 16 transactions per period mean 64
// isochronous request-queue slots of its 80; the 16 others are shared.
void sixty_four_slots(ktest *t)
{
    const agp_fn masters[] = {
        master(DEV_DISPLAY, CLASS_VGA, NISTAT(16, 0, 3)), // sorted first
        master(DEV_MEDIA, CLASS_MEDIA, NISTAT(24, 0, 0)), // the most bandwidth: sorted last
    };
    agp_rig rig(t, v35_bridge(80, NISTAT(60, 128, 0)), masters, 2, 0);
    if (!rig.ok())
        return;
    KT_EXPECT_EQ(t, pci_swbus_set_hooks(BRIDGE, &bridge_hooks, nullptr), 0);
    pci_swbus_poke(MASTER[0], CAP + AGPCMD, 4, 0x00000300); // bits outside RQ stay
    ktest_util::capture cap;
    KT_EXPECT_EQ(t, agp_3_5_enable(rig.bridge()), 0);
    const char *log = cap.finish();
    pci_swbus_set_hooks(BRIDGE, nullptr, nullptr);

    // The bridge runs with the largest payload code.
    KT_EXPECT_EQ(t, (peek(BRIDGE, CAP + AGPNICMD, 2) >> 6) & 3, 3u);
    KT_EXPECT_EQ(t, (peek(BRIDGE, CAP + AGPNISTAT, 4) >> 8) & 0xFF, 16u);
    // n = maxbw / 4; the 6 transactions left over go to the last master.
    KT_EXPECT_EQ(t, peek(MASTER[0], CAP + AGPNICMD, 2), 4u << 8 | 3u << 6);
    KT_EXPECT_EQ(t, peek(MASTER[1], CAP + AGPNICMD, 2), 12u << 8 | 3u << 6);
    // 16 and 24 isochronous slots, 8 asynchronous each, and the last takes
    // the 24 isochronous slots no one asked for.
    KT_EXPECT_EQ(t, peek(MASTER[0], CAP + AGPCMD, 4), RQ(24) | 0x300);
    KT_EXPECT_EQ(t, command_rq(MASTER[1]), 56u);
    KT_EXPECT(t, !strstr(log, "falling back"));
}

// Nothing happens without isochronous support, and masters that cannot
// run behind an AGP 3.0 bridge stop the set-up before any register is
// written.
struct refusal {
    const char *what;
    agp_fn bridge;
    agp_fn master;
    const char *line;
};

void refusals(ktest *t)
{
    const refusal rows[] = {
        {"bridge without isochronous support", v35_bridge(32, NISTAT(60, 16, 0), false),
         master(DEV_DISPLAY, CLASS_VGA, NISTAT(8, 0, 0)), nullptr},
        {"AGP 2.0 master", v35_bridge(32, NISTAT(60, 16, 0)), master(DEV_DISPLAY, CLASS_VGA, NISTAT(8, 0, 0), 2),
         "woah!  AGP 2.0 device 0001:00:11.0 on secondary bus of AGP 3.5 bridge operating with AGP 3.0 electricals!"},
        {"master not in AGP 3.0 mode", v35_bridge(32, NISTAT(60, 16, 0)),
         master(DEV_DISPLAY, CLASS_VGA, NISTAT(8, 0, 0), 3, false),
         "woah!  AGP 3.x device 0001:00:11.0 not operating in AGP 3.x mode on secondary bus of AGP 3.5 bridge "
         "operating with AGP 3.0 electricals!"},
    };
    for (const refusal &r : rows) {
        agp_rig rig(t, r.bridge, &r.master, 1, 0);
        if (!rig.ok())
            return;
        ktest_util::capture cap;
        int ret = agp_3_5_enable(rig.bridge());
        const char *log = cap.finish();
        if (ret != -ENODEV)
            ktest_fail(t, __FILE__, __LINE__, "%s: result %d", r.what, ret);
        unsigned int written = pci_swbus_get_writes(BRIDGE, nullptr, 0) + pci_swbus_get_writes(MASTER[0], nullptr, 0);
        if (written)
            ktest_fail(t, __FILE__, __LINE__, "%s: %u registers written", r.what, written);
        if (!logged(log, r.line))
            ktest_fail(t, __FILE__, __LINE__, "%s: log:\n%s", r.what, log);
    }
}

// Through the enable of an AGP 3.5 bridge: the isochronous commands are
// set first, then the negotiated command goes to every AGP function (its
// queue depth replacing the split's).  A multimedia function without AGP
// is no master.
void enable_runs_isochronous_setup(ktest *t)
{
    const agp_fn masters[] = {
        master(DEV_DISPLAY, CLASS_VGA, NISTAT(16, 0, 1)),
        agp_fn{DEV_MEDIA, CLASS_MEDIA, false, 0, 0, 0, 0},
    };
    agp_rig rig(t, v35_bridge(32, NISTAT(60, 20, 1)), masters, 2, 0);
    if (!rig.ok())
        return;
    agp_generic_enable(rig.bridge(), AGPSTAT_AGP3 | AGPSTAT3_8X | RQ(32));
    // n = 16 / 2 = 8, plus the 12 left over.
    KT_EXPECT_EQ(t, peek(MASTER[0], CAP + AGPNICMD, 2), 20u << 8 | 1u << 6);
    KT_EXPECT_EQ(t, writes_to(MASTER[0], CAP + AGPNICMD, 2), 1u);
    // The bridge's status bits the negotiation does not speak of (here its
    // isochronous support) pass into the command.
    u32 command = AGPSTAT_ISOCH | AGPSTAT_AGP3 | AGPSTAT3_8X | AGPSTAT_SBA | AGPSTAT_AGP_ENABLE | RQ(4);
    KT_EXPECT_EQ(t, peek(MASTER[0], CAP + AGPCMD, 4), command);
    KT_EXPECT_EQ(t, peek(BRIDGE, CAP + AGPCMD, 4), command);
    KT_EXPECT_EQ(t, pci_swbus_get_writes(MASTER[1], nullptr, 0), 0u);
}

} // namespace

KTEST_SUITE(swb_agpmode, KTEST_CASE(negotiations), KTEST_CASE(legacy_mode_control), KTEST_CASE(fallback_shares),
            KTEST_CASE(sixty_four_slots), KTEST_CASE(refusals), KTEST_CASE(enable_runs_isochronous_setup));
