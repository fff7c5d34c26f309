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

DEFINE_MUTEX(pm_mutex); // SCAFFOLD
void lock_system_sleep(void) { mutex_lock(&pm_mutex); } // SCAFFOLD
void unlock_system_sleep(void) { mutex_unlock(&pm_mutex); } // SCAFFOLD
int pm_test_level; // SCAFFOLD
int pm_prepare_console(void) { return 1; } // SCAFFOLD
void pm_restore_console(void) {} // SCAFFOLD
int freeze_processes(void) { return -ENOSYS; } // SCAFFOLD
void thaw_processes(void) {} // SCAFFOLD
int freeze_kernel_threads(void) { return -ENOSYS; } // SCAFFOLD
void thaw_kernel_threads(void) {} // SCAFFOLD
int suspend_devices_and_enter(suspend_state_t) { return -ENOSYS; } // SCAFFOLD
int pm_sysfs_add_group(const struct attribute_group *) { return 0; } // SCAFFOLD

int dpm_prepare(pm_message_t) { return -ENOSYS; } // SCAFFOLD
int dpm_suspend(pm_message_t) { return -ENOSYS; } // SCAFFOLD
void dpm_resume(pm_message_t) {} // SCAFFOLD
void dpm_complete(pm_message_t) {} // SCAFFOLD
int dpm_suspend_start(pm_message_t) { return -ENOSYS; } // SCAFFOLD
void dpm_resume_end(pm_message_t) {} // SCAFFOLD
int dpm_suspend_end(pm_message_t) { return -ENOSYS; } // SCAFFOLD
void dpm_resume_start(pm_message_t) {} // SCAFFOLD

bool events_check_enabled; // SCAFFOLD
bool pm_wakeup_pending(void) { return false; } // SCAFFOLD


unsigned long image_size; // SCAFFOLD
unsigned long reserved_size; // SCAFFOLD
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
