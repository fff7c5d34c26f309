// The "reboot=" option: each item's first letter picks what it sets, the
// items of a list all apply in order, and a CPU number that does not
// parse rejects the option.  And Ctrl-Alt-Del once it is switched off:
// init gets SIGINT instead of the machine restarting.
#include "../signal/signal_fixture.h"

#include <tovix/ktest.h>
#include <tovix/pid.h>
#include <tovix/reboot.h>
#include <tovix/sched_task.h>
#include <tovix/siginfo_user.h>
#include <tovix/string.h>

namespace {

struct choices {
    enum reboot_mode mode;
    enum reboot_type type;
    int cpu, force, dflt;
};

choices now() { return {reboot_mode, reboot_type, reboot_cpu, reboot_force, reboot_default}; }
void set(const choices &c)
{
    reboot_mode = c.mode;
    reboot_type = c.type;
    reboot_cpu = c.cpu;
    reboot_force = c.force;
    reboot_default = c.dflt;
}

struct option_case {
    const char *text;
    int ret;
    choices want;
};

constexpr choices kDefault = {REBOOT_COLD, BOOT_ACPI, 0, 0, 1};

const option_case kCases[] = {
    {"s1", 1, {REBOOT_COLD, BOOT_ACPI, 1, 0, 0}},
    {"smp3", 1, {REBOOT_COLD, BOOT_ACPI, 3, 0, 0}},
    {"s", 1, {REBOOT_SOFT, BOOT_ACPI, 0, 0, 0}},
    {"soft", 1, {REBOOT_SOFT, BOOT_ACPI, 0, 0, 0}},
    {"b,w", 1, {REBOOT_WARM, BOOT_BIOS, 0, 0, 0}},
    {"warm,kbd,force", 1, {REBOOT_WARM, BOOT_KBD, 0, 1, 0}},
    {"h,t", 1, {REBOOT_HARD, BOOT_TRIPLE, 0, 0, 0}},
    {"g,p", 1, {REBOOT_GPIO, BOOT_CF9_FORCE, 0, 0, 0}},
    {"e,c", 1, {REBOOT_COLD, BOOT_EFI, 0, 0, 0}},
    // Letters that mean nothing still count as an item given.
    {"x", 1, {REBOOT_COLD, BOOT_ACPI, 0, 0, 0}},
    // Later items override earlier ones.
    {"k,a,s2,s0", 1, {REBOOT_COLD, BOOT_ACPI, 0, 0, 0}},
    {"s12x", 0, {REBOOT_COLD, BOOT_ACPI, 0, 0, 0}},
};

void option_table(ktest *t)
{
    choices saved = now();
    for (const option_case &c : kCases) {
        set(kDefault);
        char buf[32];
        strlcpy(buf, c.text, sizeof(buf));
        int ret = reboot_setup(buf);
        choices got = now();
        if (ret != c.ret || got.mode != c.want.mode || got.type != c.want.type || got.cpu != c.want.cpu ||
            got.force != c.want.force || got.dflt != c.want.dflt)
            ktest_fail(t, __FILE__, __LINE__, "reboot=%s: ret %d mode %d type %c cpu %d force %d default %d",
                       c.text, ret, got.mode, got.type, got.cpu, got.force, got.dflt);
    }
    set(saved);
}

// This task stands in for init: it catches SIGINT, so the signal stays
// queued for it to take.
void cad_off_signals_init(ktest *t)
{
    signal_fixture::catch_signal(SIGINT);
    struct pid *saved_pid = cad_pid;
    int saved_cad = C_A_D;
    cad_pid = task_pid(current);
    C_A_D = 0;
    ctrl_alt_del();
    C_A_D = saved_cad;
    cad_pid = saved_pid;
    siginfo_t info;
    KT_EXPECT_EQ(t, signal_fixture::take_signal(&info), SIGINT);
    KT_EXPECT_EQ(t, info.si_code, SICODE_KERNEL);
}
SIGNAL_CHILD_CASE(cad_off_signals_init)

} // namespace

KTEST_SUITE(reboot, KTEST_CASE(option_table), KTEST_CASE(cad_off_signals_init_case));
