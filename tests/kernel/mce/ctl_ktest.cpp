// The machine-check controls' own rules, checked on the settings they
// change: the "mce" boot option's values, the poll interval's back-off and
// the trigger path.  Every case puts the settings back as it found them.
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/x86/mce.h>

#include "../../../arch/x86/kernel/cpu/mcheck/mce_ctl_internal.h"

namespace {

struct cfg_guard {
    mca_config saved = mca_cfg;
    ~cfg_guard() { mca_cfg = saved; }
};

constexpr mca_config defaults = {
    .dont_log_ce = false,
    .cmci_disabled = false,
    .ignore_ce = false,
    .disabled = false,
    .ser = false,
    .bios_cmci_threshold = false,
    .banks = 0,
    .bootlog = -1,
    .tolerant = 1,
    .monarch_timeout = -1,
    .panic_timeout = 0,
    .rip_msr = 0,
};

void mce_option_values(ktest *t)
{
    struct option_case {
        const char *value;
        int handled;
        mca_config want; // from the defaults
    };
    auto with = [](auto change) {
        mca_config c = defaults;
        change(c);
        return c;
    };
    const option_case cases[] = {
        {"", 1, defaults},
        {"=", 1, defaults},
        {"=off", 1, with([](mca_config &c) { c.disabled = true; })},
        {"=no_cmci", 1, with([](mca_config &c) { c.cmci_disabled = true; })},
        {"=dont_log_ce", 1, with([](mca_config &c) { c.dont_log_ce = true; })},
        {"=ignore_ce", 1, with([](mca_config &c) { c.ignore_ce = true; })},
        {"=bootlog", 1, with([](mca_config &c) { c.bootlog = 1; })},
        {"=nobootlog", 1, with([](mca_config &c) { c.bootlog = 0; })},
        {"=bios_cmci_threshold", 1, with([](mca_config &c) { c.bios_cmci_threshold = true; })},
        {"=2", 1, with([](mca_config &c) { c.tolerant = 2; })},
        {"=3,500", 1, with([](mca_config &c) { c.tolerant = 3; c.monarch_timeout = 500; })},
        {"=0,0", 1, with([](mca_config &c) { c.tolerant = 0; c.monarch_timeout = 0; })},
        {"=offline", 0, defaults},
        {"=bogus", 0, defaults},
    };
    cfg_guard g;
    for (const auto &c : cases) {
        mca_cfg = defaults;
        char buf[32];
        strlcpy(buf, c.value, sizeof(buf));
        ktest_capture_begin();
        int handled = mce_parse_option(buf);
        const char *log = ktest_capture_end();
        KT_EXPECT_EQ(t, handled, c.handled);
        KT_EXPECT(t, !memcmp(&mca_cfg, &c.want, sizeof(mca_config)));
        bool ignored = log && strstr(log, "mce: mce argument ") && strstr(log, " ignored. Please use /sys");
        KT_EXPECT_EQ(t, ignored, !c.handled);
        if (handled != c.handled || memcmp(&mca_cfg, &c.want, sizeof(mca_config)))
            ktest_fail(t, __FILE__, __LINE__, "case \"%s\"", c.value);
    }
}

void poll_interval_back_off(ktest *t)
{
    const unsigned long max = 300 * HZ;
    struct iv_case {
        unsigned long iv;
        bool error_seen;
        unsigned long next;
    } cases[] = {
        {max, true, max / 2}, {5, true, 2}, {4, true, 2}, {3, true, 2}, {2, true, 2},
        {2, false, 4},        {max / 2 + 1, false, max}, {max, false, max},
    };
    for (const auto &c : cases) {
        unsigned long next = mce_next_poll_interval(c.iv, c.error_seen, max);
        if (next != c.next)
            ktest_fail(t, __FILE__, __LINE__, "iv %lu error %d: %lu, want %lu", c.iv, c.error_seen, next, c.next);
    }
    // Repeated errors settle at 2 ticks; a quiet spell climbs back to the cap.
    unsigned long iv = max;
    for (int i = 0; i < 40; i++)
        iv = mce_next_poll_interval(iv, true, max);
    KT_EXPECT_EQ(t, iv, 2);
    for (int i = 0; i < 40; i++)
        iv = mce_next_poll_interval(iv, false, max);
    KT_EXPECT_EQ(t, iv, max);
}

void trigger_path(ktest *t)
{
    char saved[sizeof(mce_helper)];
    memcpy(saved, mce_helper, sizeof(saved));

    KT_EXPECT_EQ(t, mce_set_trigger("/bin/mcetrig\n", 13), 13);
    KT_EXPECT_STREQ(t, mce_helper, "/bin/mcetrig");
    KT_EXPECT_EQ(t, mce_set_trigger("/bin/x", 6), 6);
    KT_EXPECT_STREQ(t, mce_helper, "/bin/x");
    // Only the text before the first newline is kept.
    KT_EXPECT_EQ(t, mce_set_trigger("/a\n/b\n", 6), 3);
    KT_EXPECT_STREQ(t, mce_helper, "/a");
    KT_EXPECT_EQ(t, mce_set_trigger("\n", 1), 1);
    KT_EXPECT_EQ(t, mce_helper[0], 0);
    // A path longer than the buffer keeps 127 characters and the last
    // byte stays 0.
    char longp[200];
    memset(longp, 'p', sizeof(longp));
    longp[sizeof(longp) - 1] = 0;
    KT_EXPECT_EQ(t, mce_set_trigger(longp, sizeof(longp) - 1), 127);
    KT_EXPECT_EQ(t, strlen(mce_helper), 127);
    KT_EXPECT_EQ(t, mce_helper[127], 0);

    memcpy(mce_helper, saved, sizeof(saved));
}

} // namespace

KTEST_SUITE(mce_ctl, KTEST_CASE(mce_option_values), KTEST_CASE(poll_interval_back_off), KTEST_CASE(trigger_path));
