// /proc/kmsg: the kernel log read through the log readers' own actions,
// as the "proc" source.
#include <tovix/compiler.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/poll.h>
#include <tovix/proc_fs.h>
#include <tovix/syslog.h>
#include <tovix/wait.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/poll.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
// The log readers sleep on this queue and the emit path wakes it; it
// belongs to the log readers (kernel/printk), whose definition replaces
// this one.  Until they exist nothing is ever woken here, which is all a
// log without readers needs.
__weak DECLARE_WAIT_QUEUE_HEAD(log_wait);
}

namespace {

int kmsg_open(struct inode *, struct file *) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

int kmsg_release(struct inode *, struct file *)
{
    (void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
    return 0;
}

// Every reader shares the log's one position: a test for unread bytes
// followed by the blocking read would sleep whenever another reader took
// those bytes in between, so a non-blocking read tests and takes at once.
ssize_t kmsg_read(struct file *file, char *buf, size_t count, loff_t *)
{
    if (file->f_flags & O_NONBLOCK)
        return syslog_read_nonblock(buf, static_cast<int>(count));
    return do_syslog(SYSLOG_ACTION_READ, buf, static_cast<int>(count), SYSLOG_FROM_PROC);
}

// The size action from this file is the distance between two ring
// offsets: negative once the writer has wrapped past the ring's end, and
// non-zero exactly when something is unread.
unsigned int kmsg_poll(struct file *file, poll_table *wait)
{
    poll_wait(file, &log_wait, wait);
    if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return POLLIN | POLLRDNORM;
    return 0;
}

const struct file_operations proc_kmsg_operations = {
    .llseek = generic_file_llseek,
    .read = kmsg_read,
    .poll = kmsg_poll,
    .open = kmsg_open,
    .release = kmsg_release,
};

int __init proc_kmsg_init(void)
{
    proc_create("kmsg", S_IRUSR, nullptr, &proc_kmsg_operations);
    return 0;
}

} // namespace

fs_initcall(proc_kmsg_init);
