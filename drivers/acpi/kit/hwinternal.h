// What the kit's hardware and event files share: the fixed register
// blocks split into their status, enable and control halves, the
// register-level helpers, and the event tables the SCI walks.
#pragma once

#include <tovix/acpi/kit_hw.h>
#include <tovix/acpi/kit_os.h>

namespace acpi_hw {

// PM1 registers as the bit-register table names them.
enum pm1_reg : u8 { PM1_STATUS, PM1_ENABLE, PM1_CONTROL, PM2_CONTROL };

// One GPE register: eight GPEs, a status byte and an enable byte.
struct gpe_register {
    acpi_generic_address status;
    acpi_generic_address enable;
    u8 base_gpe;        // number of its first GPE
    u8 enable_for_run;  // GPEs enabled for run time
    u8 enable_for_wake; // GPEs in the wake mask
    u8 enable_mask;     // what the enable register holds now
};

// How a GPE is dispatched.
enum gpe_dispatch : u8 { DISPATCH_NONE, DISPATCH_METHOD, DISPATCH_HANDLER, DISPATCH_NOTIFY };

struct gpe_event {
    u8 dispatch;
    u8 level;          // level-triggered (_Lxx, or a level handler)
    u8 runtime_count;  // acpi_enable_gpe references
    u8 wake;           // used for wake-up: not enabled by acpi_update_all_gpes
    u8 method_pending; // a method or handler is running; re-enable after it
    acpi_handle method;
    acpi_gpe_handler handler;
    void *context;
    acpi_handle notify_device; // DISPATCH_NOTIFY: who gets Notify(0x2)
    u32 dispatched;            // counted dispatches
};

// Largest GPE number plus one across both FADT blocks.
constexpr u32 MAX_GPES = 256;

// Set up by acpi_hw_init from acpi_gbl_FADT.
struct hw_state {
    acpi_generic_address pm1a_status, pm1b_status;
    acpi_generic_address pm1a_enable, pm1b_enable;
    acpi_generic_address pm1a_control, pm1b_control;
    acpi_generic_address pm2_control;
    acpi_spinlock hardware_lock; // PM1 read-modify-write
    acpi_spinlock gpe_lock;      // the GPE tables and registers
    bool ready;
};

extern hw_state hw;

// Splits the FADT's blocks into their registers (once; later calls
// re-read the FADT, which host tests replace between cases).
acpi_status hw_init(void);
// Forget everything (host tests, acpi_terminate).
void hw_reset(void);

// PM1 register read (a and b ORed) and write (both); status registers
// are write-one-to-clear.
acpi_status read_pm1(pm1_reg reg, u32 *value);
acpi_status write_pm1(pm1_reg reg, u32 value);
// Clears every PM1 status bit and every GPE status bit.
acpi_status clear_acpi_status(void);

// GPE side, called by the SCI handler.
u32 gpe_detect(void);
acpi_status gpe_init(void);
void gpe_reset(void);
// Writes every register's wake mask into its enable register (and
// nothing else): the state entered for sleeping.
acpi_status enable_all_wakeup_gpes(void);
// Disables and clears every GPE in hardware (bookkeeping kept).
acpi_status hw_disable_all_gpes(void);

// Fixed events.
u32 fixed_event_detect(void);
acpi_status fixed_event_init(void);
void events_reset(void);

// The global event handler, if any.
void global_event(u32 type, acpi_handle device, u32 number);

// Counters bumped from interrupt context on any CPU.
inline void count(u32 *c) { __atomic_fetch_add(c, 1u, __ATOMIC_RELAXED); }

} // namespace acpi_hw
