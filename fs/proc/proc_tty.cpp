// /proc/tty: the list of terminal drivers, the line disciplines, and one
// entry per driver under tty/driver for drivers that supply their own
// file.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/mutex.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/kdev_t.h>
#include <tovix/tty.h>
#include <tovix/tty_driver.h>
#include <tovix/tty_ldisc.h>

#include "internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The parent of the per-driver entries, and the line disciplines'
// directory.
struct proc_dir_entry *proc_tty_ldisc;
struct proc_dir_entry *proc_tty_driver;

void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, int num)
{
    seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
    seq_printf(m, "/dev/%-8s ", p->name);
    if (p->num > 1)
        seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
    else
        seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));

    switch (p->type) {
    case TTY_DRIVER_TYPE_SYSTEM:
        seq_puts(m, "system");
        if (p->subtype == SYSTEM_TYPE_TTY)
            seq_puts(m, ":/dev/tty");
        else if (p->subtype == SYSTEM_TYPE_SYSCONS)
            seq_puts(m, ":console");
        else if (p->subtype == SYSTEM_TYPE_CONSOLE)
            seq_puts(m, ":vtmaster");
        break;
    case TTY_DRIVER_TYPE_CONSOLE:
        seq_puts(m, "console");
        break;
    case TTY_DRIVER_TYPE_SERIAL:
        seq_puts(m, "serial");
        break;
    case TTY_DRIVER_TYPE_PTY:
        if (p->subtype == PTY_TYPE_MASTER)
            seq_puts(m, "pty:master");
        else if (p->subtype == PTY_TYPE_SLAVE)
            seq_puts(m, "pty:slave");
        else
            seq_puts(m, "pty");
        break;
    default:
        seq_printf(m, "type:%d.%d", p->type, p->subtype);
    }
    seq_putc(m, '\n');
}

void show_fixed_line(struct seq_file *m, const char *path, const char *dev, int major, int minor,
                     const char *type)
{
    seq_printf(m, "%-20s /dev/%-8s ", path, dev);
    seq_printf(m, "%3d %7d ", major, minor);
    seq_puts(m, type);
}

int show_tty_driver(struct seq_file *m, void *v)
{
    struct tty_driver *p = list_entry(static_cast<struct list_head *>(v), struct tty_driver, tty_drivers);
    dev_t from = MKDEV(p->major, p->minor_start);
    dev_t to = from + p->num;

    if (&p->tty_drivers == tty_drivers.next) {
        // The devices the core serves itself come first.
        show_fixed_line(m, "/dev/tty", "tty", 5, 0, "system:/dev/tty\n");
        show_fixed_line(m, "/dev/console", "console", 5, 1, "system:console\n");
        show_fixed_line(m, "/dev/ptmx", "ptmx", 5, 2, "system\n");
        show_fixed_line(m, "/dev/vc/0", "vc/0", 4, 0, "system:vtmaster\n");
    }

    // One line per major number the range touches.
    while (MAJOR(from) < MAJOR(to)) {
        dev_t next = MKDEV(MAJOR(from) + 1, 0);
        show_tty_range(m, p, from, static_cast<int>(next - from));
        from = next;
    }
    if (from != to)
        show_tty_range(m, p, from, static_cast<int>(to - from));
    return 0;
}

void *t_start(struct seq_file *, loff_t *pos)
{
    mutex_lock(&tty_mutex);
    return seq_list_start(&tty_drivers, *pos);
}

void *t_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &tty_drivers, pos); }

void t_stop(struct seq_file *, void *) { mutex_unlock(&tty_mutex); }

const struct seq_operations tty_drivers_op = {
    .start = t_start,
    .stop = t_stop,
    .next = t_next,
    .show = show_tty_driver,
};

int tty_drivers_open(struct inode *, struct file *file) { return seq_open(file, &tty_drivers_op); }

const struct file_operations proc_tty_drivers_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tty_drivers_open,
    .release = seq_release,
};

// The disciplines' text comes from the discipline registry in one piece.
constexpr int LDISCS_TEXT_MAX = 2048;

int tty_ldiscs_proc_show(struct seq_file *m, void *)
{
    char *buf = static_cast<char *>(kmalloc(LDISCS_TEXT_MAX, GFP_KERNEL_CTX));
    if (!buf)
        return -ENOMEM;
    int len = tty_ldiscs_show(buf, LDISCS_TEXT_MAX);
    seq_write(m, buf, static_cast<size_t>(len));
    kfree(buf);
    return 0;
}

int tty_ldiscs_proc_open(struct inode *, struct file *file) { return single_open(file, tty_ldiscs_proc_show, nullptr); }

const struct file_operations tty_ldiscs_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tty_ldiscs_proc_open,
    .release = single_release,
};

} // namespace

extern "C" {

void proc_tty_register_driver(struct tty_driver *driver)
{
    if (!driver->driver_name || driver->proc_entry || !driver->ops->proc_fops)
        return;
    driver->proc_entry =
        proc_create_data(driver->driver_name, 0, proc_tty_driver, driver->ops->proc_fops, driver);
}

void proc_tty_unregister_driver(struct tty_driver *driver)
{
    struct proc_dir_entry *ent = driver->proc_entry;
    if (!ent)
        return;
    remove_proc_entry(driver->driver_name, proc_tty_driver);
    driver->proc_entry = nullptr;
}

void __init proc_tty_init(void)
{
    if (!proc_mkdir("tty", nullptr))
        return;
    proc_tty_ldisc = proc_mkdir("tty/ldisc", nullptr);
    // Driver entries may show what unprivileged users should not see
    // (serial line counters), hence 0500.
    proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
    proc_create("tty/ldiscs", 0, nullptr, &tty_ldiscs_proc_fops);
    proc_create("tty/drivers", 0, nullptr, &proc_tty_drivers_operations);
}

} // extern "C"
