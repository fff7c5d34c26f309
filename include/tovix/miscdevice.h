// The misc registry: a driver that offers one character device takes a
// minor of major 10 instead of a major of its own.  It registers a
// `miscdevice` (usually static) with a fixed minor or MISC_DYNAMIC_MINOR;
// the registry makes the node in the class "misc" and hands every open of
// that minor to the device's operations, with the `miscdevice` in the
// file's private_data when the device has an open routine.
//
// Dynamic minors come from 63 downward.  Registration, deregistration and
// opens are serialised by one mutex; all of them may sleep.
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>

struct device;
struct file_operations;
struct seq_operations;

constexpr unsigned int MISC_MAJOR = 10;

// Fixed minors of this system's misc devices.
constexpr int PSMOUSE_MINOR = 1;
constexpr int WATCHDOG_MINOR = 130;
constexpr int AGPGART_MINOR = 175;
constexpr int MICROCODE_MINOR = 184;
constexpr int MCELOG_MINOR = 227;
constexpr int HPET_MINOR = 228;
constexpr int SNAPSHOT_MINOR = 231;
// Asks for a minor from the dynamic range.
constexpr int MISC_DYNAMIC_MINOR = 255;

struct miscdevice {
    int minor;
    const char *name;
    const struct file_operations *fops;
    struct list_head list;
    struct device *parent;
    struct device *this_device;
    const char *nodename; // path below /dev when it differs from name
    umode_t mode;         // node permissions; 0 takes the default
};

extern "C" {
// 0, -EBUSY (minor taken, or no dynamic minor left) or the node's error.
int misc_register(struct miscdevice *misc);
// 0, or -EINVAL (with a warning) for a device that is not registered.
int misc_deregister(struct miscdevice *misc);

// The /proc/misc listing: "%3i %s\n" per device, newest first.
extern const struct seq_operations misc_seq_ops;
}
