// The debug store: per-CPU areas the processor writes on its own, branch
// trace records (BTS) for a branch-instructions event of period 1, and
// precise event-based samples (PEBS) for events with `precise_ip`.
//
// The buffers exist while at least one x86 PMU event exists: reserved with
// the first (the x86 core holds its reservation mutex and we take the CPU
// hot-plug lock), released with the last.  Draining runs from the PMI, in
// NMI context, on the owning CPU with the PMU disabled: it takes no lock,
// allocates nothing, and fetches user bytes with the non-faulting copy.
#include "../perf_event.h"
#include "intel.h"

#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/percpu-alloc.h>
#include <tovix/perf_event.h>
#include <tovix/net.h> // POLL_IN
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/insn.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/segment.h>

namespace {

constexpr unsigned long KERNEL_BOUNDARY = 0xC0000000ul;
bool kernel_ip(unsigned long ip) { return ip >= KERNEL_BOUNDARY; }

// The sample's own virtual-8086 mark (EFLAGS bit 5), which the x86 core
// reads in place of the real flag.
constexpr unsigned long PERF_EFLAGS_VM = 1ul << 5;

// Each CPU's instruction buffer for the IP correction (formats below 2).
DEFINE_PER_CPU(void *, insn_buffer);

struct cpu_hw_events *this_cpuc() { return this_cpu_ptr(&cpu_hw_events); }

bool has_branch_stack(struct perf_event *event) { return event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK; }

// ---- Memory data source encodings (the perf ABI's perf_mem_data_src)
constexpr u64 OP(u64 v) { return v << 0; }
constexpr u64 LVL(u64 v) { return v << 5; }
constexpr u64 SNOOP(u64 v) { return v << 19; }
constexpr u64 LOCK(u64 v) { return v << 24; }
constexpr u64 TLB(u64 v) { return v << 26; }

constexpr u64 OP_NA = 0x1, OP_LOAD = 0x2, OP_STORE = 0x4;
constexpr u64 LVL_NA = 0x1, LVL_HIT = 0x2, LVL_MISS = 0x4, LVL_L1 = 0x8, LVL_LFB = 0x10, LVL_L2 = 0x20,
              LVL_L3 = 0x40, LVL_LOC_RAM = 0x80, LVL_REM_RAM1 = 0x100, LVL_REM_CCE1 = 0x400, LVL_IO = 0x1000,
              LVL_UNC = 0x2000;
constexpr u64 SNOOP_NA = 0x1, SNOOP_NONE = 0x2, SNOOP_HIT = 0x4, SNOOP_MISS = 0x8, SNOOP_HITM = 0x10;
constexpr u64 LOCK_NA = 0x1, LOCK_LOCKED = 0x2;
constexpr u64 TLB_NA = 0x1, TLB_HIT = 0x2, TLB_MISS = 0x4, TLB_L1 = 0x8, TLB_L2 = 0x10;

constexpr u64 load(u64 lvl, u64 snoop) { return OP(OP_LOAD) | LVL(lvl) | SNOOP(snoop); }

// ---- Reservation
bool bts_failed_once;

void *ds_alloc(size_t size, gfp_t flags) { return kzalloc(size, flags); }

int alloc_ds_buffer(int cpu)
{
    auto *ds = static_cast<struct debug_store *>(ds_alloc(sizeof(struct debug_store), GFP_KERNEL_CTX));
    if (!ds)
        return -ENOMEM;
    per_cpu(cpu_hw_events, cpu).ds = ds;
    return 0;
}

void release_ds_buffer(int cpu)
{
    struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
    if (!ds)
        return;
    per_cpu(cpu_hw_events, cpu).ds = nullptr;
    kfree(ds);
}

int alloc_bts_buffer(int cpu)
{
    struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
    if (!x86_pmu.bts)
        return 0;
    void *buffer = ds_alloc(BTS_BUFFER_SIZE, GFP_KERNEL_CTX | GFP_QUIET);
    if (!buffer) {
        if (!bts_failed_once) {
            bts_failed_once = true;
            pr_warn("%s: BTS buffer allocation failure\n", "alloc_bts_buffer");
        }
        return -ENOMEM;
    }
    unsigned long max = BTS_BUFFER_SIZE / BTS_RECORD_SIZE;
    unsigned long thresh = max / 16;
    ds->bts_buffer_base = (u64)(unsigned long)buffer;
    ds->bts_index = ds->bts_buffer_base;
    ds->bts_absolute_maximum = ds->bts_buffer_base + max * BTS_RECORD_SIZE;
    ds->bts_interrupt_threshold = ds->bts_absolute_maximum - thresh * BTS_RECORD_SIZE;
    return 0;
}

void release_bts_buffer(int cpu)
{
    struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
    if (!ds || !x86_pmu.bts)
        return;
    kfree((void *)(unsigned long)ds->bts_buffer_base);
    ds->bts_buffer_base = 0;
}

int alloc_pebs_buffer(int cpu)
{
    struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
    if (!x86_pmu.pebs)
        return 0;
    void *buffer = ds_alloc(PEBS_BUFFER_SIZE, GFP_KERNEL_CTX);
    if (!buffer)
        return -ENOMEM;
    // Formats that report the next instruction need room to decode the
    // basic block that led to it.
    if (x86_pmu.intel_cap.pebs_format < 2) {
        void *ibuffer = ds_alloc(PEBS_FIXUP_SIZE, GFP_KERNEL_CTX);
        if (!ibuffer) {
            kfree(buffer);
            return -ENOMEM;
        }
        per_cpu(insn_buffer, cpu) = ibuffer;
    }
    unsigned long max = PEBS_BUFFER_SIZE / x86_pmu.pebs_record_size;
    ds->pebs_buffer_base = (u64)(unsigned long)buffer;
    ds->pebs_index = ds->pebs_buffer_base;
    ds->pebs_absolute_maximum = ds->pebs_buffer_base + max * x86_pmu.pebs_record_size;
    // One interrupt per record: each record is matched to its counter and
    // the counter restarted exactly.
    ds->pebs_interrupt_threshold = ds->pebs_buffer_base + x86_pmu.pebs_record_size;
    return 0;
}

void release_pebs_buffer(int cpu)
{
    struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
    if (!ds || !x86_pmu.pebs)
        return;
    kfree(per_cpu(insn_buffer, cpu));
    per_cpu(insn_buffer, cpu) = nullptr;
    kfree((void *)(unsigned long)ds->pebs_buffer_base);
    ds->pebs_buffer_base = 0;
}

void ds_write_area_here(void *ds) { pmu_wrmsrl(MSR_IA32_DS_AREA, (u64)(unsigned long)ds); }

// CPU start-up writes its own register with interrupts disabled; the
// reservation reaches the others through a cross call.
void ds_write_area(int cpu, struct debug_store *ds)
{
    if (cpu == raw_smp_processor_id())
        ds_write_area_here(ds);
    else
        smp_call_function_single(cpu, ds_write_area_here, ds, 1);
}

// ---- Sample construction from one PEBS record

u64 load_latency_data(u64 status)
{
    union {
        u64 val;
        struct {
            u64 ld_dse : 4, ld_stlb_miss : 1, ld_locked : 1, ld_reserved : 58;
        };
    } dse;
    dse.val = status;
    u64 val = pebs_data_source[dse.ld_dse];
    u8 model = boot_cpu_data.x86_model;
    // These models report neither the TLB nor the lock state.
    if (boot_cpu_data.x86 == 6 && (model == 26 || model == 30 || model == 31 || model == 46)) {
        val |= TLB(TLB_NA) | LOCK(LOCK_NA);
        return val;
    }
    if (dse.ld_stlb_miss)
        val |= TLB(TLB_MISS | TLB_L2);
    else
        val |= TLB(TLB_HIT | TLB_L1 | TLB_L2);
    if (dse.ld_locked)
        val |= LOCK(LOCK_LOCKED);
    return val;
}

u64 precise_store_data(u64 status)
{
    u64 val = OP(OP_STORE) | SNOOP(SNOOP_NA) | LVL(LVL_L1) | TLB(TLB_L2);
    val |= (status & (1 << 4)) ? TLB(TLB_MISS) : TLB(TLB_HIT);
    val |= (status & 1) ? LVL(LVL_HIT) : LVL(LVL_MISS);
    if (status & (1 << 5))
        val |= LOCK(LOCK_LOCKED);
    return val;
}

u64 precise_store_data_hsw(struct perf_event *event, u64 status)
{
    u64 val = OP(OP_STORE);
    u64 cfg = event->hw.config & 0xffff; // event and unit mask
    if (cfg != 0x12d0 && cfg != 0x22d0 && cfg != 0x42d0 && cfg != 0x82d0)
        return val | LVL(LVL_NA);
    val |= (status & 1) ? LVL(LVL_L1 | LVL_HIT) : LVL(LVL_L1 | LVL_MISS);
    return val;
}

u64 intel_hsw_weight(const struct pebs_record_hsw *pebs) { return pebs->tsx_tuning & 0xffffffffull; }

u64 intel_hsw_transaction(const struct pebs_record_hsw *pebs)
{
    u64 txn = (pebs->tsx_tuning >> 32) & 0xff;
    // An explicit abort carries its code in the upper byte of EAX.
    if ((txn & PERF_TXN_TRANSACTION) && (pebs->ax & 1))
        txn |= ((pebs->ax >> 24) & 0xff) << PERF_TXN_ABORT_SHIFT;
    return txn;
}

void set_sample_cs(struct pt_regs *regs)
{
    regs->cs = kernel_ip(regs->ip) ? __KERNEL_CS : __USER_CS;
}

void __intel_pmu_pebs_event(struct perf_event *event, struct pt_regs *iregs, const void *raw)
{
    // Formats 1 and 2 extend format 0; the fields a format lacks are not
    // read.
    auto *pebs = static_cast<const struct pebs_record_hsw *>(raw);
    struct cpu_hw_events *cpuc = this_cpuc();
    int fmt = x86_pmu.intel_cap.pebs_format;
    int fll = event->hw.flags & PERF_X86_EVENT_PEBS_LDLAT;
    int fst = event->hw.flags & (PERF_X86_EVENT_PEBS_ST | PERF_X86_EVENT_PEBS_ST_HSW);

    if (!intel_pmu_save_and_restart(event))
        return;

    struct perf_sample_data data;
    perf_sample_data_init(&data, 0, event->hw.last_period);
    u64 sample_type = event->attr.sample_type;

    if (fll || fst) {
        if (fll && (sample_type & PERF_SAMPLE_WEIGHT))
            data.weight = pebs->lat;
        if (sample_type & PERF_SAMPLE_DATA_SRC) {
            if (fll)
                data.data_src.val = load_latency_data(pebs->dse);
            else if (event->hw.flags & PERF_X86_EVENT_PEBS_ST_HSW)
                data.data_src.val = precise_store_data_hsw(event, pebs->dse);
            else
                data.data_src.val = precise_store_data(pebs->dse);
        }
    }

    struct pt_regs regs = *iregs;
    regs.flags = (unsigned long)pebs->flags;
    regs.ip = (unsigned long)pebs->ip;
    set_sample_cs(&regs);
    if (regs.flags & X86_EFLAGS_VM)
        regs.flags = (regs.flags & ~X86_EFLAGS_VM) | PERF_EFLAGS_VM;
    regs.bp = (unsigned long)pebs->bp;
    regs.sp = (unsigned long)pebs->sp;

    if (event->attr.precise_ip > 1 && fmt >= 2) {
        regs.ip = (unsigned long)pebs->real_ip;
        set_sample_cs(&regs);
        regs.flags |= PERF_EFLAGS_EXACT;
    } else if (event->attr.precise_ip > 1 && intel_pmu_pebs_fixup_ip(&regs)) {
        regs.flags |= PERF_EFLAGS_EXACT;
    } else {
        regs.flags &= ~PERF_EFLAGS_EXACT;
    }

    if ((sample_type & PERF_SAMPLE_ADDR) && fmt >= 1)
        data.addr = pebs->dla;

    if (fmt >= 2) {
        if ((sample_type & PERF_SAMPLE_WEIGHT) && !fll)
            data.weight = intel_hsw_weight(pebs);
        if (sample_type & PERF_SAMPLE_TRANSACTION)
            data.txn = intel_hsw_transaction(pebs);
    }

    if (has_branch_stack(event))
        data.br_stack = &cpuc->lbr_stack;

    if (perf_event_overflow(event, &data, &regs))
        x86_pmu_stop(event, 0);
}

} // namespace

extern "C" {

// Load data source by the record's index (bits 0-3 of dse).
const u64 pebs_data_source[16] = {
    OP(OP_LOAD) | LVL(LVL_MISS | LVL_L3) | SNOOP(SNOOP_NA),        // 0: unidentified L3
    load(LVL_L1 | LVL_HIT, SNOOP_NONE),                           // 1: L1
    load(LVL_LFB | LVL_HIT, SNOOP_NONE),                          // 2: line fill buffer
    load(LVL_L2 | LVL_HIT, SNOOP_NONE),                           // 3: L2
    load(LVL_L3 | LVL_HIT, SNOOP_NONE),                           // 4: L3, no snoop
    load(LVL_L3 | LVL_HIT, SNOOP_MISS),                           // 5: L3, snoop miss
    load(LVL_L3 | LVL_HIT, SNOOP_HIT),                            // 6: L3, snoop hit
    load(LVL_L3 | LVL_HIT, SNOOP_HITM),                           // 7: L3, hit modified
    load(LVL_REM_CCE1 | LVL_HIT, SNOOP_HIT),                      // 8: remote cache
    load(LVL_REM_CCE1 | LVL_HIT, SNOOP_HITM),                     // 9: remote cache, modified
    load(LVL_LOC_RAM | LVL_HIT, SNOOP_HIT),                       // 10: local RAM
    load(LVL_REM_RAM1 | LVL_HIT, SNOOP_HIT),                      // 11: remote RAM
    load(LVL_LOC_RAM | LVL_HIT, SNOOP_NONE | SNOOP_MISS),         // 12: local RAM, no snoop
    load(LVL_REM_RAM1 | LVL_HIT, SNOOP_NONE | SNOOP_MISS),        // 13: remote RAM, no snoop
    load(LVL_IO | LVL_HIT, SNOOP_NONE),                           // 14: I/O
    load(LVL_UNC | LVL_HIT, SNOOP_NONE),                          // 15: uncached
};

// ---- PEBS constraint tables
struct event_constraint intel_core2_pebs_event_constraints[] = {
    INTEL_UEVENT_CONSTRAINT(0x00c0, 0x1),
    INTEL_UEVENT_CONSTRAINT(0xfec1, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x00c5, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x1fc7, 0x1),
    INTEL_EVENT_CONSTRAINT(0xcb, 0x1),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_atom_pebs_event_constraints[] = {
    INTEL_UEVENT_CONSTRAINT(0x00c0, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x00c5, 0x1),
    INTEL_EVENT_CONSTRAINT(0xcb, 0x1),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_slm_pebs_event_constraints[] = {
    INTEL_UEVENT_CONSTRAINT(0x0103, 0x1), INTEL_UEVENT_CONSTRAINT(0x0803, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x0204, 0x1), INTEL_UEVENT_CONSTRAINT(0x0404, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x0804, 0x1), INTEL_UEVENT_CONSTRAINT(0x2004, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x00c0, 0x1), INTEL_UEVENT_CONSTRAINT(0x00c4, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x7ec4, 0x1), INTEL_UEVENT_CONSTRAINT(0xbfc4, 0x1),
    INTEL_UEVENT_CONSTRAINT(0xebc4, 0x1), INTEL_UEVENT_CONSTRAINT(0xf7c4, 0x1),
    INTEL_UEVENT_CONSTRAINT(0xf9c4, 0x1), INTEL_UEVENT_CONSTRAINT(0xfbc4, 0x1),
    INTEL_UEVENT_CONSTRAINT(0xfdc4, 0x1), INTEL_UEVENT_CONSTRAINT(0xfec4, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x00c5, 0x1), INTEL_UEVENT_CONSTRAINT(0x7ec5, 0x1),
    INTEL_UEVENT_CONSTRAINT(0xebc5, 0x1), INTEL_UEVENT_CONSTRAINT(0xf7c5, 0x1),
    INTEL_UEVENT_CONSTRAINT(0xfbc5, 0x1), INTEL_UEVENT_CONSTRAINT(0xfec5, 0x1),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_nehalem_pebs_event_constraints[] = {
    INTEL_PLD_CONSTRAINT(0x100b, 0xf),
    INTEL_EVENT_CONSTRAINT(0x0f, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x010c, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc0, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc4, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02c5, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc7, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x20c8, 0xf),
    INTEL_EVENT_CONSTRAINT(0xcb, 0xf),
    INTEL_EVENT_CONSTRAINT(0xf7, 0xf),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_westmere_pebs_event_constraints[] = {
    INTEL_PLD_CONSTRAINT(0x100b, 0xf),
    INTEL_EVENT_CONSTRAINT(0x0f, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x010c, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc0, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc4, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc5, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc7, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x20c8, 0xf),
    INTEL_EVENT_CONSTRAINT(0xcb, 0xf),
    INTEL_EVENT_CONSTRAINT(0xf7, 0xf),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_snb_pebs_event_constraints[] = {
    INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
    INTEL_UEVENT_CONSTRAINT(0x01c2, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02c2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc4, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc5, 0xf),
    INTEL_PLD_CONSTRAINT(0x01cd, 0x8),
    INTEL_PST_CONSTRAINT(0x02cd, 0x8),
    INTEL_EVENT_CONSTRAINT(0xd0, 0xf),
    INTEL_EVENT_CONSTRAINT(0xd1, 0xf),
    INTEL_EVENT_CONSTRAINT(0xd2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xd3, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02d4, 0xf),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_ivb_pebs_event_constraints[] = {
    INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
    INTEL_UEVENT_CONSTRAINT(0x01c2, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02c2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc4, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc5, 0xf),
    INTEL_PLD_CONSTRAINT(0x01cd, 0x8),
    INTEL_PST_CONSTRAINT(0x02cd, 0x8),
    INTEL_EVENT_CONSTRAINT(0xd0, 0xf),
    INTEL_EVENT_CONSTRAINT(0xd1, 0xf),
    INTEL_EVENT_CONSTRAINT(0xd2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xd3, 0xf),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_hsw_pebs_event_constraints[] = {
    INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
    INTEL_PST_HSW_CONSTRAINT(0x01c2, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02c2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc4, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x01c5, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x04c5, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x20c5, 0xf),
    INTEL_PLD_CONSTRAINT(0x01cd, 0x8),
    INTEL_UEVENT_CONSTRAINT(0x11d0, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x12d0, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x21d0, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x41d0, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x42d0, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x81d0, 0xf),
    INTEL_PST_HSW_CONSTRAINT(0x82d0, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x01d1, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02d1, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x04d1, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x40d1, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x01d2, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02d2, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x01d3, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x04c8, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x04c9, 0xf),
    EVENT_CONSTRAINT_END,
};

// ---- Set-up

void intel_ds_init(void)
{
    if (!boot_cpu_has(X86_FEATURE_DTES64))
        return;
    x86_pmu.bts = boot_cpu_has(X86_FEATURE_BTS);
    x86_pmu.pebs = boot_cpu_has(X86_FEATURE_PEBS);
    if (!x86_pmu.pebs)
        return;
    char pebs_type = x86_pmu.intel_cap.pebs_trap ? '+' : '-';
    int format = x86_pmu.intel_cap.pebs_format;
    switch (format) {
    case 0:
        pr_cont("PEBS fmt0%c, ", pebs_type);
        x86_pmu.pebs_record_size = sizeof(struct pebs_record_core);
        x86_pmu.drain_pebs = intel_pmu_drain_pebs_core;
        break;
    case 1:
        pr_cont("PEBS fmt1%c, ", pebs_type);
        x86_pmu.pebs_record_size = sizeof(struct pebs_record_nhm);
        x86_pmu.drain_pebs = intel_pmu_drain_pebs_nhm;
        break;
    case 2:
        pr_cont("PEBS fmt2%c, ", pebs_type);
        x86_pmu.pebs_record_size = sizeof(struct pebs_record_hsw);
        x86_pmu.drain_pebs = intel_pmu_drain_pebs_nhm;
        break;
    default:
        pr_cont("no PEBS fmt%d%c, ", format, pebs_type);
        x86_pmu.pebs = 0;
    }
}

void reserve_ds_buffers(void)
{
    x86_pmu.bts_active = 0;
    x86_pmu.pebs_active = 0;
    if (!x86_pmu.bts && !x86_pmu.pebs)
        return;

    bool bts_err = !x86_pmu.bts;
    bool pebs_err = !x86_pmu.pebs;

    get_online_cpus();
    int cpu;
    for_each_possible_cpu(cpu) {
        if (alloc_ds_buffer(cpu)) {
            bts_err = pebs_err = true;
            break;
        }
        if (!bts_err && alloc_bts_buffer(cpu))
            bts_err = true;
        if (!pebs_err && alloc_pebs_buffer(cpu))
            pebs_err = true;
        if (bts_err && pebs_err)
            break;
    }

    if (bts_err) {
        for_each_possible_cpu(cpu)
            release_bts_buffer(cpu);
    }
    if (pebs_err) {
        for_each_possible_cpu(cpu)
            release_pebs_buffer(cpu);
    }
    if (bts_err && pebs_err) {
        for_each_possible_cpu(cpu)
            release_ds_buffer(cpu);
    } else {
        if (x86_pmu.bts && !bts_err)
            x86_pmu.bts_active = 1;
        if (x86_pmu.pebs && !pebs_err)
            x86_pmu.pebs_active = 1;
        for_each_online_cpu(cpu)
            init_debug_store_on_cpu(cpu);
    }
    put_online_cpus();
}

void release_ds_buffers(void)
{
    if (!x86_pmu.bts && !x86_pmu.pebs)
        return;
    get_online_cpus();
    int cpu;
    for_each_online_cpu(cpu)
        fini_debug_store_on_cpu(cpu);
    for_each_possible_cpu(cpu) {
        release_pebs_buffer(cpu);
        release_bts_buffer(cpu);
        release_ds_buffer(cpu);
    }
    x86_pmu.bts_active = 0;
    x86_pmu.pebs_active = 0;
    put_online_cpus();
}

void init_debug_store_on_cpu(int cpu)
{
    struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
    if (ds)
        ds_write_area(cpu, ds);
}

void fini_debug_store_on_cpu(int cpu)
{
    if (per_cpu(cpu_hw_events, cpu).ds)
        ds_write_area(cpu, nullptr);
}

void perf_restore_debug_store(void)
{
    if (!x86_pmu.bts && !x86_pmu.pebs)
        return;
    struct debug_store *ds = this_cpuc()->ds;
    pmu_wrmsrl(MSR_IA32_DS_AREA, (u64)(unsigned long)ds);
}

// ---- BTS

void intel_pmu_enable_bts(u64 config)
{
    u64 debugctl = pmu_rdmsrl(MSR_IA32_DEBUGCTLMSR);
    debugctl |= DEBUGCTLMSR_TR | DEBUGCTLMSR_BTS | DEBUGCTLMSR_BTINT;
    if (!(config & ARCH_PERFMON_EVENTSEL_OS))
        debugctl |= DEBUGCTLMSR_BTS_OFF_OS;
    if (!(config & ARCH_PERFMON_EVENTSEL_USR))
        debugctl |= DEBUGCTLMSR_BTS_OFF_USR;
    pmu_wrmsrl(MSR_IA32_DEBUGCTLMSR, (u32)debugctl);
}

void intel_pmu_disable_bts(void)
{
    if (!this_cpuc()->ds)
        return;
    u64 debugctl = pmu_rdmsrl(MSR_IA32_DEBUGCTLMSR);
    debugctl &= ~(DEBUGCTLMSR_TR | DEBUGCTLMSR_BTS | DEBUGCTLMSR_BTINT | DEBUGCTLMSR_BTS_OFF_OS |
                  DEBUGCTLMSR_BTS_OFF_USR);
    pmu_wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
}

int intel_pmu_drain_bts_buffer(void)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    struct debug_store *ds = cpuc->ds;
    struct perf_event *event = cpuc->events[INTEL_PMC_IDX_FIXED_BTS];
    if (!event || !x86_pmu.bts_active || !ds)
        return 0;

    auto *at = reinterpret_cast<struct bts_record *>((unsigned long)ds->bts_buffer_base);
    // An index past the buffer's end (a corrupt area) reads no further.
    u64 index = ds->bts_index < ds->bts_absolute_maximum ? ds->bts_index : ds->bts_absolute_maximum;
    auto *top = reinterpret_cast<struct bts_record *>((unsigned long)index);
    if (top <= at)
        return 0;
    // The index goes back to the base first: records the ring cannot take
    // are lost, never written twice.
    ds->bts_index = ds->bts_buffer_base;

    struct perf_sample_data data;
    perf_sample_data_init(&data, 0, event->hw.last_period);
    struct pt_regs regs = {};
    struct perf_event_header header;
    perf_prepare_sample(&header, &data, event, &regs);

    struct perf_output_handle handle;
    if (perf_output_begin(&handle, event, header.size * (top - at)))
        return 1;
    for (; at < top; at++) {
        data.ip = at->from;
        data.addr = at->to;
        perf_output_sample(&handle, &header, &data, event);
    }
    perf_output_end(&handle);

    event->hw.interrupts++;
    event->pending_kill = POLL_IN;
    return 1;
}

// ---- PEBS enabling

struct event_constraint *intel_pebs_constraints(struct perf_event *event)
{
    if (!event->attr.precise_ip)
        return nullptr;
    if (x86_pmu.pebs_constraints) {
        for (struct event_constraint *c = x86_pmu.pebs_constraints; c->weight != -1; c++) {
            if ((event->hw.config & c->cmask) == c->code) {
                event->hw.flags |= c->flags;
                return c;
            }
        }
    }
    return &emptyconstraint;
}

void intel_pmu_pebs_enable(struct perf_event *event)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    struct hw_perf_event *hwc = &event->hw;
    // PEBS raises its own interrupt through the buffer threshold.
    hwc->config &= ~ARCH_PERFMON_EVENTSEL_INT;
    cpuc->pebs_enabled |= 1ull << hwc->idx;
    if (hwc->flags & PERF_X86_EVENT_PEBS_LDLAT)
        cpuc->pebs_enabled |= 1ull << (hwc->idx + 32);
    else if (hwc->flags & PERF_X86_EVENT_PEBS_ST)
        cpuc->pebs_enabled |= 1ull << 63;
}

void intel_pmu_pebs_disable(struct perf_event *event)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    struct hw_perf_event *hwc = &event->hw;
    cpuc->pebs_enabled &= ~(1ull << hwc->idx);
    if (hwc->flags & PERF_X86_EVENT_PEBS_LDLAT)
        cpuc->pebs_enabled &= ~(1ull << (hwc->idx + 32));
    else if (hwc->flags & PERF_X86_EVENT_PEBS_ST)
        cpuc->pebs_enabled &= ~(1ull << 63);
    if (cpuc->enabled)
        pmu_wrmsrl(MSR_IA32_PEBS_ENABLE, cpuc->pebs_enabled);
    hwc->config |= ARCH_PERFMON_EVENTSEL_INT;
}

void intel_pmu_pebs_enable_all(void)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    if (cpuc->pebs_enabled)
        pmu_wrmsrl(MSR_IA32_PEBS_ENABLE, cpuc->pebs_enabled);
}

void intel_pmu_pebs_disable_all(void)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    if (cpuc->pebs_enabled)
        pmu_wrmsrl(MSR_IA32_PEBS_ENABLE, 0);
}

// ---- IP correction

int intel_pmu_pebs_fixup_ip(struct pt_regs *regs)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    // Without the trap-like PEBS the record names the instruction itself.
    if (!x86_pmu.intel_cap.pebs_trap)
        return 1;
    if (!cpuc->lbr_stack.nr || !cpuc->lbr_entries[0].from || !cpuc->lbr_entries[0].to)
        return 0;

    unsigned long from = (unsigned long)cpuc->lbr_entries[0].from;
    unsigned long to = (unsigned long)cpuc->lbr_entries[0].to;
    unsigned long ip = regs->ip;

    // The basic block from the branch target must reach the reported IP
    // without crossing into the other address space.
    if (kernel_ip(ip) != kernel_ip(to))
        return 0;
    if (ip < to || ip - to > PAGE_SIZE)
        return 0;

    if (ip == to) {
        regs->ip = from;
        set_sample_cs(regs);
        return 1;
    }

    unsigned long size = ip - to;
    const u8 *ubuf = nullptr;
    if (!kernel_ip(ip)) {
        u8 *buf = static_cast<u8 *>(*this_cpu_ptr(&insn_buffer));
        if (!buf)
            return 0;
        if (copy_from_user_nmi(buf, (const void __user *)to, size))
            return 0;
        ubuf = buf;
    }

    // Decode forward from the target; an instruction ending exactly at ip
    // is the one that caused the event.  Nothing past the block is read:
    // the last instruction is decoded from a copy padded to full size.
    // Kernel bytes are probed too: a corrupt branch record must not oops
    // the NMI.
    unsigned long off = 0, old_off = 0;
    while (off < size) {
        u8 window[MAX_INSN_SIZE] = {};
        unsigned long avail = size - off < MAX_INSN_SIZE ? size - off : MAX_INSN_SIZE;
        if (ubuf)
            memcpy(window, ubuf + off, avail);
        else if (probe_kernel_read(window, (const void *)(to + off), avail))
            return 0;
        struct insn insn;
        insn_init(&insn, window, 0);
        insn_get_length(&insn);
        if (!insn.length)
            break;
        old_off = off;
        off += insn.length;
    }
    if (off != size)
        return 0;
    regs->ip = to + old_off;
    set_sample_cs(regs);
    return 1;
}

// ---- Draining

void intel_pmu_drain_pebs_core(struct pt_regs *iregs)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    struct debug_store *ds = cpuc->ds;
    if (!x86_pmu.pebs_active || !ds)
        return;

    auto *at = reinterpret_cast<const u8 *>((unsigned long)ds->pebs_buffer_base);
    u64 index = ds->pebs_index < ds->pebs_absolute_maximum ? ds->pebs_index : ds->pebs_absolute_maximum;
    auto *top = reinterpret_cast<const u8 *>((unsigned long)index);
    ds->pebs_index = ds->pebs_buffer_base;

    if (!test_bit(0, cpuc->active_mask))
        return;
    struct perf_event *event = cpuc->events[0];
    if (WARN_ON_ONCE(!event))
        return;
    if (!event->attr.precise_ip)
        return;

    long n = (top - at) / (long)sizeof(struct pebs_record_core);
    if (n <= 0)
        return;
    // The threshold is one record, so more than one means records were
    // lost between interrupts; the newest is the one to report.
    if (n > 1) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("bad leftover pebs %d\n", (int)n);
        }
    }
    __intel_pmu_pebs_event(event, iregs, at + (n - 1) * sizeof(struct pebs_record_core));
}

void intel_pmu_drain_pebs_nhm(struct pt_regs *iregs)
{
    struct cpu_hw_events *cpuc = this_cpuc();
    struct debug_store *ds = cpuc->ds;
    if (!x86_pmu.pebs_active || !ds)
        return;

    auto *at = reinterpret_cast<const u8 *>((unsigned long)ds->pebs_buffer_base);
    u64 index = ds->pebs_index < ds->pebs_absolute_maximum ? ds->pebs_index : ds->pebs_absolute_maximum;
    auto *top = reinterpret_cast<const u8 *>((unsigned long)index);
    ds->pebs_index = ds->pebs_buffer_base;
    if (top <= at)
        return;

    long n = (top - at) / (long)x86_pmu.pebs_record_size;
    if (n > x86_pmu.max_pebs_events) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("Unexpected number of pebs records %ld\n", n);
        }
    }

    u64 handled = 0; // counters already given a record in this drain
    for (; at + x86_pmu.pebs_record_size <= top; at += x86_pmu.pebs_record_size) {
        auto *p = reinterpret_cast<const struct pebs_record_nhm *>(at);
        struct perf_event *event = nullptr;
        for (int bit = 0; bit < x86_pmu.max_pebs_events; bit++) {
            if (!(p->status & (1ull << bit)))
                continue;
            if (!test_bit(bit, cpuc->active_mask))
                continue;
            struct perf_event *e = cpuc->events[bit];
            if (WARN_ON_ONCE(!e))
                continue;
            if (!e->attr.precise_ip)
                continue;
            if (handled & (1ull << bit))
                continue;
            handled |= 1ull << bit;
            event = e;
            break;
        }
        if (!event)
            continue;
        __intel_pmu_pebs_event(event, iregs, at);
    }
}

} // extern "C"
