// The firmware loader.  A request first reads the image from the search
// path; failing that, and when the caller allows it, it makes a device of
// class "firmware" whose "loading" switch and "data" file let user space
// hand the image in, announces it with a uevent and waits (with a time
// limit).  Concurrent requests for one name share one buffer, kept on the
// cache's list while anyone holds it.  Images that devices used are
// cached across system sleep, so that drivers resuming before the
// filesystems are back still get them.
#include <tovix/async.h>
#include <tovix/binfmts.h>
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/completion.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/firmware.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kmod.h>
#include <tovix/kobject.h>
#include <tovix/kref.h>
#include <tovix/kstrtox.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/reboot.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/syscore_ops.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/sysfs.h>
#include <tovix/time.h>
#include <tovix/version.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/fcntl.h>

#include "base.h"

#define MODULE_PARAM_PREFIX "firmware_class."
#include <tovix/moduleparam.h>

namespace {

// Request options.
constexpr unsigned int FW_OPT_UEVENT = 1u << 0;
constexpr unsigned int FW_OPT_NOWAIT = 1u << 1;
constexpr unsigned int FW_OPT_USERHELPER = 1u << 2;

// Buffer status bits.
constexpr int FW_STATUS_LOADING = 0;
constexpr int FW_STATUS_DONE = 1;
constexpr int FW_STATUS_ABORT = 2;

constexpr int FW_LOADER_NO_CACHE = 0;
constexpr int FW_LOADER_START_CACHE = 1;

constexpr size_t FW_PATH_MAX = 4096;

struct firmware_cache {
    spinlock_t lock;
    struct list_head head;
    int state;
    spinlock_t name_lock;
    struct list_head fw_names;
    struct delayed_work work;
    struct notifier_block pm_notify;
};

struct firmware_buf {
    struct kref ref;
    struct list_head list;
    struct completion completion;
    struct firmware_cache *fwc;
    bitmap_word status;
    void *data;
    size_t size;
    bool is_paged_buf;
    bool need_uevent;
    struct page **pages;
    int nr_pages;
    int page_array_size;
    struct list_head pending_list;
    char fw_id[];
};

struct fw_cache_entry {
    struct list_head list;
    char name[];
};

// A managed resource of a requesting device: an image it used.
struct fw_name_devm {
    unsigned long magic;
    char name[];
};

// The loader device of one helper-protocol request.
struct firmware_priv {
    struct delayed_work timeout_work;
    bool nowait;
    struct device dev;
    struct firmware_buf *buf;
    struct firmware *fw;
};

struct firmware_work {
    struct work_struct work;
    struct module *module;
    const char *name;
    struct device *device;
    void *context;
    void (*cont)(const struct firmware *fw, void *context);
    unsigned int opt_flags;
};

struct firmware_cache fw_cache;

// Status changes, page data and the pending list.
DEFINE_MUTEX(fw_lock);
LIST_HEAD(pending_fw_head);

// Seconds; 0 or less waits for ever.
int loading_timeout = 60;

char fw_path_para[256];
module_param_string(path, fw_path_para, sizeof(fw_path_para), 0644);

const char *const fw_path[] = {
    fw_path_para,
    "/lib/firmware/updates/" UTS_RELEASE,
    "/lib/firmware/updates",
    "/lib/firmware/" UTS_RELEASE,
    "/lib/firmware",
};

ASYNC_DOMAIN_EXCLUSIVE(fw_cache_domain);

// Images linked into the kernel: none.
struct builtin_fw {
    const char *name;
    const void *data;
    unsigned long size;
};
constexpr const builtin_fw *builtin_fw_start = nullptr;
constexpr size_t builtin_fw_count = 0;

bool fw_get_builtin_firmware(struct firmware *fw, const char *name)
{
    for (size_t i = 0; i < builtin_fw_count; i++) {
        if (strcmp(name, builtin_fw_start[i].name) == 0) {
            fw->size = builtin_fw_start[i].size;
            fw->data = static_cast<const u8 *>(builtin_fw_start[i].data);
            return true;
        }
    }
    return false;
}

bool fw_is_builtin_firmware(const struct firmware *fw)
{
    for (size_t i = 0; i < builtin_fw_count; i++)
        if (fw->data == builtin_fw_start[i].data)
            return true;
    return false;
}

long firmware_loading_timeout(void)
{
    const int t = READ_ONCE(loading_timeout);
    return t > 0 ? static_cast<long>(t) * HZ : MAX_SCHEDULE_TIMEOUT;
}

// Messages of a request: the requester's name in front when there is one.
__printf(3, 4) void fw_msg(const char *level, struct device *device, const char *fmt, ...)
{
    char text[320];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    if (device)
        dev_printk(level, device, "%s", text);
    else
        printk("%s%s", level, text);
}

// ---- shared buffers

struct firmware_buf *__allocate_fw_buf(const char *fw_name, struct firmware_cache *fwc)
{
    // Under the cache's spinlock.
    auto *buf = static_cast<struct firmware_buf *>(
        kzalloc(sizeof(struct firmware_buf) + strlen(fw_name) + 1, GFP_ATOMIC_CTX));
    if (!buf)
        return nullptr;
    kref_init(&buf->ref);
    strcpy(buf->fw_id, fw_name);
    buf->fwc = fwc;
    init_completion(&buf->completion);
    INIT_LIST_HEAD(&buf->pending_list);
    INIT_LIST_HEAD(&buf->list);
    return buf;
}

struct firmware_buf *__fw_lookup_buf(const char *fw_name)
{
    struct firmware_buf *tmp;
    list_for_each_entry (tmp, &fw_cache.head, list)
        if (!strcmp(tmp->fw_id, fw_name))
            return tmp;
    return nullptr;
}

// 1 with a reference to the buffer in use, 0 with a new one, or -ENOMEM.
int fw_lookup_and_allocate_buf(const char *fw_name, struct firmware_cache *fwc, struct firmware_buf **buf)
{
    spin_lock(&fwc->lock);
    struct firmware_buf *tmp = __fw_lookup_buf(fw_name);
    if (tmp) {
        // A buffer on the list is in use: a zero count is a fault.
        WARN_ON_ONCE(atomic_add_return(1, &tmp->ref.refcount) < 2);
        spin_unlock(&fwc->lock);
        *buf = tmp;
        return 1;
    }
    tmp = __allocate_fw_buf(fw_name, fwc);
    if (tmp)
        list_add(&tmp->list, &fwc->head);
    spin_unlock(&fwc->lock);
    *buf = tmp;
    return tmp ? 0 : -ENOMEM;
}

struct firmware_buf *fw_lookup_buf(const char *fw_name)
{
    spin_lock(&fw_cache.lock);
    struct firmware_buf *tmp = __fw_lookup_buf(fw_name);
    spin_unlock(&fw_cache.lock);
    return tmp;
}

// The last reference: entered with the cache's lock held, which it drops.
void __fw_free_buf(struct kref *ref)
{
    struct firmware_buf *buf = container_of(ref, struct firmware_buf, ref);
    list_del(&buf->list);
    spin_unlock(&buf->fwc->lock);

    if (buf->is_paged_buf) {
        vunmap(buf->data);
        for (int i = 0; i < buf->nr_pages; i++)
            __free_page(buf->pages[i]);
        kfree(buf->pages);
    } else {
        vfree(buf->data);
    }
    kfree(buf);
}

void fw_free_buf(struct firmware_buf *buf)
{
    struct firmware_cache *fwc = buf->fwc;
    spin_lock(&fwc->lock);
    if (!kref_put(&buf->ref, __fw_free_buf))
        spin_unlock(&fwc->lock);
}

void fw_set_page_data(struct firmware_buf *buf, struct firmware *fw)
{
    fw->priv = buf;
    fw->pages = buf->pages;
    fw->size = buf->size;
    fw->data = static_cast<const u8 *>(buf->data);
}

bool is_fw_load_aborted(struct firmware_buf *buf) { return test_bit(FW_STATUS_ABORT, &buf->status); }

// ---- direct load from the search path

int fw_read_file_contents(struct file *file, struct firmware_buf *fw_buf)
{
    struct inode *inode = file_inode(file);
    if (!S_ISREG(inode->i_mode))
        return -ENOTTY;
    const loff_t size = i_size_read(inode);
    if (size < 0 || static_cast<unsigned long long>(size) > 0x7fffffffULL)
        return -EFBIG;
    if (size == 0)
        return -EINVAL;
    char *buf = static_cast<char *>(vmalloc(static_cast<unsigned long>(size)));
    if (!buf)
        return -ENOMEM;
    const int got = kernel_read(file, 0, buf, static_cast<unsigned long>(size));
    if (got != size) {
        vfree(buf);
        return got < 0 ? got : -EIO;
    }
    fw_buf->data = buf;
    fw_buf->size = static_cast<size_t>(size);
    return 0;
}

int fw_get_filesystem_firmware(struct device *, struct firmware_buf *buf)
{
    char *path = static_cast<char *>(kmalloc(FW_PATH_MAX, GFP_KERNEL_CTX));
    if (!path)
        return -ENOMEM;

    int rc = -ENOENT;
    for (const char *dir : fw_path) {
        // The parameter may change under us; an empty one is skipped.
        if (!dir[0])
            continue;
        const int len = snprintf(path, FW_PATH_MAX, "%s/%s", dir, buf->fw_id);
        if (len >= static_cast<int>(FW_PATH_MAX)) {
            rc = -ENAMETOOLONG;
            break;
        }
        struct file *file = filp_open(path, O_RDONLY, 0);
        if (IS_ERR(file)) {
            rc = static_cast<int>(PTR_ERR(file));
            continue;
        }
        rc = fw_read_file_contents(file, buf);
        fput(file);
        // A file that is there ends the search, read or not.
        break;
    }
    kfree(path);
    return rc;
}

// ---- names of the images a device used, kept for the sleep cache

void fw_name_devm_release(struct device *, void *) {}

int fw_devm_match(struct device *, void *res, void *match_data)
{
    auto *fwn = static_cast<struct fw_name_devm *>(res);
    return fwn->magic == reinterpret_cast<unsigned long>(&fw_cache) &&
           !strcmp(fwn->name, static_cast<const char *>(match_data));
}

bool fw_find_devm_name(struct device *dev, const char *name)
{
    return devres_find(dev, fw_name_devm_release, fw_devm_match, const_cast<char *>(name)) != nullptr;
}

// Under fw_lock; allocation failures only cost the cache an entry.
void fw_add_devm_name(struct device *dev, const char *name)
{
    if (fw_find_devm_name(dev, name))
        return;
    auto *fwn = static_cast<struct fw_name_devm *>(
        devres_alloc(fw_name_devm_release, sizeof(struct fw_name_devm) + strlen(name) + 1, GFP_KERNEL_CTX));
    if (!fwn)
        return;
    fwn->magic = reinterpret_cast<unsigned long>(&fw_cache);
    strcpy(fwn->name, name);
    devres_add(dev, fwn);
}

struct fw_cache_entry *alloc_fw_cache_entry(const char *name)
{
    auto *fce = static_cast<struct fw_cache_entry *>(kzalloc(sizeof(struct fw_cache_entry) + strlen(name) + 1, GFP_ATOMIC_CTX));
    if (fce)
        strcpy(fce->name, name);
    return fce;
}

// Under name_lock.
bool __fw_entry_found(const char *name)
{
    struct fw_cache_entry *fce;
    list_for_each_entry (fce, &fw_cache.fw_names, list)
        if (!strcmp(fce->name, name))
            return true;
    return false;
}

// A request made while the cache fills keeps its buffer for the cache too.
bool fw_cache_piggyback_on_request(const char *name)
{
    bool added = false;
    spin_lock(&fw_cache.name_lock);
    if (!__fw_entry_found(name)) {
        struct fw_cache_entry *fce = alloc_fw_cache_entry(name);
        if (fce) {
            list_add(&fce->list, &fw_cache.fw_names);
            added = true;
        }
    }
    spin_unlock(&fw_cache.name_lock);
    return added;
}

int assign_firmware_buf(struct firmware *fw, struct device *device, unsigned int opt_flags)
{
    struct firmware_buf *buf = static_cast<struct firmware_buf *>(fw->priv);

    mutex_lock(&fw_lock);
    if (!buf->size || is_fw_load_aborted(buf)) {
        mutex_unlock(&fw_lock);
        return -ENOENT;
    }
    if (device && (opt_flags & FW_OPT_UEVENT))
        fw_add_devm_name(device, buf->fw_id);
    if (buf->fwc->state == FW_LOADER_START_CACHE && fw_cache_piggyback_on_request(buf->fw_id))
        kref_get(&buf->ref);
    fw_set_page_data(buf, fw);
    mutex_unlock(&fw_lock);
    return 0;
}

// ---- the user-space helper protocol

struct firmware_priv *to_firmware_priv(struct device *dev) { return container_of(dev, struct firmware_priv, dev); }

// Under fw_lock.
void __fw_load_abort(struct firmware_buf *buf)
{
    if (test_bit(FW_STATUS_DONE, &buf->status))
        return;
    list_del_init(&buf->pending_list);
    set_bit(FW_STATUS_ABORT, &buf->status);
    complete_all(&buf->completion);
}

// Under fw_lock.  The device lets go of the buffer: later writes do nothing.
void fw_load_abort(struct firmware_priv *fw_priv)
{
    struct firmware_buf *buf = fw_priv->buf;
    if (buf)
        __fw_load_abort(buf);
    fw_priv->buf = nullptr;
}

// Under fw_lock: every request still waiting for user space, or only
// those no uevent told anybody about.
void kill_requests_without_uevent(bool only_kill_custom)
{
    struct firmware_buf *buf, *next;
    list_for_each_entry_safe (buf, next, &pending_fw_head, pending_list)
        if (!buf->need_uevent || !only_kill_custom)
            __fw_load_abort(buf);
}

ssize_t timeout_show(struct class_ *, struct class_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", READ_ONCE(loading_timeout));
}

ssize_t timeout_store(struct class_ *, struct class_attribute *, const char *buf, size_t count)
{
    const long t = simple_strtol(buf, nullptr, 10);
    WRITE_ONCE(loading_timeout, t < 0 ? 0 : static_cast<int>(t));
    return static_cast<ssize_t>(count);
}

struct class_attribute firmware_class_attrs[] = {
    {.attr = {.name = "timeout", .mode = 0644}, .show = timeout_show, .store = timeout_store},
    {.attr = {.name = nullptr, .mode = 0}, .show = nullptr, .store = nullptr},
};

void fw_dev_release(struct device *dev) { kfree(to_firmware_priv(dev)); }

int firmware_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    struct firmware_priv *fw_priv = to_firmware_priv(dev);
    // The device is named after the image: the name outlives the buffer.
    if (add_uevent_var(env, "FIRMWARE=%s", dev_name(dev)))
        return -ENOMEM;
    if (add_uevent_var(env, "TIMEOUT=%i", READ_ONCE(loading_timeout)))
        return -ENOMEM;
    if (add_uevent_var(env, "ASYNC=%d", fw_priv->nowait))
        return -ENOMEM;
    return 0;
}

struct class_ firmware_class = {
    .name = "firmware",
    .owner = nullptr,
    .class_attrs = firmware_class_attrs,
    .dev_groups = nullptr,
    .dev_kobj = nullptr,
    .dev_uevent = firmware_uevent,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = fw_dev_release,
    .suspend = nullptr,
    .resume = nullptr,
    .ns_type = nullptr,
    .namespace_ = nullptr,
    .pm = nullptr,
    .p = nullptr,
};

ssize_t firmware_loading_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct firmware_priv *fw_priv = to_firmware_priv(dev);
    int loading = 0;
    mutex_lock(&fw_lock);
    if (fw_priv->buf)
        loading = test_bit(FW_STATUS_LOADING, &fw_priv->buf->status);
    mutex_unlock(&fw_lock);
    return sprintf(buf, "%d\n", loading);
}

// Under fw_lock.  The written pages become one read-only range.
int fw_map_pages_buf(struct firmware_buf *buf)
{
    if (!buf->is_paged_buf)
        return 0;
    if (buf->data)
        vunmap(buf->data);
    buf->data = nullptr;
    if (!buf->nr_pages)
        return -ENOMEM;
    buf->data = vmap(buf->pages, static_cast<unsigned int>(buf->nr_pages), 0, PAGE_KERNEL_RO);
    return buf->data ? 0 : -ENOMEM;
}

//  1: start a load (dropping what was written so far),
//  0: the load is complete,
// -1: abort; any other value aborts with a complaint.
ssize_t firmware_loading_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct firmware_priv *fw_priv = to_firmware_priv(dev);
    const int loading = static_cast<int>(simple_strtol(buf, nullptr, 10));

    mutex_lock(&fw_lock);
    struct firmware_buf *fw_buf = fw_priv->buf;
    if (!fw_buf)
        goto out;

    switch (loading) {
    case 1:
        if (!test_bit(FW_STATUS_DONE, &fw_buf->status)) {
            for (int i = 0; i < fw_buf->nr_pages; i++)
                __free_page(fw_buf->pages[i]);
            kfree(fw_buf->pages);
            fw_buf->pages = nullptr;
            fw_buf->page_array_size = 0;
            fw_buf->nr_pages = 0;
            fw_buf->size = 0;
            set_bit(FW_STATUS_LOADING, &fw_buf->status);
        }
        break;
    case 0:
        if (test_bit(FW_STATUS_LOADING, &fw_buf->status)) {
            set_bit(FW_STATUS_DONE, &fw_buf->status);
            clear_bit(FW_STATUS_LOADING, &fw_buf->status);
            if (fw_map_pages_buf(fw_buf))
                dev_err(dev, "%s: map pages failed\n", "firmware_loading_store");
            list_del_init(&fw_buf->pending_list);
            complete_all(&fw_buf->completion);
            break;
        }
        [[fallthrough]];
    default:
        dev_err(dev, "%s: unexpected value (%d)\n", "firmware_loading_store", loading);
        [[fallthrough]];
    case -1:
        fw_load_abort(fw_priv);
        break;
    }
out:
    mutex_unlock(&fw_lock);
    return static_cast<ssize_t>(count);
}

struct device_attribute dev_attr_loading = {
    .attr = {.name = "loading", .mode = 0644},
    .show = firmware_loading_show,
    .store = firmware_loading_store,
};

ssize_t firmware_data_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buffer, loff_t offset,
                           size_t count)
{
    struct firmware_priv *fw_priv = to_firmware_priv(kobj_to_dev(kobj));
    ssize_t ret;

    mutex_lock(&fw_lock);
    struct firmware_buf *buf = fw_priv->buf;
    if (!buf || test_bit(FW_STATUS_DONE, &buf->status)) {
        ret = -ENODEV;
        goto out;
    }
    if (offset < 0 || static_cast<size_t>(offset) >= buf->size) {
        ret = 0;
        goto out;
    }
    if (count > buf->size - static_cast<size_t>(offset))
        count = buf->size - static_cast<size_t>(offset);
    ret = static_cast<ssize_t>(count);
    while (count) {
        const int page_nr = static_cast<int>(offset >> PAGE_SHIFT);
        const size_t page_ofs = static_cast<size_t>(offset) & (PAGE_SIZE - 1);
        const size_t page_cnt = count < PAGE_SIZE - page_ofs ? count : PAGE_SIZE - page_ofs;
        char *page_data = static_cast<char *>(kmap(buf->pages[page_nr]));
        memcpy(buffer, page_data + page_ofs, page_cnt);
        kunmap(buf->pages[page_nr]);
        buffer += page_cnt;
        offset += static_cast<loff_t>(page_cnt);
        count -= page_cnt;
    }
out:
    mutex_unlock(&fw_lock);
    return ret;
}

// Under fw_lock: room for min_size bytes; a failure aborts the load.
int fw_realloc_buffer(struct firmware_priv *fw_priv, size_t min_size)
{
    struct firmware_buf *buf = fw_priv->buf;
    const int pages_needed = static_cast<int>(PAGE_ALIGN(min_size) >> PAGE_SHIFT);

    if (buf->page_array_size < pages_needed) {
        int new_array_size = buf->page_array_size * 2;
        if (new_array_size < pages_needed)
            new_array_size = pages_needed;
        auto **new_pages = static_cast<struct page **>(
            kmalloc(static_cast<size_t>(new_array_size) * sizeof(void *), GFP_KERNEL_CTX));
        if (!new_pages) {
            fw_load_abort(fw_priv);
            return -ENOMEM;
        }
        if (buf->pages)
            memcpy(new_pages, buf->pages, static_cast<size_t>(buf->page_array_size) * sizeof(void *));
        memset(&new_pages[buf->page_array_size], 0,
               static_cast<size_t>(new_array_size - buf->page_array_size) * sizeof(void *));
        kfree(buf->pages);
        buf->pages = new_pages;
        buf->page_array_size = new_array_size;
    }
    while (buf->nr_pages < pages_needed) {
        struct page *page = alloc_page(GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM);
        if (!page) {
            fw_load_abort(fw_priv);
            return -ENOMEM;
        }
        buf->pages[buf->nr_pages++] = page;
    }
    return 0;
}

ssize_t firmware_data_write(struct file *, struct kobject *kobj, struct bin_attribute *, char *buffer, loff_t offset,
                            size_t count)
{
    struct firmware_priv *fw_priv = to_firmware_priv(kobj_to_dev(kobj));
    ssize_t retval;

    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    if (offset < 0)
        return -EINVAL;

    mutex_lock(&fw_lock);
    struct firmware_buf *buf = fw_priv->buf;
    if (!buf || test_bit(FW_STATUS_DONE, &buf->status)) {
        retval = -ENODEV;
        goto out;
    }
    retval = fw_realloc_buffer(fw_priv, static_cast<size_t>(offset) + count);
    if (retval)
        goto out;
    retval = static_cast<ssize_t>(count);
    while (count) {
        const int page_nr = static_cast<int>(offset >> PAGE_SHIFT);
        const size_t page_ofs = static_cast<size_t>(offset) & (PAGE_SIZE - 1);
        const size_t page_cnt = count < PAGE_SIZE - page_ofs ? count : PAGE_SIZE - page_ofs;
        char *page_data = static_cast<char *>(kmap(buf->pages[page_nr]));
        memcpy(page_data + page_ofs, buffer, page_cnt);
        kunmap(buf->pages[page_nr]);
        buffer += page_cnt;
        offset += static_cast<loff_t>(page_cnt);
        count -= page_cnt;
    }
    if (buf->size < static_cast<size_t>(offset))
        buf->size = static_cast<size_t>(offset);
out:
    mutex_unlock(&fw_lock);
    return retval;
}

struct bin_attribute firmware_attr_data = {
    .attr = {.name = "data", .mode = 0644},
    .size = 0,
    .priv = nullptr,
    .read = firmware_data_read,
    .write = firmware_data_write,
    .mmap = nullptr,
};

void firmware_class_timeout_work(struct work_struct *work)
{
    struct firmware_priv *fw_priv = container_of(work, struct firmware_priv, timeout_work.work);
    mutex_lock(&fw_lock);
    fw_load_abort(fw_priv);
    mutex_unlock(&fw_lock);
}

struct firmware_priv *fw_create_instance(struct firmware *firmware, const char *fw_name, struct device *device,
                                         unsigned int opt_flags)
{
    auto *fw_priv = static_cast<struct firmware_priv *>(kzalloc(sizeof(struct firmware_priv), GFP_KERNEL_CTX));
    if (!fw_priv) {
        fw_msg(KERN_ERR, device, "%s: kmalloc failed\n", "fw_create_instance");
        return static_cast<struct firmware_priv *>(ERR_PTR(-ENOMEM));
    }
    fw_priv->nowait = !!(opt_flags & FW_OPT_NOWAIT);
    fw_priv->fw = firmware;
    INIT_DELAYED_WORK(&fw_priv->timeout_work, firmware_class_timeout_work);

    struct device *f_dev = &fw_priv->dev;
    device_initialize(f_dev);
    dev_set_name(f_dev, "%s", fw_name);
    f_dev->parent = device;
    f_dev->class_ = &firmware_class;
    return fw_priv;
}

int _request_firmware_load(struct firmware_priv *fw_priv, unsigned int opt_flags, long timeout)
{
    struct firmware_buf *buf = fw_priv->buf;
    struct device *f_dev = &fw_priv->dev;
    int retval;

    // The pages user space writes become the image.
    buf->is_paged_buf = true;
    dev_set_uevent_suppress(f_dev, true);

    retval = device_add(f_dev);
    if (retval) {
        dev_err(f_dev, "%s: device_register failed\n", "_request_firmware_load");
        goto err_put_dev;
    }
    retval = device_create_bin_file(f_dev, &firmware_attr_data);
    if (retval) {
        dev_err(f_dev, "%s: sysfs_create_bin_file failed\n", "_request_firmware_load");
        goto err_del_dev;
    }
    mutex_lock(&fw_lock);
    list_add(&buf->pending_list, &pending_fw_head);
    mutex_unlock(&fw_lock);
    retval = device_create_file(f_dev, &dev_attr_loading);
    if (retval) {
        mutex_lock(&fw_lock);
        list_del_init(&buf->pending_list);
        mutex_unlock(&fw_lock);
        dev_err(f_dev, "%s: device_create_file failed\n", "_request_firmware_load");
        goto err_del_bin_attr;
    }

    if (opt_flags & FW_OPT_UEVENT) {
        buf->need_uevent = true;
        dev_set_uevent_suppress(f_dev, false);
        dev_dbg(f_dev, "firmware: requesting %s\n", buf->fw_id);
        if (timeout != MAX_SCHEDULE_TIMEOUT)
            queue_delayed_work(system_power_efficient_wq, &fw_priv->timeout_work,
                               static_cast<unsigned long>(timeout));
        kobject_uevent(&fw_priv->dev.kobj, KOBJ_ADD);
    }

    wait_for_completion(&buf->completion);
    cancel_delayed_work_sync(&fw_priv->timeout_work);
    // An aborted load answers as a buffer other requesters found aborted.
    if (is_fw_load_aborted(buf))
        retval = -ENOENT;
    else if (!buf->data)
        retval = -ENOMEM;

    device_remove_file(f_dev, &dev_attr_loading);
err_del_bin_attr:
    device_remove_bin_file(f_dev, &firmware_attr_data);
err_del_dev:
    device_del(f_dev);
err_put_dev:
    put_device(f_dev);
    return retval;
}

int fw_load_from_user_helper(struct firmware *firmware, const char *name, struct device *device,
                             unsigned int opt_flags, long timeout)
{
    struct firmware_priv *fw_priv = fw_create_instance(firmware, name, device, opt_flags);
    if (IS_ERR(fw_priv))
        return static_cast<int>(PTR_ERR(fw_priv));
    fw_priv->buf = static_cast<struct firmware_buf *>(firmware->priv);
    return _request_firmware_load(fw_priv, opt_flags, timeout);
}

// ---- requests

// Waits for a buffer another request is filling: 0 once it is complete,
// -ENOENT when that load failed.
int sync_cached_firmware_buf(struct firmware_buf *buf)
{
    int ret = 0;
    mutex_lock(&fw_lock);
    while (!test_bit(FW_STATUS_DONE, &buf->status)) {
        if (is_fw_load_aborted(buf)) {
            ret = -ENOENT;
            break;
        }
        mutex_unlock(&fw_lock);
        wait_for_completion(&buf->completion);
        mutex_lock(&fw_lock);
    }
    mutex_unlock(&fw_lock);
    return ret;
}

// 0: *firmware_p is complete (built in, or a finished shared buffer);
// 1: the buffer must be loaded; negative: an error.
int _request_firmware_prepare(struct firmware **firmware_p, const char *name, struct device *device)
{
    auto *firmware = static_cast<struct firmware *>(kzalloc(sizeof(struct firmware), GFP_KERNEL_CTX));
    *firmware_p = firmware;
    if (!firmware) {
        fw_msg(KERN_ERR, device, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
        return -ENOMEM;
    }
    if (fw_get_builtin_firmware(firmware, name)) {
        fw_msg(KERN_INFO, device, "firmware: using built-in firmware %s\n", name);
        return 0;
    }

    struct firmware_buf *buf;
    int ret = fw_lookup_and_allocate_buf(name, &fw_cache, &buf);
    if (ret < 0)
        return ret;
    firmware->priv = buf;
    if (ret > 0) {
        ret = sync_cached_firmware_buf(buf);
        if (!ret) {
            fw_set_page_data(buf, firmware);
            return 0;
        }
        return ret;
    }
    return 1;
}

void firmware_free_data(const struct firmware *fw)
{
    if (!fw->priv) {
        vfree(fw->data);
        return;
    }
    fw_free_buf(static_cast<struct firmware_buf *>(fw->priv));
}

int _request_firmware(const struct firmware **firmware_p, const char *name, struct device *device,
                      unsigned int opt_flags)
{
    struct firmware *fw = nullptr;
    long timeout;
    int ret;

    if (!firmware_p)
        return -EINVAL;
    if (!name || name[0] == '\0') {
        *firmware_p = nullptr;
        return -EINVAL;
    }

    ret = _request_firmware_prepare(&fw, name, device);
    if (ret <= 0)
        goto out;

    timeout = firmware_loading_timeout();
    if (opt_flags & FW_OPT_NOWAIT) {
        timeout = usermodehelper_read_lock_wait(timeout);
        if (!timeout) {
            fw_msg(KERN_ERR, device, "firmware: %s loading timed out\n", name);
            ret = -EBUSY;
            goto out;
        }
    } else {
        ret = usermodehelper_read_trylock();
        if (WARN_ON(ret)) {
            fw_msg(KERN_ERR, device, "firmware: %s will not be loaded\n", name);
            goto out;
        }
    }

    {
        struct firmware_buf *buf = static_cast<struct firmware_buf *>(fw->priv);
        ret = fw_get_filesystem_firmware(device, buf);
        if (!ret) {
            fw_msg(KERN_INFO, device, "firmware: direct-loading firmware %s\n", name);
            mutex_lock(&fw_lock);
            set_bit(FW_STATUS_DONE, &buf->status);
            complete_all(&buf->completion);
            mutex_unlock(&fw_lock);
        } else {
            fw_msg(KERN_ERR, device, "firmware: failed to load %s (%d)\n", name, ret);
            if (opt_flags & FW_OPT_USERHELPER) {
                fw_msg(KERN_WARNING, device, "Direct firmware load failed with error %d\n", ret);
                fw_msg(KERN_WARNING, device, "Falling back to user helper\n");
                ret = fw_load_from_user_helper(fw, name, device, opt_flags, timeout);
            }
        }
        if (ret) {
            // Requesters sharing the buffer must not wait for ever.
            mutex_lock(&fw_lock);
            __fw_load_abort(buf);
            mutex_unlock(&fw_lock);
        }
    }
    if (!ret)
        ret = assign_firmware_buf(fw, device, opt_flags);

    usermodehelper_read_unlock();

out:
    if (ret < 0) {
        release_firmware(fw);
        fw = nullptr;
    }
    *firmware_p = fw;
    return ret;
}

void request_firmware_work_func(struct work_struct *work)
{
    struct firmware_work *fw_work = container_of(work, struct firmware_work, work);
    const struct firmware *fw;

    _request_firmware(&fw, fw_work->name, fw_work->device, fw_work->opt_flags);
    fw_work->cont(fw, fw_work->context);
    put_device(fw_work->device);
    module_put(fw_work->module);
    kfree(fw_work);
}

// ---- the sleep cache

void __async_dev_cache_fw_image(void *data, async_cookie_t);

// A synchronous request without a device fills the cache; its record goes
// but the buffer reference stays until the cache lets go.
int cache_firmware(const char *fw_name)
{
    const struct firmware *fw;
    pr_debug("%s: %s\n", "cache_firmware", fw_name);
    int ret = request_firmware(&fw, fw_name, nullptr);
    if (!ret)
        kfree(fw);
    pr_debug("%s: %s ret=%d\n", "cache_firmware", fw_name, ret);
    return ret;
}

int uncache_firmware(const char *fw_name)
{
    pr_debug("%s: %s\n", "uncache_firmware", fw_name);
    struct firmware_buf *buf = fw_lookup_buf(fw_name);
    if (buf) {
        fw_free_buf(buf);
        return 0;
    }
    return -EINVAL;
}

void free_fw_cache_entry(struct fw_cache_entry *fce) { kfree(fce); }

void __async_dev_cache_fw_image(void *data, async_cookie_t)
{
    auto *fce = static_cast<struct fw_cache_entry *>(data);
    if (cache_firmware(fce->name)) {
        spin_lock(&fw_cache.name_lock);
        list_del(&fce->list);
        spin_unlock(&fw_cache.name_lock);
        free_fw_cache_entry(fce);
    }
}

// Every image name a device recorded, not yet cached, gets a fill.
int dev_cache_fw_image(struct device *dev, void *)
{
    struct fw_cache_entry *batch[16];
    int n = 0;
    // devres_for_each_res runs its callbacks under the device's resource
    // lock: gather there, start the fills after.
    struct collect {
        struct fw_cache_entry **batch;
        int *n;
    } c = {batch, &n};
    devres_for_each_res(
        dev, fw_name_devm_release, nullptr, nullptr,
        [](struct device *, void *res, void *data) {
            auto *cc = static_cast<struct collect *>(data);
            auto *fwn = static_cast<struct fw_name_devm *>(res);
            if (fwn->magic != reinterpret_cast<unsigned long>(&fw_cache) || *cc->n >= 16)
                return;
            struct fw_cache_entry *fce = alloc_fw_cache_entry(fwn->name);
            if (fce)
                cc->batch[(*cc->n)++] = fce;
        },
        &c);
    for (int i = 0; i < n; i++) {
        struct fw_cache_entry *fce = batch[i];
        spin_lock(&fw_cache.name_lock);
        const bool found = __fw_entry_found(fce->name);
        if (!found)
            list_add(&fce->list, &fw_cache.fw_names);
        spin_unlock(&fw_cache.name_lock);
        if (found)
            free_fw_cache_entry(fce);
        else
            async_schedule_domain(__async_dev_cache_fw_image, fce, &fw_cache_domain);
    }
    return 0;
}

void device_cache_fw_images(void)
{
    pr_debug("%s\n", "device_cache_fw_images");
    // Fills run with a short limit: nobody answers a helper during sleep.
    const int old_timeout = READ_ONCE(loading_timeout);
    WRITE_ONCE(loading_timeout, 10);

    mutex_lock(&fw_lock);
    fw_cache.state = FW_LOADER_START_CACHE;
    mutex_unlock(&fw_lock);

    // Every registered device: the fills are only queued under the lock.
    spin_lock(&devices_kset->list_lock);
    struct kobject *k;
    list_for_each_entry (k, &devices_kset->list, entry)
        dev_cache_fw_image(kobj_to_dev(k), nullptr);
    spin_unlock(&devices_kset->list_lock);

    async_synchronize_full_domain(&fw_cache_domain);
    WRITE_ONCE(loading_timeout, old_timeout);
}

void device_uncache_fw_images(void)
{
    pr_debug("%s\n", "device_uncache_fw_images");
    for (;;) {
        spin_lock(&fw_cache.name_lock);
        if (list_empty(&fw_cache.fw_names)) {
            spin_unlock(&fw_cache.name_lock);
            break;
        }
        struct fw_cache_entry *fce = list_first_entry(&fw_cache.fw_names, struct fw_cache_entry, list);
        list_del(&fce->list);
        spin_unlock(&fw_cache.name_lock);
        uncache_firmware(fce->name);
        free_fw_cache_entry(fce);
    }
}

void device_uncache_fw_images_work(struct work_struct *) { device_uncache_fw_images(); }

void device_uncache_fw_images_delay(unsigned long delay)
{
    queue_delayed_work(system_power_efficient_wq, &fw_cache.work, msecs_to_jiffies(static_cast<unsigned int>(delay)));
}

int fw_pm_notify(struct notifier_block *, unsigned long mode, void *)
{
    switch (mode) {
    case PM_HIBERNATION_PREPARE:
    case PM_SUSPEND_PREPARE:
    case PM_RESTORE_PREPARE:
        mutex_lock(&fw_lock);
        kill_requests_without_uevent(true);
        mutex_unlock(&fw_lock);
        cancel_delayed_work_sync(&fw_cache.work);
        device_cache_fw_images();
        break;
    case PM_POST_SUSPEND:
    case PM_POST_HIBERNATION:
    case PM_POST_RESTORE:
        mutex_lock(&fw_lock);
        fw_cache.state = FW_LOADER_NO_CACHE;
        mutex_unlock(&fw_lock);
        device_uncache_fw_images_delay(10 * 1000);
        break;
    }
    return 0;
}

int fw_shutdown_notify(struct notifier_block *, unsigned long, void *)
{
    // A helper that never answers must not stall the shutdown.
    mutex_lock(&fw_lock);
    kill_requests_without_uevent(false);
    mutex_unlock(&fw_lock);
    return 0;
}

struct notifier_block fw_shutdown_nb = {.notifier_call = fw_shutdown_notify, .next = nullptr, .priority = 0};

// System-core suspend ends the cache's filling: devices are asleep.
int fw_suspend(void)
{
    fw_cache.state = FW_LOADER_NO_CACHE;
    return 0;
}

struct syscore_ops fw_syscore_ops = {.node = {}, .suspend = fw_suspend, .resume = nullptr, .shutdown = nullptr};

void __init fw_cache_init(void)
{
    spin_lock_init(&fw_cache.lock);
    INIT_LIST_HEAD(&fw_cache.head);
    fw_cache.state = FW_LOADER_NO_CACHE;
    spin_lock_init(&fw_cache.name_lock);
    INIT_LIST_HEAD(&fw_cache.fw_names);
    INIT_DELAYED_WORK(&fw_cache.work, device_uncache_fw_images_work);
    fw_cache.pm_notify.notifier_call = fw_pm_notify;
    register_pm_notifier(&fw_cache.pm_notify);
    register_syscore_ops(&fw_syscore_ops);
}

int __init firmware_class_init(void)
{
    fw_cache_init();
    register_reboot_notifier(&fw_shutdown_nb);
    return class_register(&firmware_class);
}
fs_initcall(firmware_class_init);

} // namespace

extern "C" {

int request_firmware(const struct firmware **firmware_p, const char *name, struct device *device)
{
    return _request_firmware(firmware_p, name, device, FW_OPT_UEVENT | FW_OPT_USERHELPER);
}

int request_firmware_direct(const struct firmware **firmware_p, const char *name, struct device *device)
{
    return _request_firmware(firmware_p, name, device, FW_OPT_UEVENT);
}

void release_firmware(const struct firmware *fw)
{
    if (fw) {
        if (!fw_is_builtin_firmware(fw))
            firmware_free_data(fw);
        kfree(fw);
    }
}

int request_firmware_nowait(struct module *module, bool uevent, const char *name, struct device *device, gfp_t gfp,
                            void *context, void (*cont)(const struct firmware *fw, void *context))
{
    auto *fw_work = static_cast<struct firmware_work *>(kzalloc(sizeof(struct firmware_work), gfp));
    if (!fw_work)
        return -ENOMEM;
    fw_work->module = module;
    fw_work->name = name;
    fw_work->device = device;
    fw_work->context = context;
    fw_work->cont = cont;
    fw_work->opt_flags = FW_OPT_NOWAIT | FW_OPT_USERHELPER | (uevent ? FW_OPT_UEVENT : 0);

    if (!try_module_get(module)) {
        kfree(fw_work);
        return -EFAULT;
    }
    get_device(fw_work->device);
    INIT_WORK(&fw_work->work, request_firmware_work_func);
    schedule_work(&fw_work->work);
    return 0;
}

} // extern "C"
