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


int dpm_prepare(pm_message_t) { return -ENOSYS; } // SCAFFOLD
int dpm_suspend(pm_message_t) { return -ENOSYS; } // SCAFFOLD
void dpm_resume(pm_message_t) {} // SCAFFOLD
void dpm_complete(pm_message_t) {} // SCAFFOLD



int swsusp_arch_suspend(void) { return -ENOSYS; } // SCAFFOLD
int swsusp_arch_resume(void) { return -ENOSYS; } // SCAFFOLD
int restore_highmem(void) { return 0; } // SCAFFOLD
void swsusp_free(void) {} // SCAFFOLD
int hibernate_preallocate_memory(void) { return -ENOSYS; } // SCAFFOLD
int create_basic_memory_bitmaps(void) { return -ENOSYS; } // SCAFFOLD
void free_basic_memory_bitmaps(void) {} // SCAFFOLD
int snapshot_read_next(struct snapshot_handle *) { return 0; } // SCAFFOLD
int snapshot_write_next(struct snapshot_handle *) { return -ENOSYS; } // SCAFFOLD
void snapshot_write_finalize(struct snapshot_handle *) {} // SCAFFOLD
int snapshot_image_loaded(struct snapshot_handle *) { return 0; } // SCAFFOLD
unsigned long snapshot_get_image_size(void) { return 0; } // SCAFFOLD

dev_t swsusp_resume_device; // SCAFFOLD
sector_t swsusp_resume_block; // SCAFFOLD
int swsusp_write(unsigned int) { return -ENOSYS; } // SCAFFOLD
int swsusp_read(unsigned int *) { return -ENOSYS; } // SCAFFOLD
int swsusp_check(void) { return -ENODEV; } // SCAFFOLD
void swsusp_close(fmode_t) {} // SCAFFOLD
int swsusp_unmark(void) { return 0; } // SCAFFOLD
int swsusp_swap_in_use(void) { return 0; } // SCAFFOLD
sector_t alloc_swapdev_block(int) { return 0; } // SCAFFOLD
void free_all_swap_pages(int) {} // SCAFFOLD

} // extern "C"
