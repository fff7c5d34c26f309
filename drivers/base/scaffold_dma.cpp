// Exports the DMA test engine module links against, which other branches
// export in their own files (the platform bus's and the SPI area's); the
// copies here go when those branches are merged.
#include <tovix/export.h>
#include <tovix/platform_device.h>
#include <tovix/timer.h>

EXPORT_SYMBOL(__platform_driver_register); // SCAFFOLD
EXPORT_SYMBOL(platform_driver_unregister); // SCAFFOLD
EXPORT_SYMBOL(platform_device_register_full); // SCAFFOLD
EXPORT_SYMBOL(platform_device_unregister); // SCAFFOLD
EXPORT_SYMBOL(init_timer_key); // SCAFFOLD
EXPORT_SYMBOL(mod_timer); // SCAFFOLD
EXPORT_SYMBOL(del_timer_sync); // SCAFFOLD
