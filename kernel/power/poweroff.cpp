// The system-request key "o": powers the machine off from process context
// on the first online CPU, since the key arrives in an interrupt.
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/not_built.h>
#include <tovix/reboot.h>
#include <tovix/workqueue.h>

namespace {

struct sysrq_key_op {
    void (*handler)(int);
    const char *help_msg;
    const char *action_msg;
    int enable_mask;
};

void do_poweroff(struct work_struct *) { kernel_power_off(); }

DECLARE_WORK(poweroff_work, do_poweroff);

void handle_poweroff(int) { schedule_work_on(cpumask_first(cpu_online_mask), &poweroff_work); }

const struct sysrq_key_op sysrq_poweroff_op = {
    handle_poweroff,
    "poweroff(o)",
    "Power Off",
    0x80,
};

int register_sysrq_key(int, const struct sysrq_key_op *)
{
    NOT_BUILT("register_sysrq_key (the \"o\" key: magic SysRq keys)");
    return -ENOSYS;
}

int __init pm_sysrq_init(void)
{
    register_sysrq_key('o', &sysrq_poweroff_op);
    return 0;
}

} // namespace

subsys_initcall(pm_sysrq_init);
