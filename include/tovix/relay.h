// Relay channels: streams of records from kernel writers to user space
// through per-CPU rings of equal sub-buffers.
//
// A writer appends to its CPU's current sub-buffer with interrupts
// disabled and takes no lock; a record that does not fit ends the
// sub-buffer (its unused tail is recorded as padding, never delivered)
// and starts the next one, if the channel's subbuf_start callback allows.
// Each buffer may appear as a file that user space reads, polls, maps or
// splices into a pipe; reading marks sub-buffers free again.  Channels,
// their lists and the buffer arrays change under relay_channels_mutex;
// readers of one file are serialised by its inode mutex.  Exported for
// modules: nothing in the image itself opens a channel.
#pragma once

#include <tovix/irqflags.h>
#include <tovix/kref.h>
#include <tovix/list.h>
#include <tovix/percpu.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <tovix/wait.h>

struct dentry;
struct file;
struct page;
struct rchan;
struct file_operations;

constexpr unsigned int RELAYFS_CHANNEL_VERSION = 7;
constexpr unsigned int RELAY_NR_CPUS = 8;
constexpr size_t RELAY_NAME_MAX = 255;

// One CPU's buffer (or the only one of a global channel).
struct rchan_buf {
    void *start;          // mapping of the pages
    void *data;           // start of the current sub-buffer
    size_t offset;        // write position in it; subbuf_size + 1: full
    size_t subbufs_produced;
    size_t subbufs_consumed;
    struct rchan *chan;
    wait_queue_head_t read_wait;
    struct timer_list timer; // defers readers' wake-ups to the next jiffy
    struct dentry *dentry;
    struct kref kref;
    struct page **page_array;
    unsigned int page_count;
    unsigned int finalized;
    size_t *padding;      // unused tail of each sub-buffer
    size_t prev_padding;
    size_t bytes_consumed; // read position in the oldest unconsumed one
    size_t early_bytes;    // produced before a file existed
    unsigned int cpu;
};

// The channel's owner fills what it needs; missing entries get defaults.
struct rchan_callbacks {
    // 0 refuses the switch to `subbuf` (default: refuse when every
    // sub-buffer is unconsumed).
    int (*subbuf_start)(struct rchan_buf *buf, void *subbuf, void *prev_subbuf, size_t prev_padding);
    void (*buf_mapped)(struct rchan_buf *buf, struct file *filp);
    void (*buf_unmapped)(struct rchan_buf *buf, struct file *filp);
    // The buffer's file (default: none); may set *is_global.
    struct dentry *(*create_buf_file)(const char *filename, struct dentry *parent, umode_t mode,
                                      struct rchan_buf *buf, int *is_global);
    int (*remove_buf_file)(struct dentry *dentry);
};

struct rchan {
    u32 version;
    size_t subbuf_size;
    size_t n_subbufs;
    size_t alloc_size; // whole pages
    struct rchan_callbacks *cb;
    struct kref kref;
    void *private_data;
    size_t last_toobig; // last record larger than a sub-buffer; 0 if none
    struct rchan_buf *buf[RELAY_NR_CPUS];
    int is_global;
    struct list_head list;
    struct dentry *parent;
    int has_base_filename;
    char base_filename[RELAY_NAME_MAX + 1];
};

extern "C" {
extern const struct file_operations relay_file_operations;

// NULL on a zero size, a product beyond 32 bits or any failure.
struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
                         size_t n_subbufs, struct rchan_callbacks *cb, void *private_data);
// Files for a channel opened without a name: -EINVAL, -EEXIST or 0.
int relay_late_setup_files(struct rchan *chan, const char *base_filename, struct dentry *parent);
void relay_close(struct rchan *chan);
void relay_flush(struct rchan *chan);
void relay_reset(struct rchan *chan);
void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t subbufs_consumed);
// Ends the current sub-buffer; `length` when the record now fits, else 0.
size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length);
int relay_buf_full(struct rchan_buf *buf);
}

static inline struct rchan_buf *relay_this_buf(struct rchan *chan)
{
    return chan->is_global ? chan->buf[0] : chan->buf[raw_smp_processor_id()];
}

// Appends a record to the current CPU's buffer; safe from any context.
static inline void relay_write(struct rchan *chan, const void *data, size_t length)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rchan_buf *buf = relay_this_buf(chan);
    if (buf) {
        if (buf->offset + length > buf->chan->subbuf_size)
            length = relay_switch_subbuf(buf, length);
        if (length) {
            memcpy((char *)buf->data + buf->offset, data, length);
            buf->offset += length;
        }
    }
    local_irq_restore(flags);
}

// As relay_write, for callers that already run with interrupts disabled.
static inline void __relay_write(struct rchan *chan, const void *data, size_t length)
{
    struct rchan_buf *buf = relay_this_buf(chan);
    if (!buf)
        return;
    if (buf->offset + length > buf->chan->subbuf_size)
        length = relay_switch_subbuf(buf, length);
    if (length) {
        memcpy((char *)buf->data + buf->offset, data, length);
        buf->offset += length;
    }
}
