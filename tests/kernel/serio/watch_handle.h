// The handle a test's input handler opens on a device it matched, only to
// see the device's events, and its release.
#pragma once

#include <tovix/errno.h>
#include <tovix/input.h>
#include <tovix/slab.h>

inline int watch_connect(struct input_handler *handler, struct input_dev *dev, const char *name)
{
    auto *handle = static_cast<struct input_handle *>(kzalloc(sizeof(struct input_handle), GFP_KERNEL_CTX));
    if (!handle)
        return -ENOMEM;
    handle->dev = dev;
    handle->handler = handler;
    handle->name = name;
    int err = input_register_handle(handle);
    if (!err) {
        err = input_open_device(handle);
        if (!err)
            return 0;
        input_unregister_handle(handle);
    }
    kfree(handle);
    return err;
}

inline void watch_disconnect(struct input_handle *handle)
{
    input_close_device(handle);
    input_unregister_handle(handle);
    kfree(handle);
}
