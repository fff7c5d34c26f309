// Auditing of terminal input.  A process that has it switched on collects
// what its terminals hand to it through the line discipline in one buffer
// per thread group and sends each flushed buffer as one terminal record.
//
// The switches and the buffer pointer live in the group's signal state
// under siglock (interrupts off); the buffer's contents under its mutex,
// which stays held while the record is written (that may sleep).
#include <tovix/tty.h>

#include <tovix/atomic.h>
#include <tovix/audit.h>
#include <tovix/binfmts.h>
#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/mutex.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/tty_driver.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>

constexpr size_t TTY_AUDIT_BLOCK = 4096;

struct tty_audit_buf {
    atomic_t count;
    struct mutex mutex;
    int major, minor;
    unsigned icanon : 1;
    size_t valid;
    unsigned char *data; // TTY_AUDIT_BLOCK bytes
};

namespace {

void tty_audit_buf_free(struct tty_audit_buf *buf)
{
    WARN_ON(buf->valid != 0);
    kfree(buf->data);
    kfree(buf);
}

void tty_audit_buf_put(struct tty_audit_buf *buf)
{
    if (atomic_dec_and_test(&buf->count))
        tty_audit_buf_free(buf);
}

void tty_audit_log(const char *description, int major, int minor, const unsigned char *data, size_t size)
{
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL_CTX, AUDIT_REC_TTY);
    if (!ab)
        return;
    struct task_struct *tsk = current;
    char name[TASK_COMM_LEN];
    audit_log_format(ab, "%s pid=%u uid=%u auid=%u ses=%u major=%d minor=%d comm=", description,
                     (unsigned)task_tgid_vnr(tsk), from_kuid(&init_user_ns, current_uid()),
                     from_kuid(&init_user_ns, audit_get_loginuid(tsk)), audit_get_sessionid(tsk), major, minor);
    get_task_comm(name, tsk);
    audit_log_untrustedstring(ab, name);
    audit_log_format(ab, " data=");
    audit_log_n_hex(ab, data, size);
    audit_log_end(ab);
}

// The buffer's mutex is held.  With auditing globally off the data goes
// unrecorded but is dropped all the same.
void tty_audit_buf_push(struct tty_audit_buf *buf)
{
    if (buf->valid == 0)
        return;
    if (audit_enabled)
        tty_audit_log("tty", buf->major, buf->minor, buf->data, buf->valid);
    buf->valid = 0;
}

int tty_major(const struct tty_struct *tty) { return tty->driver->major; }
int tty_minor(const struct tty_struct *tty) { return tty->driver->minor_start + tty->index; }

bool holds_data_of(const struct tty_audit_buf *buf, const struct tty_struct *tty)
{
    return buf->major == tty_major(tty) && buf->minor == tty_minor(tty);
}

// A reference to the process's buffer (made on first use), or null when
// auditing is off for the process or no memory was left.
struct tty_audit_buf *tty_audit_buf_get(struct tty_struct *tty, unsigned icanon)
{
    struct task_struct *tsk = current;
    struct signal_struct *sig = tsk->signal;
    unsigned long flags;

    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    if (!sig->audit_tty) {
        spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
        return nullptr;
    }
    struct tty_audit_buf *buf = sig->tty_audit_buf;
    if (buf) {
        atomic_inc(&buf->count);
        spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
        return buf;
    }
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);

    auto *fresh = static_cast<struct tty_audit_buf *>(kmalloc(sizeof(struct tty_audit_buf), GFP_KERNEL_CTX));
    unsigned char *data = fresh ? static_cast<unsigned char *>(kmalloc(TTY_AUDIT_BLOCK, GFP_KERNEL_CTX)) : nullptr;
    if (!data) {
        kfree(fresh);
        audit_log_lost("out of memory in TTY auditing");
        return nullptr;
    }
    atomic_set(&fresh->count, 2); // the process's and the caller's
    mutex_init(&fresh->mutex);
    fresh->major = tty_major(tty);
    fresh->minor = tty_minor(tty);
    fresh->icanon = icanon;
    fresh->valid = 0;
    fresh->data = data;

    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    if (!sig->audit_tty) {
        buf = nullptr;
    } else if (sig->tty_audit_buf) {
        buf = sig->tty_audit_buf;
        atomic_inc(&buf->count);
    } else {
        sig->tty_audit_buf = fresh;
        buf = fresh;
        fresh = nullptr;
    }
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
    if (fresh) {
        atomic_set(&fresh->count, 1);
        tty_audit_buf_put(fresh);
    }
    return buf;
}

// Notes the switch and takes a reference to the buffer, if there is one.
struct tty_audit_buf *tty_audit_buf_ref(bool *audit_tty)
{
    struct task_struct *tsk = current;
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    *audit_tty = tsk->signal->audit_tty;
    struct tty_audit_buf *buf = tsk->signal->tty_audit_buf;
    if (buf)
        atomic_inc(&buf->count);
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
    return buf;
}

} // namespace

extern "C" {

void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size, unsigned icanon)
{
    if (size == 0)
        return;

    struct task_struct *tsk = current;
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    bool log_passwd = tsk->signal->audit_tty_log_passwd;
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
    // A canonical read with echo off is a password prompt.
    if (!log_passwd && icanon && !L_FLAG(tty, ECHO))
        return;

    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        return;

    struct tty_audit_buf *buf = tty_audit_buf_get(tty, icanon);
    if (!buf)
        return;

    mutex_lock(&buf->mutex);
    if (!holds_data_of(buf, tty) || buf->icanon != icanon) {
        tty_audit_buf_push(buf);
        buf->major = tty_major(tty);
        buf->minor = tty_minor(tty);
        buf->icanon = icanon;
    }
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (size) {
        size_t run = TTY_AUDIT_BLOCK - buf->valid;
        if (run > size)
            run = size;
        memcpy(buf->data + buf->valid, p, run);
        buf->valid += run;
        p += run;
        size -= run;
        if (buf->valid == TTY_AUDIT_BLOCK)
            tty_audit_buf_push(buf);
    }
    mutex_unlock(&buf->mutex);
    tty_audit_buf_put(buf);
}

void tty_audit_push(struct tty_struct *tty)
{
    bool audit_tty;
    struct tty_audit_buf *buf = tty_audit_buf_ref(&audit_tty);
    if (!buf)
        return;
    if (audit_tty) {
        mutex_lock(&buf->mutex);
        if (holds_data_of(buf, tty))
            tty_audit_buf_push(buf);
        mutex_unlock(&buf->mutex);
    }
    tty_audit_buf_put(buf);
}

void tty_audit_tiocsti(struct tty_struct *tty, char ch)
{
    bool audit_tty;
    struct tty_audit_buf *buf = tty_audit_buf_ref(&audit_tty);
    if (buf) {
        mutex_lock(&buf->mutex);
        if (holds_data_of(buf, tty))
            tty_audit_buf_push(buf);
        mutex_unlock(&buf->mutex);
        tty_audit_buf_put(buf);
    }
    if (audit_tty && audit_enabled) {
        unsigned char c = static_cast<unsigned char>(ch);
        tty_audit_log("ioctl=TIOCSTI", tty_major(tty), tty_minor(tty), &c, 1);
    }
}

void tty_audit_fork(struct signal_struct *sig)
{
    sig->audit_tty = current->signal->audit_tty;
    sig->audit_tty_log_passwd = current->signal->audit_tty_log_passwd;
}

void tty_audit_exit(void)
{
    struct task_struct *tsk = current;
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    struct tty_audit_buf *buf = tsk->signal->tty_audit_buf;
    tsk->signal->tty_audit_buf = nullptr;
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
    if (!buf)
        return;
    mutex_lock(&buf->mutex);
    tty_audit_buf_push(buf);
    mutex_unlock(&buf->mutex);
    tty_audit_buf_put(buf);
}

int tty_audit_push_current(void)
{
    struct task_struct *tsk = current;
    unsigned long flags;
    if (!lock_task_sighand(tsk, &flags))
        return -ESRCH;
    if (!tsk->signal->audit_tty) {
        unlock_task_sighand(tsk, &flags);
        return -EPERM;
    }
    struct tty_audit_buf *buf = tsk->signal->tty_audit_buf;
    if (buf)
        atomic_inc(&buf->count);
    unlock_task_sighand(tsk, &flags);
    if (buf) {
        mutex_lock(&buf->mutex);
        tty_audit_buf_push(buf);
        mutex_unlock(&buf->mutex);
        tty_audit_buf_put(buf);
    }
    return 0;
}

} // extern "C"
