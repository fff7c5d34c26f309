// The frame buffer core: the table of registered frame buffers, /dev/fbN
// (major 29), /proc/fb, the "video=" option, and the one path through
// which a frame buffer's mode, panning, blanking and suspend state change,
// each change announced on the frame buffer notifier chain.
//
// Locks, outer first: registration_lock (the table and its count), then
// console_lock, then the frame buffer's `lock`; `mm_lock` is taken alone.
// The chain is blocking: listeners sleep, and for registration, unbind,
// console-map, mode and blank events run with console_lock and the frame
// buffer's lock held.  An `fb_info` lives while `count` is above 0: one
// reference for the registration, one per open file; the last one runs
// the driver's fb_destroy.  After unregistration the open files fail with
// -ENODEV, because the slot of their minor no longer holds their frame
// buffer.
#include <tovix/console.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/fbcon.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/kdev_t.h>
#include <tovix/kmod.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/pagewalk.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/uaccess.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/processor.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
struct fb_info *registered_fb[FB_MAX];
int num_registered_fb;
struct class_ *fb_class;
char *fb_mode_option;
}

namespace {

constexpr u32 FBPIXMAPSIZE = 8192;
// Bytes moved per step of read and write.
constexpr size_t FB_CHUNK = PAGE_SIZE;

DEFINE_MUTEX(registration_lock);
BLOCKING_NOTIFIER_HEAD(fb_notifier_list);

// "video=" values that name a driver ("name:options"), in boot order.
char *video_options[FB_MAX];
int ofonly;

class registration_guard {
public:
    registration_guard() { mutex_lock(&registration_lock); }
    ~registration_guard() { mutex_unlock(&registration_lock); }
    registration_guard(const registration_guard &) = delete;
    registration_guard &operator=(const registration_guard &) = delete;
};

int notify(unsigned long event, struct fb_info *info, void *data)
{
    struct fb_event ev = {info, data};
    return fb_notifier_call_chain(event, &ev);
}

// A reference on the frame buffer in slot idx, or null.
struct fb_info *get_fb_info(unsigned int idx)
{
    if (idx >= FB_MAX)
        return nullptr;
    registration_guard guard;
    struct fb_info *info = registered_fb[idx];
    if (info)
        atomic_inc(&info->count);
    return info;
}

void put_fb_info(struct fb_info *info)
{
    if (!atomic_dec_and_test(&info->count))
        return;
    if (info->fbops && info->fbops->fb_destroy)
        info->fbops->fb_destroy(info);
}

// The frame buffer of an open file while it still owns the file's minor.
struct fb_info *file_fb_info(struct file *file)
{
    unsigned int minor = iminor(file_inode(file));
    auto *info = static_cast<struct fb_info *>(file->private_data);
    if (minor >= FB_MAX || READ_ONCE(registered_fb[minor]) != info)
        return nullptr;
    return info;
}

bool modelist_initialised(const struct fb_info *info) { return info->modelist.prev && info->modelist.next; }

// ---- Conflicting firmware frame buffers.

bool apertures_overlap(const struct apertures_struct *gen, const struct apertures_struct *hw)
{
    if (!hw || !gen)
        return false;
    for (unsigned int i = 0; i < hw->count; i++) {
        const struct aperture *h = &hw->ranges[i];
        for (unsigned int j = 0; j < gen->count; j++) {
            const struct aperture *g = &gen->ranges[j];
            pr_debug("checking generic (%llx %llx) vs hw (%llx %llx)\n", (unsigned long long)g->base,
                     (unsigned long long)g->size, (unsigned long long)h->base, (unsigned long long)h->size);
            if (g->base == h->base || (g->base > h->base && g->base < h->base + h->size))
                return true;
        }
    }
    return false;
}

// The legacy VGA window: a firmware frame buffer there gives way to any
// primary display.
bool based_at_vga_window(const struct apertures_struct *gen)
{
    return gen && gen->count > 0 && gen->ranges[0].base == 0xA0000;
}

int do_unregister_framebuffer(struct fb_info *info);

// Caller holds registration_lock.
int do_remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary)
{
    for (int i = 0; i < FB_MAX; i++) {
        struct fb_info *old = registered_fb[i];
        if (!old || !(old->flags & FBF_FIRMWARE))
            continue;
        struct apertures_struct *gen = old->apertures;
        if (apertures_overlap(gen, a) || (primary && based_at_vga_window(gen))) {
            pr_info("fb: switching to %s from %.16s\n", name, old->fix.id);
            int ret = do_unregister_framebuffer(old);
            if (ret)
                return ret;
        }
    }
    return 0;
}

// ---- Registration.  Caller holds registration_lock.

int do_register_framebuffer(struct fb_info *info)
{
    if (info->flags & FBF_FOREIGN_ENDIAN) {
        pr_err("%.16s: enable CONFIG_FB_BIG_ENDIAN to support this framebuffer\n", info->fix.id);
        return -ENOSYS;
    }

    int ret = do_remove_conflicting_framebuffers(info->apertures, info->fix.id, fb_is_primary_device(info) != 0);
    if (ret)
        return ret;

    if (num_registered_fb == FB_MAX)
        return -ENXIO;

    num_registered_fb++;
    int i = 0;
    while (registered_fb[i])
        i++;
    info->node = i;
    atomic_set(&info->count, 1);
    mutex_init(&info->lock);
    mutex_init(&info->mm_lock);

    struct device *dev = fb_class ? device_create(fb_class, info->device, MKDEV(FB_MAJOR, (unsigned)i), nullptr,
                                                  "fb%d", i)
                                  : static_cast<struct device *>(ERR_PTR(-ENODEV));
    if (IS_ERR(dev)) {
        pr_warn("Unable to create device for framebuffer %d; errno = %ld\n", i, PTR_ERR(dev));
        info->dev = nullptr;
    } else {
        info->dev = dev;
        fb_init_device(info);
    }

    if (!info->pixmap.addr) {
        info->pixmap.addr = static_cast<u8 *>(kmalloc(FBPIXMAPSIZE, GFP_KERNEL_CTX));
        if (info->pixmap.addr) {
            info->pixmap.size = FBPIXMAPSIZE;
            info->pixmap.buf_align = 1;
            info->pixmap.scan_align = 1;
            info->pixmap.access_align = 32;
            info->pixmap.flags = FB_PIXMAP_DEFAULT;
        }
    }
    info->pixmap.offset = 0;
    if (!info->pixmap.blit_x)
        info->pixmap.blit_x = ~0u;
    if (!info->pixmap.blit_y)
        info->pixmap.blit_y = ~0u;

    if (!modelist_initialised(info))
        INIT_LIST_HEAD(&info->modelist);
    if (info->dev)
        pm_vt_switch_required(info->dev, !info->skip_vt_switch);

    struct fb_videomode mode;
    fb_var_to_videomode(&mode, &info->var);
    fb_add_videomode(&mode, &info->modelist);
    registered_fb[i] = info;

    console_lock();
    if (!lock_fb_info(info)) {
        console_unlock();
        return -ENODEV;
    }
    notify(FB_EV_REGISTERED, info, nullptr);
    unlock_fb_info(info);
    console_unlock();
    return 0;
}

int do_unregister_framebuffer(struct fb_info *info)
{
    int i = info->node;
    if (i < 0 || i >= FB_MAX || registered_fb[i] != info)
        return -EINVAL;

    console_lock();
    if (!lock_fb_info(info)) {
        console_unlock();
        return -ENODEV;
    }
    int ret = notify(FB_EV_UNBIND, info, nullptr);
    unlock_fb_info(info);
    console_unlock();
    if (ret)
        return -EINVAL;

    if (info->dev)
        pm_vt_switch_unregister(info->dev);
    // The attribute files live on the class device: they go first.
    fb_cleanup_device(info);
    unlink_framebuffer(info);
    if (info->pixmap.addr && (info->pixmap.flags & FB_PIXMAP_DEFAULT)) {
        kfree(info->pixmap.addr);
        info->pixmap.addr = nullptr;
        info->pixmap.flags &= ~FB_PIXMAP_DEFAULT;
    }
    fb_destroy_modelist(&info->modelist);
    info->mode = nullptr;
    registered_fb[i] = nullptr;
    num_registered_fb--;

    console_lock();
    notify(FB_EV_UNREGISTERED, info, nullptr);
    console_unlock();

    put_fb_info(info);
    return 0;
}

// ---- /dev/fbN.

ssize_t fb_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct fb_info *info = file_fb_info(file);
    if (!info || !info->screen_base)
        return -ENODEV;
    if (info->state != FBINFO_STATE_RUNNING)
        return -EPERM;
    if (info->fbops->fb_read)
        return info->fbops->fb_read(info, buf, count, ppos);

    unsigned long total = info->screen_size ? info->screen_size : info->fix.smem_len;
    if (*ppos < 0)
        return -EINVAL;
    unsigned long long p = (unsigned long long)*ppos;
    if (p >= total)
        return 0;
    if (count > total)
        count = total;
    if (count > total - p)
        count = total - (size_t)p;

    u8 *buffer = static_cast<u8 *>(kmalloc(count < FB_CHUNK ? count : FB_CHUNK, GFP_KERNEL_CTX));
    if (!buffer)
        return -ENOMEM;
    const u8 __iomem *src = reinterpret_cast<const u8 __iomem *>(info->screen_base + p);
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);

    ssize_t done = 0;
    int err = 0;
    while (count) {
        size_t c = count < FB_CHUNK ? count : FB_CHUNK;
        memcpy_fromio(buffer, src, c);
        if (copy_to_user(buf, buffer, c)) {
            err = -EFAULT;
            break;
        }
        src += c;
        buf += c;
        *ppos += (loff_t)c;
        done += (ssize_t)c;
        count -= c;
    }
    kfree(buffer);
    return err ? err : done;
}

ssize_t fb_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    struct fb_info *info = file_fb_info(file);
    if (!info || !info->screen_base)
        return -ENODEV;
    if (info->state != FBINFO_STATE_RUNNING)
        return -EPERM;
    if (info->fbops->fb_write)
        return info->fbops->fb_write(info, buf, count, ppos);

    unsigned long total = info->screen_size ? info->screen_size : info->fix.smem_len;
    if (*ppos < 0)
        return -EINVAL;
    unsigned long long p = (unsigned long long)*ppos;
    if (p > total)
        return -EFBIG;

    int err = 0;
    if (count > total) {
        err = -EFBIG;
        count = total;
    }
    if (count > total - p) {
        if (!err)
            err = -ENOSPC;
        count = total - (size_t)p;
    }

    u8 *buffer = static_cast<u8 *>(kmalloc(count < FB_CHUNK ? count : FB_CHUNK, GFP_KERNEL_CTX));
    if (!buffer)
        return -ENOMEM;
    u8 __iomem *dst = reinterpret_cast<u8 __iomem *>(info->screen_base + p);
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);

    ssize_t done = 0;
    while (count) {
        size_t c = count < FB_CHUNK ? count : FB_CHUNK;
        if (copy_from_user(buffer, buf, c)) {
            err = -EFAULT;
            break;
        }
        memcpy_toio(dst, buffer, c);
        dst += c;
        buf += c;
        *ppos += (loff_t)c;
        done += (ssize_t)c;
        count -= c;
    }
    kfree(buffer);
    return done ? done : err;
}

template <typename T> int get_user_record(T *rec, unsigned long arg)
{
    return copy_from_user(rec, reinterpret_cast<const void __user *>(arg), sizeof(*rec)) ? -EFAULT : 0;
}

template <typename T> int put_user_record(unsigned long arg, const T *rec)
{
    return copy_to_user(reinterpret_cast<void __user *>(arg), rec, sizeof(*rec)) ? -EFAULT : 0;
}

// A var request with FBF_USER_EVENT set around it (the request is user
// space's, so mode events are sent and the console's check applies).
long ioctl_set_var(struct fb_info *info, unsigned long arg)
{
    struct fb_var_screeninfo var;
    if (get_user_record(&var, arg))
        return -EFAULT;
    console_lock();
    if (!lock_fb_info(info)) {
        console_unlock();
        return -ENODEV;
    }
    info->flags |= FBF_USER_EVENT;
    int ret = fb_set_var(info, &var);
    info->flags &= ~FBF_USER_EVENT;
    unlock_fb_info(info);
    console_unlock();
    if (!ret)
        ret = put_user_record(arg, &var);
    return ret;
}

long ioctl_pan(struct fb_info *info, unsigned long arg)
{
    struct fb_var_screeninfo var;
    if (get_user_record(&var, arg))
        return -EFAULT;
    console_lock();
    if (!lock_fb_info(info)) {
        console_unlock();
        return -ENODEV;
    }
    int ret = fb_pan_display(info, &var);
    unlock_fb_info(info);
    console_unlock();
    if (!ret)
        ret = put_user_record(arg, &var);
    return ret;
}

long ioctl_get_cmap(struct fb_info *info, unsigned long arg)
{
    struct fb_cmap_user cmap;
    if (get_user_record(&cmap, arg))
        return -EFAULT;
    if (!lock_fb_info(info))
        return -ENODEV;
    struct fb_cmap from = info->cmap;
    unlock_fb_info(info);
    return fb_cmap_to_user(&from, &cmap);
}

long ioctl_get_con_map(struct fb_info *info, unsigned long arg)
{
    struct fb_con2fbmap con2fb;
    if (get_user_record(&con2fb, arg))
        return -EFAULT;
    if (con2fb.console < 1 || con2fb.console > 63)
        return -EINVAL;
    con2fb.framebuffer = 0xffffffffu;
    if (!lock_fb_info(info))
        return -ENODEV;
    notify(FB_EV_GET_CONSOLE_MAP, info, &con2fb);
    unlock_fb_info(info);
    return put_user_record(arg, &con2fb);
}

long ioctl_set_con_map(struct fb_info *info, unsigned long arg)
{
    struct fb_con2fbmap con2fb;
    if (get_user_record(&con2fb, arg))
        return -EFAULT;
    if (con2fb.console < 1 || con2fb.console > 63 || con2fb.framebuffer >= FB_MAX)
        return -EINVAL;
    if (!READ_ONCE(registered_fb[con2fb.framebuffer]))
        request_module("fb%d", con2fb.framebuffer);
    if (!READ_ONCE(registered_fb[con2fb.framebuffer]))
        return -EINVAL;
    console_lock();
    if (!lock_fb_info(info)) {
        console_unlock();
        return -ENODEV;
    }
    int ret = notify(FB_EV_SET_CONSOLE_MAP, info, &con2fb);
    unlock_fb_info(info);
    console_unlock();
    return ret;
}

long ioctl_set_blank(struct fb_info *info, unsigned long arg)
{
    console_lock();
    if (!lock_fb_info(info)) {
        console_unlock();
        return -ENODEV;
    }
    info->flags |= FBF_USER_EVENT;
    int ret = fb_blank(info, (int)arg);
    info->flags &= ~FBF_USER_EVENT;
    unlock_fb_info(info);
    console_unlock();
    return ret;
}

long do_fb_ioctl(struct fb_info *info, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case FBIO_GET_VAR: {
        if (!lock_fb_info(info))
            return -ENODEV;
        struct fb_var_screeninfo var = info->var;
        unlock_fb_info(info);
        return put_user_record(arg, &var);
    }
    case FBIO_SET_VAR:
        return ioctl_set_var(info, arg);
    case FBIO_GET_FIX: {
        if (!lock_fb_info(info))
            return -ENODEV;
        struct fb_fix_screeninfo fix = info->fix;
        unlock_fb_info(info);
        return put_user_record(arg, &fix);
    }
    case FBIO_GET_CMAP:
        return ioctl_get_cmap(info, arg);
    case FBIO_SET_CMAP: {
        struct fb_cmap_user cmap;
        if (get_user_record(&cmap, arg))
            return -EFAULT;
        return fb_set_user_cmap(&cmap, info);
    }
    case FBIO_PAN:
        return ioctl_pan(info, arg);
    case FBIO_HW_CURSOR:
        return -EINVAL;
    case FBIO_GET_CON_MAP:
        return ioctl_get_con_map(info, arg);
    case FBIO_SET_CON_MAP:
        return ioctl_set_con_map(info, arg);
    case FBIO_SET_BLANK:
        return ioctl_set_blank(info, arg);
    default: {
        if (!lock_fb_info(info))
            return -ENODEV;
        long ret = info->fbops->fb_ioctl ? info->fbops->fb_ioctl(info, cmd, arg) : -ENOTTY;
        unlock_fb_info(info);
        return ret;
    }
    }
}

long fb_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct fb_info *info = file_fb_info(file);
    if (!info)
        return -ENODEV;
    return do_fb_ioctl(info, cmd, arg);
}

int fb_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct fb_info *info = file_fb_info(file);
    if (!info)
        return -ENODEV;

    mutex_lock(&info->mm_lock);
    if (info->fbops->fb_mmap) {
        int res = info->fbops->fb_mmap(info, vma);
        mutex_unlock(&info->mm_lock);
        return res;
    }

    // The memory, page-rounded with the start's offset in its page; past
    // it lie the registers.
    unsigned long start = info->fix.smem_start;
    unsigned long len = PAGE_ALIGN((start & ~PAGE_MASK) + info->fix.smem_len);
    if (vma->vm_pgoff >= len >> PAGE_SHIFT) {
        if (info->var.accel_flags) {
            mutex_unlock(&info->mm_lock);
            return -EINVAL;
        }
        vma->vm_pgoff -= len >> PAGE_SHIFT;
        start = info->fix.mmio_start;
        len = info->fix.mmio_len;
    }
    mutex_unlock(&info->mm_lock);

    if (boot_cpu_data.x86 > 3)
        vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
    return vm_iomap_memory(vma, start, len);
}

int fb_open(struct inode *inode, struct file *file)
{
    unsigned int minor = iminor(inode);
    if (minor >= FB_MAX)
        return -ENODEV;

    struct fb_info *info = get_fb_info(minor);
    if (!info) {
        request_module("fb%d", minor);
        info = get_fb_info(minor);
        if (!info)
            return -ENODEV;
    }

    int res = 0;
    mutex_lock(&info->lock);
    if (!info->fbops || !try_module_get(info->fbops->owner)) {
        res = -ENODEV;
        goto out;
    }
    file->private_data = info;
    if (info->fbops->fb_open) {
        res = info->fbops->fb_open(info, 1);
        if (res) {
            module_put(info->fbops->owner);
            goto out;
        }
    }
    if (info->fbdefio)
        fb_deferred_io_open(info, inode, file);
out:
    mutex_unlock(&info->lock);
    if (res) {
        file->private_data = nullptr;
        put_fb_info(info);
    }
    return res;
}

int fb_release(struct inode *, struct file *file)
{
    auto *info = static_cast<struct fb_info *>(file->private_data);
    mutex_lock(&info->lock);
    if (info->fbops) {
        if (info->fbops->fb_release)
            info->fbops->fb_release(info, 1);
        module_put(info->fbops->owner);
    }
    mutex_unlock(&info->lock);
    put_fb_info(info);
    return 0;
}

constinit const struct file_operations fb_fops = {
    .owner = nullptr,
    .llseek = default_llseek,
    .read = fb_read,
    .write = fb_write,
    .unlocked_ioctl = fb_ioctl,
    .mmap = fb_mmap,
    .open = fb_open,
    .release = fb_release,
    .fsync = fb_deferred_io_fsync,
};

// ---- /proc/fb: one line per registered frame buffer, the table locked
// from start to stop.

void *fb_seq_start(struct seq_file *, loff_t *pos)
{
    mutex_lock(&registration_lock);
    return *pos < FB_MAX ? pos : nullptr;
}

void *fb_seq_next(struct seq_file *, void *, loff_t *pos)
{
    (*pos)++;
    return *pos < FB_MAX ? pos : nullptr;
}

void fb_seq_stop(struct seq_file *, void *) { mutex_unlock(&registration_lock); }

int fb_seq_show(struct seq_file *m, void *v)
{
    struct fb_info *fi = registered_fb[*static_cast<loff_t *>(v)];
    if (fi)
        seq_printf(m, "%d %.16s\n", fi->node, fi->fix.id);
    return 0;
}

constinit const struct seq_operations fb_seq_ops = {
    .start = fb_seq_start,
    .stop = fb_seq_stop,
    .next = fb_seq_next,
    .show = fb_seq_show,
};

int fb_proc_open(struct inode *, struct file *file) { return seq_open(file, &fb_seq_ops); }

const struct file_operations fb_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fb_proc_open,
    .release = seq_release,
};

// "video=": a driver's options ("name:options"), the global mode string,
// or "ofonly".  Always accepted.
__init int video_setup(char *options)
{
    if (!options || !*options)
        return 1;
    if (!strncmp(options, "ofonly", 6)) {
        ofonly = 1;
        return 1;
    }
    if (!strchr(options, ':')) {
        fb_mode_option = options;
        return 1;
    }
    for (int i = 0; i < FB_MAX; i++) {
        if (!video_options[i]) {
            video_options[i] = options;
            break;
        }
    }
    return 1;
}
__setup("video=", video_setup);

__init int fbmem_init(void)
{
    proc_create("fb", 0, nullptr, &fb_proc_fops);
    if (__register_chrdev(FB_MAJOR, 0, 256, "fb", &fb_fops))
        pr_err("unable to get major %d for fb devs\n", FB_MAJOR);

    struct class_ *cls = class_create(nullptr, "graphics");
    if (IS_ERR(cls)) {
        pr_warn("Unable to create fb class; errno = %ld\n", PTR_ERR(cls));
        cls = nullptr;
    }
    fb_class = cls;
    return 0;
}
subsys_initcall(fbmem_init);

} // namespace

extern "C" {

int fb_register_client(struct notifier_block *nb) { return blocking_notifier_chain_register(&fb_notifier_list, nb); }

int fb_unregister_client(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&fb_notifier_list, nb);
}

int fb_notifier_call_chain(unsigned long val, void *v) { return blocking_notifier_call_chain(&fb_notifier_list, val, v); }

int lock_fb_info(struct fb_info *info)
{
    mutex_lock(&info->lock);
    if (!info->fbops) {
        mutex_unlock(&info->lock);
        return 0;
    }
    return 1;
}

void unlock_fb_info(struct fb_info *info) { mutex_unlock(&info->lock); }

int register_framebuffer(struct fb_info *info)
{
    registration_guard guard;
    return do_register_framebuffer(info);
}

int unregister_framebuffer(struct fb_info *info)
{
    registration_guard guard;
    return do_unregister_framebuffer(info);
}

int unlink_framebuffer(struct fb_info *info)
{
    int i = info->node;
    if (i < 0 || i >= FB_MAX || registered_fb[i] != info)
        return -EINVAL;
    if (info->dev) {
        device_destroy(fb_class, MKDEV(FB_MAJOR, (unsigned)i));
        info->dev = nullptr;
    }
    return 0;
}

int remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary)
{
    registration_guard guard;
    return do_remove_conflicting_framebuffers(a, name, primary);
}

int fb_set_var(struct fb_info *info, struct fb_var_screeninfo *var)
{
    int flags = info->flags;
    u32 activate = var->activate;

    if (activate & FB_ACT_INV_MODE) {
        struct fb_videomode mode1, mode2;
        fb_var_to_videomode(&mode1, var);
        fb_var_to_videomode(&mode2, &info->var);
        // The mode in use cannot be deleted.
        if (fb_mode_is_equal(&mode1, &mode2))
            return -EINVAL;
        if (notify(FB_EV_MODE_DELETE, info, &mode1))
            return -EINVAL;
        // The "mode" file must not point into a freed node.
        if (info->mode && fb_mode_is_equal(info->mode, &mode1))
            info->mode = nullptr;
        fb_delete_videomode(&mode1, &info->modelist);
        return 0;
    }

    if (!(activate & FB_ACT_FORCE) && !memcmp(&info->var, var, sizeof(*var)))
        return 0;

    if ((info->fix.capabilities & FB_CAP_FOURCC) && var->grayscale > 1) {
        const struct fb_bitfield *channels[] = {&var->red, &var->green, &var->blue, &var->transp};
        for (const struct fb_bitfield *b : channels) {
            if (b->offset || b->length || b->msb_right)
                return -EINVAL;
        }
    }

    if (!info->fbops->fb_check_var) {
        *var = info->var;
        return 0;
    }

    int ret = info->fbops->fb_check_var(var, info);
    if (ret)
        return ret;

    // A user request must leave every console mapped here at least one
    // glyph: the console would otherwise draw past the memory.
    if (flags & FBF_USER_EVENT) {
        ret = fbcon_modechange_possible(info, var);
        if (ret)
            return ret;
    }

    if (var->activate & FB_ACT_MASK)
        return 0;

    if (info->fbops->fb_get_caps) {
        struct fb_blit_caps caps = {0, 0, 0, (activate & FB_ACT_ALL) ? 1u : 0u};
        struct fb_blit_caps fbcaps = {0, 0, 0, 0};
        notify(FB_EV_GET_REQ, info, &caps);
        info->fbops->fb_get_caps(info, &fbcaps, var);
        if ((caps.x & ~fbcaps.x) || (caps.y & ~fbcaps.y) || fbcaps.len < caps.len)
            return -EINVAL;
    }

    struct fb_var_screeninfo old_var = info->var;
    info->var = *var;
    if (info->fbops->fb_set_par) {
        ret = info->fbops->fb_set_par(info);
        if (ret) {
            info->var = old_var;
            pr_warn("detected fb_set_par error, error code: %d\n", ret);
            return ret;
        }
    }

    fb_pan_display(info, &info->var);
    fb_set_cmap(&info->cmap, info);

    struct fb_videomode mode;
    fb_var_to_videomode(&mode, &info->var);
    if (modelist_initialised(info) && !list_empty(&info->modelist)) {
        ret = fb_add_videomode(&mode, &info->modelist);
        if (ret)
            return ret;
    }

    if (flags & FBF_USER_EVENT) {
        info->flags &= ~FBF_USER_EVENT;
        notify((activate & FB_ACT_ALL) ? FB_EV_MODE_CHANGE_ALL : FB_EV_MODE_CHANGE, info, &mode);
    }
    return 0;
}

int fb_pan_display(struct fb_info *info, struct fb_var_screeninfo *var)
{
    struct fb_fix_screeninfo *fix = &info->fix;
    u32 xoffset = var->xoffset, yoffset = var->yoffset;
    u32 yres = info->var.yres;
    bool wrap = var->vmode & FB_VM_YWRAP;

    if (yoffset) {
        u16 step = wrap ? fix->ywrapstep : fix->ypanstep;
        if (!step || yoffset % step)
            return -EINVAL;
        // Wrapping makes the whole virtual height reachable.
        if (wrap)
            yres = 0;
    }
    if (xoffset && (!fix->xpanstep || xoffset % fix->xpanstep))
        return -EINVAL;

    if (!info->fbops->fb_pan_display || yres > info->var.yres_virtual ||
        yoffset > info->var.yres_virtual - yres || info->var.xres > info->var.xres_virtual ||
        xoffset > info->var.xres_virtual - info->var.xres)
        return -EINVAL;

    int err = info->fbops->fb_pan_display(var, info);
    if (err)
        return err;
    info->var.xoffset = var->xoffset;
    info->var.yoffset = var->yoffset;
    if (wrap)
        info->var.vmode |= FB_VM_YWRAP;
    else
        info->var.vmode &= ~FB_VM_YWRAP;
    return 0;
}

int fb_blank(struct fb_info *info, int blank)
{
    // Levels past the deepest one mean the deepest one.
    if ((unsigned)blank > FB_BLANK_POWERDOWN)
        blank = FB_BLANK_POWERDOWN;

    int early = notify(FB_EV_EARLY_BLANK, info, &blank);
    int ret = info->fbops->fb_blank ? info->fbops->fb_blank(blank, info) : -EINVAL;
    if (!ret)
        notify(FB_EV_BLANK, info, &blank);
    else if (!early)
        notify(FB_EV_EARLY_BLANK_REVERT, info, &blank);
    return ret;
}

void fb_set_suspend(struct fb_info *info, int state)
{
    if (state) {
        notify(FB_EV_SUSPEND, info, nullptr);
        info->state = FBINFO_STATE_SUSPENDED;
    } else {
        info->state = FBINFO_STATE_RUNNING;
        notify(FB_EV_RESUME, info, nullptr);
    }
}

int fb_new_modelist(struct fb_info *info)
{
    struct fb_var_screeninfo var = info->var;
    struct list_head *pos, *n;

    list_for_each_safe(pos, n, &info->modelist) {
        struct fb_modelist *modelist = list_entry(pos, struct fb_modelist, list);
        struct fb_videomode *m = &modelist->mode;
        fb_videomode_to_var(&var, m);
        var.activate = FB_ACT_TEST;
        int err = fb_set_var(info, &var);
        struct fb_videomode mode;
        fb_var_to_videomode(&mode, &var);
        if (err || !fb_mode_is_equal(m, &mode)) {
            list_del(pos);
            kfree(pos);
        }
    }
    if (list_empty(&info->modelist))
        return 1;
    return notify(FB_EV_NEW_MODELIST, info, nullptr);
}

int fb_get_options(const char *name, char **option)
{
    char *options = nullptr;
    int retval = 0;
    size_t name_len = name ? strlen(name) : 0;

    if (ofonly && (!name || strncmp(name, "offb", 4))) {
        if (option)
            *option = nullptr;
        return 1;
    }
    if (name_len) {
        // The last match wins.
        for (int i = 0; i < FB_MAX; i++) {
            char *opt = video_options[i];
            if (opt && opt[0] && !strncmp(name, opt, name_len) && opt[name_len] == ':')
                options = opt + name_len + 1;
        }
    }
    if (!options && option && fb_mode_option)
        options = kstrdup(fb_mode_option, GFP_KERNEL_CTX);
    if (options && !strncmp(options, "off", 3))
        retval = 1;
    if (option)
        *option = options;
    return retval;
}

int fb_prepare_logo(struct fb_info *, int) { return 0; }

int fb_show_logo(struct fb_info *, int) { return 0; }

} // extern "C"
