// Dynamic debug in the running kernel: printing an enabled site's message
// with its prefix, the debugfs control file (a listing of every descriptor
// on read, queries on write), and start-up: the image's descriptors become
// one table per module name, then the boot options' queries run.  Printing
// runs in the caller's context, any context, and takes no lock; the rest
// runs in process context.
#include <tovix/debugfs.h>
#include <tovix/device.h>
#include <tovix/dynamic_debug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/moduleparam.h>
#include <tovix/netdevice.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#include "dynamic_debug_internal.h"

namespace {

constexpr int PREFIX_SIZE = 64;
// A control-file write must fit one page with its terminator.
constexpr size_t USER_BUF_PAGE = 4096;
constexpr size_t DDEBUG_STRING_SIZE = 1024;

char ddebug_setup_string[DDEBUG_STRING_SIZE] __initdata;
bool ddebug_init_success;

// Each piece goes into the room left; once 64 characters are used there
// is none, and the result is cut to 63.
char *dynamic_emit_prefix(const struct _ddebug *desc, char *buf)
{
    int pos = 0;
    auto room = [&pos]() { return pos < PREFIX_SIZE ? (size_t)(PREFIX_SIZE - pos) : (size_t)0; };
    auto at = [&pos, buf]() { return buf + (pos < PREFIX_SIZE ? pos : PREFIX_SIZE - 1); };
    buf[0] = '\0';
    if (desc->flags & _DPRINTK_FLAGS_INCL_TID) {
        if (in_interrupt())
            pos += snprintf(at(), room(), "<intr> ");
        else
            pos += snprintf(at(), room(), "[%d] ", task_pid_vnr(current));
    }
    int after_tid = pos;
    if (desc->flags & _DPRINTK_FLAGS_INCL_MODNAME)
        pos += snprintf(at(), room(), "%s:", desc->modname);
    if (desc->flags & _DPRINTK_FLAGS_INCL_FUNCNAME)
        pos += snprintf(at(), room(), "%s:", desc->function);
    if (desc->flags & _DPRINTK_FLAGS_INCL_LINENO)
        pos += snprintf(at(), room(), "%d:", (int)desc->lineno);
    if (pos != after_tid)
        pos += snprintf(at(), room(), " ");
    if (pos >= PREFIX_SIZE)
        buf[PREFIX_SIZE - 1] = '\0';
    return buf;
}

} // namespace

extern "C" {

int __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...)
{
    char prefix[PREFIX_SIZE];
    va_list args;
    va_start(args, fmt);
    struct va_format vaf = {fmt, &args};
    int r = printk(KERN_DEBUG "%s%pV", dynamic_emit_prefix(descriptor, prefix), &vaf);
    va_end(args);
    return r;
}
EXPORT_SYMBOL(__dynamic_pr_debug);

int __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev, const char *fmt, ...)
{
    char prefix[PREFIX_SIZE];
    va_list args;
    va_start(args, fmt);
    struct va_format vaf = {fmt, &args};
    int r;
    if (!dev)
        r = printk(KERN_DEBUG "(NULL device *): %pV", &vaf);
    else
        r = dev_printk_emit(7, dev, "%s%s %s: %pV", dynamic_emit_prefix(descriptor, prefix), dev_driver_string(dev),
                            dev_name(dev), &vaf);
    va_end(args);
    return r;
}
EXPORT_SYMBOL(__dynamic_dev_dbg);

int __dynamic_netdev_dbg(struct _ddebug *descriptor, const struct net_device *dev, const char *fmt, ...)
{
    char prefix[PREFIX_SIZE];
    va_list args;
    va_start(args, fmt);
    struct va_format vaf = {fmt, &args};
    int r;
    if (dev && dev->dev.parent) {
        const struct device *parent = dev->dev.parent;
        r = dev_printk_emit(7, parent, "%s%s %s %s: %pV", dynamic_emit_prefix(descriptor, prefix),
                            dev_driver_string(parent), dev_name(parent), netdev_name(dev), &vaf);
    } else if (dev) {
        r = printk(KERN_DEBUG "%s: %pV", netdev_name(dev), &vaf);
    } else {
        r = printk(KERN_DEBUG "(NULL net_device): %pV", &vaf);
    }
    va_end(args);
    return r;
}
EXPORT_SYMBOL(__dynamic_netdev_dbg);

} // extern "C"

// ---- The control file.

namespace {

// A reader's place: the table and the index in it.
struct ddebug_iter {
    struct ddebug_table *table;
    unsigned int idx;
};

// The first descriptor from the iterator's table on (skipping empty ones).
struct _ddebug *ddebug_iter_settle(ddebug_iter *iter)
{
    while (iter->idx >= iter->table->num_ddebugs) {
        if (list_is_last(&iter->table->link, &ddebug_tables)) {
            iter->table = nullptr;
            return nullptr;
        }
        iter->table = list_entry(iter->table->link.next, struct ddebug_table, link);
        iter->idx = 0;
    }
    return &iter->table->ddebugs[iter->idx];
}

struct _ddebug *ddebug_iter_first(ddebug_iter *iter)
{
    if (list_empty(&ddebug_tables)) {
        iter->table = nullptr;
        return nullptr;
    }
    iter->table = list_entry(ddebug_tables.next, struct ddebug_table, link);
    iter->idx = 0;
    return ddebug_iter_settle(iter);
}

struct _ddebug *ddebug_iter_next(ddebug_iter *iter)
{
    if (!iter->table)
        return nullptr;
    iter->idx++;
    return ddebug_iter_settle(iter);
}

// Position 0 is the header; the lock is held until stop.
void *ddebug_proc_start(struct seq_file *m, loff_t *pos)
{
    auto *iter = static_cast<ddebug_iter *>(m->private_data);
    mutex_lock(&ddebug_lock);
    if (*pos == 0)
        return SEQ_START_TOKEN;
    struct _ddebug *dp = ddebug_iter_first(iter);
    for (loff_t n = *pos - 1; dp && n > 0; n--)
        dp = ddebug_iter_next(iter);
    return dp;
}

void *ddebug_proc_next(struct seq_file *m, void *p, loff_t *pos)
{
    auto *iter = static_cast<ddebug_iter *>(m->private_data);
    ++*pos;
    return p == SEQ_START_TOKEN ? ddebug_iter_first(iter) : ddebug_iter_next(iter);
}

int ddebug_proc_show(struct seq_file *m, void *p)
{
    if (p == SEQ_START_TOKEN) {
        seq_puts(m, "# filename:lineno [module]function flags format\n");
        return 0;
    }
    auto *iter = static_cast<ddebug_iter *>(m->private_data);
    auto *dp = static_cast<struct _ddebug *>(p);
    char flags[DDEBUG_FLAGS_BUF];
    seq_printf(m, "%s:%u [%s]%s =%s \"", ddebug_trim_prefix(dp->filename), (unsigned int)dp->lineno,
               iter->table->mod_name, dp->function, ddebug_describe_flags(dp->flags, flags, sizeof(flags)));
    seq_escape(m, dp->format, "\t\r\n\"");
    seq_puts(m, "\"\n");
    return 0;
}

void ddebug_proc_stop(struct seq_file *, void *) { mutex_unlock(&ddebug_lock); }

constinit const struct seq_operations ddebug_proc_seqops = {
    .start = ddebug_proc_start,
    .stop = ddebug_proc_stop,
    .next = ddebug_proc_next,
    .show = ddebug_proc_show,
};

int ddebug_proc_open(struct inode *, struct file *file)
{
    return __seq_open_private(file, &ddebug_proc_seqops, sizeof(ddebug_iter)) ? 0 : -ENOMEM;
}

ssize_t ddebug_proc_write(struct file *, const char __user *ubuf, size_t len, loff_t *offp)
{
    if (len == 0)
        return 0;
    if (len > USER_BUF_PAGE - 1) {
        pr_warn("expected <%d bytes into control\n", (int)USER_BUF_PAGE);
        return -E2BIG;
    }
    char *tmpbuf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL_CTX));
    if (!tmpbuf)
        return -ENOMEM;
    if (copy_from_user(tmpbuf, ubuf, len)) {
        kfree(tmpbuf);
        return -EFAULT;
    }
    tmpbuf[len] = '\0';
    ddebug_vpr_info("read %d bytes from userspace\n", (int)len);
    int ret = ddebug_exec_queries(tmpbuf, nullptr);
    kfree(tmpbuf);
    if (ret < 0)
        return ret;
    *offp += len;
    return (ssize_t)len;
}

// (The compiler counts the members between write and open as missing.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations ddebug_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = ddebug_proc_write,
    .open = ddebug_proc_open,
    .release = seq_release_private,
};
#pragma GCC diagnostic pop

// ---- Start-up.

int __init ddebug_setup_query(char *str)
{
    if (strlen(str) >= DDEBUG_STRING_SIZE) {
        pr_warn("ddebug boot param string too large\n");
        return 0;
    }
    strlcpy(ddebug_setup_string, str, DDEBUG_STRING_SIZE);
    return 1;
}

// "dyndbg" and "name.dyndbg" of the boot line; nothing stops the scan.
int __init ddebug_dyndbg_boot_param_cb(char *param, char *val, const char *)
{
    char *sep = strchr(param, '.');
    const char *modname = nullptr;
    if (sep) {
        *sep = '\0';
        modname = param;
        param = sep + 1;
    }
    ddebug_dyndbg_module_param_cb(param, val, modname);
    return 0;
}

int __init dynamic_debug_init(void)
{
    if (&__start___verbose[0] == &__stop___verbose[0]) {
        pr_warn("_ddebug table is empty in a CONFIG_DYNAMIC_DEBUG build\n");
        return 1;
    }
    // Descriptors of one file lie together: one table per run of a name.
    struct _ddebug *run = __start___verbose;
    int modct = 0, entries = 0;
    size_t string_bytes = 0;
    for (struct _ddebug *iter = __start___verbose;; iter++) {
        if (iter == __stop___verbose || strcmp(iter->modname, run->modname) != 0) {
            if (ddebug_add_module(run, (unsigned int)(iter - run), run->modname)) {
                // Not half the tables: none.
                for (struct _ddebug *d = __start___verbose; d < run; d++)
                    ddebug_remove_module(d->modname);
                return -ENOMEM;
            }
            modct++;
            run = iter;
        }
        if (iter == __stop___verbose)
            break;
        entries++;
        string_bytes += strlen(iter->modname) + strlen(iter->function) + strlen(iter->filename) +
                        strlen(iter->format) + 4;
    }
    ddebug_init_success = true;
    ddebug_vpr_info("%d modules, %d entries and %d bytes in ddebug tables, %d bytes in (readonly) verbose section\n",
                    modct, entries, (int)(modct * sizeof(struct ddebug_table)),
                    (int)(string_bytes + entries * sizeof(struct _ddebug)));

    if (ddebug_setup_string[0]) {
        pr_warn("ddebug_query param name is deprecated, change it to dyndbg\n");
        // The queries are cut up in place; the message quotes them whole.
        char *copy = kstrdup(ddebug_setup_string, GFP_KERNEL_CTX);
        int ret = copy ? ddebug_exec_queries(copy, nullptr) : -ENOMEM;
        kfree(copy);
        if (ret < 0)
            pr_warn("Invalid ddebug boot param %s\n", ddebug_setup_string);
        else
            pr_info("%d changes by ddebug_query\n", ret);
    }

    char *cmdline = kstrdup(saved_command_line, GFP_KERNEL_CTX);
    if (!cmdline)
        return -ENOMEM;
    parse_args("dyndbg params", cmdline, nullptr, 0, 0, 0, ddebug_dyndbg_boot_param_cb);
    kfree(cmdline);
    return 0;
}

int __init dynamic_debug_init_debugfs(void)
{
    if (!ddebug_init_success)
        return -ENODEV;
    struct dentry *dir = debugfs_create_dir("dynamic_debug", nullptr);
    if (!dir)
        return -ENOMEM;
    if (!debugfs_create_file("control", 0644, dir, nullptr, &ddebug_proc_fops)) {
        debugfs_remove(dir);
        return -ENOMEM;
    }
    return 0;
}

} // namespace

__setup("ddebug_query=", ddebug_setup_query);
early_initcall(dynamic_debug_init);
fs_initcall(dynamic_debug_init_debugfs);
