// Temporary stand-ins for what other parts of power management provide,
// until their code is merged.  Every answer is "nothing there".
#include <tovix/errno.h>
#include <tovix/mutex.h>
#include <tovix/pm.h>
#include <tovix/pm_wakeup.h>
#include <tovix/suspend.h>
#include <tovix/sysfs.h>
#include <tovix/x86/suspend.h>

#include "power.h"
#include "swap.h"

extern "C" {





int swsusp_arch_suspend(void) { return -ENOSYS; } // SCAFFOLD
int swsusp_arch_resume(void) { return -ENOSYS; } // SCAFFOLD
int restore_highmem(void) { return 0; } // SCAFFOLD
void swsusp_free(void) {} // SCAFFOLD
int hibernate_preallocate_memory(void) { return -ENOSYS; } // SCAFFOLD
int create_basic_memory_bitmaps(void) { return -ENOSYS; } // SCAFFOLD
void free_basic_memory_bitmaps(void) {} // SCAFFOLD


} // extern "C"
