// Host stand-ins for what the fault reports call outside the portable
// code: the architecture's stack walk, register dump and trap-instruction
// test, the console calls of the oops-printing state, and the delay loop.
// Each leaves a mark in the printk log or a counter the tests can read.
#include <string>

#include "host_support.h"

#include <tovix/bug.h>
#include <tovix/console.h>
#include <tovix/delay.h>
#include <tovix/nmi.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/x86/stacktrace.h>

namespace {
int g_udelay_calls;
int g_unblank_calls;
int g_klogd_wakeups;
void (*g_show_stack_hook)();
} // namespace

int host_udelay_calls() { return g_udelay_calls; }
int host_console_unblank_calls() { return g_unblank_calls; }
int host_klogd_wakeups() { return g_klogd_wakeups; }
// Runs once inside the next stack dump, after its trace.
void host_set_show_stack_hook(void (*hook)()) { g_show_stack_hook = hook; }
void host_reset_diag_counters()
{
    g_udelay_calls = g_unblank_calls = g_klogd_wakeups = 0;
    g_show_stack_hook = nullptr;
}

extern "C" {

void show_stack(task_struct *, unsigned long *)
{
    host_printk_log() += "<stack trace>\n";
    if (auto hook = g_show_stack_hook) {
        g_show_stack_hook = nullptr;
        hook();
    }
}

void show_regs(pt_regs *) { host_printk_log() += "<registers>\n"; }

// No lockup detector watches the host program.
void touch_nmi_watchdog(void) {}
void touch_softlockup_watchdog(void) {}

// The host has no kernel addresses: any readable address holding ud2.
int is_valid_bugaddr(unsigned long addr)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(addr);
    return addr && p[0] == 0x0f && p[1] == 0x0b;
}

void dump_stack_print_info(const char *log_lvl)
{
    printk("%sCPU: 0 PID: 0 Comm: host %s\n", log_lvl, print_tainted());
}

void console_unblank(void) { ++g_unblank_calls; }
void wake_up_klogd(void) { ++g_klogd_wakeups; }
void __udelay(unsigned long) { ++g_udelay_calls; }

} // extern "C"
