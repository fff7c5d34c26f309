// The shared filter and match registers of the Intel uncore boxes.
//
// One such register serves every counter of a box, so the events that
// need it must agree on its contents.  An event's extra configuration is
// derived at initialisation (hw_config), claimed when counters are
// assigned (get_constraint: NULL, or the empty constraint when the claim
// cannot be met) and given back when the event leaves (put_constraint).
// Where a box has several equivalent fields, an event whose first choice
// is taken moves to the next free one.
//
// Each shared register has its own raw spinlock, taken with interrupts
// disabled for every claim and for reading the value while enabling an
// event; the counts in `ref` are atomic, so releases take no lock.  A box
// of package -1 is the scratch box that validates a group: claims there
// are made afresh every time and never recorded in the event.
#include "uncore.h"

#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/pci.h>
#include <tovix/spinlock.h>

namespace {

constexpr int bits_value(u64 x, int i, int n) { return (int)((x >> (i * n)) & ((1ULL << n) - 1)); }
constexpr u64 bits_value64(u64 x, int i, int n) { return (x >> (i * n)) & ((1ULL << n) - 1); }

class er_lock {
public:
    explicit er_lock(struct intel_uncore_extra_reg *er) : er_(er), flags_(_raw_spin_lock_irqsave(&er->lock)) {}
    ~er_lock() { _raw_spin_unlock_irqrestore(&er_->lock, flags_); }
    er_lock(const er_lock &) = delete;
    er_lock &operator=(const er_lock &) = delete;

private:
    struct intel_uncore_extra_reg *er_;
    unsigned long flags_;
};

void ref_add(int v, atomic_t *ref) { (void)atomic_add_return(v, ref); }

u64 shared_reg_config(struct intel_uncore_box *box, int idx)
{
    struct intel_uncore_extra_reg *er = &box->shared_regs[idx];
    er_lock guard(er);
    return er->config;
}

// ---- QPI packet match

constexpr unsigned SNBEP_Q_Py_PCI_PMON_PKT_MATCH0 = 0x228;
constexpr unsigned SNBEP_Q_Py_PCI_PMON_PKT_MATCH1 = 0x22c;
constexpr unsigned SNBEP_Q_Py_PCI_PMON_PKT_MASK0 = 0x238;
constexpr unsigned SNBEP_Q_Py_PCI_PMON_PKT_MASK1 = 0x23c;

// ---- C-box filter fields

constexpr u64 SNBEP_CB0_MSR_PMON_BOX_FILTER = 0xd14;
constexpr u64 SNBEP_CBO_MSR_OFFSET = 0x20;
constexpr u64 SNBEP_CBO_PMON_CTL_TID_EN = 1ULL << 19;

u64 snbep_cbox_filter_mask(int fields)
{
    u64 mask = 0;
    if (fields & 0x1)
        mask |= 0x1FULL; // TID
    if (fields & 0x2)
        mask |= 0x3FC00ULL; // NID
    if (fields & 0x4)
        mask |= 0x7C0000ULL; // STATE
    if (fields & 0x8)
        mask |= 0xFF800000ULL; // OPC
    return mask;
}

u64 ivt_cbox_filter_mask(int fields)
{
    u64 mask = 0;
    if (fields & 0x1)
        mask |= 0x1FULL; // TID
    if (fields & 0x2)
        mask |= 0x1E0ULL; // LINK
    if (fields & 0x4)
        mask |= 0x7E0000ULL; // STATE
    if (fields & 0x8)
        mask |= 0xFFFFULL << 32; // NID
    if (fields & 0x10)
        mask |= 0x1FFULL << 52; // OPC
    return mask;
}

// Events (config masked with `mask` equal to `code`) and the filter
// fields they use.
struct cbox_row {
    u64 code;
    u64 mask;
    int fields;
};

constexpr cbox_row snbep_cbox_rows[] = {
    {SNBEP_CBO_PMON_CTL_TID_EN, SNBEP_CBO_PMON_CTL_TID_EN, 0x1},
    {0x0334, 0xFFFF, 0x4}, {0x0534, 0xFFFF, 0x4}, {0x0934, 0xFFFF, 0x4},
    {0x4134, 0xFFFF, 0x6}, {0x4334, 0xFFFF, 0x6}, {0x4534, 0xFFFF, 0x6}, {0x4934, 0xFFFF, 0x6},
    {0x0135, 0xFFFF, 0x8}, {0x0335, 0xFFFF, 0x8}, {0x0136, 0xFFFF, 0x8}, {0x0336, 0xFFFF, 0x8},
    {0x4135, 0xFFFF, 0xa}, {0x4335, 0xFFFF, 0xa}, {0x4136, 0xFFFF, 0xa}, {0x4336, 0xFFFF, 0xa},
    {0x4435, 0xFFFF, 0x2}, {0x4835, 0xFFFF, 0x2}, {0x4a35, 0xFFFF, 0x2}, {0x5035, 0xFFFF, 0x2},
    {0x4436, 0xFFFF, 0x2}, {0x4836, 0xFFFF, 0x2}, {0x4a36, 0xFFFF, 0x2},
    {0x4037, 0x40FF, 0x2},
};

constexpr cbox_row ivt_cbox_rows[] = {
    {SNBEP_CBO_PMON_CTL_TID_EN, SNBEP_CBO_PMON_CTL_TID_EN, 0x1},
    {0x1031, 0x10FF, 0x2},
    {0x1134, 0xFFFF, 0x4},
    {0x4134, 0xFFFF, 0xc}, {0x5134, 0xFFFF, 0xc},
    {0x0334, 0xFFFF, 0x4}, {0x0534, 0xFFFF, 0x4}, {0x0934, 0xFFFF, 0x4},
    {0x4334, 0xFFFF, 0xc}, {0x4534, 0xFFFF, 0xc}, {0x4934, 0xFFFF, 0xc},
    {0x0135, 0xFFFF, 0x10}, {0x0335, 0xFFFF, 0x10}, {0x2135, 0xFFFF, 0x10}, {0x2335, 0xFFFF, 0x10},
    {0x8135, 0xFFFF, 0x10}, {0x8335, 0xFFFF, 0x10}, {0x0136, 0xFFFF, 0x10}, {0x0336, 0xFFFF, 0x10},
    {0x2136, 0xFFFF, 0x10}, {0x2336, 0xFFFF, 0x10}, {0x8136, 0xFFFF, 0x10}, {0x8336, 0xFFFF, 0x10},
    {0x4135, 0xFFFF, 0x18}, {0x4335, 0xFFFF, 0x18}, {0x4136, 0xFFFF, 0x18}, {0x4336, 0xFFFF, 0x18},
    {0x4435, 0xFFFF, 0x8}, {0x4835, 0xFFFF, 0x8}, {0x4a35, 0xFFFF, 0x8}, {0x5035, 0xFFFF, 0x8},
    {0x4436, 0xFFFF, 0x8}, {0x4836, 0xFFFF, 0x8}, {0x4a36, 0xFFFF, 0x8}, {0x5036, 0xFFFF, 0x8},
    {0x4037, 0x40FF, 0x8},
};

template <size_t N>
int cbox_hw_config(struct intel_uncore_box *box, struct perf_event *event, const cbox_row (&rows)[N],
                   u64 (*mask_of)(int))
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    int fields = 0;
    for (const cbox_row &r : rows)
        if ((event->hw.config & r.mask) == r.code)
            fields |= r.fields;
    if (fields) {
        reg1->reg = (unsigned)(SNBEP_CB0_MSR_PMON_BOX_FILTER + SNBEP_CBO_MSR_OFFSET * (unsigned)box->pmu->pmu_idx);
        reg1->config = event->attr.config1 & mask_of(fields);
        reg1->idx = fields;
    }
    return 0;
}

// Claims every field the event uses, each one free or already holding the
// event's value; all or none.  `ref` counts the users of field i in bits
// 6i to 6i+5.
struct event_constraint *__snbep_cbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event,
                                                     u64 (*mask_of)(int))
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    struct intel_uncore_extra_reg *er = &box->shared_regs[0];
    int i, alloc = 0;

    if (reg1->idx == EXTRA_REG_NONE)
        return nullptr;
    {
        er_lock guard(er);
        for (i = 0; i < 5; i++) {
            if (!(reg1->idx & (1 << i)))
                continue;
            if (!uncore_box_is_fake(box) && (reg1->alloc & (1 << i)))
                continue;
            u64 mask = mask_of(1 << i);
            if (!bits_value((u64)atomic_read(&er->ref), i, 6) || !((reg1->config ^ er->config) & mask)) {
                ref_add(1 << (i * 6), &er->ref);
                er->config &= ~mask;
                er->config |= reg1->config & mask;
                alloc |= 1 << i;
            } else {
                break;
            }
        }
    }
    if (i < 5) {
        for (; i >= 0; i--)
            if (alloc & (1 << i))
                ref_add(-(1 << (i * 6)), &er->ref);
        return &constraint_empty;
    }
    if (!uncore_box_is_fake(box))
        reg1->alloc |= alloc;
    return nullptr;
}

// ---- PCU bands

constexpr unsigned SNBEP_PCU_MSR_PMON_BOX_FILTER = 0xc34;

u64 snbep_pcu_alter_er(struct perf_event *event, int new_idx, bool modify)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    u64 config = reg1->config;

    if (new_idx > reg1->idx)
        config <<= 8 * (new_idx - reg1->idx);
    else
        config >>= 8 * (reg1->idx - new_idx);
    if (modify) {
        // The band's event code moves with it.
        hwc->config += (u64)(s64)(new_idx - reg1->idx);
        reg1->config = config;
        reg1->idx = new_idx;
    }
    return config;
}

// ---- Nehalem-EX M-box

enum {
    EXTRA_REG_NHMEX_M_FILTER = 0,
    EXTRA_REG_NHMEX_M_DSP = 1,
    EXTRA_REG_NHMEX_M_ISS = 2,
    EXTRA_REG_NHMEX_M_MAP = 3,
    EXTRA_REG_NHMEX_M_MSC_THR = 4,
    EXTRA_REG_NHMEX_M_PGT = 5,
    EXTRA_REG_NHMEX_M_PLD = 6,
    EXTRA_REG_NHMEX_M_ZDP_CTL_FVC = 7,
};

constexpr int NHMEX_M_PMON_CTL_INC_SEL_SHIFT = 9;
constexpr u64 NHMEX_M_PMON_MM_CFG_EN = 1ULL << 63;
constexpr u64 NHMEX_M_PMON_ADDR_MATCH_MASK = 0x3FFFFFFFFULL;
constexpr u64 NHMEX_M_PMON_ADDR_MASK_MASK = 0x7FFFFFFULL;
constexpr int NHMEX_M_PMON_ADDR_MASK_SHIFT = 34;
constexpr unsigned NHMEX_M0_MSR_PMU_MM_CFG = 0xe54;
constexpr unsigned NHMEX_M1_MSR_PMU_MM_CFG = 0xe5c;

u64 fvc_common_mask() { return uncore_nhmex ? 0x8007FFULL : 0x1000FFFULL; }
u64 fvc_event_mask(int n) { return 0x7ULL << ((uncore_nhmex ? 11 : 12) + 3 * n); }

struct mbox_row {
    u64 code;
    u64 mask;
    unsigned msr;
    int idx;
};

constexpr u64 INC_SEL(u64 x) { return x << 9; }
constexpr u64 SET_FLAG_SEL(u64 x) { return (x << 19) | (1ULL << 7); }
constexpr u64 INC_MASK = 0x3E80;
constexpr u64 FLAG_MASK = 0x380080;

constexpr mbox_row nhmex_uncore_mbox_extra_regs[] = {
    {INC_SEL(0x0), INC_MASK, 0xca5, EXTRA_REG_NHMEX_M_DSP},
    {INC_SEL(0x4), INC_MASK, 0xca8, EXTRA_REG_NHMEX_M_MSC_THR},
    {INC_SEL(0x5), INC_MASK, 0xca8, EXTRA_REG_NHMEX_M_MSC_THR},
    {INC_SEL(0x9), INC_MASK, 0xca6, EXTRA_REG_NHMEX_M_ISS},
    {INC_SEL(0xa), INC_MASK, 0xca6, EXTRA_REG_NHMEX_M_ISS},
    {INC_SEL(0xa), INC_MASK, 0xcaa, EXTRA_REG_NHMEX_M_PLD},
    {INC_SEL(0xb), INC_MASK, 0xcaa, EXTRA_REG_NHMEX_M_PLD},
    {INC_SEL(0xd), INC_MASK, 0xcab, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC},
    {INC_SEL(0xe), INC_MASK, 0xcab, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC},
    {INC_SEL(0xf), INC_MASK, 0xcab, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC},
    {INC_SEL(0x10), INC_MASK, 0xcab, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC},
    {INC_SEL(0x16), INC_MASK, 0xca9, EXTRA_REG_NHMEX_M_PGT},
    {SET_FLAG_SEL(0x0), FLAG_MASK, 0xca5, EXTRA_REG_NHMEX_M_DSP},
    {SET_FLAG_SEL(0x1), FLAG_MASK, 0xca6, EXTRA_REG_NHMEX_M_ISS},
    {SET_FLAG_SEL(0x5), FLAG_MASK, 0xca9, EXTRA_REG_NHMEX_M_PGT},
    {SET_FLAG_SEL(0x6), FLAG_MASK, 0xca7, EXTRA_REG_NHMEX_M_MAP},
};

// The shared-register index of a row: the four FVC sub-events take
// indexes 7 to 10.
int nhmex_mbox_extra_reg_idx(const mbox_row &er)
{
    if (er.idx < EXTRA_REG_NHMEX_M_ZDP_CTL_FVC)
        return er.idx;
    return er.idx + (int)(er.code >> NHMEX_M_PMON_CTL_INC_SEL_SHIFT) - 0xd;
}

bool nhmex_mbox_get_shared_reg(struct intel_uncore_box *box, int idx, u64 config)
{
    struct intel_uncore_extra_reg *er;
    bool ret = false;

    if (idx < EXTRA_REG_NHMEX_M_ZDP_CTL_FVC) {
        er = &box->shared_regs[idx];
        er_lock guard(er);
        if (!atomic_read(&er->ref) || er->config == config) {
            atomic_inc(&er->ref);
            er->config = config;
            ret = true;
        }
        return ret;
    }

    // Sub-event n of the FVC register: the common part must agree, and its
    // own 3 bits too while sub-event n is in use.  `ref` holds one 8-bit
    // count per sub-event.
    idx -= EXTRA_REG_NHMEX_M_ZDP_CTL_FVC;
    if (WARN_ON_ONCE(idx >= 4))
        return false;
    u64 mask = fvc_common_mask();
    er = &box->shared_regs[EXTRA_REG_NHMEX_M_ZDP_CTL_FVC];
    er_lock guard(er);
    if (bits_value((u64)atomic_read(&er->ref), idx, 8))
        mask |= fvc_event_mask(idx);
    if (!atomic_read(&er->ref) || !((er->config ^ config) & mask)) {
        ref_add(1 << (idx * 8), &er->ref);
        mask = fvc_common_mask() | fvc_event_mask(idx);
        er->config &= ~mask;
        er->config |= config & mask;
        ret = true;
    }
    return ret;
}

void nhmex_mbox_put_shared_reg(struct intel_uncore_box *box, int idx)
{
    if (idx < EXTRA_REG_NHMEX_M_ZDP_CTL_FVC) {
        atomic_dec(&box->shared_regs[idx].ref);
        return;
    }
    idx -= EXTRA_REG_NHMEX_M_ZDP_CTL_FVC;
    ref_add(-(1 << (idx * 8)), &box->shared_regs[EXTRA_REG_NHMEX_M_ZDP_CTL_FVC].ref);
}

// Moves an FVC event to sub-event new_idx: its own 3 bits shift by 3 per
// step, and (when modify) its inc_sel by one per step.
u64 nhmex_mbox_alter_er(struct perf_event *event, int new_idx, bool modify)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    int orig_idx = bits_value((u64)(u32)reg1->idx, 0, 8);
    u64 config = reg1->config & fvc_event_mask(orig_idx - EXTRA_REG_NHMEX_M_ZDP_CTL_FVC);
    int steps;

    if (new_idx > orig_idx) {
        steps = new_idx - orig_idx;
        config <<= 3 * steps;
    } else {
        steps = orig_idx - new_idx;
        config >>= 3 * steps;
    }
    config |= fvc_common_mask() & reg1->config;
    if (modify) {
        if (new_idx > orig_idx)
            hwc->config += (u64)steps << NHMEX_M_PMON_CTL_INC_SEL_SHIFT;
        else
            hwc->config -= (u64)steps << NHMEX_M_PMON_CTL_INC_SEL_SHIFT;
        reg1->config = config;
        reg1->idx = ~0xff | new_idx;
    }
    return config;
}

u64 nhmex_mbox_shared_reg_config(struct intel_uncore_box *box, int idx)
{
    if (idx < EXTRA_REG_NHMEX_M_ZDP_CTL_FVC)
        return shared_reg_config(box, idx);
    return shared_reg_config(box, EXTRA_REG_NHMEX_M_ZDP_CTL_FVC);
}

// ---- Nehalem-EX R-box

constexpr int NHMEX_R_PMON_CTL_EV_SEL_SHIFT = 1;
constexpr u64 NHMEX_R_PMON_CTL_EV_SEL_MASK = 0x3E;

// Kinds 2 and 3 of a set share one register.
int rbox_er_idx(int event_idx, int kind)
{
    int er_idx = kind;
    if (er_idx > 2)
        er_idx--;
    return er_idx + (event_idx / 6) * 5;
}

void nhmex_rbox_alter_er(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;

    if (reg1->idx % 2) {
        reg1->idx--;
        hwc->config -= 1 << NHMEX_R_PMON_CTL_EV_SEL_SHIFT;
    } else {
        reg1->idx++;
        hwc->config += 1 << NHMEX_R_PMON_CTL_EV_SEL_SHIFT;
    }
    switch (reg1->idx % 6) {
    case 2: // the QLX byte moves down to bits 0-7
        reg1->config >>= 8;
        break;
    case 3: // and up to bits 8-15
        reg1->config <<= 8;
        break;
    default:
        break;
    }
}

unsigned rbox_qlx_cfg(int port) { return port < 4 ? 0xe0c + (unsigned)port : 0xe28 + (unsigned)port; }
unsigned rbox_xbr_offset(int port) { return port < 4 ? 4u * (unsigned)port : 4u * (unsigned)port + 16; }

} // namespace

extern "C" {

// ---- Generic claim: one register, config1 and config2 agreed

struct event_constraint *uncore_get_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    struct hw_perf_event_extra *reg2 = &event->hw.branch_reg;
    bool ok = false;

    if (reg1->idx == EXTRA_REG_NONE || (!uncore_box_is_fake(box) && reg1->alloc))
        return nullptr;

    struct intel_uncore_extra_reg *er = &box->shared_regs[reg1->idx];
    {
        er_lock guard(er);
        if (!atomic_read(&er->ref) || (er->config1 == reg1->config && er->config2 == reg2->config)) {
            atomic_inc(&er->ref);
            er->config1 = reg1->config;
            er->config2 = reg2->config;
            ok = true;
        }
    }
    if (ok) {
        if (!uncore_box_is_fake(box))
            reg1->alloc = 1;
        return nullptr;
    }
    return &constraint_empty;
}

void uncore_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    if (uncore_box_is_fake(box) || !reg1->alloc)
        return;
    atomic_dec(&box->shared_regs[reg1->idx].ref);
    reg1->alloc = 0;
}

// ---- QPI

int snbep_qpi_hw_config(struct intel_uncore_box *, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    struct hw_perf_event_extra *reg2 = &event->hw.branch_reg;

    if ((event->hw.config & 0xFF) == 0x38) {
        reg1->idx = 0;
        reg1->reg = SNBEP_Q_Py_PCI_PMON_PKT_MATCH0;
        reg1->config = event->attr.config1;
        reg2->reg = SNBEP_Q_Py_PCI_PMON_PKT_MASK0;
        reg2->config = event->attr.config2;
    }
    return 0;
}

void snbep_qpi_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    struct hw_perf_event_extra *reg2 = &hwc->branch_reg;

    if (reg1->idx != EXTRA_REG_NONE) {
        // The match and mask live in the link's packet-filter function.
        int idx = box->pmu->pmu_idx + SNBEP_PCI_QPI_PORT0_FILTER;
        struct pci_dev *filter_pdev = nullptr;
        if (box->phys_id >= 0 && box->phys_id < UNCORE_SOCKET_MAX && idx < UNCORE_EXTRA_PCI_DEV_MAX)
            filter_pdev = extra_pci_dev[box->phys_id][idx];
        WARN_ON_ONCE(!filter_pdev);
        if (filter_pdev) {
            pci_write_config_dword(filter_pdev, SNBEP_Q_Py_PCI_PMON_PKT_MATCH0, (u32)reg1->config);
            pci_write_config_dword(filter_pdev, SNBEP_Q_Py_PCI_PMON_PKT_MATCH1, (u32)(reg1->config >> 32));
            pci_write_config_dword(filter_pdev, SNBEP_Q_Py_PCI_PMON_PKT_MASK0, (u32)reg2->config);
            pci_write_config_dword(filter_pdev, SNBEP_Q_Py_PCI_PMON_PKT_MASK1, (u32)(reg2->config >> 32));
        }
    }
    pci_write_config_dword(box->pci_dev, (int)hwc->config_base, (u32)(hwc->config | UNCORE_EVENTSEL_EN));
}

// ---- C-box

int snbep_cbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
    return cbox_hw_config(box, event, snbep_cbox_rows, snbep_cbox_filter_mask);
}

int ivt_cbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
    return cbox_hw_config(box, event, ivt_cbox_rows, ivt_cbox_filter_mask);
}

struct event_constraint *snbep_cbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    return __snbep_cbox_get_constraint(box, event, snbep_cbox_filter_mask);
}

struct event_constraint *ivt_cbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    return __snbep_cbox_get_constraint(box, event, ivt_cbox_filter_mask);
}

void snbep_cbox_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    struct intel_uncore_extra_reg *er = &box->shared_regs[0];

    if (uncore_box_is_fake(box))
        return;
    for (int i = 0; i < 5; i++)
        if (reg1->alloc & (1 << i))
            ref_add(-(1 << (i * 6)), &er->ref);
    reg1->alloc = 0;
}

// ---- PCU

int snbep_pcu_hw_config(struct intel_uncore_box *, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    int ev_sel = (int)(event->hw.config & 0xFF);

    if (ev_sel >= 0xb && ev_sel <= 0xe) {
        reg1->reg = SNBEP_PCU_MSR_PMON_BOX_FILTER;
        reg1->idx = ev_sel - 0xb;
        reg1->config = event->attr.config1 & (0xFFULL << (reg1->idx * 8));
    }
    return 0;
}

// Band b, else the next free (or agreeing) band of the four, the value
// moved along; `ref` holds one 8-bit count per band.
struct event_constraint *snbep_pcu_get_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    struct intel_uncore_extra_reg *er = &box->shared_regs[0];

    if (reg1->idx == EXTRA_REG_NONE || (!uncore_box_is_fake(box) && reg1->alloc))
        return nullptr;

    int idx = reg1->idx;
    u64 config1 = reg1->config;
    for (;;) {
        u64 mask = 0xFFULL << (idx * 8);
        bool ok = false;
        {
            er_lock guard(er);
            if (!bits_value((u64)atomic_read(&er->ref), idx, 8) || !((config1 ^ er->config) & mask)) {
                ref_add(1 << (idx * 8), &er->ref);
                er->config &= ~mask;
                er->config |= config1 & mask;
                ok = true;
            }
        }
        if (ok)
            break;
        idx = (idx + 1) % 4;
        if (idx == reg1->idx)
            return &constraint_empty;
        config1 = snbep_pcu_alter_er(event, idx, false);
    }

    if (!uncore_box_is_fake(box)) {
        if (idx != reg1->idx)
            snbep_pcu_alter_er(event, idx, true);
        reg1->alloc = 1;
    }
    return nullptr;
}

void snbep_pcu_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    if (uncore_box_is_fake(box) || !reg1->alloc)
        return;
    ref_add(-(1 << (reg1->idx * 8)), &box->shared_regs[0].ref);
    reg1->alloc = 0;
}

// ---- Nehalem-EX B-box and S-box

int nhmex_bbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    int ctr = (int)((hwc->config & 0xC0) >> 6);
    int ev_sel = (int)((hwc->config & 0x3E) >> 1);

    // Only these events use the match and mask registers.
    if ((ctr == 0 && ev_sel > 0x3) || (ctr == 1 && ev_sel > 0x6) || (ctr == 2 && ev_sel != 0x4) || ctr == 3)
        return 0;
    hwc->extra_reg.reg = box->pmu->pmu_idx == 0 ? 0xe45 : 0xe4d;
    hwc->extra_reg.idx = 0;
    hwc->extra_reg.config = event->attr.config1;
    hwc->branch_reg.config = event->attr.config2;
    return 0;
}

int nhmex_sbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;

    // Only event 0 takes the match and mask.
    if (hwc->config & 0xFF)
        return 0;
    hwc->extra_reg.reg = box->pmu->pmu_idx == 0 ? 0xe48 : 0xe58;
    hwc->extra_reg.idx = 0;
    hwc->extra_reg.config = event->attr.config1;
    hwc->branch_reg.config = event->attr.config2;
    return 0;
}

// ---- Nehalem-EX M-box

int nhmex_mbox_hw_config(struct intel_uncore_box *box, struct perf_event *event)
{
    struct intel_uncore_type *type = box->pmu->type;
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    struct hw_perf_event_extra *reg2 = &event->hw.branch_reg;
    int reg_idx = 0;

    for (const mbox_row &er : nhmex_uncore_mbox_extra_regs) {
        if ((event->attr.config & er.mask) != er.code)
            continue;
        if (reg_idx >= 2)
            return -EINVAL;
        unsigned msr = er.msr + type->msr_offset * (unsigned)box->pmu->pmu_idx;
        if (WARN_ON_ONCE(msr >= 0xffff || er.idx >= 0xff))
            return -EINVAL;
        // The PLD register always takes slot 1 (config1 bits 32-63).
        if (er.idx == EXTRA_REG_NHMEX_M_PLD)
            reg_idx = 1;
        else if (WARN_ON_ONCE(reg_idx > 0))
            return -EINVAL;

        reg1->idx &= ~(0xff << (reg_idx * 8));
        reg1->reg &= ~(0xffffu << (reg_idx * 16));
        reg1->idx |= nhmex_mbox_extra_reg_idx(er) << (reg_idx * 8);
        reg1->reg |= msr << (reg_idx * 16);
        reg1->config = event->attr.config1;
        reg_idx++;
    }

    // The PLD events also use the address filter.
    if (reg_idx == 2) {
        reg2->idx = EXTRA_REG_NHMEX_M_FILTER;
        reg2->config = (event->attr.config2 & NHMEX_M_PMON_MM_CFG_EN) ? event->attr.config2 : ~0ULL;
        reg2->reg = box->pmu->pmu_idx == 0 ? NHMEX_M0_MSR_PMU_MM_CFG : NHMEX_M1_MSR_PMU_MM_CFG;
    }
    return 0;
}

struct event_constraint *nhmex_mbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    struct hw_perf_event_extra *reg2 = &event->hw.branch_reg;
    int idx[2], alloc = 0;
    u64 config1 = reg1->config;
    u64 reg1_idx = (u64)(u32)reg1->idx;

    idx[0] = bits_value(reg1_idx, 0, 8);
    idx[1] = bits_value(reg1_idx, 1, 8);
again:
    for (int i = 0; i < 2; i++) {
        if (!uncore_box_is_fake(box) && (reg1->alloc & (1 << i)))
            idx[i] = 0xff;
        if (idx[i] == 0xff)
            continue;
        if (!nhmex_mbox_get_shared_reg(box, idx[i], bits_value64(config1, i, 32)))
            goto fail;
        alloc |= 1 << i;
    }

    if (reg2->idx != EXTRA_REG_NONE && (uncore_box_is_fake(box) || !reg2->alloc) &&
        !nhmex_mbox_get_shared_reg(box, reg2->idx, reg2->config))
        goto fail;

    if (!uncore_box_is_fake(box)) {
        if (idx[0] != 0xff && idx[0] != bits_value(reg1_idx, 0, 8))
            nhmex_mbox_alter_er(event, idx[0], true);
        reg1->alloc |= alloc;
        if (reg2->idx != EXTRA_REG_NONE)
            reg2->alloc = 1;
    }
    return nullptr;

fail:
    if (idx[0] != 0xff && !(alloc & 0x1) && idx[0] >= EXTRA_REG_NHMEX_M_ZDP_CTL_FVC) {
        // The four FVC sub-events count the same thing through different
        // fields: try the next one.
        int n = (idx[0] - EXTRA_REG_NHMEX_M_ZDP_CTL_FVC + 1) % 4;
        idx[0] = n + EXTRA_REG_NHMEX_M_ZDP_CTL_FVC;
        if (idx[0] != bits_value(reg1_idx, 0, 8)) {
            config1 = nhmex_mbox_alter_er(event, idx[0], false);
            goto again;
        }
    }
    if (alloc & 0x1)
        nhmex_mbox_put_shared_reg(box, idx[0]);
    if (alloc & 0x2)
        nhmex_mbox_put_shared_reg(box, idx[1]);
    return &constraint_empty;
}

void nhmex_mbox_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    struct hw_perf_event_extra *reg2 = &event->hw.branch_reg;
    u64 reg1_idx = (u64)(u32)reg1->idx;

    if (uncore_box_is_fake(box))
        return;
    if (reg1->alloc & 0x1)
        nhmex_mbox_put_shared_reg(box, bits_value(reg1_idx, 0, 8));
    if (reg1->alloc & 0x2)
        nhmex_mbox_put_shared_reg(box, bits_value(reg1_idx, 1, 8));
    reg1->alloc = 0;
    if (reg2->alloc) {
        nhmex_mbox_put_shared_reg(box, reg2->idx);
        reg2->alloc = 0;
    }
}

void nhmex_mbox_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    struct hw_perf_event_extra *reg2 = &hwc->branch_reg;
    u64 reg1_idx = (u64)(u32)reg1->idx;

    int idx = bits_value(reg1_idx, 0, 8);
    if (idx != 0xff)
        pmu_wrmsrl((u32)bits_value(reg1->reg, 0, 16), nhmex_mbox_shared_reg_config(box, idx));
    idx = bits_value(reg1_idx, 1, 8);
    if (idx != 0xff)
        pmu_wrmsrl((u32)bits_value(reg1->reg, 1, 16), nhmex_mbox_shared_reg_config(box, idx));

    if (reg2->idx != EXTRA_REG_NONE) {
        pmu_wrmsrl(reg2->reg, 0);
        if (reg2->config != ~0ULL) {
            pmu_wrmsrl(reg2->reg + 1, reg2->config & NHMEX_M_PMON_ADDR_MATCH_MASK);
            pmu_wrmsrl(reg2->reg + 2, NHMEX_M_PMON_ADDR_MASK_MASK & (reg2->config >> NHMEX_M_PMON_ADDR_MASK_SHIFT));
            pmu_wrmsrl(reg2->reg, NHMEX_M_PMON_MM_CFG_EN);
        }
    }
    pmu_wrmsrl((u32)hwc->config_base, hwc->config | NHMEX_PMON_CTL_EN_BIT0);
}

// ---- Nehalem-EX R-box

int nhmex_rbox_hw_config(struct intel_uncore_box *, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    int idx = (int)((hwc->config & NHMEX_R_PMON_CTL_EV_SEL_MASK) >> NHMEX_R_PMON_CTL_EV_SEL_SHIFT);

    if (idx >= 0x18)
        return -EINVAL;
    hwc->extra_reg.idx = idx;
    hwc->extra_reg.config = event->attr.config1;
    switch (idx % 6) {
    case 4:
    case 5: // the XBR sets: mode configuration, match and mask
        hwc->config |= event->attr.config & (~0ULL << 32);
        hwc->branch_reg.config = event->attr.config2;
        break;
    default:
        break;
    }
    return 0;
}

struct event_constraint *nhmex_rbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    struct hw_perf_event_extra *reg2 = &hwc->branch_reg;

    if (!uncore_box_is_fake(box) && reg1->alloc)
        return nullptr;

    int idx = reg1->idx % 6;
    u64 config1 = reg1->config;
    for (;;) {
        struct intel_uncore_extra_reg *er = &box->shared_regs[rbox_er_idx(reg1->idx, idx)];
        bool ok = false;
        {
            er_lock guard(er);
            if (idx < 2) {
                if (!atomic_read(&er->ref) || er->config == reg1->config) {
                    atomic_inc(&er->ref);
                    er->config = reg1->config;
                    ok = true;
                }
            } else if (idx == 2 || idx == 3) {
                // Two fields of the QLX register, one 8-bit count each.
                u64 mask = 0xFFULL << ((idx - 2) * 8);
                if (!bits_value((u64)atomic_read(&er->ref), idx - 2, 8) || !((er->config ^ config1) & mask)) {
                    ref_add(1 << ((idx - 2) * 8), &er->ref);
                    er->config &= ~mask;
                    er->config |= config1 & mask;
                    ok = true;
                }
            } else {
                if (!atomic_read(&er->ref) ||
                    (er->config == (hwc->config >> 32) && er->config1 == reg1->config && er->config2 == reg2->config)) {
                    atomic_inc(&er->ref);
                    er->config = hwc->config >> 32;
                    er->config1 = reg1->config;
                    er->config2 = reg2->config;
                    ok = true;
                }
            }
        }
        if (ok)
            break;
        // The events come in pairs that count the same thing through
        // different registers: try the other one, once.
        idx ^= 1;
        if (idx == reg1->idx % 6)
            return &constraint_empty;
        if (idx == 2)
            config1 >>= 8;
        else if (idx == 3)
            config1 <<= 8;
    }

    if (!uncore_box_is_fake(box)) {
        if (idx != reg1->idx % 6)
            nhmex_rbox_alter_er(event);
        reg1->alloc = 1;
    }
    return nullptr;
}

void nhmex_rbox_put_constraint(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event_extra *reg1 = &event->hw.extra_reg;
    if (uncore_box_is_fake(box) || !reg1->alloc)
        return;
    int idx = reg1->idx % 6;
    struct intel_uncore_extra_reg *er = &box->shared_regs[rbox_er_idx(reg1->idx, idx)];
    if (idx == 2 || idx == 3)
        ref_add(-(1 << ((idx - 2) * 8)), &er->ref);
    else
        atomic_dec(&er->ref);
    reg1->alloc = 0;
}

void nhmex_rbox_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct hw_perf_event_extra *reg1 = &hwc->extra_reg;
    struct hw_perf_event_extra *reg2 = &hwc->branch_reg;
    int idx = reg1->idx;
    int port = idx / 6 + box->pmu->pmu_idx * 4;

    switch (idx % 6) {
    case 0:
        pmu_wrmsrl(0xe04 + (unsigned)port, reg1->config);
        break;
    case 1:
        pmu_wrmsrl(0xe24 + (unsigned)port, reg1->config);
        break;
    case 2:
    case 3:
        pmu_wrmsrl(rbox_qlx_cfg(port), shared_reg_config(box, 2 + (idx / 6) * 5));
        break;
    case 4:
        pmu_wrmsrl(0xe60 + rbox_xbr_offset(port), hwc->config >> 32);
        pmu_wrmsrl(0xe61 + rbox_xbr_offset(port), reg1->config);
        pmu_wrmsrl(0xe62 + rbox_xbr_offset(port), reg2->config);
        break;
    case 5:
        pmu_wrmsrl(0xe70 + rbox_xbr_offset(port), hwc->config >> 32);
        pmu_wrmsrl(0xe71 + rbox_xbr_offset(port), reg1->config);
        pmu_wrmsrl(0xe72 + rbox_xbr_offset(port), reg2->config);
        break;
    default:
        break;
    }
    pmu_wrmsrl((u32)hwc->config_base, NHMEX_PMON_CTL_EN_BIT0 | (hwc->config & NHMEX_R_PMON_CTL_EV_SEL_MASK));
}

} // extern "C"
