// Bank polling and register access over an injected record: while this
// CPU's injected record is finished, every machine-check register of its
// bank is that record, so the cases give the banks any state they need
// without a machine check.  Each case runs with hardware interrupts off on
// one CPU (no poll timer can see the injected state) and puts the
// configuration, the bank table and the log back as it found them.
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/percpu.h>
#include <tovix/string.h>
#include <tovix/x86/mce.h>
#include <tovix/x86/processor.h>

namespace {

constexpr u64 VAL_EN = MCI_STATUS_VAL | MCI_STATUS_EN;
constexpr u64 kAddr = 0x1234567abcULL;
constexpr u64 kMisc = 0x8c; // address mode physical, least valid bit 12

// The state a case changes, kept and given back.
struct saved_state {
    struct mca_config cfg;
    struct mce_bank *banks;
    struct mce_log log;
    bitmap_word need_notify;
    struct mce inj;
    int polled;
};
saved_state saved;
struct mce_bank test_banks[MAX_NR_BANKS];

unsigned long enter(unsigned int nbanks, bool ser)
{
    unsigned long flags = hard_local_irq_save();
    saved.cfg = mca_cfg;
    saved.banks = mce_banks;
    memcpy(&saved.log, &mcelog, sizeof(mcelog));
    saved.need_notify = mce_need_notify;
    saved.inj = *this_cpu_ptr(&injectm);
    saved.polled = this_cpu_read(mce_polled_error);
    for (auto &b : test_banks) {
        b.ctl = ~0ULL;
        b.init = 1;
    }
    mce_banks = test_banks;
    mca_cfg.banks = (u8)nbanks;
    mca_cfg.ser = ser;
    mca_cfg.dont_log_ce = false;
    mcelog.next = 0;
    memset(mcelog.entry, 0, sizeof(mcelog.entry));
    this_cpu_write(mce_polled_error, 0);
    return flags;
}

void leave(unsigned long flags)
{
    *this_cpu_ptr(&injectm) = saved.inj;
    memcpy(&mcelog, &saved.log, sizeof(mcelog));
    mce_need_notify = saved.need_notify;
    mce_banks = saved.banks;
    mca_cfg = saved.cfg;
    this_cpu_write(mce_polled_error, saved.polled);
    hard_local_irq_restore(flags);
}

void inject(int bank, u64 status, u64 addr, u64 misc)
{
    struct mce *inj = this_cpu_ptr(&injectm);
    memset(inj, 0, sizeof(*inj));
    inj->bank = (u8)bank;
    inj->status = status;
    inj->addr = addr;
    inj->misc = misc;
    inj->mcgstatus = MCG_STATUS_RIPV;
    inj->finished = 1;
}

// The poll's rules, one row each: which errors it takes, what it logs
// and what it clears.
void poll_rules(ktest *t)
{
    struct row {
        const char *what;
        u64 status;
        int flags;
        bool ser;
        bool bank_off;  // the bank's ctl is 0
        bool dont_log_ce;
        bool logged;
        bool cleared;
        bool polled; // mce_polled_error set
        u64 addr;    // the logged address
    };
    constexpr u64 aux = MCI_STATUS_MISCV | MCI_STATUS_ADDRV;
    const row rows[] = {
        {"corrected, with address", VAL_EN | aux | 0x17a, 0, false, false, false, true, true, true, kAddr},
        {"corrected, no address", VAL_EN | 0x17a, 0, false, false, false, true, true, true, 0},
        {"uncorrected, left to the handler", VAL_EN | MCI_STATUS_UC | 0x134, 0, false, false, false, false, false, true, 0},
        {"uncorrected taken with MCP_UC", VAL_EN | MCI_STATUS_UC | aux | 0x134, MCP_UC, false, false, false, true, true, true, kAddr},
        {"recovery: unsignalled uncorrected taken", VAL_EN | MCI_STATUS_UC | aux | 0xc0, 0, true, false, false, true, true, true, kAddr & ~0xfffULL},
        {"recovery: signalled left to the handler", VAL_EN | MCI_STATUS_UC | MCI_STATUS_S | 0x134, 0, true, false, false, false, false, true, 0},
        {"MCP_DONTLOG clears only", VAL_EN | 0x17a, MCP_DONTLOG, false, false, false, false, true, true, 0},
        {"dont_log_ce clears only", VAL_EN | 0x17a, 0, false, false, true, false, true, true, 0},
        {"not valid", MCI_STATUS_EN | 0x17a, 0, false, false, false, false, false, false, 0},
        {"bank switched off", VAL_EN | 0x17a, 0, false, true, false, false, false, false, 0},
    };
    for (const row &r : rows) {
        unsigned long flags = enter(10, r.ser);
        mca_cfg.dont_log_ce = r.dont_log_ce;
        if (r.bank_off)
            test_banks[1].ctl = 0;
        inject(1, r.status, kAddr, kMisc);
        mce_banks_t banks = {~0u};
        machine_check_poll(static_cast<mcp_flags>(r.flags), &banks);
        struct mce got = mcelog.entry[0];
        u32 next = mcelog.next;
        u64 left = this_cpu_ptr(&injectm)->status;
        int polled = this_cpu_read(mce_polled_error);
        leave(flags);

        if ((next == 1) != r.logged)
            ktest_fail(t, __FILE__, __LINE__, "%s: %u records logged", r.what, next);
        if ((left == 0) != r.cleared)
            ktest_fail(t, __FILE__, __LINE__, "%s: bank status left %llx", r.what, (unsigned long long)left);
        if ((polled == 1) != r.polled)
            ktest_fail(t, __FILE__, __LINE__, "%s: polled error %d", r.what, polled);
        if (r.logged) {
            KT_EXPECT_EQ(t, got.bank, 1);
            KT_EXPECT_EQ(t, got.status, r.status);
            if (got.addr != r.addr)
                ktest_fail(t, __FILE__, __LINE__, "%s: address %llx", r.what, (unsigned long long)got.addr);
            KT_EXPECT_EQ(t, got.misc, (r.status & MCI_STATUS_MISCV) ? kMisc : 0);
            KT_EXPECT_EQ(t, got.tsc, 0); // no MCP_TIMESTAMP
            KT_EXPECT_EQ(t, got.finished, 1);
            KT_EXPECT_EQ(t, got.mcgstatus, MCG_STATUS_RIPV);
            KT_EXPECT_EQ(t, got.extcpu, (unsigned int)raw_smp_processor_id());
            KT_EXPECT_EQ(t, got.cpuid, cpuid_eax(1));
        }
    }
}

// Only the bitmap's banks are read; with MCP_TIMESTAMP the record keeps
// its time-stamp.
void poll_bitmap_and_timestamp(ktest *t)
{
    unsigned long flags = enter(10, false);
    inject(3, VAL_EN | 0x17a, 0, 0);
    mce_banks_t only_two = {1u << 2};
    machine_check_poll(MCP_TIMESTAMP, &only_two);
    u32 skipped = mcelog.next;
    mce_banks_t three = {1u << 3};
    machine_check_poll(MCP_TIMESTAMP, &three);
    struct mce got = mcelog.entry[0];
    u32 next = mcelog.next;
    bitmap_word notify = mce_need_notify;
    leave(flags);
    KT_EXPECT_EQ(t, skipped, 0);
    KT_EXPECT_EQ(t, next, 1);
    KT_EXPECT_EQ(t, got.bank, 3);
    KT_EXPECT(t, got.tsc != 0);
    KT_EXPECT_EQ(t, notify & 1, 1);
}

// The injected record stands for exactly the status, address and misc
// registers of its bank, MCG_STATUS and the precise-IP register.
void injected_register_map(ktest *t)
{
    unsigned long flags = enter(10, false);
    mca_cfg.rip_msr = MSR_IA32_MCG_EIP;
    inject(4, VAL_EN | 1, kAddr, kMisc);
    this_cpu_ptr(&injectm)->ip = 0xc0101234;
    u64 st = mce_rdmsrl(MSR_IA32_MCx_STATUS(4));
    u64 ad = mce_rdmsrl(MSR_IA32_MCx_ADDR(4));
    u64 mi = mce_rdmsrl(MSR_IA32_MCx_MISC(4));
    u64 mcg = mce_rdmsrl(MSR_IA32_MCG_STATUS);
    u64 ip = mce_rdmsrl(MSR_IA32_MCG_EIP);
    u64 other_bank = mce_rdmsrl(MSR_IA32_MCx_STATUS(3));
    u64 ctl = mce_rdmsrl(MSR_IA32_MCx_CTL(4));
    mce_wrmsrl(MSR_IA32_MCx_CTL(4), 0); // unmapped: dropped, never the real register
    mce_wrmsrl(MSR_IA32_MCx_ADDR(4), 5);
    u64 ad_after = this_cpu_ptr(&injectm)->addr;
    mce_wrmsrl(MSR_IA32_MCG_STATUS, 0);
    u64 mcg_after = this_cpu_ptr(&injectm)->mcgstatus;
    leave(flags);
    KT_EXPECT_EQ(t, st, VAL_EN | 1);
    KT_EXPECT_EQ(t, ad, kAddr);
    KT_EXPECT_EQ(t, mi, kMisc);
    KT_EXPECT_EQ(t, mcg, MCG_STATUS_RIPV);
    KT_EXPECT_EQ(t, ip, 0xc0101234);
    KT_EXPECT_EQ(t, other_bank, 0);
    KT_EXPECT_EQ(t, ctl, 0);
    KT_EXPECT_EQ(t, ad_after, 5);
    KT_EXPECT_EQ(t, mcg_after, 0);
}

// A thermal event is a record of bank 128 with the given status.
void thermal_record(ktest *t)
{
    unsigned long flags = enter(10, false);
    mce_log_therm_throt_event(0x88430001ULL);
    struct mce got = mcelog.entry[0];
    u32 next = mcelog.next;
    leave(flags);
    KT_EXPECT_EQ(t, next, 1);
    KT_EXPECT_EQ(t, got.bank, MCE_EXTENDED_BANK);
    KT_EXPECT_EQ(t, got.status, 0x88430001ULL);
    KT_EXPECT_EQ(t, got.cpuvendor, boot_cpu_data.x86_vendor);
}

} // namespace

KTEST_SUITE(mce_core, KTEST_CASE(poll_rules), KTEST_CASE(poll_bitmap_and_timestamp), KTEST_CASE(injected_register_map),
            KTEST_CASE(thermal_record));
