// Firmware images for drivers: asked for by file name, read from
// /lib/firmware (and the other directories of the search path), or handed
// in by user space through a loader device of class "firmware" when the
// file is not there.  Requests for one name share one read-only buffer.
#pragma once

#include <tovix/gfp.h>
#include <tovix/types.h>

struct device;
struct module;
struct page;

// What the caller gets; read-only.
struct firmware {
    size_t size;
    const u8 *data;
    struct page **pages;
    // The shared buffer, or null.
    void *priv;
};

// request_firmware_nowait's uevent argument.
#define FW_ACTION_NOHOTPLUG 0
#define FW_ACTION_HOTPLUG 1

extern "C" {
// Blocks; 0 with the image in *fw, else an error and null in *fw.  Falls
// back to user space when the file cannot be read.
int request_firmware(const struct firmware **fw, const char *name, struct device *device);
// The file only: no user-space fallback.
int request_firmware_direct(const struct firmware **fw, const char *name, struct device *device);
// Queued: cont(fw or null, context) runs from the system workqueue.
int request_firmware_nowait(struct module *module, bool uevent, const char *name, struct device *device, gfp_t gfp,
                            void *context, void (*cont)(const struct firmware *fw, void *context));
void release_firmware(const struct firmware *fw);
}
