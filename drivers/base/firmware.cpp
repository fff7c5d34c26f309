// /sys/firmware: the directory under which the firmware's own tables
// (DMI, the memory map) are shown.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kobject.h>

#include "base.h"

extern "C" {

struct kobject *firmware_kobj;

int __init firmware_init(void)
{
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    return firmware_kobj ? 0 : -ENOMEM;
}

} // extern "C"
