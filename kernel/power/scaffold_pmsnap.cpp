// Stand-ins for what other parts of the power-management work provide,
// until their code is merged.

#include "power.h"

#include <tovix/printk.h>
#include <tovix/x86/suspend.h>

extern "C" {

struct saved_context saved_context;                                    // SCAFFOLD
unsigned long saved_context_esp, saved_context_ebx, saved_context_ebp; // SCAFFOLD
unsigned long saved_context_esi, saved_context_edi, saved_context_eflags; // SCAFFOLD

void swsusp_show_speed(ktime_t, ktime_t, unsigned int nr_pages, const char *msg) // SCAFFOLD
{                                                                                 // SCAFFOLD
    printk(KERN_INFO "PM: %s %u kbytes\n", msg, nr_pages * 4);                    // SCAFFOLD
}                                                                                 // SCAFFOLD

} // extern "C"
