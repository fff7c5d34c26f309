// The SCI and the fixed events: the interrupt handler the OS layer
// installs for the kit, the five fixed-feature events with their
// handlers, the global event handler the sysfs counters hang on, and the
// start-up step that brings hardware and events up.
//
// A fixed event that fires with nobody to handle it is disabled: left
// enabled its status would raise the (level-triggered) SCI again at once.
#include "hwinternal.h"

#include <tovix/string.h>

extern "C" {
u32 acpi_sci_count;
u32 acpi_fixed_event_count[ACPI_NUM_FIXED_EVENTS];
}

namespace acpi_hw {

void global_lock_reset();
void sleep_reset();

namespace {

struct fixed_event_info {
    u8 status_bit;
    u8 enable_bit;
    const char *name;
};

constexpr fixed_event_info fixed_events[ACPI_NUM_FIXED_EVENTS] = {
    {ACPI_BITREG_TIMER_STATUS, ACPI_BITREG_TIMER_ENABLE, "PM_Timer"},
    {ACPI_BITREG_GLOBAL_LOCK_STATUS, ACPI_BITREG_GLOBAL_LOCK_ENABLE, "GlobalLock"},
    {ACPI_BITREG_POWER_BUTTON_STATUS, ACPI_BITREG_POWER_BUTTON_ENABLE, "PowerButton"},
    {ACPI_BITREG_SLEEP_BUTTON_STATUS, ACPI_BITREG_SLEEP_BUTTON_ENABLE, "SleepButton"},
    {ACPI_BITREG_RT_CLOCK_STATUS, ACPI_BITREG_RT_CLOCK_ENABLE, "RealTimeClock"},
};

// PM1 status/enable bit of each fixed event (the bit-register table's).
constexpr u16 fixed_mask[ACPI_NUM_FIXED_EVENTS] = {0x0001, 0x0020, 0x0100, 0x0200, 0x0400};

struct fixed_handler {
    acpi_event_handler handler;
    void *context;
};

fixed_handler fixed_handlers[ACPI_NUM_FIXED_EVENTS];

acpi_gbl_event_handler global_handler;
void *global_context;

// FADT flags: the power and sleep buttons are control-method devices.
constexpr u32 FADT_POWER_BUTTON = 1u << 4;
constexpr u32 FADT_SLEEP_BUTTON = 1u << 5;

u32 global_lock_event(void *) { return ACPI_INTERRUPT_HANDLED; }

// Writes a fixed event's enable bit and reads it back: hardware that does
// not keep it is reported.
acpi_status set_event(u32 event, u32 on)
{
    if (event > ACPI_EVENT_MAX)
        return AE_BAD_PARAMETER;
    if (!hw.ready)
        return AE_NOT_EXIST;
    acpi_status st = acpi_write_bit_register(fixed_events[event].enable_bit, on);
    if (st != AE_OK)
        return st;
    u32 v = !on;
    st = acpi_read_bit_register(fixed_events[event].enable_bit, &v);
    if (st != AE_OK)
        return st;
    return v == on ? AE_OK : AE_NO_HARDWARE_RESPONSE;
}

} // namespace

void global_event(u32 type, acpi_handle device, u32 number)
{
    acpi_gbl_event_handler h = __atomic_load_n(&global_handler, __ATOMIC_ACQUIRE);
    if (h)
        h(type, device, number, global_context);
}

u32 fixed_event_detect(void)
{
    u32 status = 0, enable = 0;
    if (read_pm1(PM1_STATUS, &status) != AE_OK || read_pm1(PM1_ENABLE, &enable) != AE_OK)
        return ACPI_INTERRUPT_NOT_HANDLED;
    u32 result = ACPI_INTERRUPT_NOT_HANDLED;
    for (u32 i = 0; i < ACPI_NUM_FIXED_EVENTS; i++) {
        if (!(status & enable & fixed_mask[i]))
            continue;
        count(&acpi_fixed_event_count[i]);
        global_event(ACPI_EVENT_TYPE_FIXED, nullptr, i);
        acpi_write_bit_register(fixed_events[i].status_bit, 1);
        fixed_handler h = fixed_handlers[i];
        if (!h.handler) {
            acpi_write_bit_register(fixed_events[i].enable_bit, 0);
            acpi_os_printf("ACPI: No handler for fixed event %s (%u), disabling\n",
                           fixed_events[i].name, i);
            result |= ACPI_INTERRUPT_HANDLED;
            continue;
        }
        result |= h.handler(h.context);
    }
    return result;
}

acpi_status fixed_event_init(void)
{
    for (u32 i = 0; i < ACPI_NUM_FIXED_EVENTS; i++)
        if (acpi_write_bit_register(fixed_events[i].enable_bit, 0) != AE_OK)
            return AE_NO_HARDWARE_RESPONSE;
    acpi_status st = clear_acpi_status();
    if (st != AE_OK)
        return st;
    // Fixed-feature buttons stay armed: a press is seen and counted even
    // before (or without) a driver for the button.
    u32 flags = acpi_gbl_FADT.flags;
    if (!(flags & FADT_POWER_BUTTON))
        acpi_write_bit_register(ACPI_BITREG_POWER_BUTTON_ENABLE, 1);
    if (!(flags & FADT_SLEEP_BUTTON))
        acpi_write_bit_register(ACPI_BITREG_SLEEP_BUTTON_ENABLE, 1);
    return AE_OK;
}

void events_reset(void)
{
    memset(fixed_handlers, 0, sizeof(fixed_handlers));
    memset(acpi_fixed_event_count, 0, sizeof(acpi_fixed_event_count));
    acpi_sci_count = 0;
    global_handler = nullptr;
    global_context = nullptr;
}

} // namespace acpi_hw

using namespace acpi_hw;

extern "C" {

u32 acpi_ev_sci_handler(void *)
{
    count(&acpi_sci_count);
    u32 r = fixed_event_detect();
    r |= gpe_detect();
    return r & ACPI_INTERRUPT_HANDLED;
}

acpi_status acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context)
{
    if (event > ACPI_EVENT_MAX || !handler)
        return AE_BAD_PARAMETER;
    if (!hw.ready)
        return AE_NOT_EXIST;
    acpi_cpu_flags flags = acpi_os_acquire_lock(hw.gpe_lock);
    if (fixed_handlers[event].handler) {
        acpi_os_release_lock(hw.gpe_lock, flags);
        return AE_ALREADY_EXISTS;
    }
    fixed_handlers[event].context = context;
    __atomic_store_n(&fixed_handlers[event].handler, handler, __ATOMIC_RELEASE);
    acpi_os_release_lock(hw.gpe_lock, flags);
    acpi_status st = acpi_enable_event(event, 0);
    if (st != AE_OK) {
        flags = acpi_os_acquire_lock(hw.gpe_lock);
        fixed_handlers[event] = {};
        acpi_os_release_lock(hw.gpe_lock, flags);
    }
    return st;
}

acpi_status acpi_remove_fixed_event_handler(u32 event, acpi_event_handler handler)
{
    if (event > ACPI_EVENT_MAX || !handler)
        return AE_BAD_PARAMETER;
    if (!hw.ready)
        return AE_NOT_EXIST;
    acpi_status st = acpi_write_bit_register(fixed_events[event].enable_bit, 0);
    acpi_cpu_flags flags = acpi_os_acquire_lock(hw.gpe_lock);
    if (fixed_handlers[event].handler != handler) {
        acpi_os_release_lock(hw.gpe_lock, flags);
        return AE_BAD_PARAMETER;
    }
    fixed_handlers[event] = {};
    acpi_os_release_lock(hw.gpe_lock, flags);
    return st;
}

acpi_status acpi_enable_event(u32 event, u32) { return set_event(event, 1); }

acpi_status acpi_disable_event(u32 event, u32) { return set_event(event, 0); }

acpi_status acpi_clear_event(u32 event)
{
    if (event > ACPI_EVENT_MAX)
        return AE_BAD_PARAMETER;
    if (!hw.ready)
        return AE_NOT_EXIST;
    return acpi_write_bit_register(fixed_events[event].status_bit, 1);
}

acpi_status acpi_get_event_status(u32 event, acpi_event_status *event_status)
{
    if (event > ACPI_EVENT_MAX || !event_status)
        return AE_BAD_PARAMETER;
    if (!hw.ready)
        return AE_NOT_EXIST;
    u32 en = 0, sts = 0;
    acpi_status st = acpi_read_bit_register(fixed_events[event].enable_bit, &en);
    if (st == AE_OK)
        st = acpi_read_bit_register(fixed_events[event].status_bit, &sts);
    if (st != AE_OK)
        return st;
    acpi_event_status s = 0;
    if (en)
        s |= ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_ENABLE_SET;
    if (sts)
        s |= ACPI_EVENT_FLAG_STATUS_SET;
    if (__atomic_load_n(&fixed_handlers[event].handler, __ATOMIC_ACQUIRE))
        s |= ACPI_EVENT_FLAG_HAS_HANDLER;
    *event_status = s;
    return AE_OK;
}

acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context)
{
    if (!handler)
        return AE_BAD_PARAMETER;
    if (global_handler)
        return AE_ALREADY_EXISTS;
    global_context = context;
    __atomic_store_n(&global_handler, handler, __ATOMIC_RELEASE);
    return AE_OK;
}

acpi_status acpi_enable_subsystem(u32 flags)
{
    acpi_status st = hw_init();
    if (st != AE_OK)
        return st;
    if (!(flags & ACPI_NO_ACPI_ENABLE)) {
        st = acpi_enable();
        if (st != AE_OK)
            return st;
    }
    if (!(flags & ACPI_NO_EVENT_INIT)) {
        st = fixed_event_init();
        if (st == AE_OK)
            st = gpe_init();
        if (st != AE_OK)
            return st;
    }
    if (!(flags & ACPI_NO_HANDLER_INIT)) {
        st = acpi_os_install_interrupt_handler(acpi_gbl_FADT.sci_interrupt, acpi_ev_sci_handler,
                                               nullptr);
        if (st != AE_OK)
            return st;
        // The firmware's release of the global lock comes as this event;
        // waiters poll, so the handler only acknowledges it.
        acpi_table_header *facs = nullptr;
        if (acpi_get_table(ACPI_SIG_FACS, 0, &facs) == AE_OK && facs) {
            acpi_put_table(facs);
            if (!fixed_handlers[ACPI_EVENT_GLOBAL].handler)
                acpi_install_fixed_event_handler(ACPI_EVENT_GLOBAL, global_lock_event, nullptr);
        }
    }
    return AE_OK;
}

void acpi_hw_reset_for_tests(void)
{
    events_reset();
    gpe_reset();
    global_lock_reset();
    sleep_reset();
    hw_reset();
}

} // extern "C"
