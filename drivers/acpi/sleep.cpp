// System sleep states through ACPI: which of S1-S5 the firmware
// supports, the platform callbacks of suspend to RAM, to idle and of
// hibernation (_TTS, _PTS/_WAK and the sleep registers through the kit),
// the firmware's non-volatile memory saved across a sleep, power-off
// through S5 and the reset register.
//
// A transition holds acpi_scan_lock from begin to end, so no hot plug
// changes the device set while devices sleep.
#include "internal.h"

#include <tovix/acpi.h>
#include <tovix/acpi/ec.h>
#include <tovix/acpi/kit_hw.h>
#include <tovix/acpi_bus.h>
#include <tovix/hibernation.h>
#include <tovix/suspend.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/suspend.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/not_built.h>
#include <tovix/notifier.h>
#include <tovix/pci.h>
#include <tovix/pm_wakeup.h>
#include <tovix/printk.h>
#include <tovix/reboot.h>
#include <tovix/slab.h>
#include <tovix/string.h>

extern "C" {
int acpi_nvs_register(u64 start, u64 size);
// Arms (disarms) the wake-up devices' GPEs for a sleep state.
void acpi_enable_wakeup_devices(u8 sleep_state);
void acpi_disable_wakeup_devices(u8 sleep_state);
}

namespace {

bool sleep_states[ACPI_S_STATES_MAX + 1];
u32 acpi_target_sleep_state = ACPI_STATE_S0;

// Quirk switches (boot option and DMI table).
bool old_suspend_ordering;
bool nvs_nosave;
bool nvs_nosave_s3;
bool nosigcheck;
bool pwr_btn_event_pending;
u32 s4_hardware_signature;

// Write back and invalidate the caches: the firmware may look at memory
// behind them.
void flush_caches() { __asm__ __volatile__("wbinvd" ::: "memory"); }

// ---- wake-up devices ---------------------------------------------------------

// Whether a device object may wake the system (its wake-up setting);
// devices whose driver prepared wake-up (prepare_count) are armed too.
bool may_wakeup(const acpi_device *dev) { return device_may_wakeup(const_cast<struct device *>(&dev->dev)); }

bool wakeup_selected(const acpi_device *dev, u8 sleep_state)
{
    return dev->wakeup.flags.valid && sleep_state <= dev->wakeup.sleep_state &&
           (may_wakeup(dev) || dev->wakeup.prepare_count);
}

} // namespace

extern "C" {

void acpi_enable_wakeup_devices(u8 sleep_state)
{
    acpi_device *dev;
    list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list)
    {
        if (!wakeup_selected(dev, sleep_state))
            continue;
        if (may_wakeup(dev))
            acpi_enable_wakeup_device_power(dev, sleep_state);
        acpi_set_gpe_wake_mask(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number, ACPI_GPE_ENABLE);
    }
}

void acpi_disable_wakeup_devices(u8 sleep_state)
{
    acpi_device *dev;
    list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list)
    {
        if (!wakeup_selected(dev, sleep_state))
            continue;
        acpi_set_gpe_wake_mask(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number, ACPI_GPE_DISABLE);
        if (may_wakeup(dev))
            acpi_disable_wakeup_device_power(dev);
    }
}

} // extern "C"

namespace {

bool acpi_sleep_state_supported(u8 state)
{
    u8 a, b;
    if (acpi_get_sleep_type_data(state, &a, &b) != AE_OK)
        return false;
    return !acpi_gbl_reduced_hardware ||
           (acpi_gbl_FADT.sleep_control.address && acpi_gbl_FADT.sleep_status.address);
}

void acpi_sleep_tts_switch(u32 state)
{
    acpi_handle h = nullptr;
    if (acpi_get_handle(nullptr, "\\_TTS", &h) != AE_OK || !h)
        return;
    union acpi_object arg;
    arg.integer.type = ACPI_TYPE_INTEGER;
    arg.integer.value = state;
    struct acpi_object_list args = {1, &arg};
    acpi_status st = acpi_evaluate_object(h, nullptr, &args, nullptr);
    if (st != AE_OK && st != AE_NOT_FOUND)
        pr_notice("Failure in evaluating _TTS object\n");
}

int tts_notify_reboot(notifier_block *, unsigned long, void *)
{
    acpi_sleep_tts_switch(ACPI_STATE_S5);
    return NOTIFY_DONE;
}

notifier_block tts_notifier = {
    .notifier_call = tts_notify_reboot,
    .next = nullptr,
    .priority = 0,
};

int acpi_sleep_prepare(u32 state)
{
    if (state == ACPI_STATE_S3) {
        unsigned long wakeup = acpi_get_wakeup_address();
        if (!wakeup)
            return -EFAULT;
        acpi_set_firmware_waking_vector((u32)wakeup);
    }
    flush_caches();
    pr_info("ACPI: Preparing to enter system sleep state S%d\n", state);
    acpi_enable_wakeup_devices((u8)state);
    acpi_enter_sleep_state_prep((u8)state);
    return 0;
}

void acpi_power_off_prepare(void)
{
    acpi_sleep_prepare(ACPI_STATE_S5);
    acpi_disable_all_gpes();
}

void acpi_power_off(void)
{
    printk(KERN_DEBUG "%s called\n", __func__);
    local_irq_disable();
    acpi_enter_sleep_state(ACPI_STATE_S5);
}

// ---- quirks ---------------------------------------------------------------

int __init init_old_suspend_ordering(const dmi_system_id *)
{
    old_suspend_ordering = true;
    return 0;
}

int __init init_nvs_nosave(const dmi_system_id *)
{
    nvs_nosave = true;
    return 0;
}

#define SLEEP_ROW(fn, id, s1, v1, s2, v2) \
    {fn, id, {DMI_MATCH(s1, v1), DMI_MATCH(s2, v2)}, nullptr}

const dmi_system_id acpisleep_dmi_table[] __initconst = {
    SLEEP_ROW(init_old_suspend_ordering, "Abit KN9 (nForce4 variant)", DMI_BOARD_VENDOR, "http://www.abit.com.tw/", DMI_BOARD_NAME, "KN9 Series(NF-CK804)"),
    SLEEP_ROW(init_old_suspend_ordering, "HP xw4600 Workstation", DMI_SYS_VENDOR, "Hewlett-Packard", DMI_PRODUCT_NAME, "HP xw4600 Workstation"),
    SLEEP_ROW(init_old_suspend_ordering, "Asus Pundit P1-AH2 (M2N8L motherboard)", DMI_BOARD_VENDOR, "ASUSTek Computer INC.", DMI_BOARD_NAME, "M2N8L"),
    SLEEP_ROW(init_old_suspend_ordering, "Panasonic CF51-2L", DMI_BOARD_VENDOR, "Matsushita Electric Industrial Co.,Ltd.", DMI_BOARD_NAME, "CF51-2L"),
    SLEEP_ROW(init_old_suspend_ordering, "Asus A8N-SLI DELUXE", DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "A8N-SLI DELUXE"),
    SLEEP_ROW(init_old_suspend_ordering, "Asus A8N-SLI Premium", DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "A8N-SLI Premium"),
    SLEEP_ROW(init_nvs_nosave, "Sony Vaio VGN-FW41E_H", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VGN-FW41E_H"),
    SLEEP_ROW(init_nvs_nosave, "Sony Vaio VGN-FW21E", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VGN-FW21E"),
    SLEEP_ROW(init_nvs_nosave, "Sony Vaio VGN-FW21M", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VGN-FW21M"),
    SLEEP_ROW(init_nvs_nosave, "Sony Vaio VPCEB17FX", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VPCEB17FX"),
    SLEEP_ROW(init_nvs_nosave, "Sony Vaio VGN-SR11M", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VGN-SR11M"),
    SLEEP_ROW(init_nvs_nosave, "Sony Vaio VPCEB1Z1E", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VPCEB1Z1E"),
    SLEEP_ROW(init_nvs_nosave, "Sony Vaio VGN-NW130D", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VGN-NW130D"),
    SLEEP_ROW(init_nvs_nosave, "Sony Vaio VPCCW29FX", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VPCCW29FX"),
    SLEEP_ROW(init_nvs_nosave, "Sony Vaio VGN-SR26GN_P", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VGN-SR26GN_P"),
    SLEEP_ROW(init_nvs_nosave, "Sony Vaio VPCEB1S1E", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VPCEB1S1E"),
    SLEEP_ROW(init_nvs_nosave, "Sony Vaio VGN-FW520F", DMI_SYS_VENDOR, "Sony Corporation", DMI_PRODUCT_NAME, "VGN-FW520F"),
    SLEEP_ROW(init_nvs_nosave, "Everex StepNote Series", DMI_SYS_VENDOR, "Everex Systems, Inc.", DMI_PRODUCT_NAME, "Everex StepNote Series"),
    SLEEP_ROW(init_nvs_nosave, "Averatec AV1020-ED2", DMI_SYS_VENDOR, "AVERATEC", DMI_PRODUCT_NAME, "1000 Series"),
    SLEEP_ROW(init_nvs_nosave, "Asus K54C", DMI_SYS_VENDOR, "ASUSTeK Computer Inc.", DMI_PRODUCT_NAME, "K54C"),
    SLEEP_ROW(init_nvs_nosave, "Asus K54HR", DMI_SYS_VENDOR, "ASUSTeK Computer Inc.", DMI_PRODUCT_NAME, "K54HR"),
    {},
};


// ---- NVS memory -------------------------------------------------------------

struct nvs_region {
    u64 phys_start;
    u64 size;
    list_head node;
};

struct nvs_page {
    unsigned long phys_start;
    unsigned int size;
    void *kaddr;
    void *data;
    bool unmap;
    list_head node;
};

LIST_HEAD(nvs_region_list);
LIST_HEAD(nvs_list);

void nvs_free_pieces()
{
    nvs_page *e, *tmp;
    list_for_each_entry_safe(e, tmp, &nvs_list, node)
    {
        list_del(&e->node);
        kfree(e);
    }
}

int nvs_add_pieces(u64 start, u64 size)
{
    while (size > 0) {
        auto *e = static_cast<nvs_page *>(kzalloc(sizeof(nvs_page), GFP_KERNEL_CTX));
        if (!e) {
            nvs_free_pieces();
            return -ENOMEM;
        }
        list_add_tail(&e->node, &nvs_list);
        e->phys_start = (unsigned long)start;
        u64 room = PAGE_SIZE - (start & ~PAGE_MASK);
        e->size = (unsigned int)(size < room ? size : room);
        start += e->size;
        size -= e->size;
    }
    return 0;
}

} // namespace


// ---- NVS save and restore ------------------------------------------------

extern "C" {

void suspend_nvs_free(void)
{
    nvs_page *e;
    list_for_each_entry(e, &nvs_list, node)
    {
        if (e->data) {
            free_page((unsigned long)e->data);
            e->data = nullptr;
        }
        // Both kinds of mapping hold a reference of their own.
        if (e->kaddr) {
            acpi_os_unmap_memory(e->kaddr, e->size);
            e->kaddr = nullptr;
            e->unmap = false;
        }
    }
}

int suspend_nvs_alloc(void)
{
    nvs_page *e;
    list_for_each_entry(e, &nvs_list, node)
    {
        e->data = (void *)__get_free_page(GFP_KERNEL_CTX);
        if (!e->data) {
            suspend_nvs_free();
            return -ENOMEM;
        }
    }
    return 0;
}

int suspend_nvs_save(void)
{
    nvs_page *e;
    pr_info("PM: Saving platform NVS memory\n");
    list_for_each_entry(e, &nvs_list, node)
    {
        if (!e->data)
            continue;
        e->kaddr = acpi_os_get_iomem(e->phys_start, e->size);
        e->unmap = false;
        if (!e->kaddr) {
            e->kaddr = acpi_os_map_memory(e->phys_start, e->size);
            e->unmap = true;
        }
        if (!e->kaddr) {
            suspend_nvs_free();
            return -ENOMEM;
        }
        memcpy(e->data, e->kaddr, e->size);
    }
    return 0;
}

void suspend_nvs_restore(void)
{
    nvs_page *e;
    pr_info("PM: Restoring platform NVS memory\n");
    list_for_each_entry(e, &nvs_list, node)
    {
        if (e->data && e->kaddr)
            memcpy(e->kaddr, e->data, e->size);
    }
}

void acpi_nvs_nosave(void) { nvs_nosave = true; }
void acpi_nvs_nosave_s3(void) { nvs_nosave_s3 = true; }
void acpi_old_suspend_ordering(void) { old_suspend_ordering = true; }
void acpi_no_s4_hw_signature(void) { nosigcheck = true; }

unsigned int acpi_sleep_switches(void)
{
    return (old_suspend_ordering ? ACPI_SLEEP_OLD_ORDERING : 0) | (nvs_nosave ? ACPI_SLEEP_NVS_NOSAVE : 0) |
           (nvs_nosave_s3 ? ACPI_SLEEP_NVS_NOSAVE_S3 : 0) | (nosigcheck ? ACPI_SLEEP_NOSIGCHECK : 0);
}

} // extern "C"

// ---- the platform callbacks ----------------------------------------------

namespace {

int report_power_button(device *dev, void *)
{
    acpi_device *adev = to_acpi_device(dev);
    const char *hid = acpi_device_hid(adev);
    if (!hid || strcmp(hid, "LNXPWRBN"))
        return 0;
    pm_wakeup_event(dev, 0);
    return 1;
}

void acpi_wakeup_power_button_event()
{
    bus_for_each_dev(&acpi_bus_type, nullptr, nullptr, report_power_button);
}

constexpr u32 acpi_suspend_states[] = {ACPI_STATE_S0, ACPI_STATE_S0, ACPI_STATE_S1, ACPI_STATE_S3};

void acpi_pm_freeze()
{
    acpi_disable_all_gpes();
    acpi_os_wait_events_complete();
    acpi_ec_block_transactions();
}

int acpi_pm_pre_suspend()
{
    acpi_pm_freeze();
    return suspend_nvs_save();
}

int acpi_pm_prepare()
{
    int error = acpi_sleep_prepare(acpi_target_sleep_state);
    if (error) {
        acpi_target_sleep_state = ACPI_STATE_S0;
        return error;
    }
    return acpi_pm_pre_suspend();
}

void acpi_pm_finish()
{
    acpi_ec_unblock_transactions();
    suspend_nvs_free();
    u32 state = acpi_target_sleep_state;
    if (state == ACPI_STATE_S0)
        return;
    pr_info("ACPI: Waking up from system sleep state S%d\n", state);
    acpi_disable_wakeup_devices((u8)state);
    acpi_leave_sleep_state((u8)state);
    acpi_set_firmware_waking_vector(0);
    acpi_target_sleep_state = ACPI_STATE_S0;
    acpi_resume_power_resources();
    if (pwr_btn_event_pending) {
        pwr_btn_event_pending = false;
        // The button that woke the machine is a wake-up event, not a press.
        acpi_wakeup_power_button_event();
    }
}

void acpi_pm_end()
{
    x86_s3_image_release();
    acpi_scan_lock_release();
    acpi_target_sleep_state = ACPI_STATE_S0;
    acpi_sleep_tts_switch(acpi_target_sleep_state);
}

void acpi_pm_thaw()
{
    acpi_ec_unblock_transactions();
    acpi_enable_all_runtime_gpes();
}

int acpi_suspend_state_valid(suspend_state_t pm_state)
{
    switch (pm_state) {
    case PM_SUSPEND_ON:
    case PM_SUSPEND_STANDBY:
    case PM_SUSPEND_MEM:
        return sleep_states[acpi_suspend_states[pm_state]];
    default:
        return 0;
    }
}

int acpi_suspend_begin(suspend_state_t pm_state)
{
    u32 acpi_state = acpi_suspend_states[pm_state];
    if (!nvs_nosave && !nvs_nosave_s3) {
        int error = suspend_nvs_alloc();
        if (error)
            return error;
    }
    if (!sleep_states[acpi_state]) {
        pr_err("ACPI does not support sleep state S%u\n", acpi_state);
        suspend_nvs_free();
        return -ENOSYS;
    }
    if (acpi_state == ACPI_STATE_S3) {
        int error = x86_s3_image_prepare();
        if (error) {
            suspend_nvs_free();
            return error;
        }
    }
    acpi_target_sleep_state = acpi_state;
    acpi_sleep_tts_switch(acpi_target_sleep_state);
    acpi_scan_lock_acquire();
    return 0;
}

int acpi_suspend_begin_old(suspend_state_t pm_state)
{
    int error = acpi_suspend_begin(pm_state);
    if (!error) {
        error = acpi_sleep_prepare(acpi_target_sleep_state);
        if (error)
            acpi_target_sleep_state = ACPI_STATE_S0;
    }
    return error;
}

int acpi_suspend_enter(suspend_state_t pm_state)
{
    u32 acpi_state = acpi_target_sleep_state;
    acpi_status status = AE_OK;
    int error;

    flush_caches();
    switch (acpi_state) {
    case ACPI_STATE_S1:
        status = acpi_enter_sleep_state((u8)acpi_state);
        break;
    case ACPI_STATE_S3:
        if (!acpi_suspend_lowlevel)
            return -ENOSYS;
        error = acpi_suspend_lowlevel();
        if (error)
            return error;
        pr_info("ACPI: Low-level resume complete\n");
        break;
    default:
        break;
    }
    (void)pm_state;

    // The firmware may leave SCI_EN clear on the way back.
    acpi_write_bit_register(ACPI_BITREG_SCI_ENABLE, 1);
    acpi_leave_sleep_state_prep((u8)acpi_state);

    if (status == AE_OK && acpi_state == ACPI_STATE_S3) {
        acpi_event_status pwr_btn_status = 0;
        acpi_get_event_status(ACPI_EVENT_POWER_BUTTON, &pwr_btn_status);
        if (pwr_btn_status & ACPI_EVENT_FLAG_STATUS_SET) {
            acpi_clear_event(ACPI_EVENT_POWER_BUTTON);
            pwr_btn_event_pending = true;
        }
    }

    // Disabling every GPE also clears their status bits.
    acpi_disable_all_gpes();
    acpi_ec_unblock_transactions_early();
    suspend_nvs_restore();
    return status == AE_OK ? 0 : -EFAULT;
}

const platform_suspend_ops acpi_suspend_ops = {
    .valid = acpi_suspend_state_valid,
    .begin = acpi_suspend_begin,
    .prepare = nullptr,
    .prepare_late = acpi_pm_prepare,
    .enter = acpi_suspend_enter,
    .wake = acpi_pm_finish,
    .finish = nullptr,
    .suspend_again = nullptr,
    .end = acpi_pm_end,
    .recover = nullptr,
};

int acpi_pm_pre_suspend_op() { return acpi_pm_pre_suspend(); }

const platform_suspend_ops acpi_suspend_ops_old = {
    .valid = acpi_suspend_state_valid,
    .begin = acpi_suspend_begin_old,
    .prepare = nullptr,
    .prepare_late = acpi_pm_pre_suspend_op,
    .enter = acpi_suspend_enter,
    .wake = acpi_pm_finish,
    .finish = nullptr,
    .suspend_again = nullptr,
    .end = acpi_pm_end,
    .recover = acpi_pm_finish,
};

int acpi_freeze_begin()
{
    acpi_scan_lock_acquire();
    return 0;
}

void acpi_freeze_end() { acpi_scan_lock_release(); }

const platform_freeze_ops acpi_freeze_ops = {
    .begin = acpi_freeze_begin,
    .end = acpi_freeze_end,
};

// ---- hibernation -----------------------------------------------------------

int acpi_hibernation_begin()
{
    if (!nvs_nosave) {
        int error = suspend_nvs_alloc();
        if (error)
            return error;
    }
    acpi_target_sleep_state = ACPI_STATE_S4;
    acpi_sleep_tts_switch(acpi_target_sleep_state);
    acpi_scan_lock_acquire();
    return 0;
}

int acpi_hibernation_begin_old()
{
    acpi_sleep_tts_switch(ACPI_STATE_S4);
    int error = acpi_sleep_prepare(ACPI_STATE_S4);
    if (error)
        return error;
    if (!nvs_nosave) {
        error = suspend_nvs_alloc();
        if (error)
            return error;
    }
    acpi_target_sleep_state = ACPI_STATE_S4;
    acpi_scan_lock_acquire();
    return 0;
}

int acpi_hibernation_enter()
{
    flush_caches();
    acpi_status status = acpi_enter_sleep_state(ACPI_STATE_S4);
    acpi_leave_sleep_state_prep(ACPI_STATE_S4);
    return status == AE_OK ? 0 : -EFAULT;
}

void acpi_hibernation_leave()
{
    acpi_enable();
    acpi_leave_sleep_state_prep(ACPI_STATE_S4);
    if (!nosigcheck && s4_hardware_signature != acpi_hw_signature())
        pr_crit("ACPI: Hardware changed while hibernated, success doubtful!\n");
    suspend_nvs_restore();
    acpi_ec_unblock_transactions_early();
}

int acpi_pm_prepare_op() { return acpi_pm_prepare(); }
int acpi_pm_freeze_op()
{
    acpi_pm_freeze();
    return 0;
}

const platform_hibernation_ops acpi_hibernation_ops = {
    .begin = acpi_hibernation_begin,
    .end = acpi_pm_end,
    .pre_snapshot = acpi_pm_prepare_op,
    .finish = acpi_pm_finish,
    .prepare = acpi_pm_prepare_op,
    .enter = acpi_hibernation_enter,
    .leave = acpi_hibernation_leave,
    .pre_restore = acpi_pm_freeze_op,
    .restore_cleanup = acpi_pm_thaw,
    .recover = nullptr,
};

const platform_hibernation_ops acpi_hibernation_ops_old = {
    .begin = acpi_hibernation_begin_old,
    .end = acpi_pm_end,
    .pre_snapshot = acpi_pm_pre_suspend_op,
    .finish = acpi_pm_finish,
    .prepare = acpi_pm_freeze_op,
    .enter = acpi_hibernation_enter,
    .leave = acpi_hibernation_leave,
    .pre_restore = acpi_pm_freeze_op,
    .restore_cleanup = acpi_pm_thaw,
    .recover = acpi_pm_finish,
};

} // namespace

extern "C" int acpi_suspend(u32 acpi_state)
{
    suspend_state_t states[] = {PM_SUSPEND_ON, PM_SUSPEND_STANDBY, PM_SUSPEND_ON, PM_SUSPEND_MEM};
    if (acpi_state == ACPI_STATE_S1 || acpi_state == ACPI_STATE_S3)
        return pm_suspend(states[acpi_state]);
    if (acpi_state == ACPI_STATE_S4)
        return hibernate();
    return -EINVAL;
}

extern "C" {

u32 acpi_target_system_state(void) { return acpi_target_sleep_state; }

int acpi_nvs_register(u64 start, u64 size)
{
    auto *region = static_cast<nvs_region *>(kmalloc(sizeof(nvs_region), GFP_KERNEL_CTX));
    if (!region)
        return -ENOMEM;
    region->phys_start = start;
    region->size = size;
    list_add_tail(&region->node, &nvs_region_list);
    pr_info("PM: Registering ACPI NVS region [mem %#010lx-%#010lx] (%ld bytes)\n",
            (unsigned long)start, (unsigned long)(start + size - 1), (long)size);
    return nvs_add_pieces(start, size);
}

int acpi_nvs_for_each_region(int (*func)(u64 start, u64 size, void *data), void *data)
{
    nvs_region *r;
    list_for_each_entry(r, &nvs_region_list, node)
    {
        int rc = func(r->phys_start, r->size, data);
        if (rc)
            return rc;
    }
    return 0;
}

void acpi_reboot(void)
{
    if (acpi_disabled)
        return;
    const acpi_table_fadt &f = acpi_gbl_FADT;
    // The reset register came with revision 2 of the table.
    if (f.header.revision < 2 || !(f.flags & ACPI_FADT_RESET_REGISTER))
        return;
    acpi_generic_address rr = f.reset_register;
    u8 value = f.reset_value;
    switch (rr.space_id) {
    case ACPI_ADR_SPACE_PCI_CONFIG: {
        // Only bus 0 of segment 0 can hold the register.
        pci_bus *bus0 = pci_find_bus(0, 0);
        if (!bus0)
            return;
        u64 addr = rr.address;
        unsigned int dev = (unsigned int)((addr >> 32) & 0xffff);
        unsigned int fn = (unsigned int)((addr >> 16) & 0xffff);
        unsigned int devfn = ((dev & 0x1f) << 3) | (fn & 7);
        printk(KERN_DEBUG "Resetting with ACPI PCI RESET_REG.\n");
        pci_bus_write_config_byte(bus0, devfn, (int)(addr & 0xffff), value);
        break;
    }
    case ACPI_ADR_SPACE_SYSTEM_MEMORY:
    case ACPI_ADR_SPACE_SYSTEM_IO:
        printk(KERN_DEBUG "ACPI MEMORY or I/O RESET_REG.\n");
        acpi_reset();
        break;
    default:
        break;
    }
}

int __init acpi_wakeup_device_init(void)
{
    mutex_lock(&acpi_device_lock);
    acpi_device *dev;
    list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list)
    {
        // Only objects set to wake the system (the buttons) are armed.
        if (!may_wakeup(dev))
            continue;
        acpi_enable_gpe(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number);
    }
    mutex_unlock(&acpi_device_lock);
    return 0;
}

int __init acpi_sleep_init(void)
{
    dmi_check_system(acpisleep_dmi_table);
    sleep_states[ACPI_STATE_S0] = true;
    for (u8 s = ACPI_STATE_S1; s <= ACPI_STATE_S3; s++)
        if (acpi_sleep_state_supported(s))
            sleep_states[s] = true;
    suspend_set_ops(old_suspend_ordering ? &acpi_suspend_ops_old : &acpi_suspend_ops);
    freeze_set_ops(&acpi_freeze_ops);
    if (acpi_sleep_state_supported(ACPI_STATE_S4)) {
        hibernation_set_ops(old_suspend_ordering ? &acpi_hibernation_ops_old : &acpi_hibernation_ops);
        sleep_states[ACPI_STATE_S4] = true;
        if (!nosigcheck)
            s4_hardware_signature = acpi_hw_signature();
    }
    if (acpi_sleep_state_supported(ACPI_STATE_S5)) {
        sleep_states[ACPI_STATE_S5] = true;
        pm_power_off_prepare = acpi_power_off_prepare;
        pm_power_off = acpi_power_off;
    }
    char line[32] = "";
    int pos = 0;
    for (int i = 0; i <= (int)ACPI_S_STATES_MAX; i++) {
        if (!sleep_states[i])
            continue;
        line[pos++] = ' ';
        line[pos++] = 'S';
        line[pos++] = (char)('0' + i);
    }
    line[pos] = 0;
    pr_info("ACPI: (supports%s)\n", line);
    register_reboot_notifier(&tts_notifier);
    return 0;
}

} // extern "C"
