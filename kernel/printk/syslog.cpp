// The syslog call: the kernel log rendered as text, with one global read
// position shared by every reader (the call and /proc/kmsg), the clear
// position of the "read all" actions, and the console level switches.
//
// Positions move only under `logbuf_lock` (interrupts off); the lock is
// dropped for every copy to user space and for sleeping on `log_wait`.
// Readers share the position, so what one saw arrive another may consume
// first: the read action takes whatever is unread in one step and waits
// again when it finds nothing, and a reader that may not sleep gets
// -EAGAIN from that same step, never a wait.
#include <tovix/capability.h>
#include <tovix/console.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/syslog.h>
#include <tovix/uaccess.h>
#include <tovix/wait.h>

#include "internal.h"
#include "logbuf.h"

extern "C" {
int dmesg_restrict;
}

namespace {

// Bytes of the current record that a partial read already returned.
size_t syslog_partial;
// The console level action 6 saved; -1 when none is saved.
int saved_console_loglevel = -1;

constexpr size_t TEXT_SIZE = LOG_LINE_MAX + PREFIX_MAX;

bool syslog_action_restricted(int type)
{
    if (dmesg_restrict)
        return true;
    // Reading the whole log and asking its size are open to everybody
    // unless dmesg_restrict says otherwise.
    return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

// Under logbuf_lock: a reader that fell behind resumes at the oldest record.
void syslog_catch_up(void)
{
    if (syslog_seq < log_first_seq) {
        syslog_seq = log_first_seq;
        syslog_idx = log_first_idx;
        syslog_prev = (enum log_flags)0;
        syslog_partial = 0;
    }
}

// Sleeps until the global position has something to read: 0, or the
// error of the signal that ended the wait.
int wait_for_unread(void)
{
    wait_queue_t wait = {0, nullptr, nullptr, LIST_HEAD_INIT(wait.task_list)};
    long ret = 0;
    for (;;) {
        ret = prepare_to_wait_event(&log_wait, &wait, TASK_INTERRUPTIBLE);
        if (ret || READ_ONCE(syslog_seq) != READ_ONCE(log_next_seq))
            break;
        schedule();
    }
    finish_wait(&log_wait, &wait);
    return (int)ret;
}

// Consumes records from the global position.  A record larger than the
// whole request is returned in pieces, the rest with the next read.
int syslog_print(char __user *buf, int size)
{
    char *text = (char *)kmalloc(TEXT_SIZE, GFP_KERNEL_CTX);
    if (!text)
        return -ENOMEM;

    int len = 0;
    while (size > 0) {
        raw_spin_lock_irq(&logbuf_lock);
        syslog_catch_up();
        if (syslog_seq == log_next_seq) {
            raw_spin_unlock_irq(&logbuf_lock);
            break;
        }
        size_t skip = syslog_partial;
        struct printk_log *msg = log_from_idx(syslog_idx);
        size_t n = msg_print_text(msg, syslog_prev, true, text, TEXT_SIZE);
        if (n - syslog_partial <= (size_t)size) {
            syslog_idx = log_next(syslog_idx);
            syslog_seq++;
            syslog_prev = (enum log_flags)msg->flags;
            n -= syslog_partial;
            syslog_partial = 0;
        } else if (!len) {
            n = (size_t)size;
            syslog_partial += n;
        } else {
            n = 0;
        }
        raw_spin_unlock_irq(&logbuf_lock);

        if (!n)
            break;
        if (copy_to_user(buf, text + skip, n)) {
            if (!len)
                len = -EFAULT;
            break;
        }
        len += (int)n;
        size -= (int)n;
        buf += n;
    }
    kfree(text);
    return len;
}

// Copies the newest records that fit, without consuming them; with clear
// the clear position then moves to the end.
int syslog_print_all(char __user *buf, int size, bool clear)
{
    char *text = (char *)kmalloc(TEXT_SIZE, GFP_KERNEL_CTX);
    if (!text)
        return -ENOMEM;

    int len = 0;
    raw_spin_lock_irq(&logbuf_lock);
    if (buf) {
        if (clear_seq < log_first_seq) {
            clear_seq = log_first_seq;
            clear_idx = log_first_idx;
        }

        // The length of everything from the clear position ...
        u64 seq = clear_seq;
        u32 idx = clear_idx;
        enum log_flags prev = (enum log_flags)0;
        while (seq < log_next_seq) {
            struct printk_log *msg = log_from_idx(idx);
            len += (int)msg_print_text(msg, prev, true, nullptr, 0);
            prev = (enum log_flags)msg->flags;
            idx = log_next(idx);
            seq++;
        }

        // ... less the oldest records until the rest fits.
        seq = clear_seq;
        idx = clear_idx;
        prev = (enum log_flags)0;
        while (len > size && seq < log_next_seq) {
            struct printk_log *msg = log_from_idx(idx);
            len -= (int)msg_print_text(msg, prev, true, nullptr, 0);
            prev = (enum log_flags)msg->flags;
            idx = log_next(idx);
            seq++;
        }

        u64 next_seq = log_next_seq;
        len = 0;
        while (len >= 0 && seq < next_seq) {
            struct printk_log *msg = log_from_idx(idx);
            size_t textlen = msg_print_text(msg, prev, true, text, TEXT_SIZE);
            idx = log_next(idx);
            seq++;
            prev = (enum log_flags)msg->flags;

            raw_spin_unlock_irq(&logbuf_lock);
            if (copy_to_user(buf + len, text, textlen))
                len = -EFAULT;
            else
                len += (int)textlen;
            raw_spin_lock_irq(&logbuf_lock);

            if (seq < log_first_seq) {
                // The ring overtook us while the lock was dropped.
                seq = log_first_seq;
                idx = log_first_idx;
                prev = (enum log_flags)0;
            }
        }
    }
    if (clear) {
        clear_seq = log_next_seq;
        clear_idx = log_next_idx;
    }
    raw_spin_unlock_irq(&logbuf_lock);
    kfree(text);
    return len;
}

// Every reading action vets the caller's buffer the same way, and an empty
// one ends the call before any waiting. Gives 1 when the read may go on,
// otherwise what the call is to return.
int syslog_check_read_buffer(char __user *buf, int len)
{
    if (!buf || len < 0)
        return -EINVAL;
    if (!len)
        return 0;
    if (!access_ok(buf, (unsigned long)len))
        return -EFAULT;
    return 1;
}

// The read action: consumes what is unread, waiting first when nothing is
// and the caller may sleep.  The wait only sees that the position moved;
// another reader may take those records before this one's loop runs, and
// then the loop finds nothing and the wait starts over.
int syslog_read(char __user *buf, int len, bool may_sleep)
{
    int error = syslog_check_read_buffer(buf, len);
    if (error <= 0)
        return error;
    for (;;) {
        if (may_sleep) {
            error = wait_for_unread();
            if (error)
                return error;
        }
        int n = syslog_print(buf, len);
        if (n)
            return n;
        if (!may_sleep)
            return -EAGAIN;
    }
}

// do_syslog's work; a read that may not sleep says -EAGAIN where do_syslog's
// would wait.
int syslog_action(int type, char __user *buf, int len, bool from_file, bool may_sleep)
{
    bool clear = false;
    int error = check_syslog_permissions(type, from_file);
    if (error)
        return error;
    error = security_syslog(type);
    if (error)
        return error;

    switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
        break;
    case SYSLOG_ACTION_READ:
        error = syslog_read(buf, len, may_sleep);
        break;
    case SYSLOG_ACTION_READ_CLEAR:
        clear = true;
        [[fallthrough]];
    case SYSLOG_ACTION_READ_ALL:
        error = syslog_check_read_buffer(buf, len);
        if (error <= 0)
            return error;
        error = syslog_print_all(buf, len, clear);
        break;
    case SYSLOG_ACTION_CLEAR:
        syslog_print_all(nullptr, 0, true);
        break;
    case SYSLOG_ACTION_CONSOLE_OFF:
        if (saved_console_loglevel == -1)
            saved_console_loglevel = console_loglevel;
        console_loglevel = minimum_console_loglevel;
        break;
    case SYSLOG_ACTION_CONSOLE_ON:
        if (saved_console_loglevel != -1) {
            console_loglevel = saved_console_loglevel;
            saved_console_loglevel = -1;
        }
        break;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        if (len < 1 || len > 8)
            return -EINVAL;
        if (len < minimum_console_loglevel)
            len = minimum_console_loglevel;
        console_loglevel = len;
        saved_console_loglevel = -1;
        break;
    case SYSLOG_ACTION_SIZE_UNREAD:
        raw_spin_lock_irq(&logbuf_lock);
        syslog_catch_up();
        if (from_file) {
            // The proc file's poll only asks whether anything is unread.
            error = (int)(log_next_idx - syslog_idx);
        } else {
            u64 seq = syslog_seq;
            u32 idx = syslog_idx;
            enum log_flags prev = syslog_prev;
            error = 0;
            while (seq < log_next_seq) {
                struct printk_log *msg = log_from_idx(idx);
                error += (int)msg_print_text(msg, prev, true, nullptr, 0);
                idx = log_next(idx);
                seq++;
                prev = (enum log_flags)msg->flags;
            }
            error -= (int)syslog_partial;
        }
        raw_spin_unlock_irq(&logbuf_lock);
        break;
    case SYSLOG_ACTION_SIZE_BUFFER:
        error = (int)log_buf_len;
        break;
    default:
        error = -EINVAL;
        break;
    }
    return error;
}

} // namespace

extern "C" {

int check_syslog_permissions(int type, bool from_file)
{
    // The proc file settled permission at its open.
    if (from_file && type != SYSLOG_ACTION_OPEN)
        return 0;

    if (syslog_action_restricted(type)) {
        if (capable(CAP_SYSLOG))
            return 0;
        if (capable(CAP_SYS_ADMIN)) {
            static bool warned;
            if (!warned) {
                warned = true;
                printk(KERN_WARNING "%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG "
                                    "(deprecated).\n",
                       current->comm, task_pid_vnr(current));
            }
            return 0;
        }
        return -EPERM;
    }
    return security_syslog(type);
}

int do_syslog(int type, char __user *buf, int len, bool from_file)
{
    return syslog_action(type, buf, len, from_file, true);
}

int syslog_read_nonblock(char __user *buf, int len)
{
    return syslog_action(SYSLOG_ACTION_READ, buf, len, SYSLOG_FROM_PROC, false);
}

long sys_syslog(int type, char __user *buf, int len) { return do_syslog(type, buf, len, false); }

} // extern "C"
