// The Intel uncore PMUs: counters of a physical package's shared parts
// (cache slices, memory controllers, interconnect links, power control),
// exposed as performance-event PMUs.
//
// A box type is a static description; each of its `num_boxes` PMUs is
// served, per package, by one box, whose counters are reached through MSRs
// or through the PCI configuration space of the device that carries it.
// Uncore events count for the whole package: no per-task events, no
// sampling, no privilege filters; every event is bound to the package's
// designated CPU and moved when that CPU goes away.  The counters have no
// interrupt: a per-box timer folds them in before they can wrap.
//
// The event core calls add, del, start, stop and read on the designated
// CPU with interrupts disabled.  `uncore_box_lock` guards the PCI box
// lists and the lazy per-CPU binding; each shared register of a box has
// its own raw spinlock; reference counts are atomic.
#pragma once

// The x86 PMU model (and the event core) first: on the host it settles
// the clock-name clash before hrtimer.h is read.
#include "../perf_event.h"

#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/cpumask.h>
#include <tovix/hrtimer.h>
#include <tovix/list.h>
#include <tovix/spinlock.h>
#include <tovix/sysfs.h>
#include <tovix/device.h>
#include <tovix/types.h>

struct pci_dev;
struct pci_device_id;
struct pci_driver;
struct perf_event;

constexpr int UNCORE_PMU_NAME_LEN = 32;
constexpr u64 UNCORE_PMU_HRTIMER_INTERVAL = 60ull * 1000000000ull; // ns
constexpr u64 SNB_UNCORE_PCI_IMC_HRTIMER_INTERVAL = 5ull * 1000000000ull;

constexpr int UNCORE_FIXED_EVENT = 0xFF;
constexpr int UNCORE_PMC_IDX_MAX_GENERIC = 8;
constexpr int UNCORE_PMC_IDX_FIXED = UNCORE_PMC_IDX_MAX_GENERIC;
constexpr int UNCORE_PMC_IDX_MAX = UNCORE_PMC_IDX_FIXED + 1;

constexpr int UNCORE_EXTRA_PCI_DEV = 0xFF;
constexpr int UNCORE_EXTRA_PCI_DEV_MAX = 2;
// Packages with PCI boxes.
constexpr int UNCORE_SOCKET_MAX = 8;

// The driver data of a PCI ID: type index in bits 8-15, box index in 0-7.
constexpr unsigned long UNCORE_PCI_DEV_DATA(int type, int idx) { return (unsigned long)((type << 8) | idx); }
constexpr int UNCORE_PCI_DEV_TYPE(unsigned long data) { return (int)((data >> 8) & 0xFF); }
constexpr int UNCORE_PCI_DEV_IDX(unsigned long data) { return (int)(data & 0xFF); }

// Auxiliary PCI devices (a QPI link's packet-filter function) by index.
constexpr int SNBEP_PCI_QPI_PORT0_FILTER = 0;
constexpr int SNBEP_PCI_QPI_PORT1_FILTER = 1;

struct intel_uncore_ops;
struct intel_uncore_pmu;
struct intel_uncore_box;
struct uncore_event_desc;

struct intel_uncore_type {
    const char *name;
    int num_counters;
    int num_boxes;
    int perf_ctr_bits;
    int fixed_ctr_bits;
    unsigned perf_ctr;
    unsigned event_ctl;
    unsigned event_mask;
    unsigned fixed_ctr;
    unsigned fixed_ctl;
    unsigned box_ctl;
    unsigned msr_offset;
    unsigned num_shared_regs : 8;
    unsigned single_fixed : 1;
    unsigned pair_ctr_ctl : 1;
    const unsigned *msr_offsets;
    struct event_constraint unconstrainted;
    struct event_constraint *constraints;
    struct intel_uncore_pmu *pmus;
    const struct intel_uncore_ops *ops;
    struct uncore_event_desc *event_descs;
    const struct attribute_group *attr_groups[4];
    struct pmu *pmu; // a template replacing the generic callbacks
};

// attr_groups: [0] the PMU group ("cpumask"), [1] "format", [2] "events".

struct intel_uncore_ops {
    void (*init_box)(struct intel_uncore_box *);
    void (*disable_box)(struct intel_uncore_box *);
    void (*enable_box)(struct intel_uncore_box *);
    void (*disable_event)(struct intel_uncore_box *, struct perf_event *);
    void (*enable_event)(struct intel_uncore_box *, struct perf_event *);
    u64 (*read_counter)(struct intel_uncore_box *, struct perf_event *);
    int (*hw_config)(struct intel_uncore_box *, struct perf_event *);
    struct event_constraint *(*get_constraint)(struct intel_uncore_box *, struct perf_event *);
    void (*put_constraint)(struct intel_uncore_box *, struct perf_event *);
};

struct intel_uncore_pmu {
    struct pmu pmu;
    char name[UNCORE_PMU_NAME_LEN];
    int pmu_idx;
    int func_id;
    struct intel_uncore_type *type;
    struct intel_uncore_box **box; // per CPU, indexed by CPU number
    struct list_head box_list;
};

struct intel_uncore_extra_reg {
    raw_spinlock_t lock;
    u64 config, config1, config2;
    atomic_t ref;
};

struct intel_uncore_box {
    int phys_id;
    int n_active; // events started
    int n_events;
    int cpu;      // the designated CPU, -1 if none
    unsigned long flags;
    atomic_t refcnt;
    struct perf_event *events[UNCORE_PMC_IDX_MAX];
    struct perf_event *event_list[UNCORE_PMC_IDX_MAX];
    DECLARE_BITMAP(active_mask, UNCORE_PMC_IDX_MAX);
    u64 tags[UNCORE_PMC_IDX_MAX];
    struct pci_dev *pci_dev;
    struct intel_uncore_pmu *pmu;
    u64 hrtimer_duration; // ns
    struct hrtimer hrtimer;
    struct list_head list;
    struct list_head active_list;
    void *io_addr;
    struct intel_uncore_extra_reg shared_regs[0];
};

constexpr int UNCORE_BOX_FLAG_INITIATED = 0;

struct uncore_event_desc {
    struct device_attribute attr;
    const char *config;
};

// ---- Register and event-select bits shared by the box families

constexpr u64 UNCORE_EVENTSEL_EN = 1ull << 22;
// Nehalem.
constexpr u32 NHM_UNC_PERF_GLOBAL_CTL = 0x391;
constexpr u64 NHM_UNC_GLOBAL_CTL_EN_PC_ALL = 0xFFull;
constexpr u64 NHM_UNC_GLOBAL_CTL_EN_FC = 1ull << 32;
// Sandy Bridge client.
constexpr u32 SNB_UNC_PERF_GLOBAL_CTL = 0x391;
constexpr u64 SNB_UNC_GLOBAL_CTL_CORE_ALL = (1ull << 4) - 1;
constexpr u64 SNB_UNC_GLOBAL_CTL_EN = 1ull << 29;
// Client memory controller window.
constexpr int SNB_UNCORE_PCI_IMC_BAR_OFFSET = 0x48;
constexpr int SNB_UNCORE_PCI_IMC_BAR_SIZE = 0x6000;
constexpr unsigned SNB_UNCORE_PCI_IMC_DATA_READS_BASE = 0x5050;
constexpr unsigned SNB_UNCORE_PCI_IMC_DATA_WRITES_BASE = 0x5054;
constexpr u64 SNB_UNCORE_PCI_IMC_DATA_READS = 0x1;
constexpr u64 SNB_UNCORE_PCI_IMC_DATA_WRITES = 0x2;
// Nehalem-EX global control.
constexpr u32 NHMEX_U_MSR_PMON_GLOBAL_CTL = 0xC00;
constexpr u64 NHMEX_U_PMON_GLOBAL_EN_ALL = 1ull << 28;
constexpr u64 NHMEX_PMON_BOX_CTL_EN_FC = 1ull << 31;
constexpr u64 NHMEX_PMON_CTL_EN_BIT0 = 1ull << 0;
// SNB-EP and IvyTown box control.
constexpr u64 SNBEP_PMON_BOX_CTL_RST_CTRL = 1ull << 0;
constexpr u64 SNBEP_PMON_BOX_CTL_RST_CTRS = 1ull << 1;
constexpr u64 SNBEP_PMON_BOX_CTL_FRZ = 1ull << 8;
constexpr u64 SNBEP_PMON_BOX_CTL_FRZ_EN = 1ull << 16;
constexpr u64 SNBEP_PMON_BOX_CTL_INT = SNBEP_PMON_BOX_CTL_RST_CTRL | SNBEP_PMON_BOX_CTL_RST_CTRS | SNBEP_PMON_BOX_CTL_FRZ_EN;
constexpr u64 IVT_PMON_BOX_CTL_INT = SNBEP_PMON_BOX_CTL_RST_CTRL | SNBEP_PMON_BOX_CTL_RST_CTRS;
// The U-box's node-id registers, which map PCI buses to packages.
constexpr int SNBEP_CPUNODEID = 0x40;
constexpr int SNBEP_GIDNIDMAP = 0x54;

// ---- Global state (uncore.cpp)

extern struct intel_uncore_type *empty_uncore[];
extern struct cpumask uncore_cpu_mask;
extern struct intel_uncore_type **msr_uncores;
extern struct intel_uncore_type **pci_uncores;
extern struct pci_driver *uncore_pci_driver;
extern int pcibus_to_physid[256];
extern struct pci_dev *extra_pci_dev[UNCORE_SOCKET_MAX][UNCORE_EXTRA_PCI_DEV_MAX];
extern raw_spinlock_t uncore_box_lock;
extern struct event_constraint constraint_fixed;
extern struct event_constraint constraint_empty;
extern bool uncore_nhmex;

// ---- Register address helpers (the rules of each box family)

unsigned uncore_msr_box_offset(struct intel_uncore_box *box);
unsigned uncore_pci_box_ctl(struct intel_uncore_box *box);
unsigned uncore_pci_fixed_ctl(struct intel_uncore_box *box);
unsigned uncore_pci_fixed_ctr(struct intel_uncore_box *box);
unsigned uncore_pci_event_ctl(struct intel_uncore_box *box, int idx);
unsigned uncore_pci_perf_ctr(struct intel_uncore_box *box, int idx);
unsigned uncore_msr_box_ctl(struct intel_uncore_box *box);
unsigned uncore_msr_fixed_ctl(struct intel_uncore_box *box);
unsigned uncore_msr_fixed_ctr(struct intel_uncore_box *box);
unsigned uncore_msr_event_ctl(struct intel_uncore_box *box, int idx);
unsigned uncore_msr_perf_ctr(struct intel_uncore_box *box, int idx);
unsigned uncore_fixed_ctl(struct intel_uncore_box *box);
unsigned uncore_fixed_ctr(struct intel_uncore_box *box);
unsigned uncore_event_ctl(struct intel_uncore_box *box, int idx);
unsigned uncore_perf_ctr(struct intel_uncore_box *box, int idx);
int uncore_perf_ctr_bits(struct intel_uncore_box *box);
int uncore_fixed_ctr_bits(struct intel_uncore_box *box);
int uncore_num_counters(struct intel_uncore_box *box);
bool uncore_box_is_fake(struct intel_uncore_box *box);

extern "C" {

// ---- Framework (uncore.cpp)

int intel_uncore_init(void);
int uncore_types_init(struct intel_uncore_type **types);
void uncore_types_exit(struct intel_uncore_type **types);
struct intel_uncore_box *uncore_alloc_box(struct intel_uncore_type *type, int node);
void uncore_box_init(struct intel_uncore_box *box);
struct intel_uncore_box *uncore_pmu_to_box(struct intel_uncore_pmu *pmu, int cpu);
struct intel_uncore_pmu *uncore_event_to_pmu(struct perf_event *event);
// The box of pmu on event->cpu's package, with the event moved to the box's
// CPU and its counter slot and tags cleared; nullptr when no box serves it.
struct intel_uncore_box *uncore_event_bind_box(struct intel_uncore_pmu *pmu, struct perf_event *event);
struct intel_uncore_box *uncore_event_to_box(struct perf_event *event);
int uncore_pmu_register(struct intel_uncore_pmu *pmu);

int uncore_pmu_event_init(struct perf_event *event);
int uncore_pmu_event_add(struct perf_event *event, int flags);
void uncore_pmu_event_del(struct perf_event *event, int flags);
void uncore_pmu_event_start(struct perf_event *event, int flags);
void uncore_pmu_event_stop(struct perf_event *event, int flags);
void uncore_pmu_event_read(struct perf_event *event);
void uncore_perf_event_update(struct intel_uncore_box *box, struct perf_event *event);
void uncore_pmu_start_hrtimer(struct intel_uncore_box *box);
void uncore_pmu_cancel_hrtimer(struct intel_uncore_box *box);
enum hrtimer_restart uncore_pmu_hrtimer(struct hrtimer *hrtimer);

struct event_constraint *uncore_get_event_constraint(struct intel_uncore_box *box, struct perf_event *event);
void uncore_put_event_constraint(struct intel_uncore_box *box, struct perf_event *event);
int uncore_assign_events(struct intel_uncore_box *box, int assign[], int n);
int uncore_collect_events(struct intel_uncore_box *box, struct perf_event *leader, bool dogrp);
void uncore_assign_hw_event(struct intel_uncore_box *box, struct perf_event *event, int idx);
int uncore_validate_group(struct intel_uncore_pmu *pmu, struct perf_event *event);

int uncore_pci_probe(struct pci_dev *pdev, const struct pci_device_id *id);
void uncore_pci_remove(struct pci_dev *pdev);
int snbep_pci2phy_map_init(int devid);
int snb_pci2phy_map_init(int devid);

int uncore_cpu_prepare(int cpu, int phys_id);
void uncore_cpu_starting(int cpu);
void uncore_cpu_dying(int cpu);
void uncore_kfree_boxes(void);
void uncore_event_init_cpu(int cpu);
void uncore_event_exit_cpu(int cpu);
int uncore_cpu_notifier(struct notifier_block *self, unsigned long action, void *hcpu);

int uncore_pci_init(void);
void uncore_pci_exit(void);
int uncore_cpu_init(void);
void uncore_cpumask_init(void);
int uncore_pmus_register(void);

// ---- Box types (uncore_boxes.cpp): per-model type lists

// Builds the bus map and points pci_uncores and uncore_pci_driver at the
// boot CPU model's PCI types: 0 (also for a model without PCI boxes,
// leaving pci_uncores empty) or the map's error.
int uncore_pci_model_setup(void);
// Points msr_uncores at the model's MSR types, with the C-box count
// lowered to the package's cores.
void uncore_cpu_model_setup(void);
// The package of a CPU.
int uncore_phys_id(int cpu);

// Generic claim of a box's shared register (QPI, NHM-EX B-box, S-box).
struct event_constraint *uncore_get_constraint(struct intel_uncore_box *box, struct perf_event *event);
void uncore_put_constraint(struct intel_uncore_box *box, struct perf_event *event);

// Shared filters and match registers (uncore_shared.cpp).
int snbep_qpi_hw_config(struct intel_uncore_box *box, struct perf_event *event);
void snbep_qpi_enable_event(struct intel_uncore_box *box, struct perf_event *event);
int snbep_cbox_hw_config(struct intel_uncore_box *box, struct perf_event *event);
int ivt_cbox_hw_config(struct intel_uncore_box *box, struct perf_event *event);
struct event_constraint *snbep_cbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event);
struct event_constraint *ivt_cbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event);
void snbep_cbox_put_constraint(struct intel_uncore_box *box, struct perf_event *event);
int snbep_pcu_hw_config(struct intel_uncore_box *box, struct perf_event *event);
struct event_constraint *snbep_pcu_get_constraint(struct intel_uncore_box *box, struct perf_event *event);
void snbep_pcu_put_constraint(struct intel_uncore_box *box, struct perf_event *event);
int nhmex_bbox_hw_config(struct intel_uncore_box *box, struct perf_event *event);
int nhmex_sbox_hw_config(struct intel_uncore_box *box, struct perf_event *event);
int nhmex_mbox_hw_config(struct intel_uncore_box *box, struct perf_event *event);
struct event_constraint *nhmex_mbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event);
void nhmex_mbox_put_constraint(struct intel_uncore_box *box, struct perf_event *event);
void nhmex_mbox_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event);
int nhmex_rbox_hw_config(struct intel_uncore_box *box, struct perf_event *event);
struct event_constraint *nhmex_rbox_get_constraint(struct intel_uncore_box *box, struct perf_event *event);
void nhmex_rbox_put_constraint(struct intel_uncore_box *box, struct perf_event *event);
void nhmex_rbox_msr_enable_event(struct intel_uncore_box *box, struct perf_event *event);

} // extern "C"

// The box types (uncore_boxes.cpp).
extern struct intel_uncore_type nhm_uncore, snb_uncore_cbox, snb_uncore_imc;
extern struct intel_uncore_type nhmex_uncore_ubox, nhmex_uncore_cbox, nhmex_uncore_bbox, nhmex_uncore_sbox,
    nhmex_uncore_mbox, nhmex_uncore_rbox, nhmex_uncore_wbox;
extern struct intel_uncore_type snbep_uncore_ubox, snbep_uncore_cbox, snbep_uncore_pcu, snbep_uncore_ha,
    snbep_uncore_imc, snbep_uncore_qpi, snbep_uncore_r2pcie, snbep_uncore_r3qpi;
extern struct intel_uncore_type ivt_uncore_ubox, ivt_uncore_cbox, ivt_uncore_pcu, ivt_uncore_ha, ivt_uncore_imc,
    ivt_uncore_irp, ivt_uncore_qpi, ivt_uncore_r2pcie, ivt_uncore_r3qpi;
