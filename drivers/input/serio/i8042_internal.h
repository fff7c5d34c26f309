// Private to the i8042 driver: the controller logic in i8042_core.cpp and
// what it needs from the hardware and the rest of the driver.  Register
// access goes through the four functions below so that the host tests can
// put a scripted register file behind them; the kernel's are port I/O
// (i8042_io.cpp).  Callers of everything here hold `i8042_lock`, except
// the panic blink, which runs with the system stopped.
#pragma once

#include <tovix/i8042.h>
#include <tovix/serio.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

extern "C" {
// ---- hardware (i8042_io.cpp, or the host tests' register file)
unsigned char i8042_read_data(void);
unsigned char i8042_read_status(void);
void i8042_write_data(unsigned char val);
void i8042_write_command(unsigned char val);
// A short pause between polls (microseconds), and the tick counter used
// to date multiplexed bytes.
void i8042_delay_us(unsigned int us);
unsigned long i8042_ticks(void);

// ---- options (boot parameters "i8042.*")
extern bool i8042_nokbd, i8042_noaux, i8042_nomux, i8042_unlock, i8042_reset, i8042_direct, i8042_dumbkbd,
    i8042_noloop, i8042_notimeout, i8042_dritek, i8042_nopnp, i8042_debug;

// ---- controller state
extern unsigned char i8042_ctr, i8042_initial_ctr;
extern bool i8042_mux_present;
extern unsigned char i8042_suppress_kbd_ack;
extern unsigned char i8042_last_mux_status;
extern unsigned long i8042_last_mux_time;
extern bool (*i8042_platform_filter)(unsigned char data, unsigned char str, struct serio *serio);

// ---- core operations (i8042_core.cpp)
int i8042_wait_read(void);
int i8042_wait_write(void);
int __i8042_command(unsigned char *param, int command);
int i8042_flush(void);
int i8042_controller_selftest(void);
int i8042_set_mux_mode(bool multiplex, unsigned char *mux_version);
long i8042_panic_blink_core(int state);

// ---- controller programming (i8042_ctl.cpp); each command takes i8042_lock
extern spinlock_t i8042_lock;
int i8042_locked_flush(void);
int i8042_write_ctr(void);
int i8042_enable_kbd_port(void);
int i8042_enable_aux_port(void);
int i8042_enable_mux_ports(void);
// Reads the command byte until two reads agree, keeps it as the initial
// one, and writes it back with the keyboard port off (and translation
// off where the firmware left it off, or with `direct`).
int i8042_controller_init(void);
// Both ports off, multiplexer left, self-test when asked, initial byte back.
void i8042_controller_reset(bool force_reset);
// Turns the auxiliary port on or off and polls the command byte for it.
int i8042_toggle_aux(bool on);
int i8042_check_mux(void);

// ---- machine quirks (i8042_dmi.cpp)
bool i8042_dmi_nopnp(void);
bool i8042_dmi_laptop(void);
void i8042_apply_dmi_quirks(void);
}

// Where a received byte goes: port 0 keyboard, 1 auxiliary, 2-5 the
// multiplexed auxiliary ports; its serio flags.
struct i8042_byte {
    unsigned char str;
    unsigned char data;
    int port_no;
    unsigned int dfl;
};

// Reads one waiting byte and decides its port and flags; false when the
// output buffer was empty.
bool i8042_read_classified(struct i8042_byte *b);
// Whether a keyboard byte is the driver's own traffic (acknowledgements
// after a panic blink) or swallowed by the platform filter.
bool i8042_filter(const struct i8042_byte *b, struct serio *serio);

// Holds i8042_lock with interrupts off for the scope.
struct i8042_lock_guard {
    unsigned long flags;
    i8042_lock_guard() { spin_lock_irqsave(&i8042_lock, flags); }
    ~i8042_lock_guard() { spin_unlock_irqrestore(&i8042_lock, flags); }
    i8042_lock_guard(const i8042_lock_guard &) = delete;
    i8042_lock_guard &operator=(const i8042_lock_guard &) = delete;
};

// What Plug and Play found for the controller, and the fix-ups applied to
// it before use (each fix-up logs its warning).
struct i8042_pnp_findings {
    bool kbd_found, aux_found;
    unsigned long data_reg, command_reg;  // 0 when not described
    int kbd_irq, aux_irq;                 // 0 when not described
    char kbd_name[32], aux_name[32];
};
struct i8042_pnp_result {
    unsigned long data_reg, command_reg;
    int kbd_irq, aux_irq;
    bool noaux;   // the auxiliary port counts as disabled
    bool busted;  // some finding was replaced by a default
};
// Applies the checks; `nokbd` / `noaux` are the options in force.
struct i8042_pnp_result i8042_pnp_check(const struct i8042_pnp_findings *f, bool nokbd, bool noaux);

constexpr unsigned long I8042_DATA_REG_DEFAULT = 0x60;
constexpr unsigned long I8042_COMMAND_REG_DEFAULT = 0x64;
constexpr int I8042_KBD_IRQ_DEFAULT = 1;
constexpr int I8042_AUX_IRQ_DEFAULT = 12;
