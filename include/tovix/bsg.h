// bsg: a character device per request queue through which programs send
// SCSI commands in version-4 headers, synchronously (SG_IO) or by writing
// headers and reading the completed ones back.  bsg_mutex serialises
// registration, unregistration, opening and the last release; each open
// device's lock (interrupts off) guards its command lists and counters,
// and completion takes it from interrupt context.
#pragma once

#include <tovix/kref.h>
#include <tovix/types.h>

struct device;
struct file_operations;
struct request_queue;

struct bsg_class_device {
    struct device *class_dev;
    struct device *parent;
    int minor;
    struct request_queue *queue;
    struct kref ref;
    void (*release)(struct device *);
};

constexpr int BSG_MAX_DEVS = 32768;
constexpr int BSG_DEFAULT_CMDS = 64;
constexpr int BSG_LIST_ARRAY_SIZE = 8;

extern "C" {
int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
                       void (*release)(struct device *));
void bsg_unregister_queue(struct request_queue *q);
// The character device operations of every bsg device, and their major.
extern const struct file_operations bsg_fops;
int bsg_major_number(void);
}
