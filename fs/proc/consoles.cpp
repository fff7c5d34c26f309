// /proc/consoles: the registered consoles, their abilities and flags, and
// the terminal device behind each.
#include <tovix/console.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/tty_driver.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct con_flag {
    int flag;
    char name;
};

constexpr con_flag con_flags[] = {
    {CON_ENABLED, 'E'},
    {CON_CONSDEV, 'C'},
    {CON_BOOT, 'B'},
    {CON_PRINTBUFFER, 'p'},
    {CON_BRL, 'b'},
    {CON_ANYTIME, 'a'},
};

int show_console_dev(struct seq_file *m, void *v)
{
    auto *con = static_cast<struct console *>(v);
    char flags[sizeof(con_flags) / sizeof(con_flags[0]) + 1];
    unsigned int a;
    dev_t dev = 0;

    if (con->device) {
        int index;
        const struct tty_driver *driver = con->device(con, &index);
        if (driver) {
            dev = MKDEV(static_cast<unsigned int>(driver->major),
                        static_cast<unsigned int>(driver->minor_start + index));
        }
    }

    for (a = 0; a < sizeof(con_flags) / sizeof(con_flags[0]); a++)
        flags[a] = (con->flags & con_flags[a].flag) ? con_flags[a].name : ' ';
    flags[a] = '\0';

    seq_setwidth(m, 20);
    seq_printf(m, "%s%d", con->name, con->index);
    seq_pad(m, ' ');
    seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-', con->unblank ? 'U' : '-',
               flags);
    if (dev)
        seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
    seq_putc(m, '\n');
    return 0;
}

void *c_start(struct seq_file *, loff_t *pos)
{
    struct console *con;
    loff_t off = 0;

    console_lock();
    for (con = console_drivers; con; con = con->next) {
        if (off++ == *pos)
            break;
    }
    return con;
}

void *c_next(struct seq_file *, void *v, loff_t *pos)
{
    auto *con = static_cast<struct console *>(v);
    ++*pos;
    return con->next;
}

void c_stop(struct seq_file *, void *) { console_unlock(); }

const struct seq_operations consoles_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_console_dev,
};

int consoles_open(struct inode *, struct file *file) { return seq_open(file, &consoles_op); }

const struct file_operations proc_consoles_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = consoles_open,
    .release = seq_release,
};

int __init proc_consoles_init(void)
{
    proc_create("consoles", 0, nullptr, &proc_consoles_operations);
    return 0;
}

} // namespace

fs_initcall(proc_consoles_init);
