// Silicon Labs C2 two-wire programming interface, bit-banged over a board
// driver's pin operations.  A board driver registers a port with
// c2port_device_register; the module "core" speaks the protocol and
// publishes the port as class device "c2port%d".
#pragma once

#include <tovix/types.h>
#include <tovix/mutex.h>

struct device;
struct c2port_device;

// Supplied by the board driver; must outlive the port.
struct c2port_ops {
    u16 block_size;                                       // flash block size in bytes
    u16 blocks_num;                                       // number of flash blocks
    void (*access)(struct c2port_device *dev, int status); // 1 connect, 0 disconnect the host lines
    void (*c2d_dir)(struct c2port_device *dev, int dir);   // 0 drive, 1 input
    int (*c2d_get)(struct c2port_device *dev);             // 0 or non-zero
    void (*c2d_set)(struct c2port_device *dev, int status);
    void (*c2ck_set)(struct c2port_device *dev, int status);
};

struct c2port_device {
    unsigned int access : 1;       // the interface is enabled
    unsigned int flash_access : 1; // flash programming is enabled
    int id;                        // port number from the index allocator
    char name[32];                 // names are shorter than 32 characters
    struct c2port_ops *ops;
    struct mutex mutex;            // serialises transactions and flag changes
    struct device *dev;
    void *private_data;            // the board driver's; never touched here
};

extern "C" {
struct c2port_device *c2port_device_register(char *name, struct c2port_ops *ops, void *devdata);
void c2port_device_unregister(struct c2port_device *dev);
}
