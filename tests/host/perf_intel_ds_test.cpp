// The debug store over the fake PMU model: PEBS format detection, buffer
// reservation and its failures, the BTS drain, PEBS enabling, draining and
// sample construction, and the IP correction from the newest branch.
#include "perf_intel_fixture.h"

#include <tovix/cpumask.h>

namespace {

constexpr unsigned long U = 0x08048000;
constexpr unsigned long U2 = 0x08049000;
constexpr unsigned long K = 0xC0100000;

} // namespace

class intel_ds_test : public intel_pmu_test {
protected:
    test_event ev[4];
    struct pt_regs regs = {};

    void SetUp() override
    {
        intel_pmu_test::SetUp();
        set_cpu_possible(0, true);
        set_cpu_online(0, true);
        regs.ip = 0x1234;
        regs.cs = 0x73;
    }
    void TearDown() override
    {
        EXPECT_EQ(pmu_fake_unsafe_faults(), 0u); // only registers the processor has
        if (x86_pmu.bts_active || x86_pmu.pebs_active)
            release_ds_buffers();
    }

    // A processor with the debug store and PEBS of the given format.
    void ds_cpu(int model, unsigned pebs_format, bool trap = true, unsigned lbr_format = 3)
    {
        intel_cpu(model);
        pmu_fake_set_cap(X86_FEATURE_DTES64, true);
        pmu_fake_set_cap(X86_FEATURE_BTS, true);
        pmu_fake_set_cap(X86_FEATURE_PEBS, true);
        pmu_fake_set_cap(X86_FEATURE_PDCM, true);
        pmu_fake_msr_define(MSR_IA32_PERF_CAPABILITIES, lbr_format | (trap ? 1u << 6 : 0) | pebs_format << 8);
        pmu_fake_msr_define(MSR_IA32_DS_AREA);
        pmu_fake_msr_define(MSR_IA32_DEBUGCTLMSR);
        pmu_fake_msr_define(MSR_IA32_PEBS_ENABLE);
        define_lbr(16);
        define_counters();
        ASSERT_EQ(intel_pmu_init(), 0);
    }

    struct debug_store *ds() { return static_cast<struct debug_store *>(pmu_fake_ds_area()); }

    // A precise event on counter idx.
    struct perf_event *precise(int idx, u64 config, int precise_ip = 1, u64 sample_type = 0)
    {
        struct perf_event *e = ev[idx].get();
        e->hw.flags = 0;
        e->attr.precise_ip = precise_ip;
        e->attr.sample_type = sample_type;
        e->hw.config = config | ARCH_PERFMON_EVENTSEL_INT;
        // A sampling event whose period has just run out.
        e->hw.sample_period = 100 + idx;
        e->hw.last_period = 100 + idx;
        struct event_constraint *c = intel_pebs_constraints(e);
        EXPECT_TRUE(c && c->weight > 0) << std::hex << config;
        place_on_counter(e, idx);
        return e;
    }
};

TEST_F(intel_ds_test, pebs_format_detection)
{
    struct row {
        unsigned format;
        bool trap;
        const char *line;
        int record_size;
        void (*drain)(struct pt_regs *);
    } rows[] = {
        {0, false, "PEBS fmt0-, ", 144, intel_pmu_drain_pebs_core},
        {1, true, "PEBS fmt1+, ", 176, intel_pmu_drain_pebs_nhm},
        {2, false, "PEBS fmt2-, ", 192, intel_pmu_drain_pebs_nhm},
        {5, true, "no PEBS fmt5+, ", 0, nullptr},
    };
    for (const row &r : rows) {
        SetUp();
        ds_cpu(42, r.format, r.trap);
        EXPECT_TRUE(host_printk_logged(r.line)) << log();
        EXPECT_EQ(x86_pmu.pebs, r.drain != nullptr);
        EXPECT_EQ(x86_pmu.pebs_record_size, r.record_size);
        EXPECT_EQ(x86_pmu.drain_pebs, r.drain);
        EXPECT_EQ(x86_pmu.bts, 1u);
    }
    // Without the 64-bit debug store, neither.
    SetUp();
    intel_cpu(42);
    pmu_fake_set_cap(X86_FEATURE_BTS, true);
    pmu_fake_set_cap(X86_FEATURE_PEBS, true);
    ASSERT_EQ(intel_pmu_init(), 0);
    EXPECT_EQ(x86_pmu.bts | x86_pmu.pebs, 0u);
}

TEST_F(intel_ds_test, reservation_lays_out_both_buffers_and_points_the_cpu_at_them)
{
    ds_cpu(42, 1);
    reserve_ds_buffers();
    ASSERT_TRUE(x86_pmu.bts_active && x86_pmu.pebs_active);
    struct debug_store *d = ds();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d, cpuc()->ds);
    EXPECT_EQ(d->bts_index, d->bts_buffer_base);
    EXPECT_EQ(d->bts_absolute_maximum, d->bts_buffer_base + 65520);
    EXPECT_EQ(d->bts_interrupt_threshold, d->bts_buffer_base + 61440);
    EXPECT_EQ(d->pebs_index, d->pebs_buffer_base);
    EXPECT_EQ(d->pebs_absolute_maximum, d->pebs_buffer_base + (4096 / 176) * 176);
    EXPECT_EQ(d->pebs_interrupt_threshold, d->pebs_buffer_base + 176);
    for (u64 r : d->pebs_event_reset)
        EXPECT_EQ(r, 0u);
    release_ds_buffers();
    EXPECT_EQ(pmu_fake_msr(MSR_IA32_DS_AREA), 0u);
    EXPECT_EQ(cpuc()->ds, nullptr);
    EXPECT_FALSE(x86_pmu.bts_active || x86_pmu.pebs_active);
}

TEST_F(intel_ds_test, allocation_failures_degrade_to_what_could_be_had)
{
    struct row {
        const char *what;
        int allocs_ok; // allocations that succeed first
        bool bts, pebs, area;
        bool warned;
    } rows[] = {
        // Order: area, BTS buffer, PEBS buffer, instruction buffer.
        {"no area", 0, false, false, false, false},
        // (every allocation after the first fails: both kinds go)
        {"no BTS buffer", 1, false, false, false, true},
        {"no PEBS buffer", 2, true, false, true, false},
        {"no instruction buffer", 3, true, false, true, false},
        {"everything", 4, true, true, true, false},
    };
    for (const row &r : rows) {
        SetUp();
        ds_cpu(42, 1);
        host_printk_log().clear();
        host_fail_allocs_after(r.allocs_ok);
        reserve_ds_buffers();
        host_fail_allocs_after(-1);
        EXPECT_EQ((bool)x86_pmu.bts_active, r.bts) << r.what;
        EXPECT_EQ((bool)x86_pmu.pebs_active, r.pebs) << r.what;
        EXPECT_EQ(pmu_fake_msr(MSR_IA32_DS_AREA) != 0, r.area) << r.what;
        if (r.warned)
            EXPECT_EQ(times_logged("alloc_bts_buffer: BTS buffer allocation failure"), 1u) << r.what;
        if (r.area)
            release_ds_buffers();
    }
}

TEST_F(intel_ds_test, bts_control_bits)
{
    ds_cpu(42, 1);
    reserve_ds_buffers();
    struct row {
        u64 config;
        u64 want;
    } rows[] = {
        {ARCH_PERFMON_EVENTSEL_USR | ARCH_PERFMON_EVENTSEL_OS, 0x1c0},
        {ARCH_PERFMON_EVENTSEL_USR, 0x1c0 | DEBUGCTLMSR_BTS_OFF_OS},
        {ARCH_PERFMON_EVENTSEL_OS, 0x1c0 | DEBUGCTLMSR_BTS_OFF_USR},
    };
    for (const row &r : rows) {
        pmu_fake_msr_set(MSR_IA32_DEBUGCTLMSR, DEBUGCTLMSR_LBR);
        intel_pmu_enable_bts(r.config);
        EXPECT_EQ(pmu_fake_msr(MSR_IA32_DEBUGCTLMSR), r.want | DEBUGCTLMSR_LBR);
        intel_pmu_disable_bts();
        EXPECT_EQ(pmu_fake_msr(MSR_IA32_DEBUGCTLMSR), DEBUGCTLMSR_LBR);
    }
}

TEST_F(intel_ds_test, bts_drain_writes_one_sample_per_branch_in_one_reservation)
{
    ds_cpu(42, 1);
    reserve_ds_buffers();
    struct perf_event *e = ev[0].get();
    e->hw.last_period = 1;
    place_on_counter(e, INTEL_PMC_IDX_FIXED_BTS);
    EXPECT_EQ(intel_pmu_drain_bts_buffer(), 0); // nothing recorded

    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(pmu_fake_ds_push_bts(U + i, U2 + i, 0));
    EXPECT_EQ(intel_pmu_drain_bts_buffer(), 1);
    EXPECT_EQ(pmu_fake_output_begin_size(), 3u * 32);
    ASSERT_EQ(pmu_fake_outputs().size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(pmu_fake_outputs()[i].ip, U + i);
        EXPECT_EQ(pmu_fake_outputs()[i].addr, U2 + i);
    }
    EXPECT_EQ(ds()->bts_index, ds()->bts_buffer_base);
    EXPECT_EQ(e->hw.interrupts, 1u);
    // The project's POLL_IN (tovix/net.h), not the host C library's.
    EXPECT_EQ(e->pending_kill, (2 << 16) | 1);

    // A full ring loses the batch; the buffer starts over all the same.
    pmu_fake_clear_outputs();
    pmu_fake_output_begin_answer(-ENOSPC);
    ASSERT_TRUE(pmu_fake_ds_push_bts(U, U2, 0));
    EXPECT_EQ(intel_pmu_drain_bts_buffer(), 1);
    EXPECT_TRUE(pmu_fake_outputs().empty());
    EXPECT_EQ(ds()->bts_index, ds()->bts_buffer_base);

    // Disabling the event drains what is left.
    pmu_fake_output_begin_answer(0);
    ASSERT_TRUE(pmu_fake_ds_push_bts(U + 7, U2 + 7, 0));
    e->hw.idx = INTEL_PMC_IDX_FIXED_BTS;
    intel_pmu_disable_event(e);
    ASSERT_EQ(pmu_fake_outputs().size(), 1u);
    EXPECT_EQ(pmu_fake_outputs()[0].ip, U + 7);

    // An index past the end of the buffer reads no record beyond it.
    pmu_fake_clear_outputs();
    ds()->bts_index = ds()->bts_absolute_maximum + 10 * BTS_RECORD_SIZE;
    EXPECT_EQ(intel_pmu_drain_bts_buffer(), 1);
    EXPECT_EQ(pmu_fake_outputs().size(), 2730u);
    EXPECT_EQ(ds()->bts_index, ds()->bts_buffer_base);

    // Without an active reservation there is nothing to drain.
    release_ds_buffers();
    EXPECT_EQ(intel_pmu_drain_bts_buffer(), 0);
}

TEST_F(intel_ds_test, pebs_enable_bits)
{
    ds_cpu(42, 1);
    struct row {
        u64 config;
        int idx;
        u64 want;
    } rows[] = {
        {0x01c2, 1, 1ULL << 1},                    // plain
        {0x01cd, 3, 1ULL << 3 | 1ULL << (32 + 3)}, // load latency
        {0x02cd, 3, 1ULL << 3 | 1ULL << 63},       // precise store
    };
    for (const row &r : rows) {
        memset(cpuc(), 0, sizeof(*cpuc()));
        test_event e;
        e->attr.precise_ip = 1;
        e->hw.config = r.config | ARCH_PERFMON_EVENTSEL_INT;
        struct event_constraint *c = intel_pebs_constraints(e.get());
        ASSERT_TRUE(c->idxmsk64 & (1ULL << r.idx));
        e->hw.idx = r.idx;
        intel_pmu_pebs_enable(e.get());
        EXPECT_EQ(cpuc()->pebs_enabled, r.want) << std::hex << r.config;
        EXPECT_EQ(e->hw.config & ARCH_PERFMON_EVENTSEL_INT, 0u);
        intel_pmu_pebs_enable_all();
        EXPECT_EQ(pmu_fake_msr(MSR_IA32_PEBS_ENABLE), r.want);
        cpuc()->enabled = 1;
        intel_pmu_pebs_disable(e.get());
        EXPECT_EQ(cpuc()->pebs_enabled, 0u);
        EXPECT_EQ(pmu_fake_msr(MSR_IA32_PEBS_ENABLE), 0u);
        EXPECT_EQ(e->hw.config & ARCH_PERFMON_EVENTSEL_INT, ARCH_PERFMON_EVENTSEL_INT);
    }
    // An event without precise_ip has no PEBS constraint at all, and one
    // no table names gets none that fits.
    test_event plain, odd;
    plain->hw.config = 0x01c2;
    EXPECT_EQ(intel_pebs_constraints(plain.get()), nullptr);
    odd->attr.precise_ip = 1;
    odd->hw.config = 0x003c;
    EXPECT_EQ(intel_pebs_constraints(odd.get())->weight, 0);
}

TEST_F(intel_ds_test, nehalem_drain_gives_each_record_to_one_precise_counter)
{
    ds_cpu(42, 1, false);
    reserve_ds_buffers();
    struct perf_event *p0 = precise(0, 0x01c2);
    struct perf_event *p2 = precise(2, 0x01c2);
    // Counter 1 counts without PEBS.
    ev[1]->hw.config = 0x00c0;
    place_on_counter(ev[1].get(), 1);

    struct pebs_record_nhm r = {};
    auto push = [&](u64 status, u64 ip) {
        r.status = status;
        r.ip = ip;
        ASSERT_TRUE(pmu_fake_ds_push_pebs(&r, sizeof(r)));
    };
    push(1ULL << 1, U);             // only the non-precise counter: dropped
    push(1ULL << 0 | 1ULL << 2, U + 1); // counter 0 first
    push(1ULL << 0, U + 2);         // counter 0 again in this drain: dropped
    push(1ULL << 0 | 1ULL << 2, U + 3); // counter 0 taken: counter 2
    push(0, U + 4);                 // no counter at all
    intel_pmu_drain_pebs_nhm(&regs);
    ASSERT_EQ(pmu_fake_overflows().size(), 2u);
    EXPECT_EQ(pmu_fake_overflows()[0].event, p0);
    EXPECT_EQ(pmu_fake_overflows()[0].regs.ip, U + 1);
    EXPECT_EQ(pmu_fake_overflows()[0].period, 100u);
    EXPECT_EQ(pmu_fake_overflows()[1].event, p2);
    EXPECT_EQ(pmu_fake_overflows()[1].regs.ip, U + 3);
    EXPECT_EQ(ds()->pebs_index, ds()->pebs_buffer_base);
    EXPECT_EQ(times_logged("Unexpected number of pebs records 5"), 1u) << log();
}

TEST_F(intel_ds_test, sample_fields_from_a_record)
{
    struct row {
        const char *what;
        int model;
        unsigned format;
        u64 config;
        int precise_ip;
        u64 sample_type;
        u64 ip, real_ip, dla, dse, lat, tsx_tuning, ax, flags;
        unsigned long want_ip, want_cs;
        bool exact;
        u64 want_addr, want_weight, want_data_src, want_txn;
    } rows[] = {
        {"load latency: weight, address and data source", 42, 1, 0x01cd, 1,
         PERF_SAMPLE_WEIGHT | PERF_SAMPLE_ADDR | PERF_SAMPLE_DATA_SRC, U, 0, 0x0804a000, 0x3 | 1 << 4, 77, 0, 0, 0x202,
         U, 0x73, false, 0x0804a000, 77, 0x100442 | (0x4ULL | 0x10) << 26, 0},
        {"load latency on Nehalem: no TLB or lock state", 26, 1, 0x100b, 1, PERF_SAMPLE_DATA_SRC, K, 0, 0,
         0x1 | 1 << 5, 0, 0, 0, 0x2, K, 0x60, false, 0, 0, 0x100142 | 1ULL << 26 | 1ULL << 24, 0},
        {"precise store", 42, 1, 0x02cd, 1, PERF_SAMPLE_DATA_SRC, U, 0, 0, 0x1 | 1 << 5, 0, 0, 0, 0, U, 0x73, false,
         0, 0, 0x4 | 0x1ULL << 19 | (0x8 | 0x2) << 5 | (0x10 | 0x2) << 26 | 0x2ULL << 24, 0},
        {"Haswell store of a listed code", 60, 2, 0x82d0, 1, PERF_SAMPLE_DATA_SRC, U, U, 0, 0x1, 0, 0, 0, 0, U,
         0x73, false, 0, 0, 0x4 | (0x8 | 0x2) << 5, 0},
        {"Haswell store of another code: level NA", 60, 2, 0x01c2, 1, PERF_SAMPLE_DATA_SRC, U, U, 0, 0x1, 0, 0, 0, 0,
         U, 0x73, false, 0, 0, 0x4 | 0x1 << 5, 0},
        {"format 2, precise 2: the real IP, exact", 60, 2, 0x01c4, 2, PERF_SAMPLE_WEIGHT | PERF_SAMPLE_TRANSACTION,
         U + 8, U + 4, 0, 0, 0, 0x0000000200000123ULL, 0x5a000001, 0x202, U + 4, 0x73, true, 0, 0x123,
         0, 0x2 | 0x5aULL << 32},
        {"the virtual-8086 flag becomes the sample's own mark", 42, 1, 0x01c2, 1, 0, U, 0, 0, 0, 0, 0, 0,
         X86_EFLAGS_VM | 0x2, U, 0x73, false, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        SetUp();
        ds_cpu(r.model, r.format, false);
        reserve_ds_buffers();
        struct perf_event *e = precise(3, r.config, r.precise_ip, r.sample_type);
        struct pebs_record_hsw rec = {};
        rec.status = 1ULL << 3;
        rec.ip = r.ip;
        rec.real_ip = r.real_ip;
        rec.dla = r.dla;
        rec.dse = r.dse;
        rec.lat = r.lat;
        rec.tsx_tuning = r.tsx_tuning;
        rec.ax = r.ax;
        rec.flags = r.flags;
        rec.bp = 0x1111;
        rec.sp = 0x2222;
        ASSERT_TRUE(pmu_fake_ds_push_pebs(&rec, x86_pmu.pebs_record_size)) << r.what;
        x86_pmu.drain_pebs(&regs);
        ASSERT_EQ(pmu_fake_overflows().size(), 1u) << r.what;
        const pmu_fake_overflow &o = pmu_fake_overflows()[0];
        EXPECT_EQ(o.event, e) << r.what;
        EXPECT_EQ(o.regs.ip, r.want_ip) << r.what;
        EXPECT_EQ(o.regs.cs, r.want_cs) << r.what;
        EXPECT_EQ((o.regs.flags & PERF_EFLAGS_EXACT) != 0, r.exact) << r.what;
        EXPECT_EQ(o.regs.bp, 0x1111u) << r.what;
        EXPECT_EQ(o.regs.sp, 0x2222u) << r.what;
        EXPECT_EQ(o.addr, r.want_addr) << r.what;
        EXPECT_EQ(o.weight, r.want_weight) << r.what;
        EXPECT_EQ(o.data_src, r.want_data_src) << std::hex << r.what << " " << o.data_src;
        EXPECT_EQ(o.txn, r.want_txn) << std::hex << r.what << " " << o.txn;
        if (r.flags & X86_EFLAGS_VM) {
            EXPECT_EQ(o.regs.flags & X86_EFLAGS_VM, 0u) << r.what;
            EXPECT_EQ(o.regs.flags & (1ul << 5), 1ul << 5) << r.what;
        }
        release_ds_buffers();
    }
}

TEST_F(intel_ds_test, ip_correction_from_the_newest_branch)
{
    // A basic block at U2: a 3-byte and a 2-byte instruction, then one
    // more.  PEBS (trap form) reports the instruction after the event.
    struct row {
        const char *what;
        unsigned long ip;
        bool placed;
        unsigned long want_ip;
        bool exact;
    } rows[] = {
        {"the branch itself", U2, true, U + 0x40, true},
        {"after the first instruction", U2 + 3, true, U2, true},
        {"after the second", U2 + 5, true, U2 + 3, true},
        {"inside an instruction", U2 + 4, true, U2 + 4, false},
        {"more than a page on", U2 + 4097, true, U2 + 4097, false},
        {"the block is not readable", U2 + 5, false, U2 + 5, false},
        {"the other side of the kernel boundary", K, true, K, false},
        {"kernel code", K + 5, true, K + 3, true},
        {"kernel code not mapped", K + 0x2005, true, K + 0x2005, false},
    };
    for (const row &r : rows) {
        SetUp();
        if (r.placed) {
            place_bytes(U2, {0x8b, 0x45, 0x08, 0x01, 0xc0, 0x90});
            place_bytes(K, {0x8b, 0x45, 0x08, 0x01, 0xc0, 0x90});
        }
        ds_cpu(42, 1, true);
        reserve_ds_buffers();
        precise(0, 0x01c2, 2);
        cpuc()->lbr_stack.nr = 1;
        cpuc()->lbr_entries[0] = {};
        bool kernel = r.ip >= K && r.ip != K;
        cpuc()->lbr_entries[0].from = kernel ? K + 0x100 : U + 0x40;
        cpuc()->lbr_entries[0].to = kernel ? (r.ip >= K + 0x2000 ? K + 0x2000 : K) : U2;
        struct pebs_record_nhm rec = {};
        rec.status = 1;
        rec.ip = r.ip;
        ASSERT_TRUE(pmu_fake_ds_push_pebs(&rec, sizeof(rec)));
        x86_pmu.drain_pebs(&regs);
        ASSERT_EQ(pmu_fake_overflows().size(), 1u) << r.what;
        EXPECT_EQ(pmu_fake_overflows()[0].regs.ip, r.want_ip) << r.what;
        EXPECT_EQ((pmu_fake_overflows()[0].regs.flags & PERF_EFLAGS_EXACT) != 0, r.exact) << r.what;
        release_ds_buffers();
    }
    // Without the trap form the record is already exact; with an empty
    // branch stack it cannot be corrected.
    struct pt_regs p = {};
    p.ip = U2 + 5;
    x86_pmu.intel_cap.pebs_trap = 0;
    EXPECT_EQ(intel_pmu_pebs_fixup_ip(&p), 1);
    x86_pmu.intel_cap.pebs_trap = 1;
    cpuc()->lbr_stack.nr = 0;
    EXPECT_EQ(intel_pmu_pebs_fixup_ip(&p), 0);
}

TEST_F(intel_ds_test, core_drain_takes_counter_zero_and_the_last_record)
{
    ds_cpu(15, 0, false, 0);
    reserve_ds_buffers();
    struct perf_event *e = precise(0, 0x00c0);
    struct pebs_record_core rec = {};
    rec.ip = U;
    ASSERT_TRUE(pmu_fake_ds_push_pebs(&rec, sizeof(rec)));
    rec.ip = U + 1;
    ASSERT_TRUE(pmu_fake_ds_push_pebs(&rec, sizeof(rec)));
    x86_pmu.drain_pebs(&regs);
    ASSERT_EQ(pmu_fake_overflows().size(), 1u);
    EXPECT_EQ(pmu_fake_overflows()[0].event, e);
    EXPECT_EQ(pmu_fake_overflows()[0].regs.ip, U + 1);
    EXPECT_EQ(times_logged("bad leftover pebs 2"), 1u) << log();
    EXPECT_EQ(ds()->pebs_index, ds()->pebs_buffer_base);

    // An index past the end of the buffer reads no record beyond it.  (The
    // counter has run through its next period again, or no sample is due.)
    pmu_fake_clear_overflows();
    pmu_fake_count_force(MSR_ARCH_PERFMON_PERFCTR0, 100);
    ds()->pebs_index = ds()->pebs_absolute_maximum + 4096;
    x86_pmu.drain_pebs(&regs);
    ASSERT_EQ(pmu_fake_overflows().size(), 1u);
    EXPECT_EQ(ds()->pebs_index, ds()->pebs_buffer_base);

    // Counter 0 without a precise event: the record goes.
    pmu_fake_clear_overflows();
    e->attr.precise_ip = 0;
    ASSERT_TRUE(pmu_fake_ds_push_pebs(&rec, sizeof(rec)));
    x86_pmu.drain_pebs(&regs);
    EXPECT_TRUE(pmu_fake_overflows().empty());
    EXPECT_EQ(ds()->pebs_index, ds()->pebs_buffer_base);
}

TEST_F(intel_ds_test, the_overflow_handler_drains_pebs_on_the_buffer_bit)
{
    ds_cpu(42, 1, false);
    reserve_ds_buffers();
    pmu_fake_msr_define(MSR_CORE_PERF_GLOBAL_STATUS, 1ULL << 62);
    pmu_fake_msr_define(MSR_CORE_PERF_GLOBAL_OVF_CTRL);
    pmu_fake_msr_define(MSR_CORE_PERF_GLOBAL_CTRL);
    precise(1, 0x01c2);
    struct pebs_record_nhm rec = {};
    rec.status = 1ULL << 1;
    rec.ip = U;
    ASSERT_TRUE(pmu_fake_ds_push_pebs(&rec, sizeof(rec)));
    EXPECT_EQ(x86_pmu.handle_irq(&regs), 1);
    ASSERT_EQ(pmu_fake_overflows().size(), 1u);
    EXPECT_EQ(pmu_fake_overflows()[0].regs.ip, U);
}
