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

// ---- Job queues: a queue whose requests reach a transport driver's
// function as jobs (CDB, sense buffer and data as scatter lists).
struct request;
struct scatterlist;

struct bsg_buffer {
    unsigned int payload_len;
    int sg_cnt;
    struct scatterlist *sg_list;
};

struct bsg_job {
    struct device *dev;
    struct request *req;
    void *request;
    void *reply;
    unsigned int request_len;
    unsigned int reply_len;
    struct bsg_buffer request_payload;
    struct bsg_buffer reply_payload;
    void *dd_data;
};

extern "C" {
int bsg_setup_queue(struct device *dev, struct request_queue *q, char *name, int (*job_fn)(struct bsg_job *),
                    int dd_job_size);
void bsg_request_fn(struct request_queue *q);
void bsg_job_done(struct bsg_job *job, int result, unsigned int reply_payload_rcv_len);
}
