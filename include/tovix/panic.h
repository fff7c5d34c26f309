// The last-resort paths: panic, the oops bracketing, and the taint mask
// that records events which make later bug reports less trustworthy.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>

struct atomic_notifier_head;

// Taint flags: bit numbers in `tainted_mask`, printed in this order.
#define TAINT_FORCED_MODULE 1         // F
#define TAINT_CPU_OUT_OF_SPEC 2       // S
#define TAINT_FORCED_RMMOD 3          // R
#define TAINT_MACHINE_CHECK 4         // M
#define TAINT_BAD_PAGE 5              // B
#define TAINT_USER 6                  // U
#define TAINT_DIE 7                   // D
#define TAINT_OVERRIDDEN_ACPI_TABLE 8 // A
#define TAINT_WARN 9                  // W
#define TAINT_CRAP 10                 // C
#define TAINT_FIRMWARE_WORKAROUND 11  // I
#define TAINT_OOT_MODULE 12           // O
#define TAINT_UNSIGNED_MODULE 13      // E

// Whether the event behind a taint leaves lock debugging trustworthy.
enum lockdep_ok {
    LOCKDEP_STILL_OK,
    LOCKDEP_NOW_UNRELIABLE,
};

extern "C" {
extern unsigned long tainted_mask;
// Seconds until a panic reboots: > 0 after a countdown, < 0 at once, 0 never.
extern int panic_timeout;
extern int panic_on_oops;
// Seconds between the reports of oopses on several CPUs; 0: no pause.
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;
// Set by a keyboard-LED driver: lights on (state 1) or off, returns the
// milliseconds it spent.
extern long (*panic_blink)(int state);
// Called with (0, the panic message).
extern struct atomic_notifier_head panic_notifier_list;

__noreturn __cold __printf(1, 2) void panic(const char *fmt, ...);

void add_taint(unsigned flag, enum lockdep_ok lockdep_ok);
int test_taint(unsigned flag);
unsigned long get_taint(void);
// "Not tainted", or "Tainted: " and one letter (or blank) per flag.
const char *print_tainted(void);

// Bracket the report of an oops.
void oops_enter(void);
void oops_exit(void);
// False while another CPU's oops report has the floor.
int oops_may_print(void);
void print_oops_end_marker(void);
int init_oops_id(void);
}
