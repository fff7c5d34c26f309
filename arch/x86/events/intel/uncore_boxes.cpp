// The Intel uncore box types per processor model: counters, register
// maps, the named events and field formats shown in sysfs, counter
// constraints, the PCI devices that carry PCI boxes, and the register
// programming of each box family.  The shared filter and match registers
// some families need are in uncore_shared.cpp.
//
// Every register write here runs on the box's designated CPU from the
// framework's callbacks (interrupts disabled); none can fail, and no
// config bit outside the type's event_mask can reach one.
#include "uncore.h"

#include <tovix/atomic64.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/kernel.h>
#include <tovix/pci.h>
#include <tovix/percpu-alloc.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>

namespace {

// ---- sysfs: format and event files

struct uncore_format_attr {
    struct device_attribute attr;
    const char *format;
};

ssize_t uncore_format_show(struct device *, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", container_of(attr, struct uncore_format_attr, attr)->format);
}

ssize_t uncore_event_show(struct device *, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s", container_of(attr, struct uncore_event_desc, attr)->config);
}

#define FMT(var, name_, text_)                                                                     \
    struct uncore_format_attr format_attr_##var = {                                                \
        .attr = {.attr = {.name = name_, .mode = 0444}, .show = uncore_format_show, .store = nullptr}, \
        .format = text_}
#define F(var) &format_attr_##var.attr.attr

FMT(event, "event", "config:0-7");
FMT(event_ext, "event", "config:0-7,21");
FMT(event5, "event", "config:1-5");
FMT(umask, "umask", "config:8-15");
FMT(edge, "edge", "config:18");
FMT(tid_en, "tid_en", "config:19");
FMT(inv, "inv", "config:23");
FMT(thresh8, "thresh", "config:24-31");
FMT(thresh5, "thresh", "config:24-28");
FMT(cmask8, "cmask", "config:24-31");
FMT(cmask5, "cmask", "config:24-28");
FMT(occ_sel, "occ_sel", "config:14-15");
FMT(occ_invert, "occ_invert", "config:30");
FMT(occ_edge, "occ_edge", "config:14-51");
FMT(filter_band0, "filter_band0", "config1:0-7");
FMT(filter_band1, "filter_band1", "config1:8-15");
FMT(filter_band2, "filter_band2", "config1:16-23");
FMT(filter_band3, "filter_band3", "config1:24-31");
FMT(counter, "counter", "config:6-7");
FMT(match, "match", "config1:0-63");
FMT(mask, "mask", "config2:0-63");
FMT(filter_tid, "filter_tid", "config1:0-4");
FMT(filter_nid, "filter_nid", "config1:10-17");
FMT(filter_state, "filter_state", "config1:18-22");
FMT(filter_opc, "filter_opc", "config1:23-31");
FMT(ivt_filter_link, "filter_link", "config1:5-8");
FMT(ivt_filter_state, "filter_state", "config1:17-22");
FMT(ivt_filter_nid, "filter_nid", "config1:32-47");
FMT(ivt_filter_opc, "filter_opc", "config1:52-60");
FMT(match_rds, "match_rds", "config1:48-51");
FMT(match_rnid30, "match_rnid30", "config1:32-35");
FMT(match_rnid4, "match_rnid4", "config1:31");
FMT(match_dnid, "match_dnid", "config1:13-17");
FMT(match_mc, "match_mc", "config1:9-12");
FMT(match_opc, "match_opc", "config1:5-8");
FMT(match_vnw, "match_vnw", "config1:3-4");
FMT(match0, "match0", "config1:0-31");
FMT(match1, "match1", "config1:32-63");
FMT(mask_rds, "mask_rds", "config2:48-51");
FMT(mask_rnid30, "mask_rnid30", "config2:32-35");
FMT(mask_rnid4, "mask_rnid4", "config2:31");
FMT(mask_dnid, "mask_dnid", "config2:13-17");
FMT(mask_mc, "mask_mc", "config2:9-12");
FMT(mask_opc, "mask_opc", "config2:5-8");
FMT(mask_vnw, "mask_vnw", "config2:3-4");
FMT(mask0, "mask0", "config2:0-31");
FMT(mask1, "mask1", "config2:32-63");
FMT(count_mode, "count_mode", "config:2-3");
FMT(storage_mode, "storage_mode", "config:4-5");
FMT(wrap_mode, "wrap_mode", "config:6");
FMT(flag_mode, "flag_mode", "config:7");
FMT(inc_sel, "inc_sel", "config:9-13");
FMT(set_flag_sel, "set_flag_sel", "config:19-21");
FMT(filter_cfg_en, "filter_cfg_en", "config2:63");
FMT(filter_match, "filter_match", "config2:0-33");
FMT(filter_mask, "filter_mask", "config2:34-61");
FMT(dsp, "dsp", "config1:0-31");
FMT(thr, "thr", "config1:0-31");
FMT(fvc, "fvc", "config1:0-31");
FMT(pgt, "pgt", "config1:0-31");
FMT(map, "map", "config1:0-31");
FMT(iss, "iss", "config1:0-31");
FMT(pld, "pld", "config1:32-63");
FMT(xbr_mm_cfg, "xbr_mm_cfg", "config:32-63");
FMT(xbr_match, "xbr_match", "config1:0-63");
FMT(xbr_mask, "xbr_mask", "config2:0-63");
FMT(qlx_cfg, "qlx_cfg", "config1:0-15");
FMT(iperf_cfg, "iperf_cfg", "config1:0-31");

#define GROUP(var, ...)                                                                            \
    struct attribute *var##_attrs[] = {__VA_ARGS__, nullptr};                                      \
    struct attribute_group var = {.name = "format", .is_visible = nullptr, .attrs = var##_attrs, .bin_attrs = nullptr}

GROUP(nhm_format_group, F(event), F(umask), F(edge), F(inv), F(cmask8));
GROUP(snb_format_group, F(event), F(umask), F(edge), F(inv), F(cmask5));
GROUP(snb_imc_format_group, F(event));
GROUP(nhmex_ubox_format_group, F(event), F(edge));
GROUP(nhmex_cbox_format_group, F(event), F(umask), F(edge), F(inv), F(thresh8));
GROUP(nhmex_sbox_format_group, F(event), F(umask), F(edge), F(inv), F(thresh8), F(match), F(mask));
GROUP(nhmex_bbox_format_group, F(event5), F(counter), F(match), F(mask));
GROUP(nhmex_mbox_format_group, F(count_mode), F(storage_mode), F(wrap_mode), F(flag_mode), F(inc_sel),
      F(set_flag_sel), F(filter_cfg_en), F(filter_match), F(filter_mask), F(dsp), F(thr), F(fvc), F(pgt),
      F(map), F(iss), F(pld));
GROUP(nhmex_rbox_format_group, F(event5), F(xbr_mm_cfg), F(xbr_match), F(xbr_mask), F(qlx_cfg), F(iperf_cfg));
GROUP(snbep_ubox_format_group, F(event), F(umask), F(edge), F(inv), F(thresh5));
GROUP(snbep_format_group, F(event), F(umask), F(edge), F(inv), F(thresh8));
GROUP(snbep_cbox_format_group, F(event), F(umask), F(edge), F(tid_en), F(inv), F(thresh8), F(filter_tid),
      F(filter_nid), F(filter_state), F(filter_opc));
GROUP(snbep_pcu_format_group, F(event_ext), F(occ_sel), F(edge), F(inv), F(thresh5), F(occ_invert), F(occ_edge),
      F(filter_band0), F(filter_band1), F(filter_band2), F(filter_band3));
GROUP(snbep_qpi_format_group, F(event_ext), F(umask), F(edge), F(inv), F(thresh8), F(match_rds), F(match_rnid30),
      F(match_rnid4), F(match_dnid), F(match_mc), F(match_opc), F(match_vnw), F(match0), F(match1), F(mask_rds),
      F(mask_rnid30), F(mask_rnid4), F(mask_dnid), F(mask_mc), F(mask_opc), F(mask_vnw), F(mask0), F(mask1));
GROUP(ivt_ubox_format_group, F(event), F(umask), F(edge), F(inv), F(thresh5));
GROUP(ivt_cbox_format_group, F(event), F(umask), F(edge), F(tid_en), F(thresh8), F(filter_tid),
      F(ivt_filter_link), F(ivt_filter_state), F(ivt_filter_nid), F(ivt_filter_opc));
GROUP(ivt_pcu_format_group, F(event_ext), F(occ_sel), F(edge), F(thresh5), F(occ_invert), F(occ_edge),
      F(filter_band0), F(filter_band1), F(filter_band2), F(filter_band3));
GROUP(ivt_qpi_format_group, F(event_ext), F(umask), F(edge), F(thresh8), F(match_rds), F(match_rnid30),
      F(match_rnid4), F(match_dnid), F(match_mc), F(match_opc), F(match_vnw), F(match0), F(match1), F(mask_rds),
      F(mask_rnid30), F(mask_rnid4), F(mask_dnid), F(mask_mc), F(mask_opc), F(mask_vnw), F(mask0), F(mask1));

#define EV(name_, cfg)                                                                             \
    {.attr = {.attr = {.name = name_, .mode = 0444}, .show = uncore_event_show, .store = nullptr}, .config = cfg}
#define EV_END                                                                                     \
    {.attr = {.attr = {.name = nullptr, .mode = 0}, .show = nullptr, .store = nullptr}, .config = nullptr}

struct uncore_event_desc nhm_uncore_events[] = {
    EV("clockticks", "event=0xff,umask=0x00"),
    EV("qmc_writes_full_any", "event=0x2f,umask=0x0f"),
    EV("qmc_normal_reads_any", "event=0x2c,umask=0x0f"),
    EV("qhl_request_ioh_reads", "event=0x20,umask=0x01"),
    EV("qhl_request_ioh_writes", "event=0x20,umask=0x02"),
    EV("qhl_request_remote_reads", "event=0x20,umask=0x04"),
    EV("qhl_request_remote_writes", "event=0x20,umask=0x08"),
    EV("qhl_request_local_reads", "event=0x20,umask=0x10"),
    EV("qhl_request_local_writes", "event=0x20,umask=0x20"),
    EV_END,
};
struct uncore_event_desc snb_uncore_events[] = {EV("clockticks", "event=0xff,umask=0x00"), EV_END};
struct uncore_event_desc snb_uncore_imc_events[] = {
    EV("data_reads", "event=0x01"),  EV("data_reads.scale", "6.103515625e-5"),  EV("data_reads.unit", "MiB"),
    EV("data_writes", "event=0x02"), EV("data_writes.scale", "6.103515625e-5"), EV("data_writes.unit", "MiB"),
    EV_END,
};
struct uncore_event_desc nhmex_uncore_wbox_events[] = {EV("clockticks", "event=0xff,umask=0"), EV_END};
struct uncore_event_desc snbep_uncore_imc_events[] = {
    EV("clockticks", "event=0xff,umask=0x00"),
    EV("cas_count_read", "event=0x04,umask=0x03"),
    EV("cas_count_write", "event=0x04,umask=0x0c"),
    EV_END,
};
struct uncore_event_desc snbep_uncore_qpi_events[] = {
    EV("clockticks", "event=0x14"),
    EV("txl_flits_active", "event=0x00,umask=0x06"),
    EV("drs_data", "event=0x102,umask=0x08"),
    EV("ncb_data", "event=0x103,umask=0x04"),
    EV_END,
};
struct uncore_event_desc nhmex_uncore_mbox_events[] = {
    EV("bbox_cmds_read", "inc_sel=0xd,fvc=0x2800"),
    EV("bbox_cmds_write", "inc_sel=0xd,fvc=0x2820"),
    EV_END,
};
struct uncore_event_desc wsmex_uncore_mbox_events[] = {
    EV("bbox_cmds_read", "inc_sel=0xd,fvc=0x5000"),
    EV("bbox_cmds_write", "inc_sel=0xd,fvc=0x5040"),
    EV_END,
};
struct uncore_event_desc nhmex_uncore_rbox_events[] = {
    EV("qpi0_flit_send", "event=0x0,iperf_cfg=0x80000000"),
    EV("qpi1_filt_send", "event=0x6,iperf_cfg=0x80000000"),
    EV("qpi0_idle_filt", "event=0x0,iperf_cfg=0x40000000"),
    EV("qpi1_idle_filt", "event=0x6,iperf_cfg=0x40000000"),
    EV("qpi0_date_response", "event=0x0,iperf_cfg=0xc4"),
    EV("qpi1_date_response", "event=0x6,iperf_cfg=0xc4"),
    EV_END,
};

// ---- Constraints (event code = config bits 0-7)

#define UC(c, n) EVENT_CONSTRAINT(c, n, 0xff)
#define UC_OVERLAP(c, n) EVENT_CONSTRAINT_OVERLAP(c, n, 0xff)

struct event_constraint snb_uncore_cbox_constraints[] = {UC(0x80, 0x1), UC(0x83, 0x1), EVENT_CONSTRAINT_END};

struct event_constraint snbep_uncore_cbox_constraints[] = {
    UC(0x01, 0x1), UC(0x02, 0x3), UC(0x04, 0x3), UC(0x05, 0x3), UC(0x07, 0x3), UC(0x09, 0x3),
    UC(0x11, 0x1), UC(0x12, 0x3), UC(0x13, 0x3), UC(0x1b, 0xc), UC(0x1c, 0xc), UC(0x1d, 0xc),
    UC(0x1e, 0xc), UC_OVERLAP(0x1f, 0xe), UC(0x21, 0x3), UC(0x23, 0x3), UC(0x31, 0x3), UC(0x32, 0x3),
    UC(0x33, 0x3), UC(0x34, 0x3), UC(0x35, 0x3), UC(0x36, 0x1), UC(0x37, 0x3), UC(0x38, 0x3),
    UC(0x39, 0x3), UC(0x3b, 0x1), EVENT_CONSTRAINT_END,
};

struct event_constraint snbep_uncore_r2pcie_constraints[] = {
    UC(0x10, 0x3), UC(0x11, 0x3), UC(0x12, 0x1), UC(0x23, 0x3), UC(0x24, 0x3), UC(0x25, 0x3),
    UC(0x26, 0x3), UC(0x32, 0x3), UC(0x33, 0x3), UC(0x34, 0x3), EVENT_CONSTRAINT_END,
};

struct event_constraint snbep_uncore_r3qpi_constraints[] = {
    UC(0x10, 0x3), UC(0x11, 0x3), UC(0x12, 0x3), UC(0x13, 0x1), UC(0x20, 0x3), UC(0x21, 0x3),
    UC(0x22, 0x3), UC(0x23, 0x3), UC(0x24, 0x3), UC(0x25, 0x3), UC(0x26, 0x3), UC(0x28, 0x3),
    UC(0x29, 0x3), UC(0x2a, 0x3), UC(0x2b, 0x3), UC(0x2c, 0x3), UC(0x2d, 0x3), UC(0x2e, 0x3),
    UC(0x2f, 0x3), UC(0x30, 0x3), UC(0x31, 0x3), UC(0x32, 0x3), UC(0x33, 0x3), UC(0x34, 0x3),
    UC(0x36, 0x3), UC(0x37, 0x3), UC(0x38, 0x3), UC(0x39, 0x3), EVENT_CONSTRAINT_END,
};

// The B-box's counter field (config bits 6-7) names the counter.
struct event_constraint nhmex_uncore_bbox_constraints[] = {
    EVENT_CONSTRAINT(0 << 6, 0x1, 0xC0), EVENT_CONSTRAINT(1 << 6, 0x2, 0xC0),
    EVENT_CONSTRAINT(2 << 6, 0x4, 0xC0), EVENT_CONSTRAINT(3 << 6, 0x8, 0xC0), EVENT_CONSTRAINT_END,
};

// ---- Nehalem

void nhm_uncore_msr_disable_box(struct intel_uncore_box *) { pmu_wrmsrl(NHM_UNC_PERF_GLOBAL_CTL, 0); }
void nhm_uncore_msr_enable_box(struct intel_uncore_box *)
{
    pmu_wrmsrl(NHM_UNC_PERF_GLOBAL_CTL, NHM_UNC_GLOBAL_CTL_EN_PC_ALL | NHM_UNC_GLOBAL_CTL_EN_FC);
}
void uncore_msr_disable_event_zero(struct intel_uncore_box *, struct perf_event *event)
{
    pmu_wrmsrl((u32)event->hw.config_base, 0);
}
void nhm_uncore_msr_enable_event(struct intel_uncore_box *, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->idx < UNCORE_PMC_IDX_FIXED)
        pmu_wrmsrl((u32)hwc->config_base, hwc->config | UNCORE_EVENTSEL_EN);
    else
        pmu_wrmsrl((u32)hwc->config_base, 1);
}
u64 uncore_msr_read_counter(struct intel_uncore_box *, struct perf_event *event)
{
    return pmu_rdmsrl((u32)event->hw.event_base);
}

const struct intel_uncore_ops nhm_uncore_msr_ops = {
    .init_box = nullptr,
    .disable_box = nhm_uncore_msr_disable_box,
    .enable_box = nhm_uncore_msr_enable_box,
    .disable_event = uncore_msr_disable_event_zero,
    .enable_event = nhm_uncore_msr_enable_event,
    .read_counter = uncore_msr_read_counter,
    .hw_config = nullptr,
    .get_constraint = nullptr,
    .put_constraint = nullptr,
};

// ---- Sandy Bridge client

void snb_uncore_msr_init_box(struct intel_uncore_box *box)
{
    // One global enable for the whole package, owned by box 0.
    if (box->pmu->pmu_idx == 0)
        pmu_wrmsrl(SNB_UNC_PERF_GLOBAL_CTL, SNB_UNC_GLOBAL_CTL_EN | SNB_UNC_GLOBAL_CTL_CORE_ALL);
}
void snb_uncore_msr_enable_event(struct intel_uncore_box *, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->idx < UNCORE_PMC_IDX_FIXED)
        pmu_wrmsrl((u32)hwc->config_base, hwc->config | UNCORE_EVENTSEL_EN);
    else
        pmu_wrmsrl((u32)hwc->config_base, UNCORE_EVENTSEL_EN);
}

const struct intel_uncore_ops snb_uncore_msr_ops = {
    .init_box = snb_uncore_msr_init_box,
    .disable_box = nullptr,
    .enable_box = nullptr,
    .disable_event = uncore_msr_disable_event_zero,
    .enable_event = snb_uncore_msr_enable_event,
    .read_counter = uncore_msr_read_counter,
    .hw_config = nullptr,
    .get_constraint = nullptr,
    .put_constraint = nullptr,
};

// ---- Client memory controller: free-running counters in a register
// window of the host bridge, read through MMIO.

void snb_uncore_imc_init_box(struct intel_uncore_box *box)
{
    struct pci_dev *pdev = box->pci_dev;
    u32 lo = 0, hi = 0;
    pci_read_config_dword(pdev, SNB_UNCORE_PCI_IMC_BAR_OFFSET, &lo);
    pci_read_config_dword(pdev, SNB_UNCORE_PCI_IMC_BAR_OFFSET + 4, &hi);
    resource_size_t addr = ((resource_size_t)hi << 32 | lo) & ~(resource_size_t)(PAGE_SIZE - 1);
    box->io_addr = ioremap_nocache(addr, SNB_UNCORE_PCI_IMC_BAR_SIZE);
    box->hrtimer_duration = SNB_UNCORE_PCI_IMC_HRTIMER_INTERVAL;
}

u64 snb_uncore_imc_read_counter(struct intel_uncore_box *box, struct perf_event *event)
{
    if (!box->io_addr)
        return 0;
    return readl((char *)box->io_addr + event->hw.event_base);
}

void uncore_nop_box(struct intel_uncore_box *) {}
void uncore_nop_event(struct intel_uncore_box *, struct perf_event *) {}
int uncore_accept_hw_config(struct intel_uncore_box *, struct perf_event *) { return 0; }

const struct intel_uncore_ops snb_uncore_imc_ops = {
    .init_box = snb_uncore_imc_init_box,
    .disable_box = uncore_nop_box,
    .enable_box = uncore_nop_box,
    .disable_event = uncore_nop_event,
    .enable_event = uncore_nop_event,
    .read_counter = snb_uncore_imc_read_counter,
    .hw_config = uncore_accept_hw_config,
    .get_constraint = nullptr,
    .put_constraint = nullptr,
};

void local64_set(atomic64_t *v, s64 x) { atomic64_set(v, x); }

int snb_uncore_imc_event_init(struct perf_event *event)
{
    if ((int)event->attr.type != event->pmu->type)
        return -ENOENT;
    struct intel_uncore_pmu *pmu = uncore_event_to_pmu(event);
    if (pmu->func_id < 0)
        return -ENOENT;
    const struct perf_event_attr &a = event->attr;
    if (a.exclude_user || a.exclude_kernel || a.exclude_hv || a.exclude_idle || a.exclude_host || a.exclude_guest)
        return -EINVAL;
    if (a.sample_period)
        return -EINVAL;
    if (event->cpu < 0)
        return -EINVAL;
    if (a.config & ~0xFFULL)
        return -EINVAL;
    struct intel_uncore_box *box = uncore_event_bind_box(pmu, event);
    if (!box)
        return -EINVAL;

    // The counters are free-running: no group can fail to fit.
    switch (a.config) {
    case SNB_UNCORE_PCI_IMC_DATA_READS:
        event->hw.idx = UNCORE_PMC_IDX_FIXED;
        event->hw.event_base = SNB_UNCORE_PCI_IMC_DATA_READS_BASE;
        break;
    case SNB_UNCORE_PCI_IMC_DATA_WRITES:
        event->hw.idx = UNCORE_PMC_IDX_FIXED + 1;
        event->hw.event_base = SNB_UNCORE_PCI_IMC_DATA_WRITES_BASE;
        break;
    default:
        return -EINVAL;
    }
    event->hw.config = a.config;
    return 0;
}

void snb_uncore_imc_event_start(struct perf_event *event, int)
{
    struct intel_uncore_box *box = uncore_event_to_box(event);
    if (WARN_ON_ONCE(!(event->hw.state & PERF_HES_STOPPED)))
        return;
    event->hw.state = 0;
    box->n_active++;
    list_add_tail(&event->active_entry, &box->active_list);
    local64_set(&event->hw.prev_count, (s64)snb_uncore_imc_read_counter(box, event));
    if (box->n_active == 1)
        uncore_pmu_start_hrtimer(box);
}

void snb_uncore_imc_event_stop(struct perf_event *event, int flags)
{
    struct intel_uncore_box *box = uncore_event_to_box(event);
    struct hw_perf_event *hwc = &event->hw;

    if (!(hwc->state & PERF_HES_STOPPED)) {
        box->n_active--;
        hwc->state |= PERF_HES_STOPPED;
        list_del(&event->active_entry);
        if (box->n_active == 0)
            uncore_pmu_cancel_hrtimer(box);
    }
    if ((flags & PERF_EF_UPDATE) && !(hwc->state & PERF_HES_UPTODATE)) {
        uncore_perf_event_update(box, event);
        hwc->state |= PERF_HES_UPTODATE;
    }
}

int snb_uncore_imc_event_add(struct perf_event *event, int)
{
    struct intel_uncore_box *box = uncore_event_to_box(event);
    if (!box)
        return -ENODEV;
    event->hw.state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
    snb_uncore_imc_event_start(event, 0);
    box->n_events++;
    return 0;
}

void snb_uncore_imc_event_del(struct perf_event *event, int)
{
    struct intel_uncore_box *box = uncore_event_to_box(event);
    snb_uncore_imc_event_stop(event, PERF_EF_UPDATE);
    box->n_events--;
}

// The client memory controller's own callbacks (filled at start-up).
struct pmu snb_uncore_imc_pmu;

void snb_uncore_imc_pmu_fill()
{
    struct pmu *p = &snb_uncore_imc_pmu;
    *p = {};
    p->task_ctx_nr = perf_invalid_context;
    p->event_init = snb_uncore_imc_event_init;
    p->add = snb_uncore_imc_event_add;
    p->del = snb_uncore_imc_event_del;
    p->start = snb_uncore_imc_event_start;
    p->stop = snb_uncore_imc_event_stop;
    p->read = uncore_pmu_event_read;
}

// ---- Nehalem-EX

void nhmex_uncore_msr_init_box(struct intel_uncore_box *)
{
    pmu_wrmsrl(NHMEX_U_MSR_PMON_GLOBAL_CTL, NHMEX_U_PMON_GLOBAL_EN_ALL);
}

u64 nhmex_box_enable_bits(struct intel_uncore_box *box)
{
    u64 bits = (1ULL << uncore_num_counters(box)) - 1;
    if (uncore_msr_fixed_ctl(box))
        bits |= NHMEX_PMON_BOX_CTL_EN_FC;
    return bits;
}

void nhmex_uncore_msr_disable_box(struct intel_uncore_box *box)
{
    unsigned msr = uncore_msr_box_ctl(box);
    if (msr)
        pmu_wrmsrl(msr, pmu_rdmsrl(msr) & ~nhmex_box_enable_bits(box));
}

void nhmex_uncore_msr_enable_box(struct intel_uncore_box *box)
{
    unsigned msr = uncore_msr_box_ctl(box);
    if (msr)
        pmu_wrmsrl(msr, pmu_rdmsrl(msr) | nhmex_box_enable_bits(box));
}

void uncore_msr_disable_event_config(struct intel_uncore_box *, struct perf_event *event)
{
    pmu_wrmsrl((u32)event->hw.config_base, event->hw.config);
}

void nhmex_uncore_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->idx >= UNCORE_PMC_IDX_FIXED)
        pmu_wrmsrl((u32)hwc->config_base, 1);
    else if (box->pmu->type->event_mask & 1)
        // Bit 0 is an event bit here: the enable is bit 22.
        pmu_wrmsrl((u32)hwc->config_base, hwc->config | UNCORE_EVENTSEL_EN);
    else
        pmu_wrmsrl((u32)hwc->config_base, hwc->config | NHMEX_PMON_CTL_EN_BIT0);
}

#define NHMEX_OPS(var, hw_config_, get_, put_, enable_)                                            \
    const struct intel_uncore_ops var = {                                                          \
        .init_box = nhmex_uncore_msr_init_box,                                                     \
        .disable_box = nhmex_uncore_msr_disable_box,                                               \
        .enable_box = nhmex_uncore_msr_enable_box,                                                 \
        .disable_event = uncore_msr_disable_event_config,                                          \
        .enable_event = enable_,                                                                   \
        .read_counter = uncore_msr_read_counter,                                                   \
        .hw_config = hw_config_,                                                                   \
        .get_constraint = get_,                                                                    \
        .put_constraint = put_,                                                                    \
    }

NHMEX_OPS(nhmex_uncore_ops, nullptr, nullptr, nullptr, nhmex_uncore_msr_enable_event);

void nhmex_bbox_msr_enable_event(struct intel_uncore_box *, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->extra_reg.idx != EXTRA_REG_NONE) {
        pmu_wrmsrl(hwc->extra_reg.reg, hwc->extra_reg.config);
        pmu_wrmsrl(hwc->extra_reg.reg + 1, hwc->branch_reg.config);
    }
    pmu_wrmsrl((u32)hwc->config_base, (hwc->config & 0x3E) | NHMEX_PMON_CTL_EN_BIT0);
}
NHMEX_OPS(nhmex_uncore_bbox_ops, nhmex_bbox_hw_config, uncore_get_constraint, uncore_put_constraint,
          nhmex_bbox_msr_enable_event);

void nhmex_sbox_msr_enable_event(struct intel_uncore_box *, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->extra_reg.idx != EXTRA_REG_NONE) {
        // Configure with the match off, then turn it on.
        pmu_wrmsrl(hwc->extra_reg.reg, 0);
        pmu_wrmsrl(hwc->extra_reg.reg + 1, hwc->extra_reg.config);
        pmu_wrmsrl(hwc->extra_reg.reg + 2, hwc->branch_reg.config);
        pmu_wrmsrl(hwc->extra_reg.reg, 1ULL << 63);
    }
    pmu_wrmsrl((u32)hwc->config_base, hwc->config | UNCORE_EVENTSEL_EN);
}
NHMEX_OPS(nhmex_uncore_sbox_ops, nhmex_sbox_hw_config, uncore_get_constraint, uncore_put_constraint,
          nhmex_sbox_msr_enable_event);
NHMEX_OPS(nhmex_uncore_mbox_ops, nhmex_mbox_hw_config, nhmex_mbox_get_constraint, nhmex_mbox_put_constraint,
          nhmex_mbox_msr_enable_event);
NHMEX_OPS(nhmex_uncore_rbox_ops, nhmex_rbox_hw_config, nhmex_rbox_get_constraint, nhmex_rbox_put_constraint,
          nhmex_rbox_msr_enable_event);

// ---- Sandy Bridge-EP and IvyTown, MSR boxes

void snbep_uncore_msr_init_box(struct intel_uncore_box *box)
{
    unsigned msr = uncore_msr_box_ctl(box);
    if (msr)
        pmu_wrmsrl(msr, SNBEP_PMON_BOX_CTL_INT);
}
void ivt_uncore_msr_init_box(struct intel_uncore_box *box)
{
    unsigned msr = uncore_msr_box_ctl(box);
    if (msr)
        pmu_wrmsrl(msr, IVT_PMON_BOX_CTL_INT);
}
void snbep_uncore_msr_disable_box(struct intel_uncore_box *box)
{
    unsigned msr = uncore_msr_box_ctl(box);
    if (msr)
        pmu_wrmsrl(msr, pmu_rdmsrl(msr) | SNBEP_PMON_BOX_CTL_FRZ);
}
void snbep_uncore_msr_enable_box(struct intel_uncore_box *box)
{
    unsigned msr = uncore_msr_box_ctl(box);
    if (msr)
        pmu_wrmsrl(msr, pmu_rdmsrl(msr) & ~SNBEP_PMON_BOX_CTL_FRZ);
}

u64 uncore_shared_reg_config(struct intel_uncore_box *box, int idx)
{
    struct intel_uncore_extra_reg *er = &box->shared_regs[idx];
    unsigned long flags = _raw_spin_lock_irqsave(&er->lock);
    u64 config = er->config;
    _raw_spin_unlock_irqrestore(&er->lock, flags);
    return config;
}

void snbep_uncore_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->extra_reg.idx != EXTRA_REG_NONE)
        pmu_wrmsrl(hwc->extra_reg.reg, uncore_shared_reg_config(box, 0));
    pmu_wrmsrl((u32)hwc->config_base, hwc->config | UNCORE_EVENTSEL_EN);
}

void ivt_cbox_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (hwc->extra_reg.idx != EXTRA_REG_NONE) {
        // The filter is 64 bits wide in two registers six apart.
        u64 filter = uncore_shared_reg_config(box, 0);
        pmu_wrmsrl(hwc->extra_reg.reg, filter & 0xFFFFFFFFULL);
        pmu_wrmsrl(hwc->extra_reg.reg + 6, filter >> 32);
    }
    pmu_wrmsrl((u32)hwc->config_base, hwc->config | UNCORE_EVENTSEL_EN);
}

#define SNBEP_MSR_OPS(var, init_, hw_config_, get_, put_, enable_)                                 \
    const struct intel_uncore_ops var = {                                                          \
        .init_box = init_,                                                                         \
        .disable_box = snbep_uncore_msr_disable_box,                                               \
        .enable_box = snbep_uncore_msr_enable_box,                                                 \
        .disable_event = uncore_msr_disable_event_config,                                          \
        .enable_event = enable_,                                                                   \
        .read_counter = uncore_msr_read_counter,                                                   \
        .hw_config = hw_config_,                                                                   \
        .get_constraint = get_,                                                                    \
        .put_constraint = put_,                                                                    \
    }

SNBEP_MSR_OPS(snbep_uncore_msr_ops, snbep_uncore_msr_init_box, nullptr, nullptr, nullptr,
              snbep_uncore_msr_enable_event);
SNBEP_MSR_OPS(snbep_uncore_cbox_ops, snbep_uncore_msr_init_box, snbep_cbox_hw_config, snbep_cbox_get_constraint,
              snbep_cbox_put_constraint, snbep_uncore_msr_enable_event);
SNBEP_MSR_OPS(snbep_uncore_pcu_ops, snbep_uncore_msr_init_box, snbep_pcu_hw_config, snbep_pcu_get_constraint,
              snbep_pcu_put_constraint, snbep_uncore_msr_enable_event);
SNBEP_MSR_OPS(ivt_uncore_msr_ops, ivt_uncore_msr_init_box, nullptr, nullptr, nullptr, snbep_uncore_msr_enable_event);
SNBEP_MSR_OPS(ivt_uncore_cbox_ops, ivt_uncore_msr_init_box, ivt_cbox_hw_config, ivt_cbox_get_constraint,
              snbep_cbox_put_constraint, ivt_cbox_enable_event);
SNBEP_MSR_OPS(ivt_uncore_pcu_ops, ivt_uncore_msr_init_box, snbep_pcu_hw_config, snbep_pcu_get_constraint,
              snbep_pcu_put_constraint, snbep_uncore_msr_enable_event);

// ---- Sandy Bridge-EP and IvyTown, PCI boxes

void snbep_uncore_pci_init_box(struct intel_uncore_box *box)
{
    pci_write_config_dword(box->pci_dev, (int)uncore_pci_box_ctl(box), (u32)SNBEP_PMON_BOX_CTL_INT);
}
void ivt_uncore_pci_init_box(struct intel_uncore_box *box)
{
    pci_write_config_dword(box->pci_dev, (int)uncore_pci_box_ctl(box), (u32)IVT_PMON_BOX_CTL_INT);
}
void snbep_uncore_pci_disable_box(struct intel_uncore_box *box)
{
    int box_ctl = (int)uncore_pci_box_ctl(box);
    u32 config = 0;
    if (!pci_read_config_dword(box->pci_dev, box_ctl, &config))
        pci_write_config_dword(box->pci_dev, box_ctl, config | (u32)SNBEP_PMON_BOX_CTL_FRZ);
}
void snbep_uncore_pci_enable_box(struct intel_uncore_box *box)
{
    int box_ctl = (int)uncore_pci_box_ctl(box);
    u32 config = 0;
    if (!pci_read_config_dword(box->pci_dev, box_ctl, &config))
        pci_write_config_dword(box->pci_dev, box_ctl, config & ~(u32)SNBEP_PMON_BOX_CTL_FRZ);
}
void snbep_uncore_pci_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    pci_write_config_dword(box->pci_dev, (int)event->hw.config_base, (u32)(event->hw.config | UNCORE_EVENTSEL_EN));
}
void snbep_uncore_pci_disable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    pci_write_config_dword(box->pci_dev, (int)event->hw.config_base, (u32)event->hw.config);
}
u64 snbep_uncore_pci_read_counter(struct intel_uncore_box *box, struct perf_event *event)
{
    u32 lo = 0, hi = 0;
    pci_read_config_dword(box->pci_dev, (int)event->hw.event_base, &lo);
    pci_read_config_dword(box->pci_dev, (int)event->hw.event_base + 4, &hi);
    return (u64)hi << 32 | lo;
}

#define SNBEP_PCI_OPS(var, init_, hw_config_, get_, put_, enable_)                                 \
    const struct intel_uncore_ops var = {                                                          \
        .init_box = init_,                                                                         \
        .disable_box = snbep_uncore_pci_disable_box,                                               \
        .enable_box = snbep_uncore_pci_enable_box,                                                 \
        .disable_event = snbep_uncore_pci_disable_event,                                           \
        .enable_event = enable_,                                                                   \
        .read_counter = snbep_uncore_pci_read_counter,                                             \
        .hw_config = hw_config_,                                                                   \
        .get_constraint = get_,                                                                    \
        .put_constraint = put_,                                                                    \
    }

SNBEP_PCI_OPS(snbep_uncore_pci_ops, snbep_uncore_pci_init_box, nullptr, nullptr, nullptr,
              snbep_uncore_pci_enable_event);
SNBEP_PCI_OPS(snbep_uncore_qpi_ops, snbep_uncore_pci_init_box, snbep_qpi_hw_config, uncore_get_constraint,
              uncore_put_constraint, snbep_qpi_enable_event);
SNBEP_PCI_OPS(ivt_uncore_pci_ops, ivt_uncore_pci_init_box, nullptr, nullptr, nullptr, snbep_uncore_pci_enable_event);
SNBEP_PCI_OPS(ivt_uncore_qpi_ops, ivt_uncore_pci_init_box, snbep_qpi_hw_config, uncore_get_constraint,
              uncore_put_constraint, snbep_qpi_enable_event);

// The IvyTown IRP box's registers do not follow the usual stride.
constexpr unsigned ivt_uncore_irp_ctls[] = {0xd8, 0xdc, 0xe0, 0xe4};
constexpr unsigned ivt_uncore_irp_ctrs[] = {0xa0, 0xb0, 0xb8, 0xc0};

void ivt_uncore_irp_enable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    pci_write_config_dword(box->pci_dev, (int)ivt_uncore_irp_ctls[event->hw.idx],
                           (u32)(event->hw.config | UNCORE_EVENTSEL_EN));
}
void ivt_uncore_irp_disable_event(struct intel_uncore_box *box, struct perf_event *event)
{
    pci_write_config_dword(box->pci_dev, (int)ivt_uncore_irp_ctls[event->hw.idx], (u32)event->hw.config);
}
u64 ivt_uncore_irp_read_counter(struct intel_uncore_box *box, struct perf_event *event)
{
    u32 lo = 0, hi = 0;
    pci_read_config_dword(box->pci_dev, (int)ivt_uncore_irp_ctrs[event->hw.idx], &lo);
    pci_read_config_dword(box->pci_dev, (int)ivt_uncore_irp_ctrs[event->hw.idx] + 4, &hi);
    return (u64)hi << 32 | lo;
}

const struct intel_uncore_ops ivt_uncore_irp_ops = {
    .init_box = ivt_uncore_pci_init_box,
    .disable_box = snbep_uncore_pci_disable_box,
    .enable_box = snbep_uncore_pci_enable_box,
    .disable_event = ivt_uncore_irp_disable_event,
    .enable_event = ivt_uncore_irp_enable_event,
    .read_counter = ivt_uncore_irp_read_counter,
    .hw_config = nullptr,
    .get_constraint = nullptr,
    .put_constraint = nullptr,
};

constexpr unsigned nhmex_cbox_msr_offsets[] = {0x0, 0x80, 0x40, 0xc0, 0x20, 0xa0, 0x60, 0xe0, 0x240, 0x2c0};

} // namespace

// ---- The types

#define UNCORE_TYPE(var, name_, boxes, ctrs, width, fwidth, ctr, ctl, emask, fctr, fctl, boxctl, off, shared, \
                    single, pair, offsets, cons, ops_, descs, fmt, pmu_)                                     \
    struct intel_uncore_type var = {                                                                  \
        .name = name_,                                                                                \
        .num_counters = ctrs,                                                                         \
        .num_boxes = boxes,                                                                           \
        .perf_ctr_bits = width,                                                                       \
        .fixed_ctr_bits = fwidth,                                                                     \
        .perf_ctr = ctr,                                                                              \
        .event_ctl = ctl,                                                                             \
        .event_mask = emask,                                                                          \
        .fixed_ctr = fctr,                                                                            \
        .fixed_ctl = fctl,                                                                            \
        .box_ctl = boxctl,                                                                            \
        .msr_offset = off,                                                                            \
        .num_shared_regs = shared,                                                                    \
        .single_fixed = single,                                                                       \
        .pair_ctr_ctl = pair,                                                                         \
        .msr_offsets = offsets,                                                                       \
        .unconstrainted = {},                                                                         \
        .constraints = cons,                                                                          \
        .pmus = nullptr,                                                                              \
        .ops = &ops_,                                                                                 \
        .event_descs = descs,                                                                         \
        .attr_groups = {nullptr, &fmt, nullptr, nullptr},                                             \
        .pmu = pmu_,                                                                                  \
    }

// clang-format off
UNCORE_TYPE(nhm_uncore, "", 1, 8, 48, 48, 0x3B0, 0x3C0, 0xFF84FFFF, 0x394, 0x395, 0, 0, 0, 0, 0, nullptr,
            nullptr, nhm_uncore_msr_ops, nhm_uncore_events, nhm_format_group, nullptr);
UNCORE_TYPE(snb_uncore_cbox, "cbox", 4, 2, 44, 48, 0x706, 0x700, 0x1F84FFFF, 0x395, 0x394, 0, 0x10, 0, 1, 0,
            nullptr, snb_uncore_cbox_constraints, snb_uncore_msr_ops, snb_uncore_events, snb_format_group, nullptr);
UNCORE_TYPE(snb_uncore_imc, "imc", 1, 2, 0, 32, 0x5050, 0, 0xFF, 0x5050, 0, 0, 0, 0, 0, 0, nullptr,
            nullptr, snb_uncore_imc_ops, snb_uncore_imc_events, snb_imc_format_group, &snb_uncore_imc_pmu);

UNCORE_TYPE(nhmex_uncore_ubox, "ubox", 1, 1, 48, 0, 0xC11, 0xC10, 0x400FF, 0, 0, 0xC00, 0, 0, 0, 0, nullptr,
            nullptr, nhmex_uncore_ops, nullptr, nhmex_ubox_format_group, nullptr);
UNCORE_TYPE(nhmex_uncore_cbox, "cbox", 10, 6, 48, 0, 0xD11, 0xD10, 0xFF84FFFF, 0, 0, 0xD00, 0, 0, 0, 1,
            nhmex_cbox_msr_offsets, nullptr, nhmex_uncore_ops, nullptr, nhmex_cbox_format_group, nullptr);
UNCORE_TYPE(nhmex_uncore_bbox, "bbox", 2, 4, 48, 0, 0xC31, 0xC30, 0xFE, 0, 0, 0xC20, 0x40, 1, 0, 1, nullptr,
            nhmex_uncore_bbox_constraints, nhmex_uncore_bbox_ops, nullptr, nhmex_bbox_format_group, nullptr);
UNCORE_TYPE(nhmex_uncore_sbox, "sbox", 2, 4, 48, 0, 0xC51, 0xC50, 0xFF84FFFF, 0, 0, 0xC40, 0x80, 1, 0, 1, nullptr,
            nullptr, nhmex_uncore_sbox_ops, nullptr, nhmex_sbox_format_group, nullptr);
UNCORE_TYPE(nhmex_uncore_mbox, "mbox", 2, 6, 48, 0, 0xCB1, 0xCB0, 0x383EFC, 0, 0, 0xCA0, 0x40, 8, 0, 1, nullptr,
            nullptr, nhmex_uncore_mbox_ops, nhmex_uncore_mbox_events, nhmex_mbox_format_group, nullptr);
UNCORE_TYPE(nhmex_uncore_rbox, "rbox", 2, 8, 48, 0, 0xE11, 0xE10, 0x3E, 0, 0, 0xE00, 0x20, 20, 0, 1, nullptr,
            nullptr, nhmex_uncore_rbox_ops, nhmex_uncore_rbox_events, nhmex_rbox_format_group, nullptr);
UNCORE_TYPE(nhmex_uncore_wbox, "wbox", 1, 4, 48, 0, 0xC91, 0xC90, 0xFF84FFFF, 0x394, 0x395, 0xC80, 0, 0, 0, 1,
            nullptr, nullptr, nhmex_uncore_ops, nhmex_uncore_wbox_events, nhmex_cbox_format_group, nullptr);

UNCORE_TYPE(snbep_uncore_ubox, "ubox", 1, 2, 44, 48, 0xC16, 0xC10, 0x1F84FFFF, 0xC09, 0xC08, 0, 0, 0, 0, 0,
            nullptr, nullptr, snbep_uncore_msr_ops, nullptr, snbep_ubox_format_group, nullptr);
UNCORE_TYPE(snbep_uncore_cbox, "cbox", 8, 4, 44, 0, 0xD16, 0xD10, 0xFF8CFFFF, 0, 0, 0xD04, 0x20, 1, 0, 0, nullptr,
            snbep_uncore_cbox_constraints, snbep_uncore_cbox_ops, nullptr, snbep_cbox_format_group, nullptr);
UNCORE_TYPE(snbep_uncore_pcu, "pcu", 1, 4, 48, 0, 0xC36, 0xC30, 0xDFA4C0FF, 0, 0, 0xC24, 0, 1, 0, 0, nullptr,
            nullptr, snbep_uncore_pcu_ops, nullptr, snbep_pcu_format_group, nullptr);
UNCORE_TYPE(snbep_uncore_ha, "ha", 1, 4, 48, 0, 0xA0, 0xD8, 0xFF84FFFF, 0, 0, 0xF4, 0, 0, 0, 0, nullptr,
            nullptr, snbep_uncore_pci_ops, nullptr, snbep_format_group, nullptr);
UNCORE_TYPE(snbep_uncore_imc, "imc", 4, 4, 48, 48, 0xA0, 0xD8, 0xFF84FFFF, 0xD0, 0xF0, 0xF4, 0, 0, 0, 0,
            nullptr, nullptr, snbep_uncore_pci_ops, snbep_uncore_imc_events, snbep_format_group, nullptr);
UNCORE_TYPE(snbep_uncore_qpi, "qpi", 2, 4, 48, 0, 0xA0, 0xD8, 0xFFA4FFFF, 0, 0, 0xF4, 0, 1, 0, 0, nullptr,
            nullptr, snbep_uncore_qpi_ops, snbep_uncore_qpi_events, snbep_qpi_format_group, nullptr);
UNCORE_TYPE(snbep_uncore_r2pcie, "r2pcie", 1, 4, 44, 0, 0xA0, 0xD8, 0xFF84FFFF, 0, 0, 0xF4, 0, 0, 0, 0, nullptr,
            snbep_uncore_r2pcie_constraints, snbep_uncore_pci_ops, nullptr, snbep_format_group, nullptr);
UNCORE_TYPE(snbep_uncore_r3qpi, "r3qpi", 2, 3, 44, 0, 0xA0, 0xD8, 0xFF84FFFF, 0, 0, 0xF4, 0, 0, 0, 0, nullptr,
            snbep_uncore_r3qpi_constraints, snbep_uncore_pci_ops, nullptr, snbep_format_group, nullptr);

UNCORE_TYPE(ivt_uncore_ubox, "ubox", 1, 2, 44, 48, 0xC16, 0xC10, 0x1F04FFFF, 0xC09, 0xC08, 0, 0, 0, 0, 0,
            nullptr, nullptr, ivt_uncore_msr_ops, nullptr, ivt_ubox_format_group, nullptr);
UNCORE_TYPE(ivt_uncore_cbox, "cbox", 15, 4, 44, 0, 0xD16, 0xD10, 0xFF0CFFFF, 0, 0, 0xD04, 0x20, 1, 0, 0, nullptr,
            snbep_uncore_cbox_constraints, ivt_uncore_cbox_ops, nullptr, ivt_cbox_format_group, nullptr);
UNCORE_TYPE(ivt_uncore_pcu, "pcu", 1, 4, 48, 0, 0xC36, 0xC30, 0xDF24C0FF, 0, 0, 0xC24, 0, 1, 0, 0, nullptr,
            nullptr, ivt_uncore_pcu_ops, nullptr, ivt_pcu_format_group, nullptr);
UNCORE_TYPE(ivt_uncore_ha, "ha", 2, 4, 48, 0, 0xA0, 0xD8, 0xFF04FFFF, 0, 0, 0xF4, 0, 0, 0, 0, nullptr,
            nullptr, ivt_uncore_pci_ops, nullptr, snbep_format_group, nullptr);
UNCORE_TYPE(ivt_uncore_imc, "imc", 8, 4, 48, 48, 0xA0, 0xD8, 0xFF04FFFF, 0xD0, 0xF0, 0xF4, 0, 0, 0, 0,
            nullptr, nullptr, ivt_uncore_pci_ops, nullptr, snbep_format_group, nullptr);
UNCORE_TYPE(ivt_uncore_irp, "irp", 1, 4, 48, 0, 0, 0, 0xFF04FFFF, 0, 0, 0xF4, 0, 0, 0, 0, nullptr,
            nullptr, ivt_uncore_irp_ops, nullptr, snbep_format_group, nullptr);
UNCORE_TYPE(ivt_uncore_qpi, "qpi", 3, 4, 48, 0, 0xA0, 0xD8, 0xFF24FFFF, 0, 0, 0xF4, 0, 1, 0, 0, nullptr,
            nullptr, ivt_uncore_qpi_ops, nullptr, ivt_qpi_format_group, nullptr);
UNCORE_TYPE(ivt_uncore_r2pcie, "r2pcie", 1, 4, 44, 0, 0xA0, 0xD8, 0xFF04FFFF, 0, 0, 0xF4, 0, 0, 0, 0, nullptr,
            snbep_uncore_r2pcie_constraints, ivt_uncore_pci_ops, nullptr, snbep_format_group, nullptr);
UNCORE_TYPE(ivt_uncore_r3qpi, "r3qpi", 2, 3, 44, 0, 0xA0, 0xD8, 0xFF04FFFF, 0, 0, 0xF4, 0, 0, 0, 0, nullptr,
            snbep_uncore_r3qpi_constraints, ivt_uncore_pci_ops, nullptr, snbep_format_group, nullptr);
// clang-format on

namespace {

struct intel_uncore_type *nhm_msr_uncores[] = {&nhm_uncore, nullptr};
struct intel_uncore_type *snb_msr_uncores[] = {&snb_uncore_cbox, nullptr};
struct intel_uncore_type *snb_pci_uncores[] = {&snb_uncore_imc, nullptr};
struct intel_uncore_type *nhmex_msr_uncores[] = {&nhmex_uncore_ubox, &nhmex_uncore_cbox, &nhmex_uncore_bbox,
                                                 &nhmex_uncore_sbox, &nhmex_uncore_mbox, &nhmex_uncore_rbox,
                                                 &nhmex_uncore_wbox, nullptr};
struct intel_uncore_type *snbep_msr_uncores[] = {&snbep_uncore_ubox, &snbep_uncore_cbox, &snbep_uncore_pcu,
                                                 nullptr};
struct intel_uncore_type *snbep_pci_uncores[] = {&snbep_uncore_ha,     &snbep_uncore_imc,   &snbep_uncore_qpi,
                                                 &snbep_uncore_r2pcie, &snbep_uncore_r3qpi, nullptr};
struct intel_uncore_type *ivt_msr_uncores[] = {&ivt_uncore_ubox, &ivt_uncore_cbox, &ivt_uncore_pcu, nullptr};
struct intel_uncore_type *ivt_pci_uncores[] = {&ivt_uncore_ha,   &ivt_uncore_imc,    &ivt_uncore_irp,
                                               &ivt_uncore_qpi,  &ivt_uncore_r2pcie, &ivt_uncore_r3qpi,
                                               nullptr};

#define ID(dev, type, idx) {PCI_DEVICE(PCI_VENDOR_ID_INTEL, dev), .class_ = 0, .class_mask = 0, .driver_data = UNCORE_PCI_DEV_DATA(type, idx)}
#define ID_END {.vendor = 0, .device = 0, .subvendor = 0, .subdevice = 0, .class_ = 0, .class_mask = 0, .driver_data = 0}

enum { SNBEP_HA, SNBEP_IMC, SNBEP_QPI, SNBEP_R2PCIE, SNBEP_R3QPI };
enum { IVT_HA, IVT_IMC, IVT_IRP, IVT_QPI, IVT_R2PCIE, IVT_R3QPI };

const struct pci_device_id snbep_uncore_pci_ids[] = {
    ID(0x3c46, SNBEP_HA, 0),     ID(0x3cb0, SNBEP_IMC, 0),    ID(0x3cb1, SNBEP_IMC, 1),
    ID(0x3cb4, SNBEP_IMC, 2),    ID(0x3cb5, SNBEP_IMC, 3),    ID(0x3c41, SNBEP_QPI, 0),
    ID(0x3c42, SNBEP_QPI, 1),    ID(0x3c43, SNBEP_R2PCIE, 0), ID(0x3c44, SNBEP_R3QPI, 0),
    ID(0x3c45, SNBEP_R3QPI, 1),  ID(0x3c86, UNCORE_EXTRA_PCI_DEV, SNBEP_PCI_QPI_PORT0_FILTER),
    ID(0x3c96, UNCORE_EXTRA_PCI_DEV, SNBEP_PCI_QPI_PORT1_FILTER), ID_END,
};
const struct pci_device_id ivt_uncore_pci_ids[] = {
    ID(0x0e30, IVT_HA, 0),     ID(0x0e38, IVT_HA, 1),     ID(0x0eb4, IVT_IMC, 0),  ID(0x0eb5, IVT_IMC, 1),
    ID(0x0eb0, IVT_IMC, 2),    ID(0x0eb1, IVT_IMC, 3),    ID(0x0ef4, IVT_IMC, 4),  ID(0x0ef5, IVT_IMC, 5),
    ID(0x0ef0, IVT_IMC, 6),    ID(0x0ef1, IVT_IMC, 7),    ID(0x0e39, IVT_IRP, 0),  ID(0x0e32, IVT_QPI, 0),
    ID(0x0e33, IVT_QPI, 1),    ID(0x0e3a, IVT_QPI, 2),    ID(0x0e34, IVT_R2PCIE, 0), ID(0x0e36, IVT_R3QPI, 0),
    ID(0x0e37, IVT_R3QPI, 1),  ID(0x0e3e, IVT_R3QPI, 2),
    ID(0x0e86, UNCORE_EXTRA_PCI_DEV, SNBEP_PCI_QPI_PORT0_FILTER),
    ID(0x0e96, UNCORE_EXTRA_PCI_DEV, SNBEP_PCI_QPI_PORT1_FILTER), ID_END,
};
const struct pci_device_id snb_uncore_pci_ids[] = {ID(0x0100, 0, 0), ID_END};
const struct pci_device_id ivb_uncore_pci_ids[] = {ID(0x0154, 0, 0), ID_END};
const struct pci_device_id hsw_uncore_pci_ids[] = {ID(0x0c00, 0, 0), ID_END};

struct pci_driver uncore_driver;

struct pci_driver *uncore_driver_for(const char *name, const struct pci_device_id *ids)
{
    uncore_driver = {};
    uncore_driver.name = name;
    uncore_driver.id_table = ids;
    return &uncore_driver;
}

void cap_cbox(struct intel_uncore_type *cbox)
{
    int cores = boot_cpu_data.x86_max_cores;
    if (cores > 0 && cbox->num_boxes > cores)
        cbox->num_boxes = cores;
}

} // namespace

extern "C" {

int uncore_pci_model_setup(void)
{
    int ret = 0;
    snb_uncore_imc_pmu_fill();
    switch (boot_cpu_data.x86_model) {
    case 45: // Sandy Bridge-EP
        ret = snbep_pci2phy_map_init(0x3ce0);
        pci_uncores = snbep_pci_uncores;
        uncore_pci_driver = uncore_driver_for("snbep_uncore", snbep_uncore_pci_ids);
        break;
    case 62: // IvyTown
        ret = snbep_pci2phy_map_init(0x0e1e);
        pci_uncores = ivt_pci_uncores;
        uncore_pci_driver = uncore_driver_for("ivt_uncore", ivt_uncore_pci_ids);
        break;
    case 42: // Sandy Bridge
        ret = snb_pci2phy_map_init(0x0100);
        pci_uncores = snb_pci_uncores;
        uncore_pci_driver = uncore_driver_for("snb_uncore", snb_uncore_pci_ids);
        break;
    case 58: // Ivy Bridge
        ret = snb_pci2phy_map_init(0x0154);
        pci_uncores = snb_pci_uncores;
        uncore_pci_driver = uncore_driver_for("ivb_uncore", ivb_uncore_pci_ids);
        break;
    case 60:
    case 69: // Haswell
        ret = snb_pci2phy_map_init(0x0c00);
        pci_uncores = snb_pci_uncores;
        uncore_pci_driver = uncore_driver_for("hsw_uncore", hsw_uncore_pci_ids);
        break;
    default:
        pci_uncores = empty_uncore;
        uncore_pci_driver = nullptr;
        return 0;
    }
    if (ret) {
        pci_uncores = empty_uncore;
        uncore_pci_driver = nullptr;
    }
    return ret;
}

void uncore_cpu_model_setup(void)
{
    switch (boot_cpu_data.x86_model) {
    case 26:
    case 30:
    case 37:
    case 44: // Nehalem, Westmere
        msr_uncores = nhm_msr_uncores;
        break;
    case 42:
    case 58: // Sandy Bridge, Ivy Bridge
        cap_cbox(&snb_uncore_cbox);
        msr_uncores = snb_msr_uncores;
        break;
    case 45: // Sandy Bridge-EP
        cap_cbox(&snbep_uncore_cbox);
        msr_uncores = snbep_msr_uncores;
        break;
    case 46: // Nehalem-EX
    case 47: // Westmere-EX
        uncore_nhmex = boot_cpu_data.x86_model == 46;
        nhmex_uncore_mbox.event_descs = uncore_nhmex ? nhmex_uncore_mbox_events : wsmex_uncore_mbox_events;
        cap_cbox(&nhmex_uncore_cbox);
        msr_uncores = nhmex_msr_uncores;
        break;
    case 62: // IvyTown
        cap_cbox(&ivt_uncore_cbox);
        msr_uncores = ivt_msr_uncores;
        break;
    default:
        msr_uncores = empty_uncore;
        break;
    }
}

} // extern "C"
