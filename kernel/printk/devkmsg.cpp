// /dev/kmsg: every open file reads the log one record at a time from a
// position of its own, in a structured text form
//   "<facility*8+level>,<seq>,<usec>,<flag>;<text>\n[ <dict line>\n...]"
// with the bytes that could upset a reader escaped as \xNN; writing logs
// a message, with an optional "<N>" level prefix.  A reader that falls
// behind the ring gets -EPIPE once and continues at the oldest record.
// Reading never moves the global syslog position.
#include <tovix/err.h>
#include <tovix/console.h>
#include <tovix/errno.h>
#include <tovix/kstrtox.h>
#include <tovix/fs.h>
#include <tovix/mutex.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/syslog.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/uio.h>

#include "internal.h"
#include "logbuf.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr size_t CONSOLE_EXT_LOG_MAX = 8192;
// The longest message a write may log: a line less room for its prefix.
constexpr size_t DEVKMSG_WRITE_MAX = LOG_LINE_MAX;

struct devkmsg_user {
    u64 seq;
    u32 idx;
    enum log_flags prev;
    struct mutex lock;
    char buf[CONSOLE_EXT_LOG_MAX];
};

ssize_t devkmsg_writev(struct kiocb *, const struct iovec *iv, unsigned long count, loff_t)
{
    size_t len = 0;
    for (unsigned long i = 0; i < count; i++)
        len += iv[i].iov_len;
    if (len > DEVKMSG_WRITE_MAX)
        return -EINVAL;

    char *buf = (char *)kmalloc(len + 1, GFP_KERNEL_CTX);
    if (!buf)
        return -ENOMEM;

    char *line = buf;
    for (unsigned long i = 0; i < count; i++) {
        if (copy_from_user(line, iv[i].iov_base, iv[i].iov_len)) {
            kfree(buf);
            return -EFAULT;
        }
        line += iv[i].iov_len;
    }
    *line = '\0';

    // "<N>" sets the level (N & 7) and, when N >> 3 is not 0, the facility;
    // without it the message is the user facility's at the default level.
    int level = default_message_loglevel;
    int facility = 1;
    line = buf;
    if (line[0] == '<') {
        char *endp = nullptr;
        unsigned long u = simple_strtoul(line + 1, &endp, 10);
        if (endp && endp[0] == '>') {
            level = (int)(u & 7);
            if (u >> 3)
                facility = (int)(u >> 3);
            endp++;
            len -= (size_t)(endp - line);
            line = endp;
        }
    }
    line[len] = '\0';

    printk_emit(facility, level, nullptr, 0, "%s", line);
    kfree(buf);
    size_t total = 0;
    for (unsigned long i = 0; i < count; i++)
        total += iv[i].iov_len;
    return (ssize_t)total;
}

// Appends text to the record buffer with every byte below 32, at or above
// 127, or a backslash written as \xNN.
size_t append_escaped(char *buf, size_t len, size_t size, const char *text, size_t text_len, bool nul_as_newline)
{
    for (size_t i = 0; i < text_len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (nul_as_newline && c == '\0') {
            len += (size_t)scnprintf(buf + len, size - len, "\n");
            continue;
        }
        if (c < ' ' || c >= 127 || c == '\\')
            len += (size_t)scnprintf(buf + len, size - len, "\\x%02x", c);
        else
            len += (size_t)scnprintf(buf + len, size - len, "%c", c);
    }
    return len;
}

// Sleeps until the reader's position has a record: 0, or the signal's
// error.
int wait_for_record(struct devkmsg_user *user)
{
    wait_queue_t wait = {0, nullptr, nullptr, LIST_HEAD_INIT(wait.task_list)};
    long ret = 0;
    for (;;) {
        ret = prepare_to_wait_event(&log_wait, &wait, TASK_INTERRUPTIBLE);
        if (ret || READ_ONCE(user->seq) != READ_ONCE(log_next_seq))
            break;
        schedule();
    }
    finish_wait(&log_wait, &wait);
    return (int)ret;
}

ssize_t devkmsg_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
    auto *user = (struct devkmsg_user *)file->private_data;
    if (!user)
        return -EBADF;

    ssize_t ret = mutex_lock_interruptible(&user->lock);
    if (ret)
        return ret;

    raw_spin_lock_irq(&logbuf_lock);
    while (user->seq == log_next_seq) {
        if (file->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            raw_spin_unlock_irq(&logbuf_lock);
            goto out;
        }
        raw_spin_unlock_irq(&logbuf_lock);
        ret = wait_for_record(user);
        if (ret)
            goto out;
        raw_spin_lock_irq(&logbuf_lock);
    }

    if (user->seq < log_first_seq) {
        // Records were lost under this reader: say so once, then go on
        // from the oldest one.
        user->idx = log_first_idx;
        user->seq = log_first_seq;
        ret = -EPIPE;
        raw_spin_unlock_irq(&logbuf_lock);
        goto out;
    }

    {
        struct printk_log *msg = log_from_idx(user->idx);
        u64 ts_usec = msg->ts_nsec / 1000;
        char cont = '-';
        if (msg->flags & LOG_CONT && !(user->prev & LOG_CONT))
            cont = 'c';
        else if ((msg->flags & LOG_CONT) || ((user->prev & LOG_CONT) && !(msg->flags & LOG_PREFIX)))
            cont = '+';

        size_t len = (size_t)scnprintf(user->buf, sizeof(user->buf), "%u,%llu,%llu,%c;",
                                       (unsigned)((msg->facility << 3) | msg->level), user->seq, ts_usec, cont);
        user->prev = (enum log_flags)msg->flags;

        len = append_escaped(user->buf, len, sizeof(user->buf), log_text(msg), msg->text_len, false);
        len += (size_t)scnprintf(user->buf + len, sizeof(user->buf) - len, "\n");

        if (msg->dict_len) {
            len += (size_t)scnprintf(user->buf + len, sizeof(user->buf) - len, " ");
            len = append_escaped(user->buf, len, sizeof(user->buf), log_dict(msg), msg->dict_len, true);
            len += (size_t)scnprintf(user->buf + len, sizeof(user->buf) - len, "\n");
        }

        user->idx = log_next(user->idx);
        user->seq++;
        raw_spin_unlock_irq(&logbuf_lock);

        if (len > count) {
            ret = -EINVAL;
            goto out;
        }
        if (copy_to_user(buf, user->buf, len)) {
            ret = -EFAULT;
            goto out;
        }
        ret = (ssize_t)len;
    }
out:
    mutex_unlock(&user->lock);
    return ret;
}

loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
    auto *user = (struct devkmsg_user *)file->private_data;
    if (!user)
        return -EBADF;
    if (offset)
        return -ESPIPE;

    loff_t ret = 0;
    raw_spin_lock_irq(&logbuf_lock);
    switch (whence) {
    case SEEK_SET:
        user->idx = log_first_idx;
        user->seq = log_first_seq;
        break;
    case SEEK_DATA:
        // The first record after the last clear action.
        user->idx = clear_idx;
        user->seq = clear_seq;
        break;
    case SEEK_END:
        user->idx = log_next_idx;
        user->seq = log_next_seq;
        break;
    default:
        ret = -EINVAL;
    }
    raw_spin_unlock_irq(&logbuf_lock);
    return ret;
}

unsigned int devkmsg_poll(struct file *file, poll_table *wait)
{
    auto *user = (struct devkmsg_user *)file->private_data;
    if (!user)
        return POLLERR | POLLNVAL;

    poll_wait(file, &log_wait, wait);

    unsigned int ret = 0;
    raw_spin_lock_irq(&logbuf_lock);
    if (user->seq < log_next_seq) {
        if (user->seq < log_first_seq)
            ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
        else
            ret = POLLIN | POLLRDNORM;
    }
    raw_spin_unlock_irq(&logbuf_lock);
    return ret;
}

int devkmsg_open(struct inode *, struct file *file)
{
    // Writing needs no state and no permission.
    if ((file->f_flags & O_ACCMODE) == O_WRONLY)
        return 0;

    int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, false);
    if (err)
        return err;

    auto *user = (struct devkmsg_user *)kmalloc(sizeof(struct devkmsg_user), GFP_KERNEL_CTX);
    if (!user)
        return -ENOMEM;
    mutex_init(&user->lock);
    user->prev = (enum log_flags)0;

    raw_spin_lock_irq(&logbuf_lock);
    user->idx = log_first_idx;
    user->seq = log_first_seq;
    raw_spin_unlock_irq(&logbuf_lock);

    file->private_data = user;
    return 0;
}

int devkmsg_release(struct inode *, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

} // namespace

extern "C" {

const struct file_operations kmsg_fops = {
    .llseek = devkmsg_llseek,
    .read = devkmsg_read,
    .aio_write = devkmsg_writev,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};

} // extern "C"
