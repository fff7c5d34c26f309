// The initcall levels: every level runs once, in order, each after its own
// boot parameters were applied and not before; a blacklisted initcall is
// not called; and do_one_initcall passes results on while it repairs and
// reports a leaked preemption count or a stalled root stage.
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/moduleparam.h>
#include <tovix/preempt.h>
#include <tovix/string.h>

namespace {

// The order in which the levels' test initcalls ran.
char ran[32];
int nran;
// A parameter applied at level 3 ("arch"): what levels 2 and 3 saw of it.
int level3_param = -1;
int seen_at_level2 = -2, seen_at_level3 = -2;
bool blacklisted_ran;

void note(char c)
{
    if (nran + 1 < (int)sizeof(ran))
        ran[nran++] = c;
}

} // namespace

__module_param_call("", ktest_initcall_level3, &param_ops_int, &level3_param, 0644, 3);

// C names, so that "initcall_blacklist=" and the reports can name them.
extern "C" {
int ktest_initcall_early(void) { note('e'); return 0; }
int ktest_initcall_pure(void) { note('0'); return 0; }
int ktest_initcall_core(void) { note('1'); return 0; }
int ktest_initcall_core_sync(void) { note('S'); return 0; }
int ktest_initcall_postcore(void) { note('2'); seen_at_level2 = level3_param; return 0; }
int ktest_initcall_arch(void) { note('3'); seen_at_level3 = level3_param; return 0; }
int ktest_initcall_subsys(void) { note('4'); return 0; }
int ktest_initcall_fs(void) { note('5'); return 0; }
int ktest_initcall_rootfs(void) { note('r'); return 0; }
int ktest_initcall_device(void) { note('6'); return -19; }
int ktest_initcall_late(void) { note('7'); return 0; }
int ktest_initcall_blacklisted(void) { blacklisted_ran = true; return 0; }

int ktest_initcall_fails(void) { return -5; }
int ktest_initcall_leaks_preemption(void) { preempt_count_add(1); return 3; }
int ktest_initcall_leaves_stalled(void) { local_irq_disable(); return 0; }
int ktest_initcall_leaks_both(void) { preempt_count_add(2); local_irq_disable(); return 0; }
}

// Registered out of level order: the sections, not the source, order them.
late_initcall(ktest_initcall_late);
device_initcall(ktest_initcall_device);
rootfs_initcall(ktest_initcall_rootfs);
fs_initcall(ktest_initcall_fs);
subsys_initcall(ktest_initcall_subsys);
arch_initcall(ktest_initcall_arch);
postcore_initcall(ktest_initcall_postcore);
core_initcall_sync(ktest_initcall_core_sync);
core_initcall(ktest_initcall_core);
pure_initcall(ktest_initcall_pure);
early_initcall(ktest_initcall_early);
device_initcall(ktest_initcall_blacklisted);

namespace {

void levels_run_once_in_order(ktest *t)
{
    ran[nran] = 0;
    KT_EXPECT_STREQ(t, ran, "e01S2345r67");
}

void a_level_sees_its_parameters_and_no_earlier_level_does(ktest *t)
{
    if (!ktest_cmdline_has("ktest_initcall_level3")) {
        KT_EXPECT_EQ(t, seen_at_level3, -1);
        return;
    }
    // The boot line says ktest_initcall_level3=7.
    KT_EXPECT_EQ(t, seen_at_level2, -1);
    KT_EXPECT_EQ(t, seen_at_level3, 7);
}

void blacklisted_initcalls_are_not_called(ktest *t)
{
    bool listed = ktest_cmdline_has("initcall_blacklist");
    KT_EXPECT_EQ(t, blacklisted_ran, !listed);
    if (listed)
        KT_EXPECT_EQ(t, do_one_initcall(ktest_initcall_blacklisted), -1);
    KT_EXPECT_EQ(t, blacklisted_ran, !listed);
}

void results_pass_and_leaks_are_repaired(ktest *t)
{
    const struct {
        initcall_t fn;
        int ret;
        const char *report; // nullptr: none
    } cases[] = {
        {ktest_initcall_fails, -5, nullptr},
        {ktest_initcall_leaks_preemption, 3, "returned with preemption imbalance \n"},
        {ktest_initcall_leaves_stalled, 0, "returned with disabled interrupts \n"},
        {ktest_initcall_leaks_both, 0, "returned with preemption imbalance disabled interrupts \n"},
    };
    for (const auto &c : cases) {
        int count = preempt_count();
        ktest_capture_begin();
        int ret = do_one_initcall(c.fn);
        const char *out = ktest_capture_end();
        KT_EXPECT_EQ(t, ret, c.ret);
        KT_EXPECT_EQ(t, preempt_count(), count);
        KT_EXPECT(t, !irqs_disabled());
        if (c.report) {
            if (!strstr(out, c.report) || !strstr(out, "initcall ktest_initcall_"))
                ktest_fail(t, __FILE__, __LINE__, "report missing: %s", out);
        } else {
            KT_EXPECT(t, !strstr(out, "returned with"));
        }
    }
}

} // namespace

KTEST_SUITE(initcall, KTEST_CASE(levels_run_once_in_order),
            KTEST_CASE(a_level_sees_its_parameters_and_no_earlier_level_does),
            KTEST_CASE(blacklisted_initcalls_are_not_called), KTEST_CASE(results_pass_and_leaks_are_repaired));
