// The ACPI kit's hardware side: generic register access, the fixed
// register bits, ACPI mode, the SCI with its fixed events and general
// purpose events, the global lock, reset and sleep states.
#pragma once

#include <tovix/acpi/kit.h>

// ---- PM1 bit registers (acpi_read_bit_register ids) ----------------------
#define ACPI_BITREG_TIMER_STATUS 0x00u
#define ACPI_BITREG_BUS_MASTER_STATUS 0x01u
#define ACPI_BITREG_GLOBAL_LOCK_STATUS 0x02u
#define ACPI_BITREG_POWER_BUTTON_STATUS 0x03u
#define ACPI_BITREG_SLEEP_BUTTON_STATUS 0x04u
#define ACPI_BITREG_RT_CLOCK_STATUS 0x05u
#define ACPI_BITREG_WAKE_STATUS 0x06u
#define ACPI_BITREG_PCIEXP_WAKE_STATUS 0x07u
#define ACPI_BITREG_TIMER_ENABLE 0x08u
#define ACPI_BITREG_GLOBAL_LOCK_ENABLE 0x09u
#define ACPI_BITREG_POWER_BUTTON_ENABLE 0x0Au
#define ACPI_BITREG_SLEEP_BUTTON_ENABLE 0x0Bu
#define ACPI_BITREG_RT_CLOCK_ENABLE 0x0Cu
#define ACPI_BITREG_PCIEXP_WAKE_DISABLE 0x0Du
#define ACPI_BITREG_SCI_ENABLE 0x0Eu
#define ACPI_BITREG_BUS_MASTER_RLD 0x0Fu
#define ACPI_BITREG_GLOBAL_LOCK_RELEASE 0x10u
#define ACPI_BITREG_SLEEP_TYPE 0x11u
#define ACPI_BITREG_SLEEP_ENABLE 0x12u
#define ACPI_BITREG_ARB_DISABLE 0x13u
#define ACPI_BITREG_MAX 0x13u

// ---- fixed events ---------------------------------------------------------
#define ACPI_EVENT_PMTIMER 0u
#define ACPI_EVENT_GLOBAL 1u
#define ACPI_EVENT_POWER_BUTTON 2u
#define ACPI_EVENT_SLEEP_BUTTON 3u
#define ACPI_EVENT_RTC 4u
#define ACPI_EVENT_MAX 4u
#define ACPI_NUM_FIXED_EVENTS (ACPI_EVENT_MAX + 1)

// acpi_event_status bits (fixed events and GPEs alike)
using acpi_event_status = u32;
#define ACPI_EVENT_FLAG_DISABLED 0x00u
#define ACPI_EVENT_FLAG_ENABLED 0x01u
#define ACPI_EVENT_FLAG_WAKE_ENABLED 0x02u
#define ACPI_EVENT_FLAG_STATUS_SET 0x04u
#define ACPI_EVENT_FLAG_ENABLE_SET 0x08u
#define ACPI_EVENT_FLAG_HAS_HANDLER 0x10u
#define ACPI_EVENT_FLAG_MASKED 0x20u

// Results of an event handler and of the SCI handler.
#define ACPI_INTERRUPT_NOT_HANDLED 0x00u
#define ACPI_INTERRUPT_HANDLED 0x01u
// A GPE handler's result may also ask the kit to re-enable the GPE.
#define ACPI_REENABLE_GPE 0x80000000u

// GPE handler types (level or edge).
#define ACPI_GPE_LEVEL_TRIGGERED 0x01u
#define ACPI_GPE_EDGE_TRIGGERED 0x00u
// acpi_set_gpe / acpi_set_gpe_wake_mask actions
#define ACPI_GPE_ENABLE 0u
#define ACPI_GPE_DISABLE 1u
#define ACPI_GPE_CONDITIONAL_ENABLE 2u

// Events reported to the global event handler.
#define ACPI_EVENT_TYPE_GPE 0u
#define ACPI_EVENT_TYPE_FIXED 1u

// Sleep states
#define ACPI_STATE_S0 0u
#define ACPI_STATE_S1 1u
#define ACPI_STATE_S2 2u
#define ACPI_STATE_S3 3u
#define ACPI_STATE_S4 4u
#define ACPI_STATE_S5 5u
#define ACPI_S_STATES_MAX ACPI_STATE_S5
#define ACPI_STATE_D0 0u
#define ACPI_STATE_D1 1u
#define ACPI_STATE_D2 2u
#define ACPI_STATE_D3_HOT 3u
#define ACPI_STATE_D3_COLD 4u
#define ACPI_STATE_UNKNOWN 0xFFu

// Wait forever (global lock, mutexes).
#define ACPI_WAIT_FOREVER 0xFFFFu

extern "C" {

// ---- registers ------------------------------------------------------------
// A generic address in system memory or I/O space, 8-64 bits wide.
acpi_status acpi_read(u64 *value, struct acpi_generic_address *reg);
acpi_status acpi_write(u64 value, struct acpi_generic_address *reg);
acpi_status acpi_read_bit_register(u32 register_id, u32 *return_value);
acpi_status acpi_write_bit_register(u32 register_id, u32 value);

// ---- ACPI mode --------------------------------------------------------------
// Writes the FADT's ACPI_ENABLE value to SMI_CMD and waits for SCI_EN.
acpi_status acpi_enable(void);
acpi_status acpi_disable(void);
// Writes the FADT's reset value to its reset register (AE_NOT_EXIST when
// the FADT announces none).
acpi_status acpi_reset(void);

// ---- the SCI ---------------------------------------------------------------
// The kit's SCI handler, installed through acpi_os_install_interrupt_handler
// by acpi_enable_subsystem: fixed events, then GPEs.
u32 acpi_ev_sci_handler(void *context);
// Counted SCIs, for the sysfs "sci" file.
extern u32 acpi_sci_count;
// Counted fixed events ("ff_*" files).
extern u32 acpi_fixed_event_count[ACPI_NUM_FIXED_EVENTS];

// ---- fixed events -----------------------------------------------------------
using acpi_event_handler = u32 (*)(void *context);
acpi_status acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context);
acpi_status acpi_remove_fixed_event_handler(u32 event, acpi_event_handler handler);
acpi_status acpi_enable_event(u32 event, u32 flags);
acpi_status acpi_disable_event(u32 event, u32 flags);
acpi_status acpi_clear_event(u32 event);
acpi_status acpi_get_event_status(u32 event, acpi_event_status *event_status);

// ---- general purpose events -----------------------------------------------
// `gpe_device` nullptr: the FADT's GPE0/GPE1 blocks.
using acpi_gpe_handler = u32 (*)(acpi_handle gpe_device, u32 gpe_number, void *context);
acpi_status acpi_install_gpe_handler(acpi_handle gpe_device, u32 gpe_number, u32 type,
                                     acpi_gpe_handler address, void *context);
acpi_status acpi_remove_gpe_handler(acpi_handle gpe_device, u32 gpe_number,
                                    acpi_gpe_handler address);
acpi_status acpi_enable_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_disable_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_clear_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_set_gpe(acpi_handle gpe_device, u32 gpe_number, u8 action);
acpi_status acpi_finish_gpe(acpi_handle gpe_device, u32 gpe_number);
acpi_status acpi_get_gpe_status(acpi_handle gpe_device, u32 gpe_number,
                                acpi_event_status *event_status);
acpi_status acpi_setup_gpe_for_wake(acpi_handle wake_device, acpi_handle gpe_device,
                                    u32 gpe_number);
acpi_status acpi_set_gpe_wake_mask(acpi_handle gpe_device, u32 gpe_number, u8 action);
// Enables every GPE that has a _Lxx/_Exx method and no wake use.
acpi_status acpi_update_all_gpes(void);
acpi_status acpi_enable_all_runtime_gpes(void);
acpi_status acpi_disable_all_gpes(void);
// The GPE block device of the index'th GPE overall (nullptr for FADT blocks).
acpi_status acpi_get_gpe_device(u32 gpe_index, acpi_handle *gpe_device);
// Number of GPEs of all blocks.
extern u32 acpi_current_gpe_count;
// Counted dispatches per GPE (index as acpi_get_gpe_device), for sysfs.
u32 acpi_gpe_dispatch_count(u32 gpe_index);

// Called for every GPE and fixed event before its handler.
using acpi_gbl_event_handler = void (*)(u32 event_type, acpi_handle device, u32 event_number,
                                        void *context);
acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context);

// ---- the global lock --------------------------------------------------------
// timeout in ms (ACPI_WAIT_FOREVER).  AE_NO_GLOBAL_LOCK without a FACS.
acpi_status acpi_acquire_global_lock(u16 timeout, u32 *handle);
acpi_status acpi_release_global_lock(u32 handle);

// ---- sleep states -------------------------------------------------------------
// SLP_TYPa/b of state 0-5 from \_Sx_.
acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *slp_typ_a, u8 *slp_typ_b);
// _PTS(state), _SST, _TTS is the glue's.
acpi_status acpi_enter_sleep_state_prep(u8 sleep_state);
// Disables GPEs but wake, clears status, writes SLP_TYP with SLP_EN.
// For S5 it returns only if the machine did not go off.
acpi_status acpi_enter_sleep_state(u8 sleep_state);
acpi_status acpi_leave_sleep_state_prep(u8 sleep_state);
acpi_status acpi_leave_sleep_state(u8 sleep_state);
// Where the firmware resumes from S3 (real mode, CS = address / 16);
// 0 clears it.  AE_NO_ACPI_TABLES without a FACS.
acpi_status acpi_set_firmware_waking_vector(u32 physical_address);
// The FACS hardware signature, 0 without a FACS.
u32 acpi_hw_signature(void);

// Forgets the hardware and event state (host tests start each case afresh).
void acpi_hw_reset_for_tests(void);

} // extern "C"
