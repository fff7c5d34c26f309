// Screen-memory devices: /dev/vcsN reads and writes the characters of
// console N, /dev/vcsaN the characters with their attributes behind a
// four-byte header (rows, columns, cursor column, cursor row); minors 0
// and 128 follow the foreground console.
//
// The screen is touched only under console_lock, which is dropped around
// every user copy; the console and its size are looked up again after
// each copy, so a console resized or released meanwhile ends the transfer
// cleanly instead of being read through a stale pointer.
#include <tovix/selection.h>
#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/vt_kern.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/kdev_t.h>
#include <tovix/kernel.h>
#include <tovix/notifier.h>
#include <tovix/poll.h>
#include <tovix/bug.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/wait.h>

#ifndef POLL_IN
#define POLL_IN ((2 << 16) | 1)
#endif

namespace {

constexpr unsigned int VCS_MAJOR = 7;
constexpr int HEADER_SIZE = 4;
constexpr size_t CON_BUF_SIZE = 4096; // one page per transfer step

struct class_ *vc_class;

unsigned int console(const struct inode *inode) { return iminor(inode) & 127; }
bool use_attributes(const struct inode *inode) { return iminor(inode) & 128; }

struct vcs_poll_data {
    struct notifier_block notifier;
    unsigned int cons_num;
    bool seen_last_update;
    wait_queue_head_t waitq;
    struct fasync_struct *fasync;
};

int vcs_notifier(struct notifier_block *nb, unsigned long code, void *_param)
{
    auto *param = static_cast<struct vt_notifier_param *>(_param);
    struct vc_data *vc = param->vc;
    struct vcs_poll_data *poll = container_of(nb, struct vcs_poll_data, notifier);
    unsigned int currcons = poll->cons_num;

    if (code != VT_UPDATE)
        return NOTIFY_DONE;
    if (currcons == 0)
        currcons = static_cast<unsigned int>(fg_console);
    else
        currcons--;
    if (currcons != vc->vc_num)
        return NOTIFY_DONE;

    poll->seen_last_update = false;
    __wake_up(&poll->waitq, TASK_INTERRUPTIBLE, 1, nullptr);
    kill_fasync(&poll->fasync, SIGIO, POLL_IN);
    return NOTIFY_OK;
}

void vcs_poll_data_free(struct vcs_poll_data *poll)
{
    unregister_vt_notifier(&poll->notifier);
    kfree(poll);
}

struct vcs_poll_data *vcs_poll_data_get(struct file *file)
{
    struct vcs_poll_data *poll = static_cast<struct vcs_poll_data *>(file->private_data);
    if (poll)
        return poll;

    poll = static_cast<struct vcs_poll_data *>(kzalloc(sizeof(*poll), GFP_KERNEL_CTX));
    if (!poll)
        return nullptr;
    poll->cons_num = console(file_inode(file));
    init_waitqueue_head(&poll->waitq);
    poll->notifier.notifier_call = vcs_notifier;
    if (register_vt_notifier(&poll->notifier) != 0) {
        kfree(poll);
        return nullptr;
    }

    // Two threads may race here; the first to install wins.
    spin_lock(&file->f_lock);
    if (!file->private_data) {
        file->private_data = poll;
    } else {
        struct vcs_poll_data *theirs = static_cast<struct vcs_poll_data *>(file->private_data);
        spin_unlock(&file->f_lock);
        vcs_poll_data_free(poll);
        return theirs;
    }
    spin_unlock(&file->f_lock);
    return poll;
}

// The console a minor names, with whether the access follows the display;
// console_lock held.
struct vc_data *vcs_vc(struct inode *inode, bool *viewed)
{
    unsigned int currcons = console(inode);
    WARN_ON(!is_console_locked());
    if (currcons == 0) {
        currcons = static_cast<unsigned int>(fg_console);
        if (viewed)
            *viewed = true;
    } else {
        currcons--;
        if (viewed)
            *viewed = false;
    }
    if (!vc_cons_allocated(currcons))
        return nullptr;
    return vc_cons[currcons].d;
}

int vcs_size(struct inode *inode)
{
    struct vc_data *vc = vcs_vc(inode, nullptr);
    if (!vc)
        return -ENXIO;
    int size = static_cast<int>(vc->vc_rows * vc->vc_cols);
    if (use_attributes(inode))
        size = 2 * size + HEADER_SIZE;
    return size;
}

loff_t vcs_lseek(struct file *file, loff_t offset, int orig)
{
    console_lock();
    int size = vcs_size(file_inode(file));
    console_unlock();
    if (size < 0)
        return size;
    return fixed_size_llseek(file, offset, orig, size);
}

ssize_t vcs_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    struct inode *inode = file_inode(file);
    bool attr = use_attributes(inode);
    unsigned char *con_buf = static_cast<unsigned char *>(kmalloc(CON_BUF_SIZE, GFP_KERNEL_CTX));
    if (!con_buf)
        return -ENOMEM;

    console_lock();
    loff_t pos = *ppos;
    ssize_t read = 0;
    ssize_t ret = 0;
    bool viewed;
    struct vc_data *vc = vcs_vc(inode, &viewed);
    if (!vc) {
        ret = -ENXIO;
        goto unlock_out;
    }
    if (pos < 0) {
        ret = -EINVAL;
        goto unlock_out;
    }
    if (file->private_data && count) {
        auto *poll = static_cast<struct vcs_poll_data *>(file->private_data);
        poll->seen_last_update = true;
    }

    while (count) {
        // The console may have gone or changed size while unlocked.
        vc = vcs_vc(inode, &viewed);
        if (!vc) {
            if (!read)
                ret = -ENXIO;
            break;
        }
        int size = vcs_size(inode);
        if (size < 0) {
            if (!read)
                ret = size;
            break;
        }
        if (pos >= size)
            break;
        size_t this_round = static_cast<size_t>(size - pos);
        if (this_round > count)
            this_round = count;
        if (this_round > CON_BUF_SIZE)
            this_round = CON_BUF_SIZE;

        unsigned char *con_buf0 = con_buf;
        size_t orig_count = this_round;
        long p = static_cast<long>(pos);
        const unsigned int cols = vc->vc_cols;

        if (!attr) {
            long cell = p;
            unsigned int col = static_cast<unsigned int>(cell % cols);
            const u16 *org = screen_pos(vc, static_cast<int>(cell), viewed);
            unsigned char *q = con_buf0;
            size_t n = this_round;
            while (n-- > 0) {
                *q++ = static_cast<unsigned char>(vcs_scr_readw(vc, org++));
                cell++;
                if (++col == cols && n > 0) {
                    org = screen_pos(vc, static_cast<int>(cell), viewed);
                    col = 0;
                }
            }
        } else {
            size_t n = this_round;
            unsigned char *q = con_buf0;
            if (p < HEADER_SIZE) {
                unsigned char header[HEADER_SIZE];
                header[0] = static_cast<unsigned char>(vc->vc_rows);
                header[1] = static_cast<unsigned char>(vc->vc_cols);
                getconsxy(vc, header + 2);
                while (p < HEADER_SIZE && n > 0) {
                    *q++ = header[p++];
                    n--;
                }
            }
            // p now lies in the cells: byte (p - 4) of the cell area.
            long cellbyte = p - HEADER_SIZE;
            long cell = cellbyte / 2;
            bool odd = cellbyte & 1;
            unsigned int col = static_cast<unsigned int>(cell % cols);
            const u16 *org = n ? screen_pos(vc, static_cast<int>(cell), viewed) : nullptr;
            while (n > 0) {
                u16 w = vcs_scr_readw(vc, org++);
                if (!odd) {
                    *q++ = static_cast<unsigned char>(w & 0xff);
                    n--;
                }
                odd = false;
                if (n > 0) {
                    *q++ = static_cast<unsigned char>(w >> 8);
                    n--;
                }
                cell++;
                if (++col == cols && n > 0) {
                    org = screen_pos(vc, static_cast<int>(cell), viewed);
                    col = 0;
                }
            }
        }

        // The copy may fault in and sleep: never with the screen locked.
        console_unlock();
        size_t left = copy_to_user(buf, con_buf0, orig_count);
        console_lock();

        if (left) {
            read += static_cast<ssize_t>(orig_count - left);
            if (!read)
                ret = -EFAULT;
            pos += static_cast<loff_t>(orig_count - left);
            break;
        }
        buf += orig_count;
        pos += static_cast<loff_t>(orig_count);
        read += static_cast<ssize_t>(orig_count);
        count -= orig_count;
    }
    *ppos = pos;
    if (read)
        ret = read;
unlock_out:
    console_unlock();
    kfree(con_buf);
    return ret;
}

ssize_t vcs_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    struct inode *inode = file_inode(file);
    bool attr = use_attributes(inode);
    bool foreground_minor = console(inode) == 0;
    unsigned char *con_buf = static_cast<unsigned char *>(kmalloc(CON_BUF_SIZE, GFP_KERNEL_CTX));
    if (!con_buf)
        return -ENOMEM;

    console_lock();
    loff_t pos = *ppos;
    ssize_t written = 0;
    ssize_t ret = 0;
    bool viewed;
    struct vc_data *vc = vcs_vc(inode, &viewed);
    int size;
    if (!vc) {
        ret = -ENXIO;
        goto unlock_out;
    }
    size = vcs_size(inode);
    if (size < 0) {
        ret = size;
        goto unlock_out;
    }
    if (pos < 0 || pos > size) {
        ret = -EINVAL;
        goto unlock_out;
    }
    if (count > static_cast<size_t>(size - pos))
        count = static_cast<size_t>(size - pos);

    while (count) {
        size_t this_round = count > CON_BUF_SIZE ? CON_BUF_SIZE : count;

        console_unlock();
        size_t left = copy_from_user(con_buf, buf, this_round);
        console_lock();
        if (left) {
            this_round -= left;
            if (!this_round) {
                if (!written)
                    ret = -EFAULT;
                break;
            }
        }

        vc = vcs_vc(inode, &viewed);
        if (!vc) {
            if (!written)
                ret = -ENXIO;
            break;
        }
        size = vcs_size(inode);
        if (size < 0) {
            if (!written)
                ret = size;
            break;
        }
        if (pos >= size)
            break;
        if (this_round > static_cast<size_t>(size - pos))
            this_round = static_cast<size_t>(size - pos);

        const unsigned char *con_buf0 = con_buf;
        size_t orig_count = this_round;
        long p = static_cast<long>(pos);
        const unsigned int cols = vc->vc_cols;
        u16 *org0 = nullptr;
        u16 *org = nullptr;

        if (!attr) {
            org0 = org = screen_pos(vc, static_cast<int>(p), viewed);
            unsigned int col = static_cast<unsigned int>(p % cols);
            size_t n = this_round;
            long cell = p;
            while (n > 0) {
                unsigned char c = *con_buf0++;
                n--;
                vcs_scr_writew(vc, static_cast<u16>((vcs_scr_readw(vc, org) & 0xff00) | c), org);
                org++;
                cell++;
                if (++col == cols && n > 0) {
                    org = screen_pos(vc, static_cast<int>(cell), viewed);
                    col = 0;
                }
            }
        } else {
            size_t n = this_round;
            if (p < HEADER_SIZE) {
                unsigned char header[HEADER_SIZE];
                getconsxy(vc, header + 2);
                while (p < HEADER_SIZE && n > 0) {
                    header[p++] = *con_buf0++;
                    n--;
                }
                if (!foreground_minor)
                    putconsxy(vc, header + 2);
            }
            long cellbyte = p - HEADER_SIZE;
            long cell = cellbyte / 2;
            unsigned int col = static_cast<unsigned int>(cell % cols);
            if (n > 0)
                org0 = org = screen_pos(vc, static_cast<int>(cell), viewed);
            if (n > 0 && (cellbyte & 1)) {
                // An odd start replaces the first cell's attribute byte.
                unsigned char c = *con_buf0++;
                n--;
                vcs_scr_writew(vc, static_cast<u16>((vcs_scr_readw(vc, org) & 0xff) | (c << 8)), org);
                org++;
                cell++;
                if (++col == cols && n > 0) {
                    org = screen_pos(vc, static_cast<int>(cell), viewed);
                    col = 0;
                }
            }
            while (n > 1) {
                u16 w = static_cast<u16>(con_buf0[0] | (con_buf0[1] << 8));
                con_buf0 += 2;
                n -= 2;
                vcs_scr_writew(vc, w, org);
                org++;
                cell++;
                if (++col == cols && n > 0) {
                    org = screen_pos(vc, static_cast<int>(cell), viewed);
                    col = 0;
                }
            }
            if (n > 0) {
                // A final odd byte replaces only the character.
                unsigned char c = *con_buf0++;
                vcs_scr_writew(vc, static_cast<u16>((vcs_scr_readw(vc, org) & 0xff00) | c), org);
                org++;
                n--;
            }
        }
        if (org0)
            update_region(vc, reinterpret_cast<unsigned long>(org0), static_cast<int>(org - org0));

        count -= orig_count;
        written += static_cast<ssize_t>(orig_count);
        buf += orig_count;
        pos += static_cast<loff_t>(orig_count);
        if (left)
            break; // the rest did not arrive
    }
    *ppos = pos;
    if (written) {
        if (vc)
            vcs_scr_updated(vc);
        ret = written;
    }
unlock_out:
    console_unlock();
    kfree(con_buf);
    return ret;
}

unsigned int vcs_poll(struct file *file, poll_table *wait)
{
    struct vcs_poll_data *poll = vcs_poll_data_get(file);
    if (!poll)
        return POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM | POLLERR | POLLPRI;
    poll_wait(file, &poll->waitq, wait);
    unsigned int mask = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
    if (!poll->seen_last_update)
        mask |= POLLERR | POLLPRI;
    return mask;
}

int vcs_fasync(int fd, struct file *file, int on)
{
    struct vcs_poll_data *poll = static_cast<struct vcs_poll_data *>(file->private_data);
    if (!poll) {
        if (!on)
            return 0;
        poll = vcs_poll_data_get(file);
        if (!poll)
            return -ENOMEM;
    }
    return fasync_helper(fd, file, on, &poll->fasync);
}

int vcs_open(struct inode *inode, struct file *)
{
    unsigned int currcons = console(inode);
    int ret = 0;
    console_lock();
    if (currcons && !vc_cons_allocated(currcons - 1))
        ret = -ENXIO;
    console_unlock();
    return ret;
}

int vcs_release(struct inode *, struct file *file)
{
    struct vcs_poll_data *poll = static_cast<struct vcs_poll_data *>(file->private_data);
    if (poll)
        vcs_poll_data_free(poll);
    return 0;
}

const struct file_operations vcs_fops = [] {
    struct file_operations f {};
    f.llseek = vcs_lseek;
    f.read = vcs_read;
    f.write = vcs_write;
    f.poll = vcs_poll;
    f.fasync = vcs_fasync;
    f.open = vcs_open;
    f.release = vcs_release;
    return f;
}();

} // namespace

extern "C" {

void vcs_make_sysfs(int index)
{
    if (!vc_class)
        return;
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 1), nullptr, "vcs%u", index + 1);
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, index + 129), nullptr, "vcsa%u", index + 1);
}

void vcs_remove_sysfs(int index)
{
    if (!vc_class)
        return;
    device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 1));
    device_destroy(vc_class, MKDEV(VCS_MAJOR, index + 129));
}

int vcs_init(void)
{
    if (__register_chrdev(VCS_MAJOR, 0, 256, "vcs", &vcs_fops))
        panic("unable to get major %d for vcs device", VCS_MAJOR);
    vc_class = class_create(nullptr, "vc");
    if (IS_ERR(vc_class)) {
        vc_class = nullptr;
        return 0;
    }
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 0), nullptr, "vcs");
    device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 128), nullptr, "vcsa");
    vcs_make_sysfs(0);
    return 0;
}

} // extern "C"
