// The least data-acquisition core "mevolo": drivers, devices, subdevices,
// instructions, command tests and an asynchronous sample buffer, with the
// user interface of <uapi/tovix/mevolo.h>.
#pragma once

#include <tovix/types.h>
#include <tovix/spinlock_types.h>
#include <uapi/tovix/mevolo.h>

struct module;
struct mevolo_device;
struct mevolo_subdevice;

#define MEVOLO_SUBD_UNUSED 0
#define MEVOLO_SUBD_DIO    5

#define SDF_READABLE 0x00010000
#define SDF_WRITABLE 0x00020000

struct mevolo_krange {
    int min; // micro-units
    int max;
    unsigned int flags;
};

struct mevolo_lrange {
    int length;
    struct mevolo_krange range[1];
};

struct mevolo_devconfig;

struct mevolo_driver {
    struct mevolo_driver *next;
    const char *driver_name;
    struct module *module;
    int (*attach)(struct mevolo_device *dev, struct mevolo_devconfig *it);
    void (*detach)(struct mevolo_device *dev);
};

#define MEVOLO_ASYNC_SAMPLES 64

// The asynchronous buffer of a subdevice.  Samples put with mevolo_buf_put
// become readable with the events of the next mevolo_event.  [tail,
// delivered) is readable, [delivered, head) waits for its event.
struct mevolo_async {
    spinlock_t lock;        // taken with interrupts disabled: writers run in interrupts
    unsigned int events;    // pending, delivered by mevolo_event
    unsigned int head, tail, delivered;
    unsigned int overruns;  // samples dropped on a full buffer
    struct mevolo_sample buf[MEVOLO_ASYNC_SAMPLES];
};

struct mevolo_subdevice {
    struct mevolo_device *device;
    int type;
    int n_chan;
    int subdev_flags;
    int len_chanlist;
    void *private_data;
    struct mevolo_async *async;
    unsigned int maxdata;
    unsigned int io_bits;  // one bit per channel, 1 = output
    unsigned int state;    // output values, one bit per channel
    const struct mevolo_lrange *range_table;
    int (*insn_bits)(struct mevolo_device *dev, struct mevolo_subdevice *s,
                     struct mevolo_insn *insn, unsigned int *data);
    int (*insn_config)(struct mevolo_device *dev, struct mevolo_subdevice *s,
                       struct mevolo_insn *insn, unsigned int *data);
    int (*do_cmdtest)(struct mevolo_device *dev, struct mevolo_subdevice *s, struct mevolo_cmd *cmd);
    int (*do_cmd)(struct mevolo_device *dev, struct mevolo_subdevice *s);
    int (*cancel)(struct mevolo_device *dev, struct mevolo_subdevice *s);
};

#define MEVOLO_MAX_REGIONS 32

struct mevolo_device {
    struct mevolo_driver *driver;
    const char *board_name;
    struct device *class_dev;   // for messages
    void *private_data;
    int n_subdevices;
    struct mevolo_subdevice *subdevices;
    int attached;
    int n_regions;              // the I/O ranges this device holds
    unsigned long region_start[MEVOLO_MAX_REGIONS];
    unsigned long region_len[MEVOLO_MAX_REGIONS];
};

extern "C" {
extern const struct mevolo_lrange range_unipolar5;

int mevolo_driver_register(struct mevolo_driver *driver);
void mevolo_driver_unregister(struct mevolo_driver *driver);
int mevolo_alloc_subdevices(struct mevolo_device *dev, int num_subdevices);
// 0 when the ports are now the device's, non-zero when they are not available.
int __mevolo_request_region(struct mevolo_device *dev, unsigned long start, unsigned long len);
// Releases a range taken by __mevolo_request_region.
void mevolo_release_region(struct mevolo_device *dev, unsigned long start, unsigned long len);
void *mevolo_alloc_spriv(struct mevolo_subdevice *s, size_t size);
unsigned int mevolo_dio_update_state(struct mevolo_subdevice *s, unsigned int *data);
int mevolo_dio_insn_config(struct mevolo_device *dev, struct mevolo_subdevice *s,
                           struct mevolo_insn *insn, unsigned int *data, unsigned int mask);
unsigned int mevolo_buf_put(struct mevolo_subdevice *s, unsigned short sample);
void mevolo_event(struct mevolo_device *dev, struct mevolo_subdevice *s);

// For the core's own device file: frees what mevolo_alloc_subdevices and
// mevolo_alloc_spriv gave the device.
void mevolo_free_subdevices(struct mevolo_device *dev);
// Moves up to max delivered records of the device's subdevices, in
// subdevice order, to out; returns how many.
int mevolo_take_samples(struct mevolo_device *dev, struct mevolo_sample *out, int max);
}
