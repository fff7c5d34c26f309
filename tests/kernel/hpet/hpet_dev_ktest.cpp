// Registering HPET blocks for /dev/hpet, on memory laid out like one: a
// block whose interrupts do not match its comparators, or whose counter
// has no period, is refused without being touched; the platform's own
// block, offered again, is taken as known.  Nothing here stays registered.
#include <tovix/errno.h>
#include <tovix/hpet.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/hpet.h>

#include "../capture.h"

namespace {

// 1 KiB laid out like the registers: three comparators, the counter
// stopped and disabled.
struct fake_block {
    u32 regs[256];
    explicit fake_block(u32 period)
    {
        memset(regs, 0, sizeof(regs));
        regs[HPET_ID / 4] = 0x8086A201;
        regs[HPET_PERIOD / 4] = period;
    }
    hpet_data data(unsigned short nirqs)
    {
        hpet_data d = {};
        d.hd_phys_address = 0xfee00000ul - 0x1000ul; // no block lives there
        d.hd_address = regs;
        d.hd_nirqs = nirqs;
        d.hd_state = 0x7; // every comparator reserved: nothing to calibrate
        return d;
    }
    bool untouched() const { return regs[HPET_CFG / 4] == 0 && regs[HPET_COUNTER / 4] == 0; }
};

void mismatched_blocks_are_refused(ktest *t)
{
    static const struct {
        u32 period;
        unsigned short nirqs;
        const char *says;
    } cases[] = {
        {10000000, 2, "hpet: number irqs doesn't agree with number of timers"},
        {10000000, 4, "hpet: number irqs doesn't agree with number of timers"},
        {0, 3, nullptr}, // no period: no frequency to give programs
    };
    for (const auto &c : cases) {
        fake_block b(c.period);
        hpet_data d = b.data(c.nirqs);
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, hpet_alloc(&d), -ENODEV);
        const char *log = cap.finish();
        if (c.says)
            KT_EXPECT(t, strstr(log, c.says) != nullptr);
        // Refused before the counter was started or any line printed.
        KT_EXPECT(t, b.untouched());
        KT_EXPECT(t, strstr(log, "comparators") == nullptr);
    }
}

void the_platform_block_is_known(ktest *t)
{
    if (!is_hpet_enabled()) {
        printk(KERN_INFO "ktest: no HPET in legacy use on this machine\n");
        return;
    }
    fake_block b(10000000);
    hpet_data d = b.data(3);
    d.hd_phys_address = hpet_address;
    ktest_util::capture cap;
    KT_EXPECT_EQ(t, hpet_alloc(&d), 0);
    KT_EXPECT(t, b.untouched());
    KT_EXPECT(t, strstr(cap.finish(), "comparators") == nullptr);
}

} // namespace

KTEST_SUITE(hpet_dev, KTEST_CASE(mismatched_blocks_are_refused), KTEST_CASE(the_platform_block_is_known));
