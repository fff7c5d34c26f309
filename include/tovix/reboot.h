// Stopping the machine: the reboot notifier chain, the orderly restart,
// halt and power-off sequences, the emergency restart, Ctrl-Alt-Del, the
// "reboot=" choices and the architecture's machine operations behind them.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>
#include <uapi/tovix/reboot.h>

#ifndef __user
#define __user
#endif

struct notifier_block;
struct pid;
struct pt_regs;

// Events of the reboot notifier chain; the restart event's data is the
// command string or NULL.
constexpr unsigned long SYS_DOWN = 1;
constexpr unsigned long SYS_RESTART = SYS_DOWN;
constexpr unsigned long SYS_HALT = 2;
constexpr unsigned long SYS_POWER_OFF = 3;

enum reboot_mode {
    REBOOT_COLD = 0,
    REBOOT_WARM,
    REBOOT_HARD,
    REBOOT_SOFT,
    REBOOT_GPIO,
};

// The reset methods, by the letter "reboot=" names them with.
enum reboot_type {
    BOOT_TRIPLE = 't',
    BOOT_KBD = 'k',
    BOOT_BIOS = 'b',
    BOOT_ACPI = 'a',
    BOOT_EFI = 'e',
    BOOT_CF9_FORCE = 'p',
    BOOT_CF9_SAFE = 'q',
};

// The architecture's ways of stopping; a platform may replace them.
struct machine_ops {
    void (*restart)(char *cmd);
    void (*halt)(void);
    void (*power_off)(void);
    void (*shutdown)(void);
    void (*crash_shutdown)(struct pt_regs *regs);
    void (*emergency_restart)(void);
};

extern "C" {

// "reboot=" (kernel/reboot.cpp); read by the architecture's restart.
extern enum reboot_mode reboot_mode;
extern enum reboot_type reboot_type;
extern int reboot_default;
extern int reboot_cpu;
extern int reboot_force;

// Ctrl-Alt-Del: 1 restarts at once, 0 sends SIGINT to `cad_pid` (init).
extern int C_A_D;
extern struct pid *cad_pid;
// The orderly power-off's command ("poweroff_cmd" under /proc/sys/kernel).
constexpr unsigned POWEROFF_CMD_LEN = 256;
extern char poweroff_cmd[POWEROFF_CMD_LEN];

// The platform's power-off routine and what runs just before it; none
// unless a driver sets them.
extern void (*pm_power_off)(void);
extern void (*pm_power_off_prepare)(void);

// "reboot=": sets the mode, type, CPU and force choices item by item and
// clears `reboot_default`; 1, or 0 when a CPU number does not parse.
int reboot_setup(char *str);

int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);

// The orderly sequences: notifiers, device shutdown, one CPU, then the
// platform.  None returns.
void kernel_restart_prepare(char *cmd);
__noreturn void kernel_restart(char *cmd);
__noreturn void kernel_halt(void);
__noreturn void kernel_power_off(void);
void migrate_to_reboot_cpu(void);

// Restarts at once through the platform (no notifiers, no device
// shutdown): for panic and sysrq.
void emergency_restart(void);
// Queues the power-off command; force powers off when it cannot start.
int orderly_poweroff(bool force);
// The keyboard's three-finger salute.
void ctrl_alt_del(void);

long sys_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg);

// ---- the architecture (arch/x86/kernel/reboot.cpp)
extern struct machine_ops machine_ops;
void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
void machine_shutdown(void);
void machine_crash_shutdown(struct pt_regs *regs);
void machine_emergency_restart(void);

void native_machine_restart(char *cmd);
void native_machine_halt(void);
void native_machine_power_off(void);
void native_machine_shutdown(void);
void native_machine_crash_shutdown(struct pt_regs *regs);
void native_machine_emergency_restart(void);

// The firmware's restart from real mode; never returns.
__noreturn void machine_real_restart(unsigned int type);
// The board fix-ups run before the keyboard-controller reset.
void mach_reboot_fixups(void);
// The firmware's own reset method; does nothing without ACPI.
void acpi_reboot(void);

} // extern "C"
