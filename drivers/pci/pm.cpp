// Device power states of one function (D0-D3hot through its PM
// capability), the target states for sleep, and PME# arming with the
// once-a-second poll of armed devices.
//
// There is no platform power back end until the PCI-ACPI glue registers
// one: D3cold and platform wake-up are then unreachable, and every
// platform step answers as an absent back end does.  Transitions sleep and
// run under the caller's serialisation (device lock or the power core).
#include <tovix/bug.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/pci-aspm.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <tovix/workqueue.h>



extern "C" {
unsigned int pci_pm_d3_delay;
}

namespace {

constexpr unsigned int PME_TIMEOUT = 1000; // ms between polls

const struct pci_platform_pm_ops *pci_platform_pm;

struct pci_pme_device {
    struct list_head list;
    struct pci_dev *dev;
};

LIST_HEAD(pci_pme_list);
DEFINE_MUTEX(pci_pme_list_mutex);

void pci_pme_list_scan(struct work_struct *work);
// Set up with the first armed device, under the list mutex.
struct delayed_work pci_pme_work;
bool pci_pme_work_ready;

bool platform_pci_power_manageable(struct pci_dev *dev)
{
    return pci_platform_pm ? pci_platform_pm->is_manageable(dev) : false;
}

int platform_pci_set_power_state(struct pci_dev *dev, pci_power_t t)
{
    return pci_platform_pm ? pci_platform_pm->set_state(dev, t) : -ENOSYS;
}

pci_power_t platform_pci_choose_state(struct pci_dev *dev)
{
    return pci_platform_pm ? pci_platform_pm->choose_state(dev) : PCI_POWER_ERROR;
}

int platform_pci_sleep_wake(struct pci_dev *dev, bool enable)
{
    return pci_platform_pm ? pci_platform_pm->sleep_wake(dev, enable) : -ENODEV;
}

int platform_pci_run_wake(struct pci_dev *dev, bool enable)
{
    return pci_platform_pm ? pci_platform_pm->run_wake(dev, enable) : -ENODEV;
}

// Whether user space let the device wake the system.  There is no wake-up
// policy file yet, so no device may.
bool may_wakeup(struct pci_dev *) { return false; }

bool no_d1d2(struct pci_dev *dev)
{
    bool parent_no = dev->bus->self ? dev->bus->self->no_d1d2 : false;
    return dev->no_d1d2 || parent_no;
}

unsigned int d3_delay(struct pci_dev *dev)
{
    return dev->d3_delay > pci_pm_d3_delay ? dev->d3_delay : pci_pm_d3_delay;
}

// A function that lost its BARs in D3hot gets the assigned addresses back.
void restore_bars(struct pci_dev *dev)
{
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        struct resource *res = &dev->resource[i];
        if (!res->flags || (res->flags & IORESOURCE_UNSET) || !res->start)
            continue;
        struct pci_bus_region region;
        pcibios_resource_to_bus(dev->bus, &region, res);
        if (i == PCI_ROM_RESOURCE) {
            u32 rom;
            pci_read_config_dword(dev, dev->rom_base_reg, &rom);
            rom = (rom & PCI_ROM_ADDRESS_ENABLE) | ((u32)region.start & PCI_ROM_ADDRESS_MASK);
            pci_write_config_dword(dev, dev->rom_base_reg, rom);
            continue;
        }
        int reg = PCI_BASE_ADDRESS_0 + 4 * i;
        u32 lo = (res->flags & IORESOURCE_IO) ? ((u32)region.start & PCI_BASE_ADDRESS_IO_MASK)
                                              : ((u32)region.start & PCI_BASE_ADDRESS_MEM_MASK);
        pci_write_config_dword(dev, reg, lo);
        if (res->flags & IORESOURCE_MEM_64)
            pci_write_config_dword(dev, reg + 4, (u32)((u64)region.start >> 32));
    }
}

// The deepest state from D3hot up from which the device can signal PME#.
pci_power_t deepest_pme_state(struct pci_dev *dev)
{
    pci_power_t s = PCI_D3hot;
    while (s > PCI_D0) {
        if (dev->pme_support & (1 << s))
            return s;
        s = (pci_power_t)(s - 1);
    }
    return dev->pme_support & 1 ? PCI_D0 : PCI_D3hot;
}

} // namespace

extern "C" {

int pci_set_platform_pm(const struct pci_platform_pm_ops *ops)
{
    if (!ops->is_manageable || !ops->set_state || !ops->choose_state || !ops->sleep_wake)
        return -EINVAL;
    pci_platform_pm = ops;
    return 0;
}

void pci_pm_init(struct pci_dev *dev)
{
    int pm;
    u16 pmc;

    dev->wakeup_prepared = false;
    dev->pm_cap = 0;
    dev->pme_support = 0;

    pm = pci_find_capability(dev, PCI_CAP_ID_PM);
    if (!pm)
        return;
    pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
    if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
        dev_err(&dev->dev, "unsupported PM cap regs version (%u)\n", pmc & PCI_PM_CAP_VER_MASK);
        return;
    }

    dev->pm_cap = pm;
    dev->d3_delay = PCI_PM_D3_WAIT;
    dev->d3cold_delay = PCI_PM_D3COLD_WAIT;
    dev->d3cold_allowed = true;
    dev->d1_support = false;
    dev->d2_support = false;
    if (!no_d1d2(dev)) {
        if (pmc & PCI_PM_CAP_D1)
            dev->d1_support = true;
        if (pmc & PCI_PM_CAP_D2)
            dev->d2_support = true;
        if (dev->d1_support || dev->d2_support)
            dev_dbg(&dev->dev, "supports%s%s\n", dev->d1_support ? " D1" : "", dev->d2_support ? " D2" : "");
    }

    pmc &= PCI_PM_CAP_PME_MASK;
    if (pmc) {
        dev_dbg(&dev->dev, "PME# supported from%s%s%s%s%s\n", (pmc & PCI_PM_CAP_PME_D0) ? " D0" : "",
                (pmc & PCI_PM_CAP_PME_D1) ? " D1" : "", (pmc & PCI_PM_CAP_PME_D2) ? " D2" : "",
                (pmc & PCI_PM_CAP_PME_D3) ? " D3hot" : "", (pmc & PCI_PM_CAP_PME_D3cold) ? " D3cold" : "");
        dev->pme_support = pmc >> PCI_PM_CAP_PME_SHIFT;
        dev->pme_poll = true;
        pci_pme_active(dev, false);
    }
}

int pci_raw_set_power_state(struct pci_dev *dev, pci_power_t state)
{
    u16 pmcsr;
    bool need_restore = false;

    if (dev->current_state == state)
        return 0;
    if (!dev->pm_cap)
        return -EIO;
    if (state < PCI_D0 || state > PCI_D3hot)
        return -EINVAL;

    // Deeper only from a shallower known state.
    if (state != PCI_D0 && dev->current_state <= PCI_D3cold && dev->current_state > state) {
        dev_err(&dev->dev, "invalid power transition (from state %d to %d)\n", dev->current_state, state);
        return -EINVAL;
    }
    if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support))
        return -EIO;

    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    switch (dev->current_state) {
    case PCI_D0:
    case PCI_D1:
    case PCI_D2:
        pmcsr &= ~PCI_PM_CTRL_STATE_MASK;
        pmcsr |= state;
        break;
    case PCI_D3hot:
    case PCI_D3cold:
    case PCI_UNKNOWN:
        if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET))
            need_restore = true;
        pmcsr = 0;
        break;
    default:
        pmcsr = 0;
        break;
    }

    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
    if (state == PCI_D3hot || dev->current_state == PCI_D3hot)
        msleep(d3_delay(dev));
    else if (state == PCI_D2 || dev->current_state == PCI_D2)
        udelay(PCI_PM_D2_DELAY);

    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    dev->current_state = (pci_power_t)(pmcsr & PCI_PM_CTRL_STATE_MASK);
    if (dev->current_state != state)
        dev_info(&dev->dev, "Refused to change power state, currently in D%d\n", dev->current_state);

    if (need_restore)
        restore_bars(dev);
    if (dev->bus->self)
        pcie_aspm_pm_state_change(dev->bus->self);
    return 0;
}

void pci_update_current_state(struct pci_dev *dev, pci_power_t state)
{
    if (!dev->pm_cap) {
        dev->current_state = state;
        return;
    }
    if (dev->current_state == PCI_D3cold)
        return;
    if (state == PCI_D3cold) {
        dev->current_state = PCI_D3cold;
        return;
    }
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    dev->current_state = (pci_power_t)(pmcsr & PCI_PM_CTRL_STATE_MASK);
}

int pci_platform_power_transition(struct pci_dev *dev, pci_power_t state)
{
    int error;
    if (platform_pci_power_manageable(dev)) {
        error = platform_pci_set_power_state(dev, state);
        if (!error)
            pci_update_current_state(dev, state);
    } else {
        error = -ENODEV;
    }
    if (error && !dev->pm_cap)
        dev->current_state = PCI_D0;
    return error;
}

} // extern "C"

namespace {

int mark_d3cold(struct pci_dev *dev, void *)
{
    dev->current_state = PCI_D3cold;
    return 0;
}

} // namespace

extern "C" {

int __pci_complete_power_transition(struct pci_dev *dev, pci_power_t state)
{
    if (state <= PCI_D0)
        return -EINVAL;
    int ret = pci_platform_power_transition(dev, state);
    if (!ret && state == PCI_D3cold && dev->subordinate)
        pci_walk_bus(dev->subordinate, mark_d3cold, nullptr);
    return ret;
}

int pci_power_up(struct pci_dev *dev)
{
    pci_platform_power_transition(dev, PCI_D0);
    return pci_raw_set_power_state(dev, PCI_D0);
}

int pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
    int error;

    if (state > PCI_D3cold)
        state = PCI_D3cold;
    else if (state < PCI_D0)
        state = PCI_D0;
    else if ((state == PCI_D1 || state == PCI_D2) && no_d1d2(dev))
        return 0;

    if (dev->current_state == state)
        return 0;

    if (state == PCI_D0) {
        pci_platform_power_transition(dev, PCI_D0);
        // Only a platform back end puts a device into D3cold, and there is
        // none yet; nothing below needs waking on the way up.
        if (dev->runtime_d3cold)
            msleep(dev->d3cold_delay);
    }

    if (state >= PCI_D3hot && (dev->dev_flags & PCI_DEV_FLAGS_NO_D3))
        return 0;

    error = pci_raw_set_power_state(dev, state > PCI_D3hot ? PCI_D3hot : state);
    if (!__pci_complete_power_transition(dev, state))
        error = 0;
    return error;
}

pci_power_t pci_choose_state(struct pci_dev *dev, pm_message_t state)
{
    if (!dev->pm_cap)
        return PCI_D0;
    pci_power_t ret = platform_pci_choose_state(dev);
    if (ret != PCI_POWER_ERROR)
        return ret;
    switch (state.event) {
    case PM_EVENT_ON:
        return PCI_D0;
    case PM_EVENT_FREEZE:
    case PM_EVENT_SUSPEND:
    case PM_EVENT_HIBERNATE:
        return PCI_D3hot;
    default:
        dev_info(&dev->dev, "unrecognized suspend event %d\n", state.event);
        BUG();
    }
    return PCI_D0;
}

bool pci_pme_capable(struct pci_dev *dev, pci_power_t state)
{
    if (!dev->pm_cap)
        return false;
    return !!(dev->pme_support & (1 << state));
}

void pci_pme_active(struct pci_dev *dev, bool enable)
{
    u16 pmcsr;

    if (!dev->pme_support)
        return;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    // Writing the status bit clears a PME# already latched.
    pmcsr |= PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE;
    if (!enable)
        pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);

    if (dev->pme_poll) {
        struct pci_pme_device *pme_dev;
        if (enable) {
            pme_dev = static_cast<struct pci_pme_device *>(kmalloc(sizeof(*pme_dev), GFP_KERNEL_CTX));
            if (!pme_dev) {
                dev_warn(&dev->dev, "can't enable PME#\n");
                return;
            }
            pme_dev->dev = dev;
            mutex_lock(&pci_pme_list_mutex);
            if (!pci_pme_work_ready) {
                INIT_DELAYED_WORK(&pci_pme_work, pci_pme_list_scan);
                pci_pme_work_ready = true;
            }
            list_add(&pme_dev->list, &pci_pme_list);
            if (list_is_singular(&pci_pme_list))
                schedule_delayed_work(&pci_pme_work, msecs_to_jiffies(PME_TIMEOUT));
            mutex_unlock(&pci_pme_list_mutex);
        } else {
            mutex_lock(&pci_pme_list_mutex);
            struct pci_pme_device *n;
            list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list)
            {
                if (pme_dev->dev == dev) {
                    list_del(&pme_dev->list);
                    kfree(pme_dev);
                    break;
                }
            }
            mutex_unlock(&pci_pme_list_mutex);
        }
    }
    dev_dbg(&dev->dev, "PME# %s\n", enable ? "enabled" : "disabled");
}

int __pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool runtime, bool enable)
{
    int ret = 0;

    if (enable && !runtime && !may_wakeup(dev))
        return -EINVAL;
    if (!!enable == !!dev->wakeup_prepared)
        return 0;

    if (enable) {
        int error;
        if (pci_pme_capable(dev, state))
            pci_pme_active(dev, true);
        else
            ret = 1;
        error = runtime ? platform_pci_run_wake(dev, true) : platform_pci_sleep_wake(dev, true);
        if (ret)
            ret = error;
        if (!ret)
            dev->wakeup_prepared = true;
    } else {
        if (runtime)
            platform_pci_run_wake(dev, false);
        else
            platform_pci_sleep_wake(dev, false);
        pci_pme_active(dev, false);
        dev->wakeup_prepared = false;
    }
    return ret;
}

int pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool enable)
{
    return __pci_enable_wake(dev, state, false, enable);
}

int pci_wake_from_d3(struct pci_dev *dev, bool enable)
{
    return pci_pme_capable(dev, PCI_D3cold) ? pci_enable_wake(dev, PCI_D3cold, enable)
                                            : pci_enable_wake(dev, PCI_D3hot, enable);
}

pci_power_t pci_target_state(struct pci_dev *dev)
{
    pci_power_t target_state = PCI_D3hot;

    if (platform_pci_power_manageable(dev)) {
        pci_power_t state = platform_pci_choose_state(dev);
        switch (state) {
        case PCI_POWER_ERROR:
        case PCI_UNKNOWN:
            break;
        case PCI_D1:
        case PCI_D2:
            if (no_d1d2(dev))
                break;
            [[fallthrough]];
        default:
            target_state = state;
        }
    } else if (!dev->pm_cap) {
        target_state = PCI_D0;
    } else if (may_wakeup(dev) && dev->pme_support) {
        target_state = deepest_pme_state(dev);
    }
    return target_state;
}

int pci_prepare_to_sleep(struct pci_dev *dev)
{
    pci_power_t target_state = pci_target_state(dev);
    int error;

    if (target_state == PCI_POWER_ERROR)
        return -EIO;
    if (target_state > PCI_D3hot)
        target_state = PCI_D3hot;
    pci_enable_wake(dev, target_state, may_wakeup(dev));
    error = pci_set_power_state(dev, target_state);
    if (error)
        pci_enable_wake(dev, target_state, false);
    return error;
}

int pci_back_from_sleep(struct pci_dev *dev)
{
    pci_enable_wake(dev, PCI_D0, false);
    return pci_set_power_state(dev, PCI_D0);
}

bool pci_dev_run_wake(struct pci_dev *dev)
{
    // No platform can signal run-time wake-up for the device or a bridge
    // above it yet; only PME# from the device itself would count, and
    // without a back end nothing delivers it.
    if (!dev->pme_support)
        return false;
    return false;
}

int pci_finish_runtime_suspend(struct pci_dev *dev)
{
    pci_power_t target_state = pci_target_state(dev);
    int error;

    if (target_state == PCI_POWER_ERROR)
        return -EIO;
    dev->runtime_d3cold = target_state == PCI_D3cold;
    __pci_enable_wake(dev, target_state, true, pci_dev_run_wake(dev));
    error = pci_set_power_state(dev, target_state);
    if (error) {
        __pci_enable_wake(dev, target_state, true, false);
        dev->runtime_d3cold = false;
    }
    return error;
}

bool pci_check_pme_status(struct pci_dev *dev)
{
    int pmcsr_pos;
    u16 pmcsr;

    if (!dev->pm_cap)
        return false;
    pmcsr_pos = dev->pm_cap + PCI_PM_CTRL;
    pci_read_config_word(dev, pmcsr_pos, &pmcsr);
    if (!(pmcsr & PCI_PM_CTRL_PME_STATUS))
        return false;
    // Writing the status back clears it; an armed PME# is disarmed so that
    // it does not fire again before the device is handled.
    pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
    pci_write_config_word(dev, pmcsr_pos, pmcsr);
    return true;
}

// A wake-up event for the device: with run-time power management answering
// "nothing to do", there is no resume to request beyond what is recorded.
void pci_wakeup(struct pci_dev *) {}

int pci_pme_wakeup(struct pci_dev *dev, void *pme_poll_reset)
{
    if (pme_poll_reset && dev->pme_poll)
        dev->pme_poll = false;
    if (pci_check_pme_status(dev))
        pci_wakeup(dev);
    return 0;
}

void pci_pme_wakeup_bus(struct pci_bus *bus)
{
    if (bus)
        pci_walk_bus(bus, pci_pme_wakeup, (void *)true);
}

// User configuration access needs no power bracket while run-time power
// management has nothing suspended.
void pci_config_pm_runtime_get(struct pci_dev *) {}
void pci_config_pm_runtime_put(struct pci_dev *) {}

} // extern "C"

namespace {

void pci_pme_list_scan(struct work_struct *)
{
    struct pci_pme_device *pme_dev, *n;

    mutex_lock(&pci_pme_list_mutex);
    list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list)
    {
        if (pme_dev->dev->pme_poll) {
            struct pci_dev *bridge = pme_dev->dev->bus->self;
            // A bridge in a low state would answer for nothing below it.
            if (bridge && bridge->current_state != PCI_D0)
                continue;
            pci_pme_wakeup(pme_dev->dev, nullptr);
        } else {
            list_del(&pme_dev->list);
            kfree(pme_dev);
        }
    }
    if (!list_empty(&pci_pme_list))
        schedule_delayed_work(&pci_pme_work, msecs_to_jiffies(PME_TIMEOUT));
    mutex_unlock(&pci_pme_list_mutex);
}

} // namespace
