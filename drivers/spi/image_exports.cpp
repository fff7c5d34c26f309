// The image's services that SPI controller and device drivers built as
// modules link against and that nothing else exports yet.  Exporting here
// keeps the owners' files untouched; an owner that exports one of these
// itself takes it over (and the line here goes).
#include <tovix/device.h>
#include <tovix/export.h>
#include <tovix/platform_device.h>
#include <tovix/pm_runtime.h>
#include <tovix/scatterlist.h>
#include <tovix/timer.h>

// The device model and platform devices.
EXPORT_SYMBOL(get_device);
EXPORT_SYMBOL(put_device);
EXPORT_SYMBOL(devm_kmalloc);
EXPORT_SYMBOL(platform_device_register_full);
EXPORT_SYMBOL(platform_device_unregister);

// Runtime power management.
EXPORT_SYMBOL(pm_runtime_enable);
EXPORT_SYMBOL(__pm_runtime_disable);

// Timers, and the scatter lists DMA mappings are made of.
EXPORT_SYMBOL(init_timer_key);
EXPORT_SYMBOL(mod_timer);
EXPORT_SYMBOL(del_timer_sync);
EXPORT_SYMBOL(sg_next);
