// The system-request key "o": powers the machine off from process context
// on the first online CPU, since the key arrives in an interrupt.
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/reboot.h>
#include <tovix/sysrq.h>
#include <tovix/workqueue.h>

namespace {

void do_poweroff(struct work_struct *) { kernel_power_off(); }

DECLARE_WORK(poweroff_work, do_poweroff);

void handle_poweroff(int) { schedule_work_on(cpumask_first(cpu_online_mask), &poweroff_work); }

const struct sysrq_key_op sysrq_poweroff_op = {
    handle_poweroff,
    "poweroff(o)",
    "Power Off",
    SYSRQ_ENABLE_BOOT,
};

int __init pm_sysrq_init(void)
{
    register_sysrq_key('o', &sysrq_poweroff_op);
    return 0;
}

} // namespace

subsys_initcall(pm_sysrq_init);
