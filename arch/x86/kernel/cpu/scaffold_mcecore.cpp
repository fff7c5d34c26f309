// Stand-ins for the machine-check functions other files of the team
// provide, until their code is merged.
#include <tovix/errno.h>
#include <tovix/workqueue.h>
#include <tovix/x86/mce.h>

extern "C" {

__attribute__((weak)) int apei_write_mce(struct mce *) { return -ENODEV; }   // SCAFFOLD
__attribute__((weak)) ssize_t apei_read_mce(struct mce *, u64 *) { return -ENODEV; } // SCAFFOLD
__attribute__((weak)) ssize_t apei_check_mce(void) { return 0; }             // SCAFFOLD
__attribute__((weak)) int apei_clear_mce(u64) { return -ENODEV; }            // SCAFFOLD
__attribute__((weak)) char mce_helper[128];                                   // SCAFFOLD
__attribute__((weak)) struct work_struct mce_trigger_work;                    // SCAFFOLD

} // extern "C"
