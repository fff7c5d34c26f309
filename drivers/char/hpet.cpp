// /dev/hpet: the HPET comparators the platform leaves free, handed one per
// open to user programs, which set a frequency, turn interrupts on and
// then read, poll or take SIGIO for each expiry; and the block's register
// page, mapped read-only, for reading the main counter directly.
//
// Blocks come from the x86 platform code (its own block, with the tick's
// and the CMOS emulation's comparators reserved) and from the ACPI driver
// for "PNP0103" devices; both end in hpet_alloc.  Blocks are never freed.
//
// Counter and comparators are always written 32 bits at a time: the
// comparators run in 32-bit mode once a program enables them.  Programming
// a comparator from the counter happens with interrupts off, so that no
// interrupt separates the read from the write.
#include <tovix/acpi_bus.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/hpet.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/io.h>
#include <tovix/irqflags.h>
#include <tovix/irqnr.h>
#include <tovix/kstrtox.h>
#include <tovix/math64.h>
#include <tovix/miscdevice.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/net.h>
#include <tovix/pagewalk.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/sysctl.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>
#include <tovix/acpi/kit_rs.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/pat.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/signal.h>

#include "hpet_ticks.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The register span of a block an ACPI fixed range describes.
constexpr unsigned long kHpetRange = 1024;

struct hpets *hpets_list; // registration order
unsigned int hpet_nhpet;
int hpet_max_freq = 64;
int hpet_mmap_enabled = 1;

DEFINE_MUTEX(hpet_mutex); // opens and ioctls
DEFINE_SPINLOCK(hpet_lock); // flags, counts and comparators, against the handler

// 32-bit halves of the 64-bit registers.
inline u32 reg_lo(const volatile u64 __iomem *r) { return readl(r); }
inline u32 reg_hi(const volatile u64 __iomem *r) { return readl((const volatile u32 __iomem *)r + 1); }
inline void reg_set(u32 v, volatile u64 __iomem *r) { writel(v, r); }

inline u32 read_counter(struct hpet_regs __iomem *h) { return reg_lo(&h->hpet_mc); }

inline unsigned int timer_index(const struct hpet_dev *devp) { return unsigned(devp - devp->hd_hpets->hp_dev); }

irqreturn_t hpet_interrupt(int, void *data)
{
    auto *devp = static_cast<struct hpet_dev *>(data);
    u32 isr = 1u << timer_index(devp);

    // A level-triggered line is shared: only our status bit says the
    // interrupt is ours.
    if ((devp->hd_flags & HPET_SHARED_IRQ) && !(reg_lo(&devp->hd_hpet->hpet_isr) & isr))
        return IRQ_NONE;

    spin_lock(&hpet_lock);
    devp->hd_irqdata++;

    // A one-shot comparator is re-armed here: the next multiple of the
    // period after the counter, so that a late interrupt never leaves it
    // in the past (where it would wait for the counter to wrap).
    if ((devp->hd_flags & (HPET_IE | HPET_PERIODIC)) == HPET_IE) {
        u32 next = hpet_next_expiry(read_counter(devp->hd_hpet), (u32)devp->hd_ireqfreq,
                                    (u32)devp->hd_hpets->hp_delta);
        reg_set(next, &devp->hd_timer->hpet_compare);
    }

    if (devp->hd_flags & HPET_SHARED_IRQ)
        reg_set(isr, &devp->hd_hpet->hpet_isr);
    spin_unlock(&hpet_lock);

    __wake_up(&devp->hd_waitqueue, TASK_INTERRUPTIBLE, 1, nullptr);
    kill_fasync(&devp->hd_async_queue, SIGIO, POLL_IN);
    return IRQ_HANDLED;
}

// Routes an interrupt to a comparator that has none yet: the lowest
// allowed route that is not a legacy interrupt and registers as a
// level-triggered, active-low line.  Without one the comparator stays
// unrouted, and interrupt on answers -EIO.
void hpet_timer_set_irq(struct hpet_dev *devp)
{
    if (devp->hd_hdwirq)
        return;
    struct hpet_timer_regs __iomem *timer = devp->hd_timer;
    unsigned long flags;

    spin_lock_irqsave(&hpet_lock, flags);
    u32 v = reg_lo(&timer->hpet_config);
    if (!(v & Tn_INT_TYPE_CNF_MASK)) {
        v |= Tn_INT_TYPE_CNF_MASK;
        reg_set(v, &timer->hpet_config);
    }
    u32 routes = reg_hi(&timer->hpet_config);
    spin_unlock_irqrestore(&hpet_lock, flags);

    if (acpi_irq_model == ACPI_IRQ_MODEL_PIC)
        routes &= ~0xf3dfu; // 5, 10 and 11 are the PIC's free lines
    else
        routes &= ~0xffffu;

    for (unsigned int irq = 0; irq < 32 && irq < (unsigned int)nr_irqs; irq++) {
        if (!(routes & (1u << irq)))
            continue;
        int gsi = acpi_register_gsi(nullptr, irq, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
        if (gsi <= 0)
            continue;
        spin_lock_irqsave(&hpet_lock, flags);
        v = reg_lo(&timer->hpet_config);
        v = (v & ~Tn_INT_ROUTE_CNF_MASK) | (irq << Tn_INT_ROUTE_CNF_SHIFT);
        reg_set(v, &timer->hpet_config);
        devp->hd_hdwirq = (unsigned int)gsi;
        spin_unlock_irqrestore(&hpet_lock, flags);
        return;
    }
}

int hpet_open(struct inode *, struct file *file)
{
    if (file->f_mode & FM_WRITE)
        return -EINVAL;

    mutex_lock(&hpet_mutex);
    spin_lock_irq(&hpet_lock);
    struct hpet_dev *devp = nullptr;
    for (struct hpets *hpetp = hpets_list; hpetp && !devp; hpetp = hpetp->hp_next)
        for (unsigned int i = 0; i < hpetp->hp_ntimer; i++)
            if (!(hpetp->hp_dev[i].hd_flags & HPET_OPEN)) {
                devp = &hpetp->hp_dev[i];
                break;
            }
    if (!devp) {
        spin_unlock_irq(&hpet_lock);
        mutex_unlock(&hpet_mutex);
        return -EBUSY;
    }
    file->private_data = devp;
    devp->hd_irqdata = 0;
    devp->hd_flags |= HPET_OPEN;
    spin_unlock_irq(&hpet_lock);
    mutex_unlock(&hpet_mutex);

    hpet_timer_set_irq(devp);
    return 0;
}

ssize_t hpet_read(struct file *file, char *buf, size_t count, loff_t *)
{
    auto *devp = static_cast<struct hpet_dev *>(file->private_data);
    if (!devp->hd_ireqfreq)
        return -EIO;
    if (count < sizeof(u32))
        return -EINVAL;

    unsigned long data = 0;
    auto take = [devp, &data] {
        spin_lock_irq(&hpet_lock);
        data = devp->hd_irqdata;
        devp->hd_irqdata = 0;
        spin_unlock_irq(&hpet_lock);
        return data != 0;
    };

    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    ssize_t ret = 0;
    for (;;) {
        long intr = prepare_to_wait_event(&devp->hd_waitqueue, &wait, TASK_INTERRUPTIBLE);
        if (take())
            break;
        if (file->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (intr) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    finish_wait(&devp->hd_waitqueue, &wait);
    if (ret)
        return ret;
    if (put_user((u32)data, (u32 __user *)buf))
        return -EFAULT;
    return sizeof(u32);
}

unsigned int hpet_poll(struct file *file, struct poll_table_struct *wait)
{
    auto *devp = static_cast<struct hpet_dev *>(file->private_data);
    if (!devp->hd_ireqfreq)
        return 0;
    poll_wait(file, &devp->hd_waitqueue, wait);

    spin_lock_irq(&hpet_lock);
    unsigned long v = devp->hd_irqdata;
    spin_unlock_irq(&hpet_lock);
    return v ? POLLIN | POLLRDNORM : 0;
}

int hpet_mmap(struct file *file, struct vm_area_struct *vma)
{
    if (!hpet_mmap_enabled)
        return -EACCES;
    auto *devp = static_cast<struct hpet_dev *>(file->private_data);
    unsigned long addr = devp->hd_hpets->hp_hpet_phys;
    if (addr & (PAGE_SIZE - 1))
        return -ENOSYS;
    vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
    // The register page and nothing past it: a longer area or one at an
    // offset is refused.
    return vm_iomap_memory(vma, addr, PAGE_SIZE);
}

int hpet_fasync(int fd, struct file *file, int on)
{
    auto *devp = static_cast<struct hpet_dev *>(file->private_data);
    return fasync_helper(fd, file, on, &devp->hd_async_queue) >= 0 ? 0 : -EIO;
}

int hpet_release(struct inode *, struct file *file)
{
    auto *devp = static_cast<struct hpet_dev *>(file->private_data);
    struct hpet_timer_regs __iomem *timer = devp->hd_timer;

    spin_lock_irq(&hpet_lock);
    u32 v = reg_lo(&timer->hpet_config) & ~Tn_INT_ENB_CNF_MASK;
    reg_set(v, &timer->hpet_config);
    unsigned int irq = devp->hd_irq;
    devp->hd_irq = 0;
    devp->hd_ireqfreq = 0;
    if ((devp->hd_flags & HPET_PERIODIC) && (v & Tn_TYPE_CNF_MASK))
        reg_set(v & ~Tn_TYPE_CNF_MASK, &timer->hpet_config);
    devp->hd_flags &= ~(HPET_OPEN | HPET_IE | HPET_PERIODIC);
    spin_unlock_irq(&hpet_lock);

    if (irq)
        free_irq(irq, devp);
    file->private_data = nullptr;
    return 0;
}

int hpet_ioctl_ieon(struct hpet_dev *devp)
{
    struct hpet_timer_regs __iomem *timer = devp->hd_timer;
    struct hpet_regs __iomem *hpet = devp->hd_hpet;
    struct hpets *hpetp = devp->hd_hpets;

    if (!devp->hd_ireqfreq)
        return -EIO;

    spin_lock_irq(&hpet_lock);
    if (devp->hd_flags & HPET_IE) {
        spin_unlock_irq(&hpet_lock);
        return -EBUSY;
    }
    devp->hd_flags |= HPET_IE;
    if (reg_lo(&timer->hpet_config) & Tn_INT_TYPE_CNF_MASK)
        devp->hd_flags |= HPET_SHARED_IRQ;
    spin_unlock_irq(&hpet_lock);

    unsigned int irq = devp->hd_hdwirq;
    auto fail = [devp] {
        spin_lock_irq(&hpet_lock);
        devp->hd_flags &= ~HPET_IE;
        spin_unlock_irq(&hpet_lock);
        return -EIO;
    };
    if (!irq)
        return fail();

    u32 isr = 1u << timer_index(devp);
    if (devp->hd_flags & HPET_SHARED_IRQ) {
        // Quiet until we program it: one-shot, due only when the counter
        // wraps, and nothing pending from before.
        unsigned long flags;
        local_irq_save(flags);
        u32 v = reg_lo(&timer->hpet_config) & ~Tn_TYPE_CNF_MASK;
        reg_set(v, &timer->hpet_config);
        reg_set(read_counter(hpet), &timer->hpet_compare);
        reg_set(isr, &hpet->hpet_isr);
        local_irq_restore(flags);
    }

    snprintf(devp->hd_name, sizeof(devp->hd_name), "hpet%d", (int)timer_index(devp));
    unsigned long irq_flags = (devp->hd_flags & HPET_SHARED_IRQ) ? IRQ_REQ_SHARED : 0;
    if (request_irq(irq, hpet_interrupt, irq_flags, devp->hd_name, devp)) {
        pr_err("hpet: IRQ %d is not free\n", irq);
        return fail();
    }
    devp->hd_irq = irq;

    u32 t = (u32)devp->hd_ireqfreq;
    u32 v = reg_lo(&timer->hpet_config);
    // The comparator is in 32-bit mode from its first write on, so that
    // every value written lands whole.
    u32 g = v | Tn_32MODE_CNF_MASK | Tn_INT_ENB_CNF_MASK;
    if (devp->hd_flags & HPET_PERIODIC)
        g |= Tn_TYPE_CNF_MASK;

    unsigned long flags;
    local_irq_save(flags);
    u32 m = read_counter(hpet);
    if (devp->hd_flags & HPET_PERIODIC) {
        // With the value-set bit the first write is the first expiry; the
        // second is the period.
        reg_set(v | Tn_32MODE_CNF_MASK | Tn_TYPE_CNF_MASK | Tn_VAL_SET_CNF_MASK, &timer->hpet_config);
        reg_set(m + t + (u32)hpetp->hp_delta, &timer->hpet_compare);
        reg_set(t, &timer->hpet_compare);
    } else {
        reg_set(v | Tn_32MODE_CNF_MASK, &timer->hpet_config);
        reg_set(m + t + (u32)hpetp->hp_delta, &timer->hpet_compare);
    }
    if (devp->hd_flags & HPET_SHARED_IRQ)
        reg_set(isr, &hpet->hpet_isr);
    reg_set(g, &timer->hpet_config);
    local_irq_restore(flags);
    return 0;
}

long hpet_ioctl_common(struct hpet_dev *devp, unsigned int cmd, unsigned long arg)
{
    struct hpet_timer_regs __iomem *timer = devp->hd_timer;
    struct hpets *hpetp = devp->hd_hpets;

    switch (cmd) {
    case HPET_REQ_INTERRUPT_ON:
        return hpet_ioctl_ieon(devp);

    case HPET_REQ_INTERRUPT_OFF: {
        if (!(devp->hd_flags & HPET_IE))
            return 0;
        spin_lock_irq(&hpet_lock);
        reg_set(reg_lo(&timer->hpet_config) & ~Tn_INT_ENB_CNF_MASK, &timer->hpet_config);
        unsigned int irq = devp->hd_irq;
        devp->hd_irq = 0;
        spin_unlock_irq(&hpet_lock);
        if (irq)
            free_irq(irq, devp);
        spin_lock_irq(&hpet_lock);
        devp->hd_flags &= ~HPET_IE;
        spin_unlock_irq(&hpet_lock);
        return 0;
    }

    case HPET_REQ_INFO: {
        struct hpet_info info = {};
        if (devp->hd_ireqfreq)
            info.hi_ireqfreq = (u32)hpet_time_div(hpetp->hp_tick_freq, devp->hd_ireqfreq);
        info.hi_flags = reg_lo(&timer->hpet_config) & Tn_PER_INT_CAP_MASK;
        info.hi_hpet = (u16)hpetp->hp_which;
        info.hi_timer = (u16)timer_index(devp);
        if (copy_to_user((void __user *)arg, &info, sizeof(info)))
            return -EFAULT;
        return 0;
    }

    case HPET_REQ_PERIODIC_ON:
        if (!(reg_lo(&timer->hpet_config) & Tn_PER_INT_CAP_MASK))
            return -ENXIO;
        spin_lock_irq(&hpet_lock);
        devp->hd_flags |= HPET_PERIODIC;
        spin_unlock_irq(&hpet_lock);
        return 0;

    case HPET_REQ_PERIODIC_OFF: {
        if (!(reg_lo(&timer->hpet_config) & Tn_PER_INT_CAP_MASK))
            return -ENXIO;
        spin_lock_irq(&hpet_lock);
        u32 v = reg_lo(&timer->hpet_config);
        if ((devp->hd_flags & HPET_PERIODIC) && (v & Tn_TYPE_CNF_MASK))
            reg_set(v & ~Tn_TYPE_CNF_MASK, &timer->hpet_config);
        devp->hd_flags &= ~HPET_PERIODIC;
        spin_unlock_irq(&hpet_lock);
        return 0;
    }

    case HPET_REQ_SET_FREQ: {
        // A negative limit lets nobody but the privileged set a frequency.
        unsigned long limit = hpet_max_freq > 0 ? (unsigned long)hpet_max_freq : 0;
        if (arg > limit && !capable(CAP_SYS_RESOURCE))
            return -EACCES;
        if (!arg)
            return -EINVAL;
        unsigned long period = (unsigned long)hpet_time_div(hpetp->hp_tick_freq, arg);
        // Faster than the counter: no period to program.
        if (!period)
            return -EINVAL;
        spin_lock_irq(&hpet_lock);
        devp->hd_ireqfreq = period;
        spin_unlock_irq(&hpet_lock);
        return 0;
    }
    }
    return -EINVAL;
}

long hpet_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *devp = static_cast<struct hpet_dev *>(file->private_data);
    mutex_lock(&hpet_mutex);
    long ret = hpet_ioctl_common(devp, cmd, arg);
    mutex_unlock(&hpet_mutex);
    return ret;
}

const struct file_operations hpet_fops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = hpet_read,
    .poll = hpet_poll,
    .unlocked_ioctl = hpet_ioctl,
    .mmap = hpet_mmap,
    .open = hpet_open,
    .release = hpet_release,
    .fasync = hpet_fasync,
};

struct miscdevice hpet_misc = {.minor = HPET_MINOR, .name = "hpet", .fops = &hpet_fops};

bool hpet_is_known(const struct hpet_data *hdp)
{
    unsigned long flags;
    spin_lock_irqsave(&hpet_lock, flags);
    bool known = false;
    for (struct hpets *hpetp = hpets_list; hpetp; hpetp = hpetp->hp_next)
        if (hpetp->hp_hpet_phys == hdp->hd_phys_address)
            known = true;
    spin_unlock_irqrestore(&hpet_lock, flags);
    return known;
}

// One measurement of the ticks a comparator write takes: write it over and
// over for a millisecond of counter time.
unsigned long hpet_measure_delta(struct hpets *hpetp, struct hpet_timer_regs __iomem *timer)
{
    u32 count = (u32)div64_u64(hpetp->hp_tick_freq + 500, 1000);
    unsigned long flags;
    local_irq_save(flags);
    u32 start = read_counter(hpetp->hp_hpet);
    u32 cmp = reg_lo(&timer->hpet_compare);
    u32 t = start;
    unsigned long writes = 0;
    do {
        reg_set(cmp + t + (u32)hpetp->hp_delta, &timer->hpet_compare);
        t = read_counter(hpetp->hp_hpet);
        writes++;
    } while (t - start < count);
    local_irq_restore(flags);
    return (t - start) / writes;
}

// The smallest of repeated measurements: one a system-management
// interrupt disturbed comes out larger and is discarded.
unsigned long hpet_calibrate(struct hpets *hpetp)
{
    struct hpet_timer_regs __iomem *timer = nullptr;
    for (unsigned int i = 0; i < hpetp->hp_ntimer; i++)
        if (!(hpetp->hp_dev[i].hd_flags & HPET_OPEN)) {
            timer = hpetp->hp_dev[i].hd_timer;
            break;
        }
    if (!timer)
        return 0;
    unsigned long best = ~0ul;
    for (;;) {
        unsigned long m = hpet_measure_delta(hpetp, timer);
        if (m >= best)
            return best;
        best = m;
    }
}

} // namespace

extern "C" int hpet_alloc(struct hpet_data *hdp)
{
    if (hpet_is_known(hdp)) {
        pr_debug("%s: duplicate HPET ignored\n", __func__);
        return 0;
    }

    auto *hpet = (struct hpet_regs __iomem *)hdp->hd_address;
    u32 cap = reg_lo(&hpet->hpet_cap);
    u32 period = reg_hi(&hpet->hpet_cap);
    unsigned int ntimer = ((cap & 0x1f00) >> 8) + 1;
    if (hdp->hd_nirqs != ntimer) {
        pr_warn("hpet: number irqs doesn't agree with number of timers\n");
        return -ENODEV;
    }
    // A counter without a period cannot be turned into frequencies.
    if (!period)
        return -ENODEV;

    size_t size = sizeof(struct hpets) + ntimer * sizeof(struct hpet_dev);
    auto *hpetp = static_cast<struct hpets *>(kzalloc(size, GFP_KERNEL_CTX));
    if (!hpetp)
        return -ENOMEM;

    hpetp->hp_which = hpet_nhpet++;
    hpetp->hp_hpet = hpet;
    hpetp->hp_hpet_phys = hdp->hd_phys_address;
    hpetp->hp_ntimer = ntimer;
    hpetp->hp_tick_freq = hpet_tick_freq(period);

    printk(KERN_INFO "hpet%d: at MMIO 0x%lx, IRQ%s", hpetp->hp_which, hdp->hd_phys_address,
           ntimer > 1 ? "s" : "");
    for (unsigned int i = 0; i < ntimer; i++)
        pr_cont("%s %d", i > 0 ? "," : "", hdp->hd_irq[i]);
    pr_cont("\n");

    u64 mhz = hpetp->hp_tick_freq;
    u32 frac = do_div(mhz, 1000000u);
    pr_info("hpet%u: %u comparators, %d-bit %u.%06u MHz counter\n", hpetp->hp_which, ntimer,
            (cap & 0x2000) ? 64 : 32, (unsigned int)mhz, frac);

    u32 cfg = reg_lo(&hpet->hpet_config);
    if (!(cfg & 1)) {
        reg_set(0, &hpet->hpet_mc);
        reg_set(0, (volatile u64 __iomem *)((volatile u32 __iomem *)&hpet->hpet_mc + 1));
        reg_set(cfg | 1, &hpet->hpet_config);
    }

    for (unsigned int i = 0; i < ntimer; i++) {
        struct hpet_dev *devp = &hpetp->hp_dev[i];
        devp->hd_hpets = hpetp;
        devp->hd_hpet = hpet;
        devp->hd_timer = &hpet->hpet_timers[i];
        if (hdp->hd_state & (1u << i))
            devp->hd_flags = HPET_OPEN; // the platform's: nobody may open it
        else
            init_waitqueue_head(&devp->hd_waitqueue);
    }
    hpetp->hp_delta = hpet_calibrate(hpetp);

    unsigned long flags;
    spin_lock_irqsave(&hpet_lock, flags);
    struct hpets **tail = &hpets_list;
    while (*tail)
        tail = &(*tail)->hp_next;
    *tail = hpetp;
    spin_unlock_irqrestore(&hpet_lock, flags);
    return 0;
}

namespace {

acpi_status hpet_resources(struct acpi_resource *res, void *data)
{
    auto *hdp = static_cast<struct hpet_data *>(data);
    struct acpi_resource_address64 addr = {};

    if (ACPI_SUCCESS(acpi_resource_to_address64(res, &addr)) && addr.address_length > 0) {
        hdp->hd_phys_address = (unsigned long)addr.minimum;
        hdp->hd_address = ioremap_nocache(addr.minimum, (unsigned long)addr.address_length);
        if (hpet_is_known(hdp)) {
            iounmap(hdp->hd_address);
            hdp->hd_address = nullptr;
            return AE_ALREADY_EXISTS;
        }
    } else if (res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32) {
        hdp->hd_phys_address = res->data.fixed_memory32.address;
        hdp->hd_address = ioremap_nocache(hdp->hd_phys_address, kHpetRange);
        if (hpet_is_known(hdp)) {
            iounmap(hdp->hd_address);
            hdp->hd_address = nullptr;
            return AE_ALREADY_EXISTS;
        }
    } else if (res->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ) {
        const struct acpi_resource_extended_irq &irqp = res->data.extended_irq;
        for (unsigned int i = 0; i < irqp.interrupt_count && hdp->hd_nirqs < 32; i++) {
            int irq = acpi_register_gsi(nullptr, irqp.interrupts[i], irqp.triggering, irqp.polarity);
            if (irq < 0)
                return AE_ERROR;
            hdp->hd_irq[hdp->hd_nirqs++] = (unsigned int)irq;
        }
    }
    return AE_OK;
}

int hpet_acpi_add(struct acpi_device *device)
{
    struct hpet_data data = {};
    if (ACPI_FAILURE(acpi_walk_resources(device->handle, "_CRS", hpet_resources, &data))) {
        // A block the platform registered stops the walk here too.
        return -ENODEV;
    }
    if (!data.hd_address || !data.hd_nirqs) {
        if (data.hd_address)
            iounmap(data.hd_address);
        pr_debug("%s: no address or irqs in _CRS\n", __func__);
        return -ENODEV;
    }
    return hpet_alloc(&data);
}

// Blocks are for the system's lifetime.
int hpet_acpi_remove(struct acpi_device *) { return -EINVAL; }

const struct acpi_device_id hpet_device_ids[] = {
    {"PNP0103", 0},
    {"", 0},
};

struct acpi_driver hpet_acpi_driver = {
    .name = "hpet",
    .class_ = "",
    .ids = hpet_device_ids,
    .flags = 0,
    .ops = {.add = hpet_acpi_add, .remove = hpet_acpi_remove, .notify = nullptr},
    .drv = {},
    .owner = nullptr,
};

struct ctl_table hpet_table[] = {
    {.procname = "max-user-freq", .data = &hpet_max_freq, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};
struct ctl_table_header *sysctl_header;

int __init hpet_init()
{
    if (misc_register(&hpet_misc))
        return -ENODEV;
    sysctl_header = register_sysctl("dev/hpet", hpet_table);
    int result = acpi_bus_register_driver(&hpet_acpi_driver);
    if (result < 0) {
        unregister_sysctl_table(sysctl_header);
        sysctl_header = nullptr;
        misc_deregister(&hpet_misc);
        return result;
    }
    return 0;
}
device_initcall(hpet_init);

// "hpet_mmap=N" sets whether the register page may be mapped; a bare
// "hpet_mmap" keeps the default.  Either way the outcome is logged.
int hpet_mmap_enable(char *str)
{
    if (*str == '=') {
        int v;
        if (!kstrtoint(str + 1, 0, &v))
            hpet_mmap_enabled = v;
    } else if (*str) {
        return 0; // another option that merely begins the same way
    }
    pr_info("HPET mmap %s\n", hpet_mmap_enabled ? "enabled" : "disabled");
    return 1;
}

} // namespace

__setup("hpet_mmap", hpet_mmap_enable);
