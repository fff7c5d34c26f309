// General purpose events of the FADT's GPE0 and GPE1 blocks: the
// registers, run-time and wake enables, handlers, and the _Lxx/_Exx
// methods under \_GPE.
//
// A GPE that fires is disabled in hardware before it is dispatched.  A
// method runs later in process context (acpi_os_execute); only when it
// is done is a level GPE's status cleared and the GPE re-enabled, so the
// level it reports cannot raise the SCI again while nobody can serve it.
// An edge GPE's status is cleared before dispatch, so an edge arriving
// while the method runs is not lost.
#include "hwinternal.h"

#include <tovix/string.h>

extern "C" {
u32 acpi_current_gpe_count;
}

namespace acpi_hw {

namespace {

constexpr u32 MAX_REGISTERS = MAX_GPES / 8;

gpe_register registers[MAX_REGISTERS];
u32 register_count;
gpe_event events[MAX_GPES];
bool present[MAX_GPES]; // the GPE number lies in a block
u32 gpe0_count;         // GPEs of GPE0 (index = number below this)

// Adds a block of `length` bytes (status half, enable half) whose first
// GPE is `base`.
void add_block(const acpi_generic_address &block, u32 length, u32 base)
{
    if (!block.address || length < 2)
        return;
    u32 regs = length / 2;
    for (u32 i = 0; i < regs && register_count < MAX_REGISTERS; i++) {
        u32 first = base + i * 8;
        if (first + 8 > MAX_GPES)
            break;
        gpe_register &r = registers[register_count++];
        r = {};
        r.status.space_id = block.space_id;
        r.status.bit_width = 8;
        r.status.address = block.address + i;
        r.enable = r.status;
        r.enable.address = block.address + regs + i;
        r.base_gpe = (u8)first;
        for (u32 g = first; g < first + 8; g++)
            present[g] = true;
    }
}

gpe_register *register_of(u32 number)
{
    for (u32 i = 0; i < register_count; i++)
        if (number >= registers[i].base_gpe && number < registers[i].base_gpe + 8u)
            return &registers[i];
    return nullptr;
}

// The GPE of a block device and number; only the FADT blocks exist.
acpi_status lookup(acpi_handle gpe_device, u32 number, gpe_event **e, gpe_register **r)
{
    if (gpe_device || number >= MAX_GPES || !present[number])
        return AE_BAD_PARAMETER;
    *e = &events[number];
    *r = register_of(number);
    return *r ? AE_OK : AE_BAD_PARAMETER;
}

u8 bit_of(const gpe_register *r, u32 number) { return (u8)(1u << (number - r->base_gpe)); }

acpi_status write_enable(gpe_register *r, u8 mask)
{
    r->enable_mask = mask;
    return acpi_write(mask, &r->enable);
}

acpi_status clear_status(gpe_register *r, u8 bit) { return acpi_write(bit, &r->status); }

// Hardware enable on or off, bookkeeping untouched.  Lock held.
acpi_status low_set(gpe_register *r, u8 bit, bool on)
{
    u8 mask = on ? (u8)(r->enable_mask | bit) : (u8)(r->enable_mask & ~bit);
    return write_enable(r, mask);
}

// After dispatch: a level GPE's status is cleared now that its source
// was served; the GPE comes back if it is still enabled for run time.
void finish(gpe_event *e, gpe_register *r, u8 bit)
{
    acpi_cpu_flags flags = acpi_os_acquire_lock(hw.gpe_lock);
    if (e->level)
        clear_status(r, bit);
    e->method_pending = 0;
    if (r->enable_for_run & bit)
        low_set(r, bit, true);
    acpi_os_release_lock(hw.gpe_lock, flags);
}

void run_method(void *context)
{
    auto *e = static_cast<gpe_event *>(context);
    u32 number = (u32)(e - events);
    acpi_handle method = e->method;
    if (e->dispatch == DISPATCH_METHOD && method) {
        acpi_status st = acpi_evaluate_object(method, nullptr, nullptr, nullptr);
        if (st != AE_OK)
            acpi_os_printf("ACPI Error: evaluating GPE method _%c%02X failed (0x%x)\n",
                           e->level ? 'L' : 'E', number, st);
    }
    gpe_register *r = register_of(number);
    if (r)
        finish(e, r, bit_of(r, number));
}

u32 dispatch(u32 number, gpe_register *r, u8 bit)
{
    gpe_event *e = &events[number];
    count(&e->dispatched);
    global_event(ACPI_EVENT_TYPE_GPE, nullptr, number);
    acpi_cpu_flags flags = acpi_os_acquire_lock(hw.gpe_lock);
    if (!e->level)
        clear_status(r, bit);
    low_set(r, bit, false);
    u8 kind = e->dispatch;
    acpi_gpe_handler handler = e->handler;
    void *context = e->context;
    if (kind != DISPATCH_NONE)
        e->method_pending = 1;
    acpi_os_release_lock(hw.gpe_lock, flags);

    switch (kind) {
    case DISPATCH_HANDLER: {
        u32 ret = handler(nullptr, number, context);
        if (ret & ACPI_REENABLE_GPE)
            finish(e, r, bit);
        return ACPI_INTERRUPT_HANDLED;
    }
    case DISPATCH_METHOD:
        if (acpi_os_execute(OSL_GPE_HANDLER, run_method, e) != AE_OK) {
            acpi_os_printf("ACPI Error: Unable to queue handler for GPE %02X, disabling event\n",
                           number);
            flags = acpi_os_acquire_lock(hw.gpe_lock);
            e->method_pending = 0;
            acpi_os_release_lock(hw.gpe_lock, flags);
        }
        return ACPI_INTERRUPT_HANDLED;
    default:
        // Left enabled it would fire again at once; it stays off.
        acpi_os_printf("ACPI Error: No handler or method for GPE %02X, disabling event\n", number);
        return ACPI_INTERRUPT_HANDLED;
    }
}

// \_GPE._Lxx or _Exx of a GPE number, recorded under the lock (the SCI
// may be reading the entry on another CPU).
void find_method(u32 number)
{
    static const char hex[] = "0123456789ABCDEF";
    char path[] = "\\_GPE._L00";
    path[8] = hex[(number >> 4) & 0xF];
    path[9] = hex[number & 0xF];
    for (const char *k = "LE"; *k; k++) {
        char kind = *k;
        path[7] = kind;
        acpi_handle h = nullptr;
        if (acpi_get_handle(nullptr, path, &h) != AE_OK || !h)
            continue;
        acpi_object_type type = 0;
        if (acpi_get_type(h, &type) != AE_OK || type != ACPI_TYPE_METHOD)
            continue;
        acpi_cpu_flags flags = acpi_os_acquire_lock(hw.gpe_lock);
        gpe_event &e = events[number];
        if (e.dispatch == DISPATCH_NONE) {
            e.method = h;
            e.level = kind == 'L';
            e.dispatch = DISPATCH_METHOD;
        } else if (e.dispatch == DISPATCH_HANDLER && !e.method) {
            e.method = h; // for when the handler goes
        }
        acpi_os_release_lock(hw.gpe_lock, flags);
        return;
    }
}

// Runs fn(event, register, bit) on a GPE under the GPE lock.
template <typename F> acpi_status with_gpe(acpi_handle gpe_device, u32 number, F fn)
{
    gpe_event *e;
    gpe_register *r;
    acpi_status st = lookup(gpe_device, number, &e, &r);
    if (st != AE_OK)
        return st;
    acpi_cpu_flags flags = acpi_os_acquire_lock(hw.gpe_lock);
    st = fn(e, r, bit_of(r, number));
    acpi_os_release_lock(hw.gpe_lock, flags);
    return st;
}

acpi_status enable_runtime_locked(gpe_event *e, gpe_register *r, u8 bit)
{
    if (e->runtime_count == 0xFF)
        return AE_LIMIT;
    if (e->runtime_count++ == 0) {
        r->enable_for_run |= bit;
        if (!e->method_pending)
            return low_set(r, bit, true);
    }
    return AE_OK;
}

} // namespace

acpi_status gpe_init(void)
{
    gpe_reset();
    const acpi_table_fadt &f = acpi_gbl_FADT;
    add_block(f.xgpe0_block, f.gpe0_block_length, 0);
    gpe0_count = register_count * 8;
    u32 before = register_count;
    add_block(f.xgpe1_block, f.gpe1_block_length, f.gpe1_base);
    acpi_current_gpe_count = gpe0_count + (register_count - before) * 8;
    return hw_disable_all_gpes();
}

void gpe_reset(void)
{
    memset(registers, 0, sizeof(registers));
    memset(events, 0, sizeof(events));
    memset(present, 0, sizeof(present));
    register_count = 0;
    gpe0_count = 0;
    acpi_current_gpe_count = 0;
}

u32 gpe_detect(void)
{
    u32 result = ACPI_INTERRUPT_NOT_HANDLED;
    for (u32 i = 0; i < register_count; i++) {
        gpe_register *r = &registers[i];
        u64 status = 0, enable = 0;
        if (acpi_read(&status, &r->status) != AE_OK || acpi_read(&enable, &r->enable) != AE_OK)
            continue;
        u8 active = (u8)(status & enable);
        for (u32 b = 0; b < 8; b++)
            if (active & (1u << b))
                result |= dispatch(r->base_gpe + b, r, (u8)(1u << b));
    }
    return result;
}

namespace {

// Every register's enable byte from one of its masks: the wake mask before
// sleeping, the run-time mask after.
acpi_status write_all_enables(u8 gpe_register::*mask)
{
    acpi_cpu_flags flags = acpi_os_acquire_lock(hw.gpe_lock);
    acpi_status st = AE_OK;
    for (u32 i = 0; i < register_count && st == AE_OK; i++)
        st = write_enable(&registers[i], registers[i].*mask);
    acpi_os_release_lock(hw.gpe_lock, flags);
    return st;
}

} // namespace

acpi_status enable_all_wakeup_gpes(void) { return write_all_enables(&gpe_register::enable_for_wake); }

acpi_status hw_disable_all_gpes(void)
{
    acpi_cpu_flags flags = acpi_os_acquire_lock(hw.gpe_lock);
    acpi_status st = AE_OK;
    for (u32 i = 0; i < register_count && st == AE_OK; i++) {
        st = write_enable(&registers[i], 0);
        if (st == AE_OK)
            st = clear_status(&registers[i], 0xFF);
    }
    acpi_os_release_lock(hw.gpe_lock, flags);
    return st;
}

} // namespace acpi_hw

using namespace acpi_hw;

extern "C" {

acpi_status acpi_install_gpe_handler(acpi_handle gpe_device, u32 gpe_number, u32 type,
                                     acpi_gpe_handler address, void *context)
{
    if (!address || type > ACPI_GPE_LEVEL_TRIGGERED)
        return AE_BAD_PARAMETER;
    gpe_event *e;
    gpe_register *r;
    acpi_status st = lookup(gpe_device, gpe_number, &e, &r);
    if (st != AE_OK)
        return st;
    acpi_cpu_flags flags = acpi_os_acquire_lock(hw.gpe_lock);
    if (e->dispatch == DISPATCH_HANDLER) {
        acpi_os_release_lock(hw.gpe_lock, flags);
        return AE_ALREADY_EXISTS;
    }
    // A method found earlier is kept for when the handler goes.
    e->handler = address;
    e->context = context;
    e->level = type == ACPI_GPE_LEVEL_TRIGGERED;
    e->dispatch = DISPATCH_HANDLER;
    acpi_os_release_lock(hw.gpe_lock, flags);
    return AE_OK;
}

acpi_status acpi_remove_gpe_handler(acpi_handle gpe_device, u32 gpe_number,
                                    acpi_gpe_handler address)
{
    if (!address)
        return AE_BAD_PARAMETER;
    gpe_event *e;
    gpe_register *r;
    acpi_status st = lookup(gpe_device, gpe_number, &e, &r);
    if (st != AE_OK)
        return st;
    acpi_cpu_flags flags = acpi_os_acquire_lock(hw.gpe_lock);
    if (e->dispatch != DISPATCH_HANDLER || e->handler != address) {
        acpi_os_release_lock(hw.gpe_lock, flags);
        return AE_BAD_PARAMETER;
    }
    e->handler = nullptr;
    e->context = nullptr;
    if (e->method) {
        e->dispatch = DISPATCH_METHOD;
    } else {
        e->dispatch = DISPATCH_NONE;
        // With nothing to run it must not fire.
        if (e->runtime_count) {
            e->runtime_count = 0;
            r->enable_for_run &= (u8)~bit_of(r, gpe_number);
            low_set(r, bit_of(r, gpe_number), false);
        }
    }
    acpi_os_release_lock(hw.gpe_lock, flags);
    return AE_OK;
}

acpi_status acpi_enable_gpe(acpi_handle gpe_device, u32 gpe_number)
{
    return with_gpe(gpe_device, gpe_number, [](gpe_event *e, gpe_register *r, u8 bit) {
        return e->dispatch == DISPATCH_NONE ? AE_NO_HANDLER : enable_runtime_locked(e, r, bit);
    });
}

acpi_status acpi_disable_gpe(acpi_handle gpe_device, u32 gpe_number)
{
    return with_gpe(gpe_device, gpe_number, [](gpe_event *e, gpe_register *r, u8 bit) {
        if (!e->runtime_count)
            return AE_LIMIT;
        if (--e->runtime_count)
            return AE_OK;
        r->enable_for_run &= (u8)~bit;
        return low_set(r, bit, false);
    });
}

acpi_status acpi_clear_gpe(acpi_handle gpe_device, u32 gpe_number)
{
    return with_gpe(gpe_device, gpe_number,
                    [](gpe_event *, gpe_register *r, u8 bit) { return clear_status(r, bit); });
}

acpi_status acpi_set_gpe(acpi_handle gpe_device, u32 gpe_number, u8 action)
{
    if (action != ACPI_GPE_ENABLE && action != ACPI_GPE_DISABLE)
        return AE_BAD_PARAMETER;
    return with_gpe(gpe_device, gpe_number, [action](gpe_event *, gpe_register *r, u8 bit) {
        return low_set(r, bit, action == ACPI_GPE_ENABLE);
    });
}

acpi_status acpi_finish_gpe(acpi_handle gpe_device, u32 gpe_number)
{
    gpe_event *e;
    gpe_register *r;
    acpi_status st = lookup(gpe_device, gpe_number, &e, &r);
    if (st != AE_OK)
        return st;
    finish(e, r, bit_of(r, gpe_number));
    return AE_OK;
}

acpi_status acpi_get_gpe_status(acpi_handle gpe_device, u32 gpe_number,
                                acpi_event_status *event_status)
{
    if (!event_status)
        return AE_BAD_PARAMETER;
    gpe_event *e;
    gpe_register *r;
    acpi_status st = lookup(gpe_device, gpe_number, &e, &r);
    if (st != AE_OK)
        return st;
    u8 bit = bit_of(r, gpe_number);
    u64 sts = 0, en = 0;
    acpi_cpu_flags flags = acpi_os_acquire_lock(hw.gpe_lock);
    acpi_event_status s = 0;
    if (r->enable_for_run & bit)
        s |= ACPI_EVENT_FLAG_ENABLED;
    if (r->enable_for_wake & bit)
        s |= ACPI_EVENT_FLAG_WAKE_ENABLED;
    if (e->dispatch != DISPATCH_NONE)
        s |= ACPI_EVENT_FLAG_HAS_HANDLER;
    st = acpi_read(&sts, &r->status);
    if (st == AE_OK)
        st = acpi_read(&en, &r->enable);
    acpi_os_release_lock(hw.gpe_lock, flags);
    if (st != AE_OK)
        return st;
    if (sts & bit)
        s |= ACPI_EVENT_FLAG_STATUS_SET;
    if (en & bit)
        s |= ACPI_EVENT_FLAG_ENABLE_SET;
    *event_status = s;
    return AE_OK;
}

acpi_status acpi_setup_gpe_for_wake(acpi_handle, acpi_handle gpe_device, u32 gpe_number)
{
    return with_gpe(gpe_device, gpe_number, [](gpe_event *e, gpe_register *, u8) {
        e->wake = 1;
        return AE_OK;
    });
}

acpi_status acpi_set_gpe_wake_mask(acpi_handle gpe_device, u32 gpe_number, u8 action)
{
    return with_gpe(gpe_device, gpe_number, [action](gpe_event *e, gpe_register *r, u8 bit) {
        if (!e->wake)
            return AE_TYPE;
        if (action == ACPI_GPE_ENABLE)
            r->enable_for_wake |= bit;
        else if (action == ACPI_GPE_DISABLE)
            r->enable_for_wake &= (u8)~bit;
        else
            return AE_BAD_PARAMETER;
        return AE_OK;
    });
}

acpi_status acpi_update_all_gpes(void)
{
    // The namespace is searched outside the lock: lookups may sleep.
    for (u32 n = 0; n < MAX_GPES; n++)
        if (present[n] && !events[n].method)
            find_method(n);
    acpi_cpu_flags flags = acpi_os_acquire_lock(hw.gpe_lock);
    for (u32 n = 0; n < MAX_GPES; n++) {
        gpe_event *e = &events[n];
        if (!present[n] || e->dispatch != DISPATCH_METHOD || e->wake || e->runtime_count)
            continue;
        gpe_register *r = register_of(n);
        if (r)
            enable_runtime_locked(e, r, bit_of(r, n));
    }
    acpi_os_release_lock(hw.gpe_lock, flags);
    return AE_OK;
}

acpi_status acpi_enable_all_runtime_gpes(void) { return write_all_enables(&gpe_register::enable_for_run); }

acpi_status acpi_disable_all_gpes(void) { return hw_disable_all_gpes(); }

acpi_status acpi_get_gpe_device(u32 gpe_index, acpi_handle *gpe_device)
{
    if (!gpe_device)
        return AE_BAD_PARAMETER;
    if (gpe_index >= acpi_current_gpe_count)
        return AE_NOT_EXIST;
    *gpe_device = nullptr; // both blocks are the FADT's
    return AE_OK;
}

u32 acpi_gpe_dispatch_count(u32 gpe_index)
{
    if (gpe_index >= acpi_current_gpe_count)
        return 0;
    u32 number = gpe_index;
    if (gpe_index >= gpe0_count)
        number = acpi_gbl_FADT.gpe1_base + (gpe_index - gpe0_count);
    return number < MAX_GPES ? events[number].dispatched : 0;
}

} // extern "C"
