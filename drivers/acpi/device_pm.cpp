// Device power states D0..D3cold on ACPI device objects (power resources
// first, then the _PSx method), the state read back from resources and
// _PSC, and the arming of wake-up (_DSW/_PSW and the wake-up power
// resources).  Wake-up preparation is counted under acpi_device_lock.
#include <tovix/acpi_bus.h>
#include <tovix/errno.h>
#include <tovix/mutex.h>
#include <tovix/pm.h>
#include <tovix/pm_runtime.h>
#include <tovix/pm_wakeup.h>
#include <tovix/printk.h>

#include "internal.h"

namespace {

constexpr int D0 = (int)ACPI_STATE_D0;
constexpr int D3_HOT = (int)ACPI_STATE_D3_HOT;
constexpr int D3_COLD = (int)ACPI_STATE_D3_COLD;
constexpr int UNKNOWN = (int)ACPI_STATE_UNKNOWN;

DEFINE_MUTEX(acpi_pm_notifier_lock);

int acpi_dev_pm_explicit_set(struct acpi_device *adev, int state)
{
    if (adev->power.states[state].flags.explicit_set) {
        char method[5] = {'_', 'P', 'S', (char)('0' + state), '\0'};
        if (ACPI_FAILURE(acpi_evaluate_object(adev->handle, method, nullptr, nullptr)))
            return -ENODEV;
    }
    return 0;
}

} // namespace

extern "C" {

const char *acpi_power_state_string(int state)
{
    switch (state) {
    case ACPI_STATE_D0:
        return "D0";
    case ACPI_STATE_D1:
        return "D1";
    case ACPI_STATE_D2:
        return "D2";
    case ACPI_STATE_D3_HOT:
        return "D3hot";
    case ACPI_STATE_D3_COLD:
        return "D3cold";
    default:
        return "(unknown)";
    }
}

int acpi_device_get_power(struct acpi_device *adev, int *state)
{
    if (!adev || !state)
        return -EINVAL;
    if (!adev->flags.power_manageable) {
        *state = adev->parent ? adev->parent->power.state : D0;
        return 0;
    }
    int result = UNKNOWN;
    if (adev->power.flags.power_resources) {
        int error = acpi_power_get_inferred_state(adev, &result);
        if (error)
            return error;
    }
    if (adev->power.flags.explicit_get) {
        unsigned long long psc;
        if (ACPI_FAILURE(acpi_evaluate_integer(adev->handle, "_PSC", nullptr, &psc)))
            return -ENODEV;
        // _PSC may know better than the resources, but not past D3hot.
        if (psc > (unsigned long long)result && psc < (unsigned long long)D3_COLD)
            result = (int)psc;
        else if (result == UNKNOWN)
            result = psc > 2 ? D3_COLD : (int)psc;
    }
    if (!adev->power.flags.ignore_parent && adev->parent &&
        adev->parent->power.state == UNKNOWN && result == D0)
        adev->parent->power.state = D0;
    *state = result;
    return 0;
}

int acpi_device_set_power(struct acpi_device *adev, int state)
{
    int result = 0;
    bool cut_power = false;

    if (!adev || !adev->flags.power_manageable || state < D0 || state > D3_COLD)
        return -EINVAL;
    if (state == adev->power.state)
        return 0;
    if (!adev->power.states[state].flags.valid) {
        dev_warn(&adev->dev, "Power state %s not supported\n", acpi_power_state_string(state));
        return -ENODEV;
    }
    if (!adev->power.flags.ignore_parent && adev->parent && state < adev->parent->power.state) {
        dev_warn(&adev->dev, "Cannot transition to power state %s for parent in %s\n",
                 acpi_power_state_string(state),
                 acpi_power_state_string(adev->parent->power.state));
        return -ENODEV;
    }
    // D3cold is D3hot followed by cutting power.
    if (state == D3_COLD && adev->power.states[D3_COLD].flags.os_accessible) {
        state = D3_HOT;
        cut_power = true;
    }
    if (state < adev->power.state && state != D0 && adev->power.state >= D3_HOT) {
        dev_warn(&adev->dev, "Cannot transition to non-D0 state from D3\n");
        return -ENODEV;
    }
    if (adev->power.flags.power_resources) {
        result = acpi_power_transition(adev, state);
        if (result)
            goto end;
    }
    result = acpi_dev_pm_explicit_set(adev, state);
    if (result)
        goto end;
    if (cut_power) {
        adev->power.state = state;
        state = D3_COLD;
        result = acpi_power_transition(adev, state);
    }
end:
    if (result) {
        dev_warn(&adev->dev, "Failed to change power state to %s\n",
                 acpi_power_state_string(state));
    } else {
        adev->power.state = state;
    }
    return result;
}

int acpi_bus_set_power(acpi_handle handle, int state)
{
    struct acpi_device *adev;
    int result = acpi_bus_get_device(handle, &adev);
    if (result)
        return result;
    return acpi_device_set_power(adev, state);
}

int acpi_bus_init_power(struct acpi_device *adev)
{
    if (!adev)
        return -EINVAL;
    adev->power.state = UNKNOWN;
    if (!acpi_device_is_present(adev))
        return 0;
    int state;
    int result = acpi_device_get_power(adev, &state);
    if (result)
        return result;
    if (state < D3_COLD && adev->power.flags.power_resources) {
        result = acpi_power_on_resources(adev, state);
        if (result)
            return result;
        result = acpi_dev_pm_explicit_set(adev, state);
        if (result)
            return result;
    } else if (state == UNKNOWN) {
        // Nothing to read and nothing was done: take the device as on.
        state = D0;
    }
    adev->power.state = state;
    return 0;
}

int acpi_device_fix_up_power(struct acpi_device *adev)
{
    int ret = 0;
    if (!adev->power.flags.power_resources && !adev->power.flags.explicit_get &&
        adev->power.state == D0)
        ret = acpi_dev_pm_explicit_set(adev, D0);
    return ret;
}

int acpi_device_update_power(struct acpi_device *adev, int *state_p)
{
    if (adev->power.state == UNKNOWN) {
        int result = acpi_bus_init_power(adev);
        if (!result && state_p)
            *state_p = adev->power.state;
        return result;
    }
    int state;
    int result = acpi_device_get_power(adev, &state);
    if (result)
        return result;
    if (state == UNKNOWN) {
        state = D0;
        result = acpi_device_set_power(adev, state);
        if (result)
            return result;
    } else {
        if (adev->power.flags.power_resources) {
            // Only the reference counts follow; the device is already there.
            result = acpi_power_transition(adev, state);
            if (result)
                return result;
        }
        adev->power.state = state;
    }
    if (state_p)
        *state_p = state;
    return 0;
}

int acpi_bus_update_power(acpi_handle handle, int *state_p)
{
    struct acpi_device *adev;
    int result = acpi_bus_get_device(handle, &adev);
    return result ? result : acpi_device_update_power(adev, state_p);
}

bool acpi_bus_power_manageable(acpi_handle handle)
{
    struct acpi_device *adev;
    return !acpi_bus_get_device(handle, &adev) && adev->flags.power_manageable;
}

bool acpi_bus_can_wakeup(acpi_handle handle)
{
    struct acpi_device *adev;
    return !acpi_bus_get_device(handle, &adev) && adev->wakeup.flags.valid;
}

int acpi_device_sleep_wake(struct acpi_device *adev, int enable, int sleep_state, int dev_state)
{
    union acpi_object in_arg[3];
    struct acpi_object_list arg_list = {3, in_arg};
    in_arg[0].integer = {ACPI_TYPE_INTEGER, (u64)enable};
    in_arg[1].integer = {ACPI_TYPE_INTEGER, (u64)sleep_state};
    in_arg[2].integer = {ACPI_TYPE_INTEGER, (u64)dev_state};
    acpi_status status = acpi_evaluate_object(adev->handle, "_DSW", &arg_list, nullptr);
    if (ACPI_SUCCESS(status))
        return 0;
    if (status != AE_NOT_FOUND) {
        pr_err("ACPI: _DSW execution failed\n");
        adev->wakeup.flags.valid = 0;
        return -ENODEV;
    }
    // No _DSW: the older _PSW takes only the switch.
    status = acpi_execute_simple_method(adev->handle, "_PSW", (u64)enable);
    if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
        pr_err("ACPI: _PSW execution failed\n");
        adev->wakeup.flags.valid = 0;
        return -ENODEV;
    }
    return 0;
}

int acpi_enable_wakeup_device_power(struct acpi_device *adev, int sleep_state)
{
    if (!adev || !adev->wakeup.flags.valid)
        return -EINVAL;
    int err = 0;
    mutex_lock(&acpi_device_lock);
    if (adev->wakeup.prepare_count++)
        goto out;
    err = acpi_power_wakeup_list_on(&adev->wakeup.resources);
    if (err) {
        dev_err(&adev->dev, "Cannot turn wakeup power resources on\n");
        adev->wakeup.flags.valid = 0;
    } else {
        // Any device state may follow.
        err = acpi_device_sleep_wake(adev, 1, sleep_state, 3);
    }
    if (err)
        adev->wakeup.prepare_count = 0;
out:
    mutex_unlock(&acpi_device_lock);
    return err;
}

int acpi_disable_wakeup_device_power(struct acpi_device *adev)
{
    if (!adev || !adev->wakeup.flags.valid)
        return -EINVAL;
    int err = 0;
    mutex_lock(&acpi_device_lock);
    if (--adev->wakeup.prepare_count > 0)
        goto out;
    if (adev->wakeup.prepare_count < 0)
        adev->wakeup.prepare_count = 0;
    err = acpi_device_sleep_wake(adev, 0, 0, 0);
    if (err)
        goto out;
    err = acpi_power_wakeup_list_off(&adev->wakeup.resources);
    if (err) {
        dev_err(&adev->dev, "Cannot turn wakeup power resources off\n");
        adev->wakeup.flags.valid = 0;
    }
out:
    mutex_unlock(&acpi_device_lock);
    return err;
}

acpi_status acpi_add_pm_notifier(struct acpi_device *adev, acpi_notify_handler handler,
                                 void *context)
{
    acpi_status status = AE_ALREADY_EXISTS;
    mutex_lock(&acpi_pm_notifier_lock);
    if (!adev->wakeup.flags.notifier_present) {
        status = acpi_install_notify_handler(adev->handle, ACPI_SYSTEM_NOTIFY, handler, context);
        if (ACPI_SUCCESS(status))
            adev->wakeup.flags.notifier_present = true;
    }
    mutex_unlock(&acpi_pm_notifier_lock);
    return status;
}

acpi_status acpi_remove_pm_notifier(struct acpi_device *adev, acpi_notify_handler handler)
{
    acpi_status status = AE_BAD_PARAMETER;
    mutex_lock(&acpi_pm_notifier_lock);
    if (adev->wakeup.flags.notifier_present) {
        status = acpi_remove_notify_handler(adev->handle, ACPI_SYSTEM_NOTIFY, handler);
        if (ACPI_SUCCESS(status))
            adev->wakeup.flags.notifier_present = false;
    }
    mutex_unlock(&acpi_pm_notifier_lock);
    return status;
}

// A device object whose wake-up information is valid can wake the
// system; whether it may is the device's wake-up setting.
void acpi_mark_wakeup_capable(struct device *dev, bool capable)
{
    device_set_wakeup_capable(dev, capable);
}

} // extern "C"

// ---- target states and the generic callbacks of companions ----------------------

namespace {

// Run-time remote wake-up is a quality-of-service flag, which the device
// QoS code does not offer yet: no device asks for it.
bool remote_wakeup_wanted(struct device *) { return false; }

// The shallowest (d_min) and deepest (d_max) device states the firmware
// allows for `target_state`.
int acpi_dev_pm_get_state(struct device *dev, struct acpi_device *adev, u32 target_state,
                          int *d_min_p, int *d_max_p)
{
    char method[5] = {'_', 'S', (char)('0' + target_state), 'D', '\0'};
    acpi_handle handle = adev->handle;
    unsigned long long ret;
    int d_min = D0, d_max = D3_COLD;
    bool wakeup = false;

    if (target_state > ACPI_STATE_S0) {
        acpi_status status = acpi_evaluate_integer(handle, method, nullptr, &ret);
        if (ACPI_FAILURE(status)) {
            if (status != AE_NOT_FOUND)
                return -ENODATA;
        } else {
            if (ret > (unsigned long long)D3_COLD)
                return -ENODATA;
            d_min = (int)ret;
            if (!adev->power.states[d_min].flags.valid) {
                // An invalid D3hot stands for D3cold.
                if (d_min != D3_HOT)
                    return -ENODATA;
                d_min = D3_COLD;
            }
        }
        wakeup = device_may_wakeup(dev) && adev->wakeup.flags.valid &&
                 adev->wakeup.sleep_state >= target_state;
    } else {
        wakeup = remote_wakeup_wanted(dev) && adev->wakeup.flags.valid;
    }

    if (wakeup) {
        method[3] = 'W';
        acpi_status status = acpi_evaluate_integer(handle, method, nullptr, &ret);
        if (status == AE_NOT_FOUND) {
            if (target_state > ACPI_STATE_S0)
                d_max = d_min;
        } else if (ACPI_SUCCESS(status) && ret <= (unsigned long long)D3_COLD) {
            int w = (int)ret;
            if (!adev->power.states[w].flags.valid)
                w = D3_COLD;
            d_max = w > d_min ? w : d_min;
        } else {
            return -ENODATA;
        }
    }
    if (d_min_p)
        *d_min_p = d_min;
    if (d_max_p)
        *d_max_p = d_max;
    return 0;
}

int acpi_device_arm_wakeup(struct acpi_device *adev, u32 target_state, bool enable)
{
    if (enable) {
        int error = acpi_enable_wakeup_device_power(adev, (int)target_state);
        if (error)
            return error;
        if (ACPI_FAILURE(acpi_enable_gpe(adev->wakeup.gpe_device, (u32)adev->wakeup.gpe_number))) {
            acpi_disable_wakeup_device_power(adev);
            return -EIO;
        }
    } else {
        acpi_disable_gpe(adev->wakeup.gpe_device, (u32)adev->wakeup.gpe_number);
        acpi_disable_wakeup_device_power(adev);
    }
    return 0;
}

int acpi_dev_pm_low_power(struct device *dev, struct acpi_device *adev, u32 system_state)
{
    if (!adev->flags.power_manageable)
        return 0;
    int power_state;
    int ret = acpi_dev_pm_get_state(dev, adev, system_state, nullptr, &power_state);
    return ret ? ret : acpi_device_set_power(adev, power_state);
}

int acpi_dev_pm_full_power(struct acpi_device *adev)
{
    return adev->flags.power_manageable ? acpi_device_set_power(adev, D0) : 0;
}

} // namespace

extern "C" {

int acpi_pm_device_sleep_state(struct device *dev, int *d_min_p, int d_max_in)
{
    if (d_max_in < D0 || d_max_in > D3_COLD)
        return -EINVAL;
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev) {
        pr_debug("ACPI handle without context in %s!\n", "acpi_pm_device_sleep_state");
        return -ENODEV;
    }
    int d_min, d_max;
    int ret = acpi_dev_pm_get_state(dev, adev, acpi_target_system_state(), &d_min, &d_max);
    if (ret)
        return ret;
    if (d_max_in < d_min)
        return -EINVAL;
    if (d_max > d_max_in) {
        // The deepest valid state the caller allows.
        for (d_max = d_max_in; d_max > d_min; d_max--) {
            if (adev->power.states[d_max].flags.valid)
                break;
        }
    }
    if (d_min_p)
        *d_min_p = d_min;
    return d_max;
}

int acpi_pm_device_sleep_wake(struct device *dev, bool enable)
{
    if (!device_may_wakeup(dev) && enable)
        return -EINVAL;
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev) {
        pr_debug("ACPI handle without context in %s!\n", "acpi_pm_device_sleep_wake");
        return -ENODEV;
    }
    if (!adev->wakeup.flags.valid)
        return -EINVAL;
    int error = enable ? acpi_enable_wakeup_device_power(adev, (int)acpi_target_system_state())
                       : acpi_disable_wakeup_device_power(adev);
    if (!error)
        dev_info(dev, "System wakeup %s by ACPI\n", enable ? "enabled" : "disabled");
    return error;
}

int acpi_pm_device_run_wake(struct device *dev, bool enable)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return -ENODEV;
    if (!adev->wakeup.flags.valid || !adev->wakeup.flags.run_wake)
        return -EINVAL;
    return acpi_device_arm_wakeup(adev, ACPI_STATE_S0, enable);
}

int acpi_dev_runtime_suspend(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return 0;
    bool remote_wakeup = remote_wakeup_wanted(dev);
    int error = 0;
    if (adev->wakeup.flags.valid && adev->wakeup.flags.run_wake)
        error = acpi_device_arm_wakeup(adev, ACPI_STATE_S0, remote_wakeup);
    if (remote_wakeup && error)
        return -EAGAIN;
    error = acpi_dev_pm_low_power(dev, adev, ACPI_STATE_S0);
    if (error && adev->wakeup.flags.valid && adev->wakeup.flags.run_wake)
        acpi_device_arm_wakeup(adev, ACPI_STATE_S0, false);
    return error;
}

int acpi_dev_runtime_resume(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return 0;
    int error = acpi_dev_pm_full_power(adev);
    if (adev->wakeup.flags.valid && adev->wakeup.flags.run_wake)
        acpi_device_arm_wakeup(adev, ACPI_STATE_S0, false);
    return error;
}

int acpi_dev_suspend_late(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return 0;
    u32 target_state = acpi_target_system_state();
    bool wakeup = device_may_wakeup(dev);
    int error = 0;
    if (adev->wakeup.flags.valid)
        error = acpi_device_arm_wakeup(adev, target_state, wakeup);
    if (wakeup && error)
        return error;
    error = acpi_dev_pm_low_power(dev, adev, target_state);
    if (error && adev->wakeup.flags.valid)
        acpi_device_arm_wakeup(adev, ACPI_STATE_UNKNOWN, false);
    return error;
}

int acpi_dev_resume_early(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return 0;
    int error = acpi_dev_pm_full_power(adev);
    if (adev->wakeup.flags.valid)
        acpi_device_arm_wakeup(adev, ACPI_STATE_UNKNOWN, false);
    return error;
}

} // extern "C"

// ---- the generic PM domain -------------------------------------------------

namespace {

} // namespace

// Shared with the LPSS PM domain, which builds on these four.
extern "C" {

// A device that stayed runtime-suspended through the sleep (prepare
// answered 1) is woken once the transition is over.
int acpi_subsys_prepare(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    int ret = pm_generic_prepare(dev);
    if (ret < 0)
        return ret;
    if (!adev || !pm_runtime_suspended(dev) || device_may_wakeup(dev) != !!adev->wakeup.prepare_count)
        return 0;
    u32 sys_target = acpi_target_system_state();
    if (sys_target == ACPI_STATE_S0)
        return 1;
    if (adev->power.flags.dsw_present)
        return 0;
    int d_min = 0, d_max = 0;
    if (acpi_dev_pm_get_state(dev, adev, sys_target, &d_min, &d_max))
        return 0;
    return d_max == adev->power.state;
}

void acpi_subsys_complete(struct device *dev)
{
    pm_generic_complete(dev);
    if (dev->power.direct_complete)
        pm_request_resume(dev);
}

int acpi_subsys_suspend(struct device *dev)
{
    pm_runtime_resume(dev);
    return pm_generic_suspend(dev);
}

int acpi_subsys_freeze(struct device *dev)
{
    pm_runtime_resume(dev);
    return pm_generic_freeze(dev);
}

} // extern "C"

namespace {

int acpi_subsys_suspend_late(struct device *dev)
{
    int ret = pm_generic_suspend_late(dev);
    return ret ? ret : acpi_dev_suspend_late(dev);
}

int acpi_subsys_resume_early(struct device *dev)
{
    int ret = acpi_dev_resume_early(dev);
    return ret ? ret : pm_generic_resume_early(dev);
}

int acpi_subsys_runtime_suspend(struct device *dev)
{
    int ret = pm_generic_runtime_suspend(dev);
    return ret ? ret : acpi_dev_runtime_suspend(dev);
}

int acpi_subsys_runtime_resume(struct device *dev)
{
    int ret = acpi_dev_runtime_resume(dev);
    return ret ? ret : pm_generic_runtime_resume(dev);
}

struct dev_pm_domain acpi_general_pm_domain = {
    .ops = {
        .prepare = acpi_subsys_prepare,
        .complete = acpi_subsys_complete,
        .suspend = acpi_subsys_suspend,
        .resume = nullptr,
        .freeze = acpi_subsys_freeze,
        .thaw = nullptr,
        .poweroff = acpi_subsys_suspend,
        .restore = nullptr,
        .suspend_late = acpi_subsys_suspend_late,
        .resume_early = acpi_subsys_resume_early,
        .freeze_late = nullptr,
        .thaw_early = nullptr,
        .poweroff_late = acpi_subsys_suspend_late,
        .restore_early = acpi_subsys_resume_early,
        .suspend_noirq = nullptr,
        .resume_noirq = nullptr,
        .freeze_noirq = nullptr,
        .thaw_noirq = nullptr,
        .poweroff_noirq = nullptr,
        .restore_noirq = nullptr,
        .runtime_suspend = acpi_subsys_runtime_suspend,
        .runtime_resume = acpi_subsys_runtime_resume,
        .runtime_idle = nullptr,
    },
};

} // namespace

extern "C" {

// A device-wake notification on the companion: the device reports a
// wake-up event and is resumed at once.
void acpi_wakeup_device(acpi_handle, u32 event, void *context)
{
    auto *dev = static_cast<struct device *>(context);
    if (event == ACPI_NOTIFY_DEVICE_WAKE && dev) {
        pm_wakeup_event(dev, 0);
        pm_runtime_resume(dev);
    }
}

int acpi_dev_pm_attach(struct device *dev, bool power_on)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return -ENODEV;
    if (dev->pm_domain)
        return -EEXIST;
    acpi_add_pm_notifier(adev, acpi_wakeup_device, dev);
    dev->pm_domain = &acpi_general_pm_domain;
    if (power_on) {
        acpi_dev_pm_full_power(adev);
        if (adev->wakeup.flags.valid && adev->wakeup.flags.run_wake)
            acpi_device_arm_wakeup(adev, ACPI_STATE_S0, false);
    }
    return 0;
}

void acpi_dev_pm_detach(struct device *dev, bool power_off)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev || dev->pm_domain != &acpi_general_pm_domain)
        return;
    dev->pm_domain = nullptr;
    acpi_remove_pm_notifier(adev, acpi_wakeup_device);
    if (power_off) {
        // The latency and flag controls of user space would be hidden
        // here; the device QoS code offers none yet.
        if (adev->wakeup.flags.valid && adev->wakeup.flags.run_wake)
            acpi_device_arm_wakeup(adev, ACPI_STATE_S0, false);
        acpi_dev_pm_low_power(dev, adev, ACPI_STATE_S0);
    }
}

} // extern "C"
