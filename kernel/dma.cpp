// The ISA DMA channel registry.  Each channel is claimed by one atomic
// exchange, so two drivers racing for a channel cannot both win; channel 4
// links the second controller to the first and is never handed out.
#include <tovix/dma.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/module.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/spinlock.h>

extern "C" {
DEFINE_SPINLOCK(dma_spin_lock);
}

namespace {

struct dma_chan {
    int lock;
    const char *device_id;
};

dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
    {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
    {1, "cascade"}, {0, nullptr}, {0, nullptr}, {0, nullptr},
};

int proc_dma_show(struct seq_file *m, void *)
{
    for (int i = 0; i < MAX_DMA_CHANNELS; i++)
        if (__atomic_load_n(&dma_chan_busy[i].lock, __ATOMIC_ACQUIRE))
            seq_printf(m, "%2d: %s\n", i, dma_chan_busy[i].device_id);
    return 0;
}

int proc_dma_open(struct inode *, struct file *file) { return single_open(file, proc_dma_show, nullptr); }

constinit const struct file_operations proc_dma_operations = [] {
    struct file_operations f = {};
    f.llseek = seq_lseek;
    f.read = seq_read;
    f.open = proc_dma_open;
    f.release = single_release;
    return f;
}();

int __init proc_dma_init(void)
{
    proc_create("dma", 0, nullptr, &proc_dma_operations);
    return 0;
}

} // namespace

fs_initcall(proc_dma_init);

extern "C" {

int request_dma(unsigned int dmanr, const char *device_id)
{
    if (dmanr >= MAX_DMA_CHANNELS)
        return -EINVAL;
    if (__atomic_exchange_n(&dma_chan_busy[dmanr].lock, 1, __ATOMIC_ACQ_REL) != 0)
        return -EBUSY;
    dma_chan_busy[dmanr].device_id = device_id;
    return 0;
}
EXPORT_SYMBOL(request_dma);

void free_dma(unsigned int dmanr)
{
    if (dmanr >= MAX_DMA_CHANNELS) {
        printk(KERN_WARNING "Trying to free DMA%d\n", (int)dmanr);
        return;
    }
    if (__atomic_exchange_n(&dma_chan_busy[dmanr].lock, 0, __ATOMIC_ACQ_REL) == 0)
        printk(KERN_WARNING "Trying to free free DMA%d\n", (int)dmanr);
}
EXPORT_SYMBOL(free_dma);

} // extern "C"
