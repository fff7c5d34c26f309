// Last-branch records over the fake PMU model: branch classes decoded from
// a code fixture, the software and hardware filters, the record formats
// and the ring's reset on a change of task.
#include "perf_intel_fixture.h"

namespace {

constexpr unsigned long U = 0x08048000; // user code
constexpr unsigned long U2 = 0x08049000;
constexpr unsigned long K = 0xC0100000; // kernel text
constexpr unsigned long K2 = 0xC0200000;

// A fixture of code: one branch (or not) at each address.
struct code_site {
    unsigned long at;
    std::vector<u8> bytes;
};
const code_site code[] = {
    {U + 0x00, {0xe8, 0x10, 0x00, 0x00, 0x00}},       // call rel32
    {U + 0x10, {0xc3}},                               // ret
    {U + 0x20, {0x74, 0x05}},                         // je rel8
    {U + 0x30, {0x0f, 0x84, 0x00, 0x01, 0x00, 0x00}}, // je rel32
    {U + 0x40, {0xeb, 0xfe}},                         // jmp rel8
    {U + 0x50, {0xe9, 0x00, 0x00, 0x00, 0x00}},       // jmp rel32
    {U + 0x60, {0xff, 0xd0}},                         // call *%eax
    {U + 0x70, {0xff, 0xe0}},                         // jmp *%eax
    {U + 0x80, {0xff, 0x15, 0x00, 0x10, 0x00, 0x00}}, // call *0x1000
    {U + 0x90, {0xcd, 0x80}},                         // int $0x80
    {U + 0xa0, {0x0f, 0x34}},                         // sysenter
    {U + 0xb0, {0x90}},                               // nop: the kernel was entered by a fault
    {U + 0xc0, {0xe2, 0xfe}},                         // loop
    {U + 0xd0, {0x9a, 0, 0, 0, 0, 0x73, 0}},          // lcall
    {U + 0xe0, {0x3e, 0x74, 0x05}},                   // je with a branch-hint prefix
    {U + 0xf0, {0xca, 0x04, 0x00}},                   // lret $4
    {K + 0x00, {0xcf}},                               // iret
    {K + 0x10, {0x0f, 0x35}},                         // sysexit
    {K + 0x20, {0xeb, 0x00}},                         // jmp rel8 inside the kernel
};

// Each site is readable for the 16 bytes the decoder may take.
void place_code()
{
    for (const code_site &c : code) {
        std::vector<u8> b = c.bytes;
        b.resize(16, 0x90);
        place_bytes(c.at, b);
    }
}

} // namespace

class intel_lbr_test : public intel_pmu_test {
protected:
    void SetUp() override
    {
        intel_pmu_test::SetUp();
        place_code();
    }
};

TEST_F(intel_lbr_test, branch_classes_from_the_decoded_source)
{
    struct row {
        unsigned long from, to;
        int abort;
        int want;
    } rows[] = {
        {U + 0x00, U2, 0, X86_BR_CALL | X86_BR_USER},
        {U + 0x10, U2, 0, X86_BR_RET | X86_BR_USER},
        {U + 0x20, U2, 0, X86_BR_JCC | X86_BR_USER},
        {U + 0x30, U2, 0, X86_BR_JCC | X86_BR_USER},
        {U + 0x40, U2, 0, X86_BR_JMP | X86_BR_USER},
        {U + 0x50, U2, 0, X86_BR_JMP | X86_BR_USER},
        {U + 0x60, U2, 0, X86_BR_IND_CALL | X86_BR_USER},
        {U + 0x70, U2, 0, X86_BR_JMP | X86_BR_USER},
        {U + 0x80, U2, 0, X86_BR_IND_CALL | X86_BR_USER},
        {U + 0x90, K, 0, X86_BR_INT | X86_BR_KERNEL},
        {U + 0xa0, K, 0, X86_BR_SYSCALL | X86_BR_KERNEL},
        {U + 0xb0, K, 0, X86_BR_IRQ | X86_BR_KERNEL},
        {U + 0x00, K, 0, X86_BR_IRQ | X86_BR_KERNEL}, // an interrupt on the call
        {U + 0xb0, U2, 0, X86_BR_NONE},
        {U + 0xc0, U2, 0, X86_BR_JCC | X86_BR_USER},
        {U + 0xd0, U2, 0, X86_BR_CALL | X86_BR_USER},
        {U + 0xe0, U2, 0, X86_BR_JCC | X86_BR_USER},
        {U + 0xf0, U2, 0, X86_BR_RET | X86_BR_USER},
        {K + 0x00, U2, 0, X86_BR_IRET | X86_BR_USER},
        {K + 0x10, U2, 0, X86_BR_SYSRET | X86_BR_USER},
        {K + 0x20, K2, 0, X86_BR_JMP | X86_BR_KERNEL},
        {U + 0x20, U2, 1, X86_BR_ABORT | X86_BR_USER},
        {0, U2, 0, X86_BR_NONE},
        {U + 0x20, 0, 0, X86_BR_NONE},
        {U + 0x400, U2, 0, X86_BR_NONE}, // nothing readable there
        {K2, U2, 0, X86_BR_NONE},        // not kernel text
    };
    for (const row &r : rows)
        EXPECT_EQ(branch_type(r.from, r.to, r.abort), r.want) << std::hex << r.from << " -> " << r.to;

    // A task without a memory map has no user code to look at.
    task_has_mm(false);
    EXPECT_EQ(branch_type(U + 0x00, U2, 0), X86_BR_NONE);
    EXPECT_EQ(branch_type(K + 0x00, U2, 0), X86_BR_IRET | X86_BR_USER);
}

TEST_F(intel_lbr_test, software_filter_on_a_model_without_a_select_register)
{
    // Core2: a 4-deep ring of 32-bit records, no hardware filter.
    intel_cpu(23);
    define_lbr(4, MSR_LBR_CORE_FROM, MSR_LBR_CORE_TO);
    ASSERT_EQ(intel_pmu_init(), 0);
    ASSERT_EQ(x86_pmu.lbr_nr, 4);
    ASSERT_EQ(x86_pmu.lbr_sel_map, nullptr);

    test_event e;
    e->ctx->task = get_current();
    e->attr.sample_type = PERF_SAMPLE_BRANCH_STACK;
    e->attr.branch_sample_type = PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_ANY;
    ASSERT_EQ(intel_pmu_setup_lbr_filter(e.get()), 0);
    EXPECT_EQ(e->hw.branch_reg.reg, (unsigned)(X86_BR_USER | X86_BR_ANY));
    EXPECT_EQ(e->hw.branch_reg.idx, EXTRA_REG_NONE);
    intel_pmu_lbr_enable(e.get());

    auto push32 = [](unsigned long from, unsigned long to) { pmu_fake_lbr_push(from | (u64)to << 32, 0); };
    push32(U + 0x00, U2);      // call: kept
    push32(U + 0xa0, K);       // sysenter: kernel target, dropped
    push32(K + 0x10, U2 + 4);  // sysexit to user: kept
    intel_pmu_lbr_read();
    // Newest first; the fourth slot was never filled (FROM 0) and goes too.
    ASSERT_EQ(cpuc()->lbr_stack.nr, 2u);
    EXPECT_EQ(cpuc()->lbr_entries[0].from, K + 0x10);
    EXPECT_EQ(cpuc()->lbr_entries[0].to, U2 + 4);
    EXPECT_EQ(cpuc()->lbr_entries[1].from, U + 0x00);
    EXPECT_EQ(cpuc()->lbr_entries[1].to, U2);

    // With every branch kind asked for, nothing is decoded or dropped.
    e->attr.branch_sample_type = PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_ANY;
    ASSERT_EQ(intel_pmu_setup_lbr_filter(e.get()), 0);
    cpuc()->br_sel = e->hw.branch_reg.reg;
    clear_placed_bytes();
    intel_pmu_lbr_read();
    EXPECT_EQ(cpuc()->lbr_stack.nr, 4u);
    EXPECT_EQ(cpuc()->lbr_entries[1].from, U + 0xa0);
}

TEST_F(intel_lbr_test, the_select_register_suppresses_what_was_not_asked_for)
{
    struct row {
        int model;
        u64 branch_sample_type;
        u64 want_select;
    } rows[] = {
        // Sandy Bridge: user calls only.
        {42, PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_ANY_CALL, ~(LBR_USER | 0x118ULL) & 0x1ff},
        // Nehalem's any-call also lets jumps through; the software filter
        // then drops them.
        {26, PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_ANY_CALL, ~(LBR_USER | 0x1d8ULL) & 0x1ff},
        {42, PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_ANY_RETURN, ~(LBR_KERNEL | 0x120ULL) & 0x1ff},
        {42, PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_COND, ~(LBR_USER | LBR_JCC) & 0x1ff},
        // The transaction kinds are the software filter's alone.
        {42, PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_IN_TX, ~LBR_USER & 0x1ff},
    };
    for (const row &r : rows) {
        SetUp();
        intel_cpu(r.model);
        define_lbr(16);
        define_offcore();
        pmu_fake_msr_define(MSR_LBR_SELECT);
        pmu_fake_msr_define(MSR_IA32_DEBUGCTLMSR);
        ASSERT_EQ(intel_pmu_init(), 0);
        ASSERT_EQ(x86_pmu.cpu_prepare(0), NOTIFY_OK);
        x86_pmu.cpu_starting(0);
        ASSERT_NE(cpuc()->lbr_sel, nullptr);

        test_event e;
        e->attr.sample_type = PERF_SAMPLE_BRANCH_STACK;
        e->attr.branch_sample_type = r.branch_sample_type;
        ASSERT_EQ(intel_pmu_setup_lbr_filter(e.get()), 0);
        EXPECT_EQ(e->hw.branch_reg.idx, EXTRA_REG_LBR);
        EXPECT_EQ(e->hw.branch_reg.config, r.want_select) << std::hex << r.branch_sample_type;

        // The select slot is taken through the constraints and written
        // when the ring is switched on.
        e->hw.config = 0xc4;
        ASSERT_GT(x86_pmu.get_event_constraints(cpuc(), e.get())->weight, 0);
        place_on_counter(e.get(), 0);
        intel_pmu_lbr_enable(e.get());
        intel_pmu_lbr_enable_all();
        EXPECT_EQ(pmu_fake_msr(MSR_LBR_SELECT), r.want_select);
        EXPECT_EQ(pmu_fake_msr(MSR_IA32_DEBUGCTLMSR), DEBUGCTLMSR_LBR | DEBUGCTLMSR_FREEZE_LBRS_ON_PMI);

        // The last user gone with the PMU enabled: the ring is off.
        cpuc()->enabled = 1;
        intel_pmu_lbr_disable(e.get());
        EXPECT_EQ(pmu_fake_msr(MSR_IA32_DEBUGCTLMSR), 0u);
        x86_pmu.put_event_constraints(cpuc(), e.get());
        x86_pmu.cpu_dying(0);
    }
}

TEST_F(intel_lbr_test, a_second_event_for_the_select_register_must_agree)
{
    intel_cpu(42);
    define_lbr(16);
    define_offcore();
    ASSERT_EQ(intel_pmu_init(), 0);
    ASSERT_EQ(x86_pmu.cpu_prepare(0), NOTIFY_OK);
    x86_pmu.cpu_starting(0);
    test_event a, b;
    for (auto *t : {&a, &b}) {
        (*t)->attr.sample_type = PERF_SAMPLE_BRANCH_STACK;
        (*t)->hw.config = 0xc4;
    }
    a->attr.branch_sample_type = PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_ANY;
    b->attr.branch_sample_type = PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_ANY;
    ASSERT_EQ(intel_pmu_setup_lbr_filter(a.get()), 0);
    ASSERT_EQ(intel_pmu_setup_lbr_filter(b.get()), 0);
    EXPECT_GT(x86_pmu.get_event_constraints(cpuc(), a.get())->weight, 0);
    EXPECT_EQ(x86_pmu.get_event_constraints(cpuc(), b.get())->weight, 0);
    x86_pmu.put_event_constraints(cpuc(), a.get());
    EXPECT_GT(x86_pmu.get_event_constraints(cpuc(), b.get())->weight, 0);
    x86_pmu.put_event_constraints(cpuc(), b.get());
    x86_pmu.cpu_dying(0);
}

TEST_F(intel_lbr_test, record_formats_flags_and_the_double_abort)
{
    struct row {
        int model;
        unsigned lbr_format;
        std::vector<std::pair<u64, u64>> pushed; // raw FROM, TO; oldest first
        std::vector<std::vector<u64>> want;      // from, to, mispred, predicted, in_tx, abort; newest first
    } rows[] = {
        // Format 1: no flags.
        {42, 1, {{U, U2}}, {{U, U2, 0, 0, 0, 0}}},
        // Format 3: bit 63 is the misprediction.
        {42, 3, {{1ULL << 63 | U, U2}, {U + 0x10, U2}}, {{U + 0x10, U2, 0, 1, 0, 0}, {U, U2, 1, 0, 0, 0}}},
        // Format 4 on Haswell: an abort logged twice is one record.
        {60, 4,
         {{U + 0x20, U2}, {1ULL << 62 | 1ULL << 61 | U + 0x30, U2 + 8}, {1ULL << 62 | 1ULL << 61 | U + 0x30, U2 + 8}},
         {{U + 0x30, U2 + 8, 0, 1, 1, 1}, {U + 0x20, U2, 0, 1, 0, 0}}},
        // Format 4 without the double-abort quirk keeps both.
        {42, 4,
         {{1ULL << 61 | U + 0x30, U2}, {1ULL << 61 | U + 0x30, U2}},
         {{U + 0x30, U2, 0, 1, 0, 1}, {U + 0x30, U2, 0, 1, 0, 1}}},
    };
    for (const row &r : rows) {
        SetUp();
        intel_cpu(r.model);
        define_lbr(16);
        pmu_fake_set_cap(X86_FEATURE_PDCM, true);
        pmu_fake_msr_define(MSR_IA32_PERF_CAPABILITIES, r.lbr_format);
        ASSERT_EQ(intel_pmu_init(), 0);
        ASSERT_EQ(x86_pmu.lbr_nr, 16);
        test_event e;
        e->attr.branch_sample_type = PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_ANY;
        ASSERT_EQ(intel_pmu_setup_lbr_filter(e.get()), 0);
        intel_pmu_lbr_enable(e.get());
        for (auto &p : r.pushed)
            pmu_fake_lbr_push(p.first, p.second);
        intel_pmu_lbr_read();
        // Unfilled slots follow the records (no filter drops them).
        ASSERT_EQ(cpuc()->lbr_stack.nr, 16 - (r.pushed.size() - r.want.size())) << r.lbr_format;
        for (size_t i = 0; i < r.want.size(); i++) {
            const struct perf_branch_entry &b = cpuc()->lbr_entries[i];
            std::vector<u64> got = {b.from, b.to, b.mispred, b.predicted, b.in_tx, b.abort};
            EXPECT_EQ(got, r.want[i]) << "format " << r.lbr_format << " entry " << i;
        }
    }
}

TEST_F(intel_lbr_test, another_task_context_starts_from_an_empty_ring)
{
    intel_cpu(42);
    define_lbr(16);
    pmu_fake_set_cap(X86_FEATURE_PDCM, true);
    pmu_fake_msr_define(MSR_IA32_PERF_CAPABILITIES, LBR_FORMAT_EIP_FLAGS);
    ASSERT_EQ(intel_pmu_init(), 0);
    test_event a, b;
    // Only the context matters; the other task is never looked into.
    static long other_task;
    a->ctx->task = get_current();
    b->ctx->task = reinterpret_cast<struct task_struct *>(&other_task);
    a->attr.branch_sample_type = b->attr.branch_sample_type = PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_USER;
    intel_pmu_lbr_enable(a.get());
    pmu_fake_lbr_push(U, U2);
    pmu_fake_lbr_push(U + 0x10, U2);
    intel_pmu_lbr_disable(a.get());

    // The same context again keeps its branches.
    intel_pmu_lbr_enable(a.get());
    EXPECT_EQ(pmu_fake_msr(MSR_LBR_NHM_FROM + 2), U + 0x10);
    intel_pmu_lbr_disable(a.get());

    intel_pmu_lbr_enable(b.get());
    for (u32 i = 0; i < 16; i++) {
        EXPECT_EQ(pmu_fake_msr(MSR_LBR_NHM_FROM + i), 0u) << i;
        EXPECT_EQ(pmu_fake_msr(MSR_LBR_NHM_TO + i), 0u) << i;
    }
    EXPECT_EQ(cpuc()->lbr_context, b->ctx);
}
