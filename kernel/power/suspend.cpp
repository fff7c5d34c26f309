// Suspend to RAM and to idle: which labels of /sys/power/state enter which
// state, the platform's operations, and the entry sequence with its mirror
// image on the way back.
//
// Every step below has its undo, run on success and on failure alike:
// whatever happens, the system runs again when pm_suspend returns.  The
// sequence runs in one task holding pm_mutex; only the freeze state's
// wake-up flag is touched from elsewhere (freeze_wake, possibly from an
// interrupt).
#include <tovix/bug.h>
#include <tovix/console.h>
#include <tovix/cpu.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/pm.h>
#include <tovix/pm_wakeup.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/syscore_ops.h>
#include <tovix/wait.h>

extern "C" long sys_sync(void);

extern "C" {

struct pm_sleep_state pm_states[PM_SUSPEND_MAX] = {
    {nullptr, 0},
    {"freeze", PM_SUSPEND_FREEZE},
    {"standby", 0},
    {"mem", 0},
};
bool relative_states;
const struct platform_suspend_ops *suspend_ops;

} // extern "C"

namespace {

const struct platform_freeze_ops *freeze_ops;
volatile bool suspend_freeze_wake;
DECLARE_WAIT_QUEUE_HEAD(suspend_freeze_wait_head);

// With relative states the labels name depths, not states: the deepest
// available state is always "mem", the next "standby", and suspend to idle
// the shallowest label left.
int __init sleep_states_setup(char *str)
{
    relative_states = str && str[0] == '1';
    if (relative_states) {
        pm_states[PM_SUSPEND_FREEZE].state = PM_SUSPEND_ON;
        pm_states[PM_SUSPEND_MEM].state = PM_SUSPEND_FREEZE;
    }
    return 1;
}

bool valid_state(suspend_state_t state)
{
    // Standby and mem need the platform's help; the platform says which.
    return suspend_ops && suspend_ops->valid && suspend_ops->valid(state);
}

bool platform_state(suspend_state_t state) { return state != PM_SUSPEND_FREEZE; }

void freeze_enter(void)
{
    // Uninterruptible: nothing but a wake-up event ends suspend to idle.
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    for (;;) {
        prepare_to_wait_event(&suspend_freeze_wait_head, &wait, TASK_UNINTERRUPTIBLE);
        if (suspend_freeze_wake)
            break;
        schedule();
    }
    finish_wait(&suspend_freeze_wait_head, &wait);
}

int platform_suspend_begin(suspend_state_t state)
{
    if (!platform_state(state))
        return freeze_ops && freeze_ops->begin ? freeze_ops->begin() : 0;
    return suspend_ops->begin ? suspend_ops->begin(state) : 0;
}

void platform_suspend_end(suspend_state_t state)
{
    if (!platform_state(state)) {
        if (freeze_ops && freeze_ops->end)
            freeze_ops->end();
    } else if (suspend_ops->end) {
        suspend_ops->end();
    }
}

void platform_suspend_recover(suspend_state_t state)
{
    if (platform_state(state) && suspend_ops->recover)
        suspend_ops->recover();
}

bool platform_suspend_again(suspend_state_t state)
{
    return platform_state(state) && suspend_ops->suspend_again ? suspend_ops->suspend_again() : false;
}

// The final step: devices powered down, other processors off, the
// platform entered.  *wakeup tells the caller a wake-up event ended it.
int suspend_enter(suspend_state_t state, bool *wakeup)
{
    int error = 0;
    bool platform = platform_state(state);

    if (platform && suspend_ops->prepare) {
        error = suspend_ops->prepare();
        if (error)
            goto Platform_finish;
    }

    error = dpm_suspend_end(PMSG_SUSPEND);
    if (error) {
        pr_err("PM: Some devices failed to power down\n");
        goto Platform_finish;
    }

    if (platform && suspend_ops->prepare_late) {
        error = suspend_ops->prepare_late();
        if (error)
            goto Platform_wake;
    }

    if (suspend_test(TEST_PLATFORM))
        goto Platform_wake;

    if (!platform) {
        freeze_enter();
        goto Platform_wake;
    }

    error = disable_nonboot_cpus();
    if (error || suspend_test(TEST_CPUS))
        goto Enable_cpus;

    arch_suspend_disable_irqs();
    BUG_ON(!irqs_disabled());

    error = syscore_suspend();
    if (!error) {
        *wakeup = pm_wakeup_pending();
        if (!(suspend_test(TEST_CORE) || *wakeup)) {
            error = suspend_ops->enter(state);
            events_check_enabled = false;
        }
        syscore_resume();
    }

    arch_suspend_enable_irqs();
    BUG_ON(irqs_disabled());

Enable_cpus:
    enable_nonboot_cpus();

Platform_wake:
    if (platform && suspend_ops->wake)
        suspend_ops->wake();
    dpm_resume_start(PMSG_RESUME);

Platform_finish:
    if (platform && suspend_ops->finish)
        suspend_ops->finish();
    return error;
}

// Thaws user space too when the kernel threads' attempt failed.
int suspend_freeze_processes(void)
{
    int error = freeze_processes();
    if (error)
        return error;
    error = freeze_kernel_threads();
    if (error)
        thaw_processes();
    return error;
}

int suspend_prepare(suspend_state_t state)
{
    if (platform_state(state) && (!suspend_ops || !suspend_ops->enter))
        return -EPERM;

    pm_prepare_console();

    int error = pm_notifier_call_chain(PM_SUSPEND_PREPARE);
    if (error)
        goto Finish;

    error = suspend_freeze_processes();
    if (!error)
        return 0;

    suspend_stats.failed_freeze++;
    dpm_save_failed_step(SUSPEND_FREEZE);
Finish:
    pm_notifier_call_chain(PM_POST_SUSPEND);
    pm_restore_console();
    return error;
}

void suspend_finish(void)
{
    thaw_processes();
    pm_notifier_call_chain(PM_POST_SUSPEND);
    pm_restore_console();
}

int enter_state(suspend_state_t state)
{
    int error;

    if (state == PM_SUSPEND_FREEZE) {
        if (pm_test_level != TEST_NONE && pm_test_level <= TEST_CPUS) {
            pr_warn("PM: Unsupported test mode for freeze state,please choose none/freezer/devices/platform.\n");
            return -EAGAIN;
        }
    } else if (!valid_state(state)) {
        return -EINVAL;
    }

    if (!mutex_trylock(&pm_mutex))
        return -EBUSY;

    if (state == PM_SUSPEND_FREEZE)
        suspend_freeze_wake = false;

    pr_info("PM: Syncing filesystems ... ");
    sys_sync();
    pr_cont("done.\n");

    pr_debug("PM: Preparing system for %s sleep\n", pm_states[state].label);
    error = suspend_prepare(state);
    if (error)
        goto Unlock;

    if (suspend_test(TEST_FREEZER))
        goto Finish;

    pr_debug("PM: Entering %s sleep\n", pm_states[state].label);
    pm_restrict_gfp_mask();
    error = suspend_devices_and_enter(state);
    pm_restore_gfp_mask();

Finish:
    pr_debug("PM: Finishing wakeup.\n");
    suspend_finish();
Unlock:
    mutex_unlock(&pm_mutex);
    return error;
}

} // namespace

__setup("relative_sleep_states=", sleep_states_setup);

extern "C" {

void suspend_set_ops(const struct platform_suspend_ops *ops)
{
    lock_system_sleep();
    suspend_ops = ops;
    // Deepest first: with relative states each available state takes the
    // next label down; otherwise every label names its own state.
    int j = PM_SUSPEND_MEM;
    for (suspend_state_t i = PM_SUSPEND_MEM; i >= PM_SUSPEND_STANDBY; i--) {
        if (valid_state(i)) {
            pm_states[j--].state = i;
        } else if (!relative_states) {
            pm_states[j--].state = PM_SUSPEND_ON;
        }
    }
    pm_states[j--].state = PM_SUSPEND_FREEZE;
    while (j >= PM_SUSPEND_MIN)
        pm_states[j--].state = PM_SUSPEND_ON;
    unlock_system_sleep();
}

int suspend_valid_only_mem(suspend_state_t state) { return state == PM_SUSPEND_MEM; }

void freeze_set_ops(const struct platform_freeze_ops *ops)
{
    lock_system_sleep();
    freeze_ops = ops;
    unlock_system_sleep();
}

void freeze_wake(void)
{
    suspend_freeze_wake = true;
    wake_up(&suspend_freeze_wait_head);
}

void arch_suspend_disable_irqs(void) { local_irq_disable(); }

void arch_suspend_enable_irqs(void) { local_irq_enable(); }

int suspend_devices_and_enter(suspend_state_t state)
{
    int error;
    bool wakeup = false;

    if (platform_state(state) && !suspend_ops)
        return -ENOSYS;

    error = platform_suspend_begin(state);
    if (error)
        goto Close;

    suspend_console();
    error = dpm_suspend_start(PMSG_SUSPEND);
    if (error) {
        pr_err("PM: Some devices failed to suspend, or early wake event detected\n");
        platform_suspend_recover(state);
        goto Resume_devices;
    }
    if (suspend_test(TEST_DEVICES)) {
        platform_suspend_recover(state);
        goto Resume_devices;
    }

    do {
        error = suspend_enter(state, &wakeup);
    } while (!error && !wakeup && platform_suspend_again(state));

Resume_devices:
    dpm_resume_end(PMSG_RESUME);
    resume_console();
Close:
    platform_suspend_end(state);
    return error;
}

int pm_suspend(suspend_state_t state)
{
    if (state <= PM_SUSPEND_ON || state >= PM_SUSPEND_MAX)
        return -EINVAL;

    int error = enter_state(state);
    if (error) {
        suspend_stats.fail++;
        dpm_save_failed_errno(error);
    } else {
        suspend_stats.success++;
    }
    return error;
}

} // extern "C"
