// /proc/irq: the default affinity and, per IRQ, its affinity masks, memory
// node, spurious statistics and one directory per named handler.
//
// Directories are made and removed by the request and free paths (process
// context); the affinity files go through the setters, which take the
// descriptor lock.  `proc_lock` keeps a descriptor's directory and its
// handlers' subdirectories from being made twice by concurrent requests.
#include "internals.h"

#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/mutex.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
int no_irq_affinity;
}

namespace {

struct proc_dir_entry *root_irq_dir;
DEFINE_MUTEX(proc_lock);

constexpr int MAX_NAMELEN = 128;

// A mask as a hexadecimal bitmap or a CPU list, and a newline.
void seq_mask(struct seq_file *m, const cpumask *mask, bool list)
{
    static_assert(sizeof(mask->bits[0]) == sizeof(unsigned long));
    auto *bits = reinterpret_cast<const unsigned long *>(mask->bits);
    if (list)
        seq_bitmap_list(m, bits, nr_cpumask_bits);
    else
        seq_bitmap(m, bits, nr_cpumask_bits);
    seq_putc(m, '\n');
}

unsigned int seq_irq(struct seq_file *m) { return (unsigned int)(unsigned long)m->private_data; }
unsigned int file_irq(struct file *file) { return (unsigned int)(unsigned long)PDE_DATA(file_inode(file)); }

// The mask in force after a pending move, else the current one.
void irq_mask_now(struct irq_desc *desc, cpumask *out)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    if (irqd_is_setaffinity_pending(&desc->irq_data))
        cpumask_copy(out, &desc->pending_mask);
    else
        cpumask_copy(out, &desc->irq_data.affinity);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
}

int show_irq_affinity(struct seq_file *m, bool list)
{
    struct irq_desc *desc = irq_to_desc(seq_irq(m));
    if (!desc)
        return -EINVAL;
    cpumask mask;
    irq_mask_now(desc, &mask);
    seq_mask(m, &mask, list);
    return 0;
}

int irq_affinity_proc_show(struct seq_file *m, void *) { return show_irq_affinity(m, false); }
int irq_affinity_list_proc_show(struct seq_file *m, void *) { return show_irq_affinity(m, true); }

int irq_affinity_hint_proc_show(struct seq_file *m, void *)
{
    struct irq_desc *desc = irq_to_desc(seq_irq(m));
    if (!desc)
        return -EINVAL;
    cpumask mask;
    cpumask_clear(&mask);
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    if (desc->affinity_hint)
        cpumask_copy(&mask, desc->affinity_hint);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    seq_mask(m, &mask, false);
    return 0;
}

ssize_t write_irq_affinity(bool list, struct file *file, const char *buffer, size_t count)
{
    unsigned int irq = file_irq(file);
    if (!irq_can_set_affinity(irq) || no_irq_affinity)
        return -EIO;

    cpumask mask;
    cpumask_clear(&mask);
    int err = list ? bitmap_parselist_user(buffer, (unsigned int)count, mask.bits, nr_cpumask_bits)
                   : bitmap_parse_user(buffer, (unsigned int)count, mask.bits, nr_cpumask_bits);
    if (err)
        return err;

    // A mask without an online CPU asks for the default choice again.
    if (!cpumask_intersects(&mask, cpu_online_mask))
        return irq_select_affinity_usr(irq, &mask) ? -EINVAL : (ssize_t)count;

    __irq_set_affinity(irq, &mask, false);
    return (ssize_t)count;
}

ssize_t irq_affinity_proc_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
    return write_irq_affinity(false, file, buffer, count);
}

ssize_t irq_affinity_list_proc_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
    return write_irq_affinity(true, file, buffer, count);
}

int default_affinity_show(struct seq_file *m, void *)
{
    seq_mask(m, &irq_default_affinity, false);
    return 0;
}

ssize_t default_affinity_write(struct file *, const char *buffer, size_t count, loff_t *)
{
    cpumask mask;
    cpumask_clear(&mask);
    int err = bitmap_parse_user(buffer, (unsigned int)count, mask.bits, nr_cpumask_bits);
    if (err)
        return err;
    // Lines that take the default must find a CPU in it.
    if (!cpumask_intersects(&mask, cpu_online_mask))
        return -EINVAL;
    cpumask_copy(&irq_default_affinity, &mask);
    return (ssize_t)count;
}

int irq_node_proc_show(struct seq_file *m, void *)
{
    struct irq_desc *desc = irq_to_desc(seq_irq(m));
    if (!desc)
        return -EINVAL;
    seq_printf(m, "%d\n", (int)desc->irq_data.node);
    return 0;
}

int irq_spurious_proc_show(struct seq_file *m, void *)
{
    struct irq_desc *desc = irq_to_desc(seq_irq(m));
    if (!desc)
        return -EINVAL;
    seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count, desc->irqs_unhandled,
               jiffies_to_msecs(desc->last_unhandled));
    return 0;
}

#define IRQ_PROC_FOPS(name, showfn, writefn)                                                           \
    int name##_open(struct inode *inode, struct file *file) { return single_open(file, showfn, PDE_DATA(inode)); } \
    const struct file_operations name##_fops = {                                                       \
        .llseek = seq_lseek, .read = seq_read, .write = writefn, .open = name##_open,                  \
        .release = single_release,                                                                     \
    }

IRQ_PROC_FOPS(irq_affinity, irq_affinity_proc_show, irq_affinity_proc_write);
IRQ_PROC_FOPS(irq_affinity_list, irq_affinity_list_proc_show, irq_affinity_list_proc_write);
IRQ_PROC_FOPS(irq_affinity_hint, irq_affinity_hint_proc_show, nullptr);
IRQ_PROC_FOPS(default_affinity, default_affinity_show, default_affinity_write);
IRQ_PROC_FOPS(irq_node, irq_node_proc_show, nullptr);
IRQ_PROC_FOPS(irq_spurious, irq_spurious_proc_show, nullptr);

struct irq_file {
    const char *name;
    umode_t mode;
    const struct file_operations *fops;
};
const irq_file irq_files[] = {
    {"smp_affinity", 0644, &irq_affinity_fops},
    {"affinity_hint", 0444, &irq_affinity_hint_fops},
    {"smp_affinity_list", 0644, &irq_affinity_list_fops},
    {"node", 0444, &irq_node_fops},
    {"spurious", 0444, &irq_spurious_fops},
};

// Another handler of the line already has this name (desc->lock held).
bool name_unique(struct irq_desc *desc, struct irqaction *new_action)
{
    for (struct irqaction *action = desc->action; action; action = action->next)
        if (action != new_action && action->name && !strcmp(new_action->name, action->name))
            return false;
    return true;
}

} // namespace

extern "C" {

void register_irq_proc(unsigned int irq, struct irq_desc *desc)
{
    if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip)
        return;
    mutex_guard g(proc_lock);
    if (desc->dir)
        return;
    char name[MAX_NAMELEN];
    snprintf(name, sizeof(name), "%u", irq);
    desc->dir = proc_mkdir(name, root_irq_dir);
    if (!desc->dir)
        return;
    for (const auto &f : irq_files)
        proc_create_data(f.name, f.mode, desc->dir, f.fops, (void *)(unsigned long)irq);
}

void unregister_irq_proc(unsigned int irq, struct irq_desc *desc)
{
    mutex_guard g(proc_lock);
    if (!root_irq_dir || !desc->dir)
        return;
    for (const auto &f : irq_files)
        remove_proc_entry(f.name, desc->dir);
    char name[MAX_NAMELEN];
    snprintf(name, sizeof(name), "%u", irq);
    remove_proc_entry(name, root_irq_dir);
    desc->dir = nullptr;
}

void register_handler_proc(unsigned int irq, struct irqaction *action)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !action->name)
        return;
    mutex_guard g(proc_lock);
    if (action->dir || !desc->dir)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    bool unique = name_unique(desc, action);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (!unique)
        return;
    char name[MAX_NAMELEN];
    snprintf(name, sizeof(name), "%s", action->name);
    action->dir = proc_mkdir(name, desc->dir);
}

void unregister_handler_proc(unsigned int irq, struct irqaction *action)
{
    struct irq_desc *desc = irq_to_desc(irq);
    mutex_guard g(proc_lock);
    if (action->dir && desc && desc->dir)
        proc_remove(action->dir);
    action->dir = nullptr;
}

void init_irq_proc(void)
{
    root_irq_dir = proc_mkdir("irq", nullptr);
    if (!root_irq_dir)
        return;
    proc_create("default_smp_affinity", 0644, root_irq_dir, &default_affinity_fops);

    unsigned int irq;
    for_each_active_irq(irq)
    {
        struct irq_desc *desc = irq_to_desc(irq);
        if (!desc)
            continue;
        register_irq_proc(irq, desc);
        // Handlers requested before /proc existed get their directories now.
        for (struct irqaction *action = desc->action; action; action = action->next)
            register_handler_proc(irq, action);
    }
}

} // extern "C"

// After the proc root, before the drivers' initcalls request their lines.
static int __init irq_proc_init(void)
{
    init_irq_proc();
    return 0;
}
core_initcall(irq_proc_init);
