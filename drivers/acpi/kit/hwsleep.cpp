// Sleep states: the SLP_TYP values from \_Sx_, the firmware's _PTS and
// _SST before sleeping, the PM1 control sequence that enters a state,
// and _WAK on the way back.
#include "hwinternal.h"

namespace acpi_hw {
namespace {

constexpr u32 SLP_TYPE_MASK = 0x1C00;
constexpr u32 SLP_TYPE_SHIFT = 10;
constexpr u32 SLP_EN = 0x2000;
constexpr u32 WAKE_STATUS = 0x8000;

// _SST indicator values.
constexpr u64 SST_WORKING = 1;
constexpr u64 SST_WAKING = 2;
constexpr u64 SST_SLEEPING = 3;
constexpr u64 SST_SLEEP_CONTEXT = 4;
constexpr u64 SST_INDICATOR_OFF = 0;

// 0xFF until acpi_enter_sleep_state_prep has read a state's values.
u8 sleep_type_a = 0xFF, sleep_type_b = 0xFF;

// Evaluates `path` with one integer argument; a missing method is fine.
acpi_status eval_int_arg(const char *path, u64 arg)
{
    acpi_handle h = nullptr;
    if (acpi_get_handle(nullptr, path, &h) != AE_OK || !h)
        return AE_NOT_FOUND;
    union acpi_object o;
    o.integer.type = ACPI_TYPE_INTEGER;
    o.integer.value = arg;
    struct acpi_object_list args = {1, &o};
    return acpi_evaluate_object(h, nullptr, &args, nullptr);
}

const char *const sleep_names[] = {"\\_S0_", "\\_S1_", "\\_S2_", "\\_S3_", "\\_S4_", "\\_S5_"};

} // namespace

void sleep_reset() { sleep_type_a = sleep_type_b = 0xFF; }

} // namespace acpi_hw

using namespace acpi_hw;

extern "C" {

acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *slp_typ_a, u8 *slp_typ_b)
{
    if (sleep_state > ACPI_S_STATES_MAX || !slp_typ_a || !slp_typ_b)
        return AE_BAD_PARAMETER;
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status st = acpi_evaluate_object(nullptr, sleep_names[sleep_state], nullptr, &buf);
    if (st != AE_OK)
        return st;
    auto *o = static_cast<union acpi_object *>(buf.pointer);
    st = AE_AML_OPERAND_TYPE;
    if (o && o->type == ACPI_TYPE_PACKAGE && o->package.count >= 1) {
        union acpi_object *el = o->package.elements;
        if (el[0].type == ACPI_TYPE_INTEGER) {
            if (o->package.count >= 2) {
                if (el[1].type == ACPI_TYPE_INTEGER) {
                    *slp_typ_a = (u8)el[0].integer.value;
                    *slp_typ_b = (u8)el[1].integer.value;
                    st = AE_OK;
                }
            } else {
                // Old firmware packs both values in one integer.
                *slp_typ_a = (u8)el[0].integer.value;
                *slp_typ_b = (u8)(el[0].integer.value >> 8);
                st = AE_OK;
            }
        }
    }
    if (st == AE_OK && (*slp_typ_a > 7 || *slp_typ_b > 7))
        st = AE_AML_OPERAND_VALUE;
    if (buf.pointer)
        ACPI_FREE(buf.pointer);
    return st;
}

acpi_status acpi_enter_sleep_state_prep(u8 sleep_state)
{
    acpi_status st = acpi_get_sleep_type_data(sleep_state, &sleep_type_a, &sleep_type_b);
    if (st != AE_OK)
        return st;
    st = eval_int_arg("\\_PTS", sleep_state);
    if (st != AE_OK && st != AE_NOT_FOUND)
        return st;
    u64 indicator;
    switch (sleep_state) {
    case ACPI_STATE_S0:
        indicator = SST_WORKING;
        break;
    case ACPI_STATE_S1:
    case ACPI_STATE_S2:
    case ACPI_STATE_S3:
        indicator = SST_SLEEPING;
        break;
    case ACPI_STATE_S4:
        indicator = SST_SLEEP_CONTEXT;
        break;
    default:
        indicator = SST_INDICATOR_OFF;
        break;
    }
    eval_int_arg("\\_SI._SST", indicator);
    return AE_OK;
}

acpi_status acpi_enter_sleep_state(u8 sleep_state)
{
    if (sleep_state > ACPI_S_STATES_MAX || sleep_type_a > 7 || sleep_type_b > 7)
        return AE_BAD_PARAMETER;
    if (!hw.ready)
        return AE_NOT_EXIST;
    // Nothing but wake-up sources may end the sleep.
    acpi_write_bit_register(ACPI_BITREG_WAKE_STATUS, 1);
    acpi_status st = clear_acpi_status();
    if (st != AE_OK)
        return st;
    st = enable_all_wakeup_gpes();
    if (st != AE_OK)
        return st;

    u32 control = 0;
    st = read_pm1(PM1_CONTROL, &control);
    if (st != AE_OK)
        return st;
    control &= ~(SLP_TYPE_MASK | SLP_EN);
    u32 a = control | (u32)sleep_type_a << SLP_TYPE_SHIFT;
    u32 b = control | (u32)sleep_type_b << SLP_TYPE_SHIFT;
    st = acpi_os_prepare_sleep(sleep_state, a, b);
    if (st == AE_CTRL_SKIP)
        return AE_OK;
    if (st != AE_OK)
        return st;

    // The type first, then the type with the enable bit: some chipsets
    // latch the type only on a write of its own.
    st = acpi_write(a, &hw.pm1a_control);
    if (st == AE_OK && hw.pm1b_control.address)
        st = acpi_write(b, &hw.pm1b_control);
    if (st != AE_OK)
        return st;
    st = acpi_write(a | SLP_EN, &hw.pm1a_control);
    if (st == AE_OK && hw.pm1b_control.address)
        st = acpi_write(b | SLP_EN, &hw.pm1b_control);
    if (st != AE_OK)
        return st;

    if (sleep_state > ACPI_STATE_S3) {
        // The machine goes off with the write; give it a moment before
        // saying it did not.
        acpi_os_stall(10000);
        return AE_NO_HARDWARE_RESPONSE;
    }
    // S1-S3: the processor runs on until the wake status comes up.
    for (u32 i = 0; i < 100000; i++) {
        u32 sts = 0;
        if (read_pm1(PM1_STATUS, &sts) == AE_OK && (sts & WAKE_STATUS))
            return AE_OK;
        acpi_os_stall(100);
    }
    return AE_TIME;
}

acpi_status acpi_set_firmware_waking_vector(u32 physical_address)
{
    acpi_table_header *t = nullptr;
    if (acpi_get_table(ACPI_SIG_FACS, 0, &t) != AE_OK || !t || t->length < sizeof(acpi_table_facs))
        return AE_NO_ACPI_TABLES;
    auto *facs = reinterpret_cast<volatile acpi_table_facs *>(t);
    facs->firmware_waking_vector = physical_address;
    // A 64-bit vector would win over the 32-bit one where the table has it.
    if (facs->length >= 32 && facs->version >= 1)
        facs->xfirmware_waking_vector = 0;
    acpi_put_table(t);
    return AE_OK;
}

u32 acpi_hw_signature(void)
{
    acpi_table_header *t = nullptr;
    if (acpi_get_table(ACPI_SIG_FACS, 0, &t) != AE_OK || !t || t->length < sizeof(acpi_table_facs))
        return 0;
    u32 sig = reinterpret_cast<acpi_table_facs *>(t)->hardware_signature;
    acpi_put_table(t);
    return sig;
}

acpi_status acpi_leave_sleep_state_prep(u8 sleep_state)
{
    if (!hw.ready)
        return AE_NOT_EXIST;
    // SLP_TYP back to the working state's value, if the firmware has one.
    u8 a = 0, b = 0;
    if (acpi_get_sleep_type_data(ACPI_STATE_S0, &a, &b) == AE_OK) {
        u32 control = 0;
        if (read_pm1(PM1_CONTROL, &control) == AE_OK) {
            control &= ~(SLP_TYPE_MASK | SLP_EN);
            acpi_write(control | (u32)a << SLP_TYPE_SHIFT, &hw.pm1a_control);
            if (hw.pm1b_control.address)
                acpi_write(control | (u32)b << SLP_TYPE_SHIFT, &hw.pm1b_control);
        }
    }
    eval_int_arg("\\_BFS", sleep_state);
    return AE_OK;
}

acpi_status acpi_leave_sleep_state(u8 sleep_state)
{
    if (!hw.ready)
        return AE_NOT_EXIST;
    sleep_type_a = sleep_type_b = 0xFF;
    eval_int_arg("\\_SI._SST", SST_WAKING);
    acpi_status st = eval_int_arg("\\_WAK", sleep_state);
    (void)st; // _WAK's result is advice only
    acpi_disable_all_gpes();
    acpi_enable_all_runtime_gpes();
    // The button that woke the machine should not also read as a press.
    acpi_write_bit_register(ACPI_BITREG_POWER_BUTTON_STATUS, 1);
    eval_int_arg("\\_SI._SST", SST_WORKING);
    return AE_OK;
}

} // extern "C"
