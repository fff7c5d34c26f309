// The image's services that the C2 port core, the mevolo core and their
// test boards link against and that nothing else exports yet.  Exporting
// here keeps the owners' files untouched; an owner that exports one of
// these itself takes it over (and the line here goes).
#include <tovix/device.h>
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/idr.h>
#include <tovix/miscdevice.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/preempt.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

// The preemption thunk (assembly) that inlined preemption points call.
extern "C" void ___preempt_schedule(void);

// Allocation, locking and preemption, as the inline helpers expand.
EXPORT_SYMBOL(kmem_cache_alloc);
EXPORT_SYMBOL(kmalloc_caches);
EXPORT_SYMBOL(__mutex_init);
EXPORT_SYMBOL(__preempt_count);
EXPORT_SYMBOL(preempt_count_sub);
EXPORT_SYMBOL(___preempt_schedule);

// Text.
EXPORT_SYMBOL(sprintf);
EXPORT_SYMBOL(sscanf);
EXPORT_SYMBOL(strcmp);

// The device model, the index allocator, misc devices and modules.
EXPORT_SYMBOL(__class_create);
EXPORT_SYMBOL(class_destroy);
EXPORT_SYMBOL(device_create);
EXPORT_SYMBOL(device_unregister);
EXPORT_SYMBOL(device_create_bin_file);
EXPORT_SYMBOL(device_remove_bin_file);
EXPORT_SYMBOL(idr_alloc);
EXPORT_SYMBOL(idr_preload);
EXPORT_SYMBOL(idr_remove);
EXPORT_SYMBOL(misc_register);
EXPORT_SYMBOL(misc_deregister);
EXPORT_SYMBOL(noop_llseek);
EXPORT_SYMBOL(try_module_get);
EXPORT_SYMBOL(module_put);
