// Hibernation: the memory image written to the resume swap area and the
// machine powered down; the next boot finds the image and jumps into it.
//
// hibernate(), resume at boot (software_resume) and an open snapshot
// device exclude one another through one token, snapshot_device_available
// (1: free), besides the system-sleep lock pm_mutex.
#pragma once

#include <tovix/atomic.h>
#include <tovix/types.h>

// Platform hooks, supplied by the firmware glue; used only in the platform
// mode.  Every hook but `recover` is required.
struct platform_hibernation_ops {
    int (*begin)(void);
    void (*end)(void);
    int (*pre_snapshot)(void);
    void (*finish)(void);
    int (*prepare)(void);
    int (*enter)(void);
    void (*leave)(void);
    int (*pre_restore)(void);
    void (*restore_cleanup)(void);
    void (*recover)(void);
};

// How the machine goes down once the image is written (/sys/power/disk).
enum {
    HIBERNATION_INVALID = 0,
    HIBERNATION_PLATFORM = 1,
    HIBERNATION_SHUTDOWN = 2,
    HIBERNATION_REBOOT = 3,
    HIBERNATION_SUSPEND = 4,
    __HIBERNATION_AFTER_LAST = 5,
};
constexpr int HIBERNATION_MAX = __HIBERNATION_AFTER_LAST - 1;
constexpr int HIBERNATION_FIRST = HIBERNATION_INVALID + 1;

constexpr int RESUME_FILE_MAX = 256;

extern "C" {

// ---- State, shared with the snapshot device and the tests.
extern int hibernation_mode;
// 1 in the kernel that has just made an image; 0 in one just restored (it
// lives in the nosave section, so an image never carries it).
extern int in_suspend;
// The freezer test level ended a hibernation early.
extern bool freezer_test_done;
// Hibernation, resume and the snapshot device: one at a time.
extern atomic_t snapshot_device_available;
// Take the token (true when it was free) and give it back.
bool hibernate_acquire(void);
void hibernate_release(void);

// Boot options and /sys/power/resume.
extern char resume_file[RESUME_FILE_MAX];
extern int resume_delay;
extern bool resume_wait;
extern bool noresume;
extern bool nohibernate;
extern bool nocompress;

// ---- Operations.
void hibernation_set_ops(const struct platform_hibernation_ops *ops);
// 0 after a complete cycle (image written and later restored, or a test
// level reached), else a negative error.
int hibernate(void);
bool hibernation_available(void);
bool system_entering_hibernation(void);
// Makes the image; returns in the hibernating kernel (in_suspend 1) and
// again in the restored one (in_suspend 0).
int hibernation_snapshot(int platform_mode);
// Jumps into a loaded image; returns only on failure.
int hibernation_restore(int platform_mode);
// The platform power-down; -ENOSYS without hooks, else returns only on
// failure.
int hibernation_platform_enter(void);
// Looks for an image on the resume device and restores it (late at boot,
// and from /sys/power/resume).
int software_resume(void);
// Logs and busy-waits five seconds (the test levels).
void hibernation_debug_sleep(void);

// A device number for a root-device or resume-device string, 0 if none:
// "/dev/NAME[PART]", "MAJOR:MINOR", a hexadecimal user-encoded number, or
// "PARTUUID=UUID[/PARTNROFF=N]".
dev_t name_to_dev_t(const char *name);

} // extern "C"
