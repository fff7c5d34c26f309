// A relay channel for t_relay: per-CPU files "relay_test/cpuN" in
// debugfs, and control files beside them that make every online CPU
// write numbered records from task, soft-interrupt and hard-interrupt
// context, write one record of a given size, and flush, reset or close
// the channel or give it its files a second time.
//
// A record is 16 bytes: a magic word, the CPU and context, and a number
// that counts from 0 per CPU and context, so the reader can tell a lost
// record from a reordered one.  With the default sub-buffer of 1000
// bytes every sub-buffer ends in 8 bytes of padding.
#include <tovix/completion.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/debugfs.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/interrupt.h>
#include <tovix/kstrtox.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/relay.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

unsigned int subbuf_size = 1000;
unsigned int n_subbufs = 8;
bool overwrite; // a full ring recycles its oldest sub-buffer

} // namespace

module_param(subbuf_size, uint, 0444);
module_param(n_subbufs, uint, 0444);
module_param(overwrite, bool, 0444);

namespace {

constexpr u32 RECORD_MAGIC = 0x52454c59;
enum : u16 { CTX_TASK = 0, CTX_SOFTIRQ = 1, CTX_HARDIRQ = 2, NR_CTX = 3 };

struct rt_record {
    u32 magic;
    u16 cpu;
    u16 ctx;
    u32 seq;
    u32 pad;
};
static_assert(sizeof(rt_record) == 16);

struct rchan *chan;
struct dentry *dir;
DEFINE_MUTEX(ctl_mutex);
// Per CPU and context; each is touched only on its CPU in its context.
u32 next_seq[RELAY_NR_CPUS][NR_CTX];
unsigned int records_per_ctx[NR_CTX];
struct tasklet_struct tasklets[RELAY_NR_CPUS];
atomic_t tasklets_left;
struct completion tasklets_done;
char big_record[65536];

void write_records(u16 ctx, unsigned int n)
{
    for (unsigned int i = 0; i < n; ++i) {
        unsigned long flags;
        local_irq_save(flags);
        unsigned int cpu = (unsigned int)raw_smp_processor_id();
        rt_record r = {RECORD_MAGIC, (u16)cpu, ctx, next_seq[cpu][ctx]++, 0};
        __relay_write(chan, &r, sizeof(r));
        local_irq_restore(flags);
    }
}

void softirq_writer(unsigned long)
{
    write_records(CTX_SOFTIRQ, records_per_ctx[CTX_SOFTIRQ]);
    if (atomic_sub_return(1, &tasklets_left) == 0)
        complete(&tasklets_done);
}

void hardirq_writer(void *)
{
    write_records(CTX_HARDIRQ, records_per_ctx[CTX_HARDIRQ]);
    tasklet_schedule(&tasklets[raw_smp_processor_id()]);
}

void task_writer(struct work_struct *) { write_records(CTX_TASK, records_per_ctx[CTX_TASK]); }

struct dentry *create_buf_file_handler(const char *filename, struct dentry *parent, umode_t mode,
                                       struct rchan_buf *buf, int *)
{
    return debugfs_create_file(filename, mode, parent, buf, &relay_file_operations);
}

int remove_buf_file_handler(struct dentry *dentry)
{
    debugfs_remove(dentry);
    return 0;
}

int subbuf_start_overwrite(struct rchan_buf *, void *, void *, size_t) { return 1; }

struct rchan_callbacks relay_callbacks = {
    .subbuf_start = nullptr,
    .buf_mapped = nullptr,
    .buf_unmapped = nullptr,
    .create_buf_file = create_buf_file_handler,
    .remove_buf_file = remove_buf_file_handler,
};

// The control text as a string, at most 63 bytes.
long ctl_text(const char __user *ubuf, size_t count, char *text)
{
    if (count > 63)
        return -EINVAL;
    if (copy_from_user(text, ubuf, count))
        return -EFAULT;
    text[count] = '\0';
    strim(text);
    return 0;
}

// "N [MASK]": every online CPU writes N records in each context of MASK
// (1 task, 2 soft interrupt, 4 hard interrupt; default all three).
ssize_t write_ctl(struct file *, const char __user *ubuf, size_t count, loff_t *)
{
    char text[64];
    long err = ctl_text(ubuf, count, text);
    if (err)
        return err;
    char *mask_text = strchr(text, ' ');
    unsigned int n, mask = 7;
    if (mask_text) {
        *mask_text++ = '\0';
        if (kstrtouint(skip_spaces(mask_text), 0, &mask))
            return -EINVAL;
    }
    if (kstrtouint(text, 0, &n))
        return -EINVAL;
    mutex_lock(&ctl_mutex);
    if (!chan) {
        mutex_unlock(&ctl_mutex);
        return -ENODEV;
    }
    records_per_ctx[CTX_TASK] = n;
    records_per_ctx[CTX_SOFTIRQ] = (mask & 2) ? n : 0;
    records_per_ctx[CTX_HARDIRQ] = (mask & 4) ? n : 0;
    if (mask & 1)
        schedule_on_each_cpu(task_writer);
    if (mask & 6) {
        // The hard-interrupt writer queues the soft-interrupt one.
        get_online_cpus();
        atomic_set(&tasklets_left, (int)num_online_cpus());
        reinit_completion(&tasklets_done);
        on_each_cpu(hardirq_writer, nullptr, 1);
        wait_for_completion(&tasklets_done);
        put_online_cpus();
    }
    mutex_unlock(&ctl_mutex);
    return (ssize_t)count;
}

// "SIZE": one record of SIZE bytes (numbered bytes) from this CPU.
ssize_t big_ctl(struct file *, const char __user *ubuf, size_t count, loff_t *)
{
    char text[64];
    long err = ctl_text(ubuf, count, text);
    if (err)
        return err;
    unsigned int size;
    if (kstrtouint(text, 0, &size) || size > sizeof(big_record))
        return -EINVAL;
    mutex_lock(&ctl_mutex);
    if (!chan) {
        mutex_unlock(&ctl_mutex);
        return -ENODEV;
    }
    for (unsigned int i = 0; i < size; ++i)
        big_record[i] = (char)(i * 7 + 1);
    relay_write(chan, big_record, size);
    mutex_unlock(&ctl_mutex);
    return (ssize_t)count;
}

// The contents of the write do not matter; what the file's name says is done.
enum ctl_op { OP_FLUSH, OP_RESET, OP_CLOSE, OP_LATE_SETUP };

ssize_t op_ctl(struct file *file, const char __user *, size_t count, loff_t *)
{
    long op = (long)file_inode(file)->i_private;
    ssize_t ret = (ssize_t)count;
    mutex_lock(&ctl_mutex);
    if (!chan) {
        mutex_unlock(&ctl_mutex);
        return -ENODEV;
    }
    switch (op) {
    case OP_FLUSH:
        relay_flush(chan);
        break;
    case OP_RESET:
        relay_reset(chan);
        for (auto &cpu : next_seq)
            for (auto &s : cpu)
                s = 0;
        break;
    case OP_CLOSE:
        relay_close(chan);
        chan = nullptr;
        break;
    case OP_LATE_SETUP: {
        int err = relay_late_setup_files(chan, "cpu", dir);
        if (err)
            ret = err;
        break;
    }
    }
    mutex_unlock(&ctl_mutex);
    return ret;
}

ssize_t alloc_size_read(struct file *, char __user *ubuf, size_t count, loff_t *ppos)
{
    char text[32];
    size_t size = chan ? chan->alloc_size : 0;
    int len = snprintf(text, sizeof(text), "%zu\n", size);
    return simple_read_from_buffer(ubuf, count, ppos, text, (size_t)len);
}

const struct file_operations write_fops = {.write = write_ctl};
const struct file_operations big_fops = {.write = big_ctl};
const struct file_operations op_fops = {.write = op_ctl};
const struct file_operations alloc_size_fops = {.read = alloc_size_read};

int relay_test_init()
{
    init_completion(&tasklets_done);
    for (unsigned int i = 0; i < RELAY_NR_CPUS; ++i)
        tasklet_init(&tasklets[i], softirq_writer, 0);
    if (overwrite)
        relay_callbacks.subbuf_start = subbuf_start_overwrite;
    dir = debugfs_create_dir("relay_test", nullptr);
    if (!dir)
        return -ENOMEM;
    chan = relay_open("cpu", dir, subbuf_size, n_subbufs, &relay_callbacks, nullptr);
    if (!chan) {
        debugfs_remove(dir);
        return -EINVAL;
    }
    debugfs_create_file("write", 0200, dir, nullptr, &write_fops);
    debugfs_create_file("big", 0200, dir, nullptr, &big_fops);
    debugfs_create_file("flush", 0200, dir, (void *)OP_FLUSH, &op_fops);
    debugfs_create_file("reset", 0200, dir, (void *)OP_RESET, &op_fops);
    debugfs_create_file("close", 0200, dir, (void *)OP_CLOSE, &op_fops);
    debugfs_create_file("late_setup", 0200, dir, (void *)OP_LATE_SETUP, &op_fops);
    debugfs_create_file("alloc_size", 0400, dir, nullptr, &alloc_size_fops);
    pr_info("relay_test: %u sub-buffers of %u bytes\n", n_subbufs, subbuf_size);
    return 0;
}

void relay_test_exit()
{
    for (auto &t : tasklets)
        tasklet_kill(&t);
    if (chan)
        relay_close(chan);
    chan = nullptr;
    debugfs_remove_recursive(dir);
}

} // namespace

module_init(relay_test_init);
module_exit(relay_test_exit);
